/*
 * Runs work on queues. A Scheduler orders immediate and delayed items, a Loop guards one with a
 * mutex and a condition variable, and SerialQueue and MainQueue expose a Loop as a Queue. Each
 * item runs through run_on, which marks the thread's current queue for is_current. A Timer re-arms
 * itself through the queue's at(), with each deadline computed by StrictSchedule from its index,
 * and it stops when it is cancelled or its queue is gone.
 */
#include <platform/dispatch/dispatch.h>
#include <platform/dispatch/quality_of_service.h>
#include <platform/dispatch/scheduler.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::dispatch {

namespace {

// Set only by run_on, and only for the length of one item.
thread_local Queue const* t_current_queue = nullptr;

}

void run_on(Queue const& queue, Work& work)
{
    // Saved and restored so that work which drives another queue's items leaves the outer queue
    // current again afterwards.
    auto* const outer = t_current_queue;
    t_current_queue = &queue;
    work();
    t_current_queue = outer;
}

bool Queue::is_current() const
{
    return t_current_queue == this;
}

void Scheduler::post(Work work)
{
    m_ready.push_back(std::move(work));
}

bool Scheduler::later(Delayed const& a, Delayed const& b)
{
    // Heap comparator that puts the earliest deadline at the front. Equal deadlines fall back to
    // posting order, so two items due at once with orders 3 and 4 run 3 first.
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
}

void Scheduler::post_at(TimePoint deadline, Work work)
{
    m_delayed.push_back({ deadline, m_next_order++, std::move(work) });
    std::push_heap(m_delayed.begin(), m_delayed.end(), later);
}

void Scheduler::promote_due(TimePoint now)
{
    // Moves every due item, earliest first, behind the work already ready, so delayed work joins
    // the posting order when its deadline arrives.
    while (!m_delayed.empty() && m_delayed.front().deadline <= now) {
        std::pop_heap(m_delayed.begin(), m_delayed.end(), later);
        m_ready.push_back(std::move(m_delayed.back().work));
        m_delayed.pop_back();
    }
}

std::optional<Work> Scheduler::take_ready()
{
    if (m_ready.empty())
        return std::nullopt;
    auto work = std::move(m_ready.front());
    m_ready.pop_front();
    return work;
}

std::optional<TimePoint> Scheduler::earliest() const
{
    if (m_delayed.empty())
        return std::nullopt;
    return m_delayed.front().deadline;
}

namespace {

// A run loop over the steady clock: a serial queue's thread runs one for good,
// the main thread runs the main queue's until asked to return.
class Loop {
public:
    void post(Work work)
    {
        {
            std::lock_guard lock(m_mutex);
            m_scheduler.post(std::move(work));
        }
        m_wake.notify_one();
    }

    void post_at(TimePoint deadline, Work work)
    {
        {
            std::lock_guard lock(m_mutex);
            m_scheduler.post_at(deadline, std::move(work));
        }
        m_wake.notify_one();
    }

    // Returns once stop() has been called (also before the call); the request is then used up.
    void run(Queue const& owner)
    {
        // The lock is released while each item runs, so other threads can post, and work posting
        // to its own queue does not block on the non-recursive mutex.
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            m_scheduler.promote_due(Clock::now());
            if (auto work = m_scheduler.take_ready()) {
                lock.unlock();
                run_on(owner, *work);
                // Work may hold the last reference to something whose destructor posts.
                work.reset();
                lock.lock();
                continue;
            }
            // Sleeps until the earliest delayed deadline or until post, post_at or stop notifies.
            // A spurious wake-up just goes round the loop again.
            if (auto const deadline = m_scheduler.earliest())
                m_wake.wait_until(lock, *deadline);
            else
                m_wake.wait(lock);
        }
        m_stop = false;
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
    }

    void drop_pending()
    {
        // Declared outside the lock so the swapped-out work is destroyed after the mutex is
        // released, since destructors that post would otherwise block on it.
        Scheduler dropped;
        {
            std::lock_guard lock(m_mutex);
            std::swap(dropped, m_scheduler);
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Scheduler m_scheduler;
    bool m_stop { false };
};

class SerialQueue final : public Queue {
public:
    SerialQueue(std::string label, QualityOfService quality)
        : m_label(std::move(label))
        , m_loop(std::make_shared<Loop>())
    {
        // The thread holds its own reference to the loop, so the loop outlives a queue that
        // detaches from it. Leftover work is destroyed on this thread once run returns.
        m_thread = std::thread([loop = m_loop, owner = this, label = m_label, quality] {
            apply_quality_of_service(quality, label);
            loop->run(*owner);
            loop->drop_pending();
        });
        pthread_setname_np(m_thread.native_handle(), thread_name(m_label).c_str());
    }

    ~SerialQueue() override
    {
        m_loop->stop();
        // The last reference can go while the queue's own work runs; the thread then ends by itself.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }

    std::string const& label() const override { return m_label; }
    TimePoint now() const override { return Clock::now(); }
    void async(Work work) override { m_loop->post(std::move(work)); }
    void at(TimePoint deadline, Work work) override { m_loop->post_at(deadline, std::move(work)); }

private:
    // Thread names hold 15 bytes; the last parts of a reverse-domain label tell most.
    static std::string thread_name(std::string_view label)
    {
        // Drops leading dot-separated parts until the label fits: platform.dispatch.timer (23
        // bytes) becomes dispatch.timer (14). A label with no dot left keeps its last 15 bytes.
        while (label.size() > 15) {
            auto const dot = label.find('.');
            label = dot == std::string_view::npos ? label.substr(label.size() - 15) : label.substr(dot + 1);
        }
        return std::string(label);
    }

    std::string m_label;
    std::shared_ptr<Loop> m_loop;
    std::thread m_thread;
};

class MainQueue final : public Queue {
public:
    std::string const& label() const override { return m_label; }
    TimePoint now() const override { return Clock::now(); }
    void async(Work work) override { m_loop.post(std::move(work)); }
    void at(TimePoint deadline, Work work) override { m_loop.post_at(deadline, std::move(work)); }

    void run() { m_loop.run(*this); }
    void stop() { m_loop.stop(); }

private:
    std::string m_label { "main" };
    Loop m_loop;
};

MainQueue& the_main_queue()
{
    // Allocated with new and never freed, so it outlives static destructors. It is made with
    // make_shared so main_queue() can call shared_from_this on it.
    static auto* const queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return **queue;
}

}

std::shared_ptr<Queue> make_serial_queue(std::string label, QualityOfService quality)
{
    return std::make_shared<SerialQueue>(std::move(label), quality);
}

namespace {

std::atomic<std::shared_ptr<Queue>*> s_installed_main_queue { nullptr };

}

std::shared_ptr<Queue> main_queue()
{
    if (auto const* installed = s_installed_main_queue.load())
        return *installed;
    return the_main_queue().shared_from_this();
}

void install_main_queue(std::shared_ptr<Queue> queue)
{
    // Kept for the rest of the process, like the built-in one.
    s_installed_main_queue.store(new std::shared_ptr<Queue>(std::move(queue)));
}

void run_main_loop()
{
    the_main_queue().run();
}

void stop_main_loop()
{
    the_main_queue().stop();
}

StrictSchedule::StrictSchedule(TimePoint start, Seconds interval)
    : m_start(start)
    , m_interval(interval)
{
}

TimePoint StrictSchedule::deadline(std::uint64_t n) const
{
    // Rounds the product once to the clock's tick, so deadline n is within one tick of start + n x
    // interval.
    return m_start + std::chrono::round<Duration>(m_interval * static_cast<double>(n));
}

std::uint64_t StrictSchedule::next_after(std::uint64_t fired, TimePoint now) const
{
    // Example: start 0, interval 0.1 s, fired 2, now 0.45 s. Deadline 3 (0.3 s) has passed,
    // elapsed/interval floors to 4, and deadline 4 (0.4 s) has passed too, so the loop ends at 5
    // (0.5 s).
    auto next = fired + 1;
    if (deadline(next) > now)
        return next;
    auto const elapsed = std::chrono::duration_cast<Seconds>(now - m_start);
    next = std::max(next, static_cast<std::uint64_t>(std::floor(elapsed / m_interval)));
    while (deadline(next) <= now)
        ++next;
    return next;
}

// Shared by the Timer and each armed callback, so it lives while a deadline is pending. The queue
// is held weakly so a timer never keeps its queue alive.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
    std::weak_ptr<Queue> queue;
    std::optional<StrictSchedule> schedule;
    Duration leeway {};
    std::function<void()> handler;
    std::atomic<bool> resumed { false };
    std::atomic<bool> cancelled { false };

    void arm(std::uint64_t n)
    {
        auto const target = queue.lock();
        if (!target)
            return;
        // Each callback carries its index n, so the next deadline comes from the one that fired,
        // not from when the handler finished.
        target->at(schedule->deadline(n), [self = shared_from_this(), n] { self->fire(n); });
    }

    void fire(std::uint64_t n)
    {
        if (cancelled)
            return;
        if (handler)
            handler();
        // Re-checked because the handler may cancel the timer; no further deadline is then armed.
        if (cancelled)
            return;
        auto const target = queue.lock();
        if (!target)
            return;
        arm(schedule->next_after(n, target->now()));
    }
};

Timer::Timer(std::shared_ptr<Queue> queue)
    : m_state(std::make_shared<State>())
{
    m_state->queue = std::move(queue);
}

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
        // Cancels the state this timer held before taking the other's, so the old chain stops at
        // its next firing.
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Timer::~Timer()
{
    cancel();
}

void Timer::schedule(TimePoint first_deadline, Seconds interval, Duration leeway)
{
    m_state->schedule.emplace(first_deadline, interval);
    m_state->leeway = leeway;
}

void Timer::set_event_handler(std::function<void()> handler)
{
    m_state->handler = std::move(handler);
}

void Timer::resume()
{
    // Without a schedule this does nothing. The exchange lets only the first resume arm deadline
    // 0, the first_deadline given to schedule.
    if (!m_state->schedule || m_state->resumed.exchange(true))
        return;
    m_state->arm(0);
}

void Timer::cancel()
{
    // A moved-from timer has no state.
    if (m_state)
        m_state->cancelled = true;
}

Duration Timer::leeway() const
{
    return m_state->leeway;
}

double system_wall_time()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}
