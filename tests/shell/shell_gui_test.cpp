// The real shell in a real window: a test application built on it, pages
// served on http://localhost:3000 (the allowed development origin) and on
// another port for a foreign frame, and the test control path standing in
// for the person at the screen. Run under tests/shell/run-gui.

#include "../support/eventually.h"
#include "../support/local_http.h"
#include "../support/shell_control.h"
#include "../support/timing.h"

#include <platform/base/unique_fd.h>
#include <platform/shell/shell.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;
using test_support::eventually;
using test_support::ShellControl;
namespace fs = std::filesystem;

constexpr char const* PAGE = "http://localhost:3000/page.html";
// The same page on an origin the capability does not name.
constexpr char const* REFUSED_PAGE = "http://localhost:3001/page.html";

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// The child leads a process group of its own, so the web engine's helper
// processes can be ended with it.
pid_t spawn(std::vector<std::string> argv, std::map<std::string, std::string> const& extra_env, fs::path const& stderr_path = {})
{
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    for (auto const& [key, value] : extra_env)
        env[key] = value;
    std::vector<std::string> env_lines;
    for (auto const& [key, value] : env)
        env_lines.push_back(key + "=" + value);
    std::vector<char*> env_pointers;
    for (auto& line : env_lines)
        env_pointers.push_back(line.data());
    env_pointers.push_back(nullptr);
    std::vector<char*> arg_pointers;
    for (auto& arg : argv)
        arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int spawned = posix_spawn(&pid, arg_pointers[0], &actions, &attributes, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -1;
}

// The page server, one per test program.
class PageServer : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_pid = spawn({ "/usr/bin/python3", SERVE_PY, WWW_DIR, "3000", "3001" }, {});
        ASSERT_GT(m_pid, 0);
        // Ready once a page comes back; curl is not assumed, so ask Python.
        ASSERT_TRUE(eventually([] {
            return std::system("python3 -c \"import urllib.request; urllib.request.urlopen('http://localhost:3000/page.html', timeout=2)\" 2>/dev/null") == 0;
        }));
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid { -1 };
};

// One test application with a private runtime directory, data home and
// control socket.
class ShellApp : public ::testing::Test {
protected:
    void TearDown() override
    {
        stop();
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    void start(std::map<std::string, std::string> env = {}, std::string url = PAGE)
    {
        prepare(std::move(env), std::move(url));
        m_pid = spawn({ SHELL_TEST_APP }, m_env);
        ASSERT_GT(m_pid, 0);
        connect();
        ASSERT_TRUE(page_ready());
    }

    // The folders and environment of an application not started yet.
    void prepare(std::map<std::string, std::string> env = {}, std::string url = PAGE)
    {
        char pattern[] = "/tmp/shell-gui-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        fs::create_directory(m_dir / "run");
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        m_env = {
            { "XDG_RUNTIME_DIR", (m_dir / "run").string() },
            { "XDG_DATA_HOME", (m_dir / "data").string() },
            { "XDG_CACHE_HOME", (m_dir / "cache").string() },
            { "SHELL_TEST_LOG", log_path().string() },
            { "SHELL_TEST_URL", url },
            { platform::shell::TEST_CONTROL_ENV, (m_dir / "control.sock").string() },
        };
        for (auto& [key, value] : env)
            m_env[key] = value;
    }

    void connect()
    {
        auto control = ShellControl::connect((m_dir / "control.sock").string());
        ASSERT_TRUE(control) << control.error().message();
        m_control.emplace(std::move(*control));
    }

    // The page has loaded and the shell's global object is there.
    bool page_ready(std::string const& label = "main")
    {
        return eventually([&] {
            auto state = control().eval("return document.readyState + ' ' + typeof window.__SHELL__;", label);
            return state && *state == "complete object";
        });
    }

    void navigate(std::string const& url, std::string const& label = "main")
    {
        ASSERT_TRUE(control().eval(fmt::format("location.href = {}; return null;", json(url).dump()), label));
        ASSERT_TRUE(eventually([&] { return control().url(label).value_or("") == url; }));
        ASSERT_TRUE(page_ready(label));
    }

    // A page on `origin` that the page server holds back until release(key).
    static std::string held_page(std::string const& origin, std::string const& key, std::string const& page = "page.html")
    {
        return fmt::format("{}/hold?key={}&page={}", origin, key, page);
    }
    // A key of its own for each hold, even when the tests repeat.
    static std::string hold_key()
    {
        static int next = 0;
        return fmt::format("hold-{}", ++next);
    }
    static void release(std::string const& key)
    {
        ASSERT_TRUE(test_support::http_request("127.0.0.1", 3000, "GET", "/release?key=" + key));
    }
    static bool is_held(std::string const& key)
    {
        auto answer = test_support::http_request("127.0.0.1", 3000, "GET", "/held?key=" + key);
        return answer && answer->second == "yes";
    }
    // The window shows the document at `url`, loaded, with the shell's global object.
    bool document_ready(std::string const& url, std::string const& label = "main")
    {
        return eventually([&] { return page("return location.href + ' ' + document.readyState + ' ' + typeof window.__SHELL__;", label) == url + " complete object"; });
    }
    // The document keeps calling `command` every few milliseconds, counting its calls.
    void keep_calling(std::string const& command, json const& args, std::string const& label = "main")
    {
        page(fmt::format("window.__calls = 0; setInterval(() => {{ window.__calls++;"
                         " window.__SHELL__.core.invoke({}, {}).catch(() => {{}}); }}, 3); return null;",
                 json(command).dump(), args.dump()),
            label);
    }
    // While the window's next document is held back, its current one goes on
    // calling; true once it has made `more` calls since the hold began.
    bool calls_while_held(std::string const& key, int more, std::string const& label = "main")
    {
        if (!eventually([&] { return is_held(key); }))
            return false;
        auto start = page("return window.__calls;", label);
        if (!start.is_number())
            return false;
        return eventually([&] { return page("return window.__calls;", label).get<int>() >= start.get<int>() + more; });
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        m_control.reset();
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // Waits for the app to end on its own; its exit status.
    std::optional<int> wait_for_exit()
    {
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!ended)
            return std::nullopt;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    bool alive() const { return m_pid > 0 && ::kill(m_pid, 0) == 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

    fs::path log_path() const { return m_dir / "app.log"; }
    std::string log() const { return read_file(log_path()); }
    bool logged(std::string const& line) const { return log().find(line + "\n") != std::string::npos; }
    bool eventually_logged(std::string const& line) const
    {
        return eventually([&] { return logged(line); });
    }

    ShellControl& control() { return *m_control; }

    // Runs script in the page and gives its result (or the error text).
    json page(std::string const& script, std::string const& label = "main")
    {
        auto result = control().eval(script, label);
        return result ? *result : json("eval failed: " + result.error().message());
    }

    // The outcome of one call from the page: {"ok": value} or {"error": text}.
    json invoke(std::string const& command, json const& args, std::string const& label = "main")
    {
        return page(fmt::format("try {{ return {{ok: await window.__SHELL__.core.invoke({}, {})}}; }}"
                                " catch (error) {{ return {{error: String(error)}}; }}",
                        json(command).dump(), args.dump()),
            label);
    }

    fs::path m_dir;
    std::map<std::string, std::string> m_env;
    pid_t m_pid { -1 };
    std::optional<ShellControl> m_control;
};

// The shell's argument error for a number that is no 64-bit signed integer.
std::string integer_error(std::string_view command, std::string_view key, std::string_view value)
{
    return fmt::format("invalid args `{}` for command `{}`: {} is not an integer from -9223372036854775808 to 9223372036854775807", key, command, value);
}

TEST_F(ShellApp, CallsFromAnAllowedPageAreSettledOneWayOrTheOther)
{
    start();
    struct Case {
        char const* command;
        json args;
        json expected;
    };
    Case const cases[] = {
        // Replied at once, on the main thread.
        { "vcam_status", { { "a", 1 } }, { { "ok", { { "echo", { { "a", 1 } } }, { "window", "main" } } } } },
        // Replied later, from another thread.
        { "vcam_start", { { "wsUrl", "wss://room.test" } }, { { "ok", { { "late", "wss://room.test" } } } } },
        // The shell's argument error.
        { "vcam_start", { { "wsUrl", 5 } }, { { "error", "invalid args `wsUrl` for command `vcam_start`: type must be string, but is number" } } },
        { "vcam_start", json::object(), { { "error", "invalid args `wsUrl` for command `vcam_start`: missing required key wsUrl" } } },
        // Allowed but unknown to the dispatcher, and handled without a reply.
        { "vcam_install", json::object(), { { "error", "command vcam_install not found" } } },
        { "vcam_stop", json::object(), { { "error", "command vcam_stop ended without a reply" } } },
        // An integer argument takes integers in its type's range and nothing else;
        // the page's 18446744073709551615 arrives as the nearest double.
        { "plugin:event|listen", { { "event", "e" }, { "handler", 9007199254740991 } }, { { "ok", 9007199254740991 } } },
        { "plugin:event|listen", { { "event", "e" }, { "handler", 1.5 } }, { { "error", integer_error("plugin:event|listen", "handler", "1.5") } } },
        { "plugin:event|listen", { { "event", "e" }, { "handler", 1e300 } }, { { "error", integer_error("plugin:event|listen", "handler", "1e+300") } } },
        { "plugin:event|listen", { { "event", "e" }, { "handler", 18446744073709551615u } },
            { { "error", integer_error("plugin:event|listen", "handler", "1.8446744073709552e+19") } } },
        { "plugin:event|unlisten", { { "event", "e" }, { "eventId", -2.5 } }, { { "error", integer_error("plugin:event|unlisten", "eventId", "-2.5") } } },
    };
    for (auto const& test : cases)
        EXPECT_EQ(invoke(test.command, test.args), test.expected) << test.command << " " << test.args;

    // The context's scripts, in its order, and the window's settings.
    EXPECT_EQ(page("return Object.keys(window.__SHELL__);"), json({ "core", "event", "dialog", "opener", "process", "updater" }));
    EXPECT_EQ(page("return navigator.userAgent;"), "QuillaneShellTest/1.0");
    EXPECT_TRUE(logged("data-dir " + (m_dir / "data" / "io.quillane.desktop").string())) << log();
}

TEST_F(ShellApp, EveryCallSettlesExactlyOnceWhileRepliesAreDroppedOnOtherThreads)
{
    start();
    // Each reply goes to a thread of its own that drops it as the handler returns.
    // 10,000 calls in all, in rounds that each fit the control path's time-out.
    auto const round = R"(
const answers = new Map();
const onResponse = (event) => { const id = JSON.parse(event.detail).id; answers.set(id, (answers.get(id) || 0) + 1); };
document.addEventListener('__quillane_response', onResponse);
const outcomes = {};
let settled = 0;
const calls = Array.from({length: 2500}, () => window.__SHELL__.core.invoke('vcam_stop', {race: true})
  .then(() => 'resolved', (error) => String(error))
  .then((text) => { settled++; outcomes[text] = (outcomes[text] || 0) + 1; }));
await Promise.race([Promise.all(calls), new Promise((resolve) => setTimeout(resolve, 20000))]);
// A second answer to any call would be here before this one.
await window.__SHELL__.core.invoke('vcam_status', {});
document.removeEventListener('__quillane_response', onResponse);
return {settled, outcomes, answered: answers.size, more_than_once: [...answers.values()].filter((n) => n > 1).length};
)";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(page(round), json({ { "settled", 2500 }, { "outcomes", { { "command vcam_stop ended without a reply", 2500 } } }, { "answered", 2501 }, { "more_than_once", 0 } }))
            << "round " << i;
    }
}

TEST_F(ShellApp, MalformedRequestsAreRejectedWhenTheirCallIdCanBeRead)
{
    start();
    // The page dispatches requests of its own making; its own ids are negative.
    auto answers = page(R"(
const answers = [];
const onResponse = (event) => answers.push(JSON.parse(event.detail));
document.addEventListener('__quillane_response', onResponse);
const request = (detail) => document.dispatchEvent(new CustomEvent('__quillane_request', {detail}));
const deep = '['.repeat(100000) + ']'.repeat(100000);
request('{"id":-1,"cmd":"vcam_status","args":' + deep + '}');
request('{"id":-2,"cmd":5}');
request('{"id":-3}');
request('{"id":"-4","cmd":"vcam_status"}');
request('{"id":-5,');
await window.__SHELL__.core.invoke('vcam_status', {});
document.removeEventListener('__quillane_response', onResponse);
return answers.filter((answer) => answer.id < 0);
)");
    json expected = json::array();
    for (int id : { -1, -2, -3 })
        expected.push_back({ { "id", id }, { "ok", false }, { "error", "the shell could not read this call" } });
    EXPECT_EQ(answers, expected);
}

TEST_F(ShellApp, RefusedCallsNeverReachTheDispatcher)
{
    start();
    // Allowed first, so a decision remembered from another page would show.
    ASSERT_EQ(invoke("dev_log", { { "msg", "allowed" } }), json({ { "ok", nullptr } }));
    struct Case {
        char const* url;
        char const* command;
    };
    // Outside the allow list, from an allowed page; then an allowed command from
    // an origin the capability does not name (another host, another port).
    Case const cases[] = {
        { PAGE, "secret_command" },
        { PAGE, "plugin:dialog|message" },
        { "http://127.0.0.1:3000/page.html", "dev_log" },
        { "http://localhost:3001/page.html", "dev_log" },
    };
    for (auto const& test : cases) {
        if (control().url().value_or("") != test.url)
            navigate(test.url);
        auto outcome = invoke(test.command, { { "msg", "refused" } });
        EXPECT_EQ(outcome, json({ { "error", fmt::format("command {} not allowed on window main from this page", test.command) } })) << test.url;
    }
    EXPECT_TRUE(logged("dev_log allowed"));
    EXPECT_EQ(log().find("refused"), std::string::npos) << log();
}

// A document the engine gives an opaque origin (a sandboxing header, a data:
// address) has no grants, whatever address it was loaded from.
TEST_F(ShellApp, DocumentsWithoutAnOriginOfTheirOwnAreRefused)
{
    start({ { "SHELL_TEST_SECOND_URL", "data:text/html,<title>data</title>" } });
    ASSERT_TRUE(page_ready("second"));
    std::string const refused = "command dev_log not allowed on window {} from this page";
    struct Case {
        std::string url;
        char const* window;
        json expected;
    };
    Case const cases[] = {
        { "http://localhost:3000/sandboxed?page=page.html", "main", { { "error", fmt::format(fmt::runtime(refused), "main") } } },
        { "http://localhost:3000/page.html?after-sandboxed", "main", { { "ok", nullptr } } },
        { "data:text/html,<title>data</title>", "second", { { "error", fmt::format(fmt::runtime(refused), "second") } } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.url);
        if (control().url(test.window).value_or("") != test.url)
            navigate(test.url, test.window);
        EXPECT_EQ(invoke("dev_log", { { "msg", test.url } }, test.window), test.expected);
    }
    EXPECT_TRUE(logged("dev_log http://localhost:3000/page.html?after-sandboxed")) << log();
    EXPECT_EQ(log().find("dev_log http://localhost:3000/sandboxed"), std::string::npos) << log();
}

// While the window navigates from a refused page to an allowed one, the view's
// address can name the allowed page before it is shown; the refused document
// still runs and must gain nothing from that.
TEST_F(ShellApp, RefusedDocumentGainsNothingFromTheNextPage)
{
    struct Case {
        char const* why;
        bool through_redirect;
    };
    Case const cases[] = {
        { "its own origin answers 302 to a slow allowed page", true },
        { "location.href to a slow allowed page", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.why);
        start({}, REFUSED_PAGE);
        auto key = hold_key();
        auto allowed = held_page("http://localhost:3000", key);
        keep_calling("dev_log", { { "msg", "old" } });
        auto target = test.through_redirect ? "'http://localhost:3001/redirect?to=' + encodeURIComponent(" + json(allowed).dump() + ")" : json(allowed).dump();
        ASSERT_EQ(page(fmt::format("location.href = {}; return null;", target)), nullptr);
        ASSERT_TRUE(calls_while_held(key, 30));
        release(key);
        ASSERT_TRUE(document_ready(allowed));
        EXPECT_EQ(invoke("dev_log", { { "msg", "new" } }), json({ { "ok", nullptr } }));
        EXPECT_TRUE(logged("dev_log new"));
        EXPECT_EQ(log().find("dev_log old"), std::string::npos) << log();
        TearDown();
    }
}

// The reverse: an allowed page, listening, navigates to a refused origin and
// keeps calling while that page loads. The refused page gets no event and no
// call of the old document arrives once it is shown.
TEST_F(ShellApp, AllowedDocumentLeavesNothingToARefusedPage)
{
    start({ { "SHELL_TEST_SECOND_URL", PAGE } });
    ASSERT_TRUE(page_ready("second"));
    ASSERT_EQ(page("return await window.__listen('ping');"), "listening");
    // The second window emits to the main one without pause, commit included.
    page("window.__emitting = true; (async () => { let n = 0; while (window.__emitting)"
         " await window.__SHELL__.core.invoke('tray_update', {event: 'ping', payload: n++, to: 'main'}); })(); return null;",
        "second");
    keep_calling("plugin:event|listen", { { "event", "ping" }, { "handler", 1 } });
    keep_calling("dev_log", { { "msg", "old" } });

    auto key = hold_key();
    auto refused = held_page("http://localhost:3001", key, "watcher.html");
    ASSERT_EQ(page(fmt::format("location.href = {}; return null;", json(refused).dump())), nullptr);
    ASSERT_TRUE(calls_while_held(key, 30));
    release(key);
    ASSERT_TRUE(eventually([&] { return page("return location.href + ' ' + document.readyState;") == refused + " complete"; }));
    ASSERT_EQ(invoke("dev_log", { { "msg", "shown" } }, "second"), json({ { "ok", nullptr } }));
    // Events keep coming for a while after the page is shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    page("window.__emitting = false; return null;", "second");

    EXPECT_EQ(page("return window.__stray;"), json::array());
    EXPECT_EQ(invoke("dev_log", { { "msg", "refused" } }), json({ { "error", "command dev_log not allowed on window main from this page" } }));
    auto lines = log();
    EXPECT_EQ(lines.find("dev_log old", lines.find("dev_log shown")), std::string::npos) << lines;
    EXPECT_EQ(lines.find("dev_log refused"), std::string::npos) << lines;
}

TEST_F(ShellApp, ForeignFrameReachesNothing)
{
    start({}, "http://localhost:3000/iframe.html");
    ASSERT_TRUE(eventually([&] { return page("return window.__frameReport;").is_object(); }));
    EXPECT_EQ(page("return window.__frameReport;"), json({
                                                        { "own_shell", "ok:\"undefined\"" },
                                                        { "own_handler", "ok:\"undefined\"" },
                                                        { "top_shell", "threw:SecurityError" },
                                                        { "top_document", "threw:SecurityError" },
                                                        { "raw_handler", "threw:TypeError" },
                                                    }));
    // The top page itself still gets through, so the log would show a leak.
    EXPECT_EQ(invoke("dev_log", { { "msg", "from-top" } }), json({ { "ok", nullptr } }));
    EXPECT_TRUE(logged("dev_log from-top"));
    EXPECT_EQ(log().find("from-frame"), std::string::npos) << log();
}

TEST_F(ShellApp, EventsReachExactlyTheListeningPages)
{
    start({ { "SHELL_TEST_SECOND_URL", PAGE } });
    ASSERT_TRUE(page_ready("second"));
    for (auto const* label : { "main", "second" })
        ASSERT_EQ(page("return await window.__listen('ping');", label), "listening");

    auto emit = [&](json args) { ASSERT_EQ(invoke("tray_update", args), json({ { "ok", nullptr } })); };
    emit({ { "event", "ping" }, { "payload", { { "n", 1 } } } });
    emit({ { "event", "ping" }, { "payload", { { "n", 2 } } }, { "to", "main" } });
    ASSERT_EQ(page("await window.__unlisten(); return 'done';", "main"), "done");
    emit({ { "event", "ping" }, { "payload", { { "n", 3 } } } });
    emit({ { "event", "other" }, { "payload", { { "n", 4 } } } });
    // A payload passes through unchanged, strings with quotes and non-ASCII text included.
    emit({ { "event", "ping" }, { "payload", { { "text", "\"quoted\" \u00e9\u2028" } } }, { "to", "second" } });

    json const main_expected = json::array({ { { "n", 1 } }, { { "n", 2 } } });
    json const second_expected = json::array({ { { "n", 1 } }, { { "n", 3 } }, { { "text", "\"quoted\" \u00e9\u2028" } } });
    EXPECT_TRUE(eventually([&] { return page("return window.__got;", "second") == second_expected; })) << page("return window.__got;", "second");
    EXPECT_EQ(page("return window.__got;", "main"), main_expected);

    // A new document starts without listeners.
    navigate(std::string(PAGE) + "?again", "second");
    emit({ { "event", "ping" }, { "payload", { { "n", 5 } } }, { "to", "second" } });
    EXPECT_EQ(page("return window.__got;", "second"), json::array());
    EXPECT_EQ(invoke("tray_update", { { "event", "ping" }, { "payload", 1 }, { "to", "nowhere" } }),
        json({ { "error", "shell: emit ping: no window labelled nowhere" } }));
}

TEST_F(ShellApp, EventsReachAPageAfterGoingBack)
{
    std::string const listening_page = std::string(PAGE) + "?listen=ping";
    start({}, listening_page);
    ASSERT_EQ(page("return await window.__listening;"), "listening");
    navigate(std::string(PAGE) + "?elsewhere");
    ASSERT_TRUE(control().eval("history.back(); return null;"));
    ASSERT_TRUE(eventually([&] { return control().url().value_or("") == listening_page; }));
    ASSERT_TRUE(page_ready());
    ASSERT_EQ(page("return await window.__listening;"), "listening");
    ASSERT_EQ(invoke("tray_update", { { "event", "ping" }, { "payload", { { "n", 1 } } } }), json({ { "ok", nullptr } }));
    EXPECT_TRUE(eventually([&] { return page("return window.__got;") == json::array({ { { "n", 1 } } }); }, std::chrono::seconds(10)))
        << page("return window.__got;");
}

TEST_F(ShellApp, NewWindowRequestsReachTheHandlerAndOpenNothing)
{
    start();
    auto toplevels_before = control().visible_toplevels();
    ASSERT_TRUE(toplevels_before);
    EXPECT_EQ(page("return String(window.open('http://localhost:3000/opened.html'));"), "null");
    EXPECT_TRUE(eventually_logged("new-window main http://localhost:3000/opened.html"));
    page("document.getElementById('blank').click(); return null;");
    EXPECT_TRUE(eventually_logged("new-window main http://localhost:3000/elsewhere.html"));
    EXPECT_EQ(control().visible_toplevels().value_or(-1), *toplevels_before);
    EXPECT_EQ(control().url().value_or(""), PAGE);
}

TEST_F(ShellApp, CloseRequestCanBeCancelledAndReopenShowsTheWindow)
{
    start();
    ASSERT_TRUE(control().close_window());
    EXPECT_TRUE(eventually_logged("close-requested main"));
    EXPECT_TRUE(eventually([&] { return control().is_visible() == false; }));
    EXPECT_TRUE(alive());
    ASSERT_TRUE(control().reopen());
    EXPECT_TRUE(eventually_logged("reopen"));
    EXPECT_TRUE(eventually([&] { return control().is_visible() == true; }));
}

TEST_F(ShellApp, SecondLaunchHandsOverToTheFirstAndExitsZero)
{
    start();
    ASSERT_TRUE(control().close_window());
    ASSERT_TRUE(eventually([&] { return control().is_visible() == false; }));

    auto env = m_env;
    env.erase(platform::shell::TEST_CONTROL_ENV);
    pid_t second = spawn({ SHELL_TEST_APP, "--from", "second launch" }, env);
    ASSERT_GT(second, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventually_logged("second-instance --from second launch cwd=" + fs::current_path().string()));
    EXPECT_TRUE(eventually([&] { return control().is_visible() == true; }));
    EXPECT_TRUE(alive());
}

// A launch while the instance is on its way out (its exit handler takes a
// while, as leaving a room does) is not answered by an instance that then
// ends: once the first has gone, the launch runs as the instance.
TEST_F(ShellApp, ALaunchWhileTheInstanceQuitsLeavesAnInstanceRunning)
{
    struct Case {
        char const* why;
        std::function<void()> quit;
    };
    Case const cases[] = {
        { "Quit", [&] { ASSERT_TRUE(control().select_tray_item("quit")); } },
        { "a signal", [&] { ASSERT_EQ(::kill(m_pid, SIGTERM), 0); } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.why);
        start({ { "SHELL_TEST_SLOW_EXIT", "1500" } });
        test.quit();
        ASSERT_TRUE(eventually([&] { return log().find("exit-requested") != std::string::npos; }));
        auto env = m_env;
        env.erase(platform::shell::TEST_CONTROL_ENV);
        pid_t second = spawn({ SHELL_TEST_APP, "--from", "relaunch" }, env);
        ASSERT_GT(second, 0);
        EXPECT_TRUE(wait_for_exit());

        auto started = fmt::format("started {}\n", second);
        auto second_ready = [&] {
            auto text = log();
            auto at = text.find(started);
            return at != std::string::npos && text.find("ready\n", at) != std::string::npos;
        };
        int status = 0;
        bool ended = false;
        EXPECT_TRUE(eventually([&] { return second_ready() || (ended = ::waitpid(second, &status, WNOHANG) == second); }));
        EXPECT_FALSE(ended) << "the launch ended with status " << status << " and nothing runs";
        EXPECT_TRUE(second_ready()) << log();
        if (!ended) {
            ::kill(-second, SIGKILL);
            ::waitpid(second, nullptr, 0);
        }
        fs::remove_all(m_dir);
    }
}

// What a peer gets back for `message` on the Unix socket at `path`: the
// bytes it read until the other end closed; nullopt when it did not close.
std::optional<std::string> exchange_until_closed(fs::path const& path, std::string const& message)
{
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    for (std::string_view rest = message; !rest.empty();) {
        auto sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            break; // closed while sending
        rest.remove_prefix(size_t(sent));
    }
    std::string received;
    for (;;) {
        pollfd ready { .fd = fd.get(), .events = POLLIN, .revents = 0 };
        if (::poll(&ready, 1, 5000) <= 0)
            return std::nullopt;
        char buffer[4096];
        auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            return received;
        received.append(buffer, size_t(got));
    }
}

// Connects to `path` without blocking, trying again while its backlog is full.
platform::UniqueFd connect_within(fs::path const& path, std::chrono::milliseconds limit)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The first line a peer gets back for `message` within `limit`.
std::optional<std::string> answer_within(fs::path const& path, std::string const& message, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto fd = connect_within(path, limit);
    if (!fd || ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size()))
        return std::nullopt;
    std::string received;
    while (received.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready { .fd = fd.get(), .events = POLLIN, .revents = 0 };
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        received.append(buffer, size_t(got));
    }
    return received.substr(0, received.find('\n'));
}

// CPU seconds the process has used, from /proc.
double cpu_seconds(pid_t pid)
{
    // Past "pid (comm)": the name may hold spaces.
    std::string text = read_file(fmt::format("/proc/{}/stat", pid));
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields { std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>() };
    // utime and stime are fields 14 and 15; the rest starts at field 3.
    return double(std::stoull(fields.at(11)) + std::stoull(fields.at(12))) / double(::sysconf(_SC_CLK_TCK));
}

// A same-user peer holding hundreds of connections to the single-instance
// socket, past what the application may open, leaves it serving: not
// spinning, the control path answering a new client, a launch handed over.
TEST_F(ShellApp, IdleConnectionsWearNothingDown)
{
    start();
    auto guard = m_dir / "run" / "io.quillane.desktop.sock";
    // Room for a few hundred more descriptors than the application has open.
    size_t open_now = size_t(std::distance(fs::directory_iterator(fmt::format("/proc/{}/fd", m_pid)), fs::directory_iterator()));
    rlimit limit { .rlim_cur = open_now + 300, .rlim_max = open_now + 300 };
    ASSERT_EQ(::prlimit(m_pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    // As many as it takes, until the socket's backlog stays full.
    std::vector<platform::UniqueFd> idle;
    while (idle.size() < 400) {
        auto fd = connect_within(guard, std::chrono::milliseconds(500));
        if (!fd)
            break;
        idle.push_back(std::move(fd));
    }
    std::printf("%zu idle connections made\n", idle.size());

    double const cpu_before = cpu_seconds(m_pid);
    auto const wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double const cpu_share = (cpu_seconds(m_pid) - cpu_before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    std::printf("CPU share while held: %.2f\n", cpu_share);
    if (test_support::checks_timing("the application's CPU share while the connections are held")) {
        EXPECT_LT(cpu_share, 0.5);
    }

    auto answer = answer_within(m_dir / "control.sock", R"({"op":"visible"})" "\n");
    EXPECT_EQ(answer, R"({"ok":true,"result":true})");

    auto env = m_env;
    env.erase(platform::shell::TEST_CONTROL_ENV);
    pid_t second = spawn({ SHELL_TEST_APP, "--from", "worn" }, env);
    ASSERT_GT(second, 0);
    int status = -1;
    bool ended = eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; }, std::chrono::seconds(40));
    if (!ended) {
        ::kill(-second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the launch still runs after 40 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventually_logged("second-instance --from worn cwd=" + fs::current_path().string()));
    EXPECT_TRUE(alive());
}

// A control client that sends requests and never reads the answers holds up
// nobody else.
TEST_F(ShellApp, AControlClientThatNeverReadsHoldsUpNoOther)
{
    start();
    auto stalled = connect_within(m_dir / "control.sock", std::chrono::seconds(20));
    ASSERT_TRUE(stalled);
    // Answers far larger than a socket's buffers.
    std::string const request = R"({"op":"eval","script":"return 'x'.repeat(1 << 20);"})" "\n";
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(::send(stalled.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    EXPECT_EQ(answer_within(m_dir / "control.sock", R"({"op":"visible"})" "\n"), R"({"ok":true,"result":true})");
}

// A launch whose instance never takes its connection gives up by its
// deadline, saying so, instead of waiting in connect.
TEST_F(ShellApp, AHandOverThatCannotConnectEndsByItsDeadline)
{
    prepare();
    auto run = m_dir / "run";
    // An "instance" that holds the lock and whose socket's backlog is full.
    platform::UniqueFd lock(::open((run / "io.quillane.desktop.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (run / "io.quillane.desktop.sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 0), 0);
    std::vector<platform::UniqueFd> waiting;
    for (;;) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            break;
        waiting.push_back(std::move(fd));
    }
    ASSERT_EQ(errno, EAGAIN);

    auto errors = m_dir / "second.stderr";
    m_pid = spawn({ SHELL_TEST_APP, "--from", "blocked" }, m_env, errors);
    ASSERT_GT(m_pid, 0);
    int status = -1;
    bool ended = eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(40));
    if (ended)
        m_pid = -1;
    ASSERT_TRUE(ended) << "the launch still runs after 40 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(errors).find("another instance is running but did not take the hand-over"), std::string::npos) << read_file(errors);
}

// A peer's message that is not what the shell's own client sends is refused:
// the connection closes without an answer, and the application goes on.
TEST_F(ShellApp, MalformedMessagesEndOnlyTheirConnection)
{
    start();
    auto guard = m_dir / "run" / "io.quillane.desktop.sock";
    auto control_socket = m_dir / "control.sock";
#ifdef QUILLANE_SANITIZED_BUILD
    // Parsing a mebibyte of nesting takes the sanitized build longer than the
    // wait for an answer; a shallower nest still shows a parser that recurses.
    size_t const nesting = 64 * 1024;
    std::printf("sanitized build: nesting rows use %zu bytes\n", nesting);
#else
    size_t const nesting = 1024 * 1024;
#endif
    std::string const deep = std::string(nesting / 2, '[') + std::string(nesting / 2, ']');
    struct Case {
        char const* why;
        std::string message;
        bool to_guard;
        bool to_control;
    };
    Case const cases[] = {
        { "cwd of another type", R"({"args":[],"cwd":1})", true, false },
        { "args of another type", R"({"args":"a","cwd":"/"})", true, false },
        { "an argument of another type", R"({"args":[1],"cwd":"/"})", true, false },
        { "no cwd", R"({"args":[]})", true, false },
        { "op of another type", R"({"op":5})", false, true },
        { "no op", R"({"window":"main"})", false, true },
        { "window of another type", R"({"op":"visible","window":7})", false, true },
        { "dialog of another type", R"({"op":"answer","dialog":"1","accept":true})", false, true },
        { "accept of another type", R"({"op":"answer","dialog":1,"accept":"yes"})", false, true },
        { "not an object", "[1,2]", true, true },
        { "truncated JSON", R"({"args":["a")", true, true },
        { "invalid UTF-8", "{\"args\":[\"\xff\xfe\"],\"cwd\":\"/\",\"op\":\"\xc3\"}", true, true },
        { "1 MiB of nesting", deep, true, true },
        { "1 MiB of nesting, never closed", std::string(nesting, '['), true, true },
        { "a line longer than the cap", std::string(2 * 1024 * 1024, ' '), true, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.why);
        for (auto const& [socket, applies] : { std::pair { guard, test.to_guard }, std::pair { control_socket, test.to_control } }) {
            if (!applies)
                continue;
            EXPECT_EQ(exchange_until_closed(socket, test.message + "\n"), "") << socket;
            ASSERT_TRUE(alive());
        }
    }
    // Both sockets still serve their own clients.
    EXPECT_TRUE(control().tray_menu());
    auto env = m_env;
    env.erase(platform::shell::TEST_CONTROL_ENV);
    pid_t second = spawn({ SHELL_TEST_APP, "--after", "malformed" }, env);
    ASSERT_GT(second, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventually_logged("second-instance --after malformed cwd=" + fs::current_path().string()));
    EXPECT_EQ(log().find("second-instance", 0), log().find("second-instance --after")) << log();
}

// Another user's process that reaches a socket (here through a capability that
// overrides the folder's mode) gets nothing from either.
TEST_F(ShellApp, PeersOfAnotherUserAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a peer as another user";
    start();
    struct Case {
        fs::path socket;
        char const* message;
    };
    Case const cases[] = {
        { m_dir / "run" / "io.quillane.desktop.sock", R"({"args":["--from","elsewhere"],"cwd":"/"})" },
        { m_dir / "control.sock", R"({"op":"visible"})" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.socket.string());
        auto out = m_dir / "peer.out";
        // Connects, sends the message and prints what came back before the end.
        auto script = m_dir / "peer.py";
        std::ofstream(script) << "import socket, sys\n"
                                 "s = socket.socket(socket.AF_UNIX)\n"
                                 "s.connect(sys.argv[1])\n"
                                 "try:\n    s.sendall(sys.argv[2].encode() + b'\\n')\nexcept OSError:\n    pass\n"
                                 "s.settimeout(5)\n"
                                 "try:\n    print('connected', s.recv(4096))\nexcept ConnectionResetError:\n    print('connected', b'')\n";
        auto command = fmt::format("setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override --ambient-caps=+dac_override"
                                   " python3 {} {} '{}' > {} 2>&1",
            script.string(), test.socket.string(), test.message, out.string());
        std::system(command.c_str());
        EXPECT_EQ(read_file(out), "connected b''\n");
    }
    EXPECT_TRUE(alive());
    EXPECT_FALSE(logged("second-instance --from elsewhere cwd=/"));
}

// The control path opens only in a private folder of this user, and says so.
TEST_F(ShellApp, ControlPathWantsAPrivateFolderAndSaysItIsOn)
{
    start();
    stop();
    auto folder = m_dir / "control";
    auto socket = folder / "socket";
    fs::create_directory(folder);
    auto env = m_env;
    env[platform::shell::TEST_CONTROL_ENV] = socket.string();
    auto errors = m_dir / "stderr";
    auto run_until_exit = [&] {
        m_pid = spawn({ SHELL_TEST_APP }, env, errors);
        return wait_for_exit();
    };

    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(run_until_exit(), 1);
    EXPECT_NE(read_file(errors).find(fmt::format("test control: {} has mode 0750; its group and others must have no access", folder.string())), std::string::npos) << read_file(errors);

    fs::permissions(folder, fs::perms::owner_all);
    m_pid = spawn({ SHELL_TEST_APP }, env, errors);
    auto control = ShellControl::connect(socket.string());
    ASSERT_TRUE(control) << control.error().message();
    // Said just after the socket listens: maybe after the connect.
    auto on = fmt::format("the test control path is on: {}", socket.string());
    EXPECT_TRUE(eventually([&] { return read_file(errors).find(on) != std::string::npos; })) << read_file(errors);
    auto lines = read_file(errors);
    EXPECT_EQ(lines.find(on), lines.rfind(on)) << lines;
}

TEST_F(ShellApp, ExitRequestCanBeCancelledThenLetThrough)
{
    start({ { "SHELL_TEST_CANCEL_FIRST_EXIT", "1" } });
    ASSERT_TRUE(control().select_tray_item("quit"));
    EXPECT_TRUE(eventually_logged("exit-cancelled"));
    EXPECT_TRUE(alive());
    EXPECT_FALSE(logged("exit"));

    ASSERT_TRUE(control().select_tray_item("quit"));
    EXPECT_EQ(wait_for_exit(), 0);
    auto lines = log();
    EXPECT_NE(lines.find("exit-requested 0\nexit-cancelled\nmenu quit\nexit-requested 0\nexit\n"), std::string::npos) << lines;
}

TEST_F(ShellApp, DialogsAndCallsOpenAtTheEndAreAnswered)
{
    start({ { "SHELL_TEST_AT_EXIT", "1" } });
    // A call whose reply the application keeps past the end.
    page("window.__held = window.__SHELL__.core.invoke('vcam_stop', {hold: true}); return null;");
    ASSERT_TRUE(eventually_logged("holding a reply"));
    ASSERT_TRUE(control().select_tray_item("quit"));
    EXPECT_EQ(wait_for_exit(), 0);
    // Shown on the main thread and from another while the loop ends, then from both once it has ended.
    for (auto const* line : { "dialog during-exit-main false", "dialog during-exit-thread false", "dialog after-exit-main false",
             "dialog after-exit-thread false", "held reply settled true" })
        EXPECT_TRUE(logged(line)) << line << "\n" << log();
}

// SIGTERM, SIGINT and SIGHUP end the loop the orderly way, leaving none of the
// app's files behind; a second signal ends a shutdown that hangs.
TEST_F(ShellApp, SignalsEndTheLoopInOrderAndASecondOneAtOnce)
{
    start();
    ASSERT_TRUE(eventually([&] { return control().tray_menu().has_value(); }));
    ASSERT_EQ(::kill(m_pid, SIGHUP), 0);
    EXPECT_EQ(wait_for_exit(), 128 + SIGHUP);
    EXPECT_NE(log().find("exit-requested 129 signal 1\nexit\n"), std::string::npos) << log();
    std::vector<std::string> left_behind;
    for (auto const& entry : fs::directory_iterator(m_dir))
        left_behind.push_back(entry.path().filename().string());
    for (auto const& entry : fs::directory_iterator(m_dir / "run")) {
        if (entry.path().filename().string().starts_with("io.quillane"))
            left_behind.push_back(entry.path().filename().string());
    }
    std::sort(left_behind.begin(), left_behind.end());
    EXPECT_EQ(left_behind, (std::vector<std::string> { "app.log", "cache", "data", "run" }));
    fs::remove_all(m_dir);

    start({ { "SHELL_TEST_HANG_ON_SIGNAL", "1" } });
    ASSERT_EQ(::kill(m_pid, SIGTERM), 0);
    ASSERT_TRUE(eventually_logged("exit-requested 143 signal 15"));
    ASSERT_EQ(::kill(m_pid, SIGINT), 0);
    EXPECT_EQ(wait_for_exit(), 128 + SIGINT);
    EXPECT_FALSE(logged("exit"));
}

TEST_F(ShellApp, RestartRelaunchesOnceTheLoopHasEnded)
{
    start();
    ASSERT_TRUE(control().select_tray_item("restart"));
    EXPECT_TRUE(eventually_logged(fmt::format("exit-requested {}", platform::shell::RESTART_EXIT_CODE)));
    // The same process image starts again: a second "started", a new control path.
    ASSERT_TRUE(eventually([&] {
        auto lines = log();
        return lines.find("started", lines.find("exit\n")) != std::string::npos;
    })) << log();
    connect();
    EXPECT_TRUE(page_ready());
    EXPECT_TRUE(eventually([&] { return control().tray_menu().has_value(); }));
}

TEST_F(ShellApp, TrayModelSelectionsAndDialogsThroughTheControlPath)
{
    start();
    auto menu = control().tray_menu();
    ASSERT_TRUE(menu) << menu.error().message();
    EXPECT_EQ((*menu)[0], json({ { "kind", "plain" }, { "id", "info" }, { "text", "Test app" }, { "enabled", false } }));
    EXPECT_EQ((*menu)[1], json({ { "kind", "check" }, { "id", "check" }, { "text", "A check item" }, { "enabled", true }, { "checked", true } }));
    EXPECT_EQ((*menu)[2]["items"][1], json({ { "kind", "check" }, { "id", "sub:two" }, { "text", "Two" }, { "enabled", false }, { "checked", false } }));
    EXPECT_EQ((*menu)[3]["kind"], "separator");
    EXPECT_EQ(menu->back(), json({ { "kind", "plain" }, { "id", "quit" }, { "text", "Quit" }, { "enabled", true }, { "accelerator", "CmdOrCtrl+Q" } }));

    ASSERT_TRUE(control().select_tray_item("sub:one"));
    EXPECT_TRUE(eventually_logged("menu sub:one"));
    // A check item's own state never fires a selection; disabled items cannot be chosen.
    EXPECT_FALSE(logged("menu check"));
    EXPECT_FALSE(control().select_tray_item("info"));
    EXPECT_FALSE(control().select_tray_item("sub:two"));

    // Non-blocking, answered on the main thread; then blocking, from another thread.
    struct Case {
        char const* item;
        char const* title;
        bool accept;
        char const* logged;
    };
    Case const cases[] = {
        { "ask", "Question", true, "answer true" },
        { "ask-blocking", "Blocking question", false, "blocking-answer false" },
    };
    for (auto const& test : cases) {
        ASSERT_TRUE(control().select_tray_item(test.item));
        json dialogs;
        ASSERT_TRUE(eventually([&] { dialogs = control().dialogs().value_or(json()); return dialogs.size() == 1; }));
        EXPECT_EQ(dialogs[0]["title"], test.title);
        EXPECT_EQ(dialogs[0]["kind"], "warning");
        EXPECT_EQ(dialogs[0]["message"], "Go on?\n\nReally.");
        EXPECT_EQ(dialogs[0]["buttons"], json({ "Yes", "No" }));
        ASSERT_TRUE(control().answer_dialog(dialogs[0]["id"].get<int64_t>(), test.accept));
        EXPECT_TRUE(eventually_logged(test.logged)) << log();
        EXPECT_EQ(control().dialogs().value_or(json()), json::array());
    }

    ASSERT_TRUE(control().select_tray_item("replace-menu"));
    EXPECT_TRUE(eventually_logged("menu-replaced"));
    EXPECT_EQ(control().tray_menu().value_or(json()), json::array({ { { "kind", "plain" }, { "id", "replaced" }, { "text", "Replaced" }, { "enabled", true } } }));
}

std::string hex(std::string_view bytes)
{
    std::string text;
    for (unsigned char byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

TEST_F(ShellApp, TrayIdsAndLabelsKeepEveryByte)
{
    start();
    ASSERT_TRUE(control().select_tray_item("bytes-menu"));
    ASSERT_TRUE(eventually_logged("bytes-menu-set")) << log();

    std::string const long_text = std::string(1024 * 1024, 'x') + "!";
    struct Case {
        std::vector<size_t> position;
        std::string id;
    };
    Case const cases[] = {
        { { 0 }, std::string("a\0b", 3) },
        { { 1 }, "a" },
        { { 2 }, std::string("\xff\xfe\0", 3) },
        { { 3 }, "\xc3" },
        { { 4 }, long_text },
        { { 5, 0 }, std::string("b\0", 2) },
    };
    for (auto const& test : cases) {
        auto const expected = test.id == "a" ? std::string("menu a") : "menu-bytes " + hex(test.id);
        ASSERT_TRUE(control().select_tray_item_at(test.position)) << hex(test.id).substr(0, 16);
        EXPECT_TRUE(eventually_logged(expected)) << hex(test.id).substr(0, 16);
    }
    // By id: "a" is not the "a\0b" before it.
    ASSERT_TRUE(truncate(log_path().c_str(), 0) == 0);
    ASSERT_TRUE(control().select_tray_item("a"));
    EXPECT_TRUE(eventually_logged("menu a"));
    EXPECT_FALSE(logged("menu-bytes 610062"));
    EXPECT_FALSE(control().select_tray_item_at({ 6 }));
    EXPECT_FALSE(control().select_tray_item_at({ 5 })) << "a submenu is not an item";

    // Every byte is shown; what is not UTF-8 (NUL included) as U+FFFD, never the end of the label.
    auto labels = control().tray_labels();
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(*labels, json::array({ "a\uFFFDb", "a", "\uFFFD\uFFFD\uFFFD", "\uFFFD", long_text, json::array({ "b\uFFFDc" }) }));
}

// Attaching a menu to the indicator costs time growing with the square of its items.
TEST_F(ShellApp, AnEqualMenuIsKeptAndAChangedOneIsUpdatedInPlace)
{
    start();
    auto const first = control().tray_widgets().value_or(json());
    ASSERT_TRUE(first.contains("menu")) << first;
    EXPECT_EQ(first["checks"][1], true);

    // The person clicks the check item; until the app says otherwise the model's mark stays.
    ASSERT_TRUE(control().select_tray_item("check"));
    EXPECT_TRUE(eventually_logged("menu check"));
    ASSERT_TRUE(control().select_tray_item("same-menu"));
    ASSERT_TRUE(eventually_logged("same-menu-set"));
    EXPECT_EQ(control().tray_widgets().value_or(json()), first) << "an equal menu is not built again";

    ASSERT_TRUE(truncate(log_path().c_str(), 0) == 0);
    ASSERT_TRUE(control().select_tray_item("renamed-menu"));
    ASSERT_TRUE(eventually_logged("renamed-menu-set"));
    auto const renamed = control().tray_widgets().value_or(json());
    EXPECT_EQ(renamed["menu"], first["menu"]) << "the same structure is updated in place";
    EXPECT_EQ(renamed["checks"][1], false);
    EXPECT_EQ(control().tray_labels().value_or(json())[1], "Renamed check");
    EXPECT_FALSE(logged("menu check")) << "changing the mark is no selection";
    ASSERT_TRUE(control().select_tray_item("check"));
    EXPECT_TRUE(eventually_logged("menu check"));

    ASSERT_TRUE(control().select_tray_item("replace-menu"));
    ASSERT_TRUE(eventually_logged("menu-replaced"));
    EXPECT_NE(control().tray_widgets().value_or(json())["menu"], first["menu"]);
    EXPECT_EQ(control().tray_labels().value_or(json()), json::array({ "Replaced" }));
}

// A GVariant of the menu's exported properties as JSON.
json variant_json(GVariant* value)
{
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return bool(g_variant_get_boolean(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
        return g_variant_get_int32(value);
    gchar* text = g_variant_print(value, TRUE);
    json printed = text;
    g_free(text);
    return printed;
}

// One exported item, (ia{sv}av), as {"id", "properties", "children"}.
json exported_item(GVariant* item)
{
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &id, &properties, &children);
    json result { { "id", id }, { "properties", json::object() }, { "children", json::array() } };
    GVariantIter iter;
    gchar const* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, properties);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        result["properties"][key] = variant_json(value);
        g_variant_unref(value);
    }
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        result["children"].push_back(exported_item(child));
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return result;
}

constexpr char const* EXPORTED_MENU_PATH = "/org/ayatana/NotificationItem/main/Menu";

GVariant* bus_call(char const* destination, char const* path, char const* interface, char const* method, GVariant* arguments, int timeout_ms)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

// The tray menu as a tray host reads it: the layout the indicator exports on
// the session bus (com.canonical.dbusmenu GetLayout) from the bus name `owner`.
std::optional<json> exported_menu(std::string const& owner, int timeout_ms = 10000)
{
    GVariant* layout = bus_call(owner.c_str(), EXPORTED_MENU_PATH, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, nullptr), timeout_ms);
    if (!layout)
        return std::nullopt;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    json menu { { "revision", revision }, { "root", exported_item(root) } };
    g_variant_unref(root);
    g_variant_unref(layout);
    return menu;
}

// Which of the app's connections to the session bus exports its tray menu.
std::optional<std::string> menu_owner(pid_t app)
{
    GVariant* names = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr, 5000);
    if (!names)
        return std::nullopt;
    std::optional<std::string> owner;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    gchar const* name = nullptr;
    while (!owner && g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':')
            continue;
        GVariant* pid = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", name), 5000);
        guint32 process = 0;
        if (pid) {
            g_variant_get(pid, "(u)", &process);
            g_variant_unref(pid);
        }
        // Another of the app's connections may never answer: a short wait there.
        if (process == guint32(app) && exported_menu(name, 2000))
            owner = name;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return owner;
}

// What a tray host shows of each item: its label and check mark, nested.
json shown_items(json const& item)
{
    json shown = json::array();
    for (auto const& child : item["children"]) {
        auto const& properties = child["properties"];
        if (!child["children"].empty())
            shown.push_back(shown_items(child));
        else
            shown.push_back({ properties.value("label", ""), properties.contains("toggle-state") ? properties["toggle-state"] : json(nullptr) });
    }
    return shown;
}

TEST_F(ShellApp, TheExportedMenuFollowsUpdatesInPlace)
{
    start();
    std::optional<std::string> owner;
    ASSERT_TRUE(eventually([&] { return (owner = menu_owner(m_pid)).has_value(); }));
    auto const first = exported_menu(*owner);
    ASSERT_TRUE(first);
    EXPECT_EQ(shown_items(first->at("root"))[1], json({ "A check item", 1 })) << *first;

    // The person's click flips the mark the toolkit shows; the app sets an equal menu.
    ASSERT_TRUE(control().select_tray_item("check"));
    ASSERT_TRUE(eventually_logged("menu check"));
    ASSERT_TRUE(control().select_tray_item("same-menu"));
    ASSERT_TRUE(eventually_logged("same-menu-set"));
    EXPECT_EQ(exported_menu(*owner), first) << "an equal menu is exported as it was";

    ASSERT_TRUE(control().select_tray_item("renamed-menu"));
    ASSERT_TRUE(eventually_logged("renamed-menu-set"));
    auto renamed = exported_menu(*owner).value_or(json());
    auto expected = shown_items(first->at("root"));
    expected[1] = json({ "Renamed check", 0 });
    EXPECT_EQ(shown_items(renamed["root"]), expected) << renamed;
    // Changed in place: the same exported items, only their properties new.
    auto ids = [](auto const& self, json const& item) -> json {
        json all = json::array({ item["id"] });
        for (auto const& child : item["children"])
            all.push_back(self(self, child));
        return all;
    };
    EXPECT_EQ(ids(ids, renamed["root"]), ids(ids, first->at("root")));

    ASSERT_TRUE(control().select_tray_item("replace-menu"));
    ASSERT_TRUE(eventually_logged("menu-replaced"));
    EXPECT_TRUE(eventually([&] { return shown_items(exported_menu(*owner).value_or(json())["root"]) == json::array({ json::array({ "Replaced", nullptr }) }); }))
        << exported_menu(*owner).value_or(json());
}

TEST_F(ShellApp, OpeningALinkNeverWaitsForTheHandler)
{
    start({ { "PATH", fmt::format("{}:{}", SLOW_OPENER_DIR, std::getenv("PATH")) } });
    using Clock = std::chrono::steady_clock;
    auto took = [](auto&& step) {
        auto const begin = Clock::now();
        EXPECT_TRUE(step());
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    };
    // The handler stays in the foreground for 30 s; the window, the tray and the page keep answering.
    std::pair<char const*, std::chrono::milliseconds> const answers[] = {
        { "tray selection", took([&] { return control().select_tray_item("open-link").has_value(); }) },
        { "window", took([&] { return control().is_visible().value_or(false); }) },
        { "tray menu", took([&] { return control().tray_menu().has_value(); }) },
        { "page call", took([&] { return invoke("vcam_status", json::object()).contains("ok"); }) },
    };
    EXPECT_TRUE(eventually_logged("opener-got https://example.test/link")) << log();
    EXPECT_TRUE(eventually_logged("opened")) << log();
    for (auto const& [what, time] : answers) {
        if (test_support::checks_timing(what)) {
            EXPECT_LT(time, std::chrono::milliseconds(100)) << what;
        }
    }
}

TEST_F(ShellApp, AppOriginServesTheEmbeddedPage)
{
    start({}, "quillane://localhost/index.html");
    EXPECT_EQ(page("return document.title;"), "Zelvora");
    // The app's own origin is allowed to call.
    EXPECT_EQ(invoke("vcam_status", json::object())["ok"]["window"], "main");
    EXPECT_EQ(page("try { const r = await fetch('quillane://localhost/missing.js'); return r.status; } catch (e) { return 'failed'; }"), "failed");
    // Only the embedded table is served, and only on its own host.
    EXPECT_EQ(page("try { await fetch('quillane://elsewhere/index.html'); return 'served'; } catch (e) { return 'failed'; }"), "failed");
}

TEST_F(ShellApp, PageAddressLengthBoundsTheCheck)
{
    start();
    // pushState changes the address without a new document.
    auto push = [&](size_t length) {
        return page(fmt::format("history.pushState(null, '', '/page.html?' + 'a'.repeat({})); return location.href.length;", length));
    };
    push(1024 * 1024);
    EXPECT_EQ(invoke("vcam_status", json::object())["ok"]["window"], "main");
    push(2 * 1024 * 1024 + 1);
    EXPECT_EQ(invoke("vcam_status", json::object()), json({ { "error", "command vcam_status not allowed: the page address is too long" } }));
}

TEST_F(ShellApp, ScreenshotOfTheWindow)
{
    start();
    auto shot = m_dir / "main-window.png";
    ASSERT_TRUE(control().screenshot(shot.string()));
    auto png = read_file(shot);
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Kept as the run's artefact, to look at.
    fs::create_directories(ARTEFACT_DIR);
    fs::copy_file(shot, fs::path(ARTEFACT_DIR) / "shell-main-window.png", fs::copy_options::overwrite_existing);
}

// Two ordinary users on one machine, made for this test and removed after it.
class TwoUsers : public ::testing::Test {
protected:
    struct User {
        std::string name;
        uid_t uid;
        gid_t gid;
    };

    static void SetUpTestSuite()
    {
        if (::geteuid() != 0)
            return;
        for (auto* name : { "qshell-demo", "qshell-other" }) {
            // useradd fails while another test holds the user database; try again.
            bool made = eventually([&] {
                return std::system(fmt::format("useradd --no-create-home --no-user-group --shell /usr/sbin/nologin {} 2>/dev/null", name).c_str()) == 0
                    || ::getpwnam(name);
            });
            passwd const* entry = made ? ::getpwnam(name) : nullptr;
            if (entry)
                s_users.push_back({ name, entry->pw_uid, entry->pw_gid });
        }
    }
    static void TearDownTestSuite()
    {
        for (auto const& user : s_users)
            eventually([&] { return std::system(fmt::format("userdel {} 2>/dev/null", user.name).c_str()) == 0; });
        s_users.clear();
    }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as two users";
        ASSERT_EQ(s_users.size(), 2u);
        char pattern[] = "/tmp/shell-users-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        fs::permissions(m_dir, fs::perms::owner_all | fs::perms::others_exec);
        fs::create_directory(home());
        ASSERT_EQ(::chown(home().c_str(), demo().uid, demo().gid), 0);
        fs::permissions(home(), fs::perms::owner_all);
        clear_tmp();
    }
    void TearDown() override
    {
        for (pid_t pid : m_pids) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        clear_tmp();
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    static User const& demo() { return s_users[0]; }
    static User const& other() { return s_users[1]; }
    static fs::path shell_folder_in_tmp() { return fmt::format("/tmp/quillane-{}", demo().uid); }
    static void clear_tmp()
    {
        std::error_code ignored;
        fs::remove_all(shell_folder_in_tmp(), ignored);
    }
    fs::path home() const { return m_dir / "home-demo"; }
    fs::path log_path() const { return home() / "app.log"; }

    // The test application as demo, without XDG_RUNTIME_DIR; `prefix` runs it
    // (an X server of its own, say).
    pid_t run_as_demo(std::vector<std::string> prefix, std::vector<std::string> args, fs::path const& errors)
    {
        std::vector<std::string> argv { "/usr/bin/setpriv", fmt::format("--reuid={}", demo().uid), fmt::format("--regid={}", demo().gid), "--clear-groups", "--",
            "/usr/bin/env", "-i", "HOME=" + home().string(), "PATH=/usr/bin:/bin", "SHELL_TEST_LOG=" + log_path().string(),
            "SHELL_TEST_URL=" + m_url };
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        argv.push_back(SHELL_TEST_APP);
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = spawn(argv, {}, errors);
        m_pids.push_back(pid);
        return pid;
    }

    fs::path m_dir;
    std::string m_url { "quillane://localhost/index.html" };
    std::vector<pid_t> m_pids;
    static inline std::vector<User> s_users;
};

// Another user made demo's /tmp/quillane-<uid> first: demo's application
// says what is wrong with it, starts with a folder in demo's own cache, and a
// second launch still hands over to the first.
TEST_F(TwoUsers, AFolderInTmpTakenByAnotherUserLeavesTheAppStarting)
{
    struct Case {
        char const* why;
        std::function<void(fs::path const&)> take;
        char const* said;
    };
    auto others_folder = [&](fs::path const& path, fs::perms mode) {
        fs::create_directory(path);
        ASSERT_EQ(::chown(path.c_str(), other().uid, other().gid), 0);
        fs::permissions(path, mode);
    };
    Case const cases[] = {
        { "other's private folder", [&](fs::path const& path) { others_folder(path, fs::perms::owner_all); }, "belongs to user" },
        { "other's folder open to all", [&](fs::path const& path) { others_folder(path, fs::perms::all); }, "belongs to user" },
        { "a symlink to other's folder",
            [&](fs::path const& path) {
                others_folder(m_dir / "others", fs::perms::owner_all);
                fs::create_directory_symlink(m_dir / "others", path);
            },
            "is a symlink" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.why);
        clear_tmp();
        fs::remove(log_path());
        test.take(shell_folder_in_tmp());
        auto first_errors = m_dir / "first.stderr";
        run_as_demo({ "xvfb-run", "-a", "-s", "-screen 0 800x600x24", "dbus-run-session", "--" }, {}, first_errors);
        ASSERT_TRUE(eventually([&] { return read_file(log_path()).find("ready\n") != std::string::npos; })) << read_file(first_errors);
        EXPECT_NE(read_file(first_errors).find(fmt::format("{} {}", shell_folder_in_tmp().string(), test.said)), std::string::npos) << read_file(first_errors);
        // Once, though the tray's icon (written before "ready") goes into the same folder.
        auto const warning = fmt::format("using {} instead", (home() / ".cache" / "quillane").string());
        auto const said = read_file(first_errors);
        EXPECT_EQ(said.find(warning), said.rfind(warning)) << said;

        pid_t second = run_as_demo({}, { "--from", "second" }, m_dir / "second.stderr");
        int status = -1;
        ASSERT_EQ(::waitpid(second, &status, 0), second);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(m_dir / "second.stderr");
        EXPECT_TRUE(eventually([&] { return read_file(log_path()).find("second-instance --from second") != std::string::npos; })) << read_file(log_path());

        struct stat folder {};
        auto own_folder = home() / ".cache" / "quillane";
        ASSERT_EQ(::lstat(own_folder.c_str(), &folder), 0);
        EXPECT_EQ(folder.st_uid, demo().uid);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_socket(own_folder / "io.quillane.desktop.sock"));
        // Other's folder is left as other made it.
        EXPECT_TRUE(fs::is_empty(fs::canonical(shell_folder_in_tmp())));
        for (pid_t pid : m_pids) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        m_pids.clear();
    }
}

// Every file that holds what `token` names, as ASCII or UTF-16 text.
std::vector<fs::path> files_holding(fs::path const& folder, std::string const& token)
{
    std::string utf16;
    for (char c : token)
        utf16 += std::string { c, '\0' };
    std::vector<fs::path> found;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        auto bytes = read_file(entry.path());
        if (bytes.find(token) != std::string::npos || bytes.find(utf16) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// With the umask and home folder Debian gives a new user (022, 0755), the
// page's stored data stays demo's: other can read none of its files.
TEST_F(TwoUsers, WhatThePageStoredStaysWithItsUser)
{
    fs::permissions(home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // An earlier version left the app's data folder open, a file in it.
    auto const left_open = home() / ".local/share/io.quillane.desktop/left-open";
    fs::create_directories(left_open.parent_path());
    std::ofstream(left_open) << "older data";
    // Before that, the engine kept the page's data in a folder named after the program.
    auto const engine_default = home() / ".local/share" / fs::path(SHELL_TEST_APP).filename() / "localstorage/left-open";
    fs::create_directories(engine_default.parent_path());
    std::ofstream(engine_default) << "older token";
    for (auto const& made : { home() / ".local", home() / ".local/share", left_open.parent_path(), left_open,
             engine_default.parent_path().parent_path(), engine_default.parent_path(), engine_default }) {
        ASSERT_EQ(::chown(made.c_str(), demo().uid, demo().gid), 0);
        fs::permissions(made, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read
                | (fs::is_directory(made) ? fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec : fs::perms::none));
    }
    std::string const token = fmt::format("qtoken-{}", ::getpid());
    m_url = "http://localhost:3000/store.html?token=" + token;
    auto errors = m_dir / "app.stderr";
    run_as_demo({ "/bin/sh", "-c", "umask 022 && exec \"$0\" \"$@\"", "xvfb-run", "-a", "-s", "-screen 0 800x600x24", "dbus-run-session", "--" }, {}, errors);
    ASSERT_TRUE(eventually([&] { return read_file(log_path()).find("dev_log stored\n") != std::string::npos; })) << read_file(log_path()) << read_file(errors);

    // The engine writes in its own time: both stores are on disk first.
    auto const app_folders = { home() / ".local/share/io.quillane.desktop", home() / ".cache/io.quillane.desktop",
        engine_default.parent_path().parent_path() };
    std::vector<fs::path> holding;
    auto holds = [&](std::string_view store) {
        return std::any_of(holding.begin(), holding.end(), [&](fs::path const& file) {
            auto text = file.string();
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            return text.find(store) != std::string::npos;
        });
    };
    ASSERT_TRUE(eventually([&] {
        holding = files_holding(home(), token);
        return holds("localstorage") && holds("indexeddb");
    })) << "the token is in " << holding.size() << " files";

    auto listed = m_dir / "files";
    {
        std::ofstream list(listed);
        for (auto const& file : holding)
            list << file.string() << '\n';
        for (auto const& folder : app_folders) {
            if (!fs::is_directory(folder))
                continue;
            for (auto const& entry : fs::recursive_directory_iterator(folder)) {
                if (entry.is_regular_file())
                    list << entry.path().string() << '\n';
            }
        }
    }
    fs::permissions(listed, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    auto readable = m_dir / "readable";
    auto command = fmt::format("setpriv --reuid={} --regid={} --clear-groups /usr/bin/python3 -c '"
                               "import sys\n"
                               "for path in open(sys.argv[1]).read().splitlines():\n"
                               "    try:\n        open(path, \"rb\").read(1); print(path)\n"
                               "    except OSError:\n        pass\n' {} > {} 2>&1",
        other().uid, other().gid, listed.string(), readable.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(readable);
    EXPECT_EQ(read_file(readable), "") << "other reads these";
    for (auto const& folder : app_folders) {
        struct stat status {};
        ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
}

// demo's instance runs from its own cache folder because other had taken the
// name in /tmp; once other frees that name, the next launch still finds the
// instance, and hands over to it instead of starting a second one there.
TEST_F(TwoUsers, AnInstanceInTheHomeFolderIsFoundOnceTmpIsFree)
{
    fs::create_directory(shell_folder_in_tmp());
    ASSERT_EQ(::chown(shell_folder_in_tmp().c_str(), other().uid, other().gid), 0);
    fs::permissions(shell_folder_in_tmp(), fs::perms::owner_all);
    auto first_errors = m_dir / "first.stderr";
    run_as_demo({ "xvfb-run", "-a", "-s", "-screen 0 800x600x24", "dbus-run-session", "--" }, {}, first_errors);
    ASSERT_TRUE(eventually([&] { return read_file(log_path()).find("ready\n") != std::string::npos; })) << read_file(first_errors);
    clear_tmp();

    pid_t second = run_as_demo({}, { "--from", "second" }, m_dir / "second.stderr");
    int status = -1;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(m_dir / "second.stderr");
    EXPECT_TRUE(eventually([&] { return read_file(log_path()).find("second-instance --from second") != std::string::npos; })) << read_file(log_path());
    EXPECT_FALSE(fs::exists(shell_folder_in_tmp() / "io.quillane.desktop.sock"));
}

}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PageServer);
    return RUN_ALL_TESTS();
}
