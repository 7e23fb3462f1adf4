/*
 * Wraps POSIX datagram sockets. resolve turns "HOST:PORT" text into an Endpoint holding the raw
 * socket address, and connect_to or bind_to open a socket on it. The UdpSocket then owns the
 * descriptor alone, hands it on only by move, and closes it when destroyed. receive waits with
 * poll and then reads without blocking, so the caller's time-out bounds each wait. Failures return
 * false or nullopt with a message in the caller's error string.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace bridge {

namespace {

// The largest datagram UDP carries.
constexpr std::size_t MAX_DATAGRAM = 65535;

std::string system_error(const char* what)
{
    // Reads errno, so it must run right after the failing call, before anything else can change
    // it.
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string Endpoint::text() const
{
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool Endpoint::operator==(const Endpoint& other) const
{
    // Compares the first len bytes: equal only with the same length, family, port and address
    // bytes.
    return len == other.len && std::memcmp(&addr, &other.addr, len) == 0;
}

std::optional<Endpoint> resolve(const std::string& host_port, std::string& error, bool port_zero_allowed)
{
    // The last colon splits off the port, so "[::1]:1700" keeps its address's colons in the host.
    const std::size_t colon = host_port.rfind(':');
    // Rejects text with no colon, nothing after the colon, or nothing before it.
    if (colon == std::string::npos || colon + 1 == host_port.size() || colon == 0) {
        error = "'" + host_port + "' is not HOST:PORT";
        return std::nullopt;
    }
    std::string host = host_port.substr(0, colon);
    const std::string port = host_port.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        error = "'" + host_port + "': an IPv6 address goes in brackets, e.g. [::1]:1700";
        return std::nullopt;
    }
    const unsigned long lowest = port_zero_allowed ? 0 : 1;
    // The earlier check makes the port non-empty. Allowing digits only, and at most five of them,
    // keeps stoul from overflowing: "99999" passes that test but fails the range check.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) < lowest ||
        std::stoul(port) > 65535) {
        error = "'" + host_port + "': the port is no number from " + std::to_string(lowest) + " to 65535";
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "'" + host + "' does not resolve: " + gai_strerror(rc);
        return std::nullopt;
    }
    Endpoint e;
    // Only the first address getaddrinfo returns is kept, copied before the list is freed.
    std::memcpy(&e.addr, found->ai_addr, found->ai_addrlen);
    e.len = found->ai_addrlen;
    freeaddrinfo(found);
    return e;
}

std::optional<UdpSocket> UdpSocket::connect_to(const Endpoint& server, std::string& error)
{
    const int fd = ::socket(server.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("socket");
        return std::nullopt;
    }
    // Owning the descriptor from here means a failed connect closes it through the destructor on
    // return; bind_to does the same.
    UdpSocket s(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.addr), server.len) != 0) {
        error = system_error(("connect to " + server.text()).c_str());
        return std::nullopt;
    }
    return s;
}

std::optional<UdpSocket> UdpSocket::bind_to(const Endpoint& local, std::string& error)
{
    const int fd = ::socket(local.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("socket");
        return std::nullopt;
    }
    UdpSocket s(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.addr), local.len) != 0) {
        error = system_error(("listen on " + local.text()).c_str());
        return std::nullopt;
    }
    return s;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_)
{
    // The moved-from socket holds -1, so its destructor closes nothing.
    other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    if (this != &other) {
        // The old descriptor is closed before taking the other's; the self check keeps a self-move
        // from closing its own.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool UdpSocket::send(const Bytes& bytes, std::string& error)
{
    if (::send(fd_, bytes.data(), bytes.size(), 0) < 0) {
        error = system_error("send");
        return false;
    }
    return true;
}

bool UdpSocket::send_to(const Bytes& bytes, const Endpoint& to, std::string& error)
{
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), to.len) < 0) {
        error = system_error(("send to " + to.text()).c_str());
        return false;
    }
    return true;
}

std::optional<Received> UdpSocket::receive(std::chrono::microseconds timeout, std::string& error)
{
    pollfd p{fd_, POLLIN, 0};
    // poll counts in milliseconds; round up so a short wait still waits.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // A negative time-out waits 0 ms, and 1500 µs waits 2 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, ms)));
    // A time-out, or a poll broken by a signal, gives nullopt with no error set.
    if (ready <= 0) {
        if (ready < 0 && errno != EINTR) {
            error = system_error("poll");
        }
        return std::nullopt;
    }
    Received r;
    r.bytes.resize(MAX_DATAGRAM);
    r.from.len = sizeof r.from.addr;
    // With MSG_DONTWAIT, if the datagram poll saw is gone, the read returns at once instead of
    // blocking past the time-out.
    const ssize_t n = ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&r.from.addr), &r.from.len);
    if (n < 0) {
        // A missing datagram or an interrupted read is not an error; ECONNREFUSED gets its own
        // message.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = errno == ECONNREFUSED ? "the server's port refused a datagram (nothing listens there?)"
                                          : system_error("receive");
        }
        return std::nullopt;
    }
    r.bytes.resize(static_cast<std::size_t>(n));
    return r;
}

Endpoint UdpSocket::local() const
{
    Endpoint e;
    // getsockname needs the buffer's size going in and sets the address's real length.
    e.len = sizeof e.addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&e.addr), &e.len);
    return e;
}

}  // namespace bridge
