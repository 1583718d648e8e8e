// The parts of the shell that need no window: the tray's menu model, the
// opener and the Unix-socket listener.

#include "../support/eventually.h"
#include "../support/temp_dir.h"
#include "../support/timing.h"

#include <platform/shell/shell.h>
#include <platform/shell/unix_listener.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::shell::check_accelerator;
using platform::shell::Menu;
using platform::shell::MenuItem;

TEST(MenuModel, Accelerators)
{
    struct Case {
        char const* accelerator;
        char const* error; // nullptr: accepted
    };
    Case const cases[] = {
        { "CmdOrCtrl+Q", nullptr },
        { "Shift+Alt+F4", nullptr },
        { "Ctrl+Shift+Space", nullptr },
        { "Q", nullptr },
        { "CmdOrCtrl+Enter", nullptr },
        { "Hyper+Q", "accelerator Hyper+Q: unknown modifier Hyper" },
        { "CmdOrCtrl+", "accelerator CmdOrCtrl+: no key" },
        { "", "accelerator : no key" },
        { "CmdOrCtrl+NoSuchKey", "accelerator CmdOrCtrl+NoSuchKey: unknown key NoSuchKey" },
    };
    for (auto const& test : cases) {
        auto checked = check_accelerator(test.accelerator);
        if (test.error)
            EXPECT_EQ(checked ? std::string("accepted") : checked.error().message(), test.error) << test.accelerator;
        else
            EXPECT_TRUE(checked) << test.accelerator << ": " << checked.error().message();
    }
}

TEST(MenuModel, AppendRefusesWhatCannotBeBuiltAndKeepsTheRest)
{
    Menu menu;
    ASSERT_TRUE(menu.append(MenuItem::plain("open", "Open")));
    EXPECT_FALSE(menu.append(MenuItem::plain("quit", "Quit", true, "CmdOrCtrl+Nope")));
    // A bad accelerator deep in a submenu fails the whole submenu.
    EXPECT_FALSE(menu.append(MenuItem::submenu("sub", "Sub", true, { MenuItem::plain("inner", "Inner", true, "Bogus+X") })));
    auto not_a_submenu = MenuItem::plain("plain", "Plain");
    not_a_submenu.items.push_back(MenuItem::plain("child", "Child"));
    EXPECT_FALSE(menu.append(not_a_submenu));
    ASSERT_EQ(menu.items().size(), 1u);
    EXPECT_EQ(menu.items()[0].id, "open");
}

// The opener hands the address to xdg-open as one argument and does not wait
// for it; a stand-in on PATH records what it got, then sleeps or exits.
class Opener : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/shell-opener-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("PATH", m_old_path.c_str(), 1);
        std::filesystem::remove_all(m_dir);
    }
    void stand_in(std::string_view then)
    {
        auto script = m_dir / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > " << (m_dir / "args.new") << "\n/bin/mv " << (m_dir / "args.new") << " "
                              << (m_dir / "args") << "\n" << then << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string received()
    {
        test_support::eventually([&] { return std::filesystem::exists(m_dir / "args"); }, std::chrono::seconds(10));
        std::ifstream file(m_dir / "args");
        return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    }
    std::filesystem::path m_dir;
    std::string m_old_path;
};

TEST_F(Opener, HandsTheAddressOverAsOneArgumentWithoutWaitingForTheHandler)
{
    // A handler that stays in the foreground, as a browser started by xdg-open can.
    stand_in("exec /bin/sleep 30");
    auto url = "https://example.test/a b?x=1&y=$(touch /tmp/nope)";
    auto const begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::shell::Opener().open_url(url));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(received(), std::string(url) + "|");
}

TEST_F(Opener, FailuresToHandOverAreErrorValues)
{
    // Not an address at all: refused before anything runs (a leading dash would be an option).
    stand_in("exit 0");
    EXPECT_FALSE(platform::shell::Opener().open_url("--help"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "args"));

    std::filesystem::remove(m_dir / "xdg-open");
    auto failed = platform::shell::Opener().open_url("https://example.test/");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("open https://example.test/: ")) << failed.error().message();
}
// With no descriptor left for a new peer, the listener waits for one instead
// of trying again at once, and serves the peer once there is room.
TEST(UnixListener, AFullDescriptorTablePausesAccepting)
{
#ifdef QUILLANE_SANITIZED_BUILD
    // Their checks open a pipe to tell whether memory can be read.
    GTEST_SKIP() << "the sanitizers need descriptors of their own, and this row leaves none";
#endif
    test_support::TempDir dir("unix-listener");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    auto socket_path = dir.path() / "echo.sock";
    auto echo = [](platform::shell::UnixListener::Connection& connection, std::string line) { connection.send(line); };
    auto listener = platform::shell::UnixListener::start("echo", socket_path, { .max_line = 1024, .max_connections = 4, .idle = std::nullopt }, echo);
    ASSERT_TRUE(listener) << listener.error().message();
    platform::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);

    // The table made full by a lower limit: the listener's accept gets EMFILE.
    rlimit const before = [] { rlimit limit {}; ::getrlimit(RLIMIT_NOFILE, &limit); return limit; }();
    std::vector<platform::UniqueFd> fillers;
    {
        platform::UniqueFd probe(::dup(0));
        rlimit lower = before;
        lower.rlim_cur = rlim_t(probe.get()) + 4;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    }
    for (platform::UniqueFd fd(::dup(0)); fd; fd = platform::UniqueFd(::dup(0)))
        fillers.push_back(std::move(fd));
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(peer.get(), "hello\n", 6, MSG_NOSIGNAL), 6);

    auto cpu = [] {
        rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    double const cpu_before = cpu();
    auto const wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double const cpu_share = (cpu() - cpu_before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    std::printf("CPU share while the table is full: %.2f\n", cpu_share);

    fillers.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    if (test_support::checks_timing("the listener's CPU share while the table is full")) {
        EXPECT_LT(cpu_share, 0.5);
    }
    pollfd ready { .fd = peer.get(), .events = POLLIN, .revents = 0 };
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    char answer[16] {};
    EXPECT_EQ(::recv(peer.get(), answer, sizeof answer - 1, 0), 6);
    EXPECT_STREQ(answer, "hello\n");
}

}
