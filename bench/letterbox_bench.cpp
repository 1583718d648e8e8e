// Letterboxer::fit against bare libyuv doing the same scale and conversion into
// a packed buffer. Both run interleaved in one process, so machine noise hits
// both alike; the median of many rounds is compared. Also counts heap
// allocations during steady-state fits, which must be none.
//
//   letterbox_bench [rounds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <vcam_core/convert/letterboxer.h>

namespace {

// Bumped by the replacement operator new below. main reads it before and after twenty steady-state
// fits, and the difference divided by twenty is the allocations per frame.
std::atomic<long> g_allocations { 0 };

}

// Replaces the global operator new for the whole program, so every allocation made through it is
// counted. A zero-byte request is rounded up to one byte because malloc(0) may return null, which
// this function would treat as failure and throw bad_alloc.
void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Memory from the counting operator new came from malloc, so both deletes return it with free; the
// sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using vcam_core::convert::Letterboxer;

// One I420 picture in a single buffer: the Y plane, then the U and V planes at half width and half
// height, w*h*3/2 bytes in all.
struct Source {
    std::uint32_t w, h;
    std::vector<std::uint8_t> planes;
    platform::room::I420Frame frame() const
    {
        auto const* y = planes.data();
        // For 1280 x 720, U starts 921,600 bytes in and V starts 640*360 = 230,400 bytes after U,
        // which ends the buffer at 1,382,400 bytes.
        auto const* u = y + std::size_t(w) * h;
        auto const* v = u + std::size_t(w / 2) * (h / 2);
        // Each plane's stride equals its width, so the rows are packed with no padding.
        return platform::room::I420Frame(w, h, { y, int(w) }, { u, int(w / 2) }, { v, int(w / 2) }, nullptr);
    }
};

Source make_source(std::uint32_t w, std::uint32_t h)
{
    Source source { w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3 / 2) };
    // Fills every byte from its index with (i*31) xor (i>>9), truncated to eight bits, so the
    // input is not one constant value.
    for (std::size_t i = 0; i < source.planes.size(); ++i)
        source.planes[i] = std::uint8_t((i * 31) ^ (i >> 9));
    return source;
}

// The same work as fit, with nothing around it.
struct Baseline {
    // The size the baseline scales to, taken from Letterboxer::layout_for for a 1280 x 720 target.
    Letterboxer::Layout layout;
    std::vector<std::uint8_t> scaled;
    std::vector<std::uint8_t> packed;

    // The buffers are sized once, here: an I420 buffer at the layout size and four bytes per pixel
    // for the packed output, so run never allocates.
    explicit Baseline(Source const& s)
        : layout(Letterboxer::layout_for(s.w, s.h, 1280, 720))
        , scaled(std::size_t(layout.width) * layout.height * 3 / 2)
        , packed(std::size_t(layout.width) * layout.height * 4)
    {
    }

    std::uint8_t run(Source const& s)
    {
        auto const f = s.frame();
        auto const dw = int(layout.width), dh = int(layout.height);
        auto const* y = f.y().data;
        auto const* u = f.u().data;
        auto const* v = f.v().data;
        int ys = f.y().stride, us = f.u().stride, vs = f.v().stride;
        // The scale step is skipped when the source already has the layout's size. Otherwise the
        // plane pointers and strides are pointed at the scaled copy, so the conversion below reads
        // whichever one applies.
        if (int(s.w) != dw || int(s.h) != dh) {
            auto* sy = scaled.data();
            auto* su = sy + dw * dh;
            auto* sv = su + (dw / 2) * (dh / 2);
            libyuv::I420Scale(y, ys, u, us, v, vs, int(s.w), int(s.h), sy, dw, su, dw / 2, sv, dw / 2, dw, dh, libyuv::kFilterBox);
            y = sy, u = su, v = sv, ys = dw, us = vs = dw / 2;
        }
        libyuv::I420ToARGB(y, ys, u, us, v, vs, packed.data(), dw * 4, dw, dh);
        // Returns one output byte so main can add it to its volatile sink and the work cannot be
        // optimised away.
        return packed[packed.size() / 2];
    }
};

// The mean time of one call of work, in seconds, over reps consecutive calls.
template<typename F>
double seconds(F&& work, int reps)
{
    auto const start = Clock::now();
    for (int i = 0; i < reps; ++i)
        work();
    return std::chrono::duration<double>(Clock::now() - start).count() / reps;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // This is the element at size/2 after sorting: with the default 41 rounds it is the 21st
    // fastest.
    return values[values.size() / 2];
}

}

int main(int argc, char** argv)
{
    // The default round count is odd, so the median is one measured round rather than an average
    // of two.
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    int const reps = 10;
    // The sizes cover a source equal to the target (no scaling), a larger one, a smaller 4:3 one
    // and a portrait one.
    std::uint32_t const sizes[][2] = { { 1280, 720 }, { 1920, 1080 }, { 640, 480 }, { 720, 1280 } };
    volatile std::uint8_t sink = 0;
    bool all_within = true;

    std::printf("%-11s %12s %12s %7s %14s\n", "source", "fit (us)", "libyuv (us)", "ratio", "allocs/frame");
    for (auto const& size : sizes) {
        auto const source = make_source(size[0], size[1]);
        Letterboxer letterboxer(1280, 720);
        Baseline baseline(source);
        // Warm up: the first fit paints the canvas and grows its buffers.
        for (int i = 0; i < 5; ++i) {
            sink = sink + letterboxer.fit(source.frame())[0];
            sink = sink + baseline.run(source);
        }

        auto const before = g_allocations.load();
        for (int i = 0; i < 20; ++i)
            sink = sink + letterboxer.fit(source.frame())[0];
        auto const allocations = double(g_allocations.load() - before) / 20;

        std::vector<double> fit_times, base_times;
        // Fit and baseline alternate inside each round, so a burst of machine noise lands on both.
        for (int round = 0; round < rounds; ++round) {
            fit_times.push_back(seconds([&] { sink = sink + letterboxer.fit(source.frame())[0]; }, reps));
            base_times.push_back(seconds([&] { sink = sink + baseline.run(source); }, reps));
        }
        auto const fit = median(fit_times);
        auto const base = median(base_times);
        auto const ratio = fit / base;
        // A size meets the target only if its ratio is at most 1.15 and the average allocation
        // count is exactly zero. The exit status stays 0 whatever the verdict.
        all_within = all_within && ratio <= 1.15 && allocations == 0;
        char label[32];
        std::snprintf(label, sizeof label, "%ux%u", size[0], size[1]);
        std::printf("%-11s %12.1f %12.1f %6.2fx %14.1f\n", label, fit * 1e6, base * 1e6, ratio, allocations);
    }
    std::printf("target: fit within 1.15x of libyuv, no allocation per frame: %s\n", all_within ? "met" : "NOT met");
    return 0;
}
