// The tray's menu model: what append accepts, before any toolkit is involved.

#include <platform/shell/shell.h>

#include <gtest/gtest.h>

namespace {

using platform::shell::check_accelerator;
using platform::shell::Menu;
using platform::shell::MenuItem;

// Runs each accelerator string through check_accelerator, expecting acceptance or exactly the
// given error text.
TEST(MenuModel, Accelerators)
{
    struct Case {
        char const* accelerator;
        char const* error; // nullptr: accepted
    };
    // Refusals cover an unknown modifier, no key after the plus or an empty string, and an unknown
    // key name.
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
        // A passing check becomes the text "accepted", so the comparison fails readably instead of
        // reading error() from a success.
        if (test.error)
            EXPECT_EQ(checked ? std::string("accepted") : checked.error().message(), test.error) << test.accelerator;
        else
            EXPECT_TRUE(checked) << test.accelerator << ": " << checked.error().message();
    }
}

TEST(MenuModel, AppendRefusesWhatCannotBeBuiltAndKeepsTheRest)
{
    Menu menu;
    // Must succeed, since the final count of one depends on it.
    ASSERT_TRUE(menu.append(MenuItem::plain("open", "Open")));
    EXPECT_FALSE(menu.append(MenuItem::plain("quit", "Quit", true, "CmdOrCtrl+Nope")));
    // A bad accelerator deep in a submenu fails the whole submenu.
    EXPECT_FALSE(menu.append(MenuItem::submenu("sub", "Sub", true, { MenuItem::plain("inner", "Inner", true, "Bogus+X") })));
    // A plain item carrying children is refused, just as a bad accelerator is.
    auto not_a_submenu = MenuItem::plain("plain", "Plain");
    not_a_submenu.items.push_back(MenuItem::plain("child", "Child"));
    EXPECT_FALSE(menu.append(not_a_submenu));
    // Each refused append leaves the menu unchanged, so only the first item remains.
    ASSERT_EQ(menu.items().size(), 1u);
    EXPECT_EQ(menu.items()[0].id, "open");
}

}
