#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <platform/runtime/async_mutex.h>
#include <platform/runtime/runtime.h>
#include <platform/runtime/watch.h>
#include <tests/support/eventually.h>

using namespace std::chrono_literals;
using namespace platform::runtime;

namespace {

using test_support::eventually;

// A receiver's next change, waited for in a task, so the test can see whether it ended.
struct PendingChange {
    std::atomic<bool> ended { false };
    std::atomic<bool> ok { false };
    JoinHandle task;
};

std::unique_ptr<PendingChange> wait_for_change(watch::Receiver<int>& receiver)
{
    auto pending = std::make_unique<PendingChange>();
    pending->task = spawn([](watch::Receiver<int>& receiver, PendingChange& pending) -> Task<void> {
        auto result = co_await receiver.changed();
        pending.ok = result.has_value();
        pending.ended = true;
    }(receiver, *pending));
    return pending;
}

}

namespace exit_race {

std::atomic<bool> exiting { false };
std::atomic<bool> task_started { false };

// Stands for the static objects a process destroys on its way out: for as
// long as it sleeps, a task still running would meet them half-destroyed.
void exit_window()
{
    exiting = true;
    std::this_thread::sleep_for(300ms);
}

}

// A task finishing on a worker while exit() destroyed asio's error categories
// crashed the process after its work was done.
TEST(RuntimeDeathTest, no_task_runs_while_the_process_exits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the runtime exists, as those static objects are.
            std::atexit(exit_race::exit_window);
            spawn([]() -> Task<void> {
                for (;;) {
                    exit_race::task_started = true;
                    if (exit_race::exiting)
                        std::_Exit(3);
                    co_await sleep(1ms);
                }
            }());
            while (!exit_race::task_started)
                std::this_thread::sleep_for(1ms);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Watch, a_new_receiver_waits_for_the_next_send_even_if_the_value_stays_the_same)
{
    auto [sender, unused] = watch::channel(0);
    sender.send(7); // stored without any waiting receiver
    auto receiver = sender.subscribe();
    EXPECT_EQ(receiver.borrow(), 7);

    auto pending = wait_for_change(receiver);
    ASSERT_TRUE(eventually([&] { return sender.receivers_waiting() == 1 || pending->ended; }));
    EXPECT_FALSE(pending->ended) << "a receiver starts at the current version";

    sender.send(7);
    ASSERT_TRUE(eventually([&] { return pending->ended.load(); }));
    EXPECT_TRUE(pending->ok);
    EXPECT_EQ(receiver.borrow(), 7);
}

TEST(Watch, several_sends_before_a_wait_give_one_wake_with_the_newest_value)
{
    auto [sender, receiver] = watch::channel(0);
    sender.send(1);
    sender.send(2);
    sender.send(3);

    auto first = wait_for_change(receiver);
    ASSERT_TRUE(eventually([&] { return first->ended.load(); }));
    EXPECT_EQ(receiver.borrow(), 3);

    auto second = wait_for_change(receiver);
    ASSERT_TRUE(eventually([&] { return sender.receivers_waiting() == 1 || second->ended; }));
    EXPECT_FALSE(second->ended) << "the three sends were seen by one wake";
    sender.send(4);
    ASSERT_TRUE(eventually([&] { return second->ended.load(); }));
}

TEST(Watch, every_waiting_receiver_wakes)
{
    auto [sender, first_receiver] = watch::channel(0);
    auto second_receiver = sender.subscribe();
    auto first = wait_for_change(first_receiver);
    auto second = wait_for_change(second_receiver);
    ASSERT_TRUE(eventually([&] { return sender.receivers_waiting() == 2; }));
    sender.send(0);
    EXPECT_TRUE(eventually([&] { return first->ended && second->ended; }));
}

TEST(Watch, a_wait_fails_only_when_every_sender_is_gone)
{
    auto [sender, receiver] = watch::channel(0);
    std::optional<watch::Sender<int>> copy(sender);
    auto pending = wait_for_change(receiver);
    ASSERT_TRUE(eventually([&] { return copy->receivers_waiting() == 1; }));

    { auto gone = std::move(sender); }
    EXPECT_EQ(copy->receivers_waiting(), 1u) << "one sender is still there: nothing woke the receiver";

    copy.reset();
    ASSERT_TRUE(eventually([&] { return pending->ended.load(); }));
    EXPECT_FALSE(pending->ok);
}

TEST(Watch, a_send_before_the_last_sender_goes_is_still_seen)
{
    auto [sender, receiver] = watch::channel(0);
    sender.send(5);
    { auto gone = std::move(sender); }
    EXPECT_TRUE(block_on(receiver.changed()).has_value());
    EXPECT_EQ(receiver.borrow(), 5);
    EXPECT_FALSE(block_on(receiver.changed()).has_value());
}

TEST(AsyncMutex, serves_waiters_first_come_first_served)
{
    AsyncMutex<std::vector<int>> mutex;
    auto holder = block_on(mutex.lock()); // everyone below must queue

    constexpr int waiter_count = 8;
    std::vector<JoinHandle> tasks;
    for (int i = 0; i < waiter_count; ++i) {
        tasks.push_back(spawn([](AsyncMutex<std::vector<int>>& mutex, int id) -> Task<void> {
            auto guard = co_await mutex.lock();
            guard->push_back(id);
            co_await sleep(1ms); // hold it across a wait: the permit is per task, not per thread
        }(mutex, i)));
        // Queue them in a known order.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == std::size_t(i + 1); }));
    }
    { auto released = std::move(holder); }
    for (auto& task : tasks)
        block_on(task.join());

    auto guard = block_on(mutex.lock());
    EXPECT_EQ(*guard, (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7 }));
}

TEST(AsyncMutex, an_aborted_waiter_leaves_the_queue_and_loses_no_permit)
{
    AsyncMutex<int> mutex;
    auto holder = block_on(mutex.lock());
    std::atomic<bool> got_it = false;
    auto waiter = spawn([](AsyncMutex<int>& mutex, std::atomic<bool>& got_it) -> Task<void> {
        auto guard = co_await mutex.lock();
        got_it = true;
    }(mutex, got_it));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    waiter.abort();
    block_on(waiter.join());
    EXPECT_FALSE(got_it);
    EXPECT_EQ(mutex.waiting(), 0u) << "the aborted waiter left the queue";

    { auto released = std::move(holder); }
    auto again = block_on(mutex.lock()); // would hang if the aborted waiter kept the permit
    *again = 1;
    EXPECT_EQ(*again, 1);
}

TEST(Spawn, abort_stops_the_task_at_its_next_wait_and_runs_nothing_after_it)
{
    struct Steps {
        std::atomic<bool> before { false };
        std::atomic<bool> after { false };
    } steps;
    auto [sender, receiver] = watch::channel(0);

    auto sleeping = spawn([](Steps& steps) -> Task<void> {
        steps.before = true;
        co_await sleep(10s);
        steps.after = true;
    }(steps));
    ASSERT_TRUE(eventually([&] { return steps.before.load(); }));
    sleeping.abort(); // returns at once
    EXPECT_TRUE(eventually([&] { return sleeping.is_finished(); }, 2s));
    EXPECT_FALSE(steps.after);

    Steps watching;
    auto waiting = spawn([](watch::Receiver<int> receiver, Steps& steps) -> Task<void> {
        steps.before = true;
        (void)co_await receiver.changed();
        steps.after = true;
    }(receiver, watching));
    ASSERT_TRUE(eventually([&] { return watching.before.load(); }));
    waiting.abort();
    block_on(waiting.join());
    EXPECT_FALSE(watching.after);
}

TEST(Spawn, abort_that_meets_a_wake_on_its_way_still_stops_the_task)
{
    // The wake and the abort race; whichever way it goes, no code runs after the wait.
    for (int round = 0; round < 200; ++round) {
        auto [sender, receiver] = watch::channel(0);
        std::atomic<bool> waiting = false;
        std::atomic<bool> after = false;
        auto task = spawn([](watch::Receiver<int> receiver, std::atomic<bool>& waiting, std::atomic<bool>& after) -> Task<void> {
            waiting = true;
            (void)co_await receiver.changed();
            after = true;
        }(receiver, waiting, after));
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        task.abort();
        sender.send(1);
        block_on(task.join());
        // An abort requested before the wake could reach the task always wins.
        EXPECT_FALSE(after) << "round " << round;
    }
}

TEST(Spawn, a_detached_task_runs_to_its_end)
{
    std::atomic<bool> done = false;
    {
        auto task = spawn([](std::atomic<bool>& done) -> Task<void> {
            co_await sleep(5ms);
            done = true;
        }(done));
    } // handle dropped
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(BlockOn, drives_a_task_from_a_plain_thread_and_returns_its_value_or_exception)
{
    int value = 0;
    std::thread plain([&] {
        value = block_on([]() -> Task<int> {
            co_await sleep(1ms);
            co_return 42;
        }());
    });
    plain.join();
    EXPECT_EQ(value, 42);

    EXPECT_THROW(block_on([]() -> Task<void> {
        co_await sleep(1ms);
        throw std::runtime_error("boom");
    }()),
        std::runtime_error);
}

TEST(SpawnBlocking, runs_off_the_workers_and_resumes_the_task_with_the_result)
{
    auto result = block_on([]() -> Task<std::pair<bool, std::string>> {
        auto answer = co_await spawn_blocking([] {
            std::this_thread::sleep_for(10ms); // a dialog waiting for its answer
            return std::make_pair(Runtime::shared().running_in_this_thread(), std::string("ok"));
        });
        co_return answer;
    }());
    EXPECT_FALSE(result.first) << "blocking work must not hold a worker thread";
    EXPECT_EQ(result.second, "ok");

    EXPECT_THROW(block_on(spawn_blocking([] { throw std::runtime_error("no"); })), std::runtime_error);
}
