#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` from the test thread until it holds or `limit` passes. The
// default is generous: it only matters when a test is failing, and a loaded
// two-core machine must not fail a passing one.
template<typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}
