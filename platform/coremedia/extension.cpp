#include <platform/coremedia/extension.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <platform/coremedia/device_interface.h>
#include <platform/coremedia/testing.h>
#include <platform/coremedia/wire.h>
#include <platform/base/hex.h>
#include <platform/dispatch/unified_log.h>

namespace platform::coremedia::extension {

namespace {

ExtensionError platform_error(std::string description) { return { "coremedia", 1, std::move(description) }; }

ExtensionError stream_not_started() { return platform_error("the client's stream is not started"); }

// What one client process may make the service hold; beyond it the service
// refuses, so that no client can use up the extension's descriptors or memory.
constexpr std::size_t max_connections_per_process = 8;
constexpr std::size_t max_buffers_per_sink_session = 16;
// How long a service at its descriptor limit leaves new clients waiting
// before it tries to accept again.
constexpr auto accept_pause = std::chrono::milliseconds(200);

platform::unified_log::Logger const& service_log()
{
    static platform::unified_log::Logger const log("platform.coremedia", "service");
    return log;
}

std::string format_text(std::int32_t width, std::int32_t height, std::uint32_t pixel_format)
{
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto const c = char(pixel_format >> shift & 0xFF);
        code += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return fmt::format("{} x {} '{}'", width, height, code);
}

}

std::string ExtensionError::text() const
{
    if (!description.empty())
        return description;
    return fmt::format("{} error {}", domain, code);
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid.bytes[byte++] = std::uint8_t(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::text() const
{
    auto const& b = bytes;
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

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

    // Sends a sample, with its memory's fd the first time this stream session mentions it.
    void send_sample(Stream const* stream, std::uint32_t stream_object, SampleBuffer const& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns)
    {
        auto const& image = *sample.image_buffer();
        auto const body = wire::encode_sample({ image.surface_id(), 0, host_time_ns, discontinuity, sample.timing() });
        wire::Header header { wire::Kind::Sample, 0, stream_object, 0, 0, 0 };
        std::lock_guard lock(m_send_mutex);
        auto& sent = m_sent_surfaces[stream];
        bool const first = !sent.contains(body.surface_id);
        auto result = wire::send(m_fd.get(), header, wire::bytes_of(body), first ? image.surface()->fd() : -1);
        if (result && first)
            sent.insert(body.surface_id);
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
    std::map<Stream const*, std::set<std::uint64_t>> m_sent_surfaces;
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

namespace {

std::atomic<std::uint32_t> s_next_service { 1 };

std::vector<std::byte> text_bytes(std::string_view text)
{
    auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    return { bytes.begin(), bytes.end() };
}

template<typename T>
std::vector<std::byte> value_bytes(T const& value)
{
    auto bytes = wire::bytes_of(value);
    return { bytes.begin(), bytes.end() };
}

// One provider per runtime directory: a second would publish its devices
// again, and applications would list each twice. The lock goes with the
// process, however it ends.
Result<UniqueFd> lock_directory(std::filesystem::path const& directory)
{
    auto const path = directory / "provider.lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return std::unexpected(Error::from_errno(fmt::format("open {}", path.string()), errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int const error = errno;
        if (error != EWOULDBLOCK)
            return std::unexpected(Error::from_errno(fmt::format("lock {}", path.string()), error));
        char holder[24] { };
        auto const got = ::pread(fd.get(), holder, sizeof holder - 1, 0);
        return fail("another extension (process {}) already publishes its devices in {}", got > 0 ? std::string_view(holder, std::size_t(got)) : "unknown",
            directory.string());
    }
    auto const pid = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        return std::unexpected(Error::from_errno(fmt::format("write {}", path.string()), errno));
    return fd;
}

// With the directory locked, every other socket in it is one a provider left
// behind when it ended without cleaning up.
void remove_stale_sockets(std::filesystem::path const& directory)
{
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.path().extension() == ".sock")
            std::filesystem::remove(entry.path(), error);
    }
}

}

ExtensionResult<> Service::start()
{
    auto published = wire::make_socket_directory();
    if (!published)
        return std::unexpected(platform_error(published.error().message()));
    auto const& directory = published->path;
    if (!published->passed_over.empty())
        service_log().info(fmt::format("{}; publishing in {} instead", published->passed_over, directory.string()));
    auto lock = lock_directory(directory);
    if (!lock)
        return std::unexpected(platform_error(lock.error().message()));
    m_directory_lock = std::move(*lock);
    remove_stale_sockets(directory);
    m_socket_path = directory / fmt::format("provider-{}-{}.sock", ::getpid(), s_next_service.fetch_add(1));

    m_listener.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_listener || !m_wake)
        return std::unexpected(platform_error(fmt::format("socket: {}", std::strerror(errno))));
    sockaddr_un address { };
    address.sun_family = AF_UNIX;
    auto const text = m_socket_path.string();
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected(platform_error(fmt::format("socket path too long: {}", text)));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener.get(), 16) != 0)
        return std::unexpected(platform_error(fmt::format("bind {}: {}", text, std::strerror(errno))));

    m_thread = std::thread([self = shared_from_this()] { self->run(); });
    return {};
}

ExtensionResult<> Service::publish(std::shared_ptr<Provider> provider, testing::ServiceOverrides overrides)
{
    if (!provider)
        return std::unexpected(platform_error("no provider"));
    if (provider->m_service)
        return std::unexpected(platform_error("the provider's service already runs"));
    auto service = std::make_shared<Service>(provider, std::move(overrides));
    auto set_service = [&](std::shared_ptr<Service> const& value) {
        for (auto const& device : provider->devices()) {
            for (auto const& stream : device->streams())
                stream->m_service = value;
        }
    };
    // Before the first client can come, so that consuming works from its first start.
    set_service(service);
    if (auto started = service->start(); !started) {
        set_service(nullptr);
        return started;
    }
    provider->m_service = std::move(service);
    return {};
}

void Service::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
}

void Service::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

void Service::run()
{
    int poll_error = 0; // the last one reported
    for (;;) {
        std::vector<std::shared_ptr<ClientConnection>> clients;
        std::vector<std::function<void()>> tasks;
        bool stopping;
        {
            std::lock_guard lock(m_mutex);
            clients = m_clients;
            tasks.swap(m_tasks);
            stopping = m_stopping;
        }
        for (auto& task : tasks)
            task();
        tasks.clear();
        if (stopping)
            break;

        // While accepting is paused the listener is left out (a negative fd is
        // ignored): it stays readable, and polling it would spin.
        auto const now = std::chrono::steady_clock::now();
        bool const accepting = now >= m_accept_paused_until;
        int const timeout = accepting ? -1 : int(std::chrono::ceil<std::chrono::milliseconds>(m_accept_paused_until - now).count());
        std::vector<pollfd> fds;
        fds.push_back({ m_wake.get(), POLLIN, 0 });
        fds.push_back({ accepting ? m_listener.get() : -1, POLLIN, 0 });
        for (auto const& client : clients)
            fds.push_back({ client->fd(), POLLIN, 0 });
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            int const error = errno;
            if (error != EINTR) {
                // A lasting failure (no memory, too many descriptors) would otherwise spin a core.
                if (error != poll_error)
                    fmt::print(stderr, "coremedia service: poll: {}; retrying every 100 ms\n", std::strerror(error));
                poll_error = error;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        poll_error = 0;
        if (fds[0].revents) {
            std::uint64_t count;
            (void)!::read(m_wake.get(), &count, sizeof count);
        }
        if (fds[1].revents & POLLIN)
            accept_client();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!fds[i + 2].revents)
                continue;
            auto message = wire::receive(clients[i]->fd());
            if (!message) {
                disconnect(clients[i]);
                continue;
            }
            handle(clients[i], *message);
        }
    }

    // Stopping: every client goes, as if it had died.
    std::vector<std::shared_ptr<ClientConnection>> clients;
    {
        std::lock_guard lock(m_mutex);
        clients = m_clients;
    }
    for (auto const& client : clients)
        disconnect(client);
    std::error_code error;
    std::filesystem::remove(m_socket_path, error);
    m_listener.reset();
    m_directory_lock.reset();
    // Completions posted while stopping still run, here, once.
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks)
        task();
}

void Service::accept_client()
{
    UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        int const error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // New clients wait in the backlog; those connected are served meanwhile.
            m_accept_paused_until = std::chrono::steady_clock::now() + accept_pause;
            if (!m_at_descriptor_limit)
                service_log().info(fmt::format("cannot accept new clients: {}; trying again every {} ms", std::strerror(error), accept_pause.count()));
            m_at_descriptor_limit = true;
        }
        return;
    }
    m_at_descriptor_limit = false;
    ucred credentials { };
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return;
    // The devices carry this user's pictures: nobody else reads or feeds them.
    if (credentials.uid != ::geteuid()) {
        auto const why = text_bytes(fmt::format("user {} may not use the devices of user {}", credentials.uid, ::geteuid()));
        (void)wire::send(fd.get(), { wire::Kind::Refused, 0, 0, 0, 1, 0 }, why);
        return;
    }
    std::shared_ptr<ClientConnection> client;
    {
        std::lock_guard lock(m_mutex);
        auto const same_process = std::ranges::count_if(m_clients, [&](auto const& other) { return other->pid() == credentials.pid; });
        if (std::size_t(same_process) >= max_connections_per_process) {
            auto const why = text_bytes(fmt::format("process {} already has {} connections", credentials.pid, same_process));
            (void)wire::send(fd.get(), { wire::Kind::Refused, 0, 0, 0, 1, 0 }, why);
            return;
        }
        client = std::make_shared<ClientConnection>(m_next_client++, credentials.pid, std::move(fd));
    }
    if (!m_provider->source().connect_client(client))
        return;
    std::lock_guard lock(m_mutex);
    m_clients.push_back(std::move(client));
}

void Service::reply(ClientConnection& client, wire::Header const& request, Result<std::vector<std::byte>> answer, std::uint32_t arg)
{
    wire::Header header { wire::Kind::Reply, request.request, request.object, arg, 0, 0 };
    if (answer) {
        client.send(header, *answer);
    } else {
        header.status = 1;
        auto text = text_bytes(answer.error().message());
        client.send(header, text);
    }
}

void Service::handle(std::shared_ptr<ClientConnection> const& client, wire::Message& message)
{
    auto const& header = message.header;
    Object const* target = object(header.object);
    switch (header.kind) {
    case wire::Kind::ReadProperty:
        if (header.object == wire::system_object && header.arg == property_device_list) {
            std::vector<std::uint32_t> ids;
            for (std::size_t i = 0; i < m_objects.size(); ++i) {
                if (!m_objects[i].stream)
                    ids.push_back(std::uint32_t(i + 2));
            }
            auto bytes = std::as_bytes(std::span(ids));
            reply(*client, header, std::vector<std::byte>(bytes.begin(), bytes.end()));
            return;
        }
        reply(*client, header, read_property(target, header.arg));
        return;
    case wire::Kind::CopyBufferQueue: {
        auto capacity = copy_queue(target);
        if (!capacity) {
            reply(*client, header, std::unexpected(capacity.error()));
            return;
        }
        std::uint32_t const direction = target->stream->direction() == StreamDirection::Sink ? 0 : 1;
        reply(*client, header, value_bytes(direction), *capacity);
        return;
    }
    case wire::Kind::StartStream: {
        auto started = start_stream(client, target);
        reply(*client, header, started ? Result<std::vector<std::byte>>() : std::unexpected(started.error()));
        return;
    }
    case wire::Kind::StopStream:
        if (target && target->stream)
            stop_stream(*client, *target->stream);
        reply(*client, header, std::vector<std::byte>());
        return;
    case wire::Kind::Enqueue:
        if (target && target->stream && target->stream->direction() == StreamDirection::Sink) {
            enqueue(*client, *target->stream, message);
        } else {
            client->send({ wire::Kind::Taken, 0, header.object, 0, 0, 0 });
        }
        return;
    default:
        disconnect(client);
        return;
    }
}

Result<std::vector<std::byte>> Service::read_property(Object const* target, std::uint32_t selector)
{
    if (!target)
        return fail("no such object");
    if (m_overrides.property) {
        if (auto answer = m_overrides.property(target->device, target->stream, selector))
            return std::move(*answer);
    }
    auto& device = *target->device;
    if (auto* stream = target->stream) {
        if (selector == property_stream_direction)
            return value_bytes(std::uint32_t(stream->direction() == StreamDirection::Sink ? 0 : 1));
        if (selector == property_name)
            return text_bytes(stream->localized_name());
        return fail("the stream has no property {:08x}", selector);
    }
    if (selector == property_device_uid)
        return text_bytes(device.legacy_device_id() ? *device.legacy_device_id() : device.device_id().text());
    if (selector == property_name)
        return text_bytes(device.localized_name());
    if (selector == property_stream_list) {
        std::vector<std::uint32_t> ids;
        for (auto const& stream : device.streams())
            ids.push_back(wire_id_of(stream.get()));
        auto bytes = std::as_bytes(std::span(ids));
        return std::vector<std::byte>(bytes.begin(), bytes.end());
    }
    if (selector == property_transport_type || selector == property_model) {
        auto wanted = selector == property_model ? DeviceProperty::Model : DeviceProperty::TransportType;
        auto answer = device.source().device_properties({ wanted });
        if (!answer)
            return fail("{}", answer.error().text());
        if (wanted == DeviceProperty::Model && answer->model)
            return text_bytes(*answer->model);
        if (wanted == DeviceProperty::TransportType && answer->transport_type)
            return value_bytes(*answer->transport_type);
        return fail("the device does not answer property {:08x}", selector);
    }
    if (selector == property_manufacturer) {
        auto answer = m_provider->source().provider_properties({ ProviderProperty::Manufacturer });
        if (!answer || !answer->manufacturer)
            return fail("the provider does not answer its manufacturer");
        return text_bytes(*answer->manufacturer);
    }
    return fail("the device has no property {:08x}", selector);
}

Result<std::uint32_t> Service::copy_queue(Object const* target)
{
    if (!target || !target->stream)
        return fail("no such stream");
    if (m_overrides.refuse_queue && m_overrides.refuse_queue(target->stream))
        return fail("the stream refused its buffer queue");
    return queue_capacity(*target->stream);
}

Result<std::uint32_t> Service::queue_capacity(Stream& stream)
{
    // A sink queue holds what the extension says; an output queue a few frames.
    std::uint32_t capacity = 8;
    if (stream.direction() == StreamDirection::Sink) {
        auto answer = stream.source().stream_properties({ StreamProperty::SinkBufferQueueSize });
        if (answer && answer->sink_buffer_queue_size && *answer->sink_buffer_queue_size > 0)
            capacity = *answer->sink_buffer_queue_size;
    }
    if (capacity > wire::max_queue_capacity)
        return fail("the stream's queue size {} is more than {}", capacity, wire::max_queue_capacity);
    return capacity;
}

Result<> Service::start_stream(std::shared_ptr<ClientConnection> const& client, Object const* target)
{
    if (!target || !target->stream)
        return fail("no such stream");
    auto& stream = *target->stream;
    {
        std::lock_guard lock(m_mutex);
        if (client->sessions[&stream].started)
            return {};
    }
    auto const capacity = TRY(queue_capacity(stream));
    if (!stream.source().authorized_to_start_stream(client))
        return fail("the client is not authorised to start the stream");
    // Marked before the source starts: its start posts the first consume,
    // which must find the session started.
    client->begin_stream_session(&stream);
    {
        std::lock_guard lock(m_mutex);
        auto& session = client->sessions[&stream];
        session = {};
        session.started = true;
        session.capacity = capacity;
    }
    if (auto started = stream.source().start_stream(); !started) {
        std::lock_guard lock(m_mutex);
        client->sessions[&stream] = {};
        return fail("{}", started.error().text());
    }
    if (stream.direction() == StreamDirection::Sink) {
        std::lock_guard lock(m_mutex);
        m_sink_owner[&stream] = client->id();
    }
    return {};
}

void Service::stop_stream(ClientConnection& client, Stream& stream)
{
    std::deque<ConsumeCompletion> waiting;
    std::deque<std::pair<SampleBuffer, std::uint64_t>> pending;
    std::map<std::uint64_t, std::shared_ptr<SharedSurface>> received;
    bool reaches_source = true;
    {
        std::lock_guard lock(m_mutex);
        auto found = client.sessions.find(&stream);
        if (found == client.sessions.end() || !found->second.started)
            return;
        auto& session = found->second;
        session.started = false;
        waiting.swap(session.waiting);
        pending.swap(session.pending);
        received.swap(session.received);
        if (stream.direction() == StreamDirection::Sink) {
            auto owner = m_sink_owner.find(&stream);
            reaches_source = owner != m_sink_owner.end() && owner->second == client.id();
            if (reaches_source)
                m_sink_owner.erase(owner);
        }
    }
    for (auto& completion : waiting)
        completion(std::nullopt, 0, 0, false, stream_not_started());
    if (reaches_source)
        (void)stream.source().stop_stream();
}

void Service::enqueue(ClientConnection& client, Stream& stream, wire::Message& message)
{
    std::uint32_t const stream_object = message.header.object;
    auto taken = [&] { client.send({ wire::Kind::Taken, 0, stream_object, 0, 0, 0 }); };
    auto refuse = [&](std::string_view why) { client.send({ wire::Kind::Taken, 0, stream_object, 0, 1, 0 }, text_bytes(why)); };
    auto decoded = wire::decode_sample(message.payload);
    if (!decoded) {
        refuse(decoded.error().message());
        return;
    }
    auto const& body = *decoded;

    // A buffer crossing for the first time is kept only if the stream takes its
    // format; later samples naming one that was not kept are dropped as unknown.
    bool const new_buffer = bool(message.fd);
    std::shared_ptr<SharedSurface> offered;
    if (new_buffer) {
        auto adopted = SharedSurface::adopt(std::move(message.fd));
        if (adopted && (*adopted)->id() == body.surface_id && takes_format_of(stream, **adopted))
            offered = std::move(*adopted);
    }

    ConsumeCompletion completion;
    std::optional<SampleBuffer> sample;
    {
        std::unique_lock lock(m_mutex);
        auto found = client.sessions.find(&stream);
        if (found == client.sessions.end() || !found->second.started) {
            lock.unlock();
            taken();
            return;
        }
        auto& session = found->second;
        std::shared_ptr<SharedSurface> surface;
        if (offered && session.received.size() >= max_buffers_per_sink_session) {
            lock.unlock();
            refuse(fmt::format("the extension already holds {} pixel buffers of this stream", max_buffers_per_sink_session));
            return;
        }
        if (offered)
            session.received[body.surface_id] = surface = offered;
        else if (auto known = session.received.find(body.surface_id); !new_buffer && known != session.received.end())
            surface = known->second;
        if (!surface) {
            lock.unlock();
            taken();
            return;
        }
        PixelBuffer image(std::move(surface));
        auto format = format_description_for_image_buffer(image);
        SampleBuffer made(image, format.value_or(VideoFormatDescription {}), body.timing);
        if (session.waiting.empty()) {
            // A client that ignores its queue's capacity must not grow the extension.
            if (session.pending.size() >= session.capacity) {
                lock.unlock();
                refuse(fmt::format("the stream's queue is full: it holds {} samples", session.capacity));
                return;
            }
            session.pending.emplace_back(std::move(made), body.sequence);
            return;
        }
        completion = std::move(session.waiting.front());
        session.waiting.pop_front();
        sample = std::move(made);
    }
    taken();
    completion(std::move(sample), body.sequence, body.discontinuity, false, std::nullopt);
}

// Only buffers of the stream's own formats reach its source; a change of what
// is refused is logged once.
bool Service::takes_format_of(Stream const& stream, SharedSurface const& surface)
{
    VideoFormatDescription const offered { surface.pixel_format(), surface.width(), surface.height() };
    auto const& formats = m_sink_formats[&stream];
    auto& refused = m_refused_format[&stream];
    if (std::ranges::find(formats, offered) != formats.end()) {
        refused.reset();
        return true;
    }
    if (refused != offered) {
        refused = offered;
        auto const wanted = formats.empty() ? std::string("nothing") : format_text(formats[0].width, formats[0].height, formats[0].codec_type);
        service_log().debug(fmt::format("dropped a {} buffer on stream \"{}\", which takes {}", format_text(offered.width, offered.height, offered.codec_type),
            stream.localized_name(), wanted));
    }
    return false;
}

void Service::disconnect(std::shared_ptr<ClientConnection> const& client)
{
    std::vector<Stream*> started;
    {
        std::lock_guard lock(m_mutex);
        if (!client->connected)
            return;
        client->connected = false;
        std::erase(m_clients, client);
        // Its descriptors are free again.
        m_accept_paused_until = { };
        for (auto& [stream, session] : client->sessions) {
            if (session.started)
                started.push_back(const_cast<Stream*>(stream));
        }
    }
    for (auto* stream : started)
        stop_stream(*client, *stream);
    m_provider->source().disconnect_client(client);
    ::shutdown(client->fd(), SHUT_RDWR);
}

void Service::consume(Stream& stream, ClientRef const& client_ref, ConsumeCompletion completion)
{
    auto client = std::static_pointer_cast<ClientConnection>(client_ref);
    std::optional<std::pair<SampleBuffer, std::uint64_t>> next;
    bool more_waiting = false;
    {
        std::lock_guard lock(m_mutex);
        auto found = client ? client->sessions.find(&stream) : decltype(client->sessions)::iterator {};
        if (!client || !client->connected || found == client->sessions.end() || !found->second.started || m_stopping) {
            // The task queue still runs once after stopping, so this is always called.
            m_tasks.push_back([completion = std::move(completion)] { completion(std::nullopt, 0, 0, false, stream_not_started()); });
        } else if (found->second.pending.empty()) {
            found->second.waiting.push_back(std::move(completion));
            return;
        } else {
            next = std::move(found->second.pending.front());
            found->second.pending.pop_front();
            more_waiting = !found->second.pending.empty();
        }
    }
    if (next) {
        client->send({ wire::Kind::Taken, 0, wire_id_of(&stream), 0, 0, 0 });
        post([completion = std::move(completion), next = std::move(*next), more_waiting]() mutable {
            completion(std::move(next.first), next.second, 0, more_waiting, std::nullopt);
        });
        return;
    }
    std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

void Service::send_sample(Stream& stream, SampleBuffer const& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns)
{
    if (!sample.image_buffer())
        return;
    std::vector<std::shared_ptr<ClientConnection>> receivers;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& client : m_clients) {
            auto found = client->sessions.find(&stream);
            if (found != client->sessions.end() && found->second.started)
                receivers.push_back(client);
        }
    }
    std::uint32_t const stream_object = wire_id_of(&stream);
    for (auto const& client : receivers)
        client->send_sample(&stream, stream_object, sample, discontinuity, host_time_ns);
}

Stream::Stream(std::string localized_name, Uuid stream_id, StreamDirection direction, ClockType clock_type, StreamSource& source)
    : m_localized_name(std::move(localized_name))
    , m_stream_id(stream_id)
    , m_direction(direction)
    , m_clock_type(clock_type)
    , m_source(source)
{
}

std::shared_ptr<Stream> Stream::create(std::string localized_name, Uuid stream_id, StreamDirection direction, ClockType clock_type, StreamSource& source)
{
    return std::make_shared<Stream>(std::move(localized_name), stream_id, direction, clock_type, source);
}

void Stream::consume_sample_buffer(ClientRef const& client, ConsumeCompletion completion)
{
    if (auto service = m_service.lock()) {
        service->consume(*this, client, std::move(completion));
        return;
    }
    if (auto test = hooks(); test && test->consume) {
        test->consume(client, std::move(completion));
        return;
    }
    // Not served: there is no client queue to answer on, so answer on a thread of our own.
    std::thread([completion = std::move(completion)] { completion(std::nullopt, 0, 0, false, stream_not_started()); }).detach();
}

void Stream::notify_scheduled_output_changed(ScheduledOutput output)
{
    std::lock_guard lock(m_scheduled_mutex);
    m_last_scheduled_output = output;
}

void Stream::send_sample_buffer(SampleBuffer const& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns)
{
    if (auto service = m_service.lock())
        service->send_sample(*this, sample, discontinuity, host_time_ns);
    else if (auto test = hooks(); test && test->send)
        test->send(sample, discontinuity, host_time_ns);
}

Device::Device(std::string localized_name, Uuid device_id, std::optional<std::string> legacy_device_id, DeviceSource& source)
    : m_localized_name(std::move(localized_name))
    , m_device_id(device_id)
    , m_legacy_device_id(std::move(legacy_device_id))
    , m_source(source)
{
}

std::shared_ptr<Device> Device::create(std::string localized_name, Uuid device_id, std::optional<std::string> legacy_device_id, DeviceSource& source)
{
    return std::make_shared<Device>(std::move(localized_name), device_id, std::move(legacy_device_id), source);
}

ExtensionResult<> Device::add_stream(std::shared_ptr<Stream> stream)
{
    if (!stream)
        return std::unexpected(platform_error("no stream"));
    if (stream->m_added)
        return std::unexpected(platform_error("the stream is already on a device"));
    if (m_added)
        return std::unexpected(platform_error("the device is already published"));
    stream->m_added = true;
    m_streams.push_back(std::move(stream));
    return {};
}

Provider::Provider(ProviderSource& source)
    : m_source(source)
{
}

Provider::~Provider() = default;

std::shared_ptr<Provider> Provider::create(ProviderSource& source) { return std::make_shared<Provider>(source); }

ExtensionResult<> Provider::add_device(std::shared_ptr<Device> device)
{
    if (!device)
        return std::unexpected(platform_error("no device"));
    if (device->m_added)
        return std::unexpected(platform_error("the device is already on a provider"));
    if (m_service)
        return std::unexpected(platform_error("the provider's service already runs"));
    device->m_added = true;
    m_devices.push_back(std::move(device));
    return {};
}

ExtensionResult<> Provider::start_service(std::shared_ptr<Provider> provider)
{
    return Service::publish(std::move(provider), {});
}

std::shared_ptr<testing::StreamHooks const> Stream::hooks() const
{
    std::lock_guard lock(m_scheduled_mutex);
    return m_hooks;
}

std::optional<ScheduledOutput> last_scheduled_output(Stream const& stream)
{
    std::lock_guard lock(stream.m_scheduled_mutex);
    return stream.m_last_scheduled_output;
}

void Provider::stop_service(std::shared_ptr<Provider> const& provider)
{
    if (!provider || !provider->m_service)
        return;
    auto service = std::move(provider->m_service);
    service->stop();
}

}

namespace platform::coremedia::testing {

void set_stream_hooks(extension::Stream& stream, StreamHooks hooks)
{
    std::lock_guard lock(stream.m_scheduled_mutex);
    stream.m_hooks = std::make_shared<StreamHooks const>(std::move(hooks));
}

extension::ExtensionResult<> start_service_with(std::shared_ptr<extension::Provider> provider, ServiceOverrides overrides)
{
    return extension::Service::publish(std::move(provider), std::move(overrides));
}

}
