#include <camera-extension/CameraProvider.h>

#include <bit>
#include <climits>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

namespace io_quillane_desktop_camera {

namespace {

template<auto destroy>
struct Destroyer {
    template<typename T>
    void operator()(T* handle) const { destroy(handle); }
};

using SurfaceHandle = std::unique_ptr<cairo_surface_t, Destroyer<cairo_surface_destroy>>;
using ContextHandle = std::unique_ptr<cairo_t, Destroyer<cairo_destroy>>;
using LayoutHandle = std::unique_ptr<PangoLayout, Destroyer<g_object_unref>>;
using FontHandle = std::unique_ptr<PangoFontDescription, Destroyer<pango_font_description_free>>;
using AttributesHandle = std::unique_ptr<PangoAttrList, Destroyer<pango_attr_list_unref>>;
using PatternHandle = std::unique_ptr<FcPattern, Destroyer<FcPatternDestroy>>;

struct Font {
    char const* family;
    PangoWeight weight;
    double size;
};

// The named face when fontconfig has it, else the system font at the same size and the given weight.
Font choose_font(double size, PangoWeight fallback_weight)
{
    if (font_family_available("Inter"))
        return { "Inter", PANGO_WEIGHT_NORMAL, size };
    return { "system-ui", fallback_weight, size };
}

// Cairo turns a colour into 8-bit channels by truncating its 16-bit form; giving
// it the nearest 8-bit value makes every channel the rounded exact one.
void set_source(cairo_t* context, Rgb colour)
{
    auto const nearest = [](double channel) { return std::round(channel * 255) / 255; };
    cairo_set_source_rgb(context, nearest(colour.red), nearest(colour.green), nearest(colour.blue));
}

// One line of text, centred across `width` by its measured width, with its
// baseline at `baseline` (cairo's y, downward).
void draw_line(cairo_t* context, std::string_view text, Font font, Rgb colour, double kerning, int width, double baseline)
{
    LayoutHandle const layout(pango_cairo_create_layout(context));
    // Positions as laid out, not snapped to whole pixels, so the measured width is the drawn one.
    pango_context_set_round_glyph_positions(pango_layout_get_context(layout.get()), FALSE);
    pango_layout_context_changed(layout.get());

    FontHandle const description(pango_font_description_new());
    pango_font_description_set_family(description.get(), font.family);
    pango_font_description_set_weight(description.get(), font.weight);
    pango_font_description_set_absolute_size(description.get(), font.size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), description.get());

    AttributesHandle const attributes(pango_attr_list_new());
    pango_attr_list_insert(attributes.get(), pango_attr_letter_spacing_new(static_cast<int>(std::lround(kerning * PANGO_SCALE))));
    pango_layout_set_attributes(layout.get(), attributes.get());
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));

    auto* const line = pango_layout_get_line_readonly(layout.get(), 0);
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    double const measured = static_cast<double>(logical.width) / PANGO_SCALE;

    set_source(context, colour);
    cairo_move_to(context, (width - measured) * 0.5, baseline);
    pango_cairo_show_layout_line(context, line);
}

}

Rgb rgb_from_hsb(double hue, double saturation, double brightness)
{
    if (saturation <= 0)
        return { brightness, brightness, brightness };
    double sector = hue * 6;
    if (sector >= 6)
        sector = 0;
    double const whole = std::floor(sector);
    double const fraction = sector - whole;
    double const p = brightness * (1 - saturation);
    double const q = brightness * (1 - saturation * fraction);
    double const t = brightness * (1 - saturation * (1 - fraction));
    switch (static_cast<int>(whole)) {
    case 0:
        return { brightness, t, p };
    case 1:
        return { q, brightness, p };
    case 2:
        return { p, brightness, t };
    case 3:
        return { p, q, brightness };
    case 4:
        return { t, p, brightness };
    default:
        return { brightness, p, q };
    }
}

bool font_family_available(char const* family)
{
    PatternHandle const pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<FcChar8 const*>(family));
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result;
    PatternHandle const match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match)
        return false;
    FcChar8* found = nullptr;
    for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &found) == FcResultMatch; ++i) {
        if (FcStrCmpIgnoreCase(found, reinterpret_cast<FcChar8 const*>(family)) == 0)
            return true;
    }
    return false;
}

platform::Result<void> draw_placeholder(unsigned char* base, std::size_t bytes_per_row, int width, int height)
{
    if (!base || width <= 0 || height <= 0)
        return platform::fail("placeholder: no pixels to draw into ({} x {})", width, height);
    std::size_t const row_bytes = static_cast<std::size_t>(width) * 4;
    if (bytes_per_row < row_bytes || bytes_per_row % 4 != 0 || bytes_per_row > INT_MAX)
        return platform::fail("placeholder: rows of {} bytes cannot hold {} BGRA pixels", bytes_per_row, width);

    // Cairo's ARGB32 is a native-endian 32-bit word: B, G, R, A in memory on little-endian machines.
    static_assert(std::endian::native == std::endian::little);
    SurfaceHandle const surface(cairo_image_surface_create_for_data(base, CAIRO_FORMAT_ARGB32, width, height, static_cast<int>(bytes_per_row)));
    if (auto const status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
        return platform::fail("placeholder: drawing surface: {}", cairo_status_to_string(status));
    ContextHandle const context(cairo_create(surface.get()));
    if (auto const status = cairo_status(context.get()); status != CAIRO_STATUS_SUCCESS)
        return platform::fail("placeholder: drawing context: {}", cairo_status_to_string(status));
    auto* const cr = context.get();

    // The layout is given with the origin at the bottom-left and y upward; cairo's y runs downward.
    auto const flip = [height](double y) { return height - y; };
    double const cx = width * 0.5;
    double const cy = height * 0.5 + 70;

    Rgb const background = rgb_from_hsb(0.6111111111111112, 0.18, 0.035);
    Rgb const accent = rgb_from_hsb(0.9722222222222222, 0.75, 0.96);
    Rgb const title_colour { 1, 1, 1 };
    Rgb const hint_colour { 0.61, 0.61, 0.61 };

    set_source(cr, background);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);

    set_source(cr, accent);
    cairo_set_line_width(cr, 6);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, flip(cy), 44, 0, 2 * std::numbers::pi);
    cairo_stroke(cr);

    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, flip(cy), 16, 0, 2 * std::numbers::pi);
    cairo_fill(cr);

    double const title_size = 44;
    draw_line(cr, DEVICE_NAME, choose_font(title_size, PANGO_WEIGHT_SEMIBOLD), title_colour, -0.017 * title_size, width, flip(cy - 120));
    double const hint_size = 24;
    draw_line(cr, "Start a session in the Zelvora app to go live", choose_font(hint_size, PANGO_WEIGHT_NORMAL), hint_colour, -0.017 * hint_size,
        width, flip(cy - 165));

    cairo_surface_flush(surface.get());
    if (auto const status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS)
        return platform::fail("placeholder: drawing: {}", cairo_status_to_string(status));
    return {};
}

}
