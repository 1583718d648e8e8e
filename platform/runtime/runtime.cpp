#include <platform/runtime/runtime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <platform/log/log.h>
#include <platform/runtime/wait_queue.h>

namespace platform::runtime {

namespace {
unsigned worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }
constexpr unsigned blocking_thread_count = 16;
constexpr std::chrono::seconds exit_park_limit { 5 };
}

Runtime::Runtime()
    : m_workers(worker_count())
    , m_blocking(blocking_thread_count)
{
}

Runtime& Runtime::shared()
{
    // Never destroyed: static destructors may still post to it (what they
    // post after the exit handler below never runs).
    static Runtime* runtime = [] {
        auto* created = new Runtime;
        std::atexit(stop_at_exit);
        return created;
    }();
    return *runtime;
}

// Exit handlers run in reverse order of registration, and the static objects
// made before the runtime (asio's error categories among them) are destroyed
// after this: a task still running then met them half-destroyed. So every
// worker is parked for good. Parked, not ended: their threads, and what other
// libraries keep for each thread, stay to the end as before. Workers only run
// short steps, so they park quickly; the wait is bounded all the same. The
// blocking pool may be inside a long call and is left alone.
void Runtime::stop_at_exit()
{
    struct Park {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned parked { 0 };
    };
    static auto* park = new Park; // parked workers wait on it until the process ends

    auto& runtime = shared();
    auto const workers = worker_count();
    // A worker that called exit() is busy with it and parks nowhere.
    auto const to_park = runtime.running_in_this_thread() ? workers - 1 : workers;
    for (unsigned i = 0; i < workers; ++i) {
        asio::post(runtime.m_workers, [] {
            std::unique_lock lock(park->mutex);
            ++park->parked;
            park->changed.notify_all();
            park->changed.wait(lock, [] { return false; });
        });
    }
    std::unique_lock lock(park->mutex);
    park->changed.wait_for(lock, exit_park_limit, [&] { return park->parked >= to_park; });
}

Executor Runtime::make_strand() { return asio::make_strand(m_workers.get_executor()); }

bool Runtime::running_in_this_thread() { return m_workers.get_executor().running_in_this_thread(); }

namespace detail {

struct TaskState {
    explicit TaskState(std::string task_name)
        : name(std::move(task_name))
        , strand(Runtime::shared().make_strand())
    {
    }
    std::string name;
    Executor strand;
    asio::cancellation_signal signal; // touched only on the strand
    std::atomic<bool> abort_requested { false };
    std::atomic<bool> finished { false };
    WaitQueue finished_waiters;
};

std::shared_ptr<TaskState> make_task_state(std::string name) { return std::make_shared<TaskState>(std::move(name)); }

void start(std::shared_ptr<TaskState> const& state, Task<void> task)
{
    auto on_end = [state](std::exception_ptr error) {
        // An aborted task's exception is its abort (or came after it): nothing to
        // report. Not even looked at, since aborts often come near process exit.
        if (error && !state->abort_requested) {
            try {
                std::rethrow_exception(error);
            } catch (std::system_error const& e) {
                if (e.code() != asio::error::operation_aborted)
                    log::error("runtime", "task {} failed: {}", state->name, e.what());
            } catch (std::exception const& e) {
                log::error("runtime", "task {} failed: {}", state->name, e.what());
            } catch (...) {
                log::error("runtime", "task {} failed with an unknown exception", state->name);
            }
        }
        state->finished = true;
        state->finished_waiters.wake_all();
    };
    asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
}

Task<void> wait_finished(std::shared_ptr<TaskState> state)
{
    co_await state->finished_waiters.wait([&](bool) { return state->finished.load(); });
}

}

void JoinHandle::abort() const
{
    if (!m_state)
        return;
    m_state->abort_requested = true;
    // The signal belongs to the task's strand; emitting there orders the abort
    // with the task's own steps.
    asio::post(m_state->strand, [state = m_state] {
        if (!state->finished)
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool JoinHandle::is_finished() const { return m_state && m_state->finished.load(); }

Task<void> JoinHandle::join() const
{
    if (m_state)
        co_await detail::wait_finished(m_state);
}

Task<void> throw_if_cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_await throw_if_cancelled();
}

Task<void> sleep(std::chrono::steady_clock::duration duration)
{
    co_await sleep_until(std::chrono::steady_clock::now() + duration);
}

}
