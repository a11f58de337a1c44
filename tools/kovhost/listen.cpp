// The listener of --listen: the parent binds the address, accepts, and forks one process per
// caller; the caller's bytes are read only in that process, so a caller that fails, floods or
// crashes ends its own process alone. The parent waits in one poll() on its sockets and a
// signalfd (children ended, SIGTERM), reaps each child, and turns away a caller beyond
// max_callers with one line. What it keeps per caller is a pid; a turned-away caller's socket
// stays open a short while after the line (so its close does not reset the line away) and is
// closed by then, so a thousand connections leave nothing behind.
#include "listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "console.h"
#include "driver.h"
#include "net/eintr.h"
#include "net/net_line.h"
#include "platform/messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a caller beyond the bound reads before its connection closes (CR LF for any terminal).
constexpr char BUSY_LINE[] = "all lines are busy\r\n";
// How long a turned-away caller's connection stays open after the line, and how many such
// connections are held at once (more are closed at once, the line sent all the same).
constexpr auto BUSY_LINGER = std::chrono::seconds(2);
constexpr size_t BUSY_HELD_LIMIT = 64;
// How long the children have, after SIGTERM, to tell their callers and end, before SIGKILL.
constexpr auto STOP_GRACE = std::chrono::seconds(10);
// A full descriptor table: accepting waits this long before trying again.
constexpr int ACCEPT_PAUSE_MS = 100;

struct ListenAddress {
    std::string host;  // empty: the loopback
    std::string port;
};

struct Caller {
    std::string peer;  // for messages: 127.0.0.1:40312
};

struct TurnedAway {
    int fd = -1;
    Clock::time_point close_at;
};

struct Listener {
    std::vector<int> sockets;
    int signal_fd = -1;
    sigset_t old_mask{};
    std::map<pid_t, Caller> callers;
    std::vector<TurnedAway> turned_away;
    kovhost::Console console;
};

// "tcp:[HOST:]PORT" or "telnet:[HOST:]PORT"; HOST may be an IPv6 address in brackets. False when
// the address is not of that form.
bool parse_listen_address(const std::string& address, ListenAddress& out) {
    std::string rest;
    for (const char* prefix : {"tcp:", "telnet:"}) {
        if (address.rfind(prefix, 0) == 0) rest = address.substr(std::strlen(prefix));
    }
    if (rest.empty()) return false;
    const size_t colon = rest.rfind(':');
    const bool bracketed = !rest.empty() && rest.front() == '[';
    if (colon == std::string::npos || (bracketed && colon < rest.find(']'))) {
        if (bracketed) return false;
        out.port = rest;
    } else {
        out.host = rest.substr(0, colon);
        out.port = rest.substr(colon + 1);
        if (out.host.empty() || out.port.empty()) return false;
        if (out.host.front() == '[') {
            if (out.host.size() < 3 || out.host.back() != ']') return false;
            out.host = out.host.substr(1, out.host.size() - 2);
        } else if (out.host.find(':') != std::string::npos) {
            return false;  // an IPv6 address goes in brackets
        }
    }
    return !out.port.empty() && out.port.find_first_of(":[]") == std::string::npos;
}

void close_all(std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
}

// Binds every address the host names (the loopback's when none is named) and listens; false
// with the reason said when none could be bound.
bool open_sockets(const ListenAddress& where, Listener& l) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = where.host.empty() ? 0 : AI_PASSIVE;  // no host and no AI_PASSIVE: loopback
    addrinfo* found = nullptr;
    const char* host = where.host.empty() ? nullptr : where.host.c_str();
    const int gai = getaddrinfo(host, where.port.c_str(), &hints, &found);
    if (gai != 0) {
        const std::string why = gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai);
        l.console.say(kovhost::format(_("%s:%s で待ち受けられません: %s"),
                                      where.host.empty() ? "localhost" : where.host.c_str(),
                                      where.port.c_str(), why.c_str()));
        return false;
    }
    const bool several = found != nullptr && found->ai_next != nullptr;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const std::string at = numeric_address(a->ai_addr, a->ai_addrlen);
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        const int on = 1;
        if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // With an IPv4 and an IPv6 address each, each socket takes its own family only.
        if (fd >= 0 && several && a->ai_family == AF_INET6) {
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        if (fd < 0 || bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            l.console.say(kovhost::format(_("%s で待ち受けられません: %s"), at.c_str(),
                                          std::strerror(errno)));
            if (fd >= 0) ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // Port 0 asks the system for one: say which.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            l.console.say(kovhost::format(_("%s で待ち受けています"),
                                          numeric_address(&bound, length).c_str()));
        }
        l.sockets.push_back(fd);
    }
    freeaddrinfo(found);
    return !l.sockets.empty();
}

// The signals the parent takes in its poll(): a child's end and the requests to stop.
bool open_signals(Listener& l) {
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    if (sigprocmask(SIG_BLOCK, &mask, &l.old_mask) != 0) return false;
    l.signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    return l.signal_fd >= 0;
}

std::string peer_of(const sockaddr_storage& peer, socklen_t length) {
    return numeric_address(&peer, length);
}

// In the child: nothing of the parent's but the caller's socket, the signals as they were, and
// an end of its own when the parent dies without telling it.
[[noreturn]] void serve_in_child(Listener& l, int fd, pid_t parent,
                                 const std::function<int(int fd)>& serve_one) {
    close_all(l.sockets);
    for (const TurnedAway& t : l.turned_away) ::close(t.fd);
    ::close(l.signal_fd);
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(static_cast<int>(kovhost::Cause::lost));
    sigprocmask(SIG_SETMASK, &l.old_mask, nullptr);
    const int code = serve_one(fd);
    std::fflush(nullptr);
    _exit(code);
}

void turn_away(Listener& l, int fd, const std::string& peer) {
    (void)send(fd, BUSY_LINE, sizeof BUSY_LINE - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)shutdown(fd, SHUT_WR);
    l.console.say(kovhost::format(_("%s: 回線がすべてふさがっています"), peer.c_str()));
    if (l.turned_away.size() >= BUSY_HELD_LIMIT) {
        ::close(fd);
        return;
    }
    l.turned_away.push_back({fd, Clock::now() + BUSY_LINGER});
}

// One connection from the backlog; false when there is none left (or the table is full).
bool accept_one(Listener& l, int listening, unsigned max_callers,
                const std::function<int(int fd)>& serve_one, bool& table_full) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        table_full = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return errno == EINTR || errno == ECONNABORTED;
    }
    const std::string from = peer_of(peer, length);
    if (l.callers.size() >= max_callers) {
        turn_away(l, fd, from);
        return true;
    }
    // Acknowledgements are small and the protocol waits for them: no Nagle delay.
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::fflush(nullptr);  // nothing buffered here is written twice
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) serve_in_child(l, fd, parent, serve_one);
    if (pid < 0) {
        l.console.say(kovhost::format(_("%s: 発信者のプロセスを作れません: %s"), from.c_str(),
                                      std::strerror(errno)));
        turn_away(l, fd, from);
        return true;
    }
    ::close(fd);
    l.callers[pid] = Caller{from};
    l.console.say(kovhost::format(_("%s から接続 (プロセス %d、%zu/%u 回線)"), from.c_str(),
                                  static_cast<int>(pid), l.callers.size(), max_callers));
    return true;
}

void reap(Listener& l) {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        const auto it = l.callers.find(pid);
        const std::string from = it == l.callers.end() ? "?" : it->second.peer;
        if (it != l.callers.end()) l.callers.erase(it);
        if (WIFSIGNALED(status)) {
            l.console.say(kovhost::format(_("%s: プロセス %d がシグナル %d で終わりました"),
                                          from.c_str(), static_cast<int>(pid), WTERMSIG(status)));
        } else {
            l.console.say(kovhost::format(_("%s: プロセス %d が終わりました (終了コード %d)"),
                                          from.c_str(), static_cast<int>(pid),
                                          WEXITSTATUS(status)));
        }
    }
}

// Takes the signals that came; the stopping signal's number, or 0.
int take_signals(Listener& l) {
    int stop = 0;
    signalfd_siginfo info{};
    while (read(l.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) stop = static_cast<int>(info.ssi_signo);
    }
    reap(l);
    return stop;
}

void close_turned_away(Listener& l, bool all) {
    const auto now = Clock::now();
    std::erase_if(l.turned_away, [&](const TurnedAway& t) {
        pollfd p{t.fd, POLLRDHUP, 0};
        const bool gone = poll(&p, 1, 0) > 0;
        if (!all && !gone && now < t.close_at) return false;
        ::close(t.fd);
        return true;
    });
}

// The children are told to end as a signal ends kovhost (their callers get the host's abort),
// waited for, and killed when they outstay the grace.
void stop_callers(Listener& l, int sig) {
    l.console.say(
        kovhost::format(_("シグナル %d: %zu 人の発信者を切って終わります"), sig, l.callers.size()));
    for (const auto& [pid, caller] : l.callers) kill(pid, SIGTERM);
    const auto give_up = Clock::now() + STOP_GRACE;
    while (!l.callers.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
        if (left <= 0) {
            for (const auto& [pid, caller] : l.callers) kill(pid, SIGKILL);
            // Killed children end at once; a blocking wait collects them.
            for (const auto& entry : l.callers) {
                const pid_t pid = entry.first;
                int status = 0;
                (void)retry_eintr([&] { return waitpid(pid, &status, 0); });
            }
            l.callers.clear();
            return;
        }
        pollfd p{l.signal_fd, POLLIN, 0};
        (void)retry_eintr([&] { return poll(&p, 1, static_cast<int>(left)); });
        (void)take_signals(l);
    }
}

int serve_callers(Listener& l, unsigned max_callers, const std::function<int(int fd)>& serve_one) {
    bool table_full = false;
    for (;;) {
        std::vector<pollfd> waits;
        waits.push_back({l.signal_fd, POLLIN, 0});
        if (!table_full) {
            for (const int fd : l.sockets) waits.push_back({fd, POLLIN, 0});
        }
        int timeout_ms = table_full ? ACCEPT_PAUSE_MS : -1;
        if (!l.turned_away.empty()) {
            const auto first = l.turned_away.front().close_at - Clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first).count();
            const int linger_ms = static_cast<int>(std::max<long long>(ms, 0) + 1);
            timeout_ms = timeout_ms < 0 ? linger_ms : std::min(timeout_ms, linger_ms);
            for (const TurnedAway& t : l.turned_away) waits.push_back({t.fd, POLLRDHUP, 0});
        }
        const int ready = poll(waits.data(), waits.size(), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            l.console.say(kovhost::format("poll: %s", std::strerror(errno)));
            stop_callers(l, SIGTERM);
            return static_cast<int>(kovhost::Cause::line);
        }
        table_full = false;
        if ((waits[0].revents & POLLIN) != 0) {
            const int sig = take_signals(l);
            if (sig != 0) {
                close_all(l.sockets);
                close_turned_away(l, true);
                stop_callers(l, sig);
                return 128 + sig;
            }
        }
        for (const int fd : l.sockets) {
            while (accept_one(l, fd, max_callers, serve_one, table_full)) {
            }
        }
        close_turned_away(l, false);
    }
}

}  // namespace

int listen_for_callers(const ListenOptions& listen, const std::function<int(int fd)>& serve_one) {
    Listener l;
    (void)l.console.open("", -1, -1);
    ListenAddress where;
    if (!parse_listen_address(listen.address, where)) {
        const char* form = _("--listen の形は tcp:[ホスト:]ポート か telnet:[ホスト:]ポート: %s");
        l.console.say(kovhost::format(form, listen.address.c_str()));
        return static_cast<int>(kovhost::Cause::usage);
    }
    if (listen.max_callers == 0) {
        l.console.say(_("--max-callers は 1 以上にしてください"));
        return static_cast<int>(kovhost::Cause::usage);
    }
    if (!open_signals(l)) {
        l.console.say(kovhost::format("signalfd: %s", std::strerror(errno)));
        return static_cast<int>(kovhost::Cause::line);
    }
    int code = static_cast<int>(kovhost::Cause::line);
    if (open_sockets(where, l)) code = serve_callers(l, listen.max_callers, serve_one);
    close_all(l.sockets);
    close_turned_away(l, true);
    ::close(l.signal_fd);
    sigprocmask(SIG_SETMASK, &l.old_mask, nullptr);
    return code;
}
