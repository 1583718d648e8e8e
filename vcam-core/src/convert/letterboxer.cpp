#include <vcam_core/convert/letterboxer.h>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

namespace vcam_core::convert {

namespace {

// B, G, R, A = 00 00 00 FF, as one little-endian 32-bit pixel.
constexpr std::uint32_t opaque_black = 0xFF000000;

void paint_black(std::vector<std::uint8_t>& canvas, std::uint32_t width, std::uint32_t height)
{
    libyuv::ARGBRect(canvas.data(), int(width * 4), 0, 0, int(width), int(height), opaque_black);
}

// Even and at least 2, so the picture's chroma planes are exactly half its size.
std::uint32_t even_size(std::uint32_t value) { return value < 3 ? 2 : value & ~1u; }

}

Letterboxer::Letterboxer(std::uint32_t out_w, std::uint32_t out_h)
    : canvas(std::size_t(out_w) * out_h * 4)
    , out_w(out_w)
    , out_h(out_h)
{
    paint_black(canvas, out_w, out_h);
}

Letterboxer::Layout Letterboxer::layout_for(std::uint32_t w, std::uint32_t h, std::uint32_t out_w, std::uint32_t out_h)
{
    std::uint32_t dw = out_w;
    std::uint32_t dh = out_h;
    if (w != 0 && h != 0) {
        auto const a = std::uint64_t(out_h) * w;
        auto const b = std::uint64_t(out_w) * h;
        if (a > b)
            dh = std::uint32_t(b / w);
        else
            dw = std::uint32_t(a / h);
        dw = even_size(dw);
        dh = even_size(dh);
    }
    return { dw, dh, (out_w - dw) >> 1, (out_h - dh) >> 1 };
}

std::span<std::uint8_t const> Letterboxer::fit(platform::room::I420Frame source)
{
    auto const w = source.width();
    auto const h = source.height();
    auto const placement = layout_for(w, h, out_w, out_h);
    if (layout != placement) {
        paint_black(canvas, out_w, out_h);
        layout = placement;
    }
    // Decoded video never has a zero side, and the scaler refuses one: the
    // picture area keeps what it had.
    if (w == 0 || h == 0)
        return canvas;

    auto const dw = placement.width;
    auto const dh = placement.height;
    auto y = source.y();
    auto u = source.u();
    auto v = source.v();
    if (w != dw || h != dh) {
        auto const luma_size = std::size_t(dw) * dh;
        auto const chroma_size = std::size_t(dw / 2) * (dh / 2);
        m_scaled.resize(luma_size + 2 * chroma_size);
        auto* const scaled_y = m_scaled.data();
        auto* const scaled_u = scaled_y + luma_size;
        auto* const scaled_v = scaled_u + chroma_size;
        auto const chroma_stride = int(dw / 2);
        libyuv::I420Scale(y.data, y.stride, u.data, u.stride, v.data, v.stride, int(w), int(h),
            scaled_y, int(dw), scaled_u, chroma_stride, scaled_v, chroma_stride, int(dw), int(dh), libyuv::kFilterBox);
        y = { scaled_y, int(dw) };
        u = { scaled_u, chroma_stride };
        v = { scaled_v, chroma_stride };
    }

    // Converted straight into its place on the canvas: a separate buffer and a
    // row copy per frame would add up to half again the cost of the conversion.
    // libyuv's "ARGB" is B, G, R, A in memory, BT.601 limited range.
    auto* const picture = canvas.data() + (std::size_t(placement.y) * out_w + placement.x) * 4;
    libyuv::I420ToARGB(y.data, y.stride, u.data, u.stride, v.data, v.stride, picture, int(out_w * 4), int(dw), int(dh));
    return canvas;
}

}
