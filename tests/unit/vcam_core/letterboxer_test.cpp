/*
 * Checks vcam_core::convert::Letterboxer, which turns an I420 frame into a 1280x720 BGRA canvas
 * with the picture scaled to fit, centred, and opaque black around it. layout_for is checked
 * against worked sizes, fit's output pixel by pixel against those layouts and byte for byte
 * against a canvas built from plain libyuv steps. One letterboxer reused across placements must
 * repaint its bars on every change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <vcam_core/convert/letterboxer.h>

#include "fakes.h"

using vcam_core::convert::Letterboxer;

namespace {

// Field order follows memory: libyuv's ARGB is stored as B, G, R, A bytes.
struct Pixel {
    std::uint8_t b, g, r, a;
};

Pixel pixel_at(std::span<std::uint8_t const> canvas, std::uint32_t x, std::uint32_t y)
{
    // Assumes a 1280-pixel-wide canvas packed at 1280 × 4 bytes per row.
    auto const* p = canvas.data() + (std::size_t(y) * 1280 + x) * 4;
    return { p[0], p[1], p[2], p[3] };
}

bool is_opaque_black(Pixel p) { return p.b == 0 && p.g == 0 && p.r == 0 && p.a == 0xFF; }
// Y 41, U 240, V 110 is saturated blue in BT.601: B high, G and R low.
bool is_blue(Pixel p) { return p.b > 200 && p.g < 60 && p.r < 60 && p.a == 0xFF; }
fakes::Picture blue(std::uint32_t w, std::uint32_t h) { return fakes::uniform_picture(w, h, 41, 240, 110); }
// Y 235 with neutral chroma: white.
bool is_white(Pixel p) { return p.b > 240 && p.g > 240 && p.r > 240 && p.a == 0xFF; }
fakes::Picture white(std::uint32_t w, std::uint32_t h) { return fakes::uniform_picture(w, h, 235, 128, 128); }

// Every pixel inside `area` satisfies `inside`, every other one is opaque black.
::testing::AssertionResult placed(std::span<std::uint8_t const> canvas, Letterboxer::Layout area, bool (*inside)(Pixel))
{
    if (canvas.size() != 1280u * 720 * 4)
        return ::testing::AssertionFailure() << "canvas of " << canvas.size() << " bytes";
    for (std::uint32_t y = 0; y < 720; ++y) {
        for (std::uint32_t x = 0; x < 1280; ++x) {
            // Layout is {width, height, x, y}: {960, 720, 160, 0} covers columns 160 to 1119 on
            // every row.
            bool const in_area = x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
            auto const p = pixel_at(canvas, x, y);
            if (in_area ? !inside(p) : !is_opaque_black(p)) {
                return ::testing::AssertionFailure() << (in_area ? "picture" : "bar") << " pixel at " << x << "," << y << " is "
                                                     << int(p.b) << " " << int(p.g) << " " << int(p.r) << " " << int(p.a);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}

TEST(Letterboxer, places_each_source_centred_with_even_sizes_and_opaque_black_bars)
{
    struct Case {
        std::uint32_t w, h;
        Letterboxer::Layout expected;
        char const* why;
    };
    // 640x480: scale min(1280/640, 720/480) = 1.5 gives 960x720, x = (1280 − 960) / 2 = 160.
    // 720x1280: 720 × 720/1280 = 405, made even as 404, x = (1280 − 404) / 2 = 438. 1920x800: 800
    // × 1280/1920 ≈ 533, made 532, y = 94. 1x1000 and 1000x1 fit to under 2 pixels, get 2, and sit
    // at 639 and 359.
    Case const cases[] = {
        { 1280, 720, { 1280, 720, 0, 0 }, "same size: no scaling" },
        { 1920, 1080, { 1280, 720, 0, 0 }, "same aspect fills" },
        { 640, 480, { 960, 720, 160, 0 }, "4:3 gets side bars" },
        { 720, 1280, { 404, 720, 438, 0 }, "portrait: 405 rounds down to 404" },
        { 1920, 800, { 1280, 532, 0, 94 }, "wider than the canvas: 533 rounds down to 532" },
        { 1, 1000, { 2, 720, 639, 0 }, "a zero-wide fit becomes 2 pixels" },
        { 1000, 1, { 1280, 2, 0, 359 }, "a zero-high fit becomes 2 pixels" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Letterboxer::layout_for(c.w, c.h, 1280, 720), c.expected);
        Letterboxer letterboxer(1280, 720);
        // Fit is judged against the case's own layout, not layout_for's answer, so a fault shared
        // by both still fails.
        EXPECT_TRUE(placed(letterboxer.fit(blue(c.w, c.h).frame), c.expected, is_blue));
    }
}

TEST(Letterboxer, a_source_with_a_zero_side_is_placed_over_the_whole_canvas)
{
    EXPECT_EQ(Letterboxer::layout_for(0, 720, 1280, 720), (Letterboxer::Layout { 1280, 720, 0, 0 }));
    EXPECT_EQ(Letterboxer::layout_for(640, 0, 1280, 720), (Letterboxer::Layout { 1280, 720, 0, 0 }));
    Letterboxer letterboxer(1280, 720);
    // The empty area {0, 0, 0, 0} makes placed demand opaque black everywhere: fit draws nothing
    // for a 0-wide source though its layout is the full canvas.
    EXPECT_TRUE(placed(letterboxer.fit(blue(0, 720).frame), { 0, 0, 0, 0 }, is_blue));
}

namespace {

// A picture with padded rows whose bytes follow a pattern: a stride,
// scaling or placement fault shows as wrong values.
platform::room::I420Frame patterned(std::uint32_t w, std::uint32_t h)
{
    // Rows run 64 luma and 32 chroma bytes past the picture, so code that treats the stride as the
    // width reads padding instead of pixels.
    int const y_stride = int(w) + 64;
    int const c_stride = int((w + 1) / 2) + 32;
    auto const c_rows = (h + 1) / 2;
    auto planes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(y_stride) * h + 2 * std::size_t(c_stride) * c_rows);
    for (std::size_t i = 0; i < planes->size(); ++i)
        (*planes)[i] = std::uint8_t(i * 7 + i / 1001);
    auto const* y = planes->data();
    auto const* u = y + std::size_t(y_stride) * h;
    auto const* v = u + std::size_t(c_stride) * c_rows;
    return { w, h, { y, y_stride }, { u, c_stride }, { v, c_stride }, planes };
}

// The canvas as the plain steps make it: scale the I420 picture to its placed
// size (box filter), convert it to BGRA in a scratch buffer, then copy its
// rows into an opaque black canvas.
std::vector<std::uint8_t> reference_canvas(platform::room::I420Frame const& frame)
{
    auto const place = Letterboxer::layout_for(frame.width(), frame.height(), 1280, 720);
    auto const dw = int(place.width);
    auto const dh = int(place.height);
    // layout_for gives even sizes, so the chroma planes are exactly dw/2 × dh/2 and dw × dh × 3/2
    // bytes hold all three planes.
    std::vector<std::uint8_t> scaled(std::size_t(dw) * dh * 3 / 2);
    auto* const sy = scaled.data();
    auto* const su = sy + std::size_t(dw) * dh;
    auto* const sv = su + std::size_t(dw / 2) * (dh / 2);
    libyuv::I420Scale(frame.y().data, frame.y().stride, frame.u().data, frame.u().stride, frame.v().data, frame.v().stride, int(frame.width()),
        int(frame.height()), sy, dw, su, dw / 2, sv, dw / 2, dw, dh, libyuv::kFilterBox);
    std::vector<std::uint8_t> scratch(std::size_t(dw) * dh * 4);
    libyuv::I420ToARGB(sy, dw, su, dw / 2, sv, dw / 2, scratch.data(), dw * 4, dw, dh);

    // All bytes zero, then alpha set to 0xFF: opaque black before any row goes in.
    std::vector<std::uint8_t> canvas(1280 * 720 * 4);
    for (std::size_t i = 0; i < canvas.size(); i += 4)
        canvas[i + 3] = 0xFF;
    // Picture row row lands at canvas row place.y + row, starting place.x pixels in.
    for (int row = 0; row < dh; ++row)
        std::copy_n(scratch.data() + std::size_t(row) * dw * 4, std::size_t(dw) * 4,
            canvas.data() + ((std::size_t(place.y) + row) * 1280 + place.x) * 4);
    return canvas;
}

}

TEST(Letterboxer, converts_in_place_exactly_as_scaling_into_scratch_and_copying_rows_would)
{
    struct Case {
        std::uint32_t w, h;
        char const* why;
    };
    Case const cases[] = {
        { 1280, 720, "unscaled" },
        { 1920, 1080, "scaled to fill" },
        { 640, 480, "scaled up, side bars" },
        { 720, 1280, "portrait, odd fit rounded down" },
        { 1920, 800, "wider than the canvas, bars above and below" },
        { 333, 251, "odd source sizes" },
    };
    // One letterboxer through every placement: a change must leave no trace.
    Letterboxer letterboxer(1280, 720);
    // Cases run in order on the same letterboxer, so each fit follows a different placement and
    // anything left from the last one differs from the fresh reference.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto const frame = patterned(c.w, c.h);
        auto const expected = reference_canvas(frame);
        auto const canvas = letterboxer.fit(frame);
        ASSERT_EQ(canvas.size(), expected.size());
        // std::mismatch gives the first differing byte, or canvas.end() when every byte matches.
        auto const mismatch = std::mismatch(canvas.begin(), canvas.end(), expected.begin());
        EXPECT_EQ(mismatch.first, canvas.end()) << "first difference at byte " << (mismatch.first - canvas.begin()) << " of the canvas";
    }
}

TEST(Letterboxer, repaints_the_bars_when_the_placement_changes)
{
    Letterboxer letterboxer(1280, 720);
    EXPECT_TRUE(placed(letterboxer.fit(white(1280, 720).frame), { 1280, 720, 0, 0 }, is_white));
    // The white picture covered the bar area: only a repaint makes it black again.
    EXPECT_TRUE(placed(letterboxer.fit(blue(640, 480).frame), { 960, 720, 160, 0 }, is_blue));
    // Same placement as the blue picture: the picture area turns white while the bars stay black.
    EXPECT_TRUE(placed(letterboxer.fit(white(640, 480).frame), { 960, 720, 160, 0 }, is_white));
    // Back to the full canvas: the old bars must be covered by the picture.
    EXPECT_TRUE(placed(letterboxer.fit(blue(1280, 720).frame), { 1280, 720, 0, 0 }, is_blue));
}
