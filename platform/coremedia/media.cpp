/*
 * Implements the media value types: a monotonic host clock, pixel buffers that count their uses on
 * a shared surface, a pool that hands out surfaces again, format descriptions, sample buffers and
 * an in-process bounded queue. A PixelBuffer adds one to its surface's use count when it is made
 * or copied, and takes one away when it is released, moved over or destroyed. The pool reuses a
 * stored surface only when that count is zero; otherwise it creates a new surface and keeps it.
 * make_ready_sample_buffer checks that a sample's format matches its image.
 */
#include <platform/coremedia/media.h>

#include <deque>
#include <mutex>
#include <vector>

#include <time.h>

#include <platform/coremedia/surface.h>

namespace platform::coremedia {

MediaTime host_clock_now()
{
    timespec now { };
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds over a timescale of 1,000,000,000: for example, 5 s and 250 ns give the value
    // 5,000,000,250.
    return MediaTime::make(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec, 1'000'000'000);
}

PixelBuffer::PixelBuffer(std::shared_ptr<SharedSurface> surface)
    : m_surface(std::move(surface))
{
    // The surface must not be null, since it is dereferenced here without a check.
    m_surface->use_count().fetch_add(1, std::memory_order_acq_rel);
}

PixelBuffer::PixelBuffer(PixelBuffer const& other)
    : m_surface(other.m_surface)
{
    if (m_surface)
        m_surface->use_count().fetch_add(1, std::memory_order_acq_rel);
}

// Makes a temporary copy, which adds one use, then move-assigns it, which releases the old
// surface. The temporary is left empty, so its destructor subtracts nothing.
PixelBuffer& PixelBuffer::operator=(PixelBuffer const& other)
{
    if (this != &other)
        *this = PixelBuffer(other);
    return *this;
}

// The count moves with the surface unchanged. The moved-from buffer is left with no surface, so
// its own release does nothing.
PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        m_surface = std::move(other.m_surface);
    }
    return *this;
}

PixelBuffer::~PixelBuffer() { release(); }

// Resetting after the decrement makes a second release, or the destructor after a move, a no-op.
void PixelBuffer::release()
{
    if (m_surface)
        m_surface->use_count().fetch_sub(1, std::memory_order_acq_rel);
    m_surface.reset();
}

Result<PixelBuffer> PixelBuffer::create(std::int32_t width, std::int32_t height, std::uint32_t pixel_format)
{
    auto surface = TRY(SharedSurface::create(width, height, pixel_format));
    return PixelBuffer(std::move(surface));
}

// These accessors dereference m_surface, so they need a buffer that still holds one, not one moved
// from.
std::int32_t PixelBuffer::width() const { return m_surface->width(); }
std::int32_t PixelBuffer::height() const { return m_surface->height(); }
std::uint32_t PixelBuffer::pixel_format() const { return m_surface->pixel_format(); }
std::size_t PixelBuffer::bytes_per_row() const { return m_surface->bytes_per_row(); }
std::uint64_t PixelBuffer::surface_id() const { return m_surface->id(); }

// The memory is always mapped; locking only marks the span in which the
// address may be used, as callers on the other platform must.
Result<> PixelBuffer::lock_base_address() { return {}; }
void PixelBuffer::unlock_base_address() { }
std::byte* PixelBuffer::base_address() const { return m_surface->pixels(); }

// The surfaces list only grows; unused surfaces are kept for reuse rather than freed.
struct PixelBufferPool::State {
    PixelBufferAttributes attributes;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<SharedSurface>> surfaces;
};

PixelBufferPool::PixelBufferPool(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

PixelBufferPool::~PixelBufferPool() = default;

Result<std::shared_ptr<PixelBufferPool>> PixelBufferPool::create(PixelBufferAttributes attributes)
{
    // Only the size is checked here; the pixel format is passed to SharedSurface::create as it is.
    if (attributes.width <= 0 || attributes.height <= 0)
        return fail("pixel buffer pool: bad size {} x {}", attributes.width, attributes.height);
    auto state = std::make_unique<State>();
    state->attributes = attributes;
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(std::move(state)));
}

// The first stored surface with no uses is reused. With two surfaces of which one is held, the
// other is returned; with both held, a third is created and kept. The lock covers both the scan
// and the count increment in PixelBuffer's constructor, so two concurrent calls never get the same
// free surface.
Result<PixelBuffer> PixelBufferPool::create_pixel_buffer()
{
    std::lock_guard lock(m_state->mutex);
    for (auto const& surface : m_state->surfaces) {
        if (surface->use_count().load(std::memory_order_acquire) == 0)
            return PixelBuffer(surface);
    }
    auto const& a = m_state->attributes;
    auto surface = TRY(SharedSurface::create(a.width, a.height, a.pixel_format));
    m_state->surfaces.push_back(surface);
    return PixelBuffer(std::move(surface));
}

// Counts every surface the pool has made, whether in use or not.
std::size_t PixelBufferPool::buffer_count() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->surfaces.size();
}

Result<VideoFormatDescription> make_video_format_description(std::uint32_t codec_type, std::int32_t width, std::int32_t height)
{
    if (width <= 0 || height <= 0)
        return fail("video format description: bad size {} x {}", width, height);
    return VideoFormatDescription { codec_type, width, height };
}

Result<VideoFormatDescription> format_description_for_image_buffer(PixelBuffer const& buffer)
{
    return make_video_format_description(buffer.pixel_format(), buffer.width(), buffer.height());
}

SampleBuffer::SampleBuffer(std::optional<PixelBuffer> image, VideoFormatDescription format, SampleTiming timing)
    : m_image(std::move(image))
    , m_format(format)
    , m_timing(timing)
{
}

Result<SampleBuffer> make_ready_sample_buffer(PixelBuffer image, VideoFormatDescription format, SampleTiming timing)
{
    // The format must match the image's pixel format, width and height exactly.
    if (format.codec_type != image.pixel_format() || format.width != image.width() || format.height != image.height())
        return fail("sample buffer: the format does not describe the image buffer");
    return SampleBuffer(std::move(image), format, timing);
}

namespace {

class LocalQueue final : public SimpleQueue {
public:
    explicit LocalQueue(std::int32_t capacity)
        : m_capacity(capacity)
    {
    }
    Result<std::int32_t> capacity() const override { return m_capacity; }
    Result<std::int32_t> count() const override
    {
        std::lock_guard lock(m_mutex);
        return std::int32_t(m_samples.size());
    }
    Result<> enqueue(SampleBuffer sample) override
    {
        std::lock_guard lock(m_mutex);
        // At capacity the enqueue fails and the sample is discarded. A capacity of zero or less
        // refuses every sample.
        if (std::int32_t(m_samples.size()) >= m_capacity)
            return fail("queue full");
        m_samples.push_back(std::move(sample));
        return {};
    }
    // First in, first out; an empty queue gives nullopt rather than an error.
    std::optional<SampleBuffer> dequeue() override
    {
        std::lock_guard lock(m_mutex);
        if (m_samples.empty())
            return std::nullopt;
        auto sample = std::move(m_samples.front());
        m_samples.pop_front();
        return sample;
    }

private:
    std::int32_t const m_capacity;
    mutable std::mutex m_mutex;
    std::deque<SampleBuffer> m_samples;
};

}

// The capacity is passed on unchecked.
std::shared_ptr<SimpleQueue> make_simple_queue(std::int32_t capacity) { return std::make_shared<LocalQueue>(capacity); }

}
