#pragma once
// The shared async runtime: a multi-threaded pool running coroutine tasks, a
// blocking pool for work that holds a thread, timers, and block_on for threads
// outside the runtime.
//
// Cancellation: JoinHandle::abort() asks a task to stop. The request returns at
// once; the task stops at its next wait (every co_await of an operation or a
// nested task) and runs no code after it. The runtime's own waits (sleep, the
// wait queue, the watch channel, the async mutex, spawn_blocking) also refuse to
// resume into the task's code when the abort arrived while they were completing.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::runtime {

template<typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
public:
    // The process-wide runtime; created on first use, never destroyed, and
    // stopped when the process exits.
    static Runtime& shared();

    // Each task runs on a strand of its own, so a task is never run on two threads at once.
    Executor make_strand();
    asio::thread_pool& blocking_pool() { return m_blocking; }
    bool running_in_this_thread();

private:
    Runtime();
    static void stop_at_exit();
    asio::thread_pool m_workers;
    asio::thread_pool m_blocking;
};

namespace detail {
struct TaskState;
void start(std::shared_ptr<TaskState> const&, Task<void>);
Task<void> wait_finished(std::shared_ptr<TaskState>);
}

// Owns the right to abort one spawned task. Dropping the handle detaches the
// task: it runs on to its end.
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState> state)
        : m_state(std::move(state))
    {
    }
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    void abort() const;
    void detach() { m_state.reset(); }
    bool is_finished() const;
    // Ends when the task has ended, whichever way.
    Task<void> join() const;

    explicit operator bool() const { return m_state != nullptr; }

private:
    std::shared_ptr<detail::TaskState> m_state;
};

namespace detail {
template<typename T>
Task<void> discard_result(Task<T> task)
{
    co_await std::move(task);
}
std::shared_ptr<TaskState> make_task_state(std::string name);
}

// Starts a task on the shared runtime. A task that ends with an exception other
// than its own abort is logged (target "runtime") with its name.
template<typename T>
JoinHandle spawn(Task<T> task, std::string name = "task")
{
    auto state = detail::make_task_state(std::move(name));
    if constexpr (std::is_void_v<T>)
        detail::start(state, std::move(task));
    else
        detail::start(state, detail::discard_result(std::move(task)));
    return JoinHandle(std::move(state));
}

// Throws asio's operation_aborted when the current task has been asked to stop.
Task<void> throw_if_cancelled();

Task<void> sleep(std::chrono::steady_clock::duration);
Task<void> sleep_until(std::chrono::steady_clock::time_point);

// Runs `work` on the blocking pool and resumes the awaiting task with its result
// (or its exception). The work itself cannot be aborted; the awaiting task stops
// when it resumes.
template<typename F, typename R = std::invoke_result_t<F&>>
Task<R> spawn_blocking(F work)
{
    using Outcome = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
        [&work](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            asio::post(Runtime::shared().blocking_pool(), [handler = std::move(handler), executor, work = std::move(work)]() mutable {
                std::exception_ptr error;
                Outcome outcome {};
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        outcome = true;
                    } else {
                        outcome.emplace(work());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                asio::dispatch(executor, [handler = std::move(handler), error, outcome = std::move(outcome)]() mutable {
                    std::move(handler)(error, std::move(outcome));
                });
            });
        },
        asio::use_awaitable);
    co_await throw_if_cancelled();
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome);
}

// Drives a task to its end from a thread outside the runtime (never from a
// runtime worker: that could wait for itself) and returns its result or
// rethrows its exception.
template<typename T>
T block_on(Task<T> task)
{
    if (Runtime::shared().running_in_this_thread())
        throw std::logic_error("block_on called from a runtime worker");
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto wrapper = [](Task<T> task, std::shared_ptr<std::promise<T>> promise) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                promise->set_value();
            } else {
                promise->set_value(co_await std::move(task));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    asio::co_spawn(Runtime::shared().make_strand(), wrapper(std::move(task), promise), asio::detached);
    return future.get();
}

}
