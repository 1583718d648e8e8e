/*
 * Test support: a process-wide extra row length that is read when pixel buffers are sized, and
 * ScriptedDevice, which publishes one provider with one device holding a sink stream for each
 * StreamScript. Each stream's source answers from its script, records the client it authorised,
 * and counts starts and stops under the State mutex, notifying `changed`. ScriptedDevice::consume
 * asks the stream for that client's sample and waits on `changed` until the completion stores the
 * result in `arrived`. The completion holds only a weak_ptr to the State.
 */
#include <platform/coremedia/testing.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <platform/coremedia/device_interface.h>

namespace platform::coremedia::testing {

using namespace extension;

namespace {

// row_bytes_for adds this to width x 4 when a pixel buffer is created; 0 adds nothing.
std::atomic<std::size_t> s_extra_row_bytes { 0 };

// Accepts every client and answers any property request with the manufacturer "Scripted".
class AcceptingProvider final : public ProviderSource {
public:
    ExtensionResult<> connect_client(ClientRef const&) override { return {}; }
    void disconnect_client(ClientRef const&) override { }
    std::set<ProviderProperty> available_properties() override { return { ProviderProperty::Manufacturer }; }
    ExtensionResult<ProviderProperties> provider_properties(std::set<ProviderProperty> const&) override { return ProviderProperties { "Scripted" }; }
    ExtensionResult<> set_provider_properties(ProviderProperties const&) override { return {}; }
};

// A device with no properties that accepts any property change.
class PlainDevice final : public DeviceSource {
public:
    std::set<DeviceProperty> available_properties() override { return {}; }
    ExtensionResult<DeviceProperties> device_properties(std::set<DeviceProperty> const&) override { return DeviceProperties {}; }
    ExtensionResult<> set_device_properties(DeviceProperties const&) override { return {}; }
};

}

void set_extra_row_bytes(std::size_t bytes) { s_extra_row_bytes.store(bytes); }
std::size_t extra_row_bytes() { return s_extra_row_bytes.load(); }

struct ScriptedDevice::State {
    class ScriptedStream final : public StreamSource {
    public:
        ScriptedStream(State& state, std::size_t index)
            : m_state(state)
            , m_index(index)
        {
        }
        std::vector<StreamFormat> formats() override
        {
            auto const& format = m_state.script.streams[m_index].format;
            // Exactly one format, the script's, with both times built from 1 and 30.
            return { StreamFormat { format, MediaTime::make(1, 30), MediaTime::make(1, 30), {} } };
        }
        std::set<StreamProperty> available_properties() override { return { StreamProperty::SinkBufferQueueSize }; }
        // Returns the scripted queue size whatever was asked for; Service::queue_capacity reads it
        // to size a client's sink queue.
        ExtensionResult<StreamProperties> stream_properties(std::set<StreamProperty> const&) override
        {
            StreamProperties properties;
            properties.sink_buffer_queue_size = m_state.script.streams[m_index].queue_size;
            return properties;
        }
        ExtensionResult<> set_stream_properties(StreamProperties const&) override { return {}; }
        // Always authorises. The client recorded here is the one ScriptedDevice::consume requests
        // samples for, so the latest client to be authorised replaces any earlier one.
        bool authorized_to_start_stream(ClientRef const& client) override
        {
            std::lock_guard lock(m_state.mutex);
            m_state.streams[m_index].client = client;
            return true;
        }
        ExtensionResult<> start_stream() override
        {
            // A scripted failure is not counted as a start.
            if (m_state.script.streams[m_index].start_fails)
                return std::unexpected(ExtensionError { "Scripted", 4, "scripted start failure" });
            m_state.count(m_index, true);
            return {};
        }
        ExtensionResult<> stop_stream() override
        {
            m_state.count(m_index, false);
            return {};
        }

    private:
        State& m_state;
        std::size_t m_index;
    };

    struct PerStream {
        std::unique_ptr<ScriptedStream> source;
        std::shared_ptr<Stream> stream;
        ClientRef client;
        int starts { 0 };
        int stops { 0 };
        // True while a consume request is in flight, so a second call waits for that request
        // instead of sending another.
        bool request_outstanding { false };
        // Results in arrival order; a request that brought no sample leaves an error here.
        std::deque<Result<SampleBuffer>> arrived;
    };

    // Counts a start or a stop and wakes every waiter on `changed`.
    void count(std::size_t index, bool start)
    {
        std::lock_guard lock(mutex);
        (start ? streams[index].starts : streams[index].stops)++;
        changed.notify_all();
    }

    DeviceScript script;
    AcceptingProvider provider_source;
    PlainDevice device_source;
    std::shared_ptr<Provider> provider;
    std::shared_ptr<Device> device;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<PerStream> streams;
};

ScriptedDevice::ScriptedDevice(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

// Stops the service that publishes the provider.
ScriptedDevice::~ScriptedDevice() { Provider::stop_service(m_state->provider); }

Result<std::unique_ptr<ScriptedDevice>> ScriptedDevice::publish(DeviceScript script)
{
    auto state = std::make_shared<State>();
    state->script = std::move(script);
    auto const device_id = Uuid::parse(state->script.uid).value_or(Uuid {});
    state->provider = Provider::create(state->provider_source);
    state->device = Device::create("Scripted Camera", device_id, state->script.uid, state->device_source);
    state->streams.resize(state->script.streams.size());
    for (std::size_t i = 0; i < state->streams.size(); ++i) {
        auto& entry = state->streams[i];
        entry.source = std::make_unique<State::ScriptedStream>(*state, i);
        Uuid stream_id = device_id;
        // Each stream id is the device id with its last byte raised by i + 1, wrapping within the
        // byte. For example, a last byte of 0xFE gives 0xFF for stream 0 and 0x00 for stream 1.
        stream_id.bytes[15] = std::uint8_t(stream_id.bytes[15] + i + 1);
        entry.stream = Stream::create(fmt::format("Scripted Stream {}", i), stream_id, StreamDirection::Sink, ClockType::HostTime, *entry.source);
        if (auto added = state->device->add_stream(entry.stream); !added)
            return fail("{}", added.error().text());
    }
    if (auto added = state->provider->add_device(state->device); !added)
        return fail("{}", added.error().text());

    ServiceOverrides overrides;
    // Captures the raw State pointer. The State is kept alive by the ScriptedDevice returned
    // below, whose destructor stops the service. Returning nullopt keeps the object's own answer.
    overrides.property = [state = state.get()](Device const*, Stream const* stream, std::uint32_t selector) -> std::optional<Result<std::vector<std::byte>>> {
        if (!stream) {
            // For the device, only the stream list can be overridden, and only to make it
            // unreadable.
            if (selector == property_stream_list && state->script.stream_list_unreadable)
                return std::unexpected(Error("scripted: the stream list is unreadable"));
            return std::nullopt;
        }
        if (selector != property_stream_direction)
            return std::nullopt;
        for (std::size_t i = 0; i < state->streams.size(); ++i) {
            if (state->streams[i].stream.get() != stream)
                continue;
            auto direction = state->script.streams[i].direction;
            if (!direction)
                return std::unexpected(Error("scripted: the direction is unreadable"));
            // The direction goes out as the raw bytes of the uint32, in host byte order.
            auto bytes = std::as_bytes(std::span(&*direction, 1));
            return std::vector<std::byte>(bytes.begin(), bytes.end());
        }
        return std::nullopt;
    };
    // Returns the matching stream's queue_refused flag; an unknown stream is never refused.
    overrides.refuse_queue = [state = state.get()](Stream const* stream) {
        for (std::size_t i = 0; i < state->streams.size(); ++i) {
            if (state->streams[i].stream.get() == stream)
                return state->script.streams[i].queue_refused;
        }
        return false;
    };
    if (auto started = start_service_with(state->provider, std::move(overrides)); !started)
        return fail("{}", started.error().text());
    return std::unique_ptr<ScriptedDevice>(new ScriptedDevice(std::move(state)));
}

// Fails at once if no client has been authorised on the stream. A new request is sent only when
// none is outstanding and nothing has arrived; otherwise the call waits for, or takes, what the
// earlier request brought.
Result<SampleBuffer> ScriptedDevice::consume(std::size_t index, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->mutex);
    auto& entry = m_state->streams.at(index);
    if (!entry.client)
        return fail("no client has started stream {}", index);
    // A request that timed out earlier is still waiting; its sample is the next one.
    if (!entry.request_outstanding && entry.arrived.empty()) {
        entry.request_outstanding = true;
        auto client = entry.client;
        auto stream = entry.stream;
        std::weak_ptr<State> weak = m_state;
        // The mutex is released around the request because the completion takes it too and may run
        // before consume_sample_buffer returns.
        lock.unlock();
        stream->consume_sample_buffer(client, [weak, index](std::optional<SampleBuffer> sample, std::uint64_t, std::uint32_t, bool, std::optional<ExtensionError> error) {
            auto state = weak.lock();
            if (!state)
                return;
            std::lock_guard lock(state->mutex);
            auto& entry = state->streams[index];
            entry.request_outstanding = false;
            if (sample)
                entry.arrived.emplace_back(std::move(*sample));
            else
                entry.arrived.emplace_back(std::unexpected(Error(error ? error->text() : "no sample")));
            state->changed.notify_all();
        });
        lock.lock();
    }
    // A timeout leaves request_outstanding set, so a late sample is stored and returned by the
    // next call.
    if (!m_state->changed.wait_for(lock, timeout, [&] { return !m_state->streams[index].arrived.empty(); }))
        return fail("no sample within {} ms", timeout.count());
    auto& arrived = m_state->streams[index].arrived;
    // The front may hold an error, which is returned unchanged.
    auto sample = std::move(arrived.front());
    arrived.pop_front();
    return sample;
}

int ScriptedDevice::start_count(std::size_t index) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->streams.at(index).starts;
}

int ScriptedDevice::stop_count(std::size_t index) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->streams.at(index).stops;
}

}
