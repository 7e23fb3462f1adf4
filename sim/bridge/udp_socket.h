// A UDP socket for the protocol's datagrams, IPv4 or IPv6: the gateway's
// side talks to one server and takes datagrams from that address only (a
// connected socket, so the kernel drops the rest); the server's side listens
// on a local address and answers whoever it chooses. Waiting for a datagram
// has a time-out, so the simulation's pacing can wait on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "datagram.h"

namespace bridge {

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;

    // "127.0.0.1:1700", "[::1]:1700"
    std::string text() const;
    bool operator==(const Endpoint& other) const;
};

// "HOST:PORT" (a name, an IPv4 address, or an IPv6 address in brackets);
// nullopt with `error` set when it has no port or does not resolve. Port 0
// (any free one) only where a socket is bound to it.
std::optional<Endpoint> resolve(const std::string& host_port, std::string& error, bool port_zero_allowed = false);

struct Received {
    Bytes bytes;
    Endpoint from;
};

class UdpSocket {
public:
    // Connected to `server`: sends there, receives only from there.
    static std::optional<UdpSocket> connect_to(const Endpoint& server, std::string& error);
    // Bound to `local` (port 0: any free one).
    static std::optional<UdpSocket> bind_to(const Endpoint& local, std::string& error);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // To the connected server; false with `error` (e.g. the server's port
    // refused an earlier datagram: nothing listens there).
    bool send(const Bytes& bytes, std::string& error);
    bool send_to(const Bytes& bytes, const Endpoint& to, std::string& error);

    // The next datagram within `timeout` (zero: only one already there);
    // nullopt when none came. A refusal reported by the network (nothing
    // listening at the server's port) is put in `error`.
    std::optional<Received> receive(std::chrono::microseconds timeout, std::string& error);

    // The address it is bound to (for a server on port 0).
    Endpoint local() const;

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace bridge
