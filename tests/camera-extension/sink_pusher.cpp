// Test helper: plays the desktop application's side of the camera. It finds
// the device by its UID, opens its input stream (the first stream whose
// direction reads 0, else the last), and pushes a new picture at a steady
// rate from a pixel buffer pool, dropping a frame when the queue is full.
// Picture n is one colour: B = n & 0xff, G = n >> 8 & 0xff, R = 0x80.
//
// Prints "opened", then "pushed <n> host_ns=<t> hash=<16 hex digits>" as it
// pushes each picture. The line "stop" on standard input stops the stream
// ("stopped host_ns=<t>"); end of input ends the process.
//
// usage: sink-pusher [--fps F]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <platform/coremedia/device_interface.h>
#include <tests/camera-extension/picture_hash.h>

namespace cm = platform::coremedia;

namespace {

constexpr std::string_view device_uid = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E";

std::vector<cm::ObjectId> object_list(cm::ObjectId object, std::uint32_t selector)
{
    std::vector<cm::ObjectId> ids(64);
    auto read = cm::read_property_data(object, { selector }, std::as_writable_bytes(std::span(ids)));
    ids.resize(read ? *read / sizeof(cm::ObjectId) : 0);
    return ids;
}

struct Sink {
    cm::ObjectId device { 0 };
    cm::ObjectId stream { 0 };
};

Sink find_sink()
{
    for (auto device : object_list(cm::system_object_id, cm::property_device_list)) {
        if (cm::read_string_property(device, { cm::property_device_uid }).value_or("") != device_uid)
            continue;
        auto const streams = object_list(device, cm::property_stream_list);
        if (streams.empty())
            return {};
        for (auto stream : streams) {
            std::uint32_t direction = 1;
            auto read = cm::read_property_data(stream, { cm::property_stream_direction }, std::as_writable_bytes(std::span(&direction, 1)));
            if (read && *read == sizeof direction && direction == 0)
                return { device, stream };
        }
        return { device, streams.back() };
    }
    return {};
}

std::atomic<bool> s_stop { false };
std::atomic<bool> s_end { false };

}

int main(int argc, char** argv)
{
    double fps = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "--fps")
            fps = std::atof(argv[i + 1]);
    }

    Sink sink;
    for (int attempt = 0; attempt < 200 && !sink.device; ++attempt) {
        sink = find_sink();
        if (!sink.device)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!sink.device) {
        std::fputs("sink-pusher: no device\n", stderr);
        return 1;
    }
    auto queue = cm::copy_buffer_queue(sink.stream, nullptr, nullptr);
    auto pool = cm::PixelBufferPool::create({ 1280, 720, cm::pixel_format_bgra });
    if (!queue || !pool || !cm::start_stream(sink.device, sink.stream)) {
        std::fputs("sink-pusher: cannot open the input stream\n", stderr);
        return 1;
    }
    std::puts("opened");
    std::fflush(stdout);

    std::thread commands([] {
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::string_view(line).starts_with("stop"))
                s_stop = true;
        }
        s_end = true;
    });
    commands.detach();

    auto const interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 1; !s_stop && !s_end; ++n) {
        std::this_thread::sleep_until(next);
        next += interval;
        auto count = (*queue)->count();
        auto capacity = (*queue)->capacity();
        if (!count || !capacity) {
            std::fputs("sink-pusher: the device has gone\n", stderr);
            return 2;
        }
        if (*count >= *capacity)
            continue;
        auto buffer = (*pool)->create_pixel_buffer();
        if (!buffer)
            continue;
        auto* base = reinterpret_cast<unsigned char*>(buffer->base_address());
        std::uint32_t const colour = 0xFF800000u | (n & 0xFFFF);
        for (int y = 0; y < 720; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(base + std::size_t(y) * buffer->bytes_per_row());
            std::fill(row, row + 1280, colour);
        }
        auto const hash = picture_hash(base, buffer->bytes_per_row(), 1280, 720);
        auto const now = cm::host_clock_now();
        auto description = cm::format_description_for_image_buffer(*buffer);
        auto sample = cm::make_ready_sample_buffer(*buffer, *description, { cm::MediaTime::make(1, 30), now, cm::MediaTime::invalid() });
        if (!sample)
            continue;
        // Told before it is sent, so that a process stopped in between has told of every frame it sent.
        fmt::print("pushed {} host_ns={} hash={:016x}\n", n, now.value, hash);
        std::fflush(stdout);
        (void)(*queue)->enqueue(std::move(*sample));
    }
    if (s_stop) {
        (void)cm::stop_stream(sink.device, sink.stream);
        fmt::print("stopped host_ns={}\n", cm::host_clock_now().value);
        std::fflush(stdout);
        while (!s_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
