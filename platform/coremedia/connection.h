#pragma once
// A client's connection to one provider's service, and the buffer queues
// that its reader thread feeds.

#include <platform/coremedia/device_interface.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <platform/coremedia/surface.h>
#include <platform/coremedia/wire.h>

namespace platform::coremedia {

// connection.cpp
extern std::atomic<std::int64_t> s_live_queues;
wire::Deadline answer_deadline();
std::string text_of(wire::Message const& message);
Error device_gone();

// What a stream's queue hears from the connection's reader thread.
class StreamQueue : public SimpleQueue {
public:
    StreamQueue() { s_live_queues.fetch_add(1); }
    ~StreamQueue() override { s_live_queues.fetch_sub(1); }
    // The oldest enqueued sample left the queue; `refusal` says why it was refused, if it was.
    virtual void on_taken(std::optional<std::string> /*refusal*/) { }
    virtual void on_sample(SampleBuffer) { }
};

// One connection to a provider's service. Its reader thread owns a reference,
// so a connection lives while its service does, or while a queue uses it. The
// thread is joined when the connection closes, and every connection closes as
// the process ends: no process ends with a reader thread running.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Failure {
        Other,
        // The service has stopped accepting and its backlog is full.
        Busy,
        // The service runs as another user.
        ForeignPeer,
    };

    // One attempt, without waiting; a failure says its kind in `failure`.
    static Result<std::shared_ptr<Connection>> open(std::filesystem::path const& path, Failure& failure);
    // Over a socket already connected to a service, checked or trusted.
    static std::shared_ptr<Connection> over(UniqueFd);
    ~Connection();

    // Ends the connection, and waits for its reader thread to end (unless
    // called on it, from a queue's callback).
    void close();

    bool alive() const;

    Result<wire::Message> request(wire::Kind kind, std::uint32_t object, std::uint32_t arg, wire::Deadline deadline);

    // A request whose reply `await_reply` then waits for; several can be out at once.
    Result<std::uint32_t> send_request(wire::Kind kind, std::uint32_t object, std::uint32_t arg, wire::Deadline deadline);

    Result<wire::Message> await_reply(std::uint32_t id, wire::Deadline deadline);

    // Never waits: when the service does not keep up, the sample is refused.
    Result<> send_sample(std::uint32_t stream, SampleBuffer const& sample, std::uint64_t sequence);

    void register_queue(std::uint32_t stream, std::weak_ptr<StreamQueue> queue);

    // The service forgets the surfaces of a stream when it starts or stops; so do we.
    void reset_session(std::uint32_t stream);

private:
    explicit Connection(UniqueFd fd);

    void read_loop();

    std::shared_ptr<StreamQueue> queue_of(std::uint32_t stream);

    // A sample that does not decode, or names no stream of ours, is dropped.
    void receive_sample(wire::Message& message);
    void forget_surface(wire::Message const& message);

    struct StreamEntry {
        std::weak_ptr<StreamQueue> queue;
        std::map<std::uint64_t, std::shared_ptr<SharedSurface>> received;
    };

    UniqueFd m_fd;
    std::mutex m_reader_mutex;
    std::thread m_reader;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_alive { true };
    std::string m_gone_reason { "the device's extension has gone" };
    wire::Deadline m_unanswered_until { };
    std::uint32_t m_next_request { 1 };
    std::map<std::uint32_t, std::optional<wire::Message>> m_replies;

    std::mutex m_sent_mutex;
    std::map<std::uint32_t, std::set<std::uint64_t>> m_sent;

    std::mutex m_streams_mutex;
    std::map<std::uint32_t, StreamEntry> m_streams;
};

// The queue of an input stream: samples go to the service at once; the count is
// of those the extension has not taken yet. The queue keeps them until then.
// One thread at a time enqueues (the desktop's sink does, under its own
// mutex): a failed send then rolls back the newest slot, which is its own
// sample, and sequence numbers go out in the order they were given.
class SinkQueue final : public StreamQueue {
public:
    SinkQueue(std::shared_ptr<Connection> connection, ObjectId stream, std::uint32_t wire_stream, std::int32_t capacity, QueueAlteredCallback callback, void* context);

    Result<std::int32_t> capacity() const override;

    Result<std::int32_t> count() const override;

    Result<> enqueue(SampleBuffer sample) override;

    std::optional<SampleBuffer> dequeue() override;

    // A refusal reaches the client at its next enqueue, which fails with it.
    void on_taken(std::optional<std::string> refusal) override;

private:
    std::shared_ptr<Connection> m_connection;
    ObjectId m_stream;
    std::uint32_t m_wire_stream;
    std::int32_t m_capacity;
    QueueAlteredCallback m_callback;
    void* m_context;
    // A ring of `m_capacity` slots, so that enqueueing allocates nothing.
    std::optional<SampleBuffer>& slot(std::int32_t position) { return m_in_flight[std::size_t((m_oldest + position) % m_capacity)]; }
    std::optional<SampleBuffer> take_oldest();

    mutable std::mutex m_mutex;
    std::vector<std::optional<SampleBuffer>> m_in_flight;
    std::int32_t m_oldest { 0 };
    std::int32_t m_count { 0 };
    std::uint64_t m_next_sequence { 0 };
    std::optional<std::string> m_refusal;
};

// The queue of an output stream: the device's samples arrive in it; when it
// is full, new ones are dropped.
class OutputQueue final : public StreamQueue {
public:
    OutputQueue(std::shared_ptr<Connection> connection, ObjectId stream, std::int32_t capacity, QueueAlteredCallback callback, void* context);

    Result<std::int32_t> capacity() const override;
    Result<std::int32_t> count() const override;
    Result<> enqueue(SampleBuffer) override { return fail("the device fills this queue"); }
    std::optional<SampleBuffer> dequeue() override { return m_samples->dequeue(); }

    void on_sample(SampleBuffer sample) override;

private:
    std::shared_ptr<Connection> m_connection;
    ObjectId m_stream;
    std::shared_ptr<SimpleQueue> m_samples;
    QueueAlteredCallback m_callback;
    void* m_context;
};

}
