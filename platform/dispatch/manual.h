#pragma once
// A queue for tests: work runs on the thread that drives it, and its clock moves
// only when told. Timers and delayed work made on it fire exactly at their
// deadlines while advance() walks the clock forward, so a test can tick a 30 Hz
// timer frame by frame and see a 1/30 s retry happen neither early nor late.
// Drive it from one thread; any thread may post to it.

#include <atomic>
#include <mutex>
#include <optional>

#include <platform/dispatch/dispatch.h>
#include <platform/dispatch/scheduler.h>

namespace platform::dispatch {

class ManualQueue final : public Queue {
public:
    static std::shared_ptr<ManualQueue> create(std::string label = "manual");

    std::string const& label() const override { return m_label; }
    TimePoint now() const override { return m_now; }
    void async(Work) override;
    void at(TimePoint deadline, Work) override;

    // Runs all work that is due now, including work that work posts.
    void run_pending();
    // Moves the clock forward by `delay`, stopping at every deadline on the way
    // to run what is due then. Ends with run_pending() at the new time.
    template<typename Rep, typename Period>
    void advance(std::chrono::duration<Rep, Period> delay) { advance_by(std::chrono::round<Duration>(delay)); }
    // Moves the clock to the next deadline (if any) and runs what is due there.
    bool advance_to_next_deadline();

    bool has_pending() const;
    // Drops every waiting item. Work that holds its object strongly while that
    // object owns the queue is a cycle; a test ends it here.
    void drop_pending();

    // A wall clock that moves with this queue's clock, starting at `at_start`.
    WallClock wall_clock(double at_start = 1'000'000'000.0) const;

private:
    explicit ManualQueue(std::string label);

    void advance_by(Duration);
    std::optional<Work> take_due();

    std::string m_label;
    TimePoint m_start;
    std::atomic<TimePoint> m_now;
    // Other threads may post (completions arrive on threads of their own).
    mutable std::mutex m_mutex;
    Scheduler m_scheduler;
};

}
