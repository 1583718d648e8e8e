// The extension's object model: provider, devices and streams, which reach
// their service once it is published.
#include <platform/coremedia/extension.h>

#include <thread>

#include <platform/coremedia/service.h>
#include <platform/coremedia/testing.h>
#include <platform/base/hex.h>

namespace platform::coremedia::extension {

// Every error built here has domain "coremedia" and code 1, so callers can tell these errors apart
// only by their description.
ExtensionError platform_error(std::string description) { return { "coremedia", 1, std::move(description) }; }

ExtensionError stream_not_started() { return platform_error("the client's stream is not started"); }

// An empty description falls back to domain and code: domain "coremedia", code 1 and no
// description give "coremedia error 1".
std::string ExtensionError::text() const
{
    if (!description.empty())
        return description;
    return fmt::format("{} error {}", domain, code);
}

// Accepts only 36 characters: dashes at 8, 13, 18 and 23, and hex digits in pairs everywhere else.
// Any other character, or a misplaced dash, gives nullopt.
std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    // Each pair of hex digits becomes one byte. Every group has an even length, so a pair never
    // crosses a dash position. The last pair starts at 34, which keeps text[i + 1] in range and
    // leaves byte at exactly 16.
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

// Prints the bytes in order in the 8-4-4-4-12 grouping that parse expects, so parsing this text
// gives back the same bytes.
std::string Uuid::text() const
{
    auto const& b = bytes;
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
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

// Tries three routes in order: the published service, then the test consume hook, then failure.
// m_service is weak, so once the service is gone the call falls through to the hooks.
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

// Keeps only the newest output, overwriting the one before. last_scheduled_output reads it under
// the same mutex.
void Stream::notify_scheduled_output_changed(ScheduledOutput output)
{
    std::lock_guard lock(m_scheduled_mutex);
    m_last_scheduled_output = output;
}

// With neither a live service nor a send hook, the sample is dropped without any report.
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

// The checks run in order: no stream, a stream already on a device, then this device already on a
// provider. Because Provider::add_device sets m_added, streams must be added before the device is.
// A failed call changes nothing.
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

// Setting the device's m_added here also makes every later add_stream on that device fail. Once
// start_service has set m_service, every add is refused.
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

// The same as testing::start_service_with, but with empty overrides.
ExtensionResult<> Provider::start_service(std::shared_ptr<Provider> provider)
{
    return Service::publish(std::move(provider), {});
}

// Returns a copy of the pointer taken under the lock. The caller can keep using the hooks after
// the lock is released, even if set_stream_hooks replaces them meanwhile.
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

// m_service is moved out before stop() runs, so a second call finds it null and returns at once.
void Provider::stop_service(std::shared_ptr<Provider> const& provider)
{
    if (!provider || !provider->m_service)
        return;
    auto service = std::move(provider->m_service);
    service->stop();
}

}

namespace platform::coremedia::testing {

// Replaces the whole set of hooks. The stream consults them only when it has no live service.
void set_stream_hooks(extension::Stream& stream, StreamHooks hooks)
{
    std::lock_guard lock(stream.m_scheduled_mutex);
    stream.m_hooks = std::make_shared<StreamHooks const>(std::move(hooks));
}

extension::ExtensionResult<> start_service_with(std::shared_ptr<extension::Provider> provider, ServiceOverrides overrides)
{
    return extension::Service::publish(std::move(provider), std::move(overrides));
}

void serve_client(std::shared_ptr<extension::Provider> const& provider, UniqueFd fd) { extension::Service::serve(provider, std::move(fd)); }

}
