// Activation requests through the system-extension stand-in: the extension
// found in the bundle, approval through the real approval tool, the extension
// process started detached and replaced, and the policies tests choose.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/dispatch/manual.h>
#include <platform/plist/plist.h>
#include <platform/sysext/approval_store.h>
#include <platform/sysext/extension_process.h>
#include <platform/sysext/sysext.h>
#include <tests/support/bundle_fixture.h>
#include <tests/support/eventually.h>
#include <tests/support/read_only_folder.h>
#include <tests/support/timing.h>
#include <vcam_core/device_contract.h>

namespace sysext = platform::sysext;
namespace plist = platform::plist;
using test_support::eventually;
using test_support::extension_identifier;
using test_support::TemporaryFolder;

namespace {

// The exit status and the combined stdout and stderr of one run of the approval tool.
struct ToolResult {
    int status;
    std::string output;
};

// Runs the approval tool as a user would, with the test's store.
ToolResult approval_tool(std::filesystem::path const& store, std::string const& arguments)
{
    // The store path goes in through PLATFORM_SYSEXT_DIR on the command line. 2>&1 folds error
    // output into what is read, so expectations compare the tool's messages as one text.
    auto const command = fmt::format("PLATFORM_SYSEXT_DIR='{}' '{}' {} 2>&1", store.string(), QUILLANE_SYSEXT_APPROVAL, arguments);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char chunk[256];
    while (auto const got = std::fread(chunk, 1, sizeof chunk, pipe.get()))
        output.append(chunk, got);
    // The pipe is released before pclose so that the unique_ptr's deleter does not close it a
    // second time. pclose's wait status is reduced with WEXITSTATUS.
    int const status = ::pclose(pipe.release());
    return { WEXITSTATUS(status), output };
}

// Records what the request reports, in order; answers the replacement question as told.
class RecordingDelegate final : public sysext::RequestDelegate {
public:
    // The answer given when a running extension of another version is found. It is Replace unless
    // a test sets Cancel.
    sysext::ReplacementAction answer { sysext::ReplacementAction::Replace };

    sysext::ReplacementAction action_for_replacing(sysext::Request&, sysext::ExtensionProperties const& existing, sysext::ExtensionProperties const& replacement) override
    {
        // Records both versions, so a test can see which extension the request wanted to replace
        // and with which.
        add(fmt::format("replace {} with {}?", existing.short_version, replacement.short_version));
        return answer;
    }
    void needs_user_approval(sysext::Request&) override { add("needs approval"); }
    void did_finish(sysext::Request&, sysext::RequestResult result) override
    {
        // Only the after-reboot result gets its own text. Every other finished result is recorded
        // as "finished".
        add(result == sysext::RequestResult::WillCompleteAfterReboot ? "finished after reboot" : "finished");
    }
    void did_fail(sysext::Request&, platform::Error const& error) override { add("failed: " + error.message()); }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }

private:
    // Events arrive on whichever thread serves the queue, so both adding and reading take the
    // lock.
    void add(std::string event)
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(std::move(event));
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

class Activation : public ::testing::Test {
protected:
    Activation()
    {
        // A shell script that sleeps for 600 seconds plays the extension and stays up until the
        // fixture stops it.
        test_support::write_text(m_folder.path() / "sleeper", "#!/bin/sh\nexec sleep 600\n");
        std::filesystem::permissions(m_folder.path() / "sleeper", std::filesystem::perms(0755));
    }
    ~Activation() override
    {
        // The extension outlives its requester by design; the test ends it.
        if (auto const running = sysext::find_running(state(), extension_identifier)) {
            EXPECT_TRUE(sysext::stop(*running, std::chrono::seconds(5)));
        }
        // A report nobody served holds its request, which holds this queue.
        m_queue->drop_pending();
    }

    // Every test keeps its approvals, running records and output under its own temporary folder,
    // so tests never see each other's state.
    std::filesystem::path state() const { return m_folder.path() / "state"; }

    std::filesystem::path bundle(std::string const& name, std::string const& version)
    {
        // Builds a bundle holding the extension metadata at the given version, with the sleeper as
        // the extension's executable.
        return test_support::make_bundle(QUILLANE_BUNDLE_METADATA_DIR, m_folder.path() / name, version, m_folder.path() / "sleeper");
    }

    // Settings with the Activate policy and no failure text. Tests change the policy on a copy.
    sysext::Settings settings(std::filesystem::path const& bundle) const { return { bundle, state(), sysext::Settings::Policy::Activate, {} }; }

    // Records a request for the bundle and approves it, so the next activation skips the approval
    // wait. A failed ASSERT here returns only from this helper; the test itself goes on.
    void approve_in_advance(std::filesystem::path const& bundle)
    {
        auto const store = sysext::ApprovalStore::open(state());
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->record_request(extension_identifier, bundle));
        ASSERT_TRUE(store->approve(extension_identifier));
    }

    // Returning the shared pointer is what keeps the delegate alive. The request alone does not,
    // as a_released_delegate_hears_nothing_more shows. Each report waits on the test's manual
    // queue until it is served.
    std::shared_ptr<RecordingDelegate> submit(sysext::Manager& manager, sysext::ReplacementAction answer = sysext::ReplacementAction::Replace)
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->answer = answer;
        auto request = sysext::Request::activation(extension_identifier, m_queue);
        request->set_delegate(delegate);
        manager.submit(request);
        return delegate;
    }

    bool serve_until_reported(RecordingDelegate const& delegate, std::size_t count)
    {
        // Reports land only when the test thread runs the queue, so each try serves it first.
        // Using >= means an extra, later report does not make the wait fail.
        return eventually([&] { m_queue->run_pending(); return delegate.events().size() >= count; });
    }

    // Submits one request and serves its queue until it has reported `count` times.
    std::vector<std::string> activate(sysext::Settings settings, std::size_t count, sysext::ReplacementAction answer = sysext::ReplacementAction::Replace)
    {
        // The Manager lives only for this call. The extension it starts keeps running after the
        // Manager is destroyed, which is why the fixture's destructor stops it.
        sysext::Manager manager(std::move(settings));
        auto const delegate = submit(manager, answer);
        EXPECT_TRUE(serve_until_reported(*delegate, count));
        return delegate->events();
    }

    TemporaryFolder m_folder;
    std::shared_ptr<platform::dispatch::ManualQueue> m_queue { platform::dispatch::ManualQueue::create() };
};

TEST(BundleMetadata, carries_the_identities_both_executables_share)
{
    std::filesystem::path const metadata = QUILLANE_BUNDLE_METADATA_DIR;
    // Reads the metadata the build ships for both the application and the extension, so a mismatch
    // between the two fails here rather than at activation.
    auto const app = plist::read_file(metadata / "Zelvora/Info.plist");
    auto const extension = plist::read_file(metadata / extension_identifier / "Info.plist");
    auto const app_entitlements = plist::read_file(metadata / "Zelvora/Zelvora.entitlements");
    auto const extension_entitlements = plist::read_file(metadata / extension_identifier / (std::string(extension_identifier) + ".entitlements"));
    ASSERT_TRUE(app && extension && app_entitlements && extension_entitlements);

    EXPECT_EQ(plist::string_at(*app, { "CFBundleIdentifier" }), "io.quillane.desktop");
    EXPECT_EQ(plist::string_at(*app, { "CFBundleExecutable" }), "Zelvora");
    // Both bundles must carry the build's application version.
    EXPECT_EQ(plist::string_at(*app, { "CFBundleShortVersionString" }), QUILLANE_APP_VERSION);
    EXPECT_EQ(plist::string_at(*extension, { "CFBundleIdentifier" }), vcam_core::ACTIVATION_IDENTIFIER);
    EXPECT_EQ(plist::string_at(*extension, { "CFBundleExecutable" }), vcam_core::ACTIVATION_IDENTIFIER);
    EXPECT_EQ(plist::string_at(*extension, { "CFBundleShortVersionString" }), QUILLANE_APP_VERSION);
    // The extension's service name must lie inside the shared application group.
    auto const service = plist::string_at(*extension, { "CMIOExtension", "CMIOExtensionMachServiceName" });
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->starts_with(std::string(vcam_core::APPLICATION_GROUP) + ".")) << *service;

    // Each executable must name exactly one application group, and it must be the same group,
    // since the extension's service name has to lie inside it.
    for (auto const* entitlements : { &*app_entitlements, &*extension_entitlements }) {
        auto const& groups = entitlements->dictionary()->at("com.apple.security.application-groups");
        ASSERT_TRUE(groups.array());
        ASSERT_EQ(groups.array()->size(), 1u);
        EXPECT_EQ(*groups.array()->front().string(), vcam_core::APPLICATION_GROUP);
    }
    // Only the application may install system extensions. The extension is sandboxed and carries
    // no install entitlement.
    EXPECT_TRUE(*app_entitlements->dictionary()->at("com.apple.developer.system-extension.install").boolean());
    EXPECT_TRUE(*extension_entitlements->dictionary()->at("com.apple.security.app-sandbox").boolean());
    EXPECT_FALSE(extension_entitlements->dictionary()->contains("com.apple.developer.system-extension.install"));
}

TEST(PropertyList, reports_what_is_wrong_with_a_malformed_list)
{
    struct Case {
        char const* xml;
        char const* error;
    };
    // Each malformed list must fail with the exact reason shown, not with a generic parse error.
    Case const cases[] = {
        { "<plist><dict><key>A</key></dict></plist>", "key \"A\" has no value" },
        { "<plist><dict><string>x</string></dict></plist>", "<string> where a <key> belongs" },
        { "<plist><dict><key>N</key><integer>12x</integer></dict></plist>", "integer \"12x\" is not a number" },
        { "<dict><key>A</key><string>x</string></dict>", "no <plist> element" },
        { "<plist><dict>", "not well-formed XML" },
        { "<plist><dict><key>A</key><blob/></dict></plist>", "unknown element <blob>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xml);
        auto const parsed = plist::parse(c.xml);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.error);
    }
    // A path that passes through a string, or a missing key, gives nothing.
    auto const nested = plist::parse("<plist><dict><key>A</key><dict><key>B</key><string>b</string></dict><key>C</key><string>c</string></dict></plist>");
    ASSERT_TRUE(nested);
    // string_at follows keys through dictionaries and yields a value only when the path ends on a
    // string. "C" then "B" passes through a string, and "A" alone ends on a dictionary, so both
    // give nothing.
    EXPECT_EQ(plist::string_at(*nested, { "A", "B" }), "b");
    EXPECT_EQ(plist::string_at(*nested, { "C", "B" }), std::nullopt);
    EXPECT_EQ(plist::string_at(*nested, { "A" }), std::nullopt);
    EXPECT_EQ(plist::string_at(*nested, { "D" }), std::nullopt);
}

TEST(PropertyList, refuses_entities_and_oversized_files_at_once)
{
    // One 50 KB entity referenced 20,000 times: expanded, a 1 GB string.
    std::string const flat = fmt::format("<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"{}\">]><plist><dict><key>K</key><string>{}</string></dict></plist>",
        std::string(50 * 1024, 'x'), fmt::join(std::vector<std::string>(20000, "&a;"), ""));
    // Ten levels, where each entity repeats the previous one ten times. Fully expanded, e9 would
    // be ten to the ninth power copies of e0's text.
    std::string nested = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e0 \"lol\">";
    for (int i = 1; i < 10; ++i)
        nested += fmt::format("<!ENTITY e{} \"{}\">", i, fmt::join(std::vector<std::string>(10, fmt::format("&e{};", i - 1)), ""));
    nested += "]><plist><string>&e9;</string></plist>";
    // A parameter entity that expands to nothing is still refused: any entity declaration fails.
    std::string const parameter = "<!DOCTYPE plist [<!ENTITY % p \"\">]><plist><string>x</string></plist>";
    // max_size characters plus the surrounding tags exceed the bound, so the size check alone must
    // refuse this file. The message names the bound as 1048576 bytes.
    std::string const oversized = fmt::format("<plist><string>{}</string></plist>", std::string(plist::max_size, 'x'));

    struct Case {
        char const* why;
        // A reference, so each case points at the large strings built above instead of holding its
        // own copy.
        std::string const& xml;
        char const* error;
    };
    Case const cases[] = {
        { "a flat entity referenced many times", flat, "declares entities, which a property list has no use for" },
        { "nested entities", nested, "declares entities, which a property list has no use for" },
        { "a parameter entity", parameter, "declares entities, which a property list has no use for" },
        { "a file past the size bound", oversized, "larger than a property list may be (1048576 bytes)" },
    };
    TemporaryFolder folder;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto const path = folder.path() / "Info.plist";
        // Written to a file because read_file puts the file's path before the reason, and the
        // expectation checks that prefix.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.xml;
        auto const started = std::chrono::steady_clock::now();
        auto const read = plist::read_file(path);
        auto const took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), fmt::format("{}: {}", path.string(), c.error));
        // The 500 ms bound is checked only where timing checks are enabled. The refusal must come
        // before any expansion, which is why even the nested case finishes quickly.
        if (test_support::checks_timing("how soon a hostile property list is refused")) {
            EXPECT_LT(took, std::chrono::milliseconds(500));
        }
    }
    // What a property list does use still reads: the predefined entities, character references and a DTD it names.
    auto const ordinary = plist::parse("<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"plist.dtd\"><plist><string>a &amp; b &#x41;</string></plist>");
    ASSERT_TRUE(ordinary) << ordinary.error().message();
    EXPECT_EQ(*ordinary->string(), "a & b A");
}

TEST(ApprovalTool, lists_approves_and_revokes_what_asked)
{
    TemporaryFolder folder;
    auto const store = folder.path() / "store";

    // A store that does not exist yet lists nothing. Approving an identifier that never asked
    // fails with status 1.
    EXPECT_EQ(approval_tool(store, "list").output, "");
    auto unknown = approval_tool(store, fmt::format("approve {}", extension_identifier));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.output, "sysext-approval: no extension \"io.quillane.desktop.camera\" has asked for approval\n");

    auto const opened = sysext::ApprovalStore::open(store);
    ASSERT_TRUE(opened);
    // Once a request is recorded, the tool lists it as waiting, together with the bundle that
    // asked.
    ASSERT_TRUE(opened->record_request(extension_identifier, "/Applications/Zelvora.app"));
    EXPECT_EQ(approval_tool(store, "list").output, "io.quillane.desktop.camera waiting /Applications/Zelvora.app\n");

    EXPECT_EQ(approval_tool(store, fmt::format("approve {}", extension_identifier)).status, 0);
    EXPECT_EQ(approval_tool(store, "list").output, "io.quillane.desktop.camera approved /Applications/Zelvora.app\n");
    // The tool's approval, made in a separate process, is visible through the store opened earlier
    // in this process.
    EXPECT_EQ(opened->is_approved(extension_identifier), true);

    EXPECT_EQ(approval_tool(store, fmt::format("revoke {}", extension_identifier)).status, 0);
    EXPECT_EQ(approval_tool(store, "list").output, "io.quillane.desktop.camera waiting /Applications/Zelvora.app\n");
    // A second revoke is refused with a message, because the extension is no longer approved.
    EXPECT_EQ(approval_tool(store, fmt::format("revoke {}", extension_identifier)).output, "sysext-approval: \"io.quillane.desktop.camera\" is not approved\n");

    // Identifiers become file names: nothing may reach outside the store.
    auto const escape = approval_tool(store, "approve ../../etc");
    EXPECT_EQ(escape.status, 1);
    EXPECT_EQ(escape.output, "sysext-approval: \"../../etc\" is not an extension identifier\n");
    EXPECT_EQ(approval_tool(store, "frobnicate").status, 2);
}

TEST_F(Activation, waits_for_approval_then_starts_the_extension)
{
    // Nothing is approved in advance, so the request stops at the approval wait and no extension
    // starts.
    auto const app = bundle("Zelvora.app", "1.0.0");
    sysext::Manager manager(settings(app));
    auto delegate = submit(manager);
    ASSERT_TRUE(serve_until_reported(*delegate, 1));
    EXPECT_EQ(delegate->events(), std::vector<std::string> { "needs approval" });
    EXPECT_FALSE(sysext::find_running(state(), extension_identifier));
    // The waiting request is recorded with the bundle's full path, which the tool lists.
    EXPECT_EQ(approval_tool(state(), "list").output, fmt::format("io.quillane.desktop.camera waiting {}\n", app.string()));

    // An approval from the separate tool process is picked up by the pending request on a later
    // serve.
    EXPECT_EQ(approval_tool(state(), fmt::format("approve {}", extension_identifier)).status, 0);
    ASSERT_TRUE(serve_until_reported(*delegate, 2));
    EXPECT_EQ(delegate->events(), (std::vector<std::string> { "needs approval", "finished" }));
    auto const running = sysext::find_running(state(), extension_identifier);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->properties.short_version, "1.0.0");
    // Detached: not a child of the requesting process.
    EXPECT_EQ(::waitpid(running->pid, nullptr, WNOHANG), -1);
}

// Approvals, the running record (pid and paths) and the extension's output
// are this user's alone, whatever the umask lets others read.
TEST_F(Activation, keeps_its_state_to_this_user)
{
    // A umask of 022 would leave new files readable by others. The modes checked below must be
    // 0700 and 0600 regardless.
    auto const previous_umask = ::umask(022);
    auto const app = bundle("Zelvora.app", "1.0.0");
    approve_in_advance(app);
    EXPECT_EQ(activate(settings(app), 1), std::vector<std::string> { "finished" });
    ::umask(previous_umask);

    auto const id = std::string(extension_identifier);
    struct Entry {
        std::filesystem::path path;
        std::filesystem::perms mode;
    };
    // Each state folder, and each file for the identifier: the request, the approval, the running
    // record, its lock and the output log.
    Entry const entries[] = {
        { state(), std::filesystem::perms(0700) },
        { state() / "requested", std::filesystem::perms(0700) },
        { state() / "approved", std::filesystem::perms(0700) },
        { state() / "running", std::filesystem::perms(0700) },
        { state() / "output", std::filesystem::perms(0700) },
        { state() / "requested" / id, std::filesystem::perms(0600) },
        { state() / "approved" / id, std::filesystem::perms(0600) },
        { state() / "running" / (id + ".json"), std::filesystem::perms(0600) },
        { state() / "running" / (id + ".lock"), std::filesystem::perms(0600) },
        { state() / "output" / (id + ".log"), std::filesystem::perms(0600) },
    };
    for (auto const& entry : entries) {
        SCOPED_TRACE(entry.path.string());
        EXPECT_EQ(std::filesystem::status(entry.path).permissions(), entry.mode);
    }
}

// The state folder is made in a fresh home whatever the umask, closed again
// when an older run left it open, and refused when it is not this user's own;
// a home that cannot hold it says the file system's own reason.
TEST(ApprovalStore, keeps_its_folder_private_or_says_why_it_cannot)
{
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const& home)> prepare;
        std::string error; // after the state folder's path; empty: opened
        std::string untouched;
        std::filesystem::perms mode;
    };
    // Creates a folder open to everyone, as an earlier run under a permissive umask could have
    // left it.
    auto const open_folder = [](std::filesystem::path const& path) {
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    };
    auto const state = ".local/state/platform-sysext";
    // The untouched column names a path and the mode it must end with. In a fresh home, the
    // parents that open creates end up 0700 even under umask 000. Another user's folder and a
    // link's target must keep 0755 and not be narrowed.
    Case const cases[] = {
        { "a fresh home under umask 000", [](auto const&) {}, "", ".local/state", std::filesystem::perms(0700) },
        { "left open by an older run", [&](auto const& home) { open_folder(home / state); }, "", state, std::filesystem::perms(0700) },
        { "another user's", [&](auto const& home) { open_folder(home / state); ASSERT_EQ(::chown((home / state).c_str(), 4242, 4242), 0); },
            " belongs to user 4242, not to this user (0)", state, std::filesystem::perms(0755) },
        { "a link to an open folder", [&](auto const& home) { open_folder(home / "elsewhere"); std::filesystem::create_directories(home / ".local/state"); std::filesystem::create_directory_symlink(home / "elsewhere", home / state); },
            " is a symlink, not a folder of this user", "elsewhere", std::filesystem::perms(0755) },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryFolder home;
        row.prepare(home.path());
        // umask 0 is set only around the open, so the resulting modes cannot come from the umask.
        auto const previous_umask = ::umask(0);
        auto const store = sysext::ApprovalStore::open(home.path() / state);
        ::umask(previous_umask);
        // An empty expected error means the open must succeed. Otherwise the message is the state
        // folder's path followed by the row's reason.
        EXPECT_EQ(store ? "" : store.error().message(), row.error.empty() ? "" : (home.path() / state).string() + row.error);
        EXPECT_EQ(int(std::filesystem::status(home.path() / row.untouched).permissions()), int(row.mode));
        // .local must never end up writable by others, whatever the row prepared.
        EXPECT_EQ(int(std::filesystem::status(home.path() / ".local").permissions() & std::filesystem::perms::others_write), 0);
    }

    TemporaryFolder read_only;
    // Yields nothing when the folder cannot be made read-only, which needs root. The assertion
    // then stops the test with that reason.
    auto const said = test_support::in_read_only_folder(read_only.path(), [&] {
        auto const store = sysext::ApprovalStore::open(read_only.path() / state);
        return store ? std::string("opened") : store.error().message();
    });
    ASSERT_TRUE(said) << "needs root for a read-only mount";
    // The error names the failing call and its path, followed by the system's own text.
    EXPECT_EQ(*said, fmt::format("mkdir {}/.local: Read-only file system", read_only.path().string()));
}

// Writers in several processes (the activation, the approval tool) share the
// store: none overwrites another's half-written file, and each write lands whole.
TEST(ApprovalStore, concurrent_writers_each_land_whole)
{
    TemporaryFolder folder;
    auto const store = sysext::ApprovalStore::open(folder.path() / "store");
    ASSERT_TRUE(store);
    // Two bundle paths of very different lengths, so a torn or interleaved write would show as a
    // mix of the two.
    std::vector<std::string> const bundles { "/Applications/Zelvora.app", std::string(300, 'x') };
    std::atomic<int> failures { 0 };
    std::vector<std::thread> writers;
    for (auto const& bundle : bundles) {
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Both threads write the same identifier's request 200 times each, racing to
                // replace one file.
                if (!store->record_request(extension_identifier, bundle))
                    ++failures;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures, 0);
    auto const listed = store->list();
    ASSERT_TRUE(listed);
    // One request per identifier survives, and it must be exactly one of the two bundles, never a
    // blend.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().bundle == bundles[0] || listed->front().bundle == bundles[1]) << listed->front().bundle;
    // Counting the folder's entries catches a temporary file left behind by a write that lost the
    // race.
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path() / "store" / "requested")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST_F(Activation, replaces_a_running_extension_of_another_version_when_the_delegate_says_so)
{
    auto const older = bundle("Older.app", "1.0.0");
    auto const newer = bundle("Zelvora.app", "1.1.0");
    // Approval is per identifier, so approving through the older bundle also lets the newer
    // bundle's activations below skip the approval wait.
    approve_in_advance(older);
    EXPECT_EQ(activate(settings(older), 1), std::vector<std::string> { "finished" });
    auto const first = sysext::find_running(state(), extension_identifier);
    ASSERT_TRUE(first);

    // Kept when the delegate cancels.
    EXPECT_EQ(activate(settings(newer), 2, sysext::ReplacementAction::Cancel),
        (std::vector<std::string> { "replace 1.0.0 with 1.1.0?", "failed: the activation of \"io.quillane.desktop.camera\" was canceled: version 1.0.0 keeps running" }));
    // Canceling leaves the older process running under the same pid.
    EXPECT_EQ(sysext::find_running(state(), extension_identifier)->pid, first->pid);

    // Answering Replace stops the older process and starts the newer one, so the pid changes and
    // the record shows 1.1.0.
    EXPECT_EQ(activate(settings(newer), 2), (std::vector<std::string> { "replace 1.0.0 with 1.1.0?", "finished" }));
    auto const second = sysext::find_running(state(), extension_identifier);
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid, first->pid);
    EXPECT_EQ(second->properties.short_version, "1.1.0");
    // The running record must no longer point at the older pid. An absent record also counts as
    // not the older one.
    EXPECT_FALSE(sysext::find_running(state(), extension_identifier).transform([&](auto const& p) { return p.pid == first->pid; }).value_or(false));

    // The same version again: nothing to replace, nothing restarted.
    EXPECT_EQ(activate(settings(newer), 1), std::vector<std::string> { "finished" });
    // The running version already matches, so the delegate is not asked and the pid stays the
    // same.
    EXPECT_EQ(sysext::find_running(state(), extension_identifier)->pid, second->pid);
}

TEST_F(Activation, policies_and_a_missing_extension_end_the_request)
{
    auto const app = bundle("Zelvora.app", "1.1.0");
    approve_in_advance(app);

    auto reboot = settings(app);
    // CompleteAfterReboot reports a completion after reboot and starts nothing now.
    reboot.policy = sysext::Settings::Policy::CompleteAfterReboot;
    EXPECT_EQ(activate(reboot, 1), std::vector<std::string> { "finished after reboot" });
    EXPECT_FALSE(sysext::find_running(state(), extension_identifier));

    auto failing = settings(app);
    failing.policy = sysext::Settings::Policy::Fail;
    // An empty failure text is passed through as it is, which gives "failed: " with nothing after
    // it.
    failing.failure_text = "";
    EXPECT_EQ(activate(failing, 1), std::vector<std::string> { "failed: " });

    // A bundle with no extension folder fails, and the message names the exact folder the request
    // searched.
    auto const empty = m_folder.path() / "Empty.app";
    std::filesystem::create_directories(empty / "Contents/MacOS");
    EXPECT_EQ(activate(settings(empty), 1),
        std::vector<std::string> { fmt::format("failed: no extension \"io.quillane.desktop.camera\" in {}/Contents/Library/SystemExtensions", empty.string()) });
    EXPECT_FALSE(sysext::find_running(state(), extension_identifier));
}

TEST_F(Activation, a_released_delegate_hears_nothing_more)
{
    auto const app = bundle("Zelvora.app", "1.1.0");
    sysext::Manager manager(settings(app));
    auto delegate = submit(manager);
    ASSERT_TRUE(serve_until_reported(*delegate, 1));

    // The weak pointer confirms that the test's pointer was the only owner, so nothing the request
    // holds keeps the delegate alive.
    std::weak_ptr<RecordingDelegate> released = delegate;
    auto const heard = delegate->events();
    delegate.reset();
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(approval_tool(state(), fmt::format("approve {}", extension_identifier)).status, 0);
    // The request still runs: the extension starts although nobody is told.
    EXPECT_TRUE(eventually([&] { m_queue->run_pending(); return sysext::find_running(state(), extension_identifier).has_value(); }));
    // The copy taken before the release still holds only the first report.
    EXPECT_EQ(heard, std::vector<std::string> { "needs approval" });
}

// As the system does: an activated extension that ends unasked is started
// again after a pause, five times within a minute; the sixth end is the last.
TEST_F(Activation, an_extension_that_ends_unasked_is_started_again_until_it_crash_loops)
{
    auto const app = bundle("Zelvora.app", "1.1.0");
    approve_in_advance(app);
    EXPECT_EQ(activate(settings(app), 1), std::vector<std::string> { "finished" });
    auto const output = state() / "output" / (std::string(extension_identifier) + ".log");
    // The supervisor, like the system, does not end with the application that asked.
    auto const supervised = sysext::find_running(state(), extension_identifier);
    ASSERT_TRUE(supervised);
    // The supervisor is not a child of the test process, so waitpid on it fails.
    EXPECT_EQ(::waitpid(supervised->supervisor.pid, nullptr, WNOHANG), -1);

    // Where timing checks are off, a restart may take up to 10 s instead of 3 s.
    auto const restart_limit = test_support::checks_timing("started again within 3 s") ? std::chrono::seconds(3) : std::chrono::seconds(10);
    // Rounds 1 to 5 each kill the extension and wait for a new pid. Round 6 is the sixth end
    // within a minute: it kills once more and expects no restart.
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        auto const killed = sysext::find_running(state(), extension_identifier);
        ASSERT_TRUE(killed);
        ASSERT_EQ(::kill(killed->pid, SIGKILL), 0);
        if (round == 6)
            break;
        auto const started_again = [&] {
            auto const running = sysext::find_running(state(), extension_identifier);
            // The new pid must also be alive, because the record may still name the killed process
            // or one that has just ended.
            return running && running->pid != killed->pid && ::kill(running->pid, 0) == 0;
        };
        ASSERT_TRUE(eventually(started_again, restart_limit)) << test_support::read_text(output);
    }
    // After the last kill, the running record goes away within 3 s, and the log says why.
    EXPECT_TRUE(eventually([&] { return !sysext::find_running(state(), extension_identifier); }, std::chrono::seconds(3)));
    EXPECT_NE(test_support::read_text(output).find("was killed by signal 9; it was started again 5 times within a minute: giving up"), std::string::npos)
        << test_support::read_text(output);
}

// The supervisor has reaped an extension that ended and pauses before the
// next start; a process that got the freed pid meanwhile must not take the
// stop signal meant for the extension. Played in a pid namespace of its own,
// where the test can hand out the freed pid: what the namespace's first
// process saw goes out as its exit status.
TEST(Supervisor, a_stop_in_the_pause_after_an_end_signals_no_process_that_took_the_pid)
{
    TemporaryFolder folder;
    // An executable that exits with status 3 at once, so the supervisor logs an end and pauses
    // before starting it again.
    test_support::write_text(folder.path() / "ends", "#!/bin/sh\nexit 3\n");
    std::filesystem::permissions(folder.path() / "ends", std::filesystem::perms(0755));
    auto const record = (folder.path() / "ends.json").string();
    auto const output = (folder.path() / "output.log").string();
    auto const executable = (folder.path() / "ends").string();
    // The exit codes the forked process hands back to the test. SetUpFailed marks a run that could
    // not set up the scene, and it is asserted against separately.
    enum Outcome { Untouched = 10, Signalled, SetUpFailed };

    pid_t const outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // unshare puts only children forked afterwards into the new pid namespace. The calling
        // process itself stays outside, so it forks once more.
        if (::unshare(CLONE_NEWPID) != 0)
            ::_exit(SetUpFailed);
        pid_t const first = ::fork();
        // The outer child waits for the namespace's first process and passes that process's exit
        // status on as its own.
        if (first != 0) {
            int status = 0;
            ::waitpid(first, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : SetUpFailed);
        }
        // The supervisor runs inside the namespace, and its error output goes to the log that the
        // loop below reads.
        pid_t const supervisor = ::fork();
        if (supervisor == 0) {
            int const log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDERR_FILENO);
            ::execl(QUILLANE_SYSEXT_SUPERVISOR, QUILLANE_SYSEXT_SUPERVISOR, record.c_str(), executable.c_str(), "{}", nullptr);
            ::_exit(127);
        }
        // "ends (pid N) exited with status 3; starting it again in 1 s"
        pid_t ended = 0;
        // Polls the log for about 5 s (1000 tries of 5 ms) until it names the ended pid and the
        // pause before the restart.
        for (int i = 0; i < 1000 && ended == 0; ++i) {
            auto const said = test_support::read_text(output);
            // stoi reads the digits after "(pid " and stops at the next non-digit.
            if (auto const at = said.find("(pid "); at != std::string::npos && said.find("starting it again") != std::string::npos)
                ended = std::stoi(said.substr(at + 5));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Writing one less than the freed pid to ns_last_pid makes the next fork in this namespace
        // receive exactly that pid. A mismatch is caught just below.
        std::ofstream(std::filesystem::path("/proc/sys/kernel/ns_last_pid")) << ended - 1;
        pid_t const taker = ::fork();
        // The taker waits for a signal indefinitely, so only a signal can end it.
        if (taker == 0) {
            ::pause();
            ::_exit(0);
        }
        // The scene is valid only when the log named a pid and the taker really received that pid.
        if (ended == 0 || taker != ended)
            ::_exit(SetUpFailed);
        ::kill(supervisor, SIGTERM);
        ::waitpid(supervisor, nullptr, 0);
        // Gives a stray SIGTERM time to reach the taker before its state is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int status = 0;
        // With WNOHANG, the taker counts as signalled only if it has already ended by SIGTERM.
        bool const signalled = ::waitpid(taker, &status, WNOHANG) == taker && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        ::kill(taker, SIGKILL);
        ::_exit(signalled ? Signalled : Untouched);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    // A set-up failure is reported together with the log, not as a result about the pid.
    ASSERT_NE(WEXITSTATUS(status), SetUpFailed) << test_support::read_text(output);
    EXPECT_EQ(WEXITSTATUS(status), Untouched) << "the process that took the freed pid got SIGTERM";
}

// A stop (the replacement of an extension, or a test's end) is no crash.
TEST_F(Activation, a_stopped_extension_stays_stopped)
{
    auto const app = bundle("Zelvora.app", "1.1.0");
    approve_in_advance(app);
    EXPECT_EQ(activate(settings(app), 1), std::vector<std::string> { "finished" });
    auto const running = sysext::find_running(state(), extension_identifier);
    ASSERT_TRUE(running);
    // A stop is an end that was asked for, unlike the kills in the restart test.
    ASSERT_TRUE(sysext::stop(*running, std::chrono::seconds(5)));
    EXPECT_NE(::kill(running->pid, 0), 0);
    // 1.5 s outlasts the 1 s pause the supervisor logs before a restart, so any restart would have
    // shown by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(sysext::find_running(state(), extension_identifier));
    // Nothing in the log mentions starting the extension again.
    EXPECT_EQ(test_support::read_text(state() / "output" / (std::string(extension_identifier) + ".log")).find("again"), std::string::npos);
}

TEST(ActivationSettings, read_the_policy_from_the_environment)
{
    struct Case {
        char const* policy;
        sysext::Settings::Policy expected;
        char const* text;
        bool valid;
    };
    // An empty policy means Activate. The match is exact, so "Reboot" with a capital letter is
    // refused. "fail:" takes the text after the colon, even when it is empty.
    Case const cases[] = {
        { "", sysext::Settings::Policy::Activate, "", true },
        { "reboot", sysext::Settings::Policy::CompleteAfterReboot, "", true },
        { "fail:Extension blocked by policy", sysext::Settings::Policy::Fail, "Extension blocked by policy", true },
        { "fail:", sysext::Settings::Policy::Fail, "", true },
        { "Reboot", {}, "", false },
    };
    ::setenv("PLATFORM_MAIN_BUNDLE", "/Applications/Zelvora.app", 1);
    ::setenv("PLATFORM_SYSEXT_DIR", "/tmp/unused", 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy);
        ::setenv("PLATFORM_SYSEXT_POLICY", c.policy, 1);
        // Reads PLATFORM_SYSEXT_POLICY together with the bundle and state folder variables set
        // above.
        auto const settings = sysext::settings_from_environment();
        ASSERT_EQ(settings.has_value(), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(settings->policy, c.expected);
        EXPECT_EQ(settings->failure_text, c.text);
        EXPECT_EQ(settings->main_bundle, "/Applications/Zelvora.app");
    }
    // Outside a bundle and without an explicit one, the request has nothing to look in.
    ::unsetenv("PLATFORM_MAIN_BUNDLE");
    ::unsetenv("PLATFORM_SYSEXT_POLICY");
    // Without PLATFORM_MAIN_BUNDLE, the bundle must come from where the process runs. A test
    // binary runs from no bundle, so this fails.
    auto const outside = sysext::settings_from_environment();
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().message().ends_with("does not run from an application bundle")) << outside.error().message();
}

}
