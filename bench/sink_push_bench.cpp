// One push of a 1280 x 720 frame into a consuming process, against a plain
// copy of the same 3,686,400 bytes interleaved with it; the rate a consuming
// process sustains; and heap allocations on the pushing thread per push.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vcam_core/device_contract.h>
#include <vcam_core/sink/testing.h>
#include <tests/support/child_process.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>

namespace {

thread_local std::size_t t_allocations = 0;

constexpr std::size_t frame_bytes = 1280 * 720 * 4;

std::vector<std::uint8_t> frame_bytes_filled()
{
    std::vector<std::uint8_t> frame(frame_bytes);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = std::uint8_t(i * 31);
    return frame;
}

// A consuming process in a runtime directory of its own, and an open sink into it.
class Consumer {
public:
    Consumer()
    {
        if (!m_process.expect("ready"))
            std::abort();
        int code = 0;
        if (!test_support::eventually([&] { return (m_sink = qlvc_sink_open(vcam_core::DEVICE_UID, 1280, 720, &code)) != nullptr; }))
            std::abort();
    }
    ~Consumer() { qlvc_sink_close(m_sink); }
    QlvcSink* sink() const { return m_sink; }

    // Waits until the queue has room, so that the push that follows copies.
    void wait_for_room() const
    {
        while (m_sink->queue->count().value_or(0) >= m_sink->queue->capacity().value_or(1))
            std::this_thread::yield();
    }

private:
    test_support::PrivateRundir m_rundir { "sink-bench" };
    test_support::ChildProcess m_process { { .argv = { SINK_CONSUMER } } };
    QlvcSink* m_sink { nullptr };
};

Consumer& consumer()
{
    static Consumer instance;
    return instance;
}

// Each iteration pushes one frame and, right after, copies the same bytes into
// the next of a few rotating buffers: the push's pixel buffers rotate too, so
// a copy into one warm buffer, measured apart, would flatter the copy and
// make the push look slower than it is against it.
void push_against_copy(benchmark::State& state)
{
    auto& c = consumer();
    auto frame = frame_bytes_filled();
    std::vector<std::vector<std::uint8_t>> destinations(4, std::vector<std::uint8_t>(frame_bytes, 1));
    std::size_t next_destination = 0;
    std::size_t dropped = 0;
    std::size_t allocations = 0;
    std::chrono::nanoseconds pushing {};
    std::chrono::nanoseconds copying {};
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        state.PauseTiming();
        c.wait_for_room();
        state.ResumeTiming();
        auto const allocations_before = t_allocations;
        auto const start = clock::now();
        if (qlvc_sink_push(c.sink(), frame.data(), 5120) != QLVC_PUSH_ENQUEUED)
            ++dropped;
        auto const pushed = clock::now();
        allocations += t_allocations - allocations_before;
        auto& destination = destinations[next_destination++ % destinations.size()];
        std::memcpy(destination.data(), frame.data(), frame_bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
        copying += clock::now() - pushed;
        pushing += pushed - start;
    }
    auto const n = double(state.iterations());
    auto const push_us = double(pushing.count()) / 1e3 / n;
    auto const copy_us = double(copying.count()) / 1e3 / n;
    state.counters["push_us"] = push_us;
    state.counters["copy_us"] = copy_us;
    state.counters["push_per_copy"] = copy_us > 0 ? push_us / copy_us : 0;
    state.counters["dropped"] = double(dropped);
    state.counters["allocs_per_push"] = double(allocations) / n;
}
BENCHMARK(push_against_copy)->Unit(benchmark::kMicrosecond)->MinTime(2);

void sustained_pushes(benchmark::State& state)
{
    auto& c = consumer();
    auto frame = frame_bytes_filled();
    std::size_t enqueued = 0;
    for (auto _ : state) {
        if (qlvc_sink_push(c.sink(), frame.data(), 5120) == QLVC_PUSH_ENQUEUED)
            ++enqueued;
    }
    state.counters["enqueued_per_s"] = benchmark::Counter(double(enqueued), benchmark::Counter::kIsRate);
}
BENCHMARK(sustained_pushes)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

}

void* operator new(std::size_t size)
{
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
