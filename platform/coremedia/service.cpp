// The service's socket: publishing it, accepting clients within their limits,
// and answering each request.
#include <platform/coremedia/service.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <platform/base/unix_socket.h>
#include <platform/coremedia/device_interface.h>

namespace platform::coremedia::extension {

namespace {

// Shared by every Service in the process, so that each one's socket name is different; it starts
// at 1 and the atomic fetch_add keeps the numbers distinct even when services start on several
// threads.
std::atomic<std::uint32_t> s_next_service { 1 };

// Copies the raw object bytes that wire::bytes_of gives into an owned vector, so that a fixed-size
// value can be a reply payload.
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
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link, and 0600 leaves the
    // file to its owner only.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return std::unexpected(Error::from_errno(fmt::format("open {}", path.string()), errno));
    // LOCK_NB makes a second provider fail at once instead of waiting. Only EWOULDBLOCK means
    // another process holds the lock; any other error is reported as itself.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int const error = errno;
        if (error != EWOULDBLOCK)
            return std::unexpected(Error::from_errno(fmt::format("lock {}", path.string()), error));
        // The holder's pid text is read into a zeroed buffer, one byte short of its size; when the
        // read fails or finds nothing, the message says "unknown".
        char holder[24] { };
        auto const got = ::pread(fd.get(), holder, sizeof holder - 1, 0);
        return fail("another extension (process {}) already publishes its devices in {}", got > 0 ? std::string_view(holder, std::size_t(got)) : "unknown",
            directory.string());
    }
    // Truncating first matters: writing "987" over a file holding "12345" would otherwise leave
    // "98745".
    auto const pid = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        return std::unexpected(Error::from_errno(fmt::format("write {}", path.string()), errno));
    // The flock lock lives as long as this descriptor stays open, so the caller must keep the
    // returned fd.
    return fd;
}

// With the directory locked, every other socket in it is one a provider left
// behind when it ended without cleaning up.
void remove_stale_sockets(std::filesystem::path const& directory)
{
    // The error_code overloads keep failures quiet: a directory that cannot be read yields no
    // entries, and a file that cannot be removed is skipped.
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(directory, error)) {
        // Only ".sock" files go, so the lock file stays. Start calls this before it creates its
        // own socket.
        if (entry.path().extension() == ".sock")
            std::filesystem::remove(entry.path(), error);
    }
}

}

platform::unified_log::Logger const& service_log()
{
    // A function-local static is built once, on first use, and its initialisation is thread-safe.
    static platform::unified_log::Logger const log("platform.coremedia", "service");
    return log;
}

// The payload has no terminator, and empty text gives an empty vector.
std::vector<std::byte> text_bytes(std::string_view text)
{
    auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    return { bytes.begin(), bytes.end() };
}

ExtensionResult<> Service::start()
{
    auto published = wire::make_socket_directory();
    if (!published)
        return std::unexpected(platform_error(published.error().message()));
    auto const& directory = published->path;
    if (!published->passed_over.empty())
        service_log().info(fmt::format("{}; publishing in {} instead", published->passed_over, directory.string()));
    // The lock comes before the cleanup, because removing sockets without it could delete the
    // socket of a provider that is still live.
    auto lock = lock_directory(directory);
    if (!lock)
        return std::unexpected(platform_error(lock.error().message()));
    m_directory_lock = std::move(*lock);
    remove_stale_sockets(directory);
    // The pid and the counter keep two services in one process apart, as in "provider-4321-1.sock"
    // and "provider-4321-2.sock".
    m_socket_path = directory / fmt::format("provider-{}-{}.sock", ::getpid(), s_next_service.fetch_add(1));

    // SOCK_SEQPACKET keeps message boundaries, so each receive returns exactly one message.
    m_listener.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // The eventfd sums every write, so one read clears any number of posts. Being non-blocking,
    // that read never stalls the loop.
    m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_listener || !m_wake)
        return std::unexpected(platform_error(fmt::format("socket: {}", std::strerror(errno))));
    auto const address = unix_socket_address(m_socket_path);
    if (!address)
        return std::unexpected(platform_error(address.error().message()));
    auto const text = m_socket_path.string();
    // Up to 16 connections can wait in the backlog, which is where new clients stay while
    // accepting is paused.
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address) != 0
        || ::listen(m_listener.get(), 16) != 0)
        return std::unexpected(platform_error(fmt::format("bind {}: {}", text, std::strerror(errno))));

    // The thread holds a shared_ptr to the service, so the service outlives run; stop joins the
    // thread.
    m_thread = std::thread([self = shared_from_this()] { self->run(); });
    return {};
}

ExtensionResult<> Service::publish(std::shared_ptr<Provider> provider, testing::ServiceOverrides overrides)
{
    if (!provider)
        return std::unexpected(platform_error("no provider"));
    // A provider is published only once: its streams can point to only one service.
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
    // On failure the streams are detached again, and the service is dropped together with any lock
    // or descriptors it already holds.
    if (auto started = service->start(); !started) {
        set_service(nullptr);
        return started;
    }
    provider->m_service = std::move(service);
    return {};
}

// Stop returns only after run has finished its cleanup: the clients are gone, the socket file is
// removed and the directory lock is released.
void Service::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // The eventfd write's result is ignored, since a failed write still leaves a wake pending.
    std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
}

// Tasks run on the service thread in the order they were posted, at the start of its next loop.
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
    // A poll error is printed only when it differs from the one before, so a lasting failure
    // prints once and not every 100 ms.
    int poll_error = 0; // the last one reported
    for (;;) {
        // The snapshot lets disconnect erase clients from m_clients while this loop still walks
        // over its own copy.
        std::vector<std::shared_ptr<ClientConnection>> clients;
        std::vector<std::function<void()>> tasks;
        bool stopping;
        {
            std::lock_guard lock(m_mutex);
            // Swapping takes every pending task at once. The tasks then run without the mutex,
            // because admit takes it again.
            tasks.swap(m_tasks);
            stopping = m_stopping;
        }
        for (auto& task : tasks)
            task();
        tasks.clear();
        // Tasks posted before stop are run above, before the loop ends.
        if (stopping)
            break;
        // After the tasks: one may have brought a client.
        {
            std::lock_guard lock(m_mutex);
            clients = m_clients;
        }

        // While accepting is paused the listener is left out (a negative fd is
        // ignored): it stays readable, and polling it would spin.
        auto const now = std::chrono::steady_clock::now();
        // The default time point lies in the past, so a new service accepts at once.
        bool const accepting = now >= m_accept_paused_until;
        // Rounding up keeps poll from waking before the pause ends: 150.2 ms left gives a 151 ms
        // timeout, and -1 waits with no limit.
        int const timeout = accepting ? -1 : int(std::chrono::ceil<std::chrono::milliseconds>(m_accept_paused_until - now).count());
        std::vector<pollfd> fds;
        // The indices are fixed: 0 is the wake fd, 1 is the listener, and client i sits at i + 2.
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
            // After a failed poll the revents are meaningless, so the loop starts over.
            continue;
        }
        poll_error = 0;
        if (fds[0].revents) {
            std::uint64_t count;
            (void)!::read(m_wake.get(), &count, sizeof count);
        }
        if (fds[1].revents & POLLIN)
            accept_client();
        // Any event on a client, hangup or error included, leads to a receive; a failed receive
        // disconnects that client.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!fds[i + 2].revents)
                continue;
            // Only one message is read per client each round; any more keep the socket readable
            // for the next poll.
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
    // Clients are disconnected first. The socket file is removed and the listener closed before
    // the lock is released, so a provider that takes the lock next finds no socket of this one.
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
    // SOCK_CLOEXEC keeps client sockets out of any program the process executes.
    UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        int const error = errno;
        // Only shortages of descriptors or memory pause accepting. Other accept errors just
        // return, and the next poll tries again.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // New clients wait in the backlog; those connected are served meanwhile.
            m_accept_paused_until = std::chrono::steady_clock::now() + accept_pause;
            // The shortage is logged once, until an accept succeeds; the flag is then cleared, so
            // a later shortage is logged again.
            if (!m_at_descriptor_limit)
                service_log().info(fmt::format("cannot accept new clients: {}; trying again every {} ms", std::strerror(error), accept_pause.count()));
            m_at_descriptor_limit = true;
        }
        return;
    }
    m_at_descriptor_limit = false;
    admit(std::move(fd));
}

// Serve may be called from any thread and hands the fd to the service thread. The shared_ptr
// wrapper is needed because std::function must be copyable and UniqueFd is only movable. Without a
// running service the fd is dropped, which closes it.
void Service::serve(std::shared_ptr<Provider> const& provider, UniqueFd fd)
{
    if (!provider || !provider->m_service)
        return;
    auto connected = std::make_shared<UniqueFd>(std::move(fd));
    provider->m_service->post([service = provider->m_service, connected] { service->admit(std::move(*connected)); });
}

void Service::admit(UniqueFd fd)
{
    // A connection whose peer credentials cannot be read is dropped without a word; its fd closes
    // on return.
    auto const peer = peer_credentials(fd.get());
    if (!peer)
        return;
    auto const& credentials = *peer;
    // The devices carry this user's pictures: nobody else reads or feeds them.
    if (credentials.uid != ::geteuid()) {
        auto const why = text_bytes(fmt::format("user {} may not use the devices of user {}", credentials.uid, ::geteuid()));
        (void)wire::send(fd.get(), { wire::Kind::Refused, 0, 0, 0, 1, 0 }, why);
        return;
    }
    std::shared_ptr<ClientConnection> client;
    {
        std::lock_guard lock(m_mutex);
        // The count runs under the mutex. With a limit of 8, a process's ninth connection is
        // refused with "already has 8 connections".
        auto const same_process = std::ranges::count_if(m_clients, [&](auto const& other) { return other->pid() == credentials.pid; });
        if (std::size_t(same_process) >= max_connections_per_process) {
            auto const why = text_bytes(fmt::format("process {} already has {} connections", credentials.pid, same_process));
            (void)wire::send(fd.get(), { wire::Kind::Refused, 0, 0, 0, 1, 0 }, why);
            return;
        }
        // Client ids are handed out under the mutex, rising from 1.
        client = std::make_shared<ClientConnection>(m_next_client++, credentials.pid, std::move(fd));
    }
    // The source may refuse the client, which is then dropped before it is ever polled. The source
    // is called without the mutex held.
    if (!m_provider->source().connect_client(client))
        return;
    std::lock_guard lock(m_mutex);
    // Added only after the source has accepted it, the client is polled from the next loop on.
    m_clients.push_back(std::move(client));
}

// A reply repeats the request's id and object. Arg carries an extra number, such as a queue
// capacity. A failure has status 1 and the error message as payload.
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
    // Target is null for unknown ids and for the system object, id 1.
    Object const* target = object(header.object);
    switch (header.kind) {
    case wire::Kind::ReadProperty:
        // Objects without a stream are devices, and i + 2 matches object(): with a device, two
        // streams, then a device, the list is 2 and 5.
        if (header.object == wire::system_object && header.arg == property_device_list) {
            std::vector<std::uint32_t> ids;
            for (std::size_t i = 0; i < m_objects.size(); ++i) {
                if (!m_objects[i].stream)
                    ids.push_back(std::uint32_t(i + 2));
            }
            // The ids go out as raw uint32 values in host byte order.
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
        // Target cannot be null here, since copy_queue succeeded. Direction 0 means sink and 1
        // means source, and the capacity travels in arg.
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
        // Stopping an unknown object or a device still gets a successful empty reply.
        if (target && target->stream)
            stop_stream(*client, *target->stream);
        reply(*client, header, std::vector<std::byte>());
        return;
    case wire::Kind::Enqueue:
        // Only a sink stream takes samples. For anything else a Taken message goes back at once,
        // with request 0, and no sample is kept.
        if (target && target->stream && target->stream->direction() == StreamDirection::Sink) {
            enqueue(*client, *target->stream, message);
        } else {
            client->send({ wire::Kind::Taken, 0, header.object, 0, 0, 0 });
        }
        return;
    // An unknown request kind ends the connection.
    default:
        disconnect(client);
        return;
    }
}

Result<std::vector<std::byte>> Service::read_property(Object const* target, std::uint32_t selector)
{
    if (!target)
        return fail("no such object");
    // A test override answers first; when it gives nothing, the normal lookup follows.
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
    // A device's legacy id, when it has one, is given in place of its device id.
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
        // The source is asked only for the wanted property; an answer without that field is
        // reported as a failure.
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
    // A test override may refuse the queue before its capacity is looked up.
    if (m_overrides.refuse_queue && m_overrides.refuse_queue(target->stream))
        return fail("the stream refused its buffer queue");
    return queue_capacity(*target->stream);
}

void Service::disconnect(std::shared_ptr<ClientConnection> const& client)
{
    std::vector<Stream*> started;
    {
        std::lock_guard lock(m_mutex);
        // The connected flag makes disconnect safe to call twice: a failed receive, an unknown
        // request and stopping can all reach it.
        if (!client->connected)
            return;
        client->connected = false;
        std::erase(m_clients, client);
        // Its descriptors are free again.
        m_accept_paused_until = { };
        for (auto& [stream, session] : client->sessions) {
            // Started sessions are gathered under the mutex and stopped only after it is released.
            if (session.started)
                started.push_back(const_cast<Stream*>(stream));
        }
    }
    for (auto* stream : started)
        stop_stream(*client, *stream);
    // The source learns of the disconnect after its streams are stopped. Shutdown ends the socket
    // for both sides even while other references keep its fd open.
    m_provider->source().disconnect_client(client);
    ::shutdown(client->fd(), SHUT_RDWR);
}

}
