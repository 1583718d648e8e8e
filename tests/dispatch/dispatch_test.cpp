/*
 * Exercises the dispatch library: serial queues and how their quality of service sets thread
 * scheduling, ordering and delays, StrictSchedule's grid arithmetic, Timer on manual and real
 * queues, ManualQueue's clock, the main loop and the unified log. The helpers before the tests
 * either wait on a real queue (drain, scheduling_of) or observe one (RecordingQueue captures each
 * deadline a timer asks for). The capability helpers decide which scheduling a process may get.
 * Tests on ManualQueue move time only through advance() and run_pending(), so their tick counts
 * and times are exact, while tests on real queues bound every wait with a generous timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <platform/dispatch/dispatch.h>
#include <platform/dispatch/manual.h>
#include <platform/dispatch/unified_log.h>
#include <tests/support/eventually.h>

using namespace std::chrono_literals;
using namespace platform::dispatch;

namespace {

// One thirtieth of a second as floating seconds; rounded to nanoseconds it is 33'333'333ns, so
// adding the rounded value each tick drifts while StrictSchedule does not.
constexpr Seconds frame_interval { 0.03333333333333333 };
// Passed to every Timer::schedule call and reported back unchanged by Timer::leeway().
constexpr Duration leeway = 2ms;
// Upper bound on waits for real threads, so a hang fails the test instead of blocking it.
constexpr auto generous = 10s;

// Waits for the queue to have run everything posted before this call.
void drain(Queue& queue)
{
    // The queue is serial, so this marker runs only after everything posted before it has run.
    std::promise<void> done;
    queue.async([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(generous), std::future_status::ready);
}

// Forwards to a real queue and keeps every deadline it is asked to wait for, so
// a test can check a timer's arithmetic while the timer runs on real threads.
class RecordingQueue final : public Queue {
public:
    // Only at() records; label, now and async forward unchanged to the wrapped queue.
    explicit RecordingQueue(std::shared_ptr<Queue> inner)
        : m_inner(std::move(inner))
    {
    }
    std::string const& label() const override { return m_inner->label(); }
    TimePoint now() const override { return m_inner->now(); }
    void async(Work work) override { m_inner->async(std::move(work)); }
    void at(TimePoint deadline, Work work) override
    {
        {
            // Recorded under the lock because at() may be called on the queue's thread while the
            // test thread reads deadlines().
            std::lock_guard lock(m_mutex);
            m_deadlines.push_back(deadline);
        }
        m_inner->at(deadline, std::move(work));
    }
    // Returns a copy, so the caller can iterate without holding the lock.
    std::vector<TimePoint> deadlines() const
    {
        std::lock_guard lock(m_mutex);
        return m_deadlines;
    }

private:
    std::shared_ptr<Queue> m_inner;
    mutable std::mutex m_mutex;
    std::vector<TimePoint> m_deadlines;
};

struct Scheduling {
    // Policy with the reset-on-fork flag masked off, the thread's nice value, and its timer slack
    // in nanoseconds.
    int policy;
    int nice;
    unsigned long timer_slack_ns;
};

// How the queue's own thread is scheduled, read on that thread.
Scheduling scheduling_of(Queue& queue)
{
    std::promise<Scheduling> read;
    queue.async([&] {
        // getpriority with a thread id reads that thread's own nice value on Linux, and the
        // PR_GET_TIMERSLACK result is the slack itself, not a status.
        read.set_value({ sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, getpriority(PRIO_PROCESS, id_t(gettid())),
            static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) });
    });
    // Blocks with no timeout until the queue runs the read.
    return read.get_future().get();
}

bool has_sys_nice()
{
    // Version 3 of the capability interface fills two 32-bit words; CAP_SYS_NICE / 32 picks the
    // word and CAP_SYS_NICE % 32 the bit in it.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    return syscall(SYS_capget, &header, data) == 0 && (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32)));
}

void drop_sys_nice()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    syscall(SYS_capget, &header, data);
    // Clearing the permitted bit as well as the effective one means the process cannot raise the
    // capability again.
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    syscall(SYS_capset, &header, data);
}

bool may_use_realtime()
{
    rlimit rtprio {};
    // Either the capability or a nonzero soft RLIMIT_RTPRIO lets a thread take a real-time policy.
    return has_sys_nice() || (getrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && rtprio.rlim_cur > 0);
}

}

TEST(SerialQueue, quality_of_service_sets_how_the_thread_is_scheduled)
{
    // The process's nice value is the baseline every queue's nice is compared with.
    int const process_nice = getpriority(PRIO_PROCESS, 0);
    auto const interactive = scheduling_of(*make_serial_queue("interactive", QualityOfService::UserInteractive));
    auto const normal = scheduling_of(*make_serial_queue("default", QualityOfService::Default));
    auto const utility = scheduling_of(*make_serial_queue("utility", QualityOfService::Utility));
    auto const background = scheduling_of(*make_serial_queue("background", QualityOfService::Background));

    // Whether SCHED_RR is expected depends on this machine's rights; without them a
    // user-interactive queue must at least not be nicer than the process.
    if (may_use_realtime()) {
        EXPECT_EQ(interactive.policy, SCHED_RR);
    } else {
        EXPECT_EQ(interactive.policy, SCHED_OTHER);
        EXPECT_LE(interactive.nice, process_nice);
    }
    EXPECT_LE(interactive.timer_slack_ns, 1u) << "timers wake as late as asked, no later (real-time threads have none)";

    EXPECT_EQ(normal.policy, SCHED_OTHER);
    EXPECT_EQ(normal.nice, process_nice);
    // Only non-interactive queues keep a timer slack above one nanosecond.
    EXPECT_GT(normal.timer_slack_ns, 1u);
    EXPECT_EQ(utility.policy, SCHED_OTHER);
    EXPECT_GT(utility.nice, process_nice);
    EXPECT_GT(background.nice, utility.nice);
}

// A user's process: no CAP_SYS_NICE, no real-time limit, no broker on this machine.
TEST(SerialQueue, a_user_interactive_queue_without_the_right_to_real_time_runs_at_normal_priority)
{
    // Forked so that dropping the capability and zeroing the limits cannot affect the other tests;
    // the child reports through its exit code.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        drop_sys_nice();
        rlimit const none { 0, 0 };
        setrlimit(RLIMIT_RTPRIO, &none);
        // A zero RLIMIT_NICE forbids lowering the nice value, so the queue cannot raise its
        // priority that way either.
        setrlimit(RLIMIT_NICE, &none);
        int const process_nice = getpriority(PRIO_PROCESS, 0);
        auto const scheduling = scheduling_of(*make_serial_queue("interactive", QualityOfService::UserInteractive));
        // Even with normal policy and nice the queue is still expected to set a timer slack of
        // exactly one nanosecond.
        bool const normal = scheduling.policy == SCHED_OTHER && scheduling.nice == process_nice && scheduling.timer_slack_ns == 1;
        // _exit skips the exit handlers and static destructors the child inherited from the test
        // process.
        _exit(normal ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the queue ran, with the normal policy and nice value";
}

TEST(SerialQueue, runs_work_one_at_a_time_in_posting_order)
{
    auto queue = make_serial_queue("io.quillane.camera.clock", QualityOfService::UserInteractive);
    EXPECT_EQ(queue->label(), "io.quillane.camera.clock");

    // Posting order is only checked per poster; items from different posters may interleave
    // freely.
    constexpr int posters = 4;
    constexpr int per_poster = 500;
    std::atomic<int> running { 0 };
    std::atomic<bool> overlapped { false };
    std::atomic<bool> off_queue { false };
    std::vector<std::vector<int>> seen(posters); // touched only on the queue

    std::vector<std::thread> threads;
    for (int poster = 0; poster < posters; ++poster) {
        threads.emplace_back([&, poster] {
            for (int i = 0; i < per_poster; ++i) {
                queue->async([&, poster, i, queue = queue.get()] {
                    // A nonzero previous count means another item was running at the same moment.
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    if (!queue->is_current())
                        off_queue = true;
                    seen[poster].push_back(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // After the drain, the seen vectors filled on the queue are read on the test thread without a
    // lock, since the drain's promise orders the two.
    drain(*queue);

    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(off_queue);
    EXPECT_FALSE(queue->is_current());
    for (int poster = 0; poster < posters; ++poster) {
        ASSERT_EQ(seen[poster].size(), size_t(per_poster));
        for (int i = 0; i < per_poster; ++i)
            ASSERT_EQ(seen[poster][i], i) << "poster " << poster;
    }
}

TEST(SerialQueue, delayed_work_waits_for_its_deadline_and_joins_the_order_by_it)
{
    auto queue = make_serial_queue("delays", QualityOfService::Default);
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };

    // Holds the queue while the rest is posted, so a slow test thread cannot change the order.
    std::promise<void> posted_all;
    // While this gate blocks the queue, the 60 ms item is posted before the 20 ms one; once
    // released, delayed items run by deadline, not by posting order.
    queue->async([gate = posted_all.get_future()] { gate.wait(); });

    std::promise<void> done;
    auto const posted = Clock::now();
    TimePoint late_ran;
    queue->after(60ms, [&] {
        late_ran = Clock::now();
        record("after 60 ms");
        done.set_value();
    });
    queue->after(20ms, [&] { record("after 20 ms"); });
    queue->async([&] { record("at once"); });
    posted_all.set_value();

    ASSERT_EQ(done.get_future().wait_for(generous), std::future_status::ready);
    // Measured from before posting, so the delay can never read as shorter than asked.
    EXPECT_GE(late_ran - posted, 60ms);
    EXPECT_EQ(order, (std::vector<std::string> { "at once", "after 20 ms", "after 60 ms" }));
}

TEST(SerialQueue, ends_cleanly_when_its_own_work_drops_the_last_reference)
{
    // An object that owns its queue and is kept alive by work on that queue is
    // destroyed on the queue's own thread; that must neither hang nor crash.
    auto queue = make_serial_queue("self-owned", QualityOfService::Default);
    // The raw pointer is taken first because moving the queue into the capture leaves the shared
    // pointer empty; the work then holds the only strong reference, so the queue dies on its own
    // thread.
    std::weak_ptr<Queue> watch = queue;
    auto* const raw = queue.get();
    raw->async([owner = std::move(queue)] {});
    EXPECT_TRUE(test_support::eventually([&] { return watch.expired(); }));
}

TEST(StrictSchedule, deadlines_are_start_plus_n_intervals_without_accumulated_rounding)
{
    auto const start = Clock::now();
    StrictSchedule const schedule(start, frame_interval);

    struct Case {
        std::uint64_t n;
        Duration expected;
    };
    // 30 intervals is exactly one second and 108'000 intervals is 3600 × 30; every case must land
    // within 1 ns of start plus n intervals.
    Case const cases[] = {
        { 0, 0ns },
        { 1, 33'333'333ns },
        { 30, 1s },
        { 108'000, 3600s }, // an hour: adding a rounded interval each tick would be 36 us off
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.n);
        auto const error = schedule.deadline(c.n) - (start + c.expected);
        EXPECT_LE(std::chrono::abs(error), 1ns);
    }
}

TEST(StrictSchedule, a_late_fire_waits_for_the_next_deadline_on_the_grid)
{
    auto const start = Clock::now();
    StrictSchedule const schedule(start, frame_interval);

    struct Case {
        std::uint64_t fired;
        std::uint64_t fired_near; // the grid deadline the fire came at or after
        Duration late_by;
        std::uint64_t next;
        char const* why;
    };
    // next_after gives the first grid index after the fired one whose deadline is later than now:
    // with fired 3 at deadline 3 plus 20 ms, deadline 4 is still 13 ms ahead, so 4; at deadline 5
    // plus 1 ms, 4 and 5 are gone, so 6.
    Case const cases[] = {
        { 0, 0, 0ns, 1, "on time" },
        { 3, 3, 20ms, 4, "late within one interval keeps the grid" },
        { 3, 5, 1ms, 6, "missed deadlines merge into the one that fired" },
        { 3, 5, 0ns, 6, "a deadline reached exactly has passed" },
        { 3, 5, -1ns, 5, "a deadline not reached yet is next" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(schedule.next_after(c.fired, schedule.deadline(c.fired_near) + c.late_by), c.next);
    }
}

TEST(Timer, ticks_on_its_queue_at_the_deadlines_of_the_grid)
{
    // Time on a ManualQueue moves only with advance(), so each tick lands exactly on its deadline.
    auto queue = ManualQueue::create();
    auto const start = queue->now();
    std::vector<TimePoint> ticks;
    bool off_queue = false;

    Timer timer(queue);
    timer.schedule(start, frame_interval, leeway);
    timer.set_event_handler([&] {
        ticks.push_back(queue->now());
        off_queue |= !queue->is_current();
    });
    // Runs whatever is ready without moving the clock; a suspended timer contributes nothing.
    queue->run_pending();
    EXPECT_TRUE(ticks.empty()) << "a timer is made suspended";

    timer.resume();
    // One second covers deadlines 0 through 30 inclusive, both ends, hence 31 ticks.
    queue->advance(1s);

    StrictSchedule const grid(start, frame_interval);
    ASSERT_EQ(ticks.size(), 31u) << "deadlines 0 to 30 of a second";
    for (size_t n = 0; n < ticks.size(); ++n)
        EXPECT_EQ(ticks[n], grid.deadline(n)) << "tick " << n;
    EXPECT_FALSE(off_queue);
    EXPECT_EQ(timer.leeway(), 2ms);
}

TEST(Timer, a_slow_handler_on_a_real_queue_does_not_shift_the_deadlines)
{
    // The handler's 12 ms sleep is shorter than the 33 ms interval, so the grid is never overrun,
    // yet counting each deadline from the last fire would drift by the sleep.
    auto recording = std::make_shared<RecordingQueue>(make_serial_queue("timer", QualityOfService::UserInteractive));
    auto const start = recording->now();
    std::atomic<int> ticks { 0 };
    std::promise<void> enough;

    Timer timer(recording);
    timer.schedule(start, frame_interval, leeway);
    timer.set_event_handler([&] {
        // Lateness that would pile up if each deadline were counted from the last fire.
        std::this_thread::sleep_for(12ms);
        if (++ticks == 8)
            enough.set_value();
    });
    timer.resume();
    ASSERT_EQ(enough.get_future().wait_for(generous), std::future_status::ready);
    // Cancelled on the queue's own thread, then drained, so no tick is in flight when the recorded
    // deadlines are read.
    recording->async([&] { timer.cancel(); });
    drain(*recording);

    StrictSchedule const grid(start, frame_interval);
    auto const deadlines = recording->deadlines();
    ASSERT_GE(deadlines.size(), 8u);
    std::uint64_t n = 0;
    // n only moves forward, so each recorded deadline must equal a grid deadline at or after the
    // previous match.
    for (auto const deadline : deadlines) {
        while (grid.deadline(n) < deadline)
            ++n;
        EXPECT_EQ(deadline, grid.deadline(n)) << "deadline " << n << " is off the grid";
    }
}

TEST(Timer, cancel_stops_the_ticks)
{
    // Real queue: cancelled from its own queue, as the extension does.
    auto queue = make_serial_queue("cancel", QualityOfService::UserInteractive);
    std::atomic<int> ticks { 0 };
    std::promise<void> ticking;
    Timer timer(queue);
    timer.schedule(queue->now(), frame_interval, leeway);
    timer.set_event_handler([&] {
        if (++ticks == 3)
            ticking.set_value();
    });
    timer.resume();
    ASSERT_EQ(ticking.get_future().wait_for(generous), std::future_status::ready);

    std::promise<int> at_cancel;
    // Cancelling and reading the count in one queue item leaves no gap in which a tick could run.
    queue->async([&] {
        timer.cancel();
        at_cancel.set_value(ticks);
    });
    auto const cancelled_at = at_cancel.get_future().get();
    // Six of the timer's deadlines come before this one, if it were still running.
    std::promise<void> later;
    queue->after(frame_interval * 6, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(generous), std::future_status::ready);
    EXPECT_EQ(ticks, cancelled_at);

    // Manual queue: cancelling, and dropping the timer, both stop it.
    auto manual = ManualQueue::create();
    int manual_ticks = 0;
    auto cancelled = std::make_unique<Timer>(manual);
    auto dropped = std::make_unique<Timer>(manual);
    for (auto* each : { cancelled.get(), dropped.get() }) {
        each->schedule(manual->now(), frame_interval, leeway);
        each->set_event_handler([&] { ++manual_ticks; });
        each->resume();
    }
    // Both timers start at the manual clock's current time, so deadline 0 of each is already due:
    // two ticks.
    manual->run_pending();
    EXPECT_EQ(manual_ticks, 2);
    cancelled->cancel();
    // Destroying a timer must stop it just as cancel() does; a further second of time adds no
    // ticks.
    dropped.reset();
    manual->advance(1s);
    EXPECT_EQ(manual_ticks, 2);
}

TEST(Timer, a_weakly_held_object_is_not_kept_alive_and_not_called_once_gone)
{
    struct Device {
        int frames = 0;
    };
    auto queue = ManualQueue::create();
    auto device = std::make_shared<Device>();
    std::weak_ptr<Device> watch = device;
    int calls_after_gone = 0;

    Timer timer(queue);
    timer.schedule(queue->now(), frame_interval, leeway);
    // The weakly-wrapped handler keeps only a weak reference; the device expiring right after
    // reset shows the timer held no strong one.
    timer.set_event_handler(weakly(device, [&](Device& d) {
        ++d.frames;
        calls_after_gone += watch.expired();
    }));
    timer.resume();
    // Two intervals reach deadlines 0, 1 and 2, so three frames.
    queue->advance(frame_interval * 2);
    EXPECT_EQ(device->frames, 3);

    device.reset();
    EXPECT_TRUE(watch.expired());
    queue->advance(1s);
    EXPECT_EQ(calls_after_gone, 0);
}

TEST(ManualQueue, delayed_work_runs_exactly_at_its_deadline)
{
    auto queue = ManualQueue::create();
    // A wall clock that reads 100.0 seconds now and moves with the manual clock.
    auto wall = queue->wall_clock(100.0);
    bool ran = false;
    double ran_at = 0;
    queue->after(frame_interval, [&] {
        ran = true;
        ran_at = wall();
    });
    // The deadline is the interval rounded to Duration: one nanosecond short runs nothing, the
    // last nanosecond runs it.
    queue->advance(std::chrono::round<Duration>(frame_interval) - 1ns);
    EXPECT_FALSE(ran);
    queue->advance(1ns);
    EXPECT_TRUE(ran);
    EXPECT_NEAR(ran_at, 100.0 + frame_interval.count(), 1e-9);
    EXPECT_FALSE(queue->has_pending());
}

TEST(MainLoop, runs_posted_work_on_the_calling_thread_until_stopped)
{
    auto const main_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    bool was_current = false;
    // Posted before the loop runs; the stopper is joined first, so the stop waits behind this item
    // in the queue.
    main_queue()->async([&] {
        ran_on = std::this_thread::get_id();
        was_current = main_queue()->is_current();
    });
    std::thread stopper([] {
        // Posted behind the work above, so the loop returns only after running it.
        main_queue()->async([] { stop_main_loop(); });
    });
    stopper.join();
    run_main_loop();
    EXPECT_EQ(ran_on, main_thread);
    EXPECT_TRUE(was_current);
}

TEST(UnifiedLog, writes_each_line_with_subsystem_and_category_to_the_observer_and_the_file)
{
    // The pid keeps the file apart from other runs, and the unlink clears a leftover, since lines
    // are counted afterwards; the variable is set before the Logger is made.
    auto const path = testing::TempDir() + "unified-log-" + std::to_string(::getpid()) + ".log";
    ::unlink(path.c_str());
    ASSERT_EQ(::setenv(platform::unified_log::file_variable, path.c_str(), 1), 0);

    std::vector<std::string> observed;
    platform::unified_log::set_observer([&](platform::unified_log::Entry const& entry) {
        observed.push_back(fmt::format("{}/{}/{}", entry.subsystem, entry.category, entry.message));
    });
    platform::unified_log::Logger const log("io.quillane.desktop.camera", "extension");
    log.info("source started");
    log.info("source stopped");
    // An empty observer detaches the lambda, so later log lines do not reach the local vector.
    platform::unified_log::set_observer({});

    EXPECT_EQ(observed, (std::vector<std::string> { "io.quillane.desktop.camera/extension/source started", "io.quillane.desktop.camera/extension/source stopped" }));

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    ::unlink(path.c_str());
    ASSERT_EQ(lines.size(), 2u);
    // Each file line carries the subsystem, the category in angle brackets, and ends with the
    // level and message.
    EXPECT_NE(lines[0].find("io.quillane.desktop.camera"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("<extension>"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("info: source started")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("info: source stopped")) << lines[1];
}
