#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <platform/runtime/runtime.h>

namespace test_support {

// Runs a task on the shared runtime and waits for it from the test thread;
// nothing when it did not finish within `limit` (the task is then aborted).
// The default is generous: it only matters when a test is failing.
template<typename T>
std::optional<T> run(platform::runtime::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto handle = platform::runtime::spawn([](platform::runtime::Task<T> task, std::shared_ptr<std::promise<T>> promise) -> platform::runtime::Task<void> {
        promise->set_value(co_await std::move(task));
    }(std::move(task), promise));
    if (future.wait_for(limit) != std::future_status::ready) {
        handle.abort();
        return std::nullopt;
    }
    return future.get();
}

}
