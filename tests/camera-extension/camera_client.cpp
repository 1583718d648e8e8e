// Test helper: a client of the camera's input stream that misbehaves on
// purpose, through the device interface as any process could.
//
//   camera-client flood <count>   enqueues <count> samples, each in a pixel
//                                 buffer of its own; prints "refused <i> <message>"
//                                 for each refused one, then "done sent=<n> refused=<m>"
//   camera-client odd-buffers     enqueues buffers the device does not take (16 x 16
//                                 of an unknown format, 1280 x 720 of an unknown
//                                 format, 640 x 360 BGRA), each a few times, then one
//                                 1280 x 720 BGRA picture, and prints "good hash=<16 hex digits>"
//
// Prints "opened" once the input stream is started. Afterwards it keeps the
// stream (and what the extension holds of it) until its standard input ends.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <platform/coremedia/device_interface.h>
#include <tests/support/row_hash.h>

namespace cm = platform::coremedia;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view device_uid = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E";

std::vector<cm::ObjectId> object_list(cm::ObjectId object, std::uint32_t selector)
{
    auto size = cm::property_data_size(object, { selector });
    if (!size)
        return {};
    std::vector<cm::ObjectId> ids(*size / sizeof(cm::ObjectId));
    auto read = cm::read_property_data(object, { selector }, std::as_writable_bytes(std::span(ids)));
    ids.resize(read ? *read / sizeof(cm::ObjectId) : 0);
    return ids;
}

struct Input {
    cm::ObjectId device;
    cm::ObjectId stream;
    std::shared_ptr<cm::SimpleQueue> queue;
};

std::optional<Input> open_input()
{
    for (auto const give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(50ms)) {
        for (auto device : object_list(cm::system_object_id, cm::property_device_list)) {
            if (cm::read_string_property(device, { cm::property_device_uid }).value_or("") != device_uid)
                continue;
            for (auto stream : object_list(device, cm::property_stream_list)) {
                std::uint32_t direction = 1;
                auto read = cm::read_property_data(stream, { cm::property_stream_direction }, std::as_writable_bytes(std::span(&direction, 1)));
                if (!read || direction != 0)
                    continue;
                auto queue = cm::copy_buffer_queue(stream, nullptr, nullptr);
                if (queue && cm::start_stream(device, stream))
                    return Input { device, stream, *queue };
            }
        }
    }
    return std::nullopt;
}

// Waits for room in the queue, then enqueues a sample of `image`.
platform::Result<> enqueue(cm::SimpleQueue& queue, cm::PixelBuffer image)
{
    for (auto const give_up = std::chrono::steady_clock::now() + 20s; queue.count().value_or(0) >= queue.capacity().value_or(0);) {
        if (std::chrono::steady_clock::now() > give_up)
            return platform::fail("the queue stayed full");
        std::this_thread::sleep_for(1ms);
    }
    auto format = TRY(cm::format_description_for_image_buffer(image));
    auto sample = TRY(cm::make_ready_sample_buffer(std::move(image), format, { cm::MediaTime::make(1, 30), cm::host_clock_now(), cm::MediaTime::invalid() }));
    return queue.enqueue(std::move(sample));
}

cm::PixelBuffer filled(std::int32_t width, std::int32_t height, std::uint32_t pixel_format, std::uint8_t value)
{
    auto image = cm::PixelBuffer::create(width, height, pixel_format).value();
    for (std::int32_t row = 0; row < height; ++row)
        std::memset(image.base_address() + std::size_t(row) * image.bytes_per_row(), value, std::size_t(width) * 4);
    return image;
}

int flood(Input& input, int count)
{
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        if (auto sent = enqueue(*input.queue, filled(1280, 720, cm::pixel_format_bgra, std::uint8_t(i))); !sent) {
            ++refused;
            fmt::print("refused {} {}\n", i, sent.error().message());
            std::fflush(stdout);
        }
    }
    fmt::print("done sent={} refused={}\n", count, refused);
    return 0;
}

int odd_buffers(Input& input)
{
    struct Odd {
        std::int32_t width;
        std::int32_t height;
        std::uint32_t pixel_format;
    };
    Odd const odd[] = {
        { 16, 16, cm::four_char_code("what") },
        { 1280, 720, cm::four_char_code("what") },
        { 640, 360, cm::pixel_format_bgra },
    };
    for (auto const& buffer : odd) {
        auto image = filled(buffer.width, buffer.height, buffer.pixel_format, 0x11);
        for (int i = 0; i < 3; ++i) {
            if (auto sent = enqueue(*input.queue, image); !sent) {
                fmt::print(stderr, "camera-client: {}\n", sent.error().message());
                return 1;
            }
        }
    }
    auto good = filled(1280, 720, cm::pixel_format_bgra, 0x22);
    auto const hash = test_support::row_hash(reinterpret_cast<std::uint8_t const*>(good.base_address()), good.bytes_per_row(), 1280, 720);
    if (auto sent = enqueue(*input.queue, good); !sent) {
        fmt::print(stderr, "camera-client: {}\n", sent.error().message());
        return 1;
    }
    fmt::print("good hash={:016x}\n", hash);
    return 0;
}

}

int main(int argc, char** argv)
{
    std::string_view const mode = argc > 1 ? argv[1] : "";
    if (!(mode == "flood" && argc == 3) && !(mode == "odd-buffers" && argc == 2)) {
        std::fputs("usage: camera-client flood <count> | odd-buffers\n", stderr);
        return 64;
    }
    auto input = open_input();
    if (!input) {
        std::fputs("camera-client: no input stream of the camera\n", stderr);
        return 1;
    }
    std::puts("opened");
    std::fflush(stdout);
    int const status = mode == "flood" ? flood(*input, std::atoi(argv[2])) : odd_buffers(*input);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) { }
    return status;
}
