// The camera between two users of one machine, with the real processes: `demo`
// runs the camera extension and its clients, `other` gets in the way: takes
// the runtime folder's name in /tmp first, leaves it open to everyone, points
// its `coremedia` at demo's shell folder, connects to demo's extension, or
// serves a device of its own where demo's clients look. Each row ends in a
// clear error or in a folder of demo's own; no frame of demo's reaches a
// socket of other's, and the shell's single-instance socket survives.
//
// Needs root, to make the two users (removed again at the end) and to place
// what other could not place by itself; skipped otherwise.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tests/support/child_process.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>

#include "camera_view_output.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Child = test_support::ChildProcess;
using namespace camera_view_output;

constexpr auto generous = 20s;
constexpr char const* device_line = "device 5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E \"Zelvora Camera\"";

// A user made for the test run and removed with it.
struct LocalUser {
    std::string name;
    uid_t uid { 0 };
    gid_t gid { 0 };
};

// useradd waits for nobody: another test making users at the same moment
// makes it fail with "cannot lock"; it is tried again.
bool run_until_done(std::string const& command)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (std::system(command.c_str()) == 0)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<LocalUser> make_user(std::string name)
{
    if (!run_until_done(fmt::format("useradd --no-create-home --no-user-group --shell /usr/sbin/nologin {} 2>/dev/null", name)))
        return std::nullopt;
    passwd const* entry = ::getpwnam(name.c_str());
    if (!entry)
        return std::nullopt;
    return LocalUser { name, entry->pw_uid, entry->pw_gid };
}

void remove_user(LocalUser const& user) { (void)run_until_done(fmt::format("userdel {} 2>/dev/null", user.name)); }

void own(fs::path const& path, LocalUser const& user, mode_t mode)
{
    ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_folder(fs::path const& path, LocalUser const& user, mode_t mode)
{
    fs::create_directories(path);
    own(path, user, mode);
}

// A listening socket at `path`, as the shell's single-instance guard keeps one.
struct ListeningSocket {
    int fd { -1 };
    explicit ListeningSocket(fs::path const& path)
        : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address { };
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~ListeningSocket() { ::close(fd); }
    ListeningSocket(ListeningSocket const&) = delete;
    ListeningSocket& operator=(ListeningSocket const&) = delete;
};

// Connects to `socket` as `user` and returns what the other side said before
// it closed the connection; nothing when it kept the connection open.
std::optional<std::string> farewell_to(LocalUser const& user, fs::path const& socket)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            ::_exit(2);
        int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address { };
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        for (int waited = 0; waited < 3000; waited += 20) {
            pollfd readable { fd, POLLIN, 0 };
            if (::poll(&readable, 1, 20) <= 0)
                continue;
            char chunk[512];
            auto const got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got == 0)
                ::_exit(0);
            if (got > 0)
                (void)!::write(pipe_fds[1], chunk, std::size_t(got));
        }
        ::_exit(1); // still open
    }
    ::close(pipe_fds[1]);
    std::string said;
    char chunk[512];
    for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, std::size_t(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return said;
}

std::vector<fs::path> sockets_in(fs::path const& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_socket(error))
            found.push_back(entry.path());
    }
    return found;
}

// Everything below `folder` that `user` owns, the folder itself included.
std::vector<fs::path> owned_by(fs::path const& folder, LocalUser const& user)
{
    std::vector<fs::path> found;
    auto add_if_owned = [&](fs::path const& path) {
        struct stat status { };
        if (::lstat(path.c_str(), &status) == 0 && status.st_uid == user.uid)
            found.push_back(path);
    };
    add_if_owned(folder);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        add_if_owned(it->path());
    return found;
}

class CameraUsers : public testing::Test {
public:
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0)
            return;
        s_demo = make_user(fmt::format("qlcam{}d", ::getpid()));
        s_other = make_user(fmt::format("qlcam{}o", ::getpid()));
    }
    static void TearDownTestSuite()
    {
        for (auto* user : { &s_demo, &s_other }) {
            if (*user)
                remove_user(**user);
            user->reset();
        }
    }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make two users";
        ASSERT_TRUE(s_demo && s_other) << "the test's users could not be made";
        // The users reach their own folders inside the test's.
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0711), 0);
        make_folder(home(demo()), demo(), 0700);
        make_folder(home(other()), other(), 0700);
        clear_tmp();
    }

    void TearDown() override
    {
        m_children.clear();
        if (HasFailure()) {
            for (auto const& entry : fs::directory_iterator(m_dir.path())) {
                if (entry.path().extension() == ".stderr") {
                    std::ifstream file(entry.path());
                    std::fprintf(stderr, "--- %s\n%s\n", entry.path().filename().c_str(), std::string(std::istreambuf_iterator<char>(file), {}).c_str());
                }
            }
        }
        clear_tmp();
    }

    static LocalUser const& demo() { return *s_demo; }
    static LocalUser const& other() { return *s_other; }

    fs::path home(LocalUser const& user) const { return m_dir.path() / ("home-" + user.name); }
    // The runtime folders demo's camera and shell use without XDG_RUNTIME_DIR.
    static fs::path camera_folder_in_tmp() { return fmt::format("/tmp/quillane-platform-{}", demo().uid); }
    static fs::path shell_folder_in_tmp() { return fmt::format("/tmp/quillane-{}", demo().uid); }
    fs::path camera_folder_in_home() const { return home(demo()) / ".cache/quillane-platform"; }
    fs::path folder(std::string const& name) const { return m_dir.path() / name; }

    // Runs `program` as `user`, with no runtime folder but `rundir`, when given.
    Child& run_as(LocalUser const& user, std::vector<std::string> argv, std::optional<fs::path> rundir = std::nullopt)
    {
        std::vector<std::string> command { "/usr/bin/setpriv", fmt::format("--reuid={}", user.uid), fmt::format("--regid={}", user.gid), "--clear-groups", "--" };
        command.insert(command.end(), argv.begin(), argv.end());
        std::vector<std::string> environment { "HOME=" + home(user).string(), "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "QUILLANE_UNIFIED_LOG_FILE" };
        environment.push_back(rundir ? "PLATFORM_RUNDIR=" + rundir->string() : "PLATFORM_RUNDIR");
        auto const name = fmt::format("{}-{}-{}.stderr", m_children.size(), user.name, fs::path(argv.front()).filename().string());
        m_children.push_back(std::make_unique<Child>(test_support::ChildOptions {
            .argv = std::move(command), .environment = std::move(environment), .stderr_file = m_dir.path() / name, .with_stdin = true }));
        m_stderr.push_back(m_dir.path() / name);
        return *m_children.back();
    }
    Child& extension(LocalUser const& user, std::optional<fs::path> rundir = std::nullopt) { return run_as(user, { QUILLANE_CAMERA_EXTENSION }, rundir); }

    std::string stderr_of(Child const& child) const
    {
        for (std::size_t i = 0; i < m_children.size(); ++i) {
            if (m_children[i].get() == &child) {
                std::ifstream file(m_stderr[i]);
                return { std::istreambuf_iterator<char>(file), {} };
            }
        }
        return {};
    }

    struct Listing {
        std::optional<int> status;
        std::vector<std::string> devices;
        std::string said;
    };
    Listing list_as(LocalUser const& user, std::optional<fs::path> rundir = std::nullopt)
    {
        auto& view = run_as(user, { QUILLANE_CAMERA_VIEW, "--list" }, rundir);
        Listing listing;
        listing.status = view.wait(generous);
        for (auto const& line : view.lines())
            listing.devices.push_back(line);
        listing.said = stderr_of(view);
        return listing;
    }

    static bool eventually(std::function<bool()> done) { return test_support::eventually(done, generous); }

private:
    static void clear_tmp()
    {
        std::error_code error;
        fs::remove_all(camera_folder_in_tmp(), error);
        fs::remove_all(shell_folder_in_tmp(), error);
    }

    static inline std::optional<LocalUser> s_demo;
    static inline std::optional<LocalUser> s_other;
    test_support::TempDir m_dir { "quillane-camera-users" };
    std::vector<std::unique_ptr<Child>> m_children;
    std::vector<fs::path> m_stderr;
};

// Other took the camera's folder name in /tmp first, in each of the ways it
// can: demo's camera publishes in a folder under demo's own home instead, says
// why, and leaves other's folder and demo's shell folder alone.
TEST_F(CameraUsers, a_folder_in_tmp_that_another_user_made_first_is_passed_over)
{
    struct Case {
        char const* why;
        mode_t mode;
        bool coremedia_into_the_shell_folder;
    };
    Case const cases[] = {
        { "another user's private folder", 0700, false },
        { "another user's folder open to everyone", 0777, false },
        { "its coremedia a link into demo's shell folder", 0777, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto const taken = camera_folder_in_tmp();
        make_folder(taken, other(), c.mode);
        std::optional<ListeningSocket> single_instance;
        auto const shell_socket = shell_folder_in_tmp() / "io.quillane.desktop.sock";
        if (c.coremedia_into_the_shell_folder) {
            make_folder(shell_folder_in_tmp(), demo(), 0700);
            single_instance.emplace(shell_socket);
            own(shell_socket, demo(), 0755);
            fs::create_directory_symlink(shell_folder_in_tmp(), taken / "coremedia");
            ASSERT_EQ(::lchown((taken / "coremedia").c_str(), other().uid, other().gid), 0);
        }

        auto& camera = extension(demo());
        EXPECT_TRUE(eventually([&] { return sockets_in(camera_folder_in_home() / "coremedia").size() == 1; })) << "published in demo's own folder";
        auto const listing = list_as(demo());
        EXPECT_EQ(listing.status, 0) << listing.said;
        EXPECT_EQ(listing.devices, std::vector<std::string> { device_line });
        auto const said = stderr_of(camera);
        EXPECT_NE(said.find(fmt::format("{} belongs to user {}", taken.string(), other().uid)), std::string::npos) << said;

        EXPECT_EQ(owned_by(taken, demo()), std::vector<fs::path> {}) << "nothing of demo's in other's folder";
        if (c.coremedia_into_the_shell_folder) {
            EXPECT_EQ(sockets_in(shell_folder_in_tmp()), std::vector<fs::path> { shell_socket }) << "the single-instance socket survives, alone";
            EXPECT_FALSE(fs::exists(shell_folder_in_tmp() / "provider.lock"));
        }
        camera.kill();
        fs::remove_all(taken);
        fs::remove_all(shell_folder_in_tmp());
        fs::remove_all(camera_folder_in_home());
    }
}

// A runtime folder named in PLATFORM_RUNDIR has no fallback: the extension
// ends and camera-view says why it cannot list, naming the folder and what is
// wrong with it.
TEST_F(CameraUsers, a_named_runtime_folder_that_is_not_demos_own_is_refused_with_the_reason)
{
    struct Case {
        char const* why;
        std::function<fs::path()> make;
        char const* reason;
    };
    Case const cases[] = {
        { "another user's private folder",
            [&] {
                make_folder(folder("others"), other(), 0700);
                return folder("others");
            },
            "belongs to user" },
        { "another user's folder open to everyone",
            [&] {
                make_folder(folder("open"), other(), 0777);
                return folder("open");
            },
            "belongs to user" },
        { "demo's folder left open to everyone",
            [&] {
                make_folder(folder("demo-open"), demo(), 0777);
                return folder("demo-open");
            },
            "has mode 0777; its group and others must have no access" },
        { "demo's folder whose coremedia is a link into the shell's",
            [&] {
                make_folder(folder("demo-linked"), demo(), 0700);
                make_folder(folder("shell"), demo(), 0700);
                fs::create_directory_symlink(folder("shell"), folder("demo-linked") / "coremedia");
                EXPECT_EQ(::lchown((folder("demo-linked") / "coremedia").c_str(), demo().uid, demo().gid), 0);
                return folder("demo-linked");
            },
            "coremedia is a symlink" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto const rundir = c.make();

        auto const listing = list_as(demo(), rundir);
        EXPECT_EQ(listing.status, 1);
        EXPECT_NE(listing.said.find("cannot list the devices: " + rundir.string()), std::string::npos) << listing.said;
        EXPECT_NE(listing.said.find(c.reason), std::string::npos) << listing.said;

        auto& camera = extension(demo(), rundir);
        auto const status = camera.wait(generous);
        EXPECT_TRUE(status && *status != 0 && *status < 128) << "the extension ends by itself";
        auto const said = stderr_of(camera);
        EXPECT_NE(said.find(rundir.string()), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(sockets_in(rundir / "coremedia"), std::vector<fs::path> {});
        EXPECT_EQ(sockets_in(folder("shell")), std::vector<fs::path> {});
    }
}

// Both ends of the camera's socket check the user on the other end. Root
// links one user's socket where the other user's processes look, as a folder
// check that failed would leave it.
class CameraSocketUsers : public CameraUsers {
public:
    void SetUp() override
    {
        CameraUsers::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        make_folder(demo_run() / "coremedia", demo(), 0700);
        own(demo_run(), demo(), 0700);
        make_folder(other_run() / "coremedia", other(), 0700);
        own(other_run(), other(), 0700);
    }

    fs::path demo_run() const { return folder("demo-run"); }
    fs::path other_run() const { return folder("other-run"); }

    // The one socket an extension published in `rundir`, also linked into `folder`, open to everyone.
    fs::path published_and_linked(fs::path const& rundir, fs::path const& folder)
    {
        EXPECT_TRUE(eventually([&] { return sockets_in(rundir / "coremedia").size() == 1; }));
        auto const sockets = sockets_in(rundir / "coremedia");
        if (sockets.size() != 1)
            return {};
        auto const linked = folder / sockets.front().filename();
        fs::create_hard_link(sockets.front(), linked);
        fs::permissions(linked, fs::perms::all);
        return linked;
    }
};

TEST_F(CameraSocketUsers, the_extension_refuses_a_client_of_another_user)
{
    extension(demo(), demo_run());
    auto const linked = published_and_linked(demo_run(), other_run() / "coremedia");
    ASSERT_FALSE(linked.empty());

    auto const farewell = farewell_to(other(), linked);
    ASSERT_TRUE(farewell) << "the extension closes other's connection";
    EXPECT_NE(farewell->find(fmt::format("user {} may not use the devices of user {}", other().uid, demo().uid)), std::string::npos) << *farewell;
    auto const others_listing = list_as(other(), other_run());
    EXPECT_EQ(others_listing.status, 1);
    EXPECT_NE(others_listing.said.find(fmt::format("is served by user {}", demo().uid)), std::string::npos) << others_listing.said;
    EXPECT_EQ(list_as(demo(), demo_run()).devices, std::vector<std::string> { device_line }) << "demo's camera goes on";
}

TEST_F(CameraSocketUsers, a_client_refuses_a_provider_of_another_user)
{
    extension(other(), other_run());
    ASSERT_FALSE(published_and_linked(other_run(), demo_run() / "coremedia").empty());
    auto& others_view = run_as(other(), { QUILLANE_CAMERA_VIEW, "--print-frames", "--wait", "20" }, other_run());
    ASSERT_TRUE(others_view.expect("opened \"Zelvora Camera\"", generous));

    auto const listing = list_as(demo(), demo_run());
    EXPECT_EQ(listing.status, 1);
    EXPECT_NE(listing.said.find(fmt::format("is served by user {}", other().uid)), std::string::npos) << listing.said;
    auto& pusher = run_as(demo(), { QUILLANE_SINK_PUSHER, "--fps", "10", "--no-wait" }, demo_run());
    // Two open attempts of the sink's, 2 s apart, fall in this span.
    std::vector<Frame> frames;
    auto const until = host_now_ns() + 2'500'000'000;
    frame_where(others_view, frames, [&](Frame const& f) { return f.pts >= until; }, generous);
    ASSERT_FALSE(frames.empty());
    for (auto const& frame : frames)
        ASSERT_TRUE(is_placeholder(frame)) << "a frame of demo's reached other's extension: " << frame.hash;
    auto const failed = pusher.expect("failed ", generous);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->ends_with("Zelvora Camera is not installed or not approved yet")) << *failed;
}

}
