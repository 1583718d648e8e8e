// The camera socket's messages: one message of the input's bytes, received
// and decoded as either side does.

#include <cstdint>
#include <cstdlib>

#include <sys/socket.h>

#include <platform/coremedia/wire.h>

namespace wire = platform::coremedia::wire;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static int const* const ends = [] {
        static int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            std::abort();
        return pair;
    }();
    // An empty message cannot be told from the peer's end, and one larger than the socket takes is never received.
    if (size == 0 || ::send(ends[0], data, size, MSG_DONTWAIT) != ssize_t(size))
        return 0;
    auto message = wire::receive(ends[1]);
    if (message && (message->header.kind == wire::Kind::Enqueue || message->header.kind == wire::Kind::Sample))
        (void)wire::decode_sample(message->payload);
    return 0;
}
