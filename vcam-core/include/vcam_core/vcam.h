#pragma once
// The camera session: joins one room at a time, hands it to the room loop,
// leaves it again, and publishes its state as a VcamStatus.
//
// A Vcam is a value of shared handles: every copy acts on the same session.
// start and stop run as tasks on the shared runtime (stop also under block_on
// at exit); status and subscribe_status never wait for anything but the status
// channel's lock, so any thread may call them at any time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <platform/base/error.h>
#include <platform/room/room.h>
#include <platform/runtime/async_mutex.h>
#include <platform/runtime/runtime.h>
#include <vcam_core/frame_sink.h>
#include <vcam_core/sink_mutex.h>
#include <vcam_core/status.h>

namespace vcam_core {

// The record of one joined room.
struct Running {
    std::shared_ptr<platform::room::Room> room;
    // The room loop; only stop (or a start that finds this record) cancels it.
    platform::runtime::JoinHandle task;
};

class Vcam {
public:
    using ConnectRoom = std::function<platform::runtime::Task<platform::Result<platform::room::Connection>>(
        std::string url, std::string token, platform::room::RoomOptions)>;

    explicit Vcam(std::unique_ptr<sink::FrameSink> sink)
        : Vcam(std::move(sink), platform::room::connect)
    {
    }
    // Tests join rooms of their own making through `connect`.
    Vcam(std::unique_ptr<sink::FrameSink>, ConnectRoom connect);

    // Leaves any earlier session, then joins the room. Fails with
    // "could not join the room: <room client's text>", which is also the status.
    //
    // Two starts that overlap can both join; the one that stores its record
    // last finds the other's record and leaves that room the way stop does (the
    // room loop cancelled, the room closed, "vcam: left room"), so exactly one
    // session stays. The sink and the status are left to the session that stays.
    platform::runtime::Task<platform::Result<>> start(std::string ws_url, std::string token);

    // Leaves the room, if any, puts the sink to idle and writes Idle. Cannot fail.
    platform::runtime::Task<void> stop();

    VcamStatus status() const;
    // The receiver's first wait ends at the next write.
    StatusReceiver subscribe_status() const;

private:
    using RunningSlot = platform::runtime::AsyncMutex<std::optional<Running>>;

    std::shared_ptr<SinkMutex> sink;
    std::shared_ptr<RunningSlot> running;
    StatusSender status_tx;
    ConnectRoom m_connect;
};

}
