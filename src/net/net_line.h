// A line over the network, named tcp:HOST:PORT (the bytes as they are) or telnet:HOST:PORT (the
// telnet protocol under them, telnet.h). The connection is made without blocking, within a
// time-out; a failure says which address and why. The host may be a name, an IPv4 address or an
// IPv6 address in brackets; the port a number or a service name.
#pragma once

#include <string>

enum class NetKind { none, tcp, telnet };

struct NetAddress {
    NetKind kind = NetKind::none;  // None: the name is a device path
    std::string host;              // empty when the name is not of the form
    std::string port;
};

constexpr int NET_CONNECT_TIMEOUT_MS = 15000;

// What a line's name asks for.
[[nodiscard]] NetAddress parse_net_line(const char* name);
// A connected, non-blocking stream socket, or -1 with the reason in error (the address tried and
// the cause). A name without a host and port is the caller's to tell: its form is the user's.
[[nodiscard]] int connect_net_line(const NetAddress& address, int timeout_ms, std::string& error);
// An address and port as numbers, for messages: 127.0.0.1:23, [::1]:23.
[[nodiscard]] std::string numeric_address(const void* sockaddr, unsigned length);
