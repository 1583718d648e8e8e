// The core's activation of the camera extension: the trampoline's mapping, and
// whole requests through the bridge, its delegate and the system-extension
// stand-in, answered on the main queue.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <platform/dispatch/manual.h>
#include <platform/sysext/approval_store.h>
#include <platform/sysext/extension_process.h>
#include <tests/support/bundle_fixture.h>
#include <tests/support/eventually.h>
#include <vcam_core/activation.h>

#include <vcam_core/sink/testing.h>

namespace sysext = platform::sysext;
using test_support::eventually;
using test_support::extension_identifier;
using test_support::TemporaryFolder;
using vcam_core::Activation;
using vcam_core::sink::macos::activate_extension;
using vcam_core::sink::macos::activation_trampoline;

namespace {

// One report as the callback received it. Equality lets whole lists of reports be compared in one
// expectation.
struct Outcome {
    Activation kind;
    std::string message;
    bool operator==(Outcome const&) const = default;
};

// Lets gtest print an Outcome in failure messages as its numeric kind and its quoted message.
void PrintTo(Outcome const& outcome, std::ostream* out) { *out << int(outcome.kind) << " \"" << outcome.message << "\""; }

// Collects reports in arrival order under a lock, because a callback may run on a different thread
// from the one that reads the list.
class Outcomes {
public:
    vcam_core::ActivationCallback callback()
    {
        // The returned callback captures this as a pointer, so the Outcomes object must outlive
        // every copy handed to an activation.
        return [this](Activation kind, std::string message) {
            std::lock_guard lock(m_lock);
            m_outcomes.push_back({ kind, std::move(message) });
        };
    }
    // Returns a copy taken under the lock, so callers can inspect it while reports keep arriving.
    std::vector<Outcome> list() const
    {
        std::lock_guard lock(m_lock);
        return m_outcomes;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Outcome> m_outcomes;
};

TEST(ActivationTrampoline, maps_codes_and_repairs_text)
{
    struct Case {
        std::int32_t code;
        char const* message;
        Outcome expected;
        char const* why;
    };
    // Each row gives the raw code and message fed to the trampoline and the single report it must
    // produce. Codes 0, 1 and 2 map to their own kinds; every other value, including 3 and
    // INT32_MIN, maps to a failure. The last rows check how malformed message text is repaired.
    Case const cases[] = {
        { 0, "ok", { Activation::Activated, "ok" }, "finished" },
        { 1, "needs user approval", { Activation::NeedsUserApproval, "needs user approval" }, "approval" },
        { 2, "ok", { Activation::WillCompleteAfterReboot, "ok" }, "after reboot" },
        { -1, "Extension not found", { Activation::FailedWithError, "Extension not found" }, "failure" },
        { 3, "", { Activation::FailedWithError, "" }, "3 is a failure" },
        { 7, "x", { Activation::FailedWithError, "x" }, "unknown codes are failures" },
        { INT32_MIN, "x", { Activation::FailedWithError, "x" }, "every negative code is a failure" },
        { -1, "caf\xC3\xA9 \xE2\x80\x93 ok", { Activation::FailedWithError, "caf\xC3\xA9 \xE2\x80\x93 ok" }, "valid UTF-8 unchanged" },
        { -1, "bad \xFF byte", { Activation::FailedWithError, "bad \xEF\xBF\xBD byte" }, "a stray byte" },
        { -1, "cut \xE2\x80", { Activation::FailedWithError, "cut \xEF\xBF\xBD" }, "a cut sequence is one replacement" },
        { -1, "\xC0\xAF", { Activation::FailedWithError, "\xEF\xBF\xBD\xEF\xBF\xBD" }, "overlong form: each byte" },
        { -1, "\xED\xA0\x80!", { Activation::FailedWithError, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!" }, "a surrogate: each byte" },
        { -1, "\xF4\x90\x80\x80", { Activation::FailedWithError, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, "above U+10FFFF" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh collector for each row, so each row's expectation sees exactly one report.
        Outcomes outcomes;
        vcam_core::ActivationCallback callback = outcomes.callback();
        // The trampoline takes the callback by address, so the local std::function must stay alive
        // for the whole call.
        activation_trampoline(c.code, c.message, &callback);
        EXPECT_EQ(outcomes.list(), std::vector<Outcome> { c.expected });
    }
}

TEST(ActivationTrampolineDeathTest, a_throwing_callback_ends_the_process)
{
    // A callback that throws must not let the exception escape the trampoline. Instead the process
    // ends with a message containing "activation callback failed".
    vcam_core::ActivationCallback callback = [](Activation, std::string) { throw std::runtime_error("shell failed"); };
    EXPECT_DEATH(activation_trampoline(0, "ok", &callback), "activation callback failed");
}

// Whole requests: the test thread serves the main queue. The process's shared
// stand-in reads its settings from the environment at each submission.
class ActivationRequest : public ::testing::Test {
protected:
    // Installs the manual queue as the main queue once for the suite, before any test submits.
    // Every report then waits until the test thread runs it.
    static void SetUpTestSuite() { platform::dispatch::install_main_queue(main_queue()); }

    static std::shared_ptr<platform::dispatch::ManualQueue> const& main_queue()
    {
        // A function-local static keeps one queue for the whole process, shared by every test in
        // the suite.
        static auto const queue = platform::dispatch::ManualQueue::create("main");
        return queue;
    }

    ActivationRequest()
    {
        // A script that sleeps for 600 seconds stands in for the extension's executable. A started
        // extension therefore stays findable until the fixture stops it.
        test_support::write_text(m_folder.path() / "sleeper", "#!/bin/sh\nexec sleep 600\n");
        std::filesystem::permissions(m_folder.path() / "sleeper", std::filesystem::perms(0755));
        ::setenv("PLATFORM_SYSEXT_DIR", state().c_str(), 1);
        ::unsetenv("PLATFORM_SYSEXT_POLICY");
        // Each test starts from a 1.1.0 bundle named in PLATFORM_MAIN_BUNDLE. A test may switch to
        // another bundle with use_bundle before it submits.
        use_bundle("Zelvora.app", "1.1.0");
    }
    ~ActivationRequest() override
    {
        // The started extension outlives the request. The fixture stops it here, or the sleeper
        // would linger past the test's temporary folder.
        if (auto const running = sysext::find_running(state(), extension_identifier)) {
            EXPECT_TRUE(sysext::stop(*running, std::chrono::seconds(5)));
        }
    }

    std::filesystem::path state() const { return m_folder.path() / "state"; }

    void use_bundle(std::string const& name, std::string const& version)
    {
        auto const app = test_support::make_bundle(QUILLANE_BUNDLE_METADATA_DIR, m_folder.path() / name, version, m_folder.path() / "sleeper");
        ::setenv("PLATFORM_MAIN_BUNDLE", app.c_str(), 1);
    }

    // Each try runs whatever the main queue holds and then checks done. It stops when done holds
    // or when eventually gives up.
    bool serve_until(std::function<bool()> done)
    {
        return eventually([&] { main_queue()->run_pending(); return done(); });
    }

    bool approve()
    {
        // Approves through the store directly, as the approval tool would, for a request that is
        // already waiting.
        auto const store = sysext::ApprovalStore::open(state());
        return store && store->approve(extension_identifier);
    }

    TemporaryFolder m_folder;
};

TEST_F(ActivationRequest, reports_approval_then_activation_to_the_same_callback)
{
    Outcomes outcomes;
    activate_extension(outcomes.callback());
    // Made on a later turn of the main queue, never inside the call.
    EXPECT_TRUE(main_queue()->has_pending());
    // The first report is the approval wait, because nothing has been approved yet in this fresh
    // state folder.
    ASSERT_TRUE(serve_until([&] { return outcomes.list().size() == 1; }));
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome> { { Activation::NeedsUserApproval, "needs user approval" } }));

    // Approval happens outside the request. The same callback then hears the activation on a later
    // serve.
    ASSERT_TRUE(approve());
    ASSERT_TRUE(serve_until([&] { return outcomes.list().size() == 2; }));
    EXPECT_EQ(outcomes.list()[1], (Outcome { Activation::Activated, "ok" }));
    EXPECT_TRUE(sysext::find_running(state(), extension_identifier));
}

TEST_F(ActivationRequest, a_newer_request_releases_the_older_delegate_and_replaces_the_running_extension)
{
    // The older bundle is approved in advance, so its request activates at once without an
    // approval step.
    use_bundle("Older.app", "1.0.0");
    auto const store = sysext::ApprovalStore::open(state());
    ASSERT_TRUE(store && store->record_request(extension_identifier, "/Applications/Zelvora.app") && store->approve(extension_identifier));

    Outcomes first;
    // Only the first callback's capture keeps the shared int alive. The weak pointer shows whether
    // that callback object still exists after the second request.
    auto first_alive = std::make_shared<int>(0);
    std::weak_ptr<int> first_callback_state = first_alive;
    activate_extension([&first, keep = std::move(first_alive)](Activation kind, std::string message) { first.callback()(kind, std::move(message)); });
    ASSERT_TRUE(serve_until([&] { return first.list().size() == 1; }));
    EXPECT_EQ(first.list(), (std::vector<Outcome> { { Activation::Activated, "ok" } }));
    // Watches the first request's delegate, which must be released once the newer request takes
    // over.
    std::weak_ptr<QLVCActivationDelegate> first_delegate = g_delegate;
    auto const older = sysext::find_running(state(), extension_identifier);
    ASSERT_TRUE(older);

    use_bundle("Zelvora.app", "1.1.0");
    Outcomes second;
    activate_extension(second.callback());
    ASSERT_TRUE(serve_until([&] { return second.list().size() == 1; }));
    EXPECT_EQ(second.list(), (std::vector<Outcome> { { Activation::Activated, "ok" } }));
    // The older delegate is gone, yet its callback is still held, and it has heard nothing beyond
    // its single report.
    EXPECT_TRUE(first_delegate.expired());
    EXPECT_FALSE(first_callback_state.expired()) << "every callback handed over stays alive";
    EXPECT_EQ(first.list().size(), 1u);

    // The delegate answered replace: the newer extension runs in place of the older.
    auto const newer = sysext::find_running(state(), extension_identifier);
    ASSERT_TRUE(newer);
    // A different pid together with the newer version shows that the running extension was
    // replaced rather than left in place.
    EXPECT_NE(newer->pid, older->pid);
    EXPECT_EQ(newer->properties.short_version, "1.1.0");
}

TEST_F(ActivationRequest, passes_the_policy_outcomes_through)
{
    struct Case {
        char const* policy;
        Outcome expected;
    };
    Case const cases[] = {
        { "reboot", { Activation::WillCompleteAfterReboot, "ok" } },
        { "fail:The extension was blocked", { Activation::FailedWithError, "The extension was blocked" } },
        { "fail:", { Activation::FailedWithError, "" } },
    };
    auto const store = sysext::ApprovalStore::open(state());
    // Approved first, so each policy acts on an approved request rather than stopping at the
    // approval wait.
    ASSERT_TRUE(store && store->record_request(extension_identifier, "/Applications/Zelvora.app") && store->approve(extension_identifier));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy);
        ::setenv("PLATFORM_SYSEXT_POLICY", c.policy, 1);
        Outcomes outcomes;
        activate_extension(outcomes.callback());
        // Each row uses a fresh collector and waits only for its first report.
        ASSERT_TRUE(serve_until([&] { return !outcomes.list().empty(); }));
        EXPECT_EQ(outcomes.list(), std::vector<Outcome> { c.expected });
    }
}

}
