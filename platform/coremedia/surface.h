#pragma once
// Internal: one pixel buffer's shared memory, mapped once in this process.
// Layout: a header page, then `height` rows of `bytes_per_row` bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <platform/base/error.h>
#include <platform/base/unique_fd.h>

namespace platform::coremedia {

using platform::UniqueFd;

struct SurfaceHeader {
    std::uint64_t magic;
    std::uint64_t id;
    std::int32_t width;
    std::int32_t height;
    std::uint32_t pixel_format;
    std::uint32_t bytes_per_row;
    // PixelBuffer handles alive in all processes together.
    std::atomic<std::int32_t> use_count;
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

class SharedSurface {
public:
    static Result<std::shared_ptr<SharedSurface>> create(std::int32_t width, std::int32_t height, std::uint32_t pixel_format);
    // Maps a surface whose fd came from another process; checks that it is one.
    static Result<std::shared_ptr<SharedSurface>> adopt(UniqueFd);
    ~SharedSurface();
    SharedSurface(SharedSurface const&) = delete;
    SharedSurface& operator=(SharedSurface const&) = delete;

    // The shared use count; everything else is read once, when mapped, since
    // the other process could change the header later.
    std::atomic<std::int32_t>& use_count() const { return static_cast<SurfaceHeader*>(m_mapping)->use_count; }
    std::uint64_t id() const { return m_id; }
    std::int32_t width() const { return m_width; }
    std::int32_t height() const { return m_height; }
    std::uint32_t pixel_format() const { return m_pixel_format; }
    std::size_t bytes_per_row() const { return m_bytes_per_row; }
    std::byte* pixels() const { return static_cast<std::byte*>(m_mapping) + header_size; }
    int fd() const { return m_fd.get(); }

    static constexpr std::size_t header_size = 4096;

private:
    SharedSurface(UniqueFd, void* mapping, std::size_t size);
    UniqueFd m_fd;
    void* m_mapping;
    std::size_t m_size;
    std::uint64_t m_id { 0 };
    std::int32_t m_width { 0 };
    std::int32_t m_height { 0 };
    std::uint32_t m_pixel_format { 0 };
    std::size_t m_bytes_per_row { 0 };
};

// Surfaces alive in this process, for tests that look for leaks.
std::int64_t live_surface_count();

}
