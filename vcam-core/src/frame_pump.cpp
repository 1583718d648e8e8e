/*
 * Pulls decoded frames from the persona's track, drops any that arrive less than 25 ms after the
 * last accepted one, and letterboxes the rest into one reused 1280 x 720 BGRA canvas. That canvas
 * is pushed to the sink under the sink mutex. The status is written only when the frame size
 * changes, and output failures are logged once per distinct message.
 */
#include <vcam_core/frame_pump.h>

#include <optional>
#include <string>
#include <utility>

#include <platform/log/log.h>
#include <vcam_core/convert/letterboxer.h>

namespace vcam_core {

namespace {
constexpr auto log_target = "vcam_core";
// 1280 x 4 = 5120 bytes per row: the canvas rows are packed with no padding.
constexpr std::size_t OUTPUT_STRIDE = OUTPUT_WIDTH * 4;
}

platform::runtime::Task<void> pump_frames(std::unique_ptr<platform::room::RemoteVideoTrack> track,
    std::shared_ptr<SinkMutex> sink, StatusSender status_tx, PumpClock clock)
{
    auto stream = track->open_frame_stream();
    if (!stream) {
        platform::log::warn(log_target, "vcam: could not open the persona video: {}", stream.error());
        co_return;
    }
    convert::Letterboxer letterboxer(OUTPUT_WIDTH, OUTPUT_HEIGHT);
    std::pair<std::uint32_t, std::uint32_t> last_size { 0, 0 };
    std::optional<std::string> last_error;
    auto const frame_interval = FRAME_INTERVAL;
    // Starting one interval back lets the very first frame through.
    auto last_accepted = clock() - frame_interval;

    while (auto frame = co_await (*stream)->next()) {
        auto const now = clock();
        // The gap is measured from the last accepted frame: frames at 0, 10 and 30 ms keep 0, drop
        // 10 (10 < 25) and keep 30.
        if (now - last_accepted < frame_interval)
            continue;
        last_accepted = now;

        std::pair const size { frame->width(), frame->height() };
        // last_size starts at 0 x 0, so the first frame of a real size always writes Streaming.
        if (size != last_size) {
            last_size = size;
            platform::log::info(log_target, "vcam: persona video {}x{}", size.first, size.second);
            status_tx.send(VcamStatus::Streaming { size.first, size.second });
        }

        // The span stays valid until the next fit, which is after this iteration's push.
        auto const canvas = letterboxer.fit(std::move(*frame));

        // When the mutex is broken the push is skipped silently and nothing is logged.
        sink->with_sink([&](sink::FrameSink& output) {
            auto pushed = output.push_bgra(canvas, OUTPUT_STRIDE);
            if (!pushed) {
                auto const& message = pushed.error().message();
                if (last_error != message) {
                    platform::log::warn(log_target, "vcam: camera output failing: {}", message);
                    last_error = message;
                }
            } else if (last_error) {
                platform::log::info(log_target, "vcam: camera output recovered");
                last_error.reset();
            }
        });
    }
}

}
