/*
 * Builds and parses the messages exchanged over the coremedia sockets, and finds the folders that
 * hold those sockets. A message is a Header followed by header.size payload bytes, sent in one
 * sendmsg call with at most one fd attached through SCM_RIGHTS. receive expects a single recvmsg
 * to return a whole message. Sample bodies have a fixed size and are copied byte for byte, and
 * each time's validity flag is checked on decode.
 */
#include <platform/coremedia/wire.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

#include <platform/base/private_directory.h>
#include <platform/base/unix_socket.h>

namespace platform::coremedia::wire {

namespace {

// Validity is sent as 1 or 0.
Time encode_time(MediaTime time) { return { time.value, time.timescale, time.valid ? 1u : 0u }; }

Result<MediaTime> decode_time(Time time, std::string_view name)
{
    // Any validity other than 0 or 1 marks the sample as malformed.
    if (time.valid > 1)
        return fail("malformed sample: its {} has a validity of {}", name, time.valid);
    return MediaTime { time.value, time.timescale, time.valid == 1 };
}

}

Sample encode_sample(SampleFields const& fields)
{
    Sample body { };
    body.surface_id = fields.surface_id;
    body.sequence = fields.sequence;
    body.host_time_ns = fields.host_time_ns;
    body.discontinuity = fields.discontinuity;
    body.duration = encode_time(fields.timing.duration);
    body.presentation_time = encode_time(fields.timing.presentation_time);
    body.decode_time = encode_time(fields.timing.decode_time);
    return body;
}

Result<SampleFields> decode_sample(std::span<std::byte const> payload)
{
    // Only a payload of exactly sizeof(Sample) bytes is read. Copying it into a local with memcpy
    // avoids reading a possibly misaligned struct in place.
    if (payload.size() != sizeof(Sample))
        return fail("malformed sample: {} bytes, not {}", payload.size(), sizeof(Sample));
    Sample body;
    std::memcpy(&body, payload.data(), sizeof body);
    // A braced initialiser is evaluated left to right, so the first malformed time is the one
    // reported.
    return SampleFields { body.surface_id, body.sequence, body.host_time_ns, body.discontinuity,
        { TRY(decode_time(body.duration, "duration")), TRY(decode_time(body.presentation_time, "presentation time")),
            TRY(decode_time(body.decode_time, "decode time")) } };
}

Result<> send(int socket, Header header, std::span<std::byte const> payload, int fd, Deadline deadline)
{
    // header.size is always taken from the payload, overwriting whatever the caller passed.
    header.size = std::uint32_t(payload.size());
    iovec parts[2] = {
        { &header, sizeof header },
        { const_cast<std::byte*>(payload.data()), payload.size() },
    };
    msghdr message { };
    message.msg_iov = parts;
    // An empty payload is sent as the header alone.
    message.msg_iovlen = payload.empty() ? 1 : 2;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control { };
    // A negative fd sends no control data.
    if (fd >= 0) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE, and
        // MSG_DONTWAIT lets a full socket be waited on only until the deadline.
        if (::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return {};
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return std::unexpected(Error::from_errno("send", errno));
        // A missed deadline is reported as EAGAIN.
        if (!wait_until_ready(socket, POLLOUT, deadline))
            return std::unexpected(Error::from_errno("send", EAGAIN));
    }
}

Result<Message> receive(int socket)
{
    Message message;
    // The payload buffer is sized for the largest message and trimmed to the real size below.
    message.payload.resize(max_payload);
    iovec parts[2] = {
        { &message.header, sizeof message.header },
        { message.payload.data(), message.payload.size() },
    };
    msghdr m { };
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    // There is room for up to four fds; only the first is kept and the rest are closed.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control { };
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    ssize_t received;
    do
        received = ::recvmsg(socket, &m, MSG_CMSG_CLOEXEC);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        return std::unexpected(Error::from_errno("receive", errno));
    if (received == 0)
        return fail("closed");

    // The fds are taken before the length checks, so an error return still closes them through
    // message.fd.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        std::size_t const count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (!message.fd)
                message.fd.reset(fd);
            else
                ::close(fd);
        }
    }
    if (m.msg_flags & MSG_TRUNC)
        return fail("receive: message too long");
    // The header's size must equal the bytes that arrived after it, and a message shorter than a
    // Header is refused.
    if (std::size_t(received) < sizeof(Header) || message.header.size != std::size_t(received) - sizeof(Header))
        return fail("receive: malformed message");
    message.payload.resize(message.header.size);
    return message;
}

namespace {

// A folder the user named has no fallback.
std::optional<std::filesystem::path> named_root()
{
    // PLATFORM_RUNDIR is used as given, while XDG_RUNTIME_DIR gets a quillane-platform subfolder.
    // An empty variable counts as unset.
    if (char const* rundir = std::getenv("PLATFORM_RUNDIR"); rundir && *rundir)
        return rundir;
    if (char const* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return std::filesystem::path(xdg) / "quillane-platform";
    return std::nullopt;
}

// The parents of a folder in the cache are the user's own; of a named one, not ours to make.
Result<std::filesystem::path> make_in(std::filesystem::path const& root, bool parents)
{
    // Makes the root private, creating its parents only when asked, then creates its private
    // coremedia folder.
    TRY(make_private_directory(root, { .parents = parents }));
    auto directory = root / "coremedia";
    TRY(make_private_directory(directory));
    return directory;
}

}

Result<SocketDirectory> make_socket_directory()
{
    if (auto const named = named_root())
        return SocketDirectory { TRY(make_in(*named, false)), {} };
    return make_runtime_folder(runtime_folder_places("quillane-platform"), [](auto const& root) { return make_in(root, true); });
}

// Lists the coremedia folders that exist and inspect as private. With a named root, only that root
// is searched. Otherwise the shared runtime place is searched, then the own place if there is one.
Result<std::vector<std::filesystem::path>> published_socket_directories()
{
    std::vector<std::filesystem::path> directories;
    auto look_in = [&](std::filesystem::path const& root) -> Result<> {
        if (TRY(inspect_private_directory(root)) == DirectoryPresence::Missing)
            return {};
        auto directory = root / "coremedia";
        if (TRY(inspect_private_directory(directory)) == DirectoryPresence::Private)
            directories.push_back(std::move(directory));
        return {};
    };
    if (auto const named = named_root()) {
        TRY(look_in(*named));
        return directories;
    }
    auto const places = runtime_folder_places("quillane-platform");
    // A provider that found the shared folder taken went to its own; one may
    // also be there from a time when it was taken.
    auto const shared = look_in(places.shared);
    // An error in the shared place is returned only when there is no own place to search instead.
    if (!shared && !places.own)
        return std::unexpected(shared.error());
    if (places.own)
        TRY(look_in(*places.own));
    return directories;
}

}
