/*
 * MacSink opens its bridge handle lazily inside push_bgra, allowing at most one open attempt per
 * open_gate, counted from the start of the previous attempt. It closes the handle on idle, on
 * destruction, or on any push result other than enqueued or dropped, so a later push tries to open
 * again. The clock and the bridge are injected, so tests can drive the gate and the bridge
 * answers.
 */
#include "mac_sink.h"

#include <cstdio>
#include <cstdlib>

#include <platform/log/log.h>
#include <vcam_core/device_contract.h>
#include <vcam_core/platform_sink.h>

namespace vcam_core::sink::macos {

namespace {

constexpr std::string_view log_target = "vcam_core::sink::macos";

}

MacSink::MacSink()
    : MacSink([] { return std::chrono::steady_clock::now(); }, Bridge {})
{
}

MacSink::MacSink(Clock clock, Bridge bridge)
    : m_clock(std::move(clock))
    , m_bridge(std::move(bridge))
{
}

// close does nothing on a null handle, so destruction after idle releases nothing twice.
MacSink::~MacSink() { close(); }

void MacSink::idle() { close(); }

void MacSink::close()
{
    if (!m_handle)
        return;
    m_bridge.close(m_handle);
    m_handle = nullptr;
}

platform::Result<> MacSink::push_bgra(std::span<std::uint8_t const> data, std::size_t stride)
{
    // With stride 5120 a frame needs at least 5120 x 720 = 3,686,400 bytes.
    if (stride < std::size_t(OUTPUT_WIDTH) * 4 || data.size() < stride * std::size_t(OUTPUT_HEIGHT)) {
        std::fprintf(stderr, "MacSink::push_bgra: frame of %zu bytes with stride %zu is too small\n", data.size(), stride);
        std::abort();
    }

    if (!m_handle) {
        auto const now = m_clock();
        // m_last_attempt is never cleared, so a reopen after a close is gated too: an attempt at 0
        // s blocks opens until 2 s, whether it failed or not.
        if (m_last_attempt && now - *m_last_attempt < open_gate)
            return platform::fail("camera extension not available yet");
        // Recorded before opening, so a failed attempt still starts the wait.
        m_last_attempt = now;
        int code = 0;
        auto* handle = m_bridge.open(DEVICE_UID, OUTPUT_WIDTH, OUTPUT_HEIGHT, &code);
        if (!handle) {
            if (code == QLVC_OPEN_NO_DEVICE)
                return platform::fail("Zelvora Camera is not installed or not approved yet");
            return platform::fail("could not open the camera extension (code {})", code);
        }
        platform::log::info(log_target, "vcam: macOS camera extension sink open");
        m_handle = handle;
    }

    int const result = m_bridge.push(m_handle, data.data(), stride);
    // A dropped frame still counts as success and keeps the handle open.
    if (result == QLVC_PUSH_ENQUEUED || result == QLVC_PUSH_DROPPED)
        return {};
    // The handle is released first, so the next push goes through the gate and opens afresh.
    close();
    if (result == QLVC_PUSH_DEVICE_GONE)
        return platform::fail("camera extension has gone");
    return platform::fail("camera extension rejected frame (code {})", result);
}

// Only an answer of exactly 1 counts as present.
bool device_present() { return qlvc_device_present(DEVICE_UID) == 1; }

}

namespace vcam_core::sink {

platform::Result<std::unique_ptr<FrameSink>> platform_sink() { return std::make_unique<macos::MacSink>(); }

}
