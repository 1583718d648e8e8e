#pragma once
// The provider's socket service, shared by its two files: service.cpp runs the
// socket and answers requests, stream_sessions.cpp keeps each client's streams.

#include <platform/coremedia/extension.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <platform/coremedia/testing.h>
#include <platform/coremedia/wire.h>
#include <platform/dispatch/unified_log.h>

namespace platform::coremedia::extension {

// extension.cpp
ExtensionError platform_error(std::string description);
ExtensionError stream_not_started();

// service.cpp
platform::unified_log::Logger const& service_log();
std::vector<std::byte> text_bytes(std::string_view text);

// What one client process may make the service hold; beyond it the service
// refuses, so that no client can use up the extension's descriptors or memory.
constexpr std::size_t max_connections_per_process = 8;
constexpr std::size_t max_buffers_per_sink_session = 16;
// How long a service at its descriptor limit leaves new clients waiting
// before it tries to accept again.
constexpr auto accept_pause = std::chrono::milliseconds(200);

// One client connection. The socket is written from any thread, under `m_send_mutex`.
class ClientConnection final : public Client {
public:
    ClientConnection(std::uint64_t id, int pid, UniqueFd fd)
        : m_id(id)
        , m_pid(pid)
        , m_fd(std::move(fd))
    {
    }
    std::uint64_t id() const override { return m_id; }
    int pid() const override { return m_pid; }
    int fd() const { return m_fd.get(); }

    // Never waits: a client that does not read loses messages.
    void send(wire::Header header, std::span<std::byte const> payload = {})
    {
        std::lock_guard lock(m_send_mutex);
        (void)wire::send(m_fd.get(), header, payload);
    }

    // Sends a sample, with its memory's fd the first time this stream session
    // mentions it. The surfaces this process has let go of since the last
    // sample, the client is told to forget first: its memory stays bounded by
    // what is in flight here, however many sink sessions come and go.
    void send_sample(Stream const* stream, std::uint32_t stream_object, SampleBuffer const& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns)
    {
        auto const& image = *sample.image_buffer();
        auto const body = wire::encode_sample({ image.surface_id(), 0, host_time_ns, discontinuity, sample.timing() });
        wire::Header header { wire::Kind::Sample, 0, stream_object, 0, 0, 0 };
        std::lock_guard lock(m_send_mutex);
        auto& sent = m_sent_surfaces[stream];
        for (auto it = sent.begin(); it != sent.end();) {
            if (!it->second.expired()) {
                ++it;
                continue;
            }
            // Not told (its socket is full): the client keeps it until a later sample.
            wire::Forget const forget { it->first };
            if (!wire::send(m_fd.get(), { wire::Kind::Forget, 0, stream_object, 0, 0, 0 }, wire::bytes_of(forget)))
                break;
            it = sent.erase(it);
        }
        // One the client may have been told to forget, or not yet, goes with its fd.
        auto known = sent.find(body.surface_id);
        bool const first = known == sent.end() || known->second.expired();
        auto result = wire::send(m_fd.get(), header, wire::bytes_of(body), first ? image.surface()->fd() : -1);
        if (result)
            sent[body.surface_id] = image.surface();
    }

    void begin_stream_session(Stream const* stream)
    {
        std::lock_guard lock(m_send_mutex);
        m_sent_surfaces.erase(stream);
    }

    struct Session {
        bool started { false };
        // How many samples `pending` may hold: the queue size the client was given.
        std::uint32_t capacity { 0 };
        std::deque<std::pair<SampleBuffer, std::uint64_t>> pending;
        std::deque<ConsumeCompletion> waiting;
        std::map<std::uint64_t, std::shared_ptr<SharedSurface>> received;
    };
    // Guarded by the service's mutex.
    bool connected { true };
    std::map<Stream const*, Session> sessions;

private:
    std::uint64_t const m_id;
    int const m_pid;
    UniqueFd m_fd;
    std::mutex m_send_mutex;
    // The surfaces sent in each stream session, while this process holds them.
    std::map<Stream const*, std::map<std::uint64_t, std::weak_ptr<SharedSurface>>> m_sent_surfaces;
};

class Service : public std::enable_shared_from_this<Service> {
public:
    Service(std::shared_ptr<Provider> provider, testing::ServiceOverrides overrides)
        : m_provider(std::move(provider))
        , m_overrides(std::move(overrides))
    {
        for (auto const& device : m_provider->devices()) {
            m_objects.push_back({ device.get(), nullptr });
            for (auto const& stream : device->streams()) {
                m_objects.push_back({ device.get(), stream.get() });
                if (stream->direction() == StreamDirection::Sink) {
                    auto& formats = m_sink_formats[stream.get()];
                    for (auto const& format : stream->source().formats())
                        formats.push_back(format.format_description);
                }
            }
        }
    }

    static ExtensionResult<> publish(std::shared_ptr<Provider>, testing::ServiceOverrides);
    // A client on a socket already connected, as if accepted.
    static void serve(std::shared_ptr<Provider> const&, UniqueFd);
    ExtensionResult<> start();
    void stop();

    void consume(Stream& stream, ClientRef const& client, ConsumeCompletion completion);
    void send_sample(Stream& stream, SampleBuffer const& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns);

private:
    struct Object {
        Device* device;
        Stream* stream; // null for the device itself
    };
    // Wire ids: 1 is the system object, then the objects in order from 2.
    Object const* object(std::uint32_t wire_id) const
    {
        if (wire_id < 2 || wire_id - 2 >= m_objects.size())
            return nullptr;
        return &m_objects[wire_id - 2];
    }
    std::uint32_t wire_id_of(Stream const* stream) const
    {
        for (std::size_t i = 0; i < m_objects.size(); ++i) {
            if (m_objects[i].stream == stream)
                return std::uint32_t(i + 2);
        }
        return 0;
    }

    void run();
    void post(std::function<void()> task);
    void accept_client();
    void admit(UniqueFd);
    void handle(std::shared_ptr<ClientConnection> const&, wire::Message&);
    void reply(ClientConnection&, wire::Header const& request, Result<std::vector<std::byte>> answer, std::uint32_t arg = 0);
    Result<std::vector<std::byte>> read_property(Object const*, std::uint32_t selector);
    Result<std::uint32_t> copy_queue(Object const*);
    Result<std::uint32_t> queue_capacity(Stream&);
    Result<> start_stream(std::shared_ptr<ClientConnection> const&, Object const*);
    void stop_stream(ClientConnection&, Stream&);
    void enqueue(ClientConnection&, Stream&, wire::Message&);
    bool takes_format_of(Stream const&, SharedSurface const&);
    void disconnect(std::shared_ptr<ClientConnection> const&);

    std::shared_ptr<Provider> m_provider;
    testing::ServiceOverrides m_overrides;
    std::vector<Object> m_objects;
    std::filesystem::path m_socket_path;
    UniqueFd m_directory_lock;
    UniqueFd m_listener;
    UniqueFd m_wake;
    std::thread m_thread;
    // Service thread only.
    std::chrono::steady_clock::time_point m_accept_paused_until { };
    bool m_at_descriptor_limit { false };
    // The formats each sink stream takes, from its source at set-up, and the last refused one.
    std::map<Stream const*, std::vector<VideoFormatDescription>> m_sink_formats;
    std::map<Stream const*, std::optional<VideoFormatDescription>> m_refused_format;

    std::mutex m_mutex;
    bool m_stopping { false };
    std::vector<std::function<void()>> m_tasks;
    std::vector<std::shared_ptr<ClientConnection>> m_clients;
    std::uint64_t m_next_client { 1 };
    // Per sink stream, the client whose start reached the source last: only
    // its stop (or death) reaches the source, since one client's stop must not
    // end another's session.
    std::map<Stream const*, std::uint64_t> m_sink_owner;
};

}
