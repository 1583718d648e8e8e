/*
 * Runs a background update check for the desktop app: after a first delay, `run` calls
 * `check_once` again and again, with a pause between checks, and only logs a failed check. Each
 * check builds an updater from the app's settings, asks it for a release, waits while a session is
 * busy, asks the user, and then installs and restarts. `Environment` holds the version and the
 * callbacks for creating the updater, the busy test, the prompt and the restart, so `for_app`
 * wires in the real app and other callers can pass their own. Every blocking callback goes through
 * `blocking`, which turns a thrown exception into an error result.
 */
#include <quillane_desktop/updater.h>

#include <platform/log/log.h>
#include <quillane_desktop/session_state.h>

// g++ 12 pairs asio's awaitable frame allocation with the wrong delete once
// check_once is inlined into its frame; the frames use asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillane_desktop::updater {

namespace {

constexpr auto log_target = "quillane_desktop::updater";

// Reads the "updater" plugin entry. A missing entry, or one that is not a JSON object, is an
// error. Missing "endpoints" or "pubkey" fall back to empty values, while a value of the wrong
// type throws and becomes a parse error. The running version comes from the package info, not from
// the settings.
platform::Result<platform::updater::Updater> updater_from_settings(platform::shell::AppHandle const& app)
{
    auto const& plugins = app.config().plugins;
    auto settings = plugins.find("updater");
    if (settings == plugins.end() || !settings->second.is_object())
        return platform::fail("no updater settings are configured");
    platform::updater::Config config;
    try {
        config.endpoints = settings->second.value("endpoints", std::vector<std::string> {});
        config.pubkey = settings->second.value("pubkey", std::string {});
    } catch (nlohmann::json::exception const& error) {
        return platform::fail("the updater settings do not parse: {}", error.what());
    }
    config.current_version = app.package_info().version;
    return platform::updater::Updater::create(std::move(config));
}

// Every call of the update component, and the prompt, blocks: each runs on the
// blocking pool, and whatever it throws becomes the check's error there, so the
// task's loop never ends early (its own abort still ends it).
template<typename Job, typename R = std::invoke_result_t<Job&>>
platform::runtime::Task<R> blocking(Job job, std::string_view what)
{
    // The job's result type R must be constructible from the `fail` error, as the Result types
    // used here are, because a caught exception is returned as that error.
    return platform::runtime::spawn_blocking([job = std::move(job), what]() mutable -> R {
        try {
            return job();
        } catch (std::exception const& error) {
            return platform::fail("{}: {}", what, error.what());
        } catch (...) {
            return platform::fail("{}: an unknown exception", what);
        }
    });
}

// The restart's exit request ends the process; a check that asked for it stays here.
platform::runtime::Task<void> wait_for_exit()
{
    // Never returns, so `check_once` never completes and `run` never loops again once a restart
    // has been asked for.
    while (true)
        co_await platform::runtime::sleep(std::chrono::hours(24));
}

}

platform::runtime::Task<void> run(Environment environment)
{
    // The interval is counted from the end of a check, so time spent waiting on a busy session or
    // an open prompt pushes the next check later.
    co_await platform::runtime::sleep(environment.first_check_delay);
    while (true) {
        // A failed check is only logged; the loop goes on.
        auto checked = co_await check_once(environment);
        if (!checked)
            platform::log::warn(log_target, "update check failed: {}", checked.error());
        co_await platform::runtime::sleep(environment.check_interval);
    }
}

Environment Environment::for_app(platform::shell::AppHandle const& app)
{
    Environment environment;
    environment.own_version = app.package_info().version;
    environment.make_updater = [app] { return updater_from_settings(app); };
    environment.session_busy = [app] { return updater::session_busy(app); };
    environment.prompt = [app](platform::shell::MessageDialog dialog) { return app.dialogs().show_blocking(std::move(dialog)); };
    environment.restart = [app] { app.restart(); };
    return environment;
}

void spawn(platform::shell::AppHandle const& app)
{
    spawn(Environment::for_app(app));
}

void spawn(Environment environment)
{
    platform::runtime::spawn(run(std::move(environment)), "update task").detach();
}

platform::runtime::Task<platform::Result<>> check_once(platform::shell::AppHandle const& app)
{
    co_return co_await check_once(Environment::for_app(app));
}

bool session_busy(platform::shell::AppHandle const& app)
{
    // A session counts as busy exactly while the tray's status is a running status.
    return is_running_status(app.state<TrayModel>().status());
}

platform::shell::MessageDialog prompt_dialog(std::string const& new_version, std::string const& running_version)
{
    return {
        .kind = platform::shell::MessageDialog::Kind::Info,
        .title = "Update Zelvora",
        .message = fmt::format("Zelvora {} is available. You have {}.\n\nUpdate now? Zelvora will restart.", new_version, running_version),
        .buttons = std::pair<std::string, std::string> { "Update now", "Later" },
    };
}

platform::runtime::Task<platform::Result<>> check_once(Environment const& environment)
{
    // The updater is built again for every check, so changed settings take effect at the next
    // check.
    auto updater = co_await blocking(environment.make_updater, "the updater could not be created");
    if (!updater)
        co_return std::unexpected(updater.error());
    auto checked = co_await blocking([&updater] { return updater->check(); }, "the release check failed");
    if (!checked)
        co_return std::unexpected(checked.error());
    // A successful check with an empty optional means no newer release.
    if (!checked->has_value()) {
        platform::log::info(log_target, "up to date ({})", environment.own_version);
        co_return platform::Result<> {};
    }
    auto const& update = **checked;
    platform::log::info(log_target, "update available: {} -> {}", update.current_version(), update.version());

    // Polled every `busy_poll_interval` until the session is idle, so the prompt never appears
    // while a session is running.
    while (environment.session_busy())
        co_await platform::runtime::sleep(environment.busy_poll_interval);

    auto const dialog = prompt_dialog(update.version(), update.current_version());
    auto answer = co_await blocking([&environment, &dialog] { return environment.prompt(dialog); }, "the update prompt failed");
    if (!answer)
        co_return std::unexpected(answer.error());
    // False is the second button ("Later"); the next periodic check offers the update again.
    if (!*answer) {
        platform::log::info(log_target, "update {} postponed", update.version());
        co_return platform::Result<> {};
    }

    // The progress callbacks do nothing. Files that could not be removed come back as leftovers,
    // which are logged but do not make the check fail.
    auto installed = co_await blocking([&update] { return update.download_and_install([](size_t, uint64_t) {}, [] {}); },
        "the update could not be installed");
    if (!installed)
        co_return std::unexpected(installed.error());
    for (auto const& leftover : installed->leftovers)
        platform::log::warn(log_target, "could not remove {}: {}", leftover.path.string(), leftover.reason);
    platform::log::info(log_target, "update {} installed; restarting", update.version());
    // The restart only asks the process to exit; `wait_for_exit` keeps this coroutine from
    // returning into `run`'s loop meanwhile.
    environment.restart();
    co_await wait_for_exit();
    co_return platform::Result<> {};
}

}
