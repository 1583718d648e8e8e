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
//   camera-client enqueue-flood <ms>
//                                 speaks the protocol itself and enqueues one buffer as
//                                 fast as the socket takes it for <ms>, never minding the
//                                 queue's capacity or the replies; prints "done sent=<n>"
//
// Prints "opened" once the input stream is started. Afterwards it keeps the
// stream (and what the extension holds of it) until its standard input ends.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <platform/coremedia/device_interface.h>
#include <platform/coremedia/surface.h>
#include <platform/coremedia/wire.h>
#include <tests/support/row_hash.h>

namespace cm = platform::coremedia;
using namespace std::chrono_literals;

namespace {

// The unique id searched for in the device list; devices with any other id are skipped.
constexpr std::string_view device_uid = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E";

// Reads an object-list property: first its size, then that many ids. The list is cut to the bytes
// actually read, and a failure at either step gives an empty list.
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

// An opened input stream: its device, the stream itself and the queue this client enqueues samples
// into.
struct Input {
    cm::ObjectId device;
    cm::ObjectId stream;
    std::shared_ptr<cm::SimpleQueue> queue;
};

std::optional<Input> open_input()
{
    // The device may not be listed yet when the client starts, so the lists are read again every
    // 50 ms for up to 30 s.
    for (auto const give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(50ms)) {
        for (auto device : object_list(cm::system_object_id, cm::property_device_list)) {
            if (cm::read_string_property(device, { cm::property_device_uid }).value_or("") != device_uid)
                continue;
            for (auto stream : object_list(device, cm::property_stream_list)) {
                // Starts nonzero, so only a read that reports 0, the input direction, selects the
                // stream.
                std::uint32_t direction = 1;
                auto read = cm::read_property_data(stream, { cm::property_stream_direction }, std::as_writable_bytes(std::span(&direction, 1)));
                if (!read || direction != 0)
                    continue;
                // The stream's queue is taken before the stream is started. The first stream whose
                // queue and start both succeed is used.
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
    // Waits while the queue holds as many samples as its capacity. If neither count nor capacity
    // can be read, both become 0, so the wait runs the full 20 s and fails.
    for (auto const give_up = std::chrono::steady_clock::now() + 20s; queue.count().value_or(0) >= queue.capacity().value_or(0);) {
        if (std::chrono::steady_clock::now() > give_up)
            return platform::fail("the queue stayed full");
        std::this_thread::sleep_for(1ms);
    }
    auto format = TRY(cm::format_description_for_image_buffer(image));
    // Timing: a duration of 1/30 s, presentation at the host clock's current time, and no decode
    // time.
    auto sample = TRY(cm::make_ready_sample_buffer(std::move(image), format, { cm::MediaTime::make(1, 30), cm::host_clock_now(), cm::MediaTime::invalid() }));
    return queue.enqueue(std::move(sample));
}

cm::PixelBuffer filled(std::int32_t width, std::int32_t height, std::uint32_t pixel_format, std::uint8_t value)
{
    // value() gives up if the buffer cannot be made. Rows are filled one at a time, width times
    // four bytes each, because bytes_per_row may be larger than the visible row.
    auto image = cm::PixelBuffer::create(width, height, pixel_format).value();
    for (std::int32_t row = 0; row < height; ++row)
        std::memset(image.base_address() + std::size_t(row) * image.bytes_per_row(), value, std::size_t(width) * 4);
    return image;
}

int flood(Input& input, int count)
{
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        // Each sample's bytes are i truncated to 8 bits, so sample 300 holds 44.
        if (auto sent = enqueue(*input.queue, filled(1280, 720, cm::pixel_format_bgra, std::uint8_t(i))); !sent) {
            ++refused;
            fmt::print("refused {} {}\n", i, sent.error().message());
            // Flushed after each line, so a reader of the pipe sees each refusal as it happens.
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
        // Each odd buffer is enqueued three times from the same image.
        for (int i = 0; i < 3; ++i) {
            // Any failure to enqueue ends the run with status 1, so the good picture is reached
            // only after all nine odd enqueues went in.
            if (auto sent = enqueue(*input.queue, image); !sent) {
                fmt::print(stderr, "camera-client: {}\n", sent.error().message());
                return 1;
            }
        }
    }
    auto good = filled(1280, 720, cm::pixel_format_bgra, 0x22);
    // The hash is taken before the picture is enqueued, over 1280 x 720 pixels using the buffer's
    // own row stride. It is printed as 16 hex digits.
    auto const hash = test_support::row_hash(reinterpret_cast<std::uint8_t const*>(good.base_address()), good.bytes_per_row(), 1280, 720);
    if (auto sent = enqueue(*input.queue, good); !sent) {
        fmt::print(stderr, "camera-client: {}\n", sent.error().message());
        return 1;
    }
    fmt::print("good hash={:016x}\n", hash);
    return 0;
}

// The extension's own socket, and its input stream's wire id.
struct RawInput {
    platform::UniqueFd fd;
    std::uint32_t stream { 0 };
};

std::optional<cm::wire::Message> ask(int fd, cm::wire::Kind kind, std::uint32_t object, std::uint32_t arg)
{
    // Request ids come from one counter shared by all calls, so a reply can be matched to the
    // latest request.
    static std::uint32_t last_request = 0;
    // A request carries no payload and no descriptor, and sending gives up after 5 s.
    if (!cm::wire::send(fd, { kind, ++last_request, object, arg, 0, 0 }, {}, -1, std::chrono::steady_clock::now() + 5s))
        return std::nullopt;
    for (;;) {
        auto message = cm::wire::receive(fd);
        if (!message)
            return std::nullopt;
        // Any other message, such as an event or a reply to an earlier request, is read past.
        if (message->header.kind != cm::wire::Kind::Reply || message->header.request != last_request)
            continue;
        // A nonzero status in the reply counts as failure, the same as no reply at all.
        if (message->header.status != 0)
            return std::nullopt;
        return std::move(*message);
    }
}

std::optional<RawInput> open_raw_input()
{
    auto directory = cm::wire::make_socket_directory();
    if (!directory)
        return std::nullopt;
    // Tries each .sock entry of the socket folder in turn, moving on when the connect or any
    // question fails.
    for (auto const& entry : std::filesystem::directory_iterator(directory->path)) {
        if (entry.path().extension() != ".sock")
            continue;
        RawInput input { platform::UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) };
        sockaddr_un address { };
        address.sun_family = AF_UNIX;
        // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
        // NUL-terminated; a longer path is cut short.
        std::strncpy(address.sun_path, entry.path().c_str(), sizeof address.sun_path - 1);
        if (::connect(input.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            continue;
        auto devices = ask(input.fd.get(), cm::wire::Kind::ReadProperty, cm::wire::system_object, cm::property_device_list);
        if (!devices || devices->payload.size() < sizeof(std::uint32_t))
            continue;
        std::uint32_t device;
        // The first id in the device list is the device whose streams are examined.
        std::memcpy(&device, devices->payload.data(), sizeof device);
        auto streams = ask(input.fd.get(), cm::wire::Kind::ReadProperty, device, cm::property_stream_list);
        for (std::size_t at = 0; streams && at + sizeof(std::uint32_t) <= streams->payload.size(); at += sizeof(std::uint32_t)) {
            std::memcpy(&input.stream, streams->payload.data() + at, sizeof input.stream);
            auto direction = ask(input.fd.get(), cm::wire::Kind::ReadProperty, input.stream, cm::property_stream_direction);
            // Left at 1 when the reply is missing or has the wrong size, so such a stream is never
            // taken for an input.
            std::uint32_t value = 1;
            if (direction && direction->payload.size() == sizeof value)
                std::memcpy(&value, direction->payload.data(), sizeof value);
            // The first input stream that starts is returned; its wire id is already stored in
            // input.stream.
            if (value == 0 && ask(input.fd.get(), cm::wire::Kind::StartStream, input.stream, 0))
                return input;
        }
    }
    return std::nullopt;
}

int enqueue_flood(std::chrono::milliseconds span)
{
    auto input = open_raw_input();
    if (!input) {
        std::fputs("camera-client: no input stream of the camera\n", stderr);
        return 1;
    }
    std::puts("opened");
    std::fflush(stdout);
    auto image = filled(1280, 720, cm::pixel_format_bgra, 0x33);
    std::uint64_t sent = 0;
    auto const until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        auto const body = cm::wire::encode_sample({ image.surface_id(), sent, 0, 0, { cm::MediaTime::make(1, 30), cm::host_clock_now(), cm::MediaTime::invalid() } });
        // Enqueue uses request 0 and no reply is read. Only a message sent while the count is
        // still 0 carries the surface's descriptor, so if the first send fails the next one
        // carries it again; later messages name the surface by its id alone. Each send gives up at
        // the end of the span.
        if (cm::wire::send(input->fd.get(), { cm::wire::Kind::Enqueue, 0, input->stream, 0, 0, 0 }, cm::wire::bytes_of(body), sent == 0 ? image.surface()->fd() : -1, until))
            ++sent;
    }
    fmt::print("done sent={}\n", sent);
    std::fflush(stdout);
    // The socket is closed only when input is destroyed on return, so the connection and the
    // started stream stay open until standard input ends.
    while (std::fgetc(stdin) != EOF) { }
    return 0;
}

}

int main(int argc, char** argv)
{
    std::string_view const mode = argc > 1 ? argv[1] : "";
    // Each mode takes a fixed argument count; anything else prints the usage and exits with 64.
    if (!(mode == "flood" && argc == 3) && !(mode == "odd-buffers" && argc == 2) && !(mode == "enqueue-flood" && argc == 3)) {
        std::fputs("usage: camera-client flood <count> | odd-buffers | enqueue-flood <ms>\n", stderr);
        return 64;
    }
    // This mode talks to the extension's socket directly and never opens the stream through the
    // device interface.
    if (mode == "enqueue-flood")
        return enqueue_flood(std::chrono::milliseconds(std::atoi(argv[2])));
    auto input = open_input();
    if (!input) {
        std::fputs("camera-client: no input stream of the camera\n", stderr);
        return 1;
    }
    std::puts("opened");
    std::fflush(stdout);
    // atoi turns a non-numeric count into 0, which enqueues nothing.
    int const status = mode == "flood" ? flood(*input, std::atoi(argv[2])) : odd_buffers(*input);
    std::fflush(stdout);
    // The status is returned only after standard input ends, so a parent learns the exit status
    // only after closing that input.
    while (std::fgetc(stdin) != EOF) { }
    return status;
}
