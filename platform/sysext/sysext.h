#pragma once
// Activation of a system extension that the application carries in its bundle,
// answered through a delegate on the queue the caller names.
//
// On this machine the extension is found in the requesting bundle under
// Contents/Library/SystemExtensions/<identifier>.systemextension/, whose
// Contents/Info.plist names its identifier, versions and executable. The
// user's approval lives in a per-user store (approval_store.h) that the
// approval tool changes, as System Settings would. A request:
//   1. fails at once when the policy says so, or when the bundle lacks the extension;
//   2. while the identifier is not approved: reports needs-approval once, then
//      waits for the store to change (a file watch) and looks again;
//   3. finishes with will-complete-after-reboot when the policy says so;
//   4. finishes at once when the same version already runs; when another
//      version runs, asks the delegate whether to replace it (cancel fails the
//      request), stops it and goes on;
//   5. starts the extension process detached from the application (it
//      outlives it, as a system-started process would), under a supervisor
//      that starts it again when it ends unasked (extension_process.h), and
//      finishes.
// One request of an identifier at a time gets past step 3, also across processes.
//
// Environment, read at each submission:
//   PLATFORM_SYSEXT_DIR     the per-user state: approvals, running extensions and
//                           their output (default: $XDG_STATE_HOME/platform-sysext,
//                           else ~/.local/state/platform-sysext)
//   PLATFORM_SYSEXT_POLICY  "reboot": step 3 applies; "fail:<text>": step 1 fails
//                           with <text>; unset or empty: neither
//   PLATFORM_MAIN_BUNDLE    the requesting bundle, for programs that are not
//                           inside one (default: the bundle around the running
//                           executable, <bundle>/Contents/MacOS/<name>)

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <platform/base/error.h>
#include <platform/dispatch/dispatch.h>

namespace platform::sysext {

enum class ReplacementAction : int {
    Cancel = 0,
    Replace = 1,
};

enum class RequestResult : int {
    Completed = 0,
    WillCompleteAfterReboot = 1,
};

struct ExtensionProperties {
    std::string identifier;
    std::string version; // CFBundleVersion
    std::string short_version; // CFBundleShortVersionString
    std::filesystem::path url; // the .systemextension folder
};

class Request;

// Called on the request's queue, one call at a time. A request may report
// needs-approval and later finish or fail.
class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;
    virtual ReplacementAction action_for_replacing(Request&, ExtensionProperties const& existing, ExtensionProperties const& replacement) = 0;
    virtual void needs_user_approval(Request&) = 0;
    virtual void did_finish(Request&, RequestResult) = 0;
    // The error's message is its localized description.
    virtual void did_fail(Request&, Error const&) = 0;
};

class Request {
public:
    static std::shared_ptr<Request> activation(std::string identifier, std::shared_ptr<dispatch::Queue>);

    // Held weakly, as the system holds a delegate: once its owner lets it go,
    // the request's later reports go nowhere.
    void set_delegate(std::weak_ptr<RequestDelegate>);

    std::string const& identifier() const { return m_identifier; }
    std::shared_ptr<dispatch::Queue> const& queue() const { return m_queue; }
    std::shared_ptr<RequestDelegate> delegate() const;

private:
    Request(std::string identifier, std::shared_ptr<dispatch::Queue>);

    std::string m_identifier;
    std::shared_ptr<dispatch::Queue> m_queue;
    mutable std::mutex m_delegate_lock;
    std::weak_ptr<RequestDelegate> m_delegate;
};

// Where the stand-in finds and keeps things; settings_from_environment() reads
// the variables above.
struct Settings {
    std::filesystem::path main_bundle;
    std::filesystem::path state_directory;
    enum class Policy { Activate, CompleteAfterReboot, Fail } policy { Policy::Activate };
    std::string failure_text;
};
Result<Settings> settings_from_environment();

class Manager {
public:
    // The process-wide manager, living until the process ends; it reads its
    // settings from the environment at each submission.
    static Manager& shared();

    // A manager with fixed settings. Destroying it ends the requests still waiting.
    explicit Manager(Settings);
    ~Manager();
    Manager(Manager const&) = delete;
    Manager& operator=(Manager const&) = delete;

    // Returns at once; the request runs on a thread of its own and reports on its queue.
    void submit(std::shared_ptr<Request>);

private:
    Manager();
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}
