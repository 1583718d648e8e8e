/*
 * Runs activation requests for extensions carried in the application's bundle. submit gives each
 * request a thread that calls Shared::run, which reads the settings, finds the extension, waits
 * for approval through a file watch, takes a per-identifier lock, compares against the running
 * record, may ask the delegate about replacing it, and launches the new version. Every answer
 * reaches the delegate through report on the request's queue. The destructor sets stopping and
 * signals an eventfd, which ends the waits for approval and for a replacement answer, and then
 * joins the threads.
 */
#include <platform/sysext/sysext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <platform/base/unique_fd.h>
#include <platform/plist/plist.h>
#include <platform/sysext/approval_store.h>
#include <platform/sysext/extension_process.h>
#include <platform/sysext/state_files.h>

namespace platform::sysext {

namespace {

// The grace stop() is given for the running version when another version replaces it.
constexpr auto stop_grace = std::chrono::seconds(5);

// What locate() finds: the properties compared with the running version and shown to the delegate,
// and the path handed to launch.
struct Located {
    ExtensionProperties properties;
    std::filesystem::path executable;
};

// The checks run in order: the folder exists, Info.plist's CFBundleIdentifier equals the
// identifier, CFBundleExecutable is a plain file name, and that file is executable. For identifier
// "x.y" the folder is <bundle>/Contents/Library/SystemExtensions/x.y.systemextension.
Result<Located> locate(std::filesystem::path const& bundle, std::string const& identifier)
{
    auto const extensions = bundle / "Contents/Library/SystemExtensions";
    auto const folder = extensions / (identifier + ".systemextension");
    std::error_code error;
    // The error_code overload does not throw, so a folder that cannot be examined counts as
    // absent.
    if (!std::filesystem::is_directory(folder, error))
        return fail("no extension \"{}\" in {}", identifier, extensions.string());
    auto const info = TRY(plist::read_file(folder / "Contents/Info.plist"));
    auto const declared = plist::string_at(info, { "CFBundleIdentifier" });
    // An absent key gives an empty optional, which never equals the identifier, and the message
    // then shows "".
    if (declared != identifier)
        return fail("{}: CFBundleIdentifier is \"{}\", not \"{}\"", (folder / "Contents/Info.plist").string(), declared.value_or(""), identifier);
    auto const name = plist::string_at(info, { "CFBundleExecutable" }).value_or("");
    // Any slash is rejected, and so are "." and "..", so the executable stays directly inside
    // Contents/MacOS; "../x" fails on its slash.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return fail("{}: CFBundleExecutable \"{}\" is not a file name", (folder / "Contents/Info.plist").string(), name);
    auto executable = folder / "Contents/MacOS" / name;
    // The errno becomes the error, for example ENOENT when the file is absent.
    if (::access(executable.c_str(), X_OK) != 0)
        return std::unexpected(Error::from_errno(executable.string(), errno));
    // Absent version keys become empty strings. The folder is the url that the delegate sees.
    return Located {
        { identifier, plist::string_at(info, { "CFBundleVersion" }).value_or(""),
            plist::string_at(info, { "CFBundleShortVersionString" }).value_or(""), folder },
        std::move(executable),
    };
}

// Holds the identifier's activation lock (an advisory file lock) while alive;
// closing the file releases it.
class ActivationLock {
public:
    // The lock file is running/<identifier>.lock inside a private state folder. flock with LOCK_EX
    // blocks until every other open file description holding it is closed, so requests in this
    // process and in other processes wait their turn. The wait is retried when a signal interrupts
    // it.
    static Result<ActivationLock> take(std::filesystem::path const& state_directory, std::string const& identifier)
    {
        auto const path = TRY(state_folder(state_directory, "running")) / (identifier + ".lock");
        // The file is created on first use and never removed; only its lock matters, not its
        // content.
        UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!file)
            return std::unexpected(Error::from_errno(fmt::format("open {}", path.string()), errno));
        while (::flock(file.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return std::unexpected(Error::from_errno(fmt::format("lock {}", path.string()), errno));
        }
        return ActivationLock(std::move(file));
    }

private:
    explicit ActivationLock(UniqueFd file)
        : m_file(std::move(file))
    {
    }
    UniqueFd m_file;
};

}

// The constructor is private, so every Request is made by activation() and lives in a shared_ptr,
// which run and report capture.
Request::Request(std::string identifier, std::shared_ptr<dispatch::Queue> queue)
    : m_identifier(std::move(identifier))
    , m_queue(std::move(queue))
{
}

std::shared_ptr<Request> Request::activation(std::string identifier, std::shared_ptr<dispatch::Queue> queue)
{
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<Request>(new Request(std::move(identifier), std::move(queue)));
}

// The delegate can be set from the caller's thread while the worker and the queue read it, hence
// the lock.
void Request::set_delegate(std::weak_ptr<RequestDelegate> delegate)
{
    std::lock_guard lock(m_delegate_lock);
    m_delegate = std::move(delegate);
}

// Returns null once the owner has released the delegate; every caller checks before calling.
std::shared_ptr<RequestDelegate> Request::delegate() const
{
    std::lock_guard lock(m_delegate_lock);
    return m_delegate.lock();
}

// The bundle comes from PLATFORM_MAIN_BUNDLE when it is set and non-empty. Otherwise it comes from
// the running executable: /apps/A.app/Contents/MacOS/a has the folder MacOS inside Contents and
// gives /apps/A.app.
Result<Settings> settings_from_environment()
{
    Settings settings;
    if (char const* bundle = std::getenv("PLATFORM_MAIN_BUNDLE"); bundle && *bundle) {
        settings.main_bundle = bundle;
    } else {
        std::error_code error;
        auto const executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return fail("/proc/self/exe: {}", error.message());
        auto const folder = executable.parent_path();
        if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents")
            return fail("{} does not run from an application bundle", executable.string());
        settings.main_bundle = folder.parent_path().parent_path();
    }
    settings.state_directory = TRY(state_directory_from_environment());
    // Unset and empty are the same and leave the default policy, Activate.
    std::string_view const policy = std::getenv("PLATFORM_SYSEXT_POLICY") ? std::getenv("PLATFORM_SYSEXT_POLICY") : "";
    if (policy == "reboot") {
        settings.policy = Settings::Policy::CompleteAfterReboot;
    } else if (policy.starts_with("fail:")) {
        settings.policy = Settings::Policy::Fail;
        settings.failure_text = policy.substr(5);
    } else if (!policy.empty()) {
        // Any other value is an error, so a misspelt policy does not quietly activate.
        return fail("PLATFORM_SYSEXT_POLICY: \"{}\" is neither \"reboot\" nor \"fail:<text>\"", policy);
    }
    return settings;
}

// A worker thread's lambda holds a copy of the shared_ptr, so this state stays alive for as long
// as any request runs.
struct Manager::Shared {
    std::optional<Settings> fixed; // empty: read the environment at each submission
    // Written once by the destructor and never read. Its counter stays nonzero, so every later
    // poll on it returns at once.
    UniqueFd stop_event { ::eventfd(0, EFD_CLOEXEC) };
    // Checked by ask_about_replacing every 100 ms.
    std::atomic<bool> stopping { false };
    struct Worker {
        std::thread thread;
        // Set by the thread after run returns, so submit can tell which threads will join at once.
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Guards threads between submit and the destructor.
    std::mutex threads_lock;
    std::vector<Worker> threads;

    void run(std::shared_ptr<Request> const&);
    Result<bool> wait_for_approval(std::shared_ptr<Request> const&, ApprovalStore const&, std::filesystem::path const& bundle);
    ReplacementAction ask_about_replacing(std::shared_ptr<Request> const&, ExtensionProperties const& existing, ExtensionProperties const& replacement);
};

namespace {

// The posted call holds the request, so the request lives until the call runs. The delegate is
// looked up only when the call runs, so a delegate released meanwhile hears nothing.
template<typename Call>
void report(std::shared_ptr<Request> const& request, Call call)
{
    request->queue()->async([request, call = std::move(call)]() mutable {
        if (auto delegate = request->delegate())
            call(*delegate, *request);
    });
}

void report_failure(std::shared_ptr<Request> const& request, Error error)
{
    report(request, [error = std::move(error)](RequestDelegate& delegate, Request& request) { delegate.did_fail(request, error); });
}

void report_finish(std::shared_ptr<Request> const& request, RequestResult result)
{
    report(request, [result](RequestDelegate& delegate, Request& request) { delegate.did_finish(request, result); });
}

}

// Calls the delegate on the request's queue and blocks the worker on a promise until the answer
// comes. Both sides hold the promise through a shared_ptr, so the queued call can still set its
// value after the worker has returned Cancel because of a stop.
ReplacementAction Manager::Shared::ask_about_replacing(std::shared_ptr<Request> const& request, ExtensionProperties const& existing, ExtensionProperties const& replacement)
{
    auto answer = std::make_shared<std::promise<ReplacementAction>>();
    auto future = answer->get_future();
    request->queue()->async([request, answer, existing, replacement] {
        // Nobody left to ask keeps what runs.
        auto action = ReplacementAction::Cancel;
        if (auto delegate = request->delegate())
            action = delegate->action_for_replacing(*request, existing, replacement);
        answer->set_value(action);
    });
    // A stop is noticed within about 100 ms, even if the delegate never answers.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (stopping)
            return ReplacementAction::Cancel;
    }
    return future.get();
}

// True once approved; false when the manager is stopping.
Result<bool> Manager::Shared::wait_for_approval(std::shared_ptr<Request> const& request, ApprovalStore const& store, std::filesystem::path const& bundle)
{
    // Non-blocking, so the drain loop below ends with EAGAIN instead of waiting.
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch)
        return std::unexpected(Error::from_errno("inotify_init1", errno));
    // Watch before looking, so that an approval given in between is not missed.
    auto const folder = store.approved_directory();
    // Creations, deletions and renames into or out of the approved folder all wake the loop. Each
    // one leads to a fresh look rather than to parsing the event.
    if (::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0)
        return std::unexpected(Error::from_errno(fmt::format("watch {}", folder.string()), errno));
    // Already approved: nothing is recorded and needs-approval is not reported.
    if (TRY(store.is_approved(request->identifier())))
        return true;
    // The request is recorded in the store, with the bundle, before the delegate hears
    // needs-approval.
    TRY(store.record_request(request->identifier(), bundle));
    // Reported only this once. The loop below only waits and looks again.
    report(request, [](RequestDelegate& delegate, Request& request) { delegate.needs_user_approval(request); });
    for (;;) {
        pollfd fds[] = { { watch.get(), POLLIN, 0 }, { stop_event.get(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(Error::from_errno("poll", errno));
        }
        // The stop event is checked first, so a stop wins over an approval that arrives at the
        // same moment.
        if (fds[1].revents)
            return false;
        // The event contents are thrown away; only the fact that something changed matters.
        alignas(inotify_event) char events[4096];
        // Drains every queued event so the next poll blocks until a new change. read fails with
        // EAGAIN once the queue is empty.
        while (::read(watch.get(), events, sizeof events) > 0) { }
        // A change that still leaves the identifier unapproved, such as a deletion, just loops
        // back to waiting.
        if (TRY(store.is_approved(request->identifier())))
            return true;
    }
}

// An error becomes did_fail and a result becomes did_finish. An empty optional, which means a stop
// during the approval wait, reports nothing.
void Manager::Shared::run(std::shared_ptr<Request> const& request)
{
    auto activate = [&]() -> Result<std::optional<RequestResult>> {
        // The settings are copied from the fixed ones, or the environment is read again for every
        // request.
        auto const settings = fixed ? *fixed : TRY(settings_from_environment());
        // The Fail policy fails before the identifier is checked or the bundle is searched, with
        // failure_text as the whole message.
        if (settings.policy == Settings::Policy::Fail)
            return std::unexpected(Error(settings.failure_text));
        TRY(check_identifier(request->identifier()));
        auto const located = TRY(locate(settings.main_bundle, request->identifier()));
        auto const store = TRY(ApprovalStore::open(settings.state_directory));
        // False only when the manager is stopping.
        if (!TRY(wait_for_approval(request, store, settings.main_bundle)))
            return std::nullopt;
        // Comes after approval and before the lock, so no process is started or stopped.
        if (settings.policy == Settings::Policy::CompleteAfterReboot)
            return RequestResult::WillCompleteAfterReboot;

        // The lock lives until the lambda returns. It covers find_running, stop and launch, so two
        // requests for one identifier never both launch.
        auto const lock = TRY(ActivationLock::take(settings.state_directory, request->identifier()));
        if (auto const running = find_running(settings.state_directory, request->identifier())) {
            auto const& existing = running->properties;
            // Same version and short version: the running process is kept and the request
            // completes without a restart.
            if (existing.version == located.properties.version && existing.short_version == located.properties.short_version)
                return RequestResult::Completed;
            // Anything but Replace keeps the running version and fails the request. That includes
            // Cancel because of a stop or because there is no delegate.
            if (ask_about_replacing(request, existing, located.properties) != ReplacementAction::Replace)
                return fail("the activation of \"{}\" was canceled: version {} keeps running", request->identifier(), existing.short_version);
            // The old version is stopped before the new one is launched.
            TRY(stop(*running, stop_grace));
        }
        // The extension's output goes to <state>/output/<identifier>.log.
        auto const output = settings.state_directory / "output" / (request->identifier() + ".log");
        TRY(launch(settings.state_directory, located.executable, located.properties, output));
        return RequestResult::Completed;
    };
    auto const outcome = activate();
    if (!outcome)
        report_failure(request, outcome.error());
    else if (*outcome)
        report_finish(request, **outcome);
}

// Used only by shared() and by the fixed-settings constructor; fixed stays empty, so every request
// reads the environment.
Manager::Manager()
    : m_shared(std::make_shared<Shared>())
{
}

Manager::Manager(Settings settings)
    : Manager()
{
    m_shared->fixed = std::move(settings);
}

// stopping and the eventfd are set before the joins, so threads waiting for approval or for a
// replacement answer return. A thread inside the lock, stop or launch is joined when it finishes.
// The list is taken under the lock and joined outside it.
Manager::~Manager()
{
    m_shared->stopping = true;
    std::uint64_t const one = 1;
    [[maybe_unused]] auto const written = ::write(m_shared->stop_event.get(), &one, sizeof one);
    std::vector<Shared::Worker> threads;
    {
        std::lock_guard lock(m_shared->threads_lock);
        threads.swap(m_shared->threads);
    }
    for (auto& worker : threads)
        worker.thread.join();
}

Manager& Manager::shared()
{
    // Allocated once and never deleted, so the destructor does not run at process exit.
    static auto* const manager = new Manager();
    return *manager;
}

void Manager::submit(std::shared_ptr<Request> request)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lambda copies the shared state and the request, so the thread does not depend on the
    // Manager object itself.
    std::thread thread([shared = m_shared, request = std::move(request), done] {
        shared->run(request);
        *done = true;
    });
    // Threads of requests that have ended are joined here, so that a
    // long-running application does not keep one per request it ever made.
    std::vector<Shared::Worker> ended;
    {
        std::lock_guard lock(m_shared->threads_lock);
        // partition puts the unfinished workers first and returns the finished tail. Their done
        // flag is already set, so joining them below returns promptly.
        auto const finished = std::ranges::partition(m_shared->threads, [](auto const& worker) { return !*worker.done; });
        std::move(finished.begin(), finished.end(), std::back_inserter(ended));
        m_shared->threads.erase(finished.begin(), finished.end());
        // The new thread is added after the pruning, so it is never joined here.
        m_shared->threads.push_back({ std::move(thread), std::move(done) });
    }
    // Joined after the lock is released, so other submissions are not held up.
    for (auto& worker : ended)
        worker.thread.join();
}

}
