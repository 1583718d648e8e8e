#pragma once
// The queue behind the room's event stream, its frame streams and one-shot
// replies: the engine's threads push, one task reads with next(). Thread-safe.
// Built on the runtime's wait queue, so an aborted reader leaves at once and
// runs no code after its wait; an item it was woken for stays queued.

#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include <platform/runtime/wait_queue.h>

namespace platform::room {

enum class WhenFull { Grow, DropOldest };

template<typename T>
class AsyncQueue {
public:
    // A bounded queue drops its oldest item to make room for a new one.
    explicit AsyncQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max())
        : m_capacity(capacity)
    {
    }

    // Queues the item and wakes the reader. Returns false, and drops the item,
    // once the queue is closed.
    bool push(T item)
    {
        std::optional<T> dropped; // destroyed after the lock is released
        bool const accepted = m_waiters.with_lock([&](runtime::WaitQueue::Locked& locked) {
            if (m_closed)
                return false;
            if (m_items.size() >= m_capacity) {
                dropped.emplace(std::move(m_items.front()));
                m_items.pop_front();
                ++m_dropped;
            }
            m_items.push_back(std::move(item));
            locked.wake_one();
            return true;
        });
        return accepted;
    }

    // Ends the queue: the reader gets what is queued, then the end. With
    // Discard::Queued, what is queued is dropped at once.
    enum class Discard { Nothing, Queued };
    void close(Discard discard = Discard::Nothing)
    {
        std::deque<T> discarded;
        m_waiters.with_lock([&](runtime::WaitQueue::Locked& locked) {
            m_closed = true;
            if (discard == Discard::Queued)
                discarded.swap(m_items);
            locked.wake_all();
        });
    }

    // The next item, or nothing once the queue is closed and empty.
    runtime::Task<std::optional<T>> next()
    {
        for (;;) {
            co_await m_waiters.wait([this](bool) { return !m_items.empty() || m_closed; });
            std::optional<T> item;
            bool const ended = m_waiters.with_lock([&](runtime::WaitQueue::Locked&) {
                if (!m_items.empty()) {
                    item.emplace(std::move(m_items.front()));
                    m_items.pop_front();
                }
                return m_closed;
            });
            if (item || ended)
                co_return item;
            // Another reader took it: wait again.
        }
    }

    // Readers waiting for an item now (see runtime::WaitQueue::waiting).
    std::size_t readers_waiting() { return m_waiters.waiting(); }

    std::size_t dropped_count()
    {
        return m_waiters.with_lock([this](runtime::WaitQueue::Locked&) { return m_dropped; });
    }

private:
    runtime::WaitQueue m_waiters; // its lock also guards the fields below
    std::size_t const m_capacity;
    std::deque<T> m_items;
    bool m_closed { false };
    std::size_t m_dropped { 0 };
};

}
