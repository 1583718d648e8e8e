#pragma once
// Test facility: publish a device from inside a test (or a helper process)
// with scripted answers, look inside the stand-in for leaks, and widen the
// rows of new pixel buffers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/base/error.h>
#include <platform/base/unique_fd.h>
#include <platform/coremedia/extension.h>
#include <platform/coremedia/media.h>

namespace platform::coremedia::testing {

// Pixel buffers made from now on get rows at least this many bytes longer
// than width x 4 (the other platform's pools choose their own row length).
void set_extra_row_bytes(std::size_t);
std::size_t extra_row_bytes();

// Pixel-buffer memory and client stream queues alive in this process.
std::int64_t live_surfaces();
std::int64_t live_stream_queues();

// Operations on a stream that is not served go to these hooks, if set, instead
// of nowhere: a test plays the platform for an extension's own objects, sees
// every consume request and sent sample, and completes the requests itself.
struct StreamHooks {
    std::function<void(extension::ClientRef const&, extension::ConsumeCompletion)> consume;
    std::function<void(SampleBuffer const&, std::uint32_t discontinuity, std::uint64_t host_time_ns)> send;
};
void set_stream_hooks(extension::Stream&, StreamHooks);

// Answers of a published service that replace the objects' own.
struct ServiceOverrides {
    // Returning a value replaces the answer for that property of that object
    // (a stream, or the device when `stream` is null); an error makes it unreadable.
    std::function<std::optional<Result<std::vector<std::byte>>>(extension::Device const*, extension::Stream const*, std::uint32_t selector)> property;
    // True refuses to hand out the stream's buffer queue.
    std::function<bool(extension::Stream const*)> refuse_queue;
};
extension::ExtensionResult<> start_service_with(std::shared_ptr<extension::Provider>, ServiceOverrides);
// Hands the provider's running service one end of a connected socket (a
// socket pair's), as a client it accepted.
void serve_client(std::shared_ptr<extension::Provider> const&, UniqueFd);

struct StreamScript {
    // What the stream's direction property reads; empty: unreadable.
    std::optional<std::uint32_t> direction { 0 };
    bool start_fails { false };
    bool queue_refused { false };
    std::uint32_t queue_size { 2 };
    // The one format of the stream: only buffers of it reach `consume`.
    VideoFormatDescription format { pixel_format_bgra, 1280, 720 };
};

struct DeviceScript {
    std::string uid;
    std::vector<StreamScript> streams;
    bool stream_list_unreadable { false };
};

// One published device whose streams are all sink streams with the scripted
// answers. Samples that clients enqueue wait until `consume` takes them.
class ScriptedDevice {
public:
    static Result<std::unique_ptr<ScriptedDevice>> publish(DeviceScript);
    // Stops publishing.
    ~ScriptedDevice();

    // Takes the next sample of the client that last started stream `index`,
    // waiting up to `timeout` for one.
    Result<SampleBuffer> consume(std::size_t index, std::chrono::milliseconds timeout);
    // How often stream `index` has been started and stopped.
    int start_count(std::size_t index) const;
    int stop_count(std::size_t index) const;

    struct State;

private:
    explicit ScriptedDevice(std::shared_ptr<State>);
    std::shared_ptr<State> m_state;
};

}
