// The room client with every record of the engine written (QUILLANE_LOG=trace)
// against the real LiveKit server: its handshakes name their credentials, and
// after a server restart it resumes with a token the server issued itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <fake_livekit.h>
#include <livekit_server.h>
#include <platform/room/room.h>
#include <tests/support/files.h>
#include <tests/support/run_task.h>
#include <tests/support/temp_dir.h>

using namespace std::chrono_literals;
using platform::room::I420Frame;
using platform::room::TrackSubscribed;

namespace {

// While it lives, the process's standard output and error go to one file.
class CapturedOutput {
public:
    // Flushes every C stdio stream, opens the capture file truncated, then keeps a duplicate of
    // descriptors 1 and 2 in m_saved[0] and m_saved[1] before pointing both at the file. The
    // file's own descriptor can be closed afterwards because descriptors 1 and 2 now hold it open.
    CapturedOutput()
    {
        // Flushing first sends output buffered before the capture to its old destination instead
        // of into the file.
        std::fflush(nullptr);
        int const file = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int fd : { 1, 2 }) {
            // fd - 1 maps descriptor 1 to slot 0 and descriptor 2 to slot 1.
            m_saved[fd - 1] = ::dup(fd);
            ::dup2(file, fd);
        }
        ::close(file);
    }
    ~CapturedOutput() { stop(); }

    void stop()
    {
        // Both slots are set and cleared together, so checking slot 0 is enough; after the first
        // stop both hold -1, and the destructor's call returns here.
        if (m_saved[0] < 0)
            return;
        // Flushing before the restore puts output still buffered from the capture into the file.
        std::fflush(nullptr);
        for (int fd : { 1, 2 }) {
            ::dup2(m_saved[fd - 1], fd);
            ::close(std::exchange(m_saved[fd - 1], -1));
        }
    }
    std::filesystem::path path() const { return m_dir.path() / "output"; }

private:
    test_support::TempDir m_dir { "trace-output" };
    int m_saved[2] { -1, -1 };
};

// Reads at most 20 room events, waiting up to 90 s for each, and returns the first subscription
// that carries video. Audio subscriptions and other events are skipped. It returns nullopt on a
// timed-out wait, on an event result that is false, or when 20 events pass without a video
// subscription.
std::optional<TrackSubscribed> next_subscription(platform::room::RoomEvents& events)
{
    for (int i = 0; i < 20; ++i) {
        auto event = test_support::run(events.next(), 90s);
        if (!event || !*event)
            return std::nullopt;
        if (auto* subscribed = std::get_if<TrackSubscribed>(&**event); subscribed && subscribed->track.video)
            return std::move(*subscribed);
    }
    return std::nullopt;
}

// Expects a subscription with video, as next_subscription returns. It is true only when the stream
// opens and one frame arrives within 30 s.
bool receives_a_frame(TrackSubscribed& subscribed)
{
    auto stream = subscribed.track.video->open_frame_stream();
    if (!stream)
        return false;
    auto frame = test_support::run((*stream)->next(), 30s);
    return frame && *frame;
}

}

TEST(TraceLevel, no_token_reaches_any_output_across_a_server_restart)
{
    auto server = livekit_server::Server::from_environment();
    auto persona = server.publish("persona", fake_livekit::persona_metadata);
    ASSERT_TRUE(server.has_participant("persona"));

    CapturedOutput output;
    std::string failure;
    // The lambda records a failure as text and returns, so no test failure is printed while output
    // is still captured.
    [&] {
        auto connection = test_support::run(platform::room::connect(server.url(), server.token(), {}), 60s);
        if (!connection || !*connection) {
            failure = connection ? (*connection).error().message() : "connect did not finish";
            return;
        }
        auto first = next_subscription(*(*connection)->events);
        if (!first || !receives_a_frame(*first)) {
            failure = "no persona video before the restart";
            return;
        }
        // Killing the server forces the engine to resume on the server that replaces it.
        server.kill();
        // The persona's track comes again once the engine has resumed on the new server.
        auto again = next_subscription(*(*connection)->events);
        if (!again || !receives_a_frame(*again)) {
            failure = "no persona video after the restart";
            return;
        }
        (void)test_support::run((*connection)->room->close(), 30s);
    }();
    // Output is restored before any assertion, so the test's own messages stay out of the scanned
    // text.
    output.stop();

    ASSERT_EQ(failure, "");
    auto const text = test_support::read_file(output.path());
    // Without this placeholder the scan below could pass only because nothing was logged.
    EXPECT_NE(text.find("Bearer [room token]"), std::string::npos) << "no handshake record: is the filter at trace?";
    int tokens = 0;
    // Each match counts as one token. The search resumes one character past the match, so every
    // occurrence is counted.
    for (auto at = text.find("eyJ"); at != std::string::npos; at = text.find("eyJ", at + 1)) {
        // Only the first three matches are printed; the rest are only counted.
        if (++tokens > 3)
            continue;
        auto const line_start = text.rfind('\n', at);
        // The excerpt starts up to 200 characters back, but not before its line. The min keeps the
        // unsigned subtraction from wrapping. Example: at = 50 with a newline at 10 gives from =
        // max(0, 11) = 11.
        auto const from = std::max(at - std::min<std::size_t>(at, 200), line_start == std::string::npos ? 0 : line_start + 1);
        ADD_FAILURE() << "a token in the output: " << text.substr(from, 400);
    }
    EXPECT_EQ(tokens, 0);
}
