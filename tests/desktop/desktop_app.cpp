#include "desktop_app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "../support/local_http.h"

extern char** environ;

namespace desktop_test {

namespace {

constexpr int page_port = 3000;

std::optional<Json> page_request(std::string const& method, std::string const& path, Json const& body = Json::object())
{
    auto response = test_support::http_request("127.0.0.1", page_port, method, path, method == "GET" ? std::string() : body.dump());
    if (!response || response->first != 200)
        return std::nullopt;
    auto parsed = Json::parse(response->second, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

}

Child::Child(std::vector<std::string> argv, std::vector<std::string> changes, std::filesystem::path const& output)
{
    auto name_of = [](std::string const& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    for (auto const& change : changes) {
        std::erase_if(environment, [&](std::string const& entry) { return name_of(entry) == name_of(change); });
        if (change.find('=') != std::string::npos)
            environment.push_back(change);
    }

    std::vector<char*> arguments;
    for (auto& argument : argv)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    std::vector<char*> variables;
    for (auto& variable : environment)
        variables.push_back(variable.data());
    variables.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), variables.data()) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_status(other.m_status)
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_status = other.m_status;
    }
    return *this;
}

Child::~Child() { stop(); }

bool Child::running() { return m_pid > 0 && !wait_exit(std::chrono::milliseconds(0)); }

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit)
{
    if (m_status)
        return m_status;
    if (m_pid <= 0)
        return std::nullopt;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::stop()
{
    if (m_pid <= 0 || m_status)
        return;
    ::kill(m_pid, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(m_pid, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
}

DesktopApp::DesktopApp(Launch launch)
{
    char pattern[] = "/tmp/desktop-test.XXXXXX";
    m_work = ::mkdtemp(pattern);
    for (auto const* folder : { "run", "data", "config", "home", "control" }) {
        std::filesystem::create_directories(m_work / folder);
        std::filesystem::permissions(m_work / folder, std::filesystem::perms::owner_all);
    }

    m_page = Child({ "/usr/bin/env", "node", PAGE_SERVER, std::to_string(page_port) }, {}, m_work / "page.log");
    if (!test_support::eventually([] { return page_request("GET", "/test/ready").has_value(); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the test page's server did not start";
        return;
    }

    m_environment = {
        "QUILLANE_WEB_URL=http://localhost:3000/",
        "QUILLANE_LOG=info",
        std::string("QUILLANE_SHELL_TEST_CONTROL=") + (m_work / "control" / "socket").string(),
        "XDG_RUNTIME_DIR=" + (m_work / "run").string(),
        "XDG_DATA_HOME=" + (m_work / "data").string(),
        "XDG_CONFIG_HOME=" + (m_work / "config").string(),
        "HOME=" + (m_work / "home").string(),
    };
    m_environment.insert(m_environment.end(), launch.environment.begin(), launch.environment.end());
    m_desktop = Child({ launch.executable.string() }, m_environment, m_work / "desktop.log");
    if (!launch.wait_until_ready)
        return;
    auto ready = test_support::eventually([this] {
        auto state = page_request("GET", "/test/ready");
        return !m_desktop.running() || (state && (*state)["ready"] == true);
    });
    if (!ready || !m_desktop.running()) {
        ADD_FAILURE() << "the desktop application did not bring up the page\n" << log();
        return;
    }
    m_started = connect_shell();
}

bool DesktopApp::connect_shell()
{
    m_shell.reset();
    auto shell = test_support::ShellControl::connect((m_work / "control" / "socket").string());
    if (!shell) {
        ADD_FAILURE() << "the shell's control path: " << shell.error().message();
        return false;
    }
    m_shell.emplace(std::move(*shell));
    return true;
}

DesktopApp::~DesktopApp()
{
    if (::testing::Test::HasFailure())
        std::cerr << "---- desktop application log ----\n" << log() << "\n";
    m_desktop.stop();
    m_page.stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_work, ignored);
}

CallResult DesktopApp::call(std::string const& command, Json const& args)
{
    auto answer = page_request("POST", "/test/call", Json { { "cmd", command }, { "args", args } });
    if (!answer) {
        ADD_FAILURE() << "the page did not answer the call " << command;
        return {};
    }
    CallResult result;
    result.ok = (*answer)["ok"] == true;
    if (result.ok)
        result.value = (*answer)["value"];
    else
        result.error = (*answer)["error"].get<std::string>();
    return result;
}

std::vector<Event> DesktopApp::events()
{
    std::vector<Event> events;
    auto all = page_request("GET", "/test/events");
    if (!all)
        return events;
    for (auto& event : *all)
        events.push_back(Event { event["name"].get<std::string>(), event["payload"] });
    return events;
}

std::string DesktopApp::log() const
{
    std::ifstream file(m_work / "desktop.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}
