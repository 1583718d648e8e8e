/*
 * Reads room events one at a time and keeps at most one pump record, tagged with the sid of the
 * track it serves. A persona video subscription replaces that pump. Unsubscribing or unpublishing
 * the same sid cancels the pump, idles the sink and writes WaitingForPersona. A disconnect or the
 * end of events cancels the pump, idles the sink and writes Idle.
 */
#include <vcam_core/room_loop.h>

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include <platform/log/log.h>
#include <vcam_core/frame_pump.h>

namespace vcam_core {

namespace {

constexpr auto log_target = "vcam_core";

// The sid lets events about other tracks be told apart from the pump's own.
struct CurrentPump {
    std::string track_sid;
    platform::runtime::JoinHandle pump;
};

void idle_sink(SinkMutex& sink)
{
    sink.with_sink([](sink::FrameSink& output) { output.idle(); });
}

}

bool is_persona(platform::room::RemoteParticipant const& participant)
{
    // Without exceptions, malformed metadata parses to a discarded value, which is not an object:
    // "" gives false, {"role":"persona"} gives true, {"role":["persona"]} gives false.
    auto const metadata = nlohmann::json::parse(participant.metadata, nullptr, /* allow_exceptions */ false);
    if (!metadata.is_object())
        return false;
    auto const role = metadata.find("role");
    return role != metadata.end() && role->is_string() && role->get_ref<std::string const&>() == "persona";
}

platform::runtime::Task<void> run_room(std::shared_ptr<platform::room::Room> room,
    std::unique_ptr<platform::room::RoomEvents> events, std::shared_ptr<SinkMutex> sink, StatusSender status_tx)
{
    using namespace platform::room;
    // Kept only so the room lives as long as its loop.
    auto const keep_room = std::move(room);
    std::optional<CurrentPump> current_pump;

    // The abort takes effect at the pump's next wait for a frame; resetting drops the record so a
    // later gone event finds nothing.
    auto cancel_pump = [&] {
        if (!current_pump)
            return;
        current_pump->pump.abort();
        current_pump.reset();
    };

    while (auto event = co_await events->next()) {
        if (auto* subscribed = std::get_if<TrackSubscribed>(&*event)) {
            // Other kinds, a missing video track and non-persona publishers leave the pump and
            // status as they are.
            if (subscribed->track.kind != TrackKind::Video || !subscribed->track.video || !is_persona(subscribed->participant))
                continue;
            auto const& sid = subscribed->publication.sid;
            platform::log::info(log_target, "vcam: persona video subscribed ({})", sid);
            // The older pump is aborted before the new one is spawned; only the newest record is
            // kept.
            cancel_pump();
            auto pump = platform::runtime::spawn(pump_frames(std::move(subscribed->track.video), sink, status_tx), "frame pump");
            current_pump = CurrentPump { sid, std::move(pump) };
            continue;
        }

        std::string const* gone_sid = nullptr;
        if (auto* unsubscribed = std::get_if<TrackUnsubscribed>(&*event))
            gone_sid = &unsubscribed->publication.sid;
        else if (auto* unpublished = std::get_if<TrackUnpublished>(&*event))
            gone_sid = &unpublished->publication.sid;
        if (gone_sid) {
            // Events for a sid the current pump does not serve, or when no pump runs, change
            // nothing.
            if (!current_pump || current_pump->track_sid != *gone_sid)
                continue;
            platform::log::info(log_target, "vcam: persona video gone");
            cancel_pump();
            idle_sink(*sink);
            status_tx.send(VcamStatus::WaitingForPersona {});
            continue;
        }

        // Every other event kind falls through and is ignored.
        if (auto* disconnected = std::get_if<Disconnected>(&*event)) {
            platform::log::warn(log_target, "vcam: disconnected: {}", disconnected->reason);
            break;
        }
    }

    // Only an end of its own comes here: an abort stops the loop at its wait.
    cancel_pump();
    idle_sink(*sink);
    status_tx.send(VcamStatus::Idle {});
}

}
