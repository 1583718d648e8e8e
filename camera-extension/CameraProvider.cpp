/*
 * Draws the placeholder frame (flat background, ring, dot and two centred lines of text) into a
 * BGRA pixel buffer with cairo and pango, and serves a virtual camera with one output (source)
 * stream and one input (sink) stream. extension_main builds ProviderSource, which builds the
 * shared DeviceSource; that in turn builds the format, the placeholder and both streams, and
 * aborts if any step fails. Stream start and stop calls only post work onto the device's serial
 * queue, so the device's counters, timer, sink client and latest frame are changed from jobs on
 * that queue. While the source runs, a timer calls emitFrame every FRAME_INTERVAL, which sends the
 * last input frame if it is under a second old and the placeholder otherwise. While the sink runs,
 * consumeNext and handleSinkBuffer call each other to take input frames one at a time.
 */
#include <camera-extension/CameraProvider.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <utility>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

namespace io_quillane_desktop_camera {

namespace {

// Deleter that binds a C free function as a template argument, so each handle below frees its
// object at scope exit, early error returns included, and handles declared later are freed first.
template<auto destroy>
struct Destroyer {
    template<typename T>
    void operator()(T* handle) const { destroy(handle); }
};

using SurfaceHandle = std::unique_ptr<cairo_surface_t, Destroyer<cairo_surface_destroy>>;
using ContextHandle = std::unique_ptr<cairo_t, Destroyer<cairo_destroy>>;
using LayoutHandle = std::unique_ptr<PangoLayout, Destroyer<g_object_unref>>;
using FontHandle = std::unique_ptr<PangoFontDescription, Destroyer<pango_font_description_free>>;
using AttributesHandle = std::unique_ptr<PangoAttrList, Destroyer<pango_attr_list_unref>>;
using PatternHandle = std::unique_ptr<FcPattern, Destroyer<FcPatternDestroy>>;

// Size is in device pixels, which draw_line turns into an absolute Pango size.
struct Font {
    char const* family;
    PangoWeight weight;
    double size;
};

// The named face when fontconfig has it, else the system font at the same size and the given weight.
Font choose_font(double size, PangoWeight fallback_weight)
{
    // When the named face is found, the fallback weight is ignored, so the title is then drawn at
    // normal weight rather than semibold.
    if (font_family_available("Inter"))
        return { "Inter", PANGO_WEIGHT_NORMAL, size };
    return { "system-ui", fallback_weight, size };
}

// Cairo turns a colour into 8-bit channels by truncating its 16-bit form; giving
// it the nearest 8-bit value makes every channel the rounded exact one.
void set_source(cairo_t* context, Rgb colour)
{
    // Worked case: 0.5 gives 127.5, which std::round turns into 128, so cairo receives 128/255 and
    // stores channel value 128.
    auto const nearest = [](double channel) { return std::round(channel * 255) / 255; };
    cairo_set_source_rgb(context, nearest(colour.red), nearest(colour.green), nearest(colour.blue));
}

// One line of text, centred across `width` by its measured width, with its
// baseline at `baseline` (cairo's y, downward).
void draw_line(cairo_t* context, std::string_view text, Font font, Rgb colour, double kerning, int width, double baseline)
{
    // The layout takes its font options and transform from the cairo context; the handle releases
    // it when the function returns.
    LayoutHandle const layout(pango_cairo_create_layout(context));
    // Positions as laid out, not snapped to whole pixels, so the measured width is the drawn one.
    pango_context_set_round_glyph_positions(pango_layout_get_context(layout.get()), FALSE);
    // Needed after the rounding setting is changed on the layout's context, so that the layout
    // takes it up before measuring.
    pango_layout_context_changed(layout.get());

    FontHandle const description(pango_font_description_new());
    pango_font_description_set_family(description.get(), font.family);
    pango_font_description_set_weight(description.get(), font.weight);
    // PANGO_SCALE is 1024 units per pixel, so the 44 px title becomes 45056.
    pango_font_description_set_absolute_size(description.get(), font.size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), description.get());

    AttributesHandle const attributes(pango_attr_list_new());
    // The title's spacing is -0.017 x 44 = -0.748 px, which becomes -765.952 units and rounds to
    // -766; a negative value draws the letters closer together.
    pango_attr_list_insert(attributes.get(), pango_attr_letter_spacing_new(static_cast<int>(std::lround(kerning * PANGO_SCALE))));
    pango_layout_set_attributes(layout.get(), attributes.get());
    // The length is passed explicitly because a string_view need not end in a NUL.
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));

    // No width is set on the layout, so it never wraps; only the first line is drawn, and text
    // after a newline would be dropped.
    auto* const line = pango_layout_get_line_readonly(layout.get(), 0);
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    // Logical width in Pango units converted back to pixels, with the letter spacing included.
    double const measured = static_cast<double>(logical.width) / PANGO_SCALE;

    set_source(context, colour);
    // Worked case: a 400 px line on a 1280 px surface starts at x = 440; the line's baseline sits
    // at the current point.
    cairo_move_to(context, (width - measured) * 0.5, baseline);
    pango_cairo_show_layout_line(context, line);
}

}

// Standard six-sector HSB to RGB conversion, with every input and output in 0 to 1. Worked case:
// hue 0.5, saturation 1, brightness 1 gives sector 3 with fraction 0, so p = 0 and q = 1, and the
// result is {0, 1, 1}. Zero or negative saturation returns a grey at the given brightness.
Rgb rgb_from_hsb(double hue, double saturation, double brightness)
{
    if (saturation <= 0)
        return { brightness, brightness, brightness };
    double sector = hue * 6;
    // Any hue at or past 1 wraps to sector 0, so hue 1.0 gives the same colour as hue 0.
    if (sector >= 6)
        sector = 0;
    double const whole = std::floor(sector);
    double const fraction = sector - whole;
    double const p = brightness * (1 - saturation);
    double const q = brightness * (1 - saturation * fraction);
    double const t = brightness * (1 - saturation * (1 - fraction));
    switch (static_cast<int>(whole)) {
    case 0:
        return { brightness, t, p };
    case 1:
        return { q, brightness, p };
    case 2:
        return { p, brightness, t };
    case 3:
        return { p, q, brightness };
    case 4:
        return { t, p, brightness };
    // Sector 5, the last sixth of the hue range, lands here.
    default:
        return { brightness, p, q };
    }
}

// fontconfig returns its best match after the usual substitutions, and that match may belong to
// another family, so the matched font's family names are compared with the one asked for, ignoring
// case.
bool font_family_available(char const* family)
{
    PatternHandle const pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<FcChar8 const*>(family));
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result;
    PatternHandle const match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match)
        return false;
    FcChar8* found = nullptr;
    // A matched font can carry several family names; a match at any index counts.
    for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &found) == FcResultMatch; ++i) {
        if (FcStrCmpIgnoreCase(found, reinterpret_cast<FcChar8 const*>(family)) == 0)
            return true;
    }
    return false;
}

// Draws in place into the caller's memory, and returns a failure without drawing when there are no
// pixels or the stride cannot hold a row. Worked case: width 1280 needs at least 5120 bytes per
// row; a stride of 5122 is refused because it is not a multiple of 4. The INT_MAX bound exists
// because cairo takes the stride as an int.
platform::Result<void> draw_placeholder(unsigned char* base, std::size_t bytes_per_row, int width, int height)
{
    if (!base || width <= 0 || height <= 0)
        return platform::fail("placeholder: no pixels to draw into ({} x {})", width, height);
    std::size_t const row_bytes = static_cast<std::size_t>(width) * 4;
    if (bytes_per_row < row_bytes || bytes_per_row % 4 != 0 || bytes_per_row > INT_MAX)
        return platform::fail("placeholder: rows of {} bytes cannot hold {} BGRA pixels", bytes_per_row, width);

    // Cairo's ARGB32 is a native-endian 32-bit word: B, G, R, A in memory on little-endian machines.
    static_assert(std::endian::native == std::endian::little);
    // The surface wraps the caller's bytes without owning them; the status check below catches any
    // size or stride that cairo refuses.
    SurfaceHandle const surface(cairo_image_surface_create_for_data(base, CAIRO_FORMAT_ARGB32, width, height, static_cast<int>(bytes_per_row)));
    if (auto const status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
        return platform::fail("placeholder: drawing surface: {}", cairo_status_to_string(status));
    // Declared after the surface, so the context is destroyed before the surface it draws on.
    ContextHandle const context(cairo_create(surface.get()));
    if (auto const status = cairo_status(context.get()); status != CAIRO_STATUS_SUCCESS)
        return platform::fail("placeholder: drawing context: {}", cairo_status_to_string(status));
    auto* const cr = context.get();

    // The layout is given with the origin at the bottom-left and y upward; cairo's y runs downward.
    auto const flip = [height](double y) { return height - y; };
    double const cx = width * 0.5;
    // In the y-up layout, the mark's centre is 70 px above the middle. With height 720, cy is 430,
    // and flip(430) puts it at cairo y 290.
    double const cy = height * 0.5 + 70;

    Rgb const background = rgb_from_hsb(0.6111111111111112, 0.18, 0.035);
    Rgb const accent = rgb_from_hsb(0.9722222222222222, 0.75, 0.96);
    Rgb const title_colour { 1, 1, 1 };
    Rgb const hint_colour { 0.61, 0.61, 0.61 };

    // The fill covers every pixel with an opaque colour, so nothing previously in the buffer shows
    // through and every alpha byte ends up at 255.
    set_source(cr, background);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);

    set_source(cr, accent);
    // A 6 px stroke around radius 44 makes a ring that spans radii 41 to 47.
    cairo_set_line_width(cr, 6);
    // Clears the current point so that cairo_arc adds no line joining the arc to an earlier point.
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, flip(cy), 44, 0, 2 * std::numbers::pi);
    cairo_stroke(cr);

    cairo_new_sub_path(cr);
    // A filled dot of radius 16 at the ring's centre.
    cairo_arc(cr, cx, flip(cy), 16, 0, 2 * std::numbers::pi);
    cairo_fill(cr);

    double const title_size = 44;
    // With height 720, the title baseline is at layout y 310, which is cairo y 410; the hint below
    // sits at layout y 265, which is cairo y 455.
    draw_line(cr, DEVICE_NAME, choose_font(title_size, PANGO_WEIGHT_SEMIBOLD), title_colour, -0.017 * title_size, width, flip(cy - 120));
    double const hint_size = 24;
    draw_line(cr, "Start a session in the Zelvora app to go live", choose_font(hint_size, PANGO_WEIGHT_NORMAL), hint_colour, -0.017 * hint_size,
        width, flip(cy - 165));

    // Flushed so that all of cairo's drawing is in the caller's memory before the surface is
    // destroyed.
    cairo_surface_flush(surface.get());
    // The context's error status sticks once set, so a failure in any drawing step above shows up
    // here.
    if (auto const status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS)
        return platform::fail("placeholder: drawing: {}", cairo_status_to_string(status));
    return {};
}

}

namespace io_quillane_desktop_camera {

using extension::ExtensionError;
using extension::ExtensionResult;

namespace {

// Set-up that cannot be completed ends the process, as a trap would.
[[noreturn]] void fatal(std::string_view message)
{
    // Printed with an explicit length because the string_view need not end in a NUL.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

extension::Uuid parse_uuid(std::string_view text)
{
    auto uuid = extension::Uuid::parse(text);
    if (!uuid)
        fatal(fmt::format("not a UUID: {}", text));
    return *uuid;
}

// The host clock's time in nanoseconds, as the platform takes it: seconds x 1e9, truncated.
std::uint64_t nanoseconds(coremedia::MediaTime time)
{
    // Worked case: 1.5 s becomes 1,500,000,000; any fraction of a nanosecond is dropped.
    return static_cast<std::uint64_t>(time.seconds() * 1'000'000'000);
}

// The properties both streams answer; the sink stream adds its queue's.
extension::StreamProperties common_stream_properties(std::set<extension::StreamProperty> const& requested)
{
    // Properties that were not requested stay at their default. The format index is always 0
    // because each stream offers exactly one format.
    extension::StreamProperties properties;
    if (requested.contains(extension::StreamProperty::ActiveFormatIndex))
        properties.active_format_index = 0;
    if (requested.contains(extension::StreamProperty::FrameDuration))
        properties.frame_duration = FRAME_DURATION;
    return properties;
}

// The one provider source, kept for the life of the process.
std::shared_ptr<ProviderSource> providerSource;

}

platform::unified_log::Logger const& extensionLog()
{
    // Function-local static, built on the first call and shared by every later one.
    static platform::unified_log::Logger const log(std::string(EXTENSION_IDENTIFIER), "extension");
    return log;
}

platform::Result<coremedia::PixelBuffer> makePlaceholder(int width, int height)
{
    auto buffer = TRY(coremedia::PixelBuffer::create(width, height, coremedia::pixel_format_bgra));
    // The buffer is unlocked before the draw result is checked, so a failed draw still leaves it
    // unlocked; TRY returns early on failure.
    TRY(buffer.lock_base_address());
    auto drawn = draw_placeholder(reinterpret_cast<unsigned char*>(buffer.base_address()), buffer.bytes_per_row(), width, height);
    buffer.unlock_base_address();
    TRY(std::move(drawn));
    return buffer;
}

SourceStream::SourceStream(std::shared_ptr<extension::StreamFormat const> format_, extension::Uuid stream_id, std::string name, DeviceSource& device_)
    : device(device_)
    , format(std::move(format_))
{
    // The stream is created with *this as its handler, so the stream's calls come back to this
    // object.
    stream = extension::Stream::create(std::move(name), stream_id, extension::StreamDirection::Source, extension::ClockType::HostTime, *this);
}

std::vector<extension::StreamFormat> SourceStream::formats() { return { *format }; }

std::set<extension::StreamProperty> SourceStream::available_properties()
{
    return { extension::StreamProperty::ActiveFormatIndex, extension::StreamProperty::FrameDuration };
}

ExtensionResult<extension::StreamProperties> SourceStream::stream_properties(std::set<extension::StreamProperty> const& requested)
{
    return common_stream_properties(requested);
}

ExtensionResult<> SourceStream::set_stream_properties(extension::StreamProperties const&) { return {}; }

bool SourceStream::authorized_to_start_stream(extension::ClientRef const&) { return true; }

ExtensionResult<> SourceStream::start_stream()
{
    // Returns success at once, before the posted start has run on the device's queue.
    device.post(&DeviceSource::startSource);
    return {};
}

ExtensionResult<> SourceStream::stop_stream()
{
    device.post(&DeviceSource::stopSource);
    return {};
}

SinkStream::SinkStream(std::shared_ptr<extension::StreamFormat const> format_, extension::Uuid stream_id, std::string name, DeviceSource& device_)
    : device(device_)
    , format(std::move(format_))
{
    stream = extension::Stream::create(std::move(name), stream_id, extension::StreamDirection::Sink, extension::ClockType::HostTime, *this);
}

std::vector<extension::StreamFormat> SinkStream::formats() { return { *format }; }

std::set<extension::StreamProperty> SinkStream::available_properties()
{
    using enum extension::StreamProperty;
    return { ActiveFormatIndex, FrameDuration, SinkBufferQueueSize, SinkBuffersRequiredForStartup, SinkBufferUnderrunCount, SinkEndOfData };
}

ExtensionResult<extension::StreamProperties> SinkStream::stream_properties(std::set<extension::StreamProperty> const& requested)
{
    auto properties = common_stream_properties(requested);
    if (requested.contains(extension::StreamProperty::SinkBufferQueueSize))
        properties.sink_buffer_queue_size = SINK_BUFFER_QUEUE_SIZE;
    if (requested.contains(extension::StreamProperty::SinkBuffersRequiredForStartup))
        properties.sink_buffers_required_for_startup = SINK_BUFFERS_REQUIRED_FOR_STARTUP;
    return properties;
}

ExtensionResult<> SinkStream::set_stream_properties(extension::StreamProperties const&) { return {}; }

// Every client is allowed; the client is remembered for start_stream, which cannot start the sink
// without one.
bool SinkStream::authorized_to_start_stream(extension::ClientRef const& authorised)
{
    client = authorised;
    return true;
}

ExtensionResult<> SinkStream::start_stream()
{
    // A start with no earlier authorisation fails with code 1 in ERROR_DOMAIN.
    if (!client)
        return std::unexpected(ExtensionError { std::string(ERROR_DOMAIN), 1, {} });
    // post cannot be used here because startSink takes an argument; the job keeps the device alive
    // and carries its own copy of the client.
    device.queue->async([owner = device.shared_from_this(), client = client] { owner->startSink(client); });
    return {};
}

ExtensionResult<> SinkStream::stop_stream()
{
    device.post(&DeviceSource::stopSink);
    return {};
}

// Environment lets a caller supply the queue and the wall clock; without them, a user-interactive
// serial queue and the system wall time are used.
DeviceSource::DeviceSource(std::string localized_name, Environment environment)
    : queue(environment.queue ? std::move(environment.queue) : dispatch::make_serial_queue(std::string(CLOCK_QUEUE_LABEL), dispatch::QualityOfService::UserInteractive))
    , m_wall_clock(environment.wall_clock ? std::move(environment.wall_clock) : dispatch::system_wall_time)
{
    device = extension::Device::create(std::move(localized_name), parse_uuid(DEVICE_UID), std::string(DEVICE_UID), *this);

    auto description = coremedia::make_video_format_description(coremedia::pixel_format_bgra, OUTPUT_WIDTH, OUTPUT_HEIGHT);
    if (!description)
        fatal(fmt::format("format description: {}", description.error().message()));
    formatDescription = *description;

    // Both streams share one format whose minimum and maximum frame durations are both
    // FRAME_DURATION.
    auto const format = std::make_shared<extension::StreamFormat const>(extension::StreamFormat { *formatDescription, FRAME_DURATION, FRAME_DURATION, {} });

    // The placeholder is drawn once, at output size, and reused for every frame that has no recent
    // input.
    auto drawn = makePlaceholder(OUTPUT_WIDTH, OUTPUT_HEIGHT);
    if (!drawn)
        fatal(drawn.error().message());
    placeholder = std::move(*drawn);

    // Both streams hold a reference to this device, and their streams are then added to it; either
    // addition failing ends the process.
    source = std::make_unique<SourceStream>(format, parse_uuid(SOURCE_STREAM_ID), std::string(DEVICE_NAME), *this);
    sink = std::make_unique<SinkStream>(format, parse_uuid(SINK_STREAM_ID), std::string(INPUT_STREAM_NAME), *this);

    if (auto added = device->add_stream(source->stream); !added)
        fatal("addStream failed: " + added.error().text());
    if (auto added = device->add_stream(sink->stream); !added)
        fatal("addStream failed: " + added.error().text());
}

std::set<extension::DeviceProperty> DeviceSource::available_properties()
{
    return { extension::DeviceProperty::TransportType, extension::DeviceProperty::Model };
}

ExtensionResult<extension::DeviceProperties> DeviceSource::device_properties(std::set<extension::DeviceProperty> const& requested)
{
    extension::DeviceProperties properties;
    if (requested.contains(extension::DeviceProperty::TransportType))
        properties.transport_type = extension::transport_type_virtual;
    if (requested.contains(extension::DeviceProperty::Model))
        properties.model = std::string(MODEL_NAME);
    return properties;
}

ExtensionResult<> DeviceSource::set_device_properties(extension::DeviceProperties const&) { return {}; }

void DeviceSource::post(void (DeviceSource::*operation)())
{
    // The job holds a shared owner, so the device lives until the job runs. shared_from_this
    // requires the device to be owned by a shared_ptr, as ProviderSource ensures.
    queue->async([owner = shared_from_this(), operation] { ((*owner).*operation)(); });
}

void DeviceSource::startSource()
{
    // Counts clients: every start adds one, and only a start with no timer running creates it.
    sourceClients += 1;
    if (timer)
        return;
    dispatch::Timer output(queue);
    // First fire now, then every FRAME_INTERVAL, with 2 ms of leeway allowed.
    output.schedule(queue->now(), FRAME_INTERVAL, std::chrono::milliseconds(2));
    // The handler holds the device weakly; a strong hold would form a cycle, since the device owns
    // the timer.
    output.set_event_handler(dispatch::weakly(shared_from_this(), [](DeviceSource& owner) { owner.emitFrame(); }));
    output.resume();
    timer = std::move(output);
    extensionLog().info("source started");
}

void DeviceSource::stopSource()
{
    // Clamped at zero so that an unmatched stop cannot drive the count negative. Worked case: two
    // starts and one stop leave a count of 1, and the timer keeps running.
    sourceClients = std::max<std::int64_t>(sourceClients - 1, 0);
    if (sourceClients > 0)
        return;
    if (timer)
        timer->cancel();
    timer.reset();
    extensionLog().info("source stopped");
}

void DeviceSource::startSink(extension::ClientRef client)
{
    sinkClient = std::move(client);
    extensionLog().info("sink started");
    consumeNext();
}

void DeviceSource::stopSink()
{
    // Dropping the latest frame makes emitFrame fall back to the placeholder at once, instead of
    // showing the last input for up to a second.
    sinkClient.reset();
    latest.reset();
    extensionLog().info("sink stopped");
}

void DeviceSource::consumeNext()
{
    // Clearing sinkClient in stopSink is what ends the consume loop.
    if (!sinkClient)
        return;
    // One consume is outstanding at a time. The callback holds the device weakly and moves the
    // result onto the queue, so state is only changed there.
    sink->stream->consume_sample_buffer(sinkClient,
        [weak = weak_from_this()](std::optional<coremedia::SampleBuffer> sample, std::uint64_t sequence_number, std::uint32_t, bool,
            std::optional<ExtensionError> error) {
            auto owner = weak.lock();
            if (!owner)
                return;
            owner->queue->async([owner, sample = std::move(sample), sequence_number, error = std::move(error)]() mutable {
                owner->handleSinkBuffer(std::move(sample), sequence_number, std::move(error));
            });
        });
}

void DeviceSource::handleSinkBuffer(std::optional<coremedia::SampleBuffer> sample, std::uint64_t sequence_number, std::optional<ExtensionError> error)
{
    // A sample with no image buffer is not kept, but the loop still goes on.
    if (sample && sample->image_buffer()) {
        latest = *sample->image_buffer();
        latestAt = m_wall_clock();
        // Reports the sample's sequence number with the current host time in nanoseconds.
        sink->stream->notify_scheduled_output_changed({ sequence_number, nanoseconds(coremedia::host_clock_now()) });
    }
    if (error) {
        // After an error, the next consume waits one frame interval instead of retrying at once.
        queue->after(FRAME_INTERVAL, [owner = shared_from_this()] { owner->consumeNext(); });
        return;
    }
    consumeNext();
}

void DeviceSource::emitFrame()
{
    // Worked case: input from 0.4 s ago is sent; input from 1.2 s ago, or no input at all, sends
    // the placeholder.
    double const age = m_wall_clock() - latestAt;
    auto const& frame = age < 1.0 && latest ? *latest : *placeholder;

    // Duration is FRAME_DURATION, presentation time is now, and no decode time is set.
    coremedia::SampleTiming const timing { FRAME_DURATION, coremedia::host_clock_now(), coremedia::MediaTime::invalid() };
    auto sample = [&]() -> platform::Result<coremedia::SampleBuffer> {
        auto description = TRY(coremedia::format_description_for_image_buffer(frame));
        return coremedia::make_ready_sample_buffer(frame, description, timing);
    }();
    if (!sample) {
        // Nothing is reported at run time; one debug line per new failure keeps it findable without flooding the log at 30 fps.
        if (sample.error().message() != emitFailure) {
            emitFailure = sample.error().message();
            extensionLog().debug("frame not sent: " + emitFailure);
        }
        return;
    }
    // Cleared on success so that the same failure, if it comes back after a recovery, is logged
    // again.
    emitFailure.clear();
    // The presentation time is passed as host time in nanoseconds.
    source->stream->send_sample_buffer(*sample, 0, nanoseconds(timing.presentation_time));
}

ProviderSource::ProviderSource(Environment environment)
{
    provider = extension::Provider::create(*this);
    // Built with make_shared because DeviceSource relies on shared_from_this; a device that cannot
    // be added ends the process.
    deviceSource = std::make_shared<DeviceSource>(std::string(DEVICE_NAME), std::move(environment));
    if (auto added = provider->add_device(deviceSource->device); !added)
        fatal("addDevice failed: " + added.error().text());
}

// Every client is accepted, and a disconnect needs no clean-up.
ExtensionResult<> ProviderSource::connect_client(extension::ClientRef const&) { return {}; }

void ProviderSource::disconnect_client(extension::ClientRef const&) { }

std::set<extension::ProviderProperty> ProviderSource::available_properties() { return { extension::ProviderProperty::Manufacturer }; }

ExtensionResult<extension::ProviderProperties> ProviderSource::provider_properties(std::set<extension::ProviderProperty> const& requested)
{
    extension::ProviderProperties properties;
    if (requested.contains(extension::ProviderProperty::Manufacturer))
        properties.manufacturer = std::string(MANUFACTURER_NAME);
    return properties;
}

ExtensionResult<> ProviderSource::set_provider_properties(extension::ProviderProperties const&) { return {}; }

int extension_main()
{
    // Kept in a global so that the provider outlives the main loop.
    providerSource = std::make_shared<ProviderSource>();
    if (auto started = extension::Provider::start_service(providerSource->provider); !started) {
        // Not a fault to trap on: another extension may already serve this machine.
        std::fprintf(stderr, "startService failed: %s\n", started.error().text().c_str());
        return 1;
    }
    // Returns 0 only if the main loop itself returns.
    dispatch::run_main_loop();
    return 0;
}

}
