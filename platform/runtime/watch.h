#pragma once
// A watch channel: one current value and a version behind a read-write lock.
// Every send replaces the value, advances the version and wakes every waiting
// receiver, also when the value is unchanged and also when no receiver exists.
// A new receiver starts at the current version, so its first wait ends at the
// next send. A wait fails only once every sender is gone (and the receiver has
// seen the last version).

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <platform/base/error.h>
#include <platform/runtime/wait_queue.h>

namespace platform::runtime::watch {

namespace detail {
template<typename T>
struct Shared {
    explicit Shared(T initial)
        : value(std::move(initial))
    {
    }
    mutable std::shared_mutex lock;
    T value;
    std::atomic<std::uint64_t> version { 0 };
    std::atomic<std::size_t> senders { 0 };
    WaitQueue changed;
};
}

template<typename T>
class Receiver;

template<typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared)
        : m_shared(std::move(shared))
    {
        ++m_shared->senders;
    }
    Sender(Sender const& other)
        : Sender(other.m_shared)
    {
    }
    Sender& operator=(Sender const& other)
    {
        Sender copy(other);
        std::swap(m_shared, copy.m_shared);
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept
    {
        Sender moved(std::move(other));
        std::swap(m_shared, moved.m_shared);
        return *this;
    }
    ~Sender()
    {
        if (m_shared && --m_shared->senders == 0)
            m_shared->changed.wake_all();
    }

    void send(T value) const
    {
        {
            std::unique_lock lock(m_shared->lock);
            m_shared->value = std::move(value);
            ++m_shared->version;
        }
        m_shared->changed.wake_all();
    }

    T borrow() const
    {
        std::shared_lock lock(m_shared->lock);
        return m_shared->value;
    }

    Receiver<T> subscribe() const { return Receiver<T>(m_shared); }

    // Receivers waiting for a change now (see WaitQueue::waiting).
    std::size_t receivers_waiting() const { return m_shared->changed.waiting(); }

private:
    std::shared_ptr<detail::Shared<T>> m_shared;
};

template<typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared)
        : m_shared(std::move(shared))
        , m_seen(m_shared->version.load())
    {
    }

    // Ends at the next send after the last one this receiver saw, or fails when
    // every sender is gone.
    Task<Result<>> changed()
    {
        auto& shared = *m_shared;
        co_await shared.changed.wait([&](bool) { return shared.version.load() != m_seen || shared.senders.load() == 0; });
        if (auto const version = shared.version.load(); version != m_seen) {
            m_seen = version;
            co_return Result<> {};
        }
        co_return fail("watch channel closed: every sender is gone");
    }

    T borrow() const
    {
        std::shared_lock lock(m_shared->lock);
        return m_shared->value;
    }

private:
    std::shared_ptr<detail::Shared<T>> m_shared;
    std::uint64_t m_seen;
};

template<typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial)
{
    auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
    return { Sender<T>(shared), Receiver<T>(shared) };
}

}
