// The parts of the shell that need no window: the tray's menu model and the opener.

#include "../support/eventually.h"

#include <platform/shell/shell.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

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
}
