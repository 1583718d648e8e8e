#pragma once
// The picture hash that camera-view prints: FNV-1a over each row's pixels
// (width x 4 bytes), whatever the padding after them.

#include <cstddef>
#include <cstdint>

inline std::uint64_t picture_hash(unsigned char const* base, std::size_t bytes_per_row, int width, int height)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::size_t const row_bytes = std::size_t(width) * 4;
    for (int y = 0; y < height; ++y) {
        auto const* row = base + std::size_t(y) * bytes_per_row;
        for (std::size_t i = 0; i < row_bytes; ++i) {
            hash ^= row[i];
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}
