// One push of a 1280 x 720 frame into a consuming process, against a plain
// copy of the same 3,686,400 bytes; the rate a consuming process sustains;
// and heap allocations on the pushing thread per push.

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

void plain_copy(benchmark::State& state)
{
    auto source = frame_bytes_filled();
    std::vector<std::uint8_t> destination(frame_bytes, 1);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), frame_bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame_bytes));
}
BENCHMARK(plain_copy)->Unit(benchmark::kMicrosecond)->MinTime(2);

void one_push(benchmark::State& state)
{
    auto& c = consumer();
    auto frame = frame_bytes_filled();
    std::size_t dropped = 0;
    std::size_t const allocations_before = t_allocations;
    for (auto _ : state) {
        state.PauseTiming();
        c.wait_for_room();
        state.ResumeTiming();
        if (qlvc_sink_push(c.sink(), frame.data(), 5120) != QLVC_PUSH_ENQUEUED)
            ++dropped;
    }
    state.counters["dropped"] = double(dropped);
    state.counters["allocs_per_push"] = double(t_allocations - allocations_before) / double(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame_bytes));
}
BENCHMARK(one_push)->Unit(benchmark::kMicrosecond)->MinTime(2);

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
