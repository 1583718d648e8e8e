#pragma once
// A first-come-first-served queue of suspended tasks: the one primitive the
// channel, the mutex and every event stream of the platform layers wait on.
// Thread-safe. A waiter is resumed on its own executor, never on the waker's
// thread. An aborted task leaves the queue at once.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include <platform/runtime/runtime.h>

namespace platform::runtime {

class WaitQueue {
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(std::error_code) = 0;
    };
    using WaiterList = std::list<std::shared_ptr<Waiter>>;

    struct Core : std::enable_shared_from_this<Core> {
        std::mutex mutex;
        WaiterList waiters;
    };

public:
    // What the function given to with_lock() may do while the queue's lock is held.
    class Locked {
    public:
        bool empty() const { return m_core.waiters.empty(); }
        std::size_t waiting() const { return m_core.waiters.size(); }
        // Resumes the longest-waiting task; false when none waits.
        bool wake_one()
        {
            if (m_core.waiters.empty())
                return false;
            auto waiter = std::move(m_core.waiters.front());
            m_core.waiters.pop_front();
            waiter->complete({});
            return true;
        }
        void wake_all()
        {
            auto waiters = std::move(m_core.waiters);
            m_core.waiters.clear();
            for (auto& waiter : waiters)
                waiter->complete({});
        }

    private:
        friend class WaitQueue;
        explicit Locked(Core& core)
            : m_core(core)
        {
        }
        Core& m_core;
    };

    WaitQueue()
        : m_core(std::make_shared<Core>())
    {
    }
    WaitQueue(WaitQueue const&) = delete;
    WaitQueue& operator=(WaitQueue const&) = delete;
    ~WaitQueue()
    {
        std::lock_guard lock(m_core->mutex);
        for (auto& waiter : m_core->waiters)
            waiter->complete(asio::error::shut_down);
        m_core->waiters.clear();
    }

    // Suspends the calling task until a wake reaches it. `ready(queue_empty)`
    // runs first, under the queue's lock; when it answers true the task goes on
    // without joining the queue. Resumes even if an abort arrived while the wake
    // was on its way: callers that took something with the wake (a mutex's permit)
    // must hand it back before throwing. Most callers want wait().
    template<typename Ready>
    Task<void> suspend(Ready ready)
    {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
            [this, &ready](auto handler) { enqueue(std::move(handler), ready); }, asio::use_awaitable);
    }

    // As suspend(), but an abort that arrived meanwhile ends the task here.
    template<typename Ready>
    Task<void> wait(Ready ready)
    {
        co_await suspend(std::move(ready));
        co_await throw_if_cancelled();
    }

    template<typename F>
    decltype(auto) with_lock(F&& function)
    {
        std::lock_guard lock(m_core->mutex);
        Locked locked(*m_core);
        return function(locked);
    }

    void wake_all()
    {
        with_lock([](Locked& locked) { locked.wake_all(); });
    }
    bool wake_one()
    {
        return with_lock([](Locked& locked) { return locked.wake_one(); });
    }
    // Tasks suspended here now. Tests wait on it to know a task has queued
    // before they wake or abort it.
    std::size_t waiting()
    {
        return with_lock([](Locked& locked) { return locked.waiting(); });
    }

private:
    template<typename Handler>
    struct WaiterFor final : Waiter {
        explicit WaiterFor(Handler h)
            : handler(std::move(h))
        {
        }
        void complete(std::error_code error) override
        {
            auto executor = asio::get_associated_executor(handler, asio::system_executor());
            asio::post(executor, [handler = std::move(handler), error]() mutable {
                // Our cancellation handler points at this waiter: drop it first.
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(error);
            });
        }
        Handler handler;
    };

    struct CancelHandler {
        std::weak_ptr<Core> core;
        Waiter* waiter;
        void operator()(asio::cancellation_type) const
        {
            auto strong = core.lock();
            if (!strong)
                return;
            std::shared_ptr<Waiter> removed;
            {
                std::lock_guard lock(strong->mutex);
                for (auto it = strong->waiters.begin(); it != strong->waiters.end(); ++it) {
                    if (it->get() == waiter) {
                        removed = std::move(*it);
                        strong->waiters.erase(it);
                        break;
                    }
                }
            }
            // Not found: a wake already took it and its completion is on the way.
            if (removed)
                removed->complete(asio::error::operation_aborted);
        }
    };

    template<typename Handler, typename Ready>
    void enqueue(Handler handler, Ready& ready)
    {
        std::unique_lock lock(m_core->mutex);
        auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
        if (ready(m_core->waiters.empty())) {
            lock.unlock();
            waiter->complete({});
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(waiter->handler);
        if (slot.is_connected())
            slot.template emplace<CancelHandler>(CancelHandler { m_core, waiter.get() });
        m_core->waiters.push_back(std::move(waiter));
    }

    std::shared_ptr<Core> m_core;
};

}
