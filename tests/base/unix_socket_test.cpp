// Unix sockets between processes of one user.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <platform/base/unique_fd.h>
#include <platform/base/unix_socket.h>

namespace {

using platform::UniqueFd;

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
    auto const peer = platform::peer_credentials(pair.a.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_TRUE(platform::peer_is_this_user(pair.a.get()));

    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(platform::peer_is_this_user(unconnected.get()));
    EXPECT_FALSE(platform::peer_is_this_user(-1));
}

// More than a socket buffer holds goes out whole while the peer reads slowly;
// a peer that has gone fails the send instead of raising SIGPIPE.
TEST(UnixSocket, sends_all_or_fails)
{
    SocketPair pair;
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

    pair.b.reset();
    EXPECT_FALSE(platform::send_all(pair.a.get(), "after the peer went"));
}

}
