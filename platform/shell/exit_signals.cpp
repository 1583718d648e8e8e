// SIGTERM, SIGINT and SIGHUP while the loop runs: the handler may do next to
// nothing, so it writes the signal's number to a pipe that the loop watches,
// and the loop runs the orderly exit. A second signal ends the process in the
// handler, in case that exit hangs.

#include <platform/shell/internal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

namespace platform::shell {

namespace {

constexpr int WATCHED[] = { SIGTERM, SIGINT, SIGHUP };

std::atomic<int> g_write_fd { -1 };
std::atomic<int> g_received { 0 };

void on_exit_signal(int number)
{
    int none = 0;
    if (!g_received.compare_exchange_strong(none, number))
        ::_exit(128 + number);
    int const saved_errno = errno;
    char const byte = char(number);
    (void)!::write(g_write_fd.load(), &byte, 1);
    errno = saved_errno;
}

}

Result<std::unique_ptr<ExitSignals>> ExitSignals::watch(std::weak_ptr<AppCore> app)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(Error::from_errno("shell: signal pipe", errno));
    std::unique_ptr<ExitSignals> signals(new ExitSignals());
    signals->m_read.reset(fds[0]);
    signals->m_write.reset(fds[1]);
    signals->m_app = std::move(app);
    g_received = 0;
    g_write_fd = signals->m_write.get();
    signals->m_source = g_unix_fd_add(signals->m_read.get(), G_IO_IN, on_readable, signals.get());

    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t index = 0; index < std::size(WATCHED); ++index)
        ::sigaction(WATCHED[index], &action, &signals->m_previous[index]);
    return signals;
}

gboolean ExitSignals::on_readable(int fd, GIOCondition, gpointer self)
{
    auto& signals = *static_cast<ExitSignals*>(self);
    char number = 0;
    if (::read(fd, &number, 1) != 1)
        return G_SOURCE_CONTINUE;
    signals.m_source = 0;
    if (auto app = signals.m_app.lock())
        app->exit_on_signal(number);
    return G_SOURCE_REMOVE;
}

ExitSignals::~ExitSignals()
{
    for (size_t index = 0; index < std::size(WATCHED); ++index)
        ::sigaction(WATCHED[index], &m_previous[index], nullptr);
    g_write_fd = -1;
    if (m_source)
        g_source_remove(m_source);
}

}
