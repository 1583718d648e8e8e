#pragma once
// The camera extension: the virtual camera "Zelvora Camera" that every video
// application on the machine can read.
//
// A ProviderSource publishes one device, a DeviceSource, with two streams: the
// output stream that video applications read (SourceStream) and the input stream
// into which the desktop application writes its frames (SinkStream). While any
// video application has the output started, the device sends one frame every
// 1/30 s: the newest input frame if it is younger than 1 s, else the
// placeholder, a picture drawn once at set-up. Frames are sent by reference,
// never copied.
//
// Threads: the main thread sets everything up, then runs the main loop. The
// platform calls the provider, device and stream operations on its client
// queue; the stream operations only post work to the device's serial `queue`,
// which owns every run-time field of the DeviceSource (timer, clients, frames).
// Nothing takes a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <platform/base/error.h>
#include <platform/coremedia/extension.h>
#include <platform/coremedia/media.h>
#include <platform/dispatch/dispatch.h>
#include <platform/dispatch/unified_log.h>

namespace io_quillane_desktop_camera {

namespace coremedia = platform::coremedia;
namespace extension = platform::coremedia::extension;
namespace dispatch = platform::dispatch;

// The device contract. The desktop application holds its own copy of these
// values: a change here must be made there too.
inline constexpr std::string_view DEVICE_UID = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E";
inline constexpr std::string_view SOURCE_STREAM_ID = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4F";
inline constexpr std::string_view SINK_STREAM_ID = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA50";
inline constexpr std::string_view DEVICE_NAME = "Zelvora Camera";
inline constexpr std::string_view INPUT_STREAM_NAME = "Zelvora Camera Input";
inline constexpr std::string_view MODEL_NAME = "Zelvora Camera";
inline constexpr std::string_view MANUFACTURER_NAME = "Zelvora";
inline constexpr int OUTPUT_WIDTH = 1280;
inline constexpr int OUTPUT_HEIGHT = 720;
inline constexpr coremedia::MediaTime FRAME_DURATION = coremedia::MediaTime::make(1, 30);
inline constexpr std::uint32_t SINK_BUFFER_QUEUE_SIZE = 2;
inline constexpr std::uint32_t SINK_BUFFERS_REQUIRED_FOR_STARTUP = 1;

inline constexpr std::string_view EXTENSION_IDENTIFIER = "io.quillane.desktop.camera";
// The clock queue is user-interactive, so its thread may run real-time. That
// cannot starve the machine: a tick only picks the latest frame, wraps the
// shared pixel buffer in a sample and hands it on (no pixel copy, a few
// microseconds), and the sink's consume completions are as small.
inline constexpr std::string_view CLOCK_QUEUE_LABEL = "io.quillane.camera.clock";
// FRAME_DURATION as a double: the timer's interval and the back-off after a failed consume.
inline constexpr dispatch::Seconds FRAME_INTERVAL { double(FRAME_DURATION.value) / FRAME_DURATION.timescale };
// What `latestAt` starts at (the first day of year 1, in seconds since 1970): no frame is fresh before the first.
inline constexpr double DISTANT_PAST = -62135596800.0;
// The error of a sink start that no client was authorised for.
inline constexpr std::string_view ERROR_DOMAIN = "QuillaneCamera";

// The extension's log: subsystem "io.quillane.desktop.camera", category "extension".
platform::unified_log::Logger const& extensionLog();

// What set-up takes from its surroundings. Tests put a ManualQueue and a wall
// clock that moves with it here; empty members take the real ones.
struct Environment {
    std::shared_ptr<dispatch::Queue> queue;
    dispatch::WallClock wall_clock;
};

class DeviceSource;

class SourceStream final : public extension::StreamSource {
public:
    SourceStream(std::shared_ptr<extension::StreamFormat const> format, extension::Uuid stream_id, std::string name, DeviceSource& device);

    std::vector<extension::StreamFormat> formats() override;
    std::set<extension::StreamProperty> available_properties() override;
    extension::ExtensionResult<extension::StreamProperties> stream_properties(std::set<extension::StreamProperty> const&) override;
    extension::ExtensionResult<> set_stream_properties(extension::StreamProperties const&) override;
    bool authorized_to_start_stream(extension::ClientRef const&) override;
    extension::ExtensionResult<> start_stream() override;
    extension::ExtensionResult<> stop_stream() override;

    std::shared_ptr<extension::Stream> stream;
    DeviceSource& device; // owns this stream
    std::shared_ptr<extension::StreamFormat const> format;
};

class SinkStream final : public extension::StreamSource {
public:
    SinkStream(std::shared_ptr<extension::StreamFormat const> format, extension::Uuid stream_id, std::string name, DeviceSource& device);

    std::vector<extension::StreamFormat> formats() override;
    std::set<extension::StreamProperty> available_properties() override;
    extension::ExtensionResult<extension::StreamProperties> stream_properties(std::set<extension::StreamProperty> const&) override;
    extension::ExtensionResult<> set_stream_properties(extension::StreamProperties const&) override;
    bool authorized_to_start_stream(extension::ClientRef const&) override;
    extension::ExtensionResult<> start_stream() override;
    extension::ExtensionResult<> stop_stream() override;

    std::shared_ptr<extension::Stream> stream;
    DeviceSource& device; // owns this stream
    std::shared_ptr<extension::StreamFormat const> format;
    // The client last authorised to start the stream; kept after it stops.
    // Touched only in platform calls.
    extension::ClientRef client;
};

class DeviceSource final : public extension::DeviceSource, public std::enable_shared_from_this<DeviceSource> {
public:
    // Builds the whole device: queue, format, placeholder and both streams. A
    // failure ends the process.
    DeviceSource(std::string localized_name, Environment = {});

    std::set<extension::DeviceProperty> available_properties() override;
    extension::ExtensionResult<extension::DeviceProperties> device_properties(std::set<extension::DeviceProperty> const&) override;
    extension::ExtensionResult<> set_device_properties(extension::DeviceProperties const&) override;

    // Run on `queue` only.
    void startSource();
    void stopSource();
    void startSink(extension::ClientRef client);
    void stopSink();
    void consumeNext();
    void handleSinkBuffer(std::optional<coremedia::SampleBuffer>, std::uint64_t sequence_number, std::optional<extension::ExtensionError>);
    void emitFrame();

    // Runs `operation` on `queue`, holding this device source until it has run.
    void post(void (DeviceSource::*operation)());

    std::shared_ptr<extension::Device> device;
    std::unique_ptr<SourceStream> source;
    std::unique_ptr<SinkStream> sink;
    std::shared_ptr<dispatch::Queue> queue;
    // Run-time fields: touched only on `queue`.
    std::optional<dispatch::Timer> timer;
    // What emitFrame last failed with, logged once; empty while frames go out.
    std::string emitFailure;
    std::int64_t sourceClients { 0 };
    extension::ClientRef sinkClient;
    std::optional<coremedia::PixelBuffer> latest;
    double latestAt { DISTANT_PAST };
    // Set up once, then only read.
    std::optional<coremedia::PixelBuffer> placeholder;
    std::optional<coremedia::VideoFormatDescription> formatDescription;

private:
    dispatch::WallClock m_wall_clock;
};

class ProviderSource final : public extension::ProviderSource {
public:
    // Builds the provider with its device. A failure ends the process.
    explicit ProviderSource(Environment = {});

    extension::ExtensionResult<> connect_client(extension::ClientRef const&) override;
    void disconnect_client(extension::ClientRef const&) override;
    std::set<extension::ProviderProperty> available_properties() override;
    extension::ExtensionResult<extension::ProviderProperties> provider_properties(std::set<extension::ProviderProperty> const&) override;
    extension::ExtensionResult<> set_provider_properties(extension::ProviderProperties const&) override;

    std::shared_ptr<extension::Provider> provider;
    std::shared_ptr<DeviceSource> deviceSource;
};

// The process: builds the provider, starts its service and runs the main loop.
int extension_main();

// The placeholder as a new 1280 x 720 (or `width` x `height`) BGRA pixel buffer.
platform::Result<coremedia::PixelBuffer> makePlaceholder(int width, int height);

struct Rgb {
    double red;
    double green;
    double blue;
};

// A colour given as hue, saturation and brightness (each 0 to 1) in RGB.
Rgb rgb_from_hsb(double hue, double saturation, double brightness);

// Whether fontconfig has the family itself, not merely a substitute for it.
bool font_family_available(char const* family);

// Draws the placeholder into `width` x `height` pixels of 32-bit BGRA memory
// (in memory B, G, R, A; premultiplied; every pixel opaque) whose rows start
// `bytes_per_row` bytes apart. Only the pixels are written, never the padding
// at the end of a row. Fails, writing nothing, when the rows cannot hold the
// pixels or the drawing surface cannot be made.
platform::Result<void> draw_placeholder(unsigned char* base, std::size_t bytes_per_row, int width, int height);

}
