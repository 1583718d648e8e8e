/*
 * Draws the extension's placeholder picture once per suite into a 1280x720 buffer whose rows are
 * longer than the pixels and prefilled with a marker byte, then checks the result from several
 * sides. Pixels are read in layout coordinates with y running upward, so row() flips the row index
 * before touching memory. The tests compare fixed points against colours computed here
 * independently, require full alpha and untouched row padding, and locate the text by the ink it
 * leaves. Further tests check that font lookup does not substitute, and that a stride too short or
 * not in whole pixels is refused before anything is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <cairo.h>

#include <camera-extension/CameraProvider.h>

using namespace io_quillane_desktop_camera;

// Fontconfig keeps its configuration for the life of the process where the leak
// checker cannot see it; only our own leaks are of interest.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr int width = 1280;
constexpr int height = 720;
// Wider than the pixels, as a shared pixel buffer's rows may be, so a drawing
// that assumes 5120-byte rows shows up as sheared rows and touched padding.
constexpr std::size_t bytes_per_row = 5120 + 256;
// Every buffer byte starts as this value, so a byte still holding it afterward was never written;
// the padding test and the refusal test both rely on this.
constexpr unsigned char padding_byte = 0xAB;

// The layout's origin is the bottom-left corner, y upward.
constexpr int cx = 640;
// In memory this centre sits on row 719 - 430 = 289 counted from the top.
constexpr int cy = 430;

struct Colour {
    int b, g, r, a;
};

// Hue, saturation and brightness to 8-bit RGB by way of chroma, written apart
// from the extension's own conversion.
Colour from_hsb(double hue_degrees, double saturation, double brightness)
{
    // Worked example, the background from_hsb(220, 0.18, 0.035): chroma 0.0063, h about 3.667, x
    // about 0.0021, so the h < 4 branch sets g = x and b = chroma; adding m = 0.0287 and rounding
    // gives BGRA(9, 8, 7, 255).
    double const chroma = brightness * saturation;
    double const h = hue_degrees / 60.0;
    double const x = chroma * (1 - std::fabs(std::fmod(h, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (h < 1) {
        r = chroma, g = x;
    } else if (h < 2) {
        r = x, g = chroma;
    } else if (h < 3) {
        g = chroma, b = x;
    } else if (h < 4) {
        g = x, b = chroma;
    } else if (h < 5) {
        r = x, b = chroma;
    } else {
        r = chroma, b = x;
    }
    double const m = brightness - chroma;
    auto byte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
    // Blue comes first to match the byte order that pixel() reads from memory.
    return { byte(b + m), byte(g + m), byte(r + m), 255 };
}

Colour const background = from_hsb(220, 0.18, 0.035);
// from_hsb(350, 0.75, 0.96) takes the last branch: r = 0.72, b = 0.12, m = 0.24, which rounds to
// BGRA(92, 61, 245, 255).
Colour const accent = from_hsb(350, 0.75, 0.96);

bool operator==(Colour a, Colour b)
{
    return a.b == b.b && a.g == b.g && a.r == b.r && a.a == b.a;
}

// Text edges blend into the background; anything this close to it is background.
bool close_to(Colour a, Colour b)
{
    // Each colour channel may differ by 1, but alpha must match exactly.
    return std::abs(a.b - b.b) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.r - b.r) <= 1 && a.a == b.a;
}

std::string describe(Colour c)
{
    return "BGRA(" + std::to_string(c.b) + ", " + std::to_string(c.g) + ", " + std::to_string(c.r) + ", " + std::to_string(c.a) + ")";
}

struct Ink {
    // The bounds start inverted so the first counted pixel sets all four; any() works because
    // right stays -1 until some pixel is taken.
    int left = width, right = -1, bottom = height, top = -1; // layout coordinates, inclusive
    int brightest = 0;
    bool any() const { return right >= 0; }
    double centre_x() const { return (left + right) / 2.0; }
};

class Placeholder : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The drawing and its result are shared by every test in the suite and live until
        // TearDownTestSuite deletes them.
        s_memory = new std::vector<unsigned char>(bytes_per_row * height, padding_byte);
        s_result = new platform::Result<void>(draw_placeholder(s_memory->data(), bytes_per_row, width, height));
        if (*s_result)
            save_artefact();
    }
    static void TearDownTestSuite()
    {
        delete s_memory;
        delete s_result;
    }

    // Each test stops here with the drawing's own error message instead of reading a buffer that a
    // failed drawing left behind.
    void SetUp() override { ASSERT_TRUE(*s_result) << s_result->error().message(); }

    // Layout y = 0 maps to memory row 719, the last one, and y = 719 maps to row 0.
    static unsigned char const* row(int y) { return s_memory->data() + static_cast<std::size_t>(height - 1 - y) * bytes_per_row; }

    // The pixel at (x, y) of the layout, whose origin is the bottom-left corner.
    static Colour pixel(int x, int y)
    {
        auto const* p = row(y) + x * 4;
        return { p[0], p[1], p[2], p[3] };
    }

    // The drawn text: pixels away from the background and outside the ring's square.
    static Ink ink(int from_y, int to_y)
    {
        Ink ink;
        for (int y = from_y; y <= to_y; ++y) {
            for (int x = 0; x < width; ++x) {
                auto const c = pixel(x, y);
                // The square of half-side 48 around the centre covers the ring and the dot, so
                // only pixels outside it can count as text.
                if (close_to(c, background) || (std::abs(x - cx) <= 48 && std::abs(y - cy) <= 48))
                    continue;
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.bottom = std::min(ink.bottom, y);
                ink.top = std::max(ink.top, y);
                ink.brightest = std::max({ ink.brightest, c.r, c.g, c.b });
            }
        }
        return ink;
    }

    static void save_artefact()
    {
        auto const folder = std::filesystem::path(QUILLANE_ARTIFACTS_DIR);
        std::filesystem::create_directories(folder);
        // Cairo is given the same stride, so the padding bytes are skipped; rows are written in
        // memory order, which puts the top of the layout first.
        auto* surface = cairo_image_surface_create_for_data(s_memory->data(), CAIRO_FORMAT_ARGB32, width, height, bytes_per_row);
        cairo_surface_write_to_png(surface, (folder / "placeholder.png").c_str());
        cairo_surface_destroy(surface);
    }

    static inline std::vector<unsigned char>* s_memory;
    static inline platform::Result<void>* s_result;
};

}

TEST_F(Placeholder, background_ring_and_dot_lie_where_the_layout_puts_them)
{
    struct Case {
        int x, y;
        Colour expected;
        char const* why;
    };
    // The last case reads pixel (640, 290), where a drawing that measured y downward from the top
    // would have put the centre.
    Case const cases[] = {
        { 0, 0, background, "bottom-left corner" },
        { width - 1, height - 1, background, "top-right corner" },
        { 0, height - 1, background, "top-left corner" },
        { width - 1, 0, background, "bottom-right corner" },
        { cx, cy, accent, "centre, inside the dot" },
        { cx - 44, cy, accent, "44 px left, on the ring" },
        { cx + 44, cy, accent, "44 px right, on the ring" },
        { cx, cy + 44, accent, "44 px above, on the ring" },
        { cx, cy - 44, accent, "44 px below, on the ring" },
        { cx + 30, cy, background, "30 px right, between dot and ring" },
        { cx, cy - 30, background, "30 px below, between dot and ring" },
        { cx, 720 - cy, background, "where the centre would be with y running downward" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto const found = pixel(c.x, c.y);
        EXPECT_TRUE(found == c.expected) << describe(found) << " instead of " << describe(c.expected);
    }
}

TEST_F(Placeholder, every_pixel_is_opaque_and_row_padding_is_untouched)
{
    int translucent = 0;
    int padding_written = 0;
    for (int y = 0; y < height; ++y) {
        auto const* r = row(y);
        for (int x = 0; x < width; ++x)
            translucent += r[x * 4 + 3] != 255;
        // In each row, bytes 5120 through 5375 lie past the pixels.
        for (std::size_t i = width * 4; i < bytes_per_row; ++i)
            padding_written += r[i] != padding_byte;
    }
    EXPECT_EQ(translucent, 0);
    EXPECT_EQ(padding_written, 0);
}

TEST_F(Placeholder, title_and_hint_are_centred_below_the_ring_on_their_baselines)
{
    // 430 - 47 = 383. ink() already masks the ring's square over rows 382 to 478, so the band from
    // 383 up must hold nothing at all.
    int const ring_bottom = cy - 47;
    EXPECT_FALSE(ink(ring_bottom, height - 1).any()) << "nothing drawn beside or above the ring";

    // The title's baseline is 120 px below the ring's centre, the hint's 165;
    // the title has no descenders, the hint has ("p", "g").
    auto const title = ink(292, ring_bottom - 1);
    // Rows 291 and 292 divide the two lines. The title's baseline is at 430 - 120 = 310 and the
    // hint's at 430 - 165 = 265, and the checks below measure against these values.
    auto const hint = ink(0, 291);
    ASSERT_TRUE(title.any());
    ASSERT_TRUE(hint.any());

    EXPECT_NEAR(title.bottom, 310, 2) << "title baseline";
    EXPECT_GT(title.top, 330) << "title glyphs are about 32 px tall";
    EXPECT_NEAR(title.centre_x(), 640, 4);
    EXPECT_GT(title.brightest, 250) << "white title";

    EXPECT_LT(hint.top, 292);
    EXPECT_NEAR(hint.bottom, 265 - 5, 3) << "descenders below the hint's baseline";
    EXPECT_NEAR(hint.centre_x(), 640, 4);
    // 0.61 x 255 = 155.55 rounds to 156, so the hint's brightest channel must lie between 154 and
    // 158.
    EXPECT_NEAR(hint.brightest, std::lround(0.61 * 255), 2) << "grey hint";
    EXPECT_GT(hint.right - hint.left, title.right - title.left) << "the hint is the longer line";
}

TEST(PlaceholderFonts, inter_is_found_by_family_and_a_missing_family_is_not_substituted)
{
    EXPECT_TRUE(font_family_available("Inter")) << "fonts-inter is installed by scripts/install-deps";
    EXPECT_FALSE(font_family_available("Quillane No Such Family"));
}

TEST(PlaceholderMemory, rows_that_cannot_hold_the_frame_are_refused_without_writing)
{
    struct Case {
        std::size_t bytes_per_row;
        char const* why;
    };
    // A frame needs 1280 x 4 = 5120 bytes per row. 5116 is one pixel short of that, and 5122 is
    // not a multiple of 4.
    Case const cases[] = {
        { 5116, "a row short of one pixel" },
        { 5122, "rows not aligned to whole pixels" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // 5200 x 720 bytes holds either stride's whole frame, so a stray write would land inside
        // the vector and show up as a changed byte.
        std::vector<unsigned char> memory(5200 * 720, padding_byte);
        auto const result = draw_placeholder(memory.data(), c.bytes_per_row, width, height);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find("placeholder"), std::string::npos) << result.error().message();
        EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](unsigned char b) { return b == padding_byte; }));
    }
}
