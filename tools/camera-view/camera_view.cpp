// camera-view: a small video application reading a virtual camera the way any
// other application does, through the device interface: lists the devices,
// opens a device's output stream, receives its frames, prints the frame rate
// and the spread of frame intervals, and saves a frame as PNG.
//
// Output, one line each, for people and for tests:
//   device <uid> "<name>"                         (--list)
//   opened "<device>" stream "<stream>"
//   frame <n> pts_ns=<t> arrival_ns=<t> surface=<id> hash=<16 hex digits>   (--print-frames)
//   fps <f> frames <n> interval median <ms> ms p99-deviation <ms> ms        (every second)
//   saved <path>
//   summary frames <n> fps <f> pts-interval median <ms> ms p99-deviation <ms> ms arrival-interval median <ms> ms p99-deviation <ms> ms
// The hash is FNV-1a over each row's pixels (width x 4 bytes), so it names a
// picture whatever the row padding of the buffer holding it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cairo.h>
#include <fmt/format.h>

#include <platform/coremedia/device_interface.h>
#include <tests/support/row_hash.h>

namespace cm = platform::coremedia;
using platform::Result;

namespace {

constexpr double expected_interval_ms = 1000.0 / 30;

struct Options {
    bool list { false };
    std::string device { "Zelvora Camera" };
    double seconds { 0 }; // 0: until interrupted
    std::uint64_t frames { 0 }; // 0: no limit
    double wait_seconds { 10 };
    bool print_frames { false };
    std::optional<std::string> png;
    std::uint64_t png_frame { 1 };
};

void usage()
{
    std::fputs("usage: camera-view [--list] [--device NAME] [--seconds S] [--frames N] [--wait S]\n"
               "                   [--print-frames] [--png PATH [--png-frame N]]\n",
        stderr);
}

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        auto value = [&]() -> char const* { return i + 1 < argc ? argv[++i] : nullptr; };
        char const* v = nullptr;
        if (arg == "--list")
            options.list = true;
        else if (arg == "--print-frames")
            options.print_frames = true;
        else if (arg == "--device" && (v = value()))
            options.device = v;
        else if (arg == "--seconds" && (v = value()))
            options.seconds = std::atof(v);
        else if (arg == "--frames" && (v = value()))
            options.frames = std::strtoull(v, nullptr, 10);
        else if (arg == "--wait" && (v = value()))
            options.wait_seconds = std::atof(v);
        else if (arg == "--png" && (v = value()))
            options.png = v;
        else if (arg == "--png-frame" && (v = value()))
            options.png_frame = std::max<std::uint64_t>(1, std::strtoull(v, nullptr, 10));
        else
            return std::nullopt;
    }
    return options;
}

Result<std::vector<cm::ObjectId>> object_list(cm::ObjectId object, std::uint32_t selector)
{
    cm::PropertyAddress const address { selector };
    auto const size = TRY(cm::property_data_size(object, address));
    std::vector<cm::ObjectId> ids(size / sizeof(cm::ObjectId));
    auto const read = TRY(cm::read_property_data(object, address, std::as_writable_bytes(std::span(ids))));
    ids.resize(read / sizeof(cm::ObjectId));
    return ids;
}

std::string text_property(cm::ObjectId object, std::uint32_t selector)
{
    return cm::read_string_property(object, { selector }).value_or("");
}

struct Found {
    cm::ObjectId device;
    cm::ObjectId stream;
    std::string stream_name;
};

// The named device and its output stream: the one whose buffer queue the device fills.
// Fails when the devices cannot be listed at all.
Result<std::optional<Found>> find_output(std::string const& name)
{
    for (auto device : TRY(object_list(cm::system_object_id, cm::property_device_list))) {
        if (text_property(device, cm::property_name) != name)
            continue;
        for (auto stream : object_list(device, cm::property_stream_list).value_or(std::vector<cm::ObjectId> {})) {
            std::uint32_t direction = 0;
            auto read = cm::read_property_data(stream, { cm::property_stream_direction }, std::as_writable_bytes(std::span(&direction, 1)));
            if (read && *read == sizeof direction && direction == 1)
                return Found { device, stream, text_property(stream, cm::property_name) };
        }
    }
    return std::optional<Found> {};
}

std::uint64_t picture_hash(cm::PixelBuffer& buffer)
{
    if (!buffer.lock_base_address())
        return 0;
    auto const hash = test_support::row_hash(reinterpret_cast<std::uint8_t const*>(buffer.base_address()), buffer.bytes_per_row(), buffer.width(), buffer.height());
    buffer.unlock_base_address();
    return hash;
}

Result<> save_png(cm::PixelBuffer& buffer, std::string const& path)
{
    TRY(buffer.lock_base_address());
    // BGRA in memory is cairo's ARGB32 on this little-endian machine; every pixel is opaque.
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, buffer.width(), buffer.height());
    auto* pixels = cairo_image_surface_get_data(surface);
    int const stride = cairo_image_surface_get_stride(surface);
    auto const* base = reinterpret_cast<unsigned char const*>(buffer.base_address());
    for (std::int32_t y = 0; y < buffer.height(); ++y)
        std::memcpy(pixels + std::size_t(y) * stride, base + std::size_t(y) * buffer.bytes_per_row(), std::size_t(buffer.width()) * 4);
    buffer.unlock_base_address();
    cairo_surface_mark_dirty(surface);
    auto const status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        return platform::fail("save {}: {}", path, cairo_status_to_string(status));
    return {};
}

struct Spread {
    double median_ms { 0 };
    double p99_deviation_ms { 0 };
};

// Median interval, and the 99th percentile of each interval's distance from 1/30 s.
Spread spread_of(std::vector<double> intervals_ms)
{
    if (intervals_ms.empty())
        return {};
    std::vector<double> deviations;
    for (double interval : intervals_ms)
        deviations.push_back(std::fabs(interval - expected_interval_ms));
    auto nth = [](std::vector<double>& values, double fraction) {
        auto const index = std::min(values.size() - 1, std::size_t(fraction * double(values.size() - 1) + 0.5));
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
        return values[index];
    };
    return { nth(intervals_ms, 0.5), nth(deviations, 0.99) };
}

std::atomic<bool> s_interrupted { false };
// From an open stream on, an interruption ends the reading loop, which stops
// the stream and prints the summary; before, there is nothing to finish.
std::atomic<bool> s_stream_open { false };

// SIGINT and SIGTERM come to this thread alone. A handler could only set a
// flag, and a wait in another thread would not notice it; here the process
// ends at once unless a stream is open, and at a second signal in any case.
void watch_signals(sigset_t signals)
{
    int number = 0;
    if (::sigwait(&signals, &number) != 0)
        return;
    if (!s_stream_open)
        std::_Exit(128 + number);
    s_interrupted = true;
    if (::sigwait(&signals, &number) == 0)
        std::_Exit(128 + number);
}

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t altered { 0 };
};

void queue_altered(cm::ObjectId, void*, void* context)
{
    auto& arrivals = *static_cast<Arrivals*>(context);
    {
        std::lock_guard lock(arrivals.mutex);
        ++arrivals.altered;
    }
    arrivals.changed.notify_one();
}

int list_devices()
{
    auto devices = object_list(cm::system_object_id, cm::property_device_list);
    if (!devices) {
        fmt::print(stderr, "camera-view: cannot list the devices: {}\n", devices.error().message());
        return 1;
    }
    for (auto device : *devices)
        fmt::print("device {} \"{}\"\n", text_property(device, cm::property_device_uid), text_property(device, cm::property_name));
    std::fflush(stdout);
    return 0;
}

int view(Options const& options)
{
    using Clock = std::chrono::steady_clock;
    auto const give_up = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.wait_seconds));
    std::optional<Found> found;
    for (;;) {
        auto looked = find_output(options.device);
        if (looked && (found = *looked))
            break;
        if (Clock::now() >= give_up) {
            if (!looked)
                fmt::print(stderr, "camera-view: cannot list the devices: {}\n", looked.error().message());
            else
                fmt::print(stderr, "camera-view: no device \"{}\" with an output stream\n", options.device);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    Arrivals arrivals;
    auto queue = cm::copy_buffer_queue(found->stream, queue_altered, &arrivals);
    if (!queue) {
        fmt::print(stderr, "camera-view: buffer queue: {}\n", queue.error().message());
        return 1;
    }
    if (auto started = cm::start_stream(found->device, found->stream); !started) {
        fmt::print(stderr, "camera-view: start: {}\n", started.error().message());
        return 1;
    }
    s_stream_open = true;
    fmt::print("opened \"{}\" stream \"{}\"\n", options.device, found->stream_name);
    std::fflush(stdout);

    auto const started_at = Clock::now();
    auto const end = options.seconds > 0 ? started_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)) : Clock::time_point::max();
    std::uint64_t frames = 0;
    std::optional<std::int64_t> last_pts, last_arrival;
    std::vector<double> pts_intervals, arrival_intervals, second_intervals;
    std::int64_t first_pts = 0;
    auto next_report = started_at + std::chrono::seconds(1);
    std::uint64_t frames_at_report = 0;
    int status = 0;

    while (!s_interrupted && Clock::now() < end && (options.frames == 0 || frames < options.frames)) {
        {
            std::unique_lock lock(arrivals.mutex);
            arrivals.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return arrivals.altered > 0; });
            arrivals.altered = 0;
        }
        if (!(*queue)->count()) {
            fmt::print(stderr, "camera-view: the device has gone\n");
            status = 2;
            break;
        }
        // A viewer slower than the frames would never leave this loop otherwise.
        while (!s_interrupted && (options.frames == 0 || frames < options.frames)) {
            auto sample = (*queue)->dequeue();
            if (!sample)
                break;
            auto const arrival = cm::host_clock_now().value;
            if (!sample->image_buffer())
                continue;
            auto image = *sample->image_buffer();
            auto const pts = sample->timing().presentation_time.value * (1'000'000'000 / std::max<std::int32_t>(1, sample->timing().presentation_time.timescale));
            ++frames;
            if (frames == 1)
                first_pts = pts;
            if (last_pts) {
                pts_intervals.push_back(double(pts - *last_pts) / 1e6);
                second_intervals.push_back(pts_intervals.back());
            }
            if (last_arrival)
                arrival_intervals.push_back(double(arrival - *last_arrival) / 1e6);
            last_pts = pts;
            last_arrival = arrival;
            if (options.print_frames)
                fmt::print("frame {} pts_ns={} arrival_ns={} surface={} hash={:016x}\n", frames, pts, arrival, image.surface_id(), picture_hash(image));
            if (options.png && frames == options.png_frame) {
                if (auto saved = save_png(image, *options.png))
                    fmt::print("saved {}\n", *options.png);
                else
                    fmt::print(stderr, "camera-view: {}\n", saved.error().message());
            }
        }
        if (Clock::now() >= next_report) {
            auto const spread = spread_of(second_intervals);
            fmt::print("fps {:.1f} frames {} interval median {:.2f} ms p99-deviation {:.2f} ms\n", double(frames - frames_at_report), frames, spread.median_ms,
                spread.p99_deviation_ms);
            second_intervals.clear();
            frames_at_report = frames;
            next_report += std::chrono::seconds(1);
        }
        std::fflush(stdout);
    }

    (void)cm::stop_stream(found->device, found->stream);
    double const span_s = last_pts && frames > 1 ? double(*last_pts - first_pts) / 1e9 : 0;
    auto const pts_spread = spread_of(pts_intervals);
    auto const arrival_spread = spread_of(arrival_intervals);
    fmt::print("summary frames {} fps {:.2f} pts-interval median {:.3f} ms p99-deviation {:.3f} ms arrival-interval median {:.3f} ms p99-deviation {:.3f} ms\n",
        frames, span_s > 0 ? double(frames - 1) / span_s : 0.0, pts_spread.median_ms, pts_spread.p99_deviation_ms, arrival_spread.median_ms,
        arrival_spread.p99_deviation_ms);
    std::fflush(stdout);
    return status;
}

}

int main(int argc, char** argv)
{
    auto options = parse(argc, argv);
    if (!options) {
        usage();
        return 64;
    }
    // Blocked before any thread starts, so that every thread inherits it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch_signals, signals).detach();
    if (options->list)
        return list_devices();
    return view(*options);
}
