// The extension side of the stand-in as a video application sees it: a
// provider with a device and an output stream, read through the device interface.

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <platform/coremedia/device_interface.h>
#include <platform/coremedia/extension.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>


namespace cm = platform::coremedia;
using namespace cm::extension;
using namespace std::chrono_literals;

namespace {

// Provider callbacks that accept every client and count disconnections. Manufacturer is the only
// property offered, and it is filled only when asked for; the device's manufacturer read in the
// first test expects "Maker" from here.
class Answers final : public ProviderSource {
public:
    ExtensionResult<> connect_client(ClientRef const&) override { return {}; }
    void disconnect_client(ClientRef const&) override { ++disconnects; }
    std::set<ProviderProperty> available_properties() override { return { ProviderProperty::Manufacturer }; }
    ExtensionResult<ProviderProperties> provider_properties(std::set<ProviderProperty> const& wanted) override
    {
        ProviderProperties answer;
        if (wanted.contains(ProviderProperty::Manufacturer))
            answer.manufacturer = "Maker";
        return answer;
    }
    ExtensionResult<> set_provider_properties(ProviderProperties const&) override { return {}; }

    std::atomic<int> disconnects { 0 };
};

// Device callbacks that fill the transport type and the model only when each one is requested.
class DeviceAnswers final : public DeviceSource {
public:
    std::set<DeviceProperty> available_properties() override { return { DeviceProperty::TransportType, DeviceProperty::Model }; }
    ExtensionResult<DeviceProperties> device_properties(std::set<DeviceProperty> const& wanted) override
    {
        DeviceProperties answer;
        if (wanted.contains(DeviceProperty::TransportType))
            answer.transport_type = transport_type_virtual;
        if (wanted.contains(DeviceProperty::Model))
            answer.model = "Model";
        return answer;
    }
    ExtensionResult<> set_device_properties(DeviceProperties const&) override { return {}; }
};

// Stream callbacks with no formats. authorise decides whether a client may start, and the counters
// record each start and stop; all three are atomic so the test thread can flip and read them.
class Output final : public StreamSource {
public:
    std::vector<StreamFormat> formats() override { return {}; }
    std::set<StreamProperty> available_properties() override { return {}; }
    ExtensionResult<StreamProperties> stream_properties(std::set<StreamProperty> const&) override { return StreamProperties {}; }
    ExtensionResult<> set_stream_properties(StreamProperties const&) override { return {}; }
    bool authorized_to_start_stream(ClientRef const&) override { return authorise; }
    ExtensionResult<> start_stream() override
    {
        ++starts;
        return {};
    }
    ExtensionResult<> stop_stream() override
    {
        ++stops;
        return {};
    }

    std::atomic<bool> authorise { true };
    std::atomic<int> starts { 0 };
    std::atomic<int> stops { 0 };
};

// A failed read yields "<unreadable>", which then shows in the failed comparison's message.
std::string text(cm::ObjectId object, std::uint32_t selector) { return cm::read_string_property(object, { selector }).value_or("<unreadable>"); }

// The list length is the property's data size divided by 4. A failed size read gives an empty
// list, and the read's own result is ignored.
std::vector<cm::ObjectId> ids(cm::ObjectId object, std::uint32_t selector)
{
    auto size = cm::property_data_size(object, { selector }).value_or(0);
    std::vector<cm::ObjectId> list(size / 4);
    (void)cm::read_property_data(object, { selector }, std::as_writable_bytes(std::span(list)));
    return list;
}

// Counts the calls to the queue-altered callback that copy_buffer_queue is given.
std::atomic<int> s_altered { 0 };
void count_altered(cm::ObjectId, void*, void*) { ++s_altered; }

}

TEST(ExtensionSide, a_video_application_reads_the_device_and_receives_what_the_output_stream_sends)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    Answers answers;
    DeviceAnswers device_answers;
    Output output;
    auto provider = Provider::create(answers);
    // The identifier is given in lower case with no legacy id; the device UID is read back in
    // upper case.
    auto device = Device::create("Camera", *Uuid::parse("5b1e3c0a-6f0b-4c55-9d1a-7c11a5e0ca4e"), std::nullopt, device_answers);
    auto stream = Stream::create("Camera Output", *Uuid::parse("5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4F"), StreamDirection::Source, ClockType::HostTime, output);
    ASSERT_TRUE(device->add_stream(stream));
    EXPECT_FALSE(device->add_stream(stream)) << "a stream belongs to one device";
    ASSERT_TRUE(provider->add_device(device));
    ASSERT_TRUE(Provider::start_service(provider));
    EXPECT_FALSE(Provider::start_service(provider)) << "the service starts once";

    auto devices = ids(cm::system_object_id, cm::property_device_list);
    ASSERT_EQ(devices.size(), 1u);
    auto const d = devices[0];
    EXPECT_EQ(text(d, cm::property_device_uid), "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E") << "without a legacy id, the identifier's text";
    EXPECT_EQ(text(d, cm::property_name), "Camera");
    EXPECT_EQ(text(d, cm::property_model), "Model");
    EXPECT_EQ(text(d, cm::property_manufacturer), "Maker");
    std::uint32_t transport = 0;
    ASSERT_TRUE(cm::read_property_data(d, { cm::property_transport_type }, std::as_writable_bytes(std::span(&transport, 1))));
    EXPECT_EQ(transport, transport_type_virtual);
    auto streams = ids(d, cm::property_stream_list);
    ASSERT_EQ(streams.size(), 1u);
    auto const s = streams[0];
    std::uint32_t direction = 0;
    ASSERT_TRUE(cm::read_property_data(s, { cm::property_stream_direction }, std::as_writable_bytes(std::span(&direction, 1))));
    // A Source-direction stream reads back as direction 1.
    EXPECT_EQ(direction, 1u);
    EXPECT_FALSE(cm::read_string_property(s, { cm::four_char_code("what") })) << "an unknown property is unreadable";

    auto queue = cm::copy_buffer_queue(s, count_altered, nullptr);
    ASSERT_TRUE(queue);
    // With authorisation refused, start_stream must fail before the source's start_stream runs, so
    // starts stays 0.
    output.authorise = false;
    EXPECT_FALSE(cm::start_stream(d, s)) << "an unauthorised client cannot start";
    EXPECT_EQ(output.starts, 0);
    output.authorise = true;
    ASSERT_TRUE(cm::start_stream(d, s));
    EXPECT_EQ(output.starts, 1);

    // Each of the 4 rows is filled with row + 1, so row 3 holds 4, which the check on each
    // received sample reads.
    auto image = cm::PixelBuffer::create(64, 4, cm::pixel_format_bgra).value();
    for (std::size_t row = 0; row < 4; ++row)
        std::memset(image.base_address() + row * image.bytes_per_row(), int(row + 1), 64 * 4);
    auto format = cm::format_description_for_image_buffer(image).value();
    // The duration is 1/30, and the host clock gives the current time.
    auto sample = cm::make_ready_sample_buffer(image, format, { cm::MediaTime::make(1, 30), cm::host_clock_now(), cm::MediaTime::invalid() }).value();
    // The same buffer twice: its memory crosses once, then its id.
    stream->send_sample_buffer(sample, 0, 1);
    stream->send_sample_buffer(sample, 0, 2);
    ASSERT_TRUE(test_support::eventually([&] { return (*queue)->count().value_or(0) == 2; }));
    // The callback runs once for each enqueued sample.
    EXPECT_EQ(s_altered, 2);
    for (int i = 0; i < 2; ++i) {
        auto received = (*queue)->dequeue();
        ASSERT_TRUE(received);
        auto const& pixels = *received->image_buffer();
        // The same surface id on the receiving side shows the pixel memory was shared rather than
        // copied into a new surface.
        EXPECT_EQ(pixels.surface_id(), image.surface_id());
        EXPECT_EQ(received->timing().duration, cm::MediaTime::make(1, 30));
        EXPECT_EQ(static_cast<int>(pixels.base_address()[3 * pixels.bytes_per_row()]), 4);
    }

    ASSERT_TRUE(cm::stop_stream(d, s));
    EXPECT_EQ(output.stops, 1);
    // Sent while the stream is stopped, so it must not arrive.
    stream->send_sample_buffer(sample, 0, 3);
    // Samples travel in order: once a later one has come, the one sent while stopped would have too.
    ASSERT_TRUE(cm::start_stream(d, s));
    auto later_image = cm::PixelBuffer::create(64, 4, cm::pixel_format_bgra).value();
    stream->send_sample_buffer(cm::make_ready_sample_buffer(later_image, format, sample.timing()).value(), 0, 4);
    ASSERT_TRUE(test_support::eventually([&] { return (*queue)->count().value_or(0) >= 1; }));
    // Exactly one sample means the one sent while stopped was dropped, not merely delayed.
    EXPECT_EQ((*queue)->count().value_or(-1), 1);
    EXPECT_EQ((*queue)->dequeue()->image_buffer()->surface_id(), later_image.surface_id()) << "a stopped stream receives nothing";

    Provider::stop_service(provider);
    // count() returning no value is the failure; disconnects must then have risen exactly once.
    EXPECT_TRUE(test_support::eventually([&] { return !(*queue)->count(); })) << "the queue fails once the device has gone";
    EXPECT_EQ(answers.disconnects, 1);
}

TEST(ExtensionSide, consuming_from_a_client_that_has_not_started_completes_with_an_error)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    Answers answers;
    DeviceAnswers device_answers;
    Output sink_source;
    auto provider = Provider::create(answers);
    // An empty Uuid together with the legacy id "uid" suffices here, because this test reads no
    // device properties.
    auto device = Device::create("Camera", Uuid {}, "uid", device_answers);
    auto stream = Stream::create("Input", Uuid {}, StreamDirection::Sink, ClockType::HostTime, sink_source);
    ASSERT_TRUE(device->add_stream(stream));
    ASSERT_TRUE(provider->add_device(device));
    ASSERT_TRUE(Provider::start_service(provider));

    std::mutex mutex;
    std::optional<ExtensionError> error;
    std::atomic<bool> called { false };
    // The completion may run on another thread, so the mutex guards error and called signals that
    // it ran.
    stream->consume_sample_buffer(nullptr, [&](std::optional<cm::SampleBuffer> sample, std::uint64_t, std::uint32_t, bool, std::optional<ExtensionError> e) {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(sample);
        error = e;
        called = true;
    });
    ASSERT_TRUE(test_support::eventually([&] { return called.load(); }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(error);
    Provider::stop_service(provider);
}

namespace {
// A sink source that asks for the first sample from within its start, as the
// camera's does by posting to its queue: the session must already count as started.
class ConsumingSink final : public StreamSource {
public:
    // The buffers the test enqueues: a sink stream takes only its own formats.
    std::vector<StreamFormat> formats() override
    {
        // A single 64x4 BGRA format at 1/30, matching the buffer the test enqueues, so the sink
        // stream accepts it.
        return { StreamFormat { cm::VideoFormatDescription { cm::pixel_format_bgra, 64, 4 }, cm::MediaTime::make(1, 30), cm::MediaTime::make(1, 30), {} } };
    }
    std::set<StreamProperty> available_properties() override { return {}; }
    ExtensionResult<StreamProperties> stream_properties(std::set<StreamProperty> const&) override { return StreamProperties {}; }
    ExtensionResult<> set_stream_properties(StreamProperties const&) override { return {}; }
    bool authorized_to_start_stream(ClientRef const& starting) override
    {
        // Saved so that start_stream can ask for a sample on behalf of the starting client.
        client = starting;
        return true;
    }
    ExtensionResult<> start_stream() override
    {
        // The request is made inside start; outcome records "sample" or "error" followed by the
        // error text.
        stream->consume_sample_buffer(client, [this](std::optional<cm::SampleBuffer> sample, std::uint64_t, std::uint32_t, bool, std::optional<ExtensionError> e) {
            std::lock_guard lock(mutex);
            outcome = sample ? "sample" : "error " + (e ? e->text() : std::string("none"));
        });
        return {};
    }
    ExtensionResult<> stop_stream() override { return {}; }

    // Set by the test after Stream::create, which needs this source first; start_stream uses it.
    std::shared_ptr<Stream> stream;
    ClientRef client;
    std::mutex mutex;
    std::optional<std::string> outcome;
};
}

TEST(ExtensionSide, a_consume_asked_for_while_the_sink_starts_waits_for_the_first_sample)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    Answers answers;
    DeviceAnswers device_answers;
    ConsumingSink sink_source;
    auto provider = Provider::create(answers);
    auto device = Device::create("Camera", Uuid {}, "uid", device_answers);
    sink_source.stream = Stream::create("Input", Uuid {}, StreamDirection::Sink, ClockType::HostTime, sink_source);
    ASSERT_TRUE(device->add_stream(sink_source.stream));
    ASSERT_TRUE(provider->add_device(device));
    ASSERT_TRUE(Provider::start_service(provider));

    auto const d = ids(cm::system_object_id, cm::property_device_list).at(0);
    auto const s = ids(d, cm::property_stream_list).at(0);
    auto queue = cm::copy_buffer_queue(s, count_altered, nullptr);
    ASSERT_TRUE(queue);
    // Starting runs ConsumingSink::start_stream, which issues the consume request before any
    // sample exists.
    ASSERT_TRUE(cm::start_stream(d, s));

    auto image = cm::PixelBuffer::create(64, 4, cm::pixel_format_bgra).value();
    auto format = cm::format_description_for_image_buffer(image).value();
    // Enqueued from the application side into the sink stream. It must satisfy the pending request
    // instead of that request completing with an error.
    ASSERT_TRUE((*queue)->enqueue(cm::make_ready_sample_buffer(image, format, { cm::MediaTime::make(1, 30), cm::host_clock_now(), cm::MediaTime::invalid() }).value()));
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(sink_source.mutex);
        return sink_source.outcome.has_value();
    }));
    std::lock_guard lock(sink_source.mutex);
    EXPECT_EQ(sink_source.outcome, "sample");
    Provider::stop_service(provider);
}
