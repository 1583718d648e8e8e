#pragma once
// One HTTP/1.1 exchange with a server on this machine (Connection: close).
// Test servers are local and small, so a plain socket does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace test_support {

// The status and the body; nothing when the server cannot be reached or the
// answer is no HTTP response.
inline std::optional<std::pair<int, std::string>> http_exchange(std::string const& host, int port, std::string const& request)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    for (std::size_t sent = 0; sent < request.size();) {
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[4096];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    auto const header_end = response.find("\r\n\r\n");
    if (header_end == std::string::npos || response.size() < 12)
        return std::nullopt;
    return std::pair { std::atoi(response.c_str() + 9), response.substr(header_end + 4) };
}

// A request with a JSON body (none for GET).
inline std::optional<std::pair<int, std::string>> http_request(std::string const& host, int port, std::string const& method,
    std::string const& path, std::string const& json_body = {})
{
    auto const request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n"
        + "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body.size()) + "\r\n\r\n" + json_body;
    return http_exchange(host, port, request);
}

}
