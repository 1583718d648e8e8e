// A client's connection to one provider's service and the queues its reader
// thread feeds, with what they share: the answer deadline and the count of
// live queues.
#include <platform/coremedia/connection.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <platform/base/unix_socket.h>
#include <platform/coremedia/testing.h>

namespace platform::coremedia {

// How long one operation waits for an extension, connecting included: a
// stopped extension must not hold a client (or the frame pump) up for long.
constexpr auto answer_timeout = std::chrono::milliseconds(750);
// Counts StreamQueue objects through their constructor and destructor; testing::live_stream_queues
// reads it.
std::atomic<std::int64_t> s_live_queues { 0 };

wire::Deadline answer_deadline() { return std::chrono::steady_clock::now() + answer_timeout; }

// The payload's bytes taken as they are, with no check that they form valid text.
std::string text_of(wire::Message const& message)
{
    return std::string(reinterpret_cast<char const*>(message.payload.data()), message.payload.size());
}

Error device_gone() { return Error("the device's extension has gone"); }

namespace {

// Weak references, so close_all at exit reaches each connection still alive without keeping any
// alive.
std::mutex s_open_mutex;
std::vector<std::weak_ptr<Connection>> s_open;

// Copies out the live connections under the lock and closes them after it is released, so the lock
// is not held while close waits for reader threads.
void close_all()
{
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(s_open_mutex);
        for (auto const& connection : s_open) {
            if (auto alive = connection.lock())
                open.push_back(std::move(alive));
        }
    }
    for (auto const& connection : open)
        connection->close();
}

}

namespace testing {

std::int64_t live_stream_queues() { return s_live_queues.load(); }
std::int64_t live_surfaces() { return live_surface_count(); }

}

Result<std::shared_ptr<Connection>> Connection::open(std::filesystem::path const& path, Failure& failure)
{
    // Set to Other first, so each return that does not name a kind reports Other.
    failure = Failure::Other;
    auto const text = path.string();
    int error = 0;
    auto connected = connect_unix_socket(path, SOCK_SEQPACKET, error);
    if (!connected) {
        // A non-blocking connect gives EAGAIN when the listener's backlog is full.
        if (error == EAGAIN)
            failure = Failure::Busy;
        return std::unexpected(connected.error());
    }
    auto fd = std::move(*connected);
    // A provider of another user would be handed this user's pictures, or
    // feed video applications a camera of its choosing.
    auto const credentials = peer_credentials(fd.get());
    if (!credentials)
        return std::unexpected(credentials.error().context(fmt::format("peer of {}", text)));
    // Compared with the effective user id, the one this process's sockets and files run as.
    if (credentials->uid != ::geteuid()) {
        failure = Failure::ForeignPeer;
        return fail("{} is served by user {}, not by this user ({})", text, credentials->uid, ::geteuid());
    }
    // The reader blocks; sends never do (they wait with a deadline).
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return over(std::move(fd));
}

std::shared_ptr<Connection> Connection::over(UniqueFd fd)
{
    // Created with new because the constructor is private and make_shared cannot reach it.
    auto connection = std::shared_ptr<Connection>(new Connection(std::move(fd)));
    // The thread keeps its copy of the shared_ptr until read_loop returns, so the connection
    // outlives the reader.
    connection->m_reader = std::thread([connection] { connection->read_loop(); });
    std::lock_guard lock(s_open_mutex);
    // Registered only once: the list is checked before the expired entries are pruned, so after
    // the first push it is never empty at this check.
    if (s_open.empty())
        std::atexit(close_all);
    // Pruning dead entries keeps the list from growing with every connection ever opened.
    std::erase_if(s_open, [](auto const& open) { return open.expired(); });
    s_open.push_back(connection);
    return connection;
}

// Only the reader thread's own reference can be the last while it runs; then
// it is about to end, and can only be let go.
Connection::~Connection()
{
    // Joining from the thread itself would throw std::system_error, so the reader dropping the
    // last reference detaches instead.
    if (m_reader.joinable() && m_reader.get_id() == std::this_thread::get_id())
        m_reader.detach();
    else if (m_reader.joinable())
        m_reader.join();
}

void Connection::close()
{
    ::shutdown(m_fd.get(), SHUT_RDWR);
    // Serialises close calls, for example close_all at exit and a duplicate closed during a
    // refresh, so that two threads never join the reader at once.
    std::lock_guard lock(m_reader_mutex);
    // Called from the reader thread, for example from a queue callback, close skips the join,
    // which could not succeed.
    if (m_reader.joinable() && m_reader.get_id() != std::this_thread::get_id())
        m_reader.join();
}

bool Connection::alive() const
{
    std::lock_guard lock(m_mutex);
    return m_alive;
}

Result<wire::Message> Connection::request(wire::Kind kind, std::uint32_t object, std::uint32_t arg, wire::Deadline deadline)
{
    auto id = TRY(send_request(kind, object, arg, deadline));
    return await_reply(id, deadline);
}

Result<std::uint32_t> Connection::send_request(wire::Kind kind, std::uint32_t object, std::uint32_t arg, wire::Deadline deadline)
{
    // Once a request went unanswered, the next ones fail at once for a
    // while (or until the service is heard from), so that a series of them,
    // as in opening a stream, costs one wait.
    std::uint32_t id;
    {
        std::lock_guard lock(m_mutex);
        // After the reader has ended, each request fails with the reason it recorded, such as a
        // refusal.
        if (!m_alive)
            return fail("{}", m_gone_reason);
        // Cleared by any Reply, so one answer from the service lifts the wait at once.
        if (std::chrono::steady_clock::now() < m_unanswered_until)
            return fail("the device's extension does not answer");
        id = m_next_request++;
        // The empty slot exists before the send, because the reader only fills slots it finds; a
        // reply that arrives before await_reply starts is then kept.
        m_replies[id];
    }
    // An fd of -1 sends no descriptor; the deadline limits how long a full socket is waited for.
    if (auto sent = wire::send(m_fd.get(), { kind, id, object, arg, 0, 0 }, {}, -1, deadline); !sent) {
        std::lock_guard lock(m_mutex);
        // An unsent request leaves no slot behind.
        m_replies.erase(id);
        // A failure before the deadline is a socket error and is returned as is; one at the
        // deadline means the socket stayed full.
        if (std::chrono::steady_clock::now() < deadline)
            return std::unexpected(sent.error());
        // Its socket stayed full: it does not read.
        m_unanswered_until = answer_deadline();
        return fail("the device's extension does not answer");
    }
    return id;
}

Result<wire::Message> Connection::await_reply(std::uint32_t id, wire::Deadline deadline)
{
    std::unique_lock lock(m_mutex);
    // Woken by the reader on each Reply or when the connection ends; otherwise it gives up at the
    // deadline.
    m_changed.wait_until(lock, deadline, [&] { return !m_alive || m_replies[id].has_value(); });
    auto reply = std::move(m_replies[id]);
    // Dropping the slot makes a late reply to this id find nothing, so the reader discards it.
    m_replies.erase(id);
    if (!reply) {
        if (!m_alive)
            return fail("{}", m_gone_reason);
        m_unanswered_until = answer_deadline();
        return fail("the device's extension does not answer");
    }
    // A nonzero status carries the service's error text as its payload.
    if (reply->header.status != 0)
        return fail("{}", std::string_view(reinterpret_cast<char const*>(reply->payload.data()), reply->payload.size()));
    return std::move(*reply);
}

Result<> Connection::send_sample(std::uint32_t stream, SampleBuffer const& sample, std::uint64_t sequence)
{
    if (!sample.image_buffer())
        return fail("the sample has no image buffer");
    auto const& image = *sample.image_buffer();
    auto const body = wire::encode_sample({ image.surface_id(), sequence, 0, 0, sample.timing() });
    // The lock is held across the send, so the check and the update of the stream's sent surfaces
    // cannot interleave with another sender.
    std::lock_guard lock(m_sent_mutex);
    auto& sent = m_sent[stream];
    // Only the first sample on a surface carries its fd; later ones name it by id alone.
    bool const first = !sent.contains(body.surface_id);
    TRY(wire::send(m_fd.get(), { wire::Kind::Enqueue, 0, stream, 0, 0, 0 }, wire::bytes_of(body), first ? image.surface()->fd() : -1));
    // Recorded only after a successful send, so a surface whose first send failed has its fd sent
    // again next time.
    if (first)
        sent.insert(body.surface_id);
    return {};
}

void Connection::register_queue(std::uint32_t stream, std::weak_ptr<StreamQueue> queue)
{
    std::lock_guard lock(m_streams_mutex);
    // Creates the stream's entry if needed; receive_sample drops samples for streams that have
    // none.
    m_streams[stream].queue = std::move(queue);
}

void Connection::reset_session(std::uint32_t stream)
{
    {
        std::lock_guard lock(m_sent_mutex);
        // With the set cleared, the next sample of each surface carries its fd again.
        m_sent.erase(stream);
    }
    // Declared before the lock, so the old surfaces are released after the lock is let go.
    std::map<std::uint64_t, std::shared_ptr<SharedSurface>> received;
    std::lock_guard lock(m_streams_mutex);
    received.swap(m_streams[stream].received);
}

Connection::Connection(UniqueFd fd)
    : m_fd(std::move(fd))
{
}

void Connection::read_loop()
{
    for (;;) {
        // Blocks for the next message; a receive error or the shutdown in close ends the loop.
        auto message = wire::receive(m_fd.get());
        if (!message)
            break;
        if (message->header.kind == wire::Kind::Refused) {
            std::lock_guard lock(m_mutex);
            // Stored as the reason that later requests report, once the loop below has marked the
            // connection dead.
            m_gone_reason = fmt::format("the device's extension refused this process: {}", text_of(*message));
            break;
        }
        switch (message->header.kind) {
        case wire::Kind::Reply: {
            std::lock_guard lock(m_mutex);
            m_unanswered_until = { };
            // Fills only a slot still waited for; a reply to an abandoned or unknown id is
            // dropped.
            if (auto waiting = m_replies.find(message->header.request); waiting != m_replies.end())
                waiting->second = std::move(*message);
            m_changed.notify_all();
            break;
        }
        case wire::Kind::Taken:
            if (auto queue = queue_of(message->header.object))
                queue->on_taken(message->header.status != 0 ? std::optional(text_of(*message)) : std::nullopt);
            break;
        case wire::Kind::Sample:
            receive_sample(*message);
            break;
        case wire::Kind::Forget:
            forget_surface(*message);
            break;
        default:
            break;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // Marks the connection dead and wakes each await_reply, which then fails with the reason.
        m_alive = false;
        m_changed.notify_all();
    }
    std::lock_guard lock(m_streams_mutex);
    // Drops every cached surface and queue reference once nothing more can arrive.
    m_streams.clear();
}

std::shared_ptr<StreamQueue> Connection::queue_of(std::uint32_t stream)
{
    std::lock_guard lock(m_streams_mutex);
    auto found = m_streams.find(stream);
    // Null when no queue was registered or it has since been destroyed.
    return found == m_streams.end() ? nullptr : found->second.queue.lock();
}

void Connection::receive_sample(wire::Message& message)
{
    auto const body = wire::decode_sample(message.payload);
    if (!body)
        return;
    std::shared_ptr<SharedSurface> surface;
    if (message.fd) {
        auto adopted = SharedSurface::adopt(std::move(message.fd));
        // A surface whose own id differs from the one the sample names is dropped with the sample.
        if (!adopted || (*adopted)->id() != body->surface_id)
            return;
        surface = *adopted;
    }
    std::shared_ptr<StreamQueue> queue;
    {
        std::lock_guard lock(m_streams_mutex);
        auto found = m_streams.find(message.header.object);
        if (found == m_streams.end())
            return;
        auto& entry = found->second;
        // A new surface is cached under its id; a sample without an fd reuses the cached one.
        if (surface)
            entry.received[body->surface_id] = surface;
        else if (auto known = entry.received.find(body->surface_id); known != entry.received.end())
            surface = known->second;
        queue = entry.queue.lock();
    }
    // Dropped when the id names no cached surface or the queue has gone.
    if (!surface || !queue)
        return;
    PixelBuffer image(std::move(surface));
    // A buffer with no format gets an empty VideoFormatDescription.
    auto format = format_description_for_image_buffer(image);
    queue->on_sample(SampleBuffer(image, format.value_or(VideoFormatDescription {}), body->timing));
}

void Connection::forget_surface(wire::Message const& message)
{
    wire::Forget forget;
    // A payload of any other size is ignored rather than partly copied.
    if (message.payload.size() != sizeof forget)
        return;
    std::memcpy(&forget, message.payload.data(), sizeof forget);
    std::shared_ptr<SharedSurface> forgotten;
    std::lock_guard lock(m_streams_mutex);
    if (auto found = m_streams.find(message.header.object); found != m_streams.end()) {
        if (auto known = found->second.received.find(forget.surface_id); known != found->second.received.end()) {
            // Unmapped once the lock is released, unless a sample still holds it.
            forgotten = std::move(known->second);
            found->second.received.erase(known);
        }
    }
}

SinkQueue::SinkQueue(std::shared_ptr<Connection> connection, ObjectId stream, std::uint32_t wire_stream, std::int32_t capacity, QueueAlteredCallback callback, void* context)
    : m_connection(std::move(connection))
    , m_stream(stream)
    , m_wire_stream(wire_stream)
    , m_capacity(capacity)
    , m_callback(callback)
    , m_context(context)
    , m_in_flight(std::size_t(m_capacity))
{
}

Result<std::int32_t> SinkQueue::capacity() const
{
    // Once the connection is dead, every call fails with device_gone.
    if (!m_connection->alive())
        return std::unexpected(device_gone());
    return m_capacity;
}

Result<std::int32_t> SinkQueue::count() const
{
    if (!m_connection->alive())
        return std::unexpected(device_gone());
    std::lock_guard lock(m_mutex);
    return m_count;
}

Result<> SinkQueue::enqueue(SampleBuffer sample)
{
    if (!m_connection->alive())
        return std::unexpected(device_gone());
    std::uint64_t sequence;
    {
        std::lock_guard lock(m_mutex);
        // A refusal fails exactly one enqueue and is then cleared.
        if (m_refusal)
            return fail("{}", *std::exchange(m_refusal, std::nullopt));
        if (m_count >= m_capacity)
            return fail("queue full");
        // In the queue before it is sent, so that its Taken finds it.
        slot(m_count++) = sample;
        // Taken under the same lock as the slot, so sequence numbers follow the order of the
        // slots.
        sequence = m_next_sequence++;
    }
    if (auto sent = m_connection->send_sample(m_wire_stream, sample, sequence); !sent) {
        std::lock_guard lock(m_mutex);
        // A Taken the service did not owe may have emptied the queue meanwhile.
        if (m_count > 0)
            slot(--m_count).reset();
        return sent;
    }
    return {};
}

std::optional<SampleBuffer> SinkQueue::dequeue()
{
    std::lock_guard lock(m_mutex);
    return take_oldest();
}

void SinkQueue::on_taken(std::optional<std::string> refusal)
{
    {
        std::lock_guard lock(m_mutex);
        // Each Taken removes the oldest sample, whichever sample was refused; on an empty queue it
        // does nothing.
        take_oldest();
        if (refusal)
            m_refusal = std::move(refusal);
    }
    // Runs on the reader thread without the queue's lock, with a null buffer argument.
    if (m_callback)
        m_callback(m_stream, nullptr, m_context);
}

std::optional<SampleBuffer> SinkQueue::take_oldest()
{
    if (m_count == 0)
        return std::nullopt;
    auto sample = std::move(slot(0));
    // The moved-from slot is reset so that it holds no sample.
    slot(0).reset();
    // Advances the ring: with capacity 4 and oldest 3, the oldest becomes 0.
    m_oldest = (m_oldest + 1) % m_capacity;
    --m_count;
    return sample;
}

OutputQueue::OutputQueue(std::shared_ptr<Connection> connection, ObjectId stream, std::int32_t capacity, QueueAlteredCallback callback, void* context)
    : m_connection(std::move(connection))
    , m_stream(stream)
    , m_samples(make_simple_queue(capacity))
    , m_callback(callback)
    , m_context(context)
{
}

Result<std::int32_t> OutputQueue::capacity() const
{
    if (!m_connection->alive())
        return std::unexpected(device_gone());
    return m_samples->capacity();
}

Result<std::int32_t> OutputQueue::count() const
{
    if (!m_connection->alive())
        return std::unexpected(device_gone());
    return m_samples->count();
}

void OutputQueue::on_sample(SampleBuffer sample)
{
    // Tells the client only when the sample was kept; a full queue drops it without a callback.
    if (m_samples->enqueue(std::move(sample)) && m_callback)
        m_callback(m_stream, nullptr, m_context);
}

}
