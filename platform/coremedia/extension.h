#pragma once
// The camera-extension side of a virtual camera device: a provider publishes
// devices, a device has streams, and objects of the extension ("sources")
// answer for each of them.
//
// Threads:
// - `Provider::start_service` starts one service thread, the provider's client
//   queue. Every call into a ProviderSource, DeviceSource or StreamSource is
//   made on it, one at a time, and so is every consume completion. A source must
//   answer at once; long work belongs on the extension's own queue.
// - `Stream::consume_sample_buffer`, `Stream::notify_scheduled_output_changed`
//   and `Stream::send_sample_buffer` may be called from any thread. They never
//   wait for a client and never call back before they return.
// - Set-up (`create`, `add_stream`, `add_device`) belongs before the service
//   starts, on one thread.
//
// Clients: each client process that connects is one Client. Before a client's
// start of a stream, the platform asks that stream's source
// `authorized_to_start_stream` with it; start and stop carry no client. A
// client that goes away is treated as if it had stopped every stream it had
// started, then as disconnected. A sink stream's stop reaches its source only
// from the client whose start reached it last: another client's stop (or
// death) ends that client's own session alone. A process has at most a few
// connections; more are refused.
//
// Sink streams: a started client's samples wait in its queue on the stream,
// which holds as many as the source answers for SinkBufferQueueSize (at
// most 64) and refuses a sample past that, saying so; the
// extension takes them one at a time with `consume_sample_buffer`. Only pixel
// buffers of one of the stream's formats get there (others are dropped, and
// each change of what is dropped is logged at debug level), and the service
// holds a bounded number of buffers per client session, refusing more.
//
// One provider serves a runtime directory: `start_service` fails while
// another holds it.
//
// Source streams: `send_sample_buffer` reaches every client that has the
// stream started; a client that is not reading loses samples rather than
// holding the extension up.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <platform/coremedia/media.h>

namespace platform::coremedia::extension {
class Stream;
}
namespace platform::coremedia::testing {
struct StreamHooks;
void set_stream_hooks(extension::Stream&, StreamHooks);
}

namespace platform::coremedia::extension {

// An error as the extension reports it: a domain, a code and a description.
struct ExtensionError {
    std::string domain;
    std::int64_t code { 0 };
    std::string description;

    // The description, or "<domain> error <code>" when there is none.
    std::string text() const;
};

template<typename T = void>
using ExtensionResult = std::expected<T, ExtensionError>;

struct Uuid {
    std::array<std::uint8_t, 16> bytes { };

    // "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E", either case.
    static std::optional<Uuid> parse(std::string_view text);
    // Upper-case text.
    std::string text() const;
    bool operator==(Uuid const&) const = default;
};

enum class StreamDirection {
    Source, // the extension sends, clients read
    Sink, // clients write, the extension consumes
};

enum class ClockType { HostTime };

enum class ProviderProperty { Manufacturer };
enum class DeviceProperty { TransportType, Model };
enum class StreamProperty {
    ActiveFormatIndex,
    FrameDuration,
    SinkBufferQueueSize,
    SinkBuffersRequiredForStartup,
    SinkBufferUnderrunCount,
    SinkEndOfData,
};

inline constexpr std::uint32_t transport_type_virtual = four_char_code("virt");

// Answers to property requests: what is set is answered, the rest is not.
struct ProviderProperties {
    std::optional<std::string> manufacturer;
};

struct DeviceProperties {
    std::optional<std::uint32_t> transport_type;
    std::optional<std::string> model;
};

struct StreamProperties {
    std::optional<std::uint32_t> active_format_index;
    std::optional<MediaTime> frame_duration;
    std::optional<std::uint32_t> sink_buffer_queue_size;
    std::optional<std::uint32_t> sink_buffers_required_for_startup;
    std::optional<std::uint32_t> sink_buffer_underrun_count;
    std::optional<bool> sink_end_of_data;
};

struct StreamFormat {
    VideoFormatDescription format_description;
    MediaTime max_frame_duration;
    MediaTime min_frame_duration;
    std::vector<MediaTime> valid_frame_durations;
};

// A connected client process. Handles compare equal when they name the same client.
class Client {
public:
    virtual ~Client() = default;
    virtual std::uint64_t id() const = 0;
    virtual int pid() const = 0;
};
using ClientRef = std::shared_ptr<Client>;

class ProviderSource {
public:
    virtual ~ProviderSource() = default;
    virtual ExtensionResult<> connect_client(ClientRef const&) = 0;
    virtual void disconnect_client(ClientRef const&) = 0;
    virtual std::set<ProviderProperty> available_properties() = 0;
    virtual ExtensionResult<ProviderProperties> provider_properties(std::set<ProviderProperty> const&) = 0;
    virtual ExtensionResult<> set_provider_properties(ProviderProperties const&) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual std::set<DeviceProperty> available_properties() = 0;
    virtual ExtensionResult<DeviceProperties> device_properties(std::set<DeviceProperty> const&) = 0;
    virtual ExtensionResult<> set_device_properties(DeviceProperties const&) = 0;
};

class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual std::vector<StreamFormat> formats() = 0;
    virtual std::set<StreamProperty> available_properties() = 0;
    virtual ExtensionResult<StreamProperties> stream_properties(std::set<StreamProperty> const&) = 0;
    virtual ExtensionResult<> set_stream_properties(StreamProperties const&) = 0;
    virtual bool authorized_to_start_stream(ClientRef const&) = 0;
    virtual ExtensionResult<> start_stream() = 0;
    virtual ExtensionResult<> stop_stream() = 0;
};

struct ScheduledOutput {
    std::uint64_t sequence_number { 0 };
    std::uint64_t host_time_ns { 0 };
};

// Called once per request: with the client's next sample (and its sequence
// number), or with an error and no sample when the client's stream is not (or
// no longer) started. `more_waiting` tells whether more samples wait.
using ConsumeCompletion = std::function<void(std::optional<SampleBuffer>, std::uint64_t sequence_number,
    std::uint32_t discontinuity, bool more_waiting, std::optional<ExtensionError>)>;

class Service;

// A stream refers to its source without owning it: the source must outlive it.
class Stream {
public:
    static std::shared_ptr<Stream> create(std::string localized_name, Uuid stream_id, StreamDirection, ClockType, StreamSource&);

    std::string const& localized_name() const { return m_localized_name; }
    Uuid const& stream_id() const { return m_stream_id; }
    StreamDirection direction() const { return m_direction; }
    ClockType clock_type() const { return m_clock_type; }
    StreamSource& source() const { return m_source; }

    // Sink streams: takes the client's next sample, or waits for one.
    void consume_sample_buffer(ClientRef const&, ConsumeCompletion);
    // Sink streams: that consumed output is now scheduled for display.
    void notify_scheduled_output_changed(ScheduledOutput);
    // Source streams: sends a sample to every client that has the stream started.
    void send_sample_buffer(SampleBuffer const&, std::uint32_t discontinuity, std::uint64_t host_time_ns);

    Stream(std::string localized_name, Uuid stream_id, StreamDirection, ClockType, StreamSource&);

private:
    friend class Service;
    friend class Device;
    std::string m_localized_name;
    Uuid m_stream_id;
    StreamDirection m_direction;
    ClockType m_clock_type;
    StreamSource& m_source;
    bool m_added { false };
    std::weak_ptr<Service> m_service;
    mutable std::mutex m_scheduled_mutex;
    std::optional<ScheduledOutput> m_last_scheduled_output;
    std::shared_ptr<testing::StreamHooks const> m_hooks; // under m_scheduled_mutex
    std::shared_ptr<testing::StreamHooks const> hooks() const;
    friend std::optional<ScheduledOutput> last_scheduled_output(Stream const&);
    friend void testing::set_stream_hooks(Stream&, testing::StreamHooks);
};

// The newest scheduled output that the extension reported for the stream.
std::optional<ScheduledOutput> last_scheduled_output(Stream const&);

// A device refers to its source without owning it: the source must outlive it.
class Device {
public:
    // Clients read `legacy_device_id` as the device's UID, or the identifier's text without one.
    static std::shared_ptr<Device> create(std::string localized_name, Uuid device_id,
        std::optional<std::string> legacy_device_id, DeviceSource&);

    // Streams keep the order in which they were added. Fails for a stream
    // that is already on a device.
    ExtensionResult<> add_stream(std::shared_ptr<Stream>);

    std::string const& localized_name() const { return m_localized_name; }
    Uuid const& device_id() const { return m_device_id; }
    std::optional<std::string> const& legacy_device_id() const { return m_legacy_device_id; }
    DeviceSource& source() const { return m_source; }
    std::vector<std::shared_ptr<Stream>> const& streams() const { return m_streams; }

    Device(std::string localized_name, Uuid device_id, std::optional<std::string> legacy_device_id, DeviceSource&);

private:
    friend class Provider;
    std::string m_localized_name;
    Uuid m_device_id;
    std::optional<std::string> m_legacy_device_id;
    DeviceSource& m_source;
    std::vector<std::shared_ptr<Stream>> m_streams;
    bool m_added { false };
};

// A provider refers to its source without owning it: the source must outlive it.
class Provider {
public:
    static std::shared_ptr<Provider> create(ProviderSource&);

    // Fails for a device already on a provider, and once the service runs.
    ExtensionResult<> add_device(std::shared_ptr<Device>);

    // Publishes the provider's devices on a socket in the platform's runtime
    // directory and starts the service thread. Returns at once.
    static ExtensionResult<> start_service(std::shared_ptr<Provider>);
    // Stops the service: clients see the devices go away. Waits for the
    // service thread; not to be called from it.
    static void stop_service(std::shared_ptr<Provider> const&);

    ProviderSource& source() const { return m_source; }
    std::vector<std::shared_ptr<Device>> const& devices() const { return m_devices; }

    explicit Provider(ProviderSource&);
    ~Provider();

private:
    friend class Service;
    ProviderSource& m_source;
    std::vector<std::shared_ptr<Device>> m_devices;
    std::shared_ptr<Service> m_service;
};

}
