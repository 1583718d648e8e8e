/*
 * Drives work by hand on the caller's thread. A mutex-guarded Scheduler takes posts from any
 * thread, while run_pending, advance_by and advance_to_next_deadline move the clock and run what
 * is due through run_on.
 */
#include <platform/dispatch/manual.h>

#include <algorithm>

namespace platform::dispatch {

std::shared_ptr<ManualQueue> ManualQueue::create(std::string label)
{
    // Uses new because the constructor is private, which keeps every ManualQueue in a shared_ptr,
    // as wall_clock's weak_from_this needs.
    return std::shared_ptr<ManualQueue>(new ManualQueue(std::move(label)));
}

ManualQueue::ManualQueue(std::string label)
    : m_label(std::move(label))
    , m_start(Clock::now())
    , m_now(m_start)
{
}

void ManualQueue::async(Work work)
{
    std::lock_guard lock(m_mutex);
    m_scheduler.post(std::move(work));
}

void ManualQueue::at(TimePoint deadline, Work work)
{
    std::lock_guard lock(m_mutex);
    m_scheduler.post_at(deadline, std::move(work));
}

std::optional<Work> ManualQueue::take_due()
{
    std::lock_guard lock(m_mutex);
    m_scheduler.promote_due(m_now);
    return m_scheduler.take_ready();
}

void ManualQueue::run_pending()
{
    while (auto work = take_due())
        run_on(*this, *work);
}

void ManualQueue::advance_by(Duration delay)
{
    auto const target = m_now.load() + delay;
    for (;;) {
        run_pending();
        std::optional<TimePoint> next;
        {
            std::lock_guard lock(m_mutex);
            next = m_scheduler.earliest();
        }
        if (!next || *next > target)
            break;
        // Steps to each deadline up to target, so a timer due every 1/30 s stops the clock near
        // 33, 67 and 100 ms when advancing 100 ms. max keeps the clock from moving back past a
        // deadline already reached.
        m_now = std::max(m_now.load(), *next);
    }
    m_now = target;
    run_pending();
}

bool ManualQueue::advance_to_next_deadline()
{
    run_pending();
    std::optional<TimePoint> next;
    {
        std::lock_guard lock(m_mutex);
        next = m_scheduler.earliest();
    }
    if (!next)
        return false;
    m_now = std::max(m_now.load(), *next);
    run_pending();
    return true;
}

bool ManualQueue::has_pending() const
{
    std::lock_guard lock(m_mutex);
    return m_scheduler.has_ready() || m_scheduler.earliest().has_value();
}

void ManualQueue::drop_pending()
{
    // Declared before the lock so the dropped work is destroyed after the mutex is released.
    Scheduler dropped;
    std::lock_guard lock(m_mutex);
    std::swap(dropped, m_scheduler);
}

WallClock ManualQueue::wall_clock(double at_start) const
{
    return [queue = std::weak_ptr<Queue const>(weak_from_this()), start = m_start, at_start] {
        // Once the queue is gone, the clock stays at at_start.
        auto const alive = queue.lock();
        auto const now = alive ? alive->now() : start;
        return at_start + std::chrono::duration<double>(now - start).count();
    };
}

}
