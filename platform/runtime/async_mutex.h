#pragma once
// An asynchronous mutex around a value: one permit; a task waiting for it is
// suspended, not its thread; waiters are served first come, first served.

#include <utility>

#include <platform/runtime/wait_queue.h>

namespace platform::runtime {

template<typename T>
class AsyncMutex {
public:
    explicit AsyncMutex(T value = T {})
        : m_value(std::move(value))
    {
    }
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    // Holds the permit; releasing it hands it to the longest waiter.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_mutex(std::exchange(other.m_mutex, nullptr))
        {
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (m_mutex)
                m_mutex->unlock();
        }
        T& operator*() const { return m_mutex->m_value; }
        T* operator->() const { return &m_mutex->m_value; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex)
            : m_mutex(mutex)
        {
        }
        AsyncMutex* m_mutex;
    };

    Task<Guard> lock()
    {
        co_await m_waiters.suspend([this](bool nobody_waits) {
            if (m_locked || !nobody_waits)
                return false;
            m_locked = true;
            return true;
        });
        // From here the permit is ours: an abort that arrived meanwhile passes it on.
        Guard guard(this);
        co_await throw_if_cancelled();
        co_return guard;
    }

    // Tasks queued for the lock now (see WaitQueue::waiting).
    std::size_t waiting() { return m_waiters.waiting(); }

private:
    void unlock()
    {
        m_waiters.with_lock([this](WaitQueue::Locked& waiters) {
            if (!waiters.wake_one())
                m_locked = false;
        });
    }

    bool m_locked { false }; // guarded by the wait queue's lock
    T m_value;
    WaitQueue m_waiters;
};

}
