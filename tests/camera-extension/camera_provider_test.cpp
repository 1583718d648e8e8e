/*
 * Tests a camera extension's provider, device and two streams by running them on a manual dispatch
 * queue whose clock, wall clock and timers move only when the test advances them. The Camera
 * fixture builds a ProviderSource over that queue, hooks the source stream's send to record each
 * outgoing sample, and hooks the sink stream's consume to record each request with its completion.
 * It also collects every log line through an observer. Tests start and stop streams, then run the
 * queue's pending work so the posted changes land before device fields such as sourceClients,
 * timer, latest and sinkClient are checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <camera-extension/CameraProvider.h>
#include <platform/coremedia/testing.h>
#include <platform/dispatch/manual.h>
#include <platform/dispatch/unified_log.h>

using namespace std::chrono_literals;
using namespace io_quillane_desktop_camera;
using platform::dispatch::ManualQueue;
using extension::DeviceProperty;
using extension::ProviderProperty;
using extension::StreamProperty;

// Fontconfig keeps its configuration for the life of the process where the leak
// checker cannot see it; only our own leaks are of interest.
extern "C" char const* __lsan_default_suppressions()
{
    // The leak sanitizer reads this newline-separated list, and a leak: rule ignores leaks whose
    // allocation stack passes through the named library.
    return "leak:libfontconfig.so\n";
}

namespace {

// One frame interval as a double-valued duration, so multiples such as tick * 45 (1.5 s) are
// formed before any rounding to the queue's nanosecond duration.
constexpr auto tick = std::chrono::duration<double>(1.0 / 30);

// A minimal client whose identity is the id it is given. client_a and client_b are two separate
// instances, and the tests compare the references the extension keeps against them.
class FakeClient final : public extension::Client {
public:
    explicit FakeClient(std::uint64_t id)
        : m_id(id)
    {
    }
    std::uint64_t id() const override { return m_id; }
    int pid() const override { return 4242; }

private:
    std::uint64_t m_id;
};

// One record per sample the source stream sends. surface_id is 0 when the sample had no image
// buffer, which lets frames be told apart from the placeholder by id.
struct Sent {
    std::uint64_t surface_id;
    coremedia::SampleTiming timing;
    std::uint32_t discontinuity;
    std::uint64_t host_time_ns;
    double wall; // the wall clock when it was sent
    std::int64_t host_after_ns; // the host clock just after it was sent
};

// One sink consume request. The test later calls completion to hand a sample back, and at is the
// queue time of the request, used to check how far apart requests come.
struct ConsumeRequest {
    extension::ClientRef client;
    extension::ConsumeCompletion completion;
    platform::dispatch::TimePoint at;
};

// The extension's objects with the platform played by the test: a manual clock
// queue and wall clock, the streams' consume requests and sent samples
// recorded, the log lines collected.
class Camera : public testing::Test {
protected:
    // The observer goes in first so log lines from construction are caught, and the wall clock
    // comes before the provider because Environment takes both. The stream hooks come last because
    // they attach to streams that exist only once the provider is built.
    void SetUp() override
    {
        platform::unified_log::set_observer([this](platform::unified_log::Entry const& entry) {
            std::lock_guard lock(m_mutex);
            // A log line from any other subsystem or category fails the running test.
            EXPECT_EQ(entry.subsystem, "io.quillane.desktop.camera");
            EXPECT_EQ(entry.category, "extension");
            // The lock is needed because completions run on another thread and may log from there.
            m_log.emplace_back(entry.message);
        });
        // A small start keeps the wall clock's doubles exact at whole seconds.
        wall = queue->wall_clock(1000.0);
        // device is a raw pointer into the provider's device source, valid only while provider
        // lives.
        provider = std::make_unique<ProviderSource>(Environment { queue, wall });
        device = provider->deviceSource.get();
        platform::coremedia::testing::set_stream_hooks(*device->source->stream, {
            .consume = nullptr,
            .send = [this](coremedia::SampleBuffer const& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns) {
                // The wall clock and host clock are read at the moment of sending, so tests can
                // measure a frame's age and check its presentation time against the host clock.
                sent.push_back({ sample.image_buffer() ? sample.image_buffer()->surface_id() : 0, sample.timing(), discontinuity, host_time_ns, wall(),
                    coremedia::host_clock_now().value });
            },
        });
        // The consume hook only records the request; nothing is completed until a test calls
        // complete.
        platform::coremedia::testing::set_stream_hooks(*device->sink->stream, {
            .consume = [this](extension::ClientRef const& client, extension::ConsumeCompletion completion) {
                std::lock_guard lock(m_mutex);
                requests.push_back({ client, std::move(completion), queue->now() });
            },
            .send = nullptr,
        });
    }

    void TearDown() override
    {
        // Clearing the observer stops later log entries from reaching a lambda that captured this
        // fixture.
        platform::unified_log::set_observer({});
        // Posted work holds the device source, which holds the queue.
        queue->drop_pending();
    }

    // Far enough for the timer's n-th deadline, which is rounded to the nanosecond.
    void advance_ticks(int ticks) { queue->advance(std::chrono::ceil<platform::dispatch::Duration>(tick * ticks)); }

    // Returns a copy taken under the lock, so callers never read m_log while another thread
    // appends.
    std::vector<std::string> log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    std::size_t request_count() const
    {
        std::lock_guard lock(m_mutex);
        return requests.size();
    }

    // A fresh output-sized BGRA buffer. Tests rely on its surface id differing from the
    // placeholder's and from earlier frames.
    coremedia::PixelBuffer frame() { return coremedia::PixelBuffer::create(OUTPUT_WIDTH, OUTPUT_HEIGHT, coremedia::pixel_format_bgra).value(); }

    // The sample carries FRAME_DURATION, a presentation time of the host clock now and an invalid
    // decode time.
    coremedia::SampleBuffer sample_of(coremedia::PixelBuffer const& image)
    {
        auto description = coremedia::format_description_for_image_buffer(image).value();
        return coremedia::make_ready_sample_buffer(image, description,
            { FRAME_DURATION, coremedia::host_clock_now(), coremedia::MediaTime::invalid() }).value();
    }

    // Completes the newest consume request, as the platform does on a thread of its own.
    void complete(std::optional<coremedia::SampleBuffer> sample, std::uint64_t sequence, std::optional<extension::ExtensionError> error = std::nullopt)
    {
        // The completion is copied out and the lock released before it runs, so anything it
        // reaches that takes m_mutex, such as the log observer, does not block on this thread.
        extension::ConsumeCompletion completion;
        {
            std::lock_guard lock(m_mutex);
            // A failed ASSERT returns from this helper only; the calling test goes on.
            ASSERT_FALSE(requests.empty());
            completion = requests.back().completion;
        }
        // Joining at once means the completion has finished when complete returns, and the
        // references captured by the lambda outlive it. Whatever the completion posts is still
        // waiting in the queue for the caller's run_pending.
        std::thread([&] { completion(std::move(sample), sequence, 0, false, std::move(error)); }).join();
    }

    // The platform starts a client's sink stream: authorisation, then the start.
    void start_sink(extension::ClientRef const& client)
    {
        // A sink start without an earlier authorisation is refused, so the order here matters.
        ASSERT_TRUE(device->sink->authorized_to_start_stream(client));
        ASSERT_TRUE(device->sink->start_stream());
        // Running the posted start is what sets sinkClient and makes the first consume request.
        queue->run_pending();
    }

    // The surface id every tick sends while there is no fresh sink frame.
    std::uint64_t placeholder_id() const { return device->placeholder->surface_id(); }

    // Created as a member initialiser, so it exists before SetUp hands it to the wall clock and
    // the provider.
    std::shared_ptr<ManualQueue> queue = ManualQueue::create("io.quillane.camera.clock");
    platform::dispatch::WallClock wall;
    std::unique_ptr<ProviderSource> provider;
    DeviceSource* device { nullptr };
    std::vector<Sent> sent;
    std::vector<ConsumeRequest> requests; // under m_mutex
    // Two separate clients with ids 1 and 2.
    extension::ClientRef client_a = std::make_shared<FakeClient>(1);
    extension::ClientRef client_b = std::make_shared<FakeClient>(2);

private:
    // Mutable so the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
};

}

// Properties come back only when asked for. An empty request still succeeds but leaves every field
// empty.
TEST_F(Camera, provider_and_device_answer_only_the_properties_asked_for)
{
    EXPECT_EQ(provider->available_properties(), std::set { ProviderProperty::Manufacturer });
    struct ProviderCase {
        std::set<ProviderProperty> requested;
        std::optional<std::string> manufacturer;
    };
    for (auto const& c : { ProviderCase { {}, std::nullopt }, ProviderCase { { ProviderProperty::Manufacturer }, "Zelvora" } }) {
        SCOPED_TRACE(c.requested.size());
        auto answer = provider->provider_properties(c.requested);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->manufacturer, c.manufacturer);
    }

    EXPECT_EQ(device->available_properties(), (std::set { DeviceProperty::TransportType, DeviceProperty::Model }));
    struct DeviceCase {
        std::set<DeviceProperty> requested;
        std::optional<std::uint32_t> transport_type;
        std::optional<std::string> model;
        char const* why;
    };
    // Each row asks for a subset. Only the properties in the request are filled, each with a fixed
    // value.
    DeviceCase const cases[] = {
        { {}, std::nullopt, std::nullopt, "nothing asked" },
        { { DeviceProperty::TransportType }, 0x76697274, std::nullopt, "transport type alone: virtual" },
        { { DeviceProperty::Model }, std::nullopt, "Zelvora Camera", "model alone" },
        { { DeviceProperty::TransportType, DeviceProperty::Model }, 0x76697274, "Zelvora Camera", "both" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto answer = device->device_properties(c.requested);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->transport_type, c.transport_type);
        EXPECT_EQ(answer->model, c.model);
    }
}

// The source lists two properties and the sink six, yet neither fills more than four.
TEST_F(Camera, streams_answer_their_format_and_only_the_properties_asked_for)
{
    using enum StreamProperty;
    std::set const every { ActiveFormatIndex, FrameDuration, SinkBufferQueueSize, SinkBuffersRequiredForStartup, SinkBufferUnderrunCount, SinkEndOfData };
    EXPECT_EQ(device->source->available_properties(), (std::set { ActiveFormatIndex, FrameDuration }));
    EXPECT_EQ(device->sink->available_properties(), every);

    struct Expected {
        std::optional<std::uint32_t> active_format_index;
        std::optional<coremedia::MediaTime> frame_duration;
        std::optional<std::uint32_t> sink_buffer_queue_size;
        std::optional<std::uint32_t> sink_buffers_required_for_startup;
    };
    struct Case {
        extension::StreamSource* stream;
        std::set<StreamProperty> requested;
        Expected expected;
        char const* why;
    };
    auto const none = std::nullopt;
    auto const duration = FRAME_DURATION;
    // Asked for every property, the source still fills only its own two. The sink fills four and
    // leaves underrun count and end of data empty, as the two checks after the table show for
    // every row.
    Case const cases[] = {
        { device->source.get(), {}, { none, none, none, none }, "source: nothing asked" },
        { device->source.get(), { ActiveFormatIndex }, { 0, none, none, none }, "source: format index" },
        { device->source.get(), { FrameDuration }, { none, duration, none, none }, "source: frame duration" },
        { device->source.get(), every, { 0, duration, none, none }, "source: sink properties are not its own" },
        { device->sink.get(), {}, { none, none, none, none }, "sink: nothing asked" },
        { device->sink.get(), { SinkBufferQueueSize }, { none, none, 2, none }, "sink: queue size" },
        { device->sink.get(), { SinkBuffersRequiredForStartup, FrameDuration }, { none, duration, none, 1 }, "sink: buffers for start-up and duration" },
        { device->sink.get(), every, { 0, duration, 2, 1 }, "sink: underrun count and end of data are listed but never answered" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto answer = c.stream->stream_properties(c.requested);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->active_format_index, c.expected.active_format_index);
        EXPECT_EQ(answer->frame_duration, c.expected.frame_duration);
        EXPECT_EQ(answer->sink_buffer_queue_size, c.expected.sink_buffer_queue_size);
        EXPECT_EQ(answer->sink_buffers_required_for_startup, c.expected.sink_buffers_required_for_startup);
        EXPECT_EQ(answer->sink_buffer_underrun_count, std::nullopt);
        EXPECT_EQ(answer->sink_end_of_data, std::nullopt);
    }

    // Both streams offer exactly one format, with the same description and a fixed 1/30 s minimum
    // and maximum duration. The list of discrete durations is empty.
    for (auto* stream : { static_cast<extension::StreamSource*>(device->source.get()), static_cast<extension::StreamSource*>(device->sink.get()) }) {
        auto const formats = stream->formats();
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0].format_description, (coremedia::VideoFormatDescription { 0x42475241, 1280, 720 }));
        EXPECT_EQ(formats[0].min_frame_duration, coremedia::MediaTime::make(1, 30));
        EXPECT_EQ(formats[0].max_frame_duration, coremedia::MediaTime::make(1, 30));
        EXPECT_TRUE(formats[0].valid_frame_durations.empty());
    }
}

TEST_F(Camera, device_is_published_with_the_contract_identity_and_its_output_stream_first)
{
    // The provider publishes exactly one device, and its name and ids are fixed strings.
    auto const& devices = provider->provider->devices();
    ASSERT_EQ(devices.size(), 1u);
    auto const& published = *devices[0];
    EXPECT_EQ(published.localized_name(), "Zelvora Camera");
    EXPECT_EQ(published.device_id().text(), "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E");
    EXPECT_EQ(published.legacy_device_id(), "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E");

    // The output (source) stream comes first and the input (sink) stream second, each with its own
    // id.
    auto const& streams = published.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->localized_name(), "Zelvora Camera");
    EXPECT_EQ(streams[0]->stream_id().text(), "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4F");
    EXPECT_EQ(streams[0]->direction(), extension::StreamDirection::Source);
    EXPECT_EQ(streams[1]->localized_name(), "Zelvora Camera Input");
    EXPECT_EQ(streams[1]->stream_id().text(), "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA50");
    EXPECT_EQ(streams[1]->direction(), extension::StreamDirection::Sink);

    // The placeholder image is built along with the device, at the output size and in BGRA.
    ASSERT_TRUE(device->placeholder);
    EXPECT_EQ(device->placeholder->width(), 1280);
    EXPECT_EQ(device->placeholder->height(), 720);
    EXPECT_EQ(device->placeholder->pixel_format(), coremedia::pixel_format_bgra);
}

TEST_F(Camera, setting_properties_reports_success_and_changes_no_later_answer)
{
    // Every setter reports success, but the later reads show that none of the new values is kept.
    EXPECT_TRUE(provider->set_provider_properties({ .manufacturer = "Someone Else" }));
    EXPECT_TRUE(device->set_device_properties({ .transport_type = 0x6275696c, .model = "Other" }));
    extension::StreamProperties changes;
    changes.active_format_index = 3;
    changes.frame_duration = coremedia::MediaTime::make(1, 60);
    changes.sink_buffer_queue_size = 9;
    EXPECT_TRUE(device->source->set_stream_properties(changes));
    EXPECT_TRUE(device->sink->set_stream_properties(changes));

    // The answers are the same constants as before the setters ran.
    EXPECT_EQ(provider->provider_properties({ ProviderProperty::Manufacturer })->manufacturer, "Zelvora");
    auto const answer = device->device_properties({ DeviceProperty::TransportType, DeviceProperty::Model });
    EXPECT_EQ(answer->transport_type, 0x76697274u);
    EXPECT_EQ(answer->model, "Zelvora Camera");
    for (auto* stream : { static_cast<extension::StreamSource*>(device->source.get()), static_cast<extension::StreamSource*>(device->sink.get()) }) {
        auto const properties = stream->stream_properties({ StreamProperty::ActiveFormatIndex, StreamProperty::FrameDuration });
        EXPECT_EQ(properties->active_format_index, 0u);
        EXPECT_EQ(properties->frame_duration, coremedia::MediaTime::make(1, 30));
    }
    EXPECT_EQ(device->sink->stream_properties({ StreamProperty::SinkBufferQueueSize })->sink_buffer_queue_size, 2u);
}

// Every connection is accepted. Disconnecting client_a does not take away its right to start the
// output stream.
TEST_F(Camera, every_client_is_accepted_and_may_start_the_output_stream)
{
    EXPECT_TRUE(provider->connect_client(client_a));
    EXPECT_TRUE(provider->connect_client(client_b));
    provider->disconnect_client(client_a);
    EXPECT_TRUE(device->source->authorized_to_start_stream(client_a));
    EXPECT_TRUE(device->source->authorized_to_start_stream(client_b));
}

TEST_F(Camera, sink_start_needs_an_authorisation_once_and_the_client_is_kept_after_stops)
{
    // Without an earlier authorisation, the start fails at once with the extension's error domain
    // and code 1.
    auto refused = device->sink->start_stream();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, "QuillaneCamera");
    EXPECT_EQ(refused.error().code, 1);
    // With nothing posted, running the queue changes nothing: no log line and no consume request.
    EXPECT_FALSE(queue->has_pending()) << "a refused start posts nothing";
    queue->run_pending();
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(request_count(), 0u);

    start_sink(client_a);
    EXPECT_EQ(device->sinkClient, client_a);
    ASSERT_EQ(request_count(), 1u);
    EXPECT_EQ(requests[0].client, client_a);

    // A stop clears sinkClient, yet a new start needs no new authorisation. Two rounds show the
    // stored client is reused each time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(device->sink->stop_stream());
        queue->run_pending();
        EXPECT_FALSE(device->sinkClient);
        ASSERT_TRUE(device->sink->start_stream()) << "the stored client still authorises the start";
        queue->run_pending();
        EXPECT_EQ(device->sinkClient, client_a);
    }
    // Each start and each stop logs exactly one line, in order.
    EXPECT_EQ(log(), (std::vector<std::string> { "sink started", "sink stopped", "sink started", "sink stopped", "sink started" }));

    // A later authorisation replaces the stored client.
    ASSERT_TRUE(device->sink->authorized_to_start_stream(client_b));
    ASSERT_TRUE(device->sink->start_stream());
    queue->run_pending();
    EXPECT_EQ(device->sinkClient, client_b);
    EXPECT_EQ(requests.back().client, client_b);
}

TEST_F(Camera, output_runs_from_the_first_source_start_until_the_last_stop)
{
    // Two starts from the output side are counted, but only one timer is made.
    ASSERT_TRUE(device->source->start_stream());
    ASSERT_TRUE(device->source->start_stream());
    queue->run_pending();
    EXPECT_EQ(device->sourceClients, 2);
    ASSERT_TRUE(device->timer);
    // The timer is given 2 ms of leeway.
    EXPECT_EQ(device->timer->leeway(), 2ms);
    // Starting the timer sends one frame at once. After 30 more ticks there are 31 samples.
    EXPECT_EQ(sent.size(), 1u) << "the first tick is at once";

    advance_ticks(30);
    EXPECT_EQ(sent.size(), 31u) << "one frame every 1/30 s";

    ASSERT_TRUE(device->source->stop_stream());
    queue->run_pending();
    EXPECT_EQ(device->sourceClients, 1);
    EXPECT_TRUE(device->timer);
    // With one client left, three more ticks give 34 samples.
    advance_ticks(3);
    EXPECT_EQ(sent.size(), 34u) << "still running for the other client";

    ASSERT_TRUE(device->source->stop_stream());
    queue->run_pending();
    EXPECT_EQ(device->sourceClients, 0);
    // At a count of zero the timer is dropped. The log holds one start and one stop even though
    // there were two of each, so only the moves between idle and running are logged.
    EXPECT_FALSE(device->timer);
    advance_ticks(30);
    EXPECT_EQ(sent.size(), 34u) << "idle sends nothing";
    EXPECT_EQ(log(), (std::vector<std::string> { "source started", "source stopped" }));

    // Each frame's timing comes from the host clock at its tick.
    for (auto const& s : sent) {
        EXPECT_EQ(s.timing.duration, coremedia::MediaTime::make(1, 30));
        EXPECT_FALSE(s.timing.decode_time.valid);
        EXPECT_EQ(s.discontinuity, 0u);
        ASSERT_TRUE(s.timing.presentation_time.valid);
        // host_time_ns is the presentation time in seconds times 1e9, truncated, and the
        // presentation time is never after the host clock read just after the send.
        EXPECT_EQ(s.host_time_ns, std::uint64_t(s.timing.presentation_time.seconds() * 1e9));
        EXPECT_LE(s.timing.presentation_time.value, s.host_after_ns);
    }
    // Presentation times grow over the run.
    EXPECT_LT(sent.front().timing.presentation_time.value, sent.back().timing.presentation_time.value);
}

TEST_F(Camera, a_stop_without_a_start_stays_idle_and_says_so)
{
    // Stopping while idle leaves the count at zero and still logs "source stopped".
    ASSERT_TRUE(device->source->stop_stream());
    queue->run_pending();
    EXPECT_EQ(device->sourceClients, 0);
    EXPECT_FALSE(device->timer);
    EXPECT_EQ(log(), std::vector<std::string> { "source stopped" });

    // The count never goes below zero: one start is running again.
    ASSERT_TRUE(device->source->start_stream());
    queue->run_pending();
    EXPECT_EQ(device->sourceClients, 1);
    EXPECT_TRUE(device->timer);
}

// The sink is running but no request has been completed, so the immediate tick and the ten that
// follow (11 samples) all carry the placeholder.
TEST_F(Camera, ticks_send_the_placeholder_until_a_sink_frame_comes)
{
    ASSERT_TRUE(device->source->start_stream());
    start_sink(client_a);
    advance_ticks(10);
    ASSERT_EQ(sent.size(), 11u);
    for (auto const& s : sent)
        EXPECT_EQ(s.surface_id, placeholder_id());
}

TEST_F(Camera, a_sink_frame_is_resent_while_younger_than_one_second)
{
    ASSERT_TRUE(device->source->start_stream());
    start_sink(client_a);
    advance_ticks(2);
    auto const persona = frame();
    // The wall clock moves only when the queue advances, so the value read here is the time at
    // which run_pending stores the frame.
    double const received_at = wall();
    complete(sample_of(persona), 7);
    queue->run_pending();
    ASSERT_TRUE(device->latest);
    // latest is the very same surface, not a copy, and latestAt is the wall time it arrived.
    EXPECT_EQ(device->latest->surface_id(), persona.surface_id()) << "kept by reference";
    EXPECT_EQ(device->latestAt, received_at);

    // The sink stream records the scheduled output with the sample's sequence number, 7, and a
    // host time no later than now.
    auto const scheduled = extension::last_scheduled_output(*device->sink->stream);
    ASSERT_TRUE(scheduled);
    EXPECT_EQ(scheduled->sequence_number, 7u);
    EXPECT_LE(scheduled->host_time_ns, std::uint64_t(coremedia::host_clock_now().value));

    std::size_t const before = sent.size();
    // 45 ticks cover about 1.5 s. Sends until the frame is about a second old carry it, and later
    // ones the placeholder.
    advance_ticks(45);
    bool resent_at_half_a_second = false;
    for (std::size_t i = before; i < sent.size(); ++i) {
        double const age = sent[i].wall - received_at;
        SCOPED_TRACE(age);
        EXPECT_EQ(sent[i].surface_id, age < 1.0 ? persona.surface_id() : placeholder_id());
        // This flag shows the frame really is resent halfway through its life, not only on the
        // first tick after it arrived.
        resent_at_half_a_second |= age >= 0.5 && age < 1.0 && sent[i].surface_id == persona.surface_id();
    }
    EXPECT_TRUE(resent_at_half_a_second);
    EXPECT_EQ(sent.back().surface_id, placeholder_id());
}

// A frame counts as fresh only while its age is below one second, and the two cases sit either
// side of that boundary.
TEST_F(Camera, a_frame_exactly_one_second_old_is_not_fresh)
{
    struct Case {
        platform::dispatch::Duration age;
        bool fresh;
    };
    // Exactly 1.0 first, while the wall clock's doubles are whole seconds.
    for (auto const& c : { Case { 1000ms, false }, Case { 999ms, true } }) {
        SCOPED_TRACE(c.age.count());
        start_sink(client_a);
        auto const persona = frame();
        complete(sample_of(persona), 1);
        queue->run_pending();
        queue->advance(c.age);
        // The first tick comes as the output starts, exactly `age` after the frame.
        ASSERT_TRUE(device->source->start_stream());
        queue->run_pending();
        ASSERT_FALSE(sent.empty());
        // NEAR because 1001.999 - 1001.0 is not exactly 0.999 as doubles.
        if (c.fresh)
            EXPECT_NEAR(wall() - device->latestAt, 0.999, 1e-9);
        else
            EXPECT_EQ(wall() - device->latestAt, 1.0);
        EXPECT_EQ(sent.back().surface_id, c.fresh ? persona.surface_id() : placeholder_id());
        // Both stops bring the count back to zero and drop latest, so the next case starts with no
        // timer and no frame.
        ASSERT_TRUE(device->source->stop_stream());
        ASSERT_TRUE(device->sink->stop_stream());
        queue->run_pending();
    }
}

// Stopping the sink throws the frame away at once, so the next tick sends the placeholder even
// though the frame is still young.
TEST_F(Camera, stopping_the_sink_gives_the_placeholder_at_the_next_tick)
{
    ASSERT_TRUE(device->source->start_stream());
    start_sink(client_a);
    auto const persona = frame();
    complete(sample_of(persona), 1);
    queue->run_pending();
    advance_ticks(1);
    EXPECT_EQ(sent.back().surface_id, persona.surface_id());

    ASSERT_TRUE(device->sink->stop_stream());
    queue->run_pending();
    EXPECT_FALSE(device->latest);
    EXPECT_FALSE(device->sinkClient);
    advance_ticks(1);
    EXPECT_EQ(sent.back().surface_id, placeholder_id());
}

// After a success the next request is posted right away; after an error it is posted one tick
// later.
TEST_F(Camera, consume_requests_follow_at_once_after_success_and_one_interval_after_an_error)
{
    start_sink(client_a);
    ASSERT_EQ(request_count(), 1u);

    complete(sample_of(frame()), 1);
    queue->run_pending();
    ASSERT_EQ(request_count(), 2u) << "the next request at once after a success";
    // Both requests carry the same time because the queue did not advance between them.
    EXPECT_EQ(requests[1].at, requests[0].at);

    auto const with_error = frame();
    // An error that comes with a buffer still replaces latest and still records scheduled output,
    // here with sequence 2.
    complete(sample_of(with_error), 2, extension::ExtensionError { "coremedia", 1, "the client's stream is not started" });
    queue->run_pending();
    EXPECT_EQ(request_count(), 2u) << "no request at once after an error";
    ASSERT_TRUE(device->latest);
    EXPECT_EQ(device->latest->surface_id(), with_error.surface_id()) << "a buffer that came with the error is still used";

    // The retry delay is the tick rounded to the nanosecond: 1/30 s is 33,333,333.3 ns, which
    // rounds to 33,333,333 ns. One nanosecond short there is no retry; the last nanosecond brings
    // it.
    queue->advance(std::chrono::round<platform::dispatch::Duration>(tick) - 1ns);
    EXPECT_EQ(request_count(), 2u);
    queue->advance(1ns);
    ASSERT_EQ(request_count(), 3u) << "the retry 1/30 s after the error";

    // A sample without an image buffer is dropped; consumption goes on at once.
    auto const kept = device->latest->surface_id();
    // A sample with no image leaves latest and the scheduled sequence (still 2) untouched, but the
    // next request still follows at once.
    complete(coremedia::SampleBuffer(std::nullopt, {}, {}), 3);
    queue->run_pending();
    EXPECT_EQ(request_count(), 4u);
    EXPECT_EQ(device->latest->surface_id(), kept);
    EXPECT_EQ(extension::last_scheduled_output(*device->sink->stream)->sequence_number, 2u);
}

TEST_F(Camera, an_outstanding_request_after_a_sink_stop_still_delivers_and_then_the_chain_ends)
{
    // The request made at the start is still open when the sink stops.
    start_sink(client_a);
    ASSERT_TRUE(device->sink->stop_stream());
    queue->run_pending();
    auto const late = frame();
    complete(sample_of(late), 1);
    queue->run_pending();
    ASSERT_TRUE(device->latest);
    // The late completion still becomes latest. No further request follows, even after three
    // ticks, so the chain of requests stops with it.
    EXPECT_EQ(device->latest->surface_id(), late.surface_id());
    advance_ticks(3);
    EXPECT_EQ(request_count(), 1u);
}

TEST_F(Camera, completions_and_ticks_after_the_device_source_is_gone_do_nothing)
{
    ASSERT_TRUE(device->source->start_stream());
    start_sink(client_a);
    extension::ConsumeCompletion completion = requests.back().completion;
    auto const before = sent.size();
    // Dropping posted work first means the reset is what ends the device source's life.
    queue->drop_pending();
    provider.reset();
    device = nullptr;
    // Called straight from the test thread after the device source is gone. It posts nothing, and
    // advancing a second sends no frames.
    completion(std::nullopt, 1, 0, false, std::nullopt);
    EXPECT_FALSE(queue->has_pending());
    queue->advance(1s);
    EXPECT_EQ(sent.size(), before);
}

TEST(CameraPlaceholder, is_drawn_once_into_a_shared_pixel_buffer)
{
    // Builds the placeholder on its own, outside any device.
    auto buffer = makePlaceholder(OUTPUT_WIDTH, OUTPUT_HEIGHT);
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ(buffer->width(), 1280);
    EXPECT_EQ(buffer->height(), 720);
    EXPECT_EQ(buffer->pixel_format(), coremedia::pixel_format_bgra);
    // The pixels can be read only while the base address is locked; it is unlocked once the checks
    // are done.
    ASSERT_TRUE(buffer->lock_base_address());
    auto const* pixels = reinterpret_cast<unsigned char const*>(buffer->base_address());
    // The bottom-left corner (the last row in memory) is the dark background, opaque.
    auto const* corner = pixels + buffer->bytes_per_row() * 719;
    // In BGRA, byte 0 of a pixel is blue and byte 3 is alpha, so this checks a dark, fully opaque
    // pixel.
    EXPECT_LT(corner[0], 16);
    EXPECT_EQ(corner[3], 255);
    buffer->unlock_base_address();
}
