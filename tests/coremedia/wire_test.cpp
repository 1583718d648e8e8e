// The camera socket's messages from a peer that breaks the protocol: a
// service that answers what no extension would, and a client that ignores its
// queue's capacity or sends fields no type holds. Each side refuses, and says why.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <platform/coremedia/connection.h>
#include <platform/coremedia/device_interface.h>
#include <platform/coremedia/surface.h>
#include <platform/coremedia/testing.h>
#include <platform/coremedia/wire.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>

namespace cm = platform::coremedia;
namespace wire = cm::wire;
using platform::UniqueFd;
using namespace std::chrono_literals;

namespace {

// Wire ids of a device with one stream: the device first, then its stream.
constexpr std::uint32_t device_object = 2;
// Both ids must match what FakeService::answer hands out, since the client addresses the stream by
// this id.
constexpr std::uint32_t stream_object = 3;

// The four bytes of value as wire::bytes_of encodes them, as a vector that can serve as a payload.
std::vector<std::byte> word(std::uint32_t value)
{
    auto bytes = wire::bytes_of(value);
    return { bytes.begin(), bytes.end() };
}

// Reads a message's payload bytes as text, used for refusal reasons.
std::string text_of(wire::Message const& message) { return { reinterpret_cast<char const*>(message.payload.data()), message.payload.size() }; }

// Waits up to within for the socket to become readable, then reads one message; a timeout, a poll
// error or a failed receive all give nullopt.
std::optional<wire::Message> next_message(int fd, std::chrono::milliseconds within = 5s)
{
    pollfd readable { fd, POLLIN, 0 };
    if (::poll(&readable, 1, int(within.count())) <= 0)
        return std::nullopt;
    auto message = wire::receive(fd);
    return message ? std::optional(std::move(*message)) : std::nullopt;
}

UniqueFd connect_to(std::filesystem::path const& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address { };
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and the zero-initialized address keeps the last
    // byte as the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

// A sample whose bytes a row then spoils.
wire::Sample sample_of(cm::PixelBuffer const& image, std::uint64_t sequence)
{
    // The presentation time is sequence over 1000, so each test can tell samples apart by it;
    // duration is 1/30 s and decode time is invalid.
    return wire::encode_sample({ image.surface_id(), sequence, 0, 0, { cm::MediaTime::make(1, 30), cm::MediaTime::make(std::int64_t(sequence), 1000), cm::MediaTime::invalid() } });
}

// A service as any local process could publish one: it lists one device with
// one stream and answers the stream's requests as the test says.
class FakeService {
public:
    // The defaults are a queue of capacity 2 with direction 0, an input queue.
    struct Answers {
        std::uint32_t capacity { 2 };
        // A raw payload, so tests can also send no bytes or a direction outside 0 and 1.
        std::vector<std::byte> direction { word(0) };
    };

    // Binds fake.sock inside the given socket directory, where clients look for services, then
    // starts the serving thread.
    explicit FakeService(std::filesystem::path const& directory)
        : m_listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address { };
        address.sun_family = AF_UNIX;
        auto const path = (directory / "fake.sock").string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener.get(), 4), 0);
        // Started last in the body, so the listener and every other member are ready before serve
        // runs.
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeService()
    {
        // serve polls with a 20 ms timeout, so it sees the flag within one poll and join returns.
        m_stopping = true;
        m_thread.join();
    }

    // Taken under the mutex because answer reads the answers on the serving thread.
    void answer_with(Answers answers)
    {
        std::lock_guard lock(m_mutex);
        m_answers = std::move(answers);
    }
    // Sends to the client, as the service would.
    void send(wire::Header header, std::span<std::byte const> payload, int fd = -1)
    {
        // Waits until a client has connected, since before that there is no socket to send on.
        ASSERT_TRUE(eventually_connected());
        // Holds the mutex so this write cannot interleave with a reply answer sends on the serving
        // thread.
        std::lock_guard lock(m_mutex);
        ASSERT_TRUE(wire::send(m_client.get(), header, payload, fd));
    }

private:
    bool eventually_connected()
    {
        return test_support::eventually([&] {
            std::lock_guard lock(m_mutex);
            return bool(m_client);
        });
    }

    // Polls the listener and, once there is one, the current client; a new connection replaces the
    // client, and a failed receive drops it.
    void serve()
    {
        while (!m_stopping) {
            int client;
            {
                // The descriptor is copied under the lock, and the poll below runs without holding
                // it so send and answer_with are not blocked for the 20 ms.
                std::lock_guard lock(m_mutex);
                client = m_client.get();
            }
            pollfd fds[] = { { m_listener.get(), POLLIN, 0 }, { client, POLLIN, 0 } };
            if (::poll(fds, client < 0 ? 1 : 2, 20) <= 0)
                continue;
            // A pending connection is handled first; reset closes any earlier client.
            if (fds[0].revents & POLLIN) {
                std::lock_guard lock(m_mutex);
                m_client.reset(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                continue;
            }
            // Only reached when the client, not the listener, is readable.
            auto request = wire::receive(client);
            if (!request) {
                std::lock_guard lock(m_mutex);
                m_client.reset();
                continue;
            }
            answer(*request);
        }
    }

    // Replies echo the request id and object; unlisted kinds get no reply at all, which the client
    // must wait out.
    void answer(wire::Message const& request)
    {
        std::lock_guard lock(m_mutex);
        // Status 0 and an empty payload unless a branch below fills them.
        wire::Header reply { wire::Kind::Reply, request.header.request, request.header.object, 0, 0, 0 };
        std::vector<std::byte> payload;
        // The system object's device list names device 2, and the device's stream list names
        // stream 3.
        if (request.header.kind == wire::Kind::ReadProperty && request.header.arg == cm::property_device_list)
            payload = word(device_object);
        else if (request.header.kind == wire::Kind::ReadProperty && request.header.arg == cm::property_stream_list)
            payload = word(stream_object);
        else if (request.header.kind == wire::Kind::CopyBufferQueue) {
            // The capacity travels in the header's arg field and the direction in the payload.
            reply.arg = m_answers.capacity;
            payload = m_answers.direction;
        } else if (request.header.kind != wire::Kind::StartStream && request.header.kind != wire::Kind::StopStream)
            return;
        (void)wire::send(m_client.get(), reply, payload);
    }

    // Each member other than m_stopping is read or written under m_mutex whenever both threads can
    // reach it.
    UniqueFd m_listener;
    std::atomic<bool> m_stopping { false };
    std::mutex m_mutex;
    UniqueFd m_client;
    Answers m_answers;
    std::thread m_thread;
};

// Reads at most 16 ids; the count comes from the bytes read, and a failed read gives an empty
// list.
std::vector<cm::ObjectId> object_list(cm::ObjectId object, std::uint32_t selector)
{
    std::vector<cm::ObjectId> ids(16);
    auto read = cm::read_property_data(object, { selector }, std::as_writable_bytes(std::span(ids)));
    ids.resize(read ? *read / sizeof(cm::ObjectId) : 0);
    return ids;
}

// Publishes FakeService where the client library discovers services, then looks up its one device
// and one stream through the client's own property reads.
class WireFromAService : public testing::Test {
protected:
    void SetUp() override
    {
        // The service socket goes into the directory the client scans, under the private runtime
        // directory.
        auto directory = wire::make_socket_directory();
        ASSERT_TRUE(directory);
        m_service.emplace(directory->path);
        // Exactly one device and one stream show that the client found this service and no other.
        auto const devices = object_list(cm::system_object_id, cm::property_device_list);
        ASSERT_EQ(devices.size(), 1u);
        m_device = devices[0];
        auto const streams = object_list(m_device, cm::property_stream_list);
        ASSERT_EQ(streams.size(), 1u);
        m_stream = streams[0];
    }

    // Declared first, so it is set up before SetUp runs and torn down after the service thread has
    // been joined.
    test_support::PrivateRundir m_rundir { "wire-test" };
    // Optional so the service can be built inside SetUp, after the socket directory exists.
    std::optional<FakeService> m_service;
    cm::ObjectId m_device { 0 };
    cm::ObjectId m_stream { 0 };
};

// The client accepts a capacity of 1 to 64 and a direction of 0 or 1, and otherwise names the
// value it refused.
TEST_F(WireFromAService, a_buffer_queue_reply_outside_the_protocol_is_refused)
{
    struct Case {
        char const* why;
        FakeService::Answers answers;
        char const* error; // none: the queue is made
    };
    // The capacity bound holds for output queues too, as the 65 case with direction 1 shows; an
    // empty direction payload reads as no direction.
    Case const cases[] = {
        { "a capacity of 2^31 - 1 (206 GB of slots)", { 0x7fffffff, word(0) }, "the device's extension answered a buffer queue of 2147483647 samples, outside 1 to 64" },
        { "no capacity", { 0, word(0) }, "the device's extension answered a buffer queue of 0 samples, outside 1 to 64" },
        { "one past the bound, for an output queue", { 65, word(1) }, "the device's extension answered a buffer queue of 65 samples, outside 1 to 64" },
        { "a direction of 2", { 2, word(2) }, "the device's extension answered a buffer queue of no direction" },
        { "no direction", { 2, {} }, "the device's extension answered a buffer queue of no direction" },
        { "the bound itself", { 64, word(0) }, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        m_service->answer_with(c.answers);
        auto queue = cm::copy_buffer_queue(m_stream, nullptr, nullptr);
        // Only the bound itself, 64, gets a queue, and the queue reports the capacity the service
        // gave.
        if (!c.error) {
            ASSERT_TRUE(queue) << queue.error().message();
            EXPECT_EQ((*queue)->capacity().value_or(0), 64);
            continue;
        }
        ASSERT_FALSE(queue);
        EXPECT_EQ(queue.error().message(), c.error);
    }
}

TEST_F(WireFromAService, a_sample_whose_time_is_neither_valid_nor_invalid_is_dropped)
{
    // Capacity 4 with direction 1, an output queue that receives samples the service sends.
    m_service->answer_with({ 4, word(1) });
    auto queue = cm::copy_buffer_queue(m_stream, nullptr, nullptr);
    ASSERT_TRUE(queue) << queue.error().message();
    ASSERT_TRUE(cm::start_stream(m_device, m_stream));

    // A real pixel buffer whose surface descriptor is sent with each sample, as a service would
    // send it.
    auto image = cm::PixelBuffer::create(64, 16, cm::pixel_format_bgra);
    ASSERT_TRUE(image);
    auto spoiled = sample_of(*image, 1);
    // A validity of 2 is neither valid nor invalid.
    spoiled.duration.valid = 2;
    m_service->send({ wire::Kind::Sample, 0, stream_object, 0, 0, 0 }, wire::bytes_of(spoiled), image->surface()->fd());
    // A well-formed sample sent right after the spoiled one, so its arrival shows the spoiled one
    // had its turn.
    m_service->send({ wire::Kind::Sample, 0, stream_object, 0, 0, 0 }, wire::bytes_of(sample_of(*image, 2)), image->surface()->fd());

    std::vector<cm::SampleBuffer> arrived;
    // Drains the queue until sample 2 arrives; anything from the spoiled sample would appear
    // before it.
    ASSERT_TRUE(test_support::eventually([&] {
        while (auto sample = (*queue)->dequeue())
            arrived.push_back(std::move(*sample));
        return !arrived.empty() && arrived.back().timing().presentation_time == cm::MediaTime::make(2, 1000);
    }, 10s));
    // Exactly one arrival shows the spoiled sample was dropped, not delivered.
    ASSERT_EQ(arrived.size(), 1u) << "only the well-formed sample arrives";
    EXPECT_EQ(arrived[0].timing().duration, cm::MediaTime::make(1, 30));
    EXPECT_EQ(arrived[0].timing().decode_time, cm::MediaTime::invalid());
}

TEST_F(WireFromAService, a_surface_the_service_forgets_is_let_go_and_named_again_only_with_its_memory)
{
    m_service->answer_with({ 4, word(1) });
    auto queue = cm::copy_buffer_queue(m_stream, nullptr, nullptr);
    ASSERT_TRUE(queue) << queue.error().message();
    ASSERT_TRUE(cm::start_stream(m_device, m_stream));
    auto image = cm::PixelBuffer::create(64, 16, cm::pixel_format_bgra);
    ASSERT_TRUE(image);
    // The baseline counts the test's own image, so the client's mapping shows as one more.
    auto const alone = cm::testing::live_surfaces();
    std::vector<std::int64_t> arrived;
    // Drains the queue into arrived, recording presentation values, until the last one is the
    // given value or ten seconds pass.
    auto arrived_up_to = [&](std::int64_t last) {
        return test_support::eventually([&] {
            while (auto sample = (*queue)->dequeue())
                arrived.push_back(sample->timing().presentation_time.value);
            return !arrived.empty() && arrived.back() == last;
        }, 10s);
    };

    // The first sample carries the surface's descriptor, so the client maps it and keeps the
    // mapping.
    m_service->send({ wire::Kind::Sample, 0, stream_object, 0, 0, 0 }, wire::bytes_of(sample_of(*image, 1)), image->surface()->fd());
    ASSERT_TRUE(arrived_up_to(1));
    EXPECT_EQ(cm::testing::live_surfaces(), alone + 1) << "the client keeps the surface for its next samples";

    // Tells the client to drop the surface it mapped under this id.
    wire::Forget const forget { image->surface_id() };
    m_service->send({ wire::Kind::Forget, 0, stream_object, 0, 0, 0 }, wire::bytes_of(forget));
    // Names the forgotten surface with no descriptor, so the client has no memory for it.
    m_service->send({ wire::Kind::Sample, 0, stream_object, 0, 0, 0 }, wire::bytes_of(sample_of(*image, 2)));
    // Sends the descriptor again with the same surface id, so the client maps it anew and the
    // sample arrives.
    m_service->send({ wire::Kind::Sample, 0, stream_object, 0, 0, 0 }, wire::bytes_of(sample_of(*image, 3)), image->surface()->fd());
    ASSERT_TRUE(arrived_up_to(3));
    EXPECT_EQ(arrived, (std::vector<std::int64_t> { 1, 3 })) << "a sample naming a forgotten surface without its memory is dropped";

    // A second Forget drops the mapping remapped for sample 3, bringing the count back to the
    // baseline.
    m_service->send({ wire::Kind::Forget, 0, stream_object, 0, 0, 0 }, wire::bytes_of(forget));
    EXPECT_TRUE(test_support::eventually([&] { return cm::testing::live_surfaces() == alone; })) << "the client let go of its mapping";
}

// A client speaking the protocol by hand to a real service, whose input
// streams hold 2 samples until the device consumes them.
class WireFromAClient : public testing::Test {
protected:
    // Publishes a device whose first stream is an input stream and whose second asks for a queue
    // of 1000, then connects straight to the service socket it finds in the socket directory.
    void SetUp() override
    {
        // The queue size of 1000 is used only by the oversized-queue check; the first stream is
        // the one samples are enqueued on.
        auto device = cm::testing::ScriptedDevice::publish({ "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E", { cm::testing::StreamScript { 0 }, cm::testing::StreamScript { .queue_size = 1000 } } });
        ASSERT_TRUE(device) << device.error().message();
        m_device = std::move(*device);
        auto directory = wire::make_socket_directory();
        ASSERT_TRUE(directory);
        // Connects to the .sock entry in the socket directory; with more than one, the last one
        // listed is kept.
        for (auto const& entry : std::filesystem::directory_iterator(directory->path)) {
            if (entry.path().extension() == ".sock")
                m_fd = connect_to(entry.path());
        }
        ASSERT_TRUE(m_fd);
    }

    // Numbers each request with the next id and expects a Reply carrying that id; on failure it
    // returns an empty message so tests can still read its fields.
    wire::Message request(wire::Kind kind, std::uint32_t object)
    {
        EXPECT_TRUE(wire::send(m_fd.get(), { kind, ++m_request, object, 0, 0, 0 }, {}));
        auto reply = next_message(m_fd.get());
        EXPECT_TRUE(reply && reply->header.kind == wire::Kind::Reply && reply->header.request == m_request);
        return reply ? std::move(*reply) : wire::Message {};
    }
    // Enqueue carries no request id; the service answers with a Taken message instead.
    void enqueue(wire::Sample const& sample, int fd = -1) { ASSERT_TRUE(wire::send(m_fd.get(), { wire::Kind::Enqueue, 0, stream_object, 0, 0, 0 }, wire::bytes_of(sample), fd)); }
    // The refusal that the next Taken carries; empty when it was taken.
    std::optional<std::string> next_taken()
    {
        // Each enqueue gets exactly one Taken, read in the order the service sends them.
        auto taken = next_message(m_fd.get());
        EXPECT_TRUE(taken && taken->header.kind == wire::Kind::Taken);
        // Status 0 means the sample was taken; otherwise the payload holds the refusal text.
        if (!taken || taken->header.status == 0)
            return std::nullopt;
        return text_of(*taken);
    }

    test_support::PrivateRundir m_rundir { "wire-test" };
    std::unique_ptr<cm::testing::ScriptedDevice> m_device;
    UniqueFd m_fd;
    std::uint32_t m_request { 0 };
};

TEST_F(WireFromAClient, the_service_refuses_what_the_input_queue_cannot_hold_and_fields_no_type_holds)
{
    // The id after stream_object names the stream scripted with a queue of 1000, which the service
    // refuses because it is over 64.
    auto const too_large = request(wire::Kind::CopyBufferQueue, stream_object + 1);
    EXPECT_EQ(too_large.header.status, 1);
    EXPECT_EQ(text_of(too_large), "the stream's queue size 1000 is more than 64");

    // The stream must be started before the service accepts samples on it.
    ASSERT_EQ(request(wire::Kind::StartStream, stream_object).header.status, 0);
    auto image = cm::PixelBuffer::create(1280, 720, cm::pixel_format_bgra);
    ASSERT_TRUE(image);

    struct Spoiled {
        char const* why;
        std::function<void(wire::Sample&)> spoil;
        char const* refusal;
    };
    // 255 and 256 show the validity field is wider than a byte and every value other than 0 and 1
    // is refused.
    Spoiled const spoiled[] = {
        { "duration", [](wire::Sample& s) { s.duration.valid = 2; }, "malformed sample: its duration has a validity of 2" },
        { "presentation time", [](wire::Sample& s) { s.presentation_time.valid = 0xff; }, "malformed sample: its presentation time has a validity of 255" },
        { "decode time", [](wire::Sample& s) { s.decode_time.valid = 0x100; }, "malformed sample: its decode time has a validity of 256" },
    };
    for (auto const& row : spoiled) {
        SCOPED_TRACE(row.why);
        auto sample = sample_of(*image, 0);
        row.spoil(sample);
        enqueue(sample, image->surface()->fd());
        EXPECT_EQ(next_taken(), std::string(row.refusal));
    }
    // A bare 4-byte payload where a sample needs 80 bytes.
    ASSERT_TRUE(wire::send(m_fd.get(), { wire::Kind::Enqueue, 0, stream_object, 0, 0, 0 }, word(7)));
    EXPECT_EQ(next_taken(), std::string("malformed sample: 4 bytes, not 80"));

    // Two fit; every one past them is refused until the device consumes.
    enqueue(sample_of(*image, 1), image->surface()->fd());
    // Sample 1 sent the surface's descriptor, so samples 2 to 6 only name its id.
    for (std::uint64_t sequence = 2; sequence <= 6; ++sequence)
        enqueue(sample_of(*image, sequence));
    // The four refusals for samples 3 to 6 come first; the Taken messages for samples 1 and 2 are
    // sent only as the device consumes them.
    for (int refused = 0; refused < 4; ++refused)
        EXPECT_EQ(next_taken(), std::string("the stream's queue is full: it holds 2 samples"));
    // The device consumes in enqueue order, each time freeing one slot and releasing one Taken
    // with status 0.
    for (std::int64_t sequence : { 1, 2 }) {
        auto consumed = m_device->consume(0, 5s);
        ASSERT_TRUE(consumed) << consumed.error().message();
        EXPECT_EQ(consumed->timing().presentation_time, cm::MediaTime::make(sequence, 1000));
        EXPECT_EQ(consumed->timing().decode_time, cm::MediaTime::invalid());
        EXPECT_EQ(next_taken(), std::nullopt);
    }
    // With both slots free again, a new sample is accepted and reaches the device.
    enqueue(sample_of(*image, 7));
    auto consumed = m_device->consume(0, 5s);
    ASSERT_TRUE(consumed) << consumed.error().message();
    EXPECT_EQ(consumed->timing().presentation_time, cm::MediaTime::make(7, 1000)) << "room again once consumed";
}


// A connection's reader thread is not left running once the connection is
// closed: closing waits for it, even while it is in a queue's callback.
TEST(WireConnection, closing_waits_for_the_reader_thread)
{
    // A socketpair stands in for the service, so this test writes the service's messages itself.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd service(ends[1]);
    // The connection runs a reader thread on its end, which calls a queue's callback when a sample
    // arrives.
    auto connection = cm::Connection::over(UniqueFd(ends[0]));

    // Shared between the reader thread inside the callback and this test, guarded by its own
    // mutex.
    struct Callback {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered { false };
        bool released { false };
    } callback;
    // Signals that the reader thread has entered, then blocks it until the test sets released.
    auto on_sample = [](cm::ObjectId, void*, void* context) {
        auto& state = *static_cast<Callback*>(context);
        std::unique_lock lock(state.mutex);
        state.entered = true;
        state.changed.notify_all();
        // While the callback waits here, the reader thread cannot return, so close must block
        // until it is released.
        state.changed.wait(lock, [&] { return state.released; });
    };
    // Registered under stream_object, so the sample sent below is delivered to this queue's
    // callback.
    auto queue = std::make_shared<cm::OutputQueue>(connection, 7, 4, on_sample, &callback);
    connection->register_queue(stream_object, queue);
    auto image = cm::PixelBuffer::create(64, 16, cm::pixel_format_bgra);
    ASSERT_TRUE(image);
    // The sample carries the surface's descriptor, as from a real service.
    ASSERT_TRUE(wire::send(service.get(), { wire::Kind::Sample, 0, stream_object, 0, 0, 0 }, wire::bytes_of(sample_of(*image, 1)), image->surface()->fd()));
    {
        std::unique_lock lock(callback.mutex);
        ASSERT_TRUE(callback.changed.wait_for(lock, 10s, [&] { return callback.entered; }));
    }

    // Set only after close returns, so the main thread can see whether close is still waiting.
    std::atomic<bool> closed { false };
    std::thread closing([&] {
        connection->close();
        closed = true;
    });
    // 200 ms gives close time to return early if it did not wait for the reader thread.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(closed) << "close returned while the reader thread was still in the callback";
    {
        std::lock_guard lock(callback.mutex);
        callback.released = true;
        callback.changed.notify_all();
    }
    closing.join();
    EXPECT_TRUE(closed);
    // After close the connection reports itself no longer alive.
    EXPECT_FALSE(connection->alive());
}

}
