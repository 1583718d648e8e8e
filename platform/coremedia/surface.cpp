/*
 * Creates pixel buffers in sealed memfd shared memory and maps ones received from another process.
 * Each buffer starts with a SurfaceHeader in its first header_size bytes, and the rows follow.
 * create writes that header and adopt validates it, and both copy its fields into the
 * SharedSurface once, so later writes by the other process are not read back. A process-wide
 * atomic counts the live SharedSurface objects for live_surface_count.
 */
#include <platform/coremedia/surface.h>

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/coremedia/testing.h>

namespace platform::coremedia {

namespace {

// Marks a mapping as a pixel buffer; adopt refuses any mapping whose header holds another value.
constexpr std::uint64_t surface_magic = 0x5157'4143'4553'5246; // any fixed value
std::atomic<std::int64_t> s_live_surfaces { 0 };
// Per-process counter that forms the low half of each surface id; the first id gets 1.
std::atomic<std::uint32_t> s_next_surface { 1 };

// Row length is width x 4 bytes plus the test-set extra, rounded up to a multiple of 64. For
// example, width 100 gives 400, rounded up to 448; width 1280 with 10 extra bytes gives 5130,
// rounded up to 5184.
std::size_t row_bytes_for(std::int32_t width)
{
    std::size_t const alignment = 64;
    std::size_t bytes = std::size_t(width) * 4 + testing::extra_row_bytes();
    return (bytes + alignment - 1) / alignment * alignment;
}

}

SharedSurface::SharedSurface(UniqueFd fd, void* mapping, std::size_t size)
    : m_fd(std::move(fd))
    , m_mapping(mapping)
    , m_size(size)
{
    s_live_surfaces.fetch_add(1, std::memory_order_relaxed);
}

// Unmaps the memory, and m_fd closes the fd; the shared use_count in the header is not touched.
SharedSurface::~SharedSurface()
{
    ::munmap(m_mapping, m_size);
    s_live_surfaces.fetch_sub(1, std::memory_order_relaxed);
}

Result<std::shared_ptr<SharedSurface>> SharedSurface::create(std::int32_t width, std::int32_t height, std::uint32_t pixel_format)
{
    // Example: 1280 x 720 gives 4096 + 5120 x 720 = 3,690,496 bytes.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return fail("pixel buffer: bad size {} x {}", width, height);
    std::size_t const bytes_per_row = row_bytes_for(width);
    std::size_t const size = header_size + bytes_per_row * std::size_t(height);

    UniqueFd fd(::memfd_create("pixel-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return std::unexpected(Error::from_errno("memfd_create", errno));
    if (::ftruncate(fd.get(), off_t(size)) != 0)
        return std::unexpected(Error::from_errno("ftruncate pixel buffer", errno));
    // The size is fixed from now on, so a receiver can trust what fstat says.
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED)
        return std::unexpected(Error::from_errno("mmap pixel buffer", errno));

    // Placement new value-initialises the header, zeroing every field before the ones below are
    // set.
    auto* header = new (mapping) SurfaceHeader {};
    header->magic = surface_magic;
    // The upper 32 bits hold the process id and the lower 32 bits hold this process's counter.
    header->id = (std::uint64_t(::getpid()) << 32) | s_next_surface.fetch_add(1);
    header->width = width;
    header->height = height;
    header->pixel_format = pixel_format;
    header->bytes_per_row = std::uint32_t(bytes_per_row);
    header->use_count.store(0);
    auto surface = std::shared_ptr<SharedSurface>(new SharedSurface(std::move(fd), mapping, size));
    surface->m_id = header->id;
    surface->m_width = width;
    surface->m_height = height;
    surface->m_pixel_format = pixel_format;
    surface->m_bytes_per_row = bytes_per_row;
    return surface;
}

// The SharedSurface is built before the header is checked, so any failure return drops it and its
// destructor unmaps the memory.
Result<std::shared_ptr<SharedSurface>> SharedSurface::adopt(UniqueFd fd)
{
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(Error::from_errno("fstat pixel buffer", errno));
    std::size_t const size = std::size_t(st.st_size);
    if (size < header_size)
        return fail("pixel buffer: shared memory too small");
    int const seals = ::fcntl(fd.get(), F_GET_SEALS);
    // Without F_SEAL_SHRINK the sender could truncate the file after mapping, and touching the
    // lost pages would then fault.
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        return fail("pixel buffer: shared memory can shrink");
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED)
        return std::unexpected(Error::from_errno("mmap pixel buffer", errno));
    auto surface = std::shared_ptr<SharedSurface>(new SharedSurface(std::move(fd), mapping, size));
    auto const* header = static_cast<SurfaceHeader const*>(mapping);
    surface->m_id = header->id;
    surface->m_width = header->width;
    surface->m_height = header->height;
    surface->m_pixel_format = header->pixel_format;
    surface->m_bytes_per_row = header->bytes_per_row;
    // Rows must be at least width x 4 bytes, and all rows after the header must fit inside the
    // file size that fstat reported.
    if (header->magic != surface_magic || surface->m_width <= 0 || surface->m_height <= 0
        || surface->m_bytes_per_row < std::size_t(surface->m_width) * 4
        || header_size + surface->m_bytes_per_row * std::size_t(surface->m_height) > size)
        return fail("pixel buffer: not a pixel buffer");
    return surface;
}

std::int64_t live_surface_count() { return s_live_surfaces.load(std::memory_order_relaxed); }

}
