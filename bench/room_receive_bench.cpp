// Receives a 1280 x 720, 30 fps persona video through the room client from
// the fake server and prints: time from connect to the first frame, frames
// per second received, and this process's CPU share while receiving.
//
//   tests/fixtures/run-with-fake-livekit build/bench/room_receive_bench [seconds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <fake_livekit.h>
#include <platform/room/room.h>

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::room;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
    double connect_to_first_frame_ms { 0 };
    double fps { 0 };
    double cpu_share { 0 };
    int frames { 0 };
    int bad_counters { 0 };
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

runtime::Task<Result<Figures>> measure(fake_livekit::Server& server, std::chrono::seconds duration)
{
    Figures figures;
    auto const started = Clock::now();
    auto connected = co_await connect(server.url(), server.token(), RoomOptions {});
    if (!connected)
        co_return std::unexpected(connected.error());
    auto connection = std::move(*connected);
    std::unique_ptr<VideoFrameStream> stream;
    while (!stream) {
        auto event = co_await connection.events->next();
        if (!event)
            co_return fail("the room ended before the persona's video came");
        if (auto* subscribed = std::get_if<TrackSubscribed>(&*event); subscribed && subscribed->track.video) {
            auto opened = subscribed->track.video->open_frame_stream();
            if (!opened)
                co_return std::unexpected(opened.error());
            stream = std::move(*opened);
        }
    }
    auto first = co_await stream->next();
    if (!first)
        co_return fail("the frame stream ended before its first frame");
    auto const first_at = Clock::now();
    figures.connect_to_first_frame_ms = std::chrono::duration<double, std::milli>(first_at - started).count();

    // Let the stream settle, then count.
    auto const settle_until = first_at + 2s;
    while (Clock::now() < settle_until) {
        if (!co_await stream->next())
            co_return fail("the frame stream ended");
    }
    auto const cpu_before = cpu_seconds();
    auto const counting_from = Clock::now();
    while (Clock::now() < counting_from + duration) {
        auto frame = co_await stream->next();
        if (!frame)
            co_return fail("the frame stream ended");
        ++figures.frames;
        figures.width = frame->width();
        figures.height = frame->height();
        if (!fake_livekit::read_frame_counter(*frame))
            ++figures.bad_counters;
    }
    auto const wall = std::chrono::duration<double>(Clock::now() - counting_from).count();
    figures.fps = figures.frames / wall;
    figures.cpu_share = (cpu_seconds() - cpu_before) / wall;
    auto closed = co_await connection.room->close();
    if (!closed)
        co_return std::unexpected(closed.error());
    co_return figures;
}

}

int main(int argc, char** argv)
{
    auto const seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    auto server = fake_livekit::Server::from_environment();
    if (server.url().empty())
        return 2;
    server.add_participant("persona", fake_livekit::persona_metadata);
    server.add_video_track("persona", { .width = 1280, .height = 720, .fps = 30, .colour = fake_livekit::green });

    auto result = runtime::block_on(measure(server, seconds));
    if (!result) {
        std::fprintf(stderr, "room_receive_bench: %s\n", result.error().message().c_str());
        return 1;
    }
    auto const& f = *result;
    std::printf("persona video             %u x %u, sent at 30 fps\n", f.width, f.height);
    std::printf("connect to first frame    %.0f ms\n", f.connect_to_first_frame_ms);
    std::printf("frames received           %.1f per second (%d in %lld s, %d with an unreadable counter)\n", f.fps, f.frames,
        static_cast<long long>(seconds.count()), f.bad_counters);
    std::printf("client CPU while receiving %.1f %% of one core\n", 100.0 * f.cpu_share);
    return 0;
}
