#pragma once
// The hash of a picture that camera-view prints and the tests compare: FNV-1a
// over the first width x 4 bytes of each row, whatever padding follows them.

#include <cstddef>
#include <cstdint>

namespace test_support {

inline std::uint64_t row_hash(std::uint8_t const* pixels, std::size_t bytes_per_row, std::size_t width, std::size_t height)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::size_t const row_bytes = width * 4;
    for (std::size_t y = 0; y < height; ++y) {
        auto const* row = pixels + y * bytes_per_row;
        for (std::size_t i = 0; i < row_bytes; ++i)
            hash = (hash ^ row[i]) * 0x100000001b3ull;
    }
    return hash;
}

}
