#include <vcam_core/vcam.h>

#include <utility>

#include <platform/base/memory.h>
#include <platform/log/log.h>
#include <vcam_core/room_loop.h>

namespace vcam_core {

namespace {

constexpr auto log_target = "vcam_core";

// Called with Vcam::running held, which therefore also covers the network wait.
platform::runtime::Task<void> leave(Running session)
{
    session.task.abort();
    if (auto closed = co_await session.room->close(); !closed)
        platform::log::warn(log_target, "vcam: closing the room failed: {}", closed.error());
    platform::log::info(log_target, "vcam: left room");
    // The session's threads freed their buffers into arenas of their own.
    platform::memory::return_free_memory();
}

}

Vcam::Vcam(std::unique_ptr<sink::FrameSink> frame_sink, ConnectRoom connect)
    : sink(std::make_shared<SinkMutex>(std::move(frame_sink)))
    , running(std::make_shared<RunningSlot>())
    , status_tx(platform::runtime::watch::channel(VcamStatus(VcamStatus::Idle {})).first)
    , m_connect(std::move(connect))
{
}

platform::runtime::Task<platform::Result<>> Vcam::start(std::string ws_url, std::string token)
{
    co_await stop();
    status_tx.send(VcamStatus::Connecting {});

    platform::room::RoomOptions options;
    options.auto_subscribe = true;
    auto connection = co_await m_connect(std::move(ws_url), std::move(token), options);
    if (!connection) {
        auto message = fmt::format("could not join the room: {}", connection.error().message());
        status_tx.send(VcamStatus::Error { message });
        co_return platform::fail(std::move(message));
    }

    std::shared_ptr<platform::room::Room> room = std::move(connection->room);
    // Only an overlapping start can have stored a record since our own stop.
    // It ends as stop would end it, before this session writes its status:
    // leaving its room ends its pump's frame stream, so no frame or Streaming
    // of the other session comes after ours.
    bool left_overtaken = false;
    {
        auto slot = co_await running->lock();
        if (auto overtaken = std::exchange(*slot, std::nullopt)) {
            co_await leave(std::move(*overtaken));
            left_overtaken = true;
        }
    }
    if (left_overtaken)
        sink->with_sink([](sink::FrameSink& output) { output.idle(); });

    status_tx.send(VcamStatus::WaitingForPersona {});
    platform::log::info(log_target, "vcam: joined room {}", room->name());
    auto task = platform::runtime::spawn(run_room(room, std::move(connection->events), sink, status_tx), "room loop");

    auto slot = co_await running->lock();
    // A start whose join ended while this one was past the check above stores
    // its record meanwhile (rare: both joins end within that moment); it is
    // left here, after this session's status.
    if (auto overtaken = std::exchange(*slot, Running { std::move(room), std::move(task) }))
        co_await leave(std::move(*overtaken));
    co_return platform::Result<> {};
}

platform::runtime::Task<void> Vcam::stop()
{
    {
        auto slot = co_await running->lock();
        if (auto session = std::exchange(*slot, std::nullopt))
            co_await leave(std::move(*session));
    }
    sink->with_sink([](sink::FrameSink& output) { output.idle(); });
    status_tx.send(VcamStatus::Idle {});
}

VcamStatus Vcam::status() const { return status_tx.borrow(); }

StatusReceiver Vcam::subscribe_status() const { return status_tx.subscribe(); }

}
