// The whole road with the real processes: the build's Zelvora.app in a test
// system root's Applications, the camera extension activated and approved
// through the approval tool, a page on localhost:3000 starting a session in a
// real LiveKit room whose persona publishes 4:3 video, and camera-view reading
// "Zelvora Camera": the persona letterboxed while the session runs, the
// placeholder within a second of vcam_stop.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>

#include <fake_livekit.h>
#include <livekit_server.h>
#include <platform/sysext/extension_process.h>

#include "../support/eventually.h"
#include "../support/files.h"
#include "../support/timing.h"
#include "desktop_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::DesktopApp;
using desktop_test::driver_becomes;
using desktop_test::Event;
using desktop_test::Json;
using desktop_test::Launch;
using desktop_test::value_of;
using test_support::eventually;

std::string run(std::string const& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char chunk[4096];
    while (auto const got = std::fread(chunk, 1, sizeof chunk, pipe.get()))
        output.append(chunk, got);
    return output;
}

struct Frame {
    std::int64_t arrival_ns;
    std::string hash;
};

std::vector<Frame> frames_in(std::string const& output)
{
    static std::regex const line(R"(frame \d+ pts_ns=-?\d+ arrival_ns=(\d+) surface=\d+ hash=([0-9a-f]{16}))");
    std::vector<Frame> frames;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        frames.push_back({ std::stoll((*it)[1]), (*it)[2] });
    return frames;
}

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mean of the B, G, R bytes of a square around (x, y).
std::array<int, 3> colour_at(cairo_surface_t* surface, int x, int y)
{
    auto const* data = cairo_image_surface_get_data(surface);
    auto const stride = cairo_image_surface_get_stride(surface);
    std::array<long, 3> sum {};
    int count = 0;
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx, ++count) {
            auto const* pixel = data + (y + dy) * stride + (x + dx) * 4;
            for (int c = 0; c < 3; ++c)
                sum[c] += pixel[c];
        }
    }
    return { int(sum[0] / count), int(sum[1] / count), int(sum[2] / count) };
}

class WholeSystem : public ::testing::Test {
public:
    WholeSystem()
    {
        char pattern[] = "/tmp/whole-system-XXXXXX";
        m_root = ::mkdtemp(pattern);
        EXPECT_EQ(std::system(fmt::format("'{}' '{}'", PREPARE_SYSROOT, m_root.string()).c_str()), 0);
        fs::create_directories(m_root / "Applications/Zelvora.app");
        fs::copy(QUILLANE_APP_BUNDLE, m_root / "Applications/Zelvora.app", fs::copy_options::recursive);
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);
        // What the camera-view and the approval tool see: the same platform.
        ::setenv("PLATFORM_RUNDIR", (m_root / "run").c_str(), 1);
        ::setenv("PLATFORM_SYSEXT_DIR", (m_root / "sysext").c_str(), 1);
    }
    ~WholeSystem() override
    {
        // The extension outlives the application, as on the real system.
        if (auto const running = extension()) {
            EXPECT_TRUE(platform::sysext::stop(*running, 5s));
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    Launch launch() const
    {
        return Launch {
            .executable = m_root / "Applications/Zelvora.app/Contents/MacOS/Zelvora",
            .environment = {
                "PLATFORM_SYSROOT=" + m_root.string(),
                "PLATFORM_RUNDIR=" + (m_root / "run").string(),
                "PLATFORM_SYSEXT_DIR=" + (m_root / "sysext").string(),
                "PLATFORM_OPENER=/bin/true",
                "QUILLANE_LOG", // the default filter
            },
        };
    }

    std::string camera_view(std::string const& arguments) { return run(fmt::format("'{}' {} 2>&1", QUILLANE_CAMERA_VIEW, arguments)); }

    std::optional<platform::sysext::RunningExtension> extension() const
    {
        return platform::sysext::find_running(m_root / "sysext", "io.quillane.desktop.camera");
    }

    fs::path m_root;
    livekit_server::Server m_server = livekit_server::Server::from_environment();
};

// The page may have missed events sent before it listened: it asks.
// Activation: the system asks for approval; the user gives it. Returns the
// hash of the extension's placeholder once the device is there.
std::string approve_the_camera(WholeSystem& test, DesktopApp& app)
{
    if (!driver_becomes(app, "needs_approval")) {
        ADD_FAILURE() << app.log();
        return {};
    }
    EXPECT_EQ(test.camera_view("--list").find("Zelvora Camera"), std::string::npos);
    EXPECT_EQ(run(fmt::format("'{}' approve io.quillane.desktop.camera 2>&1", QUILLANE_SYSEXT_APPROVAL)), "");
    if (!driver_becomes(app, "ready")) {
        ADD_FAILURE() << app.log();
        return {};
    }
    // Ready is the activation's answer; the extension publishes its device a moment later.
    EXPECT_TRUE(eventually([&] { return test.camera_view("--list").find("\"Zelvora Camera\"") != std::string::npos; }, 30s));
    auto const idle_frames = frames_in(test.camera_view("--frames 3 --print-frames --wait 20"));
    return idle_frames.empty() ? std::string() : idle_frames.back().hash;
}

// The page starts a session in the room where the persona publishes; true once it streams.
bool start_streaming(WholeSystem& test, DesktopApp& app)
{
    auto started = app.call("vcam_start", { { "wsUrl", test.m_server.url() }, { "token", test.m_server.token() } });
    EXPECT_TRUE(started.ok) << started.error;
    auto streaming = app.wait_event([](Event const& event) {
        return event.name == "vcam-status" && event.payload["vcam"]["state"] == "streaming";
    }, 0, 60s);
    EXPECT_TRUE(streaming) << app.log();
    return started.ok && streaming;
}

struct Session {
    std::string placeholder;
    livekit_server::Publisher persona;
};

// The camera approved, the persona publishing, the page streaming it to the camera.
std::optional<Session> persona_on_the_camera(WholeSystem& test, DesktopApp& app)
{
    auto placeholder = approve_the_camera(test, app);
    if (placeholder.empty())
        return std::nullopt;
    std::optional<Session> session;
    session.emplace(std::move(placeholder), test.m_server.publish("persona", fake_livekit::persona_metadata, QUILLANE_PERSONA_4X3_IVF));
    if (!test.m_server.has_participant("persona") || !start_streaming(test, app))
        return std::nullopt;
    return session;
}

TEST_F(WholeSystem, page_to_room_to_extension_to_a_video_application_and_back_to_the_placeholder)
{
    DesktopApp app(launch());
    ASSERT_TRUE(app.started());

    auto const placeholder = approve_the_camera(*this, app);
    ASSERT_FALSE(placeholder.empty());

    // A token the server refuses: the room client's warning is logged.
    auto refused = app.call("vcam_start", { { "wsUrl", m_server.url() }, { "token", m_server.mint_token("viewer", "not-the-secret") } });
    EXPECT_FALSE(refused.ok);

    // The page starts a session in the room where the persona publishes.
    auto persona = m_server.publish("persona", fake_livekit::persona_metadata, QUILLANE_PERSONA_4X3_IVF);
    ASSERT_TRUE(m_server.has_participant("persona"));
    ASSERT_TRUE(start_streaming(*this, app));
    EXPECT_EQ(app.call("vcam_status").value["vcam"], Json::parse(R"({"state":"streaming","source_width":960,"source_height":720})"));

    auto const png = m_root / "frame.png";
    auto const live = frames_in(camera_view(fmt::format("--frames 10 --print-frames --png '{}' --png-frame 10", png.string())));
    ASSERT_EQ(live.size(), 10u);
    for (auto const& frame : live)
        EXPECT_NE(frame.hash, placeholder) << "persona frames, not the placeholder";
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> picture(cairo_image_surface_create_from_png(png.c_str()), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(picture.get()), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(picture.get()), 1280);
    ASSERT_EQ(cairo_image_surface_get_height(picture.get()), 720);
    // 960 x 720 fills the height: black bars of 160 pixels on either side, green between.
    for (int x : { 40, 150, 1130, 1240 }) {
        SCOPED_TRACE(x);
        EXPECT_EQ(colour_at(picture.get(), x, 500), (std::array<int, 3> { 0, 0, 0 }));
    }
    auto const middle = colour_at(picture.get(), 640, 500);
    EXPECT_GT(middle[1], middle[0] + 60) << "green (B, G, R): " << middle[0] << " " << middle[1] << " " << middle[2];
    EXPECT_GT(middle[1], middle[2] + 60);

    // Stopping puts the camera back on its placeholder within a second.
    auto const viewer_output = m_root / "viewer.txt";
    auto const viewer = fmt::format("'{}' --seconds 5 --print-frames > '{}' 2>&1", QUILLANE_CAMERA_VIEW, viewer_output.string());
    std::thread reading([&] { (void)std::system(viewer.c_str()); });
    std::this_thread::sleep_for(1500ms);
    auto const stop_sent = now_ns();
    auto stopped = app.call("vcam_stop");
    reading.join();
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["vcam"], Json::parse(R"({"state":"idle"})"));
    auto const watched = frames_in(test_support::read_file(viewer_output));
    ASSERT_FALSE(watched.empty());
    EXPECT_NE(watched.front().hash, placeholder) << "the persona before the stop";
    auto back = std::find_if(watched.begin(), watched.end(), [&](Frame const& frame) { return frame.arrival_ns > stop_sent && frame.hash == placeholder; });
    ASSERT_NE(back, watched.end()) << "the placeholder never came back";
    EXPECT_LT(back->arrival_ns - stop_sent, 1'000'000'000) << "placeholder after " << (back->arrival_ns - stop_sent) / 1'000'000 << " ms";
    EXPECT_TRUE(std::all_of(back, watched.end(), [&](Frame const& frame) { return frame.hash == placeholder; })) << "and it stays";

    // The default log filter: our own info lines, the room client's warnings, not its info lines.
    auto const log = app.log();
    for (auto const* line : { " info quillane_desktop: loading Some(\"localhost\")", " info vcam_core: vcam: joined room ",
             " info vcam_core: vcam: persona video 960x720", "warning livekit::" }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find(" info livekit"), std::string::npos) << log;
    EXPECT_EQ(log.find(" info libwebrtc"), std::string::npos) << log;
}

// The system starts a camera extension again when it ends: a video application
// that opens the camera afresh sees the persona again, with nothing done on the page.
TEST_F(WholeSystem, a_killed_camera_extension_comes_back_with_the_persona)
{
    DesktopApp app(launch());
    ASSERT_TRUE(app.started());
    auto const session = persona_on_the_camera(*this, app);
    ASSERT_TRUE(session);
    auto const& placeholder = session->placeholder;

    auto const killed = extension();
    ASSERT_TRUE(killed);
    auto const kill_sent = now_ns();
    ASSERT_EQ(::kill(killed->pid, SIGKILL), 0);
    bool const timed = test_support::checks_timing("the persona back within 3 s");
    auto const watched = frames_in(camera_view(fmt::format("--seconds {} --print-frames --wait 10", timed ? 4 : 15)));
    auto persona_again = std::find_if(watched.begin(), watched.end(), [&](Frame const& frame) { return frame.hash != placeholder; });
    ASSERT_NE(persona_again, watched.end()) << "the persona never came back\n" << app.log();
    if (timed) {
        EXPECT_LT(persona_again->arrival_ns - kill_sent, 3'000'000'000) << "persona after " << (persona_again->arrival_ns - kill_sent) / 1'000'000 << " ms";
    }
    EXPECT_NE(extension()->pid, killed->pid);
}

// A logout or a terminal's Ctrl-C: the room is left, the camera goes back to
// its placeholder, and nothing of the process stays behind to trouble the next start.
TEST_F(WholeSystem, a_termination_signal_while_streaming_leaves_the_room_and_cleans_up)
{
    DesktopApp app(launch());
    ASSERT_TRUE(app.started());
    auto const session = persona_on_the_camera(*this, app);
    ASSERT_TRUE(session);
    auto const& placeholder = session->placeholder;
    ASSERT_TRUE(m_server.has_participant("viewer"));

    auto const signal_sent = std::chrono::steady_clock::now();
    app.process().signal(SIGTERM);
    auto viewer_gone = [&] {
        auto const listed = m_server.participants();
        return std::find(listed.begin(), listed.end(), "viewer") == listed.end();
    };
    // Slowed down, the stop may run out of its time; the server then drops the participant later.
    auto const limit = test_support::checks_timing("out of the room within 2 s") ? 2s : 40s;
    EXPECT_TRUE(eventually(viewer_gone, limit)) << "still in the room after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signal_sent).count() << " ms";
    EXPECT_EQ(app.process().wait(10s), 128 + SIGTERM);
    EXPECT_NE(app.log().find(" info vcam_core: vcam: left room"), std::string::npos) << app.log();

    auto const after = frames_in(camera_view("--frames 3 --print-frames --wait 10"));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().hash, placeholder);
    // Ours: the single-instance socket and lock, the tray's icon, the control socket.
    std::vector<std::string> left_behind;
    for (auto const& entry : fs::directory_iterator(app.work() / "run")) {
        if (entry.path().filename().string().starts_with("io.quillane.desktop"))
            left_behind.push_back(entry.path().string());
    }
    for (auto const& entry : fs::directory_iterator(app.work() / "control"))
        left_behind.push_back(entry.path().string());
    EXPECT_EQ(left_behind, std::vector<std::string> {});

    // The next start comes up as the first did, with its tray and window.
    test_support::ChildProcess next({ .argv = { launch().executable.string() }, .environment = app.environment() });
    EXPECT_TRUE(eventually([&] { return fs::exists(app.work() / "control/socket"); }, 60s));
    ASSERT_TRUE(app.connect_shell());
    EXPECT_TRUE(eventually([&] { return app.shell().is_visible("main").value_or(false); }, 60s));
    EXPECT_FALSE(value_of(app.shell().tray_menu()).empty());
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(10s), 128 + SIGTERM);
}

}
