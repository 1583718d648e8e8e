// Each client's session on a stream: its start and stop, the samples it
// enqueues on a sink stream, and those a source stream sends it.
#include <platform/coremedia/service.h>

#include <algorithm>

#include <unistd.h>

namespace platform::coremedia::extension {

namespace {

// Renders a size and a four-character pixel code for log lines, top byte first. Any byte outside
// printable ASCII (0x20 to 0x7E) shows as '?', so a low byte of 0x0A prints as a trailing '?'.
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

// Sets how many samples a client's session may hold. The default is 8; a sink stream uses the
// extension's SinkBufferQueueSize if it is positive. An error, no value or 0 keeps 8, and any
// result above wire::max_queue_capacity fails instead of being clamped.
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

// Starts a client's session, then the stream's source. Calling it again on a started session
// succeeds without touching the source. Capacity and authorisation are checked before any session
// state changes, so a refusal leaves the session as it was.
Result<> Service::start_stream(std::shared_ptr<ClientConnection> const& client, Object const* target)
{
    if (!target || !target->stream)
        return fail("no such stream");
    auto& stream = *target->stream;
    {
        std::lock_guard lock(m_mutex);
        // operator[] creates an empty, unstarted entry for a stream this client has not used
        // before.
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
        // Resetting the whole session drops anything left from an earlier start.
        session = {};
        session.started = true;
        session.capacity = capacity;
    }
    // A failed source start returns the session to its default, unstarted state, so a later
    // stop_stream finds nothing to undo.
    if (auto started = stream.source().start_stream(); !started) {
        std::lock_guard lock(m_mutex);
        client->sessions[&stream] = {};
        return fail("{}", started.error().text());
    }
    // The latest client to start a sink stream is recorded, and stop_stream lets only that client
    // stop the source.
    if (stream.direction() == StreamDirection::Sink) {
        std::lock_guard lock(m_mutex);
        m_sink_owner[&stream] = client->id();
    }
    return {};
}

// Ends a client's session. The waiting, pending and received collections are swapped out under the
// mutex; the parked consume completions are then failed with stream_not_started outside it. The
// pending samples and received surfaces are released when the locals go out of scope, also after
// unlocking. An unknown or stopped session returns at once.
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
            // Only the recorded owner stops a sink stream's source. An earlier client that was
            // superseded ends just its own session. For other directions the source is always
            // stopped.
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

// Handles a sample a client enqueues on a sink stream. Each path answers with one Taken message,
// except a sample parked in pending, whose Taken is sent by consume when it takes it. Status 0
// covers both delivery and silent drops; status 1 carries the reason as text.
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
        // The buffer is kept only when its header id matches the id the sample names, so later
        // samples naming that id find this mapping.
        if (adopted && (*adopted)->id() == body.surface_id && takes_format_of(stream, **adopted))
            offered = std::move(*adopted);
    }

    ConsumeCompletion completion;
    std::optional<SampleBuffer> sample;
    {
        std::unique_lock lock(m_mutex);
        auto found = client.sessions.find(&stream);
        // A sample for a session that is not started is acknowledged and dropped, not refused.
        if (found == client.sessions.end() || !found->second.started) {
            lock.unlock();
            taken();
            return;
        }
        auto& session = found->second;
        std::shared_ptr<SharedSurface> surface;
        // The cap applies only to new buffers; samples that reuse a kept buffer are not counted
        // against it.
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
        // With no consume waiting, the sample is parked. Pending keeps only the sample and its
        // sequence, so consume later passes a discontinuity of 0.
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
        // The oldest waiting completion gets the sample; it is called after the Taken is sent and
        // outside the mutex.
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
    // operator[] inserts an empty list for a stream not yet seen, and an empty list refuses every
    // buffer.
    auto const& formats = m_sink_formats[&stream];
    auto& refused = m_refused_format[&stream];
    if (std::ranges::find(formats, offered) != formats.end()) {
        // An accepted buffer clears the remembered refusal, so the next refused format is logged
        // again even if it matches the earlier one.
        refused.reset();
        return true;
    }
    if (refused != offered) {
        refused = offered;
        // Only the stream's first format is named; a stream with no formats is described as taking
        // "nothing".
        auto const wanted = formats.empty() ? std::string("nothing") : format_text(formats[0].width, formats[0].height, formats[0].codec_type);
        service_log().debug(fmt::format("dropped a {} buffer on stream \"{}\", which takes {}", format_text(offered.width, offered.height, offered.codec_type),
            stream.localized_name(), wanted));
    }
    return false;
}

// Runs when the extension asks for a client's next sample. A refused request is queued as a task
// that fails it. A request with nothing pending is parked in waiting for enqueue or stop_stream to
// complete. Otherwise it gets the oldest pending sample. The completion is never called under the
// mutex.
void Service::consume(Stream& stream, ClientRef const& client_ref, ConsumeCompletion completion)
{
    auto client = std::static_pointer_cast<ClientConnection>(client_ref);
    std::optional<std::pair<SampleBuffer, std::uint64_t>> next;
    bool more_waiting = false;
    {
        std::lock_guard lock(m_mutex);
        auto found = client ? client->sessions.find(&stream) : decltype(client->sessions)::iterator {};
        // A null client, a closed connection, a missing or stopped session, or a stopping service
        // all take this branch.
        if (!client || !client->connected || found == client->sessions.end() || !found->second.started || m_stopping) {
            // The task queue still runs once after stopping, so this is always called.
            m_tasks.push_back([completion = std::move(completion)] { completion(std::nullopt, 0, 0, false, stream_not_started()); });
        } else if (found->second.pending.empty()) {
            // Returning here skips the write to m_wake, because the completion runs only when
            // enqueue or stop_stream takes it.
            found->second.waiting.push_back(std::move(completion));
            return;
        } else {
            next = std::move(found->second.pending.front());
            found->second.pending.pop_front();
            // Tells the completion whether more samples are already pending.
            more_waiting = !found->second.pending.empty();
        }
    }
    if (next) {
        // This is the Taken that enqueue held back when it parked the sample, freeing a slot in
        // the client's queue.
        client->send({ wire::Kind::Taken, 0, wire_id_of(&stream), 0, 0, 0 });
        post([completion = std::move(completion), next = std::move(*next), more_waiting]() mutable {
            completion(std::move(next.first), next.second, 0, more_waiting, std::nullopt);
        });
        return;
    }
    // Only the refusal branch reaches this point; the write to m_wake signals that a task was
    // pushed to m_tasks.
    std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

// Sends a source stream's sample to each client whose session on the stream is started. Receivers
// are gathered under the mutex and sent to outside it. A sample with no image buffer goes to
// nobody.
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

}
