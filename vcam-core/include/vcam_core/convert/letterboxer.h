#pragma once
// Fits I420 pictures into a fixed BGRA canvas: aspect kept, even sizes,
// centred, opaque black bars (00 00 00 FF). Allocates only when the picture's
// placement grows; the bars are repainted only when the placement changes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <platform/room/room.h>

namespace vcam_core::convert {

class Letterboxer {
public:
    struct Layout {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t x;
        std::uint32_t y;
        bool operator==(Layout const&) const = default;
    };

    // A canvas of out_w x out_h pixels, all opaque black.
    Letterboxer(std::uint32_t out_w, std::uint32_t out_h);

    // The canvas after placing `source`: out_w x out_h pixels of B, G, R, A,
    // rows out_w x 4 bytes apart, top row first. Valid until the next call.
    std::span<std::uint8_t const> fit(platform::room::I420Frame source);

    // Where `source` goes on an out_w x out_h canvas.
    static Layout layout_for(std::uint32_t source_w, std::uint32_t source_h, std::uint32_t out_w, std::uint32_t out_h);

private:
    std::vector<std::uint8_t> canvas;
    std::optional<Layout> layout;
    std::uint32_t out_w;
    std::uint32_t out_h;
    // The scaled picture's planes, kept between frames so a steady source allocates nothing.
    std::vector<std::uint8_t> m_scaled;
};

}
