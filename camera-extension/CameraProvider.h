#pragma once
// The camera extension: the virtual camera "Zelvora Camera" that every video
// application on the machine can read.
//
// The placeholder is the frame sent whenever no fresh frame from the desktop
// application is there: drawn once at set-up, then sent by reference.

#include <cstddef>
#include <string_view>

#include <platform/base/error.h>

namespace io_quillane_desktop_camera {

// Shared with the desktop application: both sides must hold these values identically.
inline constexpr int OUTPUT_WIDTH = 1280;
inline constexpr int OUTPUT_HEIGHT = 720;
inline constexpr std::string_view DEVICE_NAME = "Zelvora Camera";

struct Rgb {
    double red;
    double green;
    double blue;
};

// A colour given as hue, saturation and brightness (each 0 to 1) in RGB.
Rgb rgb_from_hsb(double hue, double saturation, double brightness);

// Whether fontconfig has the family itself, not merely a substitute for it.
bool font_family_available(char const* family);

// Draws the placeholder into `width` x `height` pixels of 32-bit BGRA memory
// (in memory B, G, R, A; premultiplied; every pixel opaque) whose rows start
// `bytes_per_row` bytes apart. Only the pixels are written, never the padding
// at the end of a row. Fails, writing nothing, when the rows cannot hold the
// pixels or the drawing surface cannot be made.
platform::Result<void> draw_placeholder(unsigned char* base, std::size_t bytes_per_row, int width, int height);

}
