// The room client through LiveKit's real engine against the fake server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fake_livekit.h>
#include <platform/room/diagnostics.h>
#include <platform/room/room.h>

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::room;

namespace {

// Runs a task on the shared runtime and waits for it from the test thread;
// nothing when it did not finish in time (the task is then aborted).
template<typename T>
std::optional<T> run(runtime::Task<T> task, std::chrono::seconds limit = 30s)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto handle = runtime::spawn([](runtime::Task<T> task, std::shared_ptr<std::promise<T>> promise) -> runtime::Task<void> {
        promise->set_value(co_await std::move(task));
    }(std::move(task), promise));
    if (future.wait_for(limit) != std::future_status::ready) {
        handle.abort();
        return std::nullopt;
    }
    return future.get();
}

struct Joined {
    std::shared_ptr<Room> room;
    std::unique_ptr<RoomEvents> events;
};

class RoomTest : public ::testing::Test {
protected:
    fake_livekit::Server server = fake_livekit::Server::from_environment();

    Result<Connection> try_connect(std::string url, std::string token)
    {
        auto result = run(connect(std::move(url), std::move(token), RoomOptions {}), 60s);
        if (!result)
            return fail("connect did not finish in time");
        return std::move(*result);
    }

    Joined join()
    {
        auto connection = try_connect(server.url(), server.token());
        if (!connection) {
            ADD_FAILURE() << "connect: " << connection.error().message();
            return {};
        }
        return Joined { std::move(connection->room), std::move(connection->events) };
    }

    // The next event, skipping none; nothing at the end of the stream or on timeout.
    std::optional<RoomEvent> next_event(RoomEvents& events, std::chrono::seconds limit = 30s)
    {
        auto event = run(events.next(), limit);
        if (!event) {
            ADD_FAILURE() << "no room event within " << limit.count() << " s";
            return std::nullopt;
        }
        return std::move(*event);
    }

    // The next event of kind E, dropping events of other kinds on the way.
    template<typename E>
    std::optional<E> next_of(RoomEvents& events, std::chrono::seconds limit = 30s)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = next_event(events, limit);
            if (!event)
                return std::nullopt;
            if (auto* wanted = std::get_if<E>(&*event))
                return std::move(*wanted);
        }
        return std::nullopt;
    }

    std::optional<I420Frame> next_frame(VideoFrameStream& stream, std::chrono::seconds limit = 30s)
    {
        auto frame = run(stream.next(), limit);
        if (!frame || !*frame) {
            ADD_FAILURE() << (frame ? "the frame stream ended" : "no frame in time");
            return std::nullopt;
        }
        return std::move(**frame);
    }

    void close(Room& room)
    {
        auto result = run(room.close(), 30s);
        ASSERT_TRUE(result) << "close did not finish in time";
        EXPECT_TRUE(*result) << result->error().message();
    }
};

}

TEST_F(RoomTest, connects_and_reports_the_room_name)
{
    server.set_room_name("studio-seven");
    auto joined = join();
    ASSERT_TRUE(joined.room);
    EXPECT_EQ(joined.room->name(), "studio-seven");
    close(*joined.room);
}

TEST_F(RoomTest, decoded_frames_show_what_the_server_sent)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const sid = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::green });
    auto joined = join();
    ASSERT_TRUE(joined.room);

    auto subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->track.kind, TrackKind::Video);
    EXPECT_EQ(subscribed->publication.sid, sid);
    EXPECT_EQ(subscribed->participant.metadata, fake_livekit::persona_metadata);
    ASSERT_TRUE(subscribed->track.video);
    auto stream = subscribed->track.video->open_frame_stream();
    ASSERT_TRUE(stream) << stream.error().message();

    std::optional<std::uint32_t> first_counter;
    std::uint32_t last_counter = 0;
    for (int i = 0; i < 20; ++i) {
        auto frame = next_frame(**stream);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width(), 320u);
        EXPECT_EQ(frame->height(), 240u);
        auto counter = fake_livekit::read_frame_counter(*frame);
        ASSERT_TRUE(counter) << "frame " << i << ": the counter band does not read";
        if (first_counter)
            EXPECT_GT(*counter, last_counter) << "frames arrive in order";
        else
            first_counter = counter;
        last_counter = *counter;
        auto const colour = fake_livekit::solid_colour(*frame);
        EXPECT_TRUE(fake_livekit::near(colour, fake_livekit::green, 12)) << "y " << colour.y << " u " << colour.u << " v " << colour.v;
    }
    close(*joined.room);
}
