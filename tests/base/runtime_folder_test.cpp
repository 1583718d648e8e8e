// The /tmp name for this user's sockets, and the folder in the user's own
// cache when another user took that name first.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include <platform/base/private_directory.h>
#include <platform/base/runtime_folder.h>
#include <tests/support/temp_dir.h>

namespace {

namespace fs = std::filesystem;

// Sets one environment variable, or unsets it for a null value, and puts back its earlier value
// (or unsets it again) when destroyed. The name is kept only as a pointer, so it must outlive the
// object, as the literals passed here do.
class Environment {
public:
    Environment(char const* name, char const* value)
        : m_name(name)
    {
        if (char const* previous = std::getenv(name))
            m_previous = previous;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~Environment() { m_previous ? ::setenv(m_name, m_previous->c_str(), 1) : ::unsetenv(m_name); }

private:
    char const* m_name;
    std::optional<std::string> m_previous;
};

TEST(RuntimeFolder, places_are_the_tmp_name_then_the_users_cache)
{
    struct Case {
        char const* cache;
        char const* home;
        std::optional<fs::path> own;
    };
    // An empty XDG_CACHE_HOME counts as unset, so HOME/.cache is used. With neither variable set
    // there is no own place. The shared name /tmp/app-<euid> depends on neither.
    Case const cases[] = {
        { "/c", "/h", fs::path("/c/app") },
        { "", "/h", fs::path("/h/.cache/app") },
        { nullptr, "/h", fs::path("/h/.cache/app") },
        { nullptr, nullptr, std::nullopt },
    };
    for (auto const& row : cases) {
        // Both variables are restored at the end of each iteration, so one row's settings never
        // reach the next.
        Environment cache("XDG_CACHE_HOME", row.cache);
        Environment home("HOME", row.home);
        auto const places = platform::runtime_folder_places("app");
        EXPECT_EQ(places.shared, fs::path(fmt::format("/tmp/app-{}", ::geteuid())));
        EXPECT_EQ(places.own, row.own);
    }
}

// Another user's folder at the /tmp name is passed over, and says why; the
// own folder in the cache is made with its parents.
TEST(RuntimeFolder, passes_over_a_shared_place_that_is_not_this_users)
{
    test_support::TempDir dir("quillane-runtime-folder");
    // The maker given to make_runtime_folder makes each candidate private, together with its
    // missing parents, and returns its path.
    auto const make = [](fs::path const& folder) -> platform::Result<fs::path> {
        TRY(platform::make_private_directory(folder, { .parents = true }));
        return folder;
    };
    auto const taken = dir.path() / "tmp-name";
    fs::create_directory(taken);
    // Giving the folder to uid 4242 needs root, and the expected messages name this user as 0.
    ASSERT_EQ(::chown(taken.c_str(), 4242, 4242), 0);

    auto const free = platform::make_runtime_folder({ dir.path() / "free", dir.path() / "home/.cache/app" }, make);
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_EQ(free->path, dir.path() / "free");
    EXPECT_EQ(free->passed_over, "");

    // The shared place is passed over and its reason is kept in passed_over, while the cache
    // folder is made with its missing parents.
    auto const passed = platform::make_runtime_folder({ taken, dir.path() / "home/.cache/app" }, make);
    ASSERT_TRUE(passed) << passed.error().message();
    EXPECT_EQ(passed->path, dir.path() / "home/.cache/app");
    EXPECT_EQ(passed->passed_over, taken.string() + " belongs to user 4242, not to this user (0)");

    // With no own place, the error joins the shared place's reason to the explanation of why there
    // is no fallback.
    auto const nowhere = platform::make_runtime_folder({ taken, std::nullopt }, make);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), taken.string() + " belongs to user 4242, not to this user (0); and no folder in the home to use instead: neither XDG_CACHE_HOME nor HOME is set");

    auto const both = platform::make_runtime_folder({ taken, taken }, make);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), fmt::format("{0} belongs to user 4242, not to this user (0); and no folder in the home to use instead: {0} belongs to user 4242, not to this user (0)", taken.string()));
}

}
