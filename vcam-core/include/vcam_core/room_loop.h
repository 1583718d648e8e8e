#pragma once
// The room loop: follows one joined room, recognises the persona, runs one
// frame pump for the persona's video track and keeps the status up to date.

#include <memory>

#include <platform/room/room.h>
#include <platform/runtime/runtime.h>
#include <vcam_core/sink_mutex.h>
#include <vcam_core/status.h>

namespace vcam_core {

// Ends by itself when the event stream ends or the room is disconnected (then
// the pump is cancelled, the sink idled and Idle written). Aborted from outside
// it ends at its current wait and does none of that; its pump runs on until
// its frame stream ends.
platform::runtime::Task<void> run_room(std::shared_ptr<platform::room::Room> room,
    std::unique_ptr<platform::room::RoomEvents> events, std::shared_ptr<SinkMutex> sink, StatusSender status_tx);

// Whether the participant's metadata is a JSON object whose "role" is exactly "persona".
bool is_persona(platform::room::RemoteParticipant const&);

}
