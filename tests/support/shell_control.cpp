/*
 * Speaks a line-based JSON protocol over a Unix stream socket: connect retries until the
 * application listens, then each helper builds one {"op": ...} object and hands it to request,
 * which writes it as one line and reads one answer line back. The descriptor and a receive buffer
 * are the only state. The buffer carries bytes that arrived past one answer over to the next
 * request, so requests on a connection go one at a time. Helpers that return nothing drop the
 * answer's result and keep only its error.
 */
#include "shell_control.h"

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <platform/base/unix_socket.h>

namespace test_support {

using platform::Result;
using Json = nlohmann::json;

Result<ShellControl> ShellControl::connect(std::string const& socket_path, std::chrono::milliseconds limit)
{
    auto const address = TRY(platform::unix_socket_address(socket_path));
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Each attempt takes a fresh socket rather than reusing one whose connect failed; the loop
        // sleeps 20 ms between attempts.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0)
            return ShellControl(fd);
        // errno is saved before close, which may change it, so the reported error is the one from
        // socket or connect.
        int error = errno;
        if (fd >= 0)
            ::close(fd);
        // The deadline is checked only after an attempt, so even a zero limit tries once.
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(platform::Error::from_errno(fmt::format("connect {}", socket_path), error));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ShellControl::ShellControl(ShellControl&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_buffer(std::move(other.m_buffer))
{
}

ShellControl& ShellControl::operator=(ShellControl&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        // The source is left holding -1 so its destructor closes nothing.
        m_fd = std::exchange(other.m_fd, -1);
        // The buffer moves with the descriptor because it may already hold the start of the next
        // answer.
        m_buffer = std::move(other.m_buffer);
    }
    return *this;
}

ShellControl::~ShellControl()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<Json> ShellControl::request(Json const& request)
{
    auto line = request.dump() + "\n";
    if (!platform::send_all(m_fd, line))
        return std::unexpected(platform::Error::from_errno("control: send", errno));
    size_t end;
    // Reads until the buffer holds a whole line; a recv of zero (closed) or below zero (error)
    // both end the wait with the same failure.
    while ((end = m_buffer.find('\n')) == std::string::npos) {
        char chunk[65536];
        ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return platform::fail("control: the application closed the connection");
        m_buffer.append(chunk, size_t(got));
    }
    // Parsing without exceptions yields a discarded value on bad text, which is not an object and
    // so is reported as unreadable.
    auto answer = Json::parse(m_buffer.substr(0, end), nullptr, false);
    // Removes the answer and its newline, keeping whatever followed for the next request.
    m_buffer.erase(0, end + 1);
    if (!answer.is_object())
        return platform::fail("control: unreadable answer");
    // A missing "ok" counts as failure, and a missing "error" text reads "failed": {"ok":false}
    // gives "control: failed".
    if (!answer.value("ok", false))
        return platform::fail("control: {}", answer.value("error", std::string("failed")));
    // On this non-const object a missing "result" is inserted as null, so such an answer returns
    // null.
    return answer["result"];
}

Result<Json> ShellControl::tray_menu(std::string const& tray)
{
    auto result = TRY(request({ { "op", "tray" }, { "tray", tray } }));
    return result["menu"];
}

Result<void> ShellControl::select_tray_item(std::string const& item, std::string const& tray)
{
    TRY(request({ { "op", "select" }, { "tray", tray }, { "item", item } }));
    return {};
}

Result<void> ShellControl::select_tray_item_at(std::vector<size_t> const& position, std::string const& tray)
{
    // The position goes out as a JSON array of indexes, one per menu level.
    TRY(request({ { "op", "select" }, { "tray", tray }, { "position", position } }));
    return {};
}

Result<Json> ShellControl::tray_labels(std::string const& tray)
{
    return request({ { "op", "tray_labels" }, { "tray", tray } });
}

Result<Json> ShellControl::tray_widgets(std::string const& tray)
{
    return request({ { "op", "tray_widgets" }, { "tray", tray } });
}

Result<Json> ShellControl::dialogs()
{
    return request({ { "op", "dialogs" } });
}

Result<void> ShellControl::answer_dialog(int64_t id, bool accept)
{
    TRY(request({ { "op", "answer" }, { "dialog", id }, { "accept", accept } }));
    return {};
}

Result<void> ShellControl::close_window(std::string const& label)
{
    TRY(request({ { "op", "close" }, { "window", label } }));
    return {};
}

Result<void> ShellControl::reopen()
{
    TRY(request({ { "op", "reopen" } }));
    return {};
}

Result<bool> ShellControl::is_visible(std::string const& label)
{
    auto result = TRY(request({ { "op", "visible" }, { "window", label } }));
    // Expects the answer's result to be a JSON boolean.
    return result.get<bool>();
}

Result<std::string> ShellControl::url(std::string const& label)
{
    auto result = TRY(request({ { "op", "url" }, { "window", label } }));
    return result.get<std::string>();
}

Result<int> ShellControl::visible_toplevels()
{
    auto result = TRY(request({ { "op", "toplevels" } }));
    return result.get<int>();
}

Result<void> ShellControl::screenshot(std::string const& png_path, std::string const& label)
{
    TRY(request({ { "op", "screenshot" }, { "window", label }, { "path", png_path } }));
    return {};
}

Result<Json> ShellControl::eval(std::string const& script, std::string const& label)
{
    return request({ { "op", "eval" }, { "window", label }, { "script", script } });
}

}
