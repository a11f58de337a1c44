// A WiFi modem's stand-in for the serve benchmark: each agent connects to it as to its serial
// line (the bytes as they are), and it calls the host over telnet, types the agent's command at
// the host's prompt, then relays both ways, the agent's side paced to a line's bytes per second
// (a token bucket, as bphost paces its output; bursts of at most a fiftieth of a second).
//
//   modem_relay --port-file FILE --host PORT --commands FILE [--pace BYTES_PER_S]
//               [--prompt TEXT] [--no-menu]
//
// The k-th agent gets the k-th line of the commands file ("D NAME"), typed when the host's output
// holds TEXT (default "> "), with CR. --no-menu relays from the start (a host that opens with
// ENQ). The relay listens on the loopback at a port of the system's choosing, written to FILE.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/telnet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes queued towards a side before the other side is read no more.
constexpr size_t QUEUE_LIMIT = 65536;

struct Options {
    std::string port_file;
    int host_port = 0;
    std::string commands;
    double pace = 0;  // bytes per second on the agent's side; 0: unpaced
    std::string prompt = "> ";
    bool menu = true;
};

struct Bucket {
    double tokens = 0;
    Clock::time_point at = Clock::now();

    [[nodiscard]] double now_tokens(double pace, Clock::time_point now) const {
        const double cap = std::max(1.0, pace / 50.0);
        return std::min(cap, tokens + std::chrono::duration<double>(now - at).count() * pace);
    }
    // Bytes that may go now, out of want.
    size_t allow(double pace, size_t want) {
        if (pace <= 0) return want;
        const auto now = Clock::now();
        tokens = now_tokens(pace, now);
        at = now;
        return std::min(want, static_cast<size_t>(tokens));
    }
    void spend(double pace, size_t n) {
        if (pace > 0) tokens -= static_cast<double>(n);
    }
    // Milliseconds until n bytes (or half a bucket's worth) may go: woken before the bucket is
    // full, no time of the line is lost to a late wake.
    [[nodiscard]] int wait_ms(double pace, size_t n) const {
        if (pace <= 0) return 0;
        const double want = std::min(static_cast<double>(n), std::max(1.0, pace / 100.0));
        const double need = want - now_tokens(pace, Clock::now());
        return need <= 0 ? 0 : static_cast<int>(need / pace * 1000.0) + 1;
    }
};

struct Call {
    int agent = -1;
    int host = -1;
    TelnetCodec telnet;
    std::string command;
    bool typed = false;
    std::string seen;      // the host's output before the command, to find the prompt in
    std::string to_agent;  // the host's data, telnet taken off
    std::string to_host;   // telnet form
    Bucket agent_out;
    Bucket agent_in;
    bool agent_gone = false;
    bool host_gone = false;
};

int listen_loopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        std::perror("modem_relay: listen");
        std::exit(2);
    }
    port = ntohs(a.sin_port);
    return fd;
}

int call_host(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("modem_relay: connect to the host");
        ::close(fd);
        return -1;
    }
    return fd;
}

void prepare(int fd) {
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what a side sent into buffer; false at its end.
bool read_some(int fd, std::string& into, size_t most) {
    char buffer[16384];
    const ssize_t n = read(fd, buffer, std::min(most, sizeof buffer));
    if (n > 0) into.append(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Writes the front of queue, at most `most` bytes; the bytes written, or -1 at the side's end.
ssize_t write_some(int fd, std::string& queue, size_t most) {
    const ssize_t n = write(fd, queue.data(), std::min(most, queue.size()));
    if (n > 0) queue.erase(0, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    return std::max<ssize_t>(n, 0);
}

void from_host(Call& c, const Options& o) {
    std::string got;
    if (!read_some(c.host, got, QUEUE_LIMIT)) c.host_gone = true;
    std::string reply;
    const size_t n = c.telnet.decode(reinterpret_cast<uint8_t*>(got.data()), got.size(), reply);
    got.resize(n);
    c.to_host += reply;
    if (c.typed) {
        c.to_agent += got;
        return;
    }
    c.seen += got;
    if (c.seen.find(o.prompt) != std::string::npos) {
        c.to_host += c.telnet.encode(c.command + "\r");
        c.typed = true;
    }
    if (c.seen.size() > QUEUE_LIMIT) c.seen.erase(0, c.seen.size() - o.prompt.size());
}

void from_agent(Call& c, const Options& o) {
    const size_t most = c.agent_in.allow(o.pace, 16384);
    if (most == 0) return;
    std::string got;
    if (!read_some(c.agent, got, most)) c.agent_gone = true;
    c.agent_in.spend(o.pace, got.size());
    c.to_host += c.telnet.encode(got);
}

void to_agent(Call& c, const Options& o) {
    const size_t most = c.agent_out.allow(o.pace, c.to_agent.size());
    if (most == 0) return;
    const ssize_t n = write_some(c.agent, c.to_agent, most);
    if (n < 0) c.agent_gone = true;
    c.agent_out.spend(o.pace, static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--port-file" && more) {
            o.port_file = argv[++i];
        } else if (a == "--host" && more) {
            o.host_port = std::atoi(argv[++i]);
        } else if (a == "--commands" && more) {
            o.commands = argv[++i];
        } else if (a == "--pace" && more) {
            o.pace = std::atof(argv[++i]);
        } else if (a == "--prompt" && more) {
            o.prompt = argv[++i];
        } else if (a == "--no-menu") {
            o.menu = false;
        } else {
            std::fprintf(stderr,
                         "usage: modem_relay --port-file FILE --host PORT --commands FILE "
                         "[--pace BYTES_PER_S] [--prompt TEXT] [--no-menu]\n");
            std::exit(1);
        }
    }
    if (o.port_file.empty() || o.host_port == 0) parse(1, argv);
    return o;
}

std::vector<std::string> read_commands(const std::string& path) {
    std::vector<std::string> commands;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) commands.push_back(line);
    if (commands.empty()) commands.emplace_back();
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> commands = read_commands(o.commands);
    int port = 0;
    const int listening = listen_loopback(port);
    {
        const std::string tmp = o.port_file + ".tmp";
        std::ofstream(tmp) << port << "\n";
        std::rename(tmp.c_str(), o.port_file.c_str());
    }
    std::vector<std::unique_ptr<Call>> calls;
    size_t accepted = 0;
    for (;;) {
        std::vector<pollfd> waits{{listening, POLLIN, 0}};
        int timeout_ms = -1;
        for (const auto& c : calls) {
            short agent = 0;
            if (c->to_host.size() < QUEUE_LIMIT && c->typed) agent |= POLLIN;
            if (!c->to_agent.empty()) agent |= POLLOUT;
            short host = c->to_agent.size() < QUEUE_LIMIT ? POLLIN : 0;
            if (!c->to_host.empty()) host |= POLLOUT;
            // A paced side with bytes to move waits for its tokens in the time-out.
            if ((agent & POLLOUT) != 0 && c->agent_out.wait_ms(o.pace, c->to_agent.size()) > 0) {
                agent &= ~POLLOUT;
                const int ms = c->agent_out.wait_ms(o.pace, c->to_agent.size());
                timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
            }
            if ((agent & POLLIN) != 0 && c->agent_in.wait_ms(o.pace, 1) > 0) {
                agent &= ~POLLIN;
                const int ms = c->agent_in.wait_ms(o.pace, 1);
                timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
            }
            waits.push_back({c->agent, agent, 0});
            waits.push_back({c->host_gone ? -1 : c->host, host, 0});
        }
        if (poll(waits.data(), waits.size(), timeout_ms) < 0 && errno != EINTR) {
            std::perror("modem_relay: poll");
            return 2;
        }
        const size_t polled = calls.size();
        if ((waits[0].revents & POLLIN) != 0) {
            for (;;) {
                const int agent = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (agent < 0) break;
                auto c = std::make_unique<Call>();
                c->agent = agent;
                c->host = call_host(o.host_port);
                if (c->host < 0) {
                    ::close(agent);
                    continue;
                }
                prepare(c->agent);
                prepare(c->host);
                c->command = commands[accepted++ % commands.size()];
                c->typed = !o.menu;
                c->telnet.start(c->to_host);
                calls.push_back(std::move(c));
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            Call& c = *calls[i];
            const short agent_events = waits[1 + 2 * i].revents;
            const short host_events = waits[2 + 2 * i].revents;
            if ((host_events & (POLLIN | POLLHUP | POLLERR)) != 0) from_host(c, o);
            if ((agent_events & (POLLIN | POLLHUP | POLLERR)) != 0 && c.typed) from_agent(c, o);
            if (!c.to_agent.empty()) to_agent(c, o);
            if (!c.to_host.empty() && write_some(c.host, c.to_host, c.to_host.size()) < 0) {
                c.host_gone = true;
            }
        }
        // A call ends when the agent hangs up, or when the host did and all it sent is out.
        std::erase_if(calls, [](const std::unique_ptr<Call>& c) {
            if (!c->agent_gone && !(c->host_gone && c->to_agent.empty())) return false;
            ::close(c->agent);
            ::close(c->host);
            return true;
        });
    }
}
