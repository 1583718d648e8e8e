#pragma once
// Media values shared by both sides of a camera device: times, the host clock,
// pixel buffers in shared memory, pools of them, video format descriptions,
// sample buffers and simple queues.
//
// Pixel buffers live in memfd shared memory. A process maps a buffer once;
// across processes a buffer is named by its id, and its fd travels only the
// first time a connection mentions it. A use count in the shared memory counts
// every PixelBuffer handle in every process, so a pool hands a buffer out
// again only when no process holds it any more.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <platform/base/error.h>

namespace platform::coremedia {

constexpr std::uint32_t four_char_code(char const (&code)[5])
{
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16)
        | (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// 32-bit B, G, R, A pixels: the only pixel format (and codec type) used here.
inline constexpr std::uint32_t pixel_format_bgra = four_char_code("BGRA");

// A rational time, value / timescale seconds.
struct MediaTime {
    std::int64_t value { 0 };
    std::int32_t timescale { 0 };
    bool valid { false };

    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) { return { value, timescale, true }; }
    static constexpr MediaTime invalid() { return {}; }
    double seconds() const { return valid && timescale != 0 ? double(value) / double(timescale) : 0.0; }
    bool operator==(MediaTime const&) const = default;
};

// The host clock: monotonic, shared by every process on the machine, in nanoseconds.
MediaTime host_clock_now();

class SharedSurface;

// A reference-counted handle to one pixel buffer. Copies share the buffer.
// Rows are `bytes_per_row()` apart, which may exceed width x 4.
class PixelBuffer {
public:
    // A buffer of its own (not from a pool), in shared memory.
    static Result<PixelBuffer> create(std::int32_t width, std::int32_t height, std::uint32_t pixel_format);

    std::int32_t width() const;
    std::int32_t height() const;
    std::uint32_t pixel_format() const;
    std::size_t bytes_per_row() const;
    // Its id across processes.
    std::uint64_t surface_id() const;

    // The base address is valid between lock and unlock. Locks nest.
    Result<> lock_base_address();
    void unlock_base_address();
    std::byte* base_address() const;

    // Every handle counts as one use of the buffer, in the shared memory.
    explicit PixelBuffer(std::shared_ptr<SharedSurface> surface);
    PixelBuffer(PixelBuffer const&);
    PixelBuffer(PixelBuffer&&) noexcept = default;
    PixelBuffer& operator=(PixelBuffer const&);
    PixelBuffer& operator=(PixelBuffer&&) noexcept;
    ~PixelBuffer();

    std::shared_ptr<SharedSurface> const& surface() const { return m_surface; }

private:
    void release();
    std::shared_ptr<SharedSurface> m_surface;
};

struct PixelBufferAttributes {
    std::int32_t width { 0 };
    std::int32_t height { 0 };
    std::uint32_t pixel_format { pixel_format_bgra };
};

// Hands out buffers of one size, reusing those that no process holds any more.
// Thread-safe.
class PixelBufferPool {
public:
    static Result<std::shared_ptr<PixelBufferPool>> create(PixelBufferAttributes);
    ~PixelBufferPool();

    Result<PixelBuffer> create_pixel_buffer();
    // Buffers this pool has made so far (free or in use).
    std::size_t buffer_count() const;

private:
    struct State;
    explicit PixelBufferPool(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

struct VideoFormatDescription {
    std::uint32_t codec_type { 0 };
    std::int32_t width { 0 };
    std::int32_t height { 0 };
    bool operator==(VideoFormatDescription const&) const = default;
};

Result<VideoFormatDescription> make_video_format_description(std::uint32_t codec_type, std::int32_t width, std::int32_t height);
Result<VideoFormatDescription> format_description_for_image_buffer(PixelBuffer const&);

struct SampleTiming {
    MediaTime duration;
    MediaTime presentation_time;
    MediaTime decode_time;
};

// An immutable, ready sample: an image buffer (which may be missing), its format and its timing.
class SampleBuffer {
public:
    SampleBuffer(std::optional<PixelBuffer> image, VideoFormatDescription format, SampleTiming timing);

    std::optional<PixelBuffer> const& image_buffer() const { return m_image; }
    VideoFormatDescription const& format_description() const { return m_format; }
    SampleTiming const& timing() const { return m_timing; }

private:
    std::optional<PixelBuffer> m_image;
    VideoFormatDescription m_format;
    SampleTiming m_timing;
};

// Fails when the format does not describe the image buffer.
Result<SampleBuffer> make_ready_sample_buffer(PixelBuffer, VideoFormatDescription, SampleTiming);

// A bounded FIFO of samples. The queues of a device's streams are of this kind;
// theirs fail every operation once the other side is gone.
class SimpleQueue {
public:
    virtual ~SimpleQueue() = default;
    virtual Result<std::int32_t> capacity() const = 0;
    virtual Result<std::int32_t> count() const = 0;
    // Fails when full; the sample is then not taken.
    virtual Result<> enqueue(SampleBuffer) = 0;
    virtual std::optional<SampleBuffer> dequeue() = 0;
};

// A queue within one process.
std::shared_ptr<SimpleQueue> make_simple_queue(std::int32_t capacity);

}
