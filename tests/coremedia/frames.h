#pragma once
// Test frames whose bytes all differ with the frame's number and position, so
// that a stride or copy fault shows, and a hash that compares them across processes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tests/support/row_hash.h>

inline constexpr std::size_t frame_width = 1280;
inline constexpr std::size_t frame_height = 720;
inline constexpr std::size_t frame_row_bytes = frame_width * 4;

inline std::vector<std::uint8_t> make_frame(std::uint64_t number, std::size_t stride = frame_row_bytes)
{
    std::vector<std::uint8_t> frame(stride * frame_height, 0xEE);
    for (std::size_t row = 0; row < frame_height; ++row) {
        auto* bytes = frame.data() + row * stride;
        for (std::size_t i = 0; i < frame_row_bytes; ++i)
            bytes[i] = std::uint8_t((number * 31 + row * 7 + i) ^ (i >> 8));
    }
    std::memcpy(frame.data(), &number, sizeof number);
    return frame;
}

inline std::uint64_t frame_hash(std::uint8_t const* frame, std::size_t stride)
{
    return test_support::row_hash(frame, stride, frame_width, frame_height);
}

inline std::uint64_t frame_number(std::uint8_t const* frame)
{
    std::uint64_t number;
    std::memcpy(&number, frame, sizeof number);
    return number;
}
