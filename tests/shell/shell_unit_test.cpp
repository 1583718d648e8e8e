// The parts of the shell that need no window: the tray's menu model and the opener.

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

// The opener hands the address to xdg-open as one argument and waits for it;
// a stand-in on PATH records what it got and answers with a chosen status.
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
    void stand_in(int status)
    {
        auto script = m_dir / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > " << (m_dir / "args") << "\nexit " << status << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string received()
    {
        std::ifstream file(m_dir / "args");
        return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    }
    std::filesystem::path m_dir;
    std::string m_old_path;
};

TEST_F(Opener, HandsTheAddressOverAsOneArgument)
{
    stand_in(0);
    auto url = "https://example.test/a b?x=1&y=$(touch /tmp/nope)";
    EXPECT_TRUE(platform::shell::Opener().open_url(url));
    EXPECT_EQ(received(), std::string(url) + "|");
}

TEST_F(Opener, FailuresAreErrorValues)
{
    stand_in(4);
    auto failed = platform::shell::Opener().open_url("https://example.test/");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("open https://example.test/: xdg-open"), std::string::npos) << failed.error().message();

    // Not an address at all: refused before anything runs (a leading dash would be an option).
    std::filesystem::remove(m_dir / "args");
    EXPECT_FALSE(platform::shell::Opener().open_url("--help"));
    EXPECT_EQ(received(), "");

    std::filesystem::remove(m_dir / "xdg-open");
    EXPECT_FALSE(platform::shell::Opener().open_url("https://example.test/"));
}

}
