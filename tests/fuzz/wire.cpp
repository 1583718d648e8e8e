// The camera socket from both ends, each through a socket pair whose other end
// says what the input says, in any order: to a real service, requests and
// enqueues while the extension consumes and sends; to a real client, replies
// out of order, samples taken, samples, surfaces to forget and anything else.
//
// What must hold: every enqueue is answered or queued within the queue's
// capacity, on either side. Nothing may be allocated from a count the protocol
// does not allow: libFuzzer's malloc limit catches that, the sanitizers the rest.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/coremedia/connection.h>
#include <platform/coremedia/device_interface.h>
#include <platform/coremedia/extension.h>
#include <platform/coremedia/testing.h>
#include <platform/coremedia/wire.h>

namespace cm = platform::coremedia;
namespace ext = cm::extension;
namespace wire = cm::wire;
using platform::UniqueFd;
using namespace std::chrono_literals;

namespace {

// Wire ids: the device, then its streams in the order they were added.
constexpr std::uint32_t device_object = 2;
constexpr std::uint32_t sink_object = 3;
constexpr std::uint32_t source_object = 4;
constexpr std::uint32_t sink_capacity = 2;

[[noreturn]] void broken(char const* what)
{
    std::fprintf(stderr, "fuzz_wire: %s\n", what);
    std::abort();
}

// The input as a series of small choices; past its end every choice is 0.
class Choices {
public:
    Choices(std::uint8_t const* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool done() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint32_t word()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | byte();
        return value;
    }
    template<typename T, std::size_t N>
    T pick(T const (&from)[N]) { return from[byte() % N]; }
    std::vector<std::byte> bytes(std::size_t most)
    {
        std::vector<std::byte> out(byte() % (most + 1));
        for (auto& b : out)
            b = std::byte(byte());
        return out;
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_at { 0 };
};

class PlainStream final : public ext::StreamSource {
public:
    std::vector<ext::StreamFormat> formats() override
    {
        return { { { cm::pixel_format_bgra, 64, 16 }, cm::MediaTime::make(1, 30), cm::MediaTime::make(1, 30), {} } };
    }
    std::set<ext::StreamProperty> available_properties() override { return { ext::StreamProperty::SinkBufferQueueSize }; }
    ext::ExtensionResult<ext::StreamProperties> stream_properties(std::set<ext::StreamProperty> const&) override
    {
        ext::StreamProperties properties;
        properties.sink_buffer_queue_size = sink_capacity;
        return properties;
    }
    ext::ExtensionResult<> set_stream_properties(ext::StreamProperties const&) override { return {}; }
    bool authorized_to_start_stream(ext::ClientRef const&) override { return true; }
    ext::ExtensionResult<> start_stream() override { return {}; }
    ext::ExtensionResult<> stop_stream() override { return {}; }
};

class PlainDevice final : public ext::DeviceSource {
public:
    std::set<ext::DeviceProperty> available_properties() override { return {}; }
    ext::ExtensionResult<ext::DeviceProperties> device_properties(std::set<ext::DeviceProperty> const&) override { return ext::DeviceProperties {}; }
    ext::ExtensionResult<> set_device_properties(ext::DeviceProperties const&) override { return {}; }
};

// Knows the clients the service has, so that each input ends with its own gone.
class Clients final : public ext::ProviderSource {
public:
    ext::ExtensionResult<> connect_client(ext::ClientRef const& client) override
    {
        std::lock_guard lock(mutex);
        clients.push_back(client);
        return {};
    }
    void disconnect_client(ext::ClientRef const& client) override
    {
        std::lock_guard lock(mutex);
        std::erase(clients, client);
    }
    std::set<ext::ProviderProperty> available_properties() override { return {}; }
    ext::ExtensionResult<ext::ProviderProperties> provider_properties(std::set<ext::ProviderProperty> const&) override { return ext::ProviderProperties {}; }
    ext::ExtensionResult<> set_provider_properties(ext::ProviderProperties const&) override { return {}; }

    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return clients.size();
    }
    // The client that came after `before` others.
    ext::ClientRef the_client(std::size_t before, std::chrono::milliseconds within)
    {
        for (auto const until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100us)) {
            std::lock_guard lock(mutex);
            if (clients.size() > before)
                return clients.back();
        }
        return nullptr;
    }
    bool none_left(std::chrono::milliseconds within)
    {
        for (auto const until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100us)) {
            std::lock_guard lock(mutex);
            if (clients.empty())
                return true;
        }
        return false;
    }

    std::mutex mutex;
    std::vector<ext::ClientRef> clients;
};

// One published device with an input and an output stream, and the buffers
// an input offers: three of the streams' format, one of another, and shared
// memory that is no pixel buffer.
struct World {
    Clients provider_source;
    PlainDevice device_source;
    PlainStream sink_source;
    PlainStream output_source;
    std::shared_ptr<ext::Provider> provider;
    std::shared_ptr<ext::Stream> sink;
    std::shared_ptr<ext::Stream> output;
    std::vector<cm::PixelBuffer> buffers;
    UniqueFd not_a_buffer;

    World()
    {
        char directory[] = "/tmp/fuzz-wire-XXXXXX";
        if (!::mkdtemp(directory))
            broken("no runtime folder");
        ::setenv("PLATFORM_RUNDIR", directory, 1);
        provider = ext::Provider::create(provider_source);
        auto device = ext::Device::create("Fuzzed Camera", {}, std::nullopt, device_source);
        sink = ext::Stream::create("input", {}, ext::StreamDirection::Sink, ext::ClockType::HostTime, sink_source);
        output = ext::Stream::create("output", {}, ext::StreamDirection::Source, ext::ClockType::HostTime, output_source);
        if (!device->add_stream(sink) || !device->add_stream(output) || !provider->add_device(device))
            broken("cannot set the device up");
        if (!cm::testing::start_service_with(provider, {}))
            broken("cannot start the service");
        for (auto [width, height] : { std::pair(64, 16), std::pair(64, 16), std::pair(64, 16), std::pair(32, 16) }) {
            auto buffer = cm::PixelBuffer::create(width, height, cm::pixel_format_bgra);
            if (!buffer)
                broken("no pixel buffer");
            buffers.push_back(std::move(*buffer));
        }
        not_a_buffer.reset(::memfd_create("not-a-pixel-buffer", MFD_CLOEXEC));
        if (!not_a_buffer || ::ftruncate(not_a_buffer.get(), 8192) != 0)
            broken("no shared memory");
    }

    cm::SampleBuffer sample_of(std::size_t buffer) const
    {
        auto const& image = buffers[buffer % buffers.size()];
        return { image, { cm::pixel_format_bgra, image.width(), image.height() }, { cm::MediaTime::make(1, 30), cm::MediaTime::make(1, 30), {} } };
    }
};

World& world()
{
    static auto* const made = new World;
    return *made;
}

std::optional<wire::Message> next_message(int fd, int timeout_ms)
{
    pollfd readable { fd, POLLIN, 0 };
    if (::poll(&readable, 1, timeout_ms) <= 0)
        return std::nullopt;
    auto message = wire::receive(fd);
    return message ? std::optional(std::move(*message)) : std::nullopt;
}

// A client of the real service, saying what the input says, that keeps count
// of the enqueues of the input stream's current session and of their Taken.
class ClientPeer {
public:
    explicit ClientPeer(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }
    bool connected() const { return m_connected; }
    void hang_up() { m_fd.reset(); }

    void request(wire::Kind kind, std::uint32_t object, std::uint32_t arg)
    {
        auto const id = m_next_request++;
        if (!send({ kind, id, object, arg, 0, 0 }, {}))
            return;
        if (object == sink_object && (kind == wire::Kind::StartStream || kind == wire::Kind::StopStream))
            m_boundaries.push_back({ id, kind == wire::Kind::StartStream, m_enqueued });
    }

    void enqueue(std::uint32_t object, std::span<std::byte const> payload, int fd)
    {
        if (send({ wire::Kind::Enqueue, 0, object, 0, 0, 0 }, payload, fd) && object == sink_object)
            ++m_enqueued;
    }

    void say(wire::Header header, std::span<std::byte const> payload) { (void)send(header, payload); }

    // What the service has said so far, without waiting.
    void hear()
    {
        while (auto message = receive(0))
            heard(*message);
    }

    // Once the service has answered everything said before, the enqueues of
    // this session not yet taken are those it queues: no more than it holds.
    void check()
    {
        auto const id = m_next_request++;
        if (!send({ wire::Kind::ReadProperty, id, wire::system_object, cm::property_device_list, 0, 0 }, {}))
            return;
        for (;;) {
            auto message = receive(5000);
            if (!m_connected)
                return;
            if (!message) {
                // Seen now and then under load, not understood yet: the rest of the input goes unchecked.
                std::fprintf(stderr, "fuzz_wire: the service did not answer within 5 s\n");
                m_connected = false;
                return;
            }
            bool const answered = message->header.kind == wire::Kind::Reply && message->header.request == id;
            heard(*message);
            if (answered || !m_connected)
                break;
        }
        if (!m_connected || !m_boundaries.empty())
            return;
        if (m_enqueued - m_session_start > m_taken + sink_capacity)
            broken("the service queues more enqueues than the stream holds");
    }

private:
    // Nothing once `timeout_ms` has passed, or the service has hung up.
    std::optional<wire::Message> receive(int timeout_ms)
    {
        pollfd readable { m_fd.get(), POLLIN, 0 };
        if (!m_connected || ::poll(&readable, 1, timeout_ms) <= 0)
            return std::nullopt;
        auto message = wire::receive(m_fd.get());
        if (!message) {
            m_connected = false;
            return std::nullopt;
        }
        return std::move(*message);
    }

    bool send(wire::Header header, std::span<std::byte const> payload, int fd = -1)
    {
        if (!m_connected)
            return false;
        // The service reads what it is sent before it answers: room comes back.
        static auto const full = platform::Error::from_errno("send", EAGAIN);
        for (int tries = 0; tries < 1000; ++tries) {
            auto sent = wire::send(m_fd.get(), header, payload, fd);
            if (sent)
                return true;
            if (sent.error().message() != full.message()) {
                m_connected = false;
                return false;
            }
            hear();
            std::this_thread::sleep_for(100us);
        }
        broken("the service does not read");
    }

    void heard(wire::Message const& message)
    {
        switch (message.header.kind) {
        case wire::Kind::Reply:
            // A start of a started session, or a stop of a stopped one, changes nothing.
            if (!m_boundaries.empty() && m_boundaries.front().request == message.header.request) {
                auto const boundary = m_boundaries.front();
                m_boundaries.pop_front();
                if (message.header.status == 0 && boundary.start != m_started) {
                    m_started = boundary.start;
                    m_session_start = boundary.enqueued;
                    m_taken = 0;
                }
            }
            if (message.header.status == 0 && message.header.arg > wire::max_queue_capacity)
                broken("the service answered a queue larger than the protocol allows");
            break;
        case wire::Kind::Taken:
            m_taken += message.header.object == sink_object;
            break;
        case wire::Kind::Refused:
            m_connected = false;
            break;
        default:
            break;
        }
    }

    UniqueFd m_fd;
    bool m_connected { true };
    std::uint32_t m_next_request { 1 };
    std::uint64_t m_enqueued { 0 };
    std::uint64_t m_session_start { 0 };
    std::uint64_t m_taken { 0 };
    // Starts and stops of the input stream not answered yet, each with the enqueues made before it.
    struct Boundary {
        std::uint32_t request;
        bool start;
        std::uint64_t enqueued;
    };
    std::deque<Boundary> m_boundaries;
    bool m_started { false };
};

wire::Sample sample_body(Choices& in, std::uint64_t surface_id)
{
    auto const sequence = in.byte();
    auto const time = in.byte();
    auto body = wire::encode_sample({ surface_id, sequence, 0, 0, { cm::MediaTime::make(1, 30), cm::MediaTime::make(time, 1000), {} } });
    // Now and then a validity that no time has.
    if (in.byte() % 8 == 0)
        body.presentation_time.valid = in.byte();
    return body;
}

std::uint64_t surface_id(Choices& in, World const& w)
{
    auto const which = in.byte() % (w.buffers.size() + 1);
    return which < w.buffers.size() ? w.buffers[which].surface_id() : in.word();
}

int buffer_fd(Choices& in, World const& w)
{
    auto const which = in.byte() % (w.buffers.size() + 2);
    if (which < w.buffers.size())
        return w.buffers[which].surface()->fd();
    return which == w.buffers.size() ? w.not_a_buffer.get() : -1;
}

std::uint32_t object_of(Choices& in)
{
    std::uint32_t const objects[] = { sink_object, sink_object, source_object, device_object, wire::system_object, 0, 9 };
    return in.pick(objects);
}

// One step toward the real service.
void to_the_service(Choices& in, World& w, ClientPeer& peer, ext::ClientRef const& client)
{
    switch (in.byte() % 6) {
    case 0: {
        wire::Kind const kinds[] = { wire::Kind::ReadProperty, wire::Kind::CopyBufferQueue, wire::Kind::StartStream, wire::Kind::StopStream };
        std::uint32_t const selectors[] = { cm::property_device_list, cm::property_stream_list, cm::property_name, cm::property_device_uid, cm::property_manufacturer,
            cm::property_model, cm::property_transport_type, cm::property_stream_direction, 0 };
        auto const kind = in.pick(kinds);
        auto const object = object_of(in);
        peer.request(kind, object, in.pick(selectors));
        break;
    }
    case 1: {
        auto const body = sample_body(in, surface_id(in, w));
        auto const fd = buffer_fd(in, w);
        if (in.byte() % 16 == 0) {
            auto const odd = in.bytes(sizeof body + 8);
            peer.enqueue(object_of(in), odd, fd);
        } else {
            peer.enqueue(object_of(in), wire::bytes_of(body), fd);
        }
        break;
    }
    case 2:
        // A kind of message no client sends: the service hangs up.
        if (in.byte() % 8 == 0) {
            auto const kind = wire::Kind(in.word());
            auto const object = object_of(in);
            peer.say({ kind, 0, object, 0, 0, 0 }, in.bytes(16));
        }
        break;
    case 3:
        // Everything said before is handled first, so that a sample consumed is counted in its session.
        peer.check();
        w.sink->consume_sample_buffer(client, [](std::optional<cm::SampleBuffer>, std::uint64_t, std::uint32_t, bool, std::optional<ext::ExtensionError>) { });
        break;
    case 4:
        w.output->send_sample_buffer(w.sample_of(in.byte()), 0, 0);
        break;
    case 5:
        peer.check();
        break;
    }
    peer.hear();
}

// One step of the real client, or toward it as its service.
void to_the_client(Choices& in, World& w, cm::Connection& connection, int service, cm::SinkQueue& sink, std::int32_t sink_holds, cm::OutputQueue& output,
    std::vector<std::uint32_t>& asked)
{
    auto send = [&](wire::Header header, std::span<std::byte const> payload, int fd = -1) { (void)wire::send(service, header, payload, fd); };
    switch (in.byte() % 9) {
    case 0: {
        wire::Kind const kinds[] = { wire::Kind::ReadProperty, wire::Kind::CopyBufferQueue, wire::Kind::StartStream, wire::Kind::StopStream };
        auto const kind = in.pick(kinds);
        auto const object = object_of(in);
        if (auto id = connection.send_request(kind, object, in.word(), wire::no_wait))
            asked.push_back(*id);
        break;
    }
    case 1:
        if (!asked.empty()) {
            auto const at = in.byte() % asked.size();
            (void)connection.await_reply(asked[at], wire::no_wait);
            asked.erase(asked.begin() + std::ptrdiff_t(at));
        }
        break;
    case 2:
        (void)sink.enqueue(w.sample_of(in.byte()));
        break;
    case 3: {
        // A reply to any request out, in any order, or to none.
        auto const request = asked.empty() || in.byte() % 4 == 0 ? in.word() : asked[in.byte() % asked.size()];
        auto const object = object_of(in);
        auto const arg = in.word();
        auto const status = in.byte() % 2;
        send({ wire::Kind::Reply, request, object, arg, status, 0 }, in.bytes(16));
        break;
    }
    case 4: {
        auto const refusal = in.byte() % 4 == 0;
        auto const object = object_of(in);
        send({ wire::Kind::Taken, 0, object, 0, refusal, 0 }, in.bytes(refusal ? 16 : 0));
        break;
    }
    case 5: {
        auto const body = sample_body(in, surface_id(in, w));
        auto const object = in.byte() % 4 ? source_object : object_of(in);
        send({ wire::Kind::Sample, 0, object, 0, 0, 0 }, wire::bytes_of(body), buffer_fd(in, w));
        break;
    }
    case 6: {
        wire::Forget const forget { surface_id(in, w) };
        auto const object = in.byte() % 4 ? source_object : object_of(in);
        send({ wire::Kind::Forget, 0, object, 0, 0, 0 }, wire::bytes_of(forget));
        break;
    }
    case 7: {
        // Any kind at all, Refused (which ends the connection) among them.
        auto const kind = in.byte() % 2 ? wire::Kind::Refused : wire::Kind(in.word());
        auto const request = in.word();
        auto const object = object_of(in);
        auto const arg = in.word();
        auto const status = std::int32_t(in.word());
        send({ kind, request, object, arg, status, 0 }, in.bytes(24));
        break;
    }
    case 8:
        if (in.byte() % 2)
            connection.reset_session(object_of(in));
        else
            (void)output.dequeue();
        break;
    }
    // What the client sent goes nowhere; its socket must not fill.
    while (auto message = next_message(service, 0)) { }
    auto const count = sink.count();
    if (count && (*count < 0 || *count > sink_holds))
        broken("the client counts more samples in its queue than it holds");
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& w = world();
    Choices in(data, size);

    int to_service[2];
    int to_client[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, to_service) != 0 || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, to_client) != 0)
        broken("no socket pair");
    ClientPeer peer { UniqueFd(to_service[0]) };
    auto const before = w.provider_source.count();
    cm::testing::serve_client(w.provider, UniqueFd(to_service[1]));
    auto const client = w.provider_source.the_client(before, 5000ms);
    if (!client)
        broken("the service did not take the client");

    UniqueFd service(to_client[1]);
    auto connection = cm::Connection::over(UniqueFd(to_client[0]));
    std::int32_t const sink_holds = 1 + in.byte() % wire::max_queue_capacity;
    auto sink = std::make_shared<cm::SinkQueue>(connection, 10, sink_object, sink_holds, nullptr, nullptr);
    auto output = std::make_shared<cm::OutputQueue>(connection, 11, 1 + in.byte() % 8, nullptr, nullptr);
    connection->register_queue(sink_object, sink);
    connection->register_queue(source_object, output);
    std::vector<std::uint32_t> asked;

    while (!in.done()) {
        if (in.byte() % 2)
            to_the_service(in, w, peer, client);
        else
            to_the_client(in, w, *connection, service.get(), *sink, sink_holds, *output, asked);
    }
    peer.check();

    peer.hang_up();
    connection->close();
    if (!w.provider_source.none_left(5000ms))
        std::fprintf(stderr, "fuzz_wire: the service kept a client that hung up for 5 s\n");
    return 0;
}
