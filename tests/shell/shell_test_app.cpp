// A small application on the shell for its GUI tests. What reaches it (page
// calls, window and run events, tray selections, dialog answers, second
// launches) is written as lines to the file named by SHELL_TEST_LOG.
//
// Environment: SHELL_TEST_URL (the main window's address), SHELL_TEST_SECOND_URL
// (a second window, optional), SHELL_TEST_CANCEL_FIRST_EXIT=1 (the first exit
// request is cancelled), SHELL_TEST_HANG_ON_SIGNAL=1 (an exit a signal asked
// for hangs in the handler), SHELL_TEST_SLOW_EXIT=<ms> (every exit request takes
// that long in the handler, as leaving a room does), SHELL_TEST_AT_EXIT=1 (dialogs
// are shown while the loop ends and after, and the held reply is looked at then),
// plus the shell's own test control variable.
//
// Page commands (names the capability allows):
//   vcam_status  -> {"echo": args, "window": label}, at once; with {"bench": "mark"} it
//                   only notes the arrival time, {"bench": "report"} returns the gaps
//                   between arrivals in microseconds (one round trip each when sequential)
//   vcam_start   -> {"late": wsUrl} from another thread a little later; "wsUrl" must be a string
//   dev_log      -> logs "dev_log <msg>", null
//   tray_update  -> emits args.event with args.payload, to args.to when given, null
//   vcam_stop    -> handled, but the reply is dropped; with {"race": true} a thread of its
//                   own drops it as the handler returns; with {"hold": true} it is kept
//                   until the loop has ended
//   vcam_install -> not handled

#include <desktop/config/shell_context.h>
#include <platform/shell/shell.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace shell = platform::shell;

namespace {

void record(std::string const& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    char const* path = std::getenv("SHELL_TEST_LOG");
    if (!path)
        return;
    std::ofstream(path, std::ios::app) << line << '\n';
}

std::string env_or(char const* name, std::string fallback)
{
    char const* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::vector<unsigned char> const& tray_png()
{
    static std::vector<unsigned char> const png = [] {
        std::ifstream file(TRAY_ICON_PNG, std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }();
    return png;
}

shell::Menu first_menu(std::string const& check_text = "A check item")
{
    shell::Menu menu;
    auto must = [](platform::Result<void> appended) {
        if (!appended) {
            std::fprintf(stderr, "menu: %s\n", appended.error().message().c_str());
            std::abort();
        }
    };
    must(menu.append(shell::MenuItem::plain("info", "Test app", false)));
    must(menu.append(shell::MenuItem::check("check", check_text, true, check_text == "A check item")));
    must(menu.append(shell::MenuItem::submenu("sub", "A submenu", true,
        { shell::MenuItem::check("sub:one", "One", true, false), shell::MenuItem::check("sub:two", "Two", false, false) })));
    must(menu.append(shell::MenuItem::separator()));
    for (auto const* id : { "ask", "ask-blocking", "replace-menu", "bytes-menu", "same-menu", "renamed-menu", "open-link", "restart" })
        must(menu.append(shell::MenuItem::plain(id, id)));
    must(menu.append(shell::MenuItem::plain("quit", "Quit", true, "CmdOrCtrl+Q")));
    return menu;
}

// Ids and labels no C string or JSON text holds whole.
shell::Menu bytes_menu()
{
    shell::Menu menu;
    std::string const long_text = std::string(1024 * 1024, 'x') + "!";
    for (std::string const& bytes : { std::string("a\0b", 3), std::string("a"), std::string("\xff\xfe\0", 3), std::string("\xc3"), long_text })
        (void)menu.append(shell::MenuItem::plain(bytes, bytes));
    (void)menu.append(shell::MenuItem::submenu("nested", "Nested", true, { shell::MenuItem::check(std::string("b\0", 2), std::string("b\0c", 3), true, false) }));
    return menu;
}

std::string hex(std::string_view bytes)
{
    std::string text;
    for (unsigned char byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

shell::MessageDialog question(std::string title)
{
    return shell::MessageDialog {
        .kind = shell::MessageDialog::Kind::Warning,
        .title = std::move(title),
        .message = "Go on?\n\nReally.",
        .buttons = std::pair<std::string, std::string>("Yes", "No"),
    };
}

void on_menu(shell::AppHandle const& app, shell::MenuEvent const& event)
{
    // Ids that are not short printable text are logged as hex, to compare them byte for byte.
    bool printable = event.id.size() < 100 && std::all_of(event.id.begin(), event.id.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    record(printable ? "menu " + event.id : "menu-bytes " + hex(event.id));
    if (event.id == "ask") {
        app.dialogs().show(question("Question"), [](bool accepted) { record(fmt::format("answer {}", accepted)); });
    } else if (event.id == "ask-blocking") {
        std::thread([app] {
            auto answer = app.dialogs().show_blocking(question("Blocking question"));
            record(answer ? fmt::format("blocking-answer {}", *answer) : "blocking-error " + answer.error().message());
        }).detach();
    } else if (event.id == "replace-menu") {
        // From another thread: the caller waits while the main thread builds it.
        std::thread([app] {
            shell::Menu menu;
            (void)menu.append(shell::MenuItem::plain("replaced", "Replaced"));
            auto set = app.tray_by_id("main")->set_menu(std::move(menu));
            record(set ? "menu-replaced" : "menu-replace-error " + set.error().message());
        }).detach();
    } else if (event.id == "same-menu" || event.id == "renamed-menu") {
        auto menu = first_menu(event.id == "renamed-menu" ? "Renamed check" : "A check item");
        auto set = app.tray_by_id("main")->set_menu(std::move(menu));
        record(set ? event.id + "-set" : event.id + "-error " + set.error().message());
    } else if (event.id == "bytes-menu") {
        auto set = app.tray_by_id("main")->set_menu(bytes_menu());
        record(set ? "bytes-menu-set" : "bytes-menu-error " + set.error().message());
    } else if (event.id == "open-link") {
        auto opened = app.opener().open_url("https://example.test/link");
        record(opened ? "opened" : "open-error " + opened.error().message());
    } else if (event.id == "restart") {
        app.restart();
    } else if (event.id == "quit") {
        app.exit(0);
    }
}

// Arrival times of bench calls; main thread only.
std::vector<std::chrono::steady_clock::time_point> bench_arrivals;

shell::Json json_array_of_gaps()
{
    auto gaps = shell::Json::array();
    for (size_t i = 1; i < bench_arrivals.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::micro>(bench_arrivals[i] - bench_arrivals[i - 1]).count());
    return gaps;
}

bool bench(shell::Invoke& call)
{
    auto what = call.args.is_object() ? call.args.value("bench", std::string()) : std::string();
    if (what == "mark") {
        bench_arrivals.push_back(std::chrono::steady_clock::now());
        call.reply.resolve(nullptr);
        return true;
    }
    if (what == "report") {
        auto gaps = json_array_of_gaps();
        bench_arrivals.clear();
        call.reply.resolve(gaps);
        return true;
    }
    return false;
}

// Spins until `done`, letting other threads run now and then.
template<typename Predicate>
void spin_until(Predicate done)
{
    for (unsigned spins = 1; !done(); ++spins) {
        if (spins % 4096 == 0)
            std::this_thread::yield();
    }
}

// Threads that each take a reply and drop it the moment the handler returns,
// give or take a varying few hundred nanoseconds, so that over many calls the
// drop meets the dispatcher finishing the call. Once started they never stop:
// the test application is short-lived.
class ReplyDroppers {
public:
    ReplyDroppers()
    {
        for (auto& dropper : m_droppers)
            std::thread([&dropper] { dropper.run(); }).detach();
    }

    // Main thread.
    void drop_as_the_handler_returns(shell::Reply reply)
    {
        auto& dropper = m_droppers[m_calls % m_droppers.size()];
        spin_until([&] { return dropper.stage.load() == Stage::Idle; });
        dropper.reply = std::move(reply);
        dropper.stage.store(Stage::Handed);
        spin_until([&] { return dropper.stage.load() == Stage::Armed; });
        dropper.stage.store(Stage::Go);
        std::atomic<unsigned> jitter = m_calls++ % 128;
        while (jitter.fetch_sub(1) > 0) { }
    }

private:
    enum class Stage { Idle, Handed, Armed, Go };
    struct Dropper {
        std::atomic<Stage> stage { Stage::Idle };
        std::optional<shell::Reply> reply;

        void run()
        {
            for (;;) {
                spin_until([&] { return stage.load() == Stage::Handed; });
                stage.store(Stage::Armed);
                spin_until([&] { return stage.load() == Stage::Go; });
                reply.reset();
                stage.store(Stage::Idle);
            }
        }
    };
    std::array<Dropper, 4> m_droppers;
    unsigned m_calls { 0 };
};

// Main thread only.
std::optional<shell::Reply> held_reply;

bool vcam_stop(shell::Invoke& call)
{
    if (call.args.is_object() && call.args.value("race", false)) {
        static ReplyDroppers droppers;
        droppers.drop_as_the_handler_returns(std::move(call.reply));
        return true;
    }
    if (call.args.is_object() && call.args.value("hold", false)) {
        held_reply.emplace(std::move(call.reply));
        record("holding a reply");
        return true;
    }
    return false;
}

bool dispatch(shell::Invoke&& call)
{
    if (call.command == "vcam_status" && bench(call))
        return true;
    if (call.command == "vcam_stop" && vcam_stop(call))
        return true;
    record("dispatch " + call.command + " " + call.args.dump());
    if (call.command == "vcam_status") {
        call.reply.resolve({ { "echo", call.args }, { "window", call.window_label } });
        return true;
    }
    if (call.command == "vcam_start") {
        std::thread([call = std::move(call)]() mutable {
            auto url = call.arg<std::string>("wsUrl");
            if (!url) {
                call.reply.reject(url.error().message());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            call.reply.resolve({ { "late", *url } });
        }).detach();
        return true;
    }
    if (call.command == "dev_log") {
        auto message = call.arg<std::string>("msg");
        if (!message) {
            call.reply.reject(message.error().message());
            return true;
        }
        record("dev_log " + *message);
        call.reply.resolve(nullptr);
        return true;
    }
    if (call.command == "tray_update") {
        auto event = call.arg<std::string>("event");
        auto payload = call.arg_json("payload");
        if (!event || !payload) {
            call.reply.reject(event ? payload.error().message() : event.error().message());
            return true;
        }
        auto to = call.args.value("to", std::string());
        auto emitted = to.empty() ? call.app().emit(*event, (*payload)->dump()) : call.app().emit_to(to, *event, (*payload)->dump());
        if (emitted)
            call.reply.resolve(nullptr);
        else
            call.reply.reject(emitted.error().message());
        return true;
    }
    if (call.command == "vcam_stop")
        return true; // and the reply goes with the call
    return false;
}

platform::Result<void> build_window(shell::AppHandle const& app, std::string label, std::string url)
{
    auto window = shell::WebviewWindowBuilder(app, label, url)
                      .title("Zelvora")
                      .inner_size(900, 600)
                      .min_inner_size(400, 300)
                      .user_agent("QuillaneShellTest/1.0")
                      .on_new_window([label](shell::NewWindowRequest const& request) {
                          record("new-window " + label + " " + request.url);
                          return shell::NewWindowAnswer::Deny;
                      })
                      .build();
    if (!window)
        return std::unexpected(window.error());
    return {};
}

}

// Shows a dialog from the main thread and from another; each answer is logged.
void show_dialogs(shell::AppHandle const& app, std::string const& when)
{
    auto show = [app, when](std::string const& where) {
        app.dialogs().show(question("At the end"), [when, where](bool accepted) { record(fmt::format("dialog {}-{} {}", when, where, accepted)); });
    };
    show("main");
    std::thread([&] { show("thread"); }).join();
}

int main()
{
    record(fmt::format("started {}", ::getpid()));
    auto context = desktop::config::to_shell_context(desktop::config::build_app_context_on_thread());
    bool cancel_first_exit = env_or("SHELL_TEST_CANCEL_FIRST_EXIT", "") == "1";
    bool hang_on_signal = env_or("SHELL_TEST_HANG_ON_SIGNAL", "") == "1";
    bool at_exit = env_or("SHELL_TEST_AT_EXIT", "") == "1";
    auto slow_exit = std::chrono::milliseconds(std::stoi(env_or("SHELL_TEST_SLOW_EXIT", "0")));

    shell::Builder builder;
    builder.plugin(shell::Plugin::single_instance([](shell::AppHandle const& app, std::vector<std::string> args, std::string cwd) {
               std::string joined;
               for (auto const& arg : args)
                   joined += arg + " ";
               record("second-instance " + joined + "cwd=" + cwd);
               if (auto window = app.webview_window("main")) {
                   (void)window->show();
                   (void)window->set_focus();
               }
           }))
        .plugin(shell::Plugin::opener())
        .plugin(shell::Plugin::updater())
        .plugin(shell::Plugin::dialog())
        .plugin(shell::Plugin::process())
        .manage(std::make_shared<std::atomic<int>>(0))
        .invoke_handler(dispatch)
        .on_window_event([](shell::WebviewWindow const& window, shell::WindowEvent& event) {
            if (event.kind != shell::WindowEvent::Kind::CloseRequested || window.label() != "main")
                return;
            record("close-requested " + window.label());
            event.prevent_close();
            (void)window.hide();
        })
        .setup([](shell::App& app) -> platform::Result<void> {
            auto handle = app.handle();
            record("data-dir " + TRY(handle.data_dir()).string());
            TRY(build_window(handle, "main", env_or("SHELL_TEST_URL", "quillane://localhost/index.html")));
            if (auto second = env_or("SHELL_TEST_SECOND_URL", ""); !second.empty())
                TRY(build_window(handle, "second", second));
            TRY(handle.create_tray(shell::TrayIconOptions {
                .id = "main",
                .tooltip = "Zelvora",
                .png_icon = tray_png(),
                .icon_as_template = true,
                .menu_on_left_click = true,
                .menu = first_menu(),
                .on_menu_event = on_menu,
            }));
            return {};
        });

    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "failed to build app: %s\n", app.error().message().c_str());
        return 1;
    }
    auto on_run_event = [cancel_first_exit, hang_on_signal, at_exit, slow_exit](shell::AppHandle const& handle, shell::RunEvent& event) {
        switch (event.kind) {
        case shell::RunEvent::Kind::Ready:
            record("ready");
            break;
        case shell::RunEvent::Kind::ExitRequested: {
            auto& requests = handle.state<std::atomic<int>>();
            record(fmt::format("exit-requested {}{}", event.code ? std::to_string(*event.code) : "none", event.signal ? fmt::format(" signal {}", *event.signal) : ""));
            // Stands for a shutdown that hangs.
            if (event.signal && hang_on_signal)
                std::this_thread::sleep_for(std::chrono::minutes(10));
            std::this_thread::sleep_for(slow_exit);
            if (cancel_first_exit && requests++ == 0) {
                event.prevent_exit();
                record("exit-cancelled");
            }
            break;
        }
        case shell::RunEvent::Kind::Exit:
            record("exit");
            if (at_exit)
                show_dialogs(handle, "during-exit");
            break;
        case shell::RunEvent::Kind::Reopen:
            record("reopen");
            if (auto window = handle.webview_window("main"))
                (void)window->show();
            break;
        }
    };
    if (!at_exit)
        app->run(on_run_event);
    int code = app->run_return(on_run_event);
    show_dialogs(app->handle(), "after-exit");
    record(fmt::format("held reply settled {}", held_reply && held_reply->settled()));
    held_reply.reset();
    std::_Exit(code);
}
