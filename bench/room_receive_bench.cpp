// Receives a 1280 x 720, 30 fps persona video through the room client and
// prints: time from connect to the first frame, frames per second received,
// the gaps (frames the numbers show missing, and intervals of more than two
// frame times), and this process's CPU share and minor page faults while
// receiving. Against either peer, whichever harness runs it:
//
//   tests/fixtures/run-with-fake-livekit build/bench/room_receive_bench [seconds] [--desktop-allocator]
//   tests/fixtures/run-with-livekit-server build/bench/room_receive_bench [seconds] [--desktop-allocator]
//
// --desktop-allocator sets the allocator up as the desktop application does.
// A persona already publishing on the LiveKit server is used as it is.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <fake_livekit.h>
#include <livekit_server.h>
#include <platform/base/memory.h>
#include <platform/room/room.h>

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::room;
using Clock = std::chrono::steady_clock;

namespace {

// getrusage with RUSAGE_SELF gives totals for the whole process so far, so callers take a snapshot
// before and after and subtract.
rusage usage()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

// Adds user and system time. For example, 1 s 500,000 us of user time plus 0 s 250,000 us of
// system time gives 1.75 s.
double cpu_seconds(rusage const& usage)
{
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Everything except connect_to_first_frame_ms covers only the counting window that follows the
// settle period. The connect time runs from just before the connect call to the first frame.
struct Figures {
    double connect_to_first_frame_ms { 0 };
    double fps { 0 };
    double cpu_share { 0 };
    long minor_faults { 0 };
    int frames { 0 };
    int bad_counters { 0 };
    int missing_frames { 0 }; // skipped numbers
    int stalls { 0 }; // intervals of more than two frame times
    double longest_interval_ms { 0 };
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

// Where the video comes from: the URL and token to join with, and where the
// frame numbers wrap.
struct Peer {
    std::string url;
    std::string token;
    // Frame counters run from 0 to this value minus one and then wrap. It is 1 << 16 for the fake
    // server and persona_loop_frames for the LiveKit server.
    std::uint32_t counter_modulus;
};

// Connects, reads room events until a subscribed track carries video, then opens that track's
// frame stream. It times the first frame, discards two seconds of frames and counts for duration.
// Errors from connect, open or close are passed through as they are, and the room or stream ending
// early becomes a failure.
runtime::Task<Result<Figures>> measure(Peer peer, std::chrono::seconds duration)
{
    Figures figures;
    auto const started = Clock::now();
    auto connected = co_await connect(peer.url, peer.token, RoomOptions {});
    if (!connected)
        co_return std::unexpected(connected.error());
    auto connection = std::move(*connected);
    std::unique_ptr<VideoFrameStream> stream;
    // Any event other than a TrackSubscribed with video is skipped; the loop leaves only once a
    // stream is open.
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
    // Frames read while the stream settles never reach figures, and the usage snapshot is taken
    // after this loop, so their CPU time and faults are left out too.
    while (Clock::now() < settle_until) {
        auto frame = co_await stream->next();
        if (!frame)
            co_return fail("the frame stream ended");
    }
    auto const before = usage();
    auto const counting_from = Clock::now();
    // Starting at counting_from means the first interval runs from the start of counting to the
    // first counted frame.
    auto last_at = counting_from;
    std::optional<std::uint32_t> last_counter;
    // The clock is checked only before waiting for a frame, so the last frame may arrive after
    // duration has passed. That is why wall is measured afterwards rather than taken from
    // duration.
    while (Clock::now() < counting_from + duration) {
        auto frame = co_await stream->next();
        if (!frame)
            co_return fail("the frame stream ended");
        auto const at = Clock::now();
        auto const interval_ms = std::chrono::duration<double, std::milli>(at - last_at).count();
        last_at = at;
        figures.longest_interval_ms = std::max(figures.longest_interval_ms, interval_ms);
        // 2 * 1000 / 30 is 66.7 ms, two frame times at 30 fps.
        if (interval_ms > 2 * 1000.0 / 30)
            ++figures.stalls;
        ++figures.frames;
        figures.width = frame->width();
        figures.height = frame->height();
        auto const counter = fake_livekit::read_frame_counter(*frame);
        if (!counter)
            ++figures.bad_counters;
        else if (last_counter)
            figures.missing_frames += int((*counter + peer.counter_modulus - *last_counter - 1) % peer.counter_modulus);
        last_counter = counter;
    }
    auto const wall = std::chrono::duration<double>(Clock::now() - counting_from).count();
    figures.fps = figures.frames / wall;
    auto const after = usage();
    // CPU seconds per wall second for the whole process. 1.0 is one full core, and it can exceed 1
    // when several threads run at once.
    figures.cpu_share = (cpu_seconds(after) - cpu_seconds(before)) / wall;
    figures.minor_faults = after.ru_minflt - before.ru_minflt;
    auto closed = co_await connection.room->close();
    if (!closed)
        co_return std::unexpected(closed.error());
    co_return figures;
}

}

int main(int argc, char** argv)
{
    // Before any other thread runs, as the desktop application does it.
    if (argc > 2 && std::string(argv[2]) == "--desktop-allocator")
        memory::configure_allocator();
    // The seconds are always argv[1] (10 when absent), so --desktop-allocator is honoured only as
    // the second argument.
    auto const seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    std::optional<Peer> peer;
    std::optional<livekit_server::Publisher> publisher;
    char const* peer_name = "the fake server";
    // When both URLs are set, the LiveKit server is used.
    if (std::getenv("QUILLANE_LIVEKIT_URL")) {
        auto server = livekit_server::Server::from_environment();
        auto const present = server.participants();
        if (std::ranges::find(present, "persona") == present.end())
            publisher.emplace(server.publish("persona", fake_livekit::persona_metadata));
        if (!server.has_participant("persona"))
            return 2;
        peer = Peer { server.url(), server.token(), livekit_server::persona_loop_frames };
        peer_name = "the LiveKit server";
    } else if (std::getenv("QUILLANE_FAKE_LIVEKIT_URL")) {
        auto server = fake_livekit::Server::from_environment();
        server.add_participant("persona", fake_livekit::persona_metadata);
        server.add_video_track("persona", { .width = 1280, .height = 720, .fps = 30, .colour = fake_livekit::green });
        peer = Peer { server.url(), server.token(), 1u << 16 };
    } else {
        std::fprintf(stderr, "room_receive_bench: run it through run-with-fake-livekit or run-with-livekit-server\n");
        return 2;
    }

    // block_on runs measure to its end on this thread before any figures are printed.
    auto result = runtime::block_on(measure(*peer, seconds));
    if (!result) {
        std::fprintf(stderr, "room_receive_bench: %s\n", result.error().message().c_str());
        return 1;
    }
    auto const& f = *result;
    std::printf("peer                      %s\n", peer_name);
    std::printf("persona video             %u x %u, sent at 30 fps\n", f.width, f.height);
    std::printf("connect to first frame    %.0f ms\n", f.connect_to_first_frame_ms);
    // The per-second rate uses the measured wall time, while the seconds printed beside it are the
    // ones requested.
    std::printf("frames received           %.1f per second (%d in %lld s, %d with an unreadable counter)\n", f.fps, f.frames,
        static_cast<long long>(seconds.count()), f.bad_counters);
    std::printf("gaps                      %d frames missing by their numbers; %d intervals over 66.7 ms, the longest %.1f ms\n",
        f.missing_frames, f.stalls, f.longest_interval_ms);
    std::printf("client CPU while receiving %.1f %% of one core\n", 100.0 * f.cpu_share);
    // The division is skipped when no frame was counted.
    std::printf("minor faults              %.1f per frame (%ld)\n", f.frames ? double(f.minor_faults) / f.frames : 0.0, f.minor_faults);
    return 0;
}
