#pragma once
// Serial queues, strict repeating timers and delayed work, plus the main
// thread's run loop: what the camera extension needs of a dispatch library.
//
// A Queue runs the work given to it one item at a time, in the order it was
// posted; delayed work joins that order when its deadline comes. Work must not
// throw (an escaping exception ends the process). Every call is thread-safe.
//
// Two kinds of queue implement the same interface: make_serial_queue() gives one
// backed by a thread of its own and the steady clock; ManualQueue (manual.h)
// runs on the test's thread and its clock moves only when the test says so, so
// timers and delays built on it can be ticked by hand.
//
// Holding objects from callbacks: a repeating handler or a completion that must
// not keep its object alive captures a std::weak_ptr and locks it when called
// (see weakly()); posted work that must keep it alive until it has run captures
// the std::shared_ptr.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using Seconds = std::chrono::duration<double>;
using Work = std::move_only_function<void()>;

// Says how urgent a queue's work is; it sets the scheduling of a serial queue's
// thread (quality_of_service.h tells how). UserInteractive may make the thread
// real-time: give it only work that is short and then waits.
enum class QualityOfService {
    Unspecified,
    Background,
    Utility,
    Default,
    UserInitiated,
    UserInteractive,
};

class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    virtual std::string const& label() const = 0;
    // The queue's clock: steady time for a real queue, the hand-moved time of a ManualQueue.
    virtual TimePoint now() const = 0;

    virtual void async(Work) = 0;
    // Runs `work` on this queue once now() has reached `deadline`.
    virtual void at(TimePoint deadline, Work) = 0;
    template<typename Rep, typename Period>
    void after(std::chrono::duration<Rep, Period> delay, Work work)
    {
        at(now() + std::chrono::round<Duration>(delay), std::move(work));
    }

    // True while the calling thread is running work of this queue.
    bool is_current() const;
};

// A new serial queue with a thread of its own. Dropping the last reference ends
// the thread after the item it is running; work still waiting is dropped.
std::shared_ptr<Queue> make_serial_queue(std::string label, QualityOfService);

// The deadlines of a strict repeating timer: start + n x interval, computed from
// n every time, so neither late handlers nor rounding add up.
class StrictSchedule {
public:
    StrictSchedule(TimePoint start, Seconds interval);

    TimePoint deadline(std::uint64_t n) const;
    // The deadline to wait for after firing deadline `fired` at `now`: the next
    // one, or when the handler ran so late that later deadlines have passed too,
    // the first one still ahead (missed ticks merge into the one that fired).
    std::uint64_t next_after(std::uint64_t fired, TimePoint now) const;

private:
    TimePoint m_start;
    Seconds m_interval;
};

// A strict repeating timer on a queue. It is made suspended: schedule it, give it
// a handler, then resume() it. Each handler call runs on the queue. cancel() (from
// any thread) stops it for good; called on the timer's queue, as the extension
// does, it also guarantees that no handler call follows. Destroying the timer
// cancels it.
//
// Strict: it fires at its own deadlines and is never merged with other timers.
// The leeway is the lateness the caller accepts; the queue fires as soon as the
// deadline comes, so it is only recorded.
class Timer {
public:
    explicit Timer(std::shared_ptr<Queue>);
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&&) noexcept;
    ~Timer();

    void schedule(TimePoint first_deadline, Seconds interval, Duration leeway);
    void set_event_handler(std::function<void()>);
    void resume();
    void cancel();

    Duration leeway() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Wraps `call` so that it runs only while `object` still exists, holding it only for the call.
template<typename T, typename Call>
auto weakly(std::shared_ptr<T> const& object, Call call)
{
    return [weak = std::weak_ptr<T>(object), call = std::move(call)](auto&&... args) mutable {
        if (auto strong = weak.lock())
            call(*strong, std::forward<decltype(args)>(args)...);
    };
}

// The main thread's run loop: run_main_loop() runs the work posted to
// main_queue() until stop_main_loop() (any thread) asks it to return.
// A program whose main thread runs another event loop installs a queue served
// by that loop, once, before anything uses main_queue().
std::shared_ptr<Queue> main_queue();
void install_main_queue(std::shared_ptr<Queue>);
void run_main_loop();
void stop_main_loop();

// Wall-clock time in seconds since the Unix epoch. Code that compares wall times
// takes a WallClock so that tests can set the time.
using WallClock = std::function<double()>;
double system_wall_time();

}
