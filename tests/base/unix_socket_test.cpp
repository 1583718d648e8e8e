// Unix sockets between processes of one user.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/base/unique_fd.h>
#include <platform/base/unix_socket.h>
#include <tests/support/temp_dir.h>

namespace {

using platform::UniqueFd;

// A connected pair of stream sockets within this process; UniqueFd closes both ends.
struct SocketPair {
    UniqueFd a, b;
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(UnixSocket, address_fits_the_path_or_says_it_is_too_long)
{
    // sun_path must also hold a terminating NUL, so the longest path is one byte shorter than the
    // array. On Linux, 107 characters fit and 108 are refused.
    auto const longest = std::string(sizeof(sockaddr_un::sun_path) - 1, 'x');
    auto const fits = platform::unix_socket_address(longest);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(fits->sun_path), longest);

    auto const too_long = platform::unix_socket_address(longest + "y");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "socket path too long: " + longest + "y");
}

TEST(UnixSocket, knows_its_peer)
{
    SocketPair pair;
    // Both ends belong to this process, so the peer's pid and uid are this process's own.
    auto const peer = platform::peer_credentials(pair.a.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_TRUE(platform::peer_is_this_user(pair.a.get()));

    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // An unconnected socket has no peer credentials and -1 is no socket; both count as not this
    // user.
    EXPECT_FALSE(platform::peer_is_this_user(unconnected.get()));
    EXPECT_FALSE(platform::peer_is_this_user(-1));
}

// More than a socket buffer holds goes out whole while the peer reads slowly;
// a peer that has gone fails the send instead of raising SIGPIPE.
TEST(UnixSocket, sends_all_or_fails)
{
    SocketPair pair;
    // 4 MiB is more than a socket buffer holds, so send_all has to loop over partial writes while
    // the reader drains the other end.
    std::string const data(4 << 20, 'q');
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        while (received.size() < data.size()) {
            auto const got = ::read(pair.b.get(), chunk, sizeof chunk);
            if (got <= 0)
                break;
            received.append(chunk, size_t(got));
        }
    });
    EXPECT_TRUE(platform::send_all(pair.a.get(), data));
    reader.join();
    EXPECT_EQ(received.size(), data.size());

    // Closing the reading end makes the next write fail; the test process surviving this call is
    // part of the check.
    pair.b.reset();
    EXPECT_FALSE(platform::send_all(pair.a.get(), "after the peer went"));
}

// On a non-blocking socket a peer that stops reading ends the send at its
// deadline; one that reads lets it finish.
TEST(UnixSocket, sends_all_by_a_deadline)
{
    std::string const data(4 << 20, 'q');
    for (bool reads : { false, true }) {
        SCOPED_TRACE(reads ? "a peer that reads" : "a peer that does not read");
        SocketPair pair;
        ::fcntl(pair.a.get(), F_SETFL, O_NONBLOCK);
        std::size_t received = 0;
        std::thread reader([&] {
            char chunk[65536];
            while (reads && received < data.size()) {
                auto const got = ::read(pair.b.get(), chunk, sizeof chunk);
                if (got <= 0)
                    break;
                received += size_t(got);
            }
        });
        // 100 ms is enough for the silent case to fill the buffer and run out of time; 30 s gives
        // the reading case ample time.
        auto const deadline = std::chrono::steady_clock::now() + (reads ? std::chrono::seconds(30) : std::chrono::milliseconds(100));
        EXPECT_EQ(platform::send_all(pair.a.get(), data, deadline), reads);
        reader.join();
        // The silent peer never reads, so received stays 0.
        EXPECT_EQ(received, reads ? data.size() : 0u);
    }
}

// A listener whose backlog is full fails a connect at once instead of
// holding it; one that is not there says so.
TEST(UnixSocket, connects_without_waiting)
{
    test_support::TempDir dir("quillane-unix-socket");
    auto const path = dir.path() / "listener.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    auto const address = platform::unix_socket_address(path);
    ASSERT_TRUE(address);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address), 0);
    // Backlog 0, and nothing is ever accepted, so the queue of pending connections fills after
    // very few connects.
    ASSERT_EQ(::listen(listener.get(), 0), 0);

    std::vector<UniqueFd> connected;
    int error = 0;
    // Stops at the first refused connect, whose errno lands in error; 64 bounds the loop.
    for (int i = 0; i < 64; ++i) {
        auto fd = platform::connect_unix_socket(path, SOCK_SEQPACKET, error);
        if (!fd)
            break;
        EXPECT_TRUE(platform::peer_is_this_user(fd->get()));
        connected.push_back(std::move(*fd));
    }
    EXPECT_EQ(error, EAGAIN) << "after " << connected.size() << " connections";
    EXPECT_FALSE(connected.empty());

    // A path with no listener reports ENOENT both in error and in the message text.
    auto const missing = platform::connect_unix_socket(dir.path() / "missing.sock", SOCK_STREAM, error);
    ASSERT_FALSE(missing);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(missing.error().message(), fmt::format("connect {}: No such file or directory", (dir.path() / "missing.sock").string()));
}

}
