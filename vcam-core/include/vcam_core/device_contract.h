#pragma once
// The values the desktop application and the camera extension must hold
// identically. The extension keeps its own copy: change both together (the
// device_contract test compares them).

#include <cstdint>

namespace vcam_core {

// The device's UID as clients read it; the sink stream is found by its direction.
inline constexpr char DEVICE_UID[] = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E";

// Frame format of both streams: 1280 x 720, 32-bit BGRA (B, G, R, A in memory), 1/30 s per frame.
inline constexpr std::int32_t OUTPUT_WIDTH = 1280;
inline constexpr std::int32_t OUTPUT_HEIGHT = 720;
inline constexpr std::uint32_t PIXEL_FORMAT_BGRA = 0x42475241; // 'BGRA'
inline constexpr std::int64_t FRAME_DURATION_VALUE = 1;
inline constexpr std::int32_t FRAME_DURATION_TIMESCALE = 30;

inline constexpr char ACTIVATION_IDENTIFIER[] = "io.quillane.desktop.camera";
inline constexpr char APPLICATION_GROUP[] = "TQ4NZ82XVW.io.quillane.desktop";

}
