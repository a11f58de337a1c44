/*
 * Turns a line name into a host and port, and those into a connected socket. parse_net_line only
 * splits the text and leaves the host empty when the form is wrong, which connect_net_line tests
 * before it looks anything up. The addresses found are then tried in turn under one shared
 * deadline, each through connect_one, and the first that connects is returned. Otherwise error
 * carries a failure, with its address written by numeric_address.
 */
#include "net/net_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/eintr.h"

namespace {

bool starts_with(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Connects one address within the time left; 0, or the error number.
int connect_one(int fd, const addrinfo& a, int timeout_ms) {
    if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
    // A non-blocking connect that was started or interrupted goes on in the kernel, so both cases
    // wait below instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    pollfd p{fd, POLLOUT, 0};
    const int r = retry_eintr([&] { return poll(&p, 1, timeout_ms); });
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
    // Writability only says that the attempt has ended; SO_ERROR tells how, with 0 for a
    // connection.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

NetAddress parse_net_line(const char* name) {
    NetAddress a;
    const char* rest = nullptr;
    if (starts_with(name, "tcp:")) {
        a.kind = NetKind::tcp;
        rest = name + 4;
    } else if (starts_with(name, "telnet:")) {
        a.kind = NetKind::telnet;
        rest = name + 7;
    } else {
        return a;
    }
    const std::string s(rest);
    // The last colon divides host from port, so in tcp:[::1]:23 the split is at index 5 of
    // "[::1]:23", giving host ::1 and port 23. Returning early keeps the kind but leaves host and
    // port empty.
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return a;
    std::string host = s.substr(0, colon);
    if (host.front() == '[') {
        // At least one character must stand between the brackets, hence the minimum of 3.
        if (host.size() < 3 || host.back() != ']') return a;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return a;  // an IPv6 address goes in brackets
    }
    a.host = host;
    a.port = s.substr(colon + 1);
    return a;
}

std::string numeric_address(const void* sockaddr, unsigned length) {
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (getnameinfo(static_cast<const struct sockaddr*>(sockaddr), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    // Only a numeric IPv6 address contains a colon; the brackets keep its own colons apart from
    // the one before the port.
    const bool v6 = std::strchr(host, ':') != nullptr;
    return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port;
}

int connect_net_line(const NetAddress& address, int timeout_ms, std::string& error) {
    if (address.host.empty()) {  // the caller tells the user which form the name lacks
        error = std::strerror(EINVAL);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (gai != 0) {
        // EAI_SYSTEM means that the cause is in errno; the other codes have their own texts.
        error = address.host + ":" + address.port + ": " +
                (gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai));
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    // The time counts from here, after the name lookup, and is shared: with 15000 ms, a first
    // address that takes 5000 leaves about 10000 for the next.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = -1;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const std::string where = numeric_address(a->ai_addr, a->ai_addrlen);
        if (left <= 0) {
            // A failure already noted for an earlier address says more than the time-out and is
            // kept.
            if (error.empty()) error = where + ": " + std::strerror(ETIMEDOUT);
            break;
        }
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        const int err = fd < 0 ? errno : connect_one(fd, *a, static_cast<int>(left));
        if (err == 0) break;
        // The first address's failure is the one to tell, unless a later one gets further.
        if (error.empty() || err != ECONNREFUSED) error = where + ": " + std::strerror(err);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The list must outlive the loop, as each attempt reads its address from it.
    freeaddrinfo(found);
    if (fd < 0) return -1;
    error.clear();
    // Acknowledgements are small and the protocol waits for them: no Nagle delay.
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}
