/*
 * Carries bytes between bphost and the agent over one descriptor, which is a pty master, an opened
 * device or a socket. One of spawn, open_device, connect or listen sets that descriptor up, and
 * the other calls depend on it. After that send puts chunks on out_, refill hands out received
 * bytes from in_, and both queues move when a waiting call such as flush, hold or refill runs
 * pump, since there is no thread behind them. Delay, pacing, bit flips and byte alterations are
 * applied on the way through the queues. Once closed_ is set nothing more is sent, but what in_
 * already holds can still be read.
 */
#include "line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/net_line.h"

namespace bphost {

namespace {

// Write end of the pipe that reports a child's exit, -1 until spawn makes it. It is global because
// a signal handler gets no object to work on.
int g_child_pipe = -1;

// Turns SIGCHLD into a readable byte, so that the poll in pump wakes for an exit as it does for
// data. Only write is called, which is allowed in a signal handler, and errno is put back because
// the handler may run between a failed call and the test of its errno. A byte lost to a full pipe
// does no harm: the unread ones already wake the poll.
void on_child(int) {
    const int saved = errno;
    const char c = 'c';
    if (g_child_pipe >= 0) (void)!write(g_child_pipe, &c, 1);
    errno = saved;
}

// Status flags are added to those already set, so O_NONBLOCK does not wipe out the others.
void set_flags(int fd, int fl_add, bool cloexec) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && fl_add != 0) fcntl(fd, F_SETFL, fl | fl_add);
    if (cloexec) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

// The flip rate becomes a threshold on a 64-bit draw: 0.5 gives 2^63, so about half the draws fall
// below it. A rate of 0 gives 0, which send and read_ready take as no flipping at all. The draws
// follow from the seed, but both directions take them from the same generator, so which bytes are
// hit also depends on how sending and receiving interleave.
Line::Line(const LineConfig& config) : config_(config) {
    if (!config_.wire_log.empty()) wire_ = std::fopen(config_.wire_log.c_str(), "w");
    flip_threshold_ = static_cast<uint64_t>(config_.flip_rate * 18446744073709551615.0);
    flip_random_ = (config_.seed ^ 0x666c6970ULL) * 0x9E3779B97F4A7C15ULL + 1;
}

// The device gets its old settings back while its descriptor is still open, and TCSADRAIN lets
// output already written leave under the settings it was written with.
Line::~Line() {
    if (device_raw_ && fd_ >= 0) tcsetattr(fd_, TCSADRAIN, &device_saved_);
    if (fd_ >= 0) close(fd_);
    if (slave_fd_ >= 0) close(slave_fd_);
    if (keyboard_fd_ >= 0) close(keyboard_fd_);
    if (wire_ != nullptr) std::fclose(wire_);
}

// Writes one line per call, the tag and then each byte in hex: 'H' with the bytes 1 and 255 gives
// "H 01 ff". The flush after each line keeps the log complete up to the last event even if the
// process is killed.
void Line::log(char tag, const char* bytes, size_t count) {
    if (wire_ == nullptr || count == 0) return;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(3 * count + 3);
    text.push_back(tag);
    for (size_t i = 0; i < count; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        text.push_back(' ');
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), wire_);
    std::fflush(wire_);
}

// Starts the agent on the slave side of a new pty and keeps the master as the line. Returns 0, or
// -1 with the reason in error; descriptors already stored in members are then left to the
// destructor. The command must hold at least the program's name. A program that cannot be executed
// is not an error here: the child reports it and exits with 127.
int Line::spawn(const std::vector<std::string>& command, bool kovline, bool keep_tty,
                const std::string& agent_output, std::string& error) {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
        error = std::string("cannot open a pty pair: ") + std::strerror(errno);
        return -1;
    }
    char name[128] = {};
    if (ptsname_r(fd_, name, sizeof name) != 0) {
        error = std::string("cannot name the pty: ") + std::strerror(errno);
        return -1;
    }
    // The parent keeps the slave open too: hang_up asks it for unread bytes and line_settings_kept
    // reads its settings. The price is that the master sees no end of file when the agent exits,
    // so reap has to close the line itself.
    slave_fd_ = open(name, O_RDWR | O_NOCTTY);
    if (slave_fd_ < 0) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return -1;
    }
    // No echo, no line editing, no CR/LF mapping: the slave carries protocol bytes only.
    termios raw{};
    if (tcgetattr(slave_fd_, &raw) == 0) {
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(slave_fd_, TCSANOW, &raw);
        // The settings are read back instead of copied from raw, because tcsetattr also succeeds
        // when it could apply only part of them. line_settings_kept compares against what the
        // terminal really took.
        given_known_ = tcgetattr(slave_fd_, &given_) == 0;
    }
    set_flags(fd_, O_NONBLOCK, true);
    set_flags(slave_fd_, 0, true);

    int pipe_fds[2] = {-1, -1};
    // Both ends are non-blocking: the handler must never hang on a full pipe, and reap empties the
    // pipe by reading until a read fails.
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
    }
    sig_fd_ = pipe_fds[0];
    // The pipe is in place before the handler, and the handler before the fork, so the exit of a
    // short-lived agent is not missed.
    g_child_pipe = pipe_fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_child;
    // SA_NOCLDSTOP leaves out children that are merely stopped. SA_RESTART does not cover poll,
    // which still returns early on the signal; pump then returns and its caller comes round again.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);

    int out_fd = -1;
    if (!agent_output.empty()) {
        out_fd = open(agent_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0) {
            error = "cannot create " + agent_output + ": " + std::strerror(errno);
            return -1;
        }
    }
    char keyboard_name[128] = {};
    if (config_.agent_keyboard) {
        keyboard_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keyboard_fd_ < 0 || grantpt(keyboard_fd_) != 0 || unlockpt(keyboard_fd_) != 0 ||
            ptsname_r(keyboard_fd_, keyboard_name, sizeof keyboard_name) != 0) {
            error = std::string("cannot open a pty for the keyboard: ") + std::strerror(errno);
            return -1;
        }
    }
    // The pointers lead into the strings of command, which outlive the fork. execvp wants a null
    // pointer at the end.
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid_ == 0) {
        // An ignored signal stays ignored across exec, so the agent is given the default for both.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        // A new session has no controlling terminal, which the keyboard pty opened next needs in
        // order to become one. A keyboard therefore overrides keep_tty.
        if (!keep_tty || keyboard_fd_ >= 0) setsid();
        // Opened by a session leader without O_NOCTTY: its controlling terminal.
        if (keyboard_fd_ >= 0 && open(keyboard_name, O_RDWR) < 0) _exit(126);
        // With kovline the agent learns the slave's path from the environment and has to open it
        // itself; otherwise the slave is its standard input and output. dup2 clears close-on-exec
        // on the copies, so these survive the exec while the original descriptors do not.
        if (kovline) {
            setenv("KOVLINE", name, 1);
        } else {
            dup2(slave_fd_, 0);
            dup2(slave_fd_, 1);
        }
        // Standard output goes to the file only with kovline, since otherwise it is the line
        // itself.
        if (out_fd >= 0) {
            dup2(out_fd, 2);
            if (kovline) dup2(out_fd, 1);
        }
        execvp(argv[0], argv.data());
        const std::string msg =
            std::string("bphost: cannot start ") + argv[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(2, msg.data(), msg.size());
        // _exit, because exit would flush the stdio buffers copied from the parent and write their
        // contents a second time.
        _exit(127);
    }
    if (out_fd >= 0) close(out_fd);
    return 0;
}

// Opens an existing device as the line. Something that is not a terminal is used as it is, without
// any change of settings.
int Line::open_device(const std::string& path, std::string& error) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (isatty(fd_) && tcgetattr(fd_, &device_saved_) == 0) {
        termios raw = device_saved_;
        cfmakeraw(&raw);
        // The speed and the character format stay as they were set.
        raw.c_cflag = device_saved_.c_cflag | CREAD | CLOCAL;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Set only when the change took effect, so the destructor restores only what was really
        // changed.
        if (tcsetattr(fd_, TCSANOW, &raw) == 0) device_raw_ = true;
    }
    return 0;
}

// Takes over a descriptor that connect_net_line has connected; on failure the text it left in
// error gets the name put in front.
int Line::connect(const std::string& name, std::string& error) {
    const NetAddress address = parse_net_line(name.c_str());
    const int fd = connect_net_line(address, NET_CONNECT_TIMEOUT_MS, error);
    if (fd < 0) {
        error = "cannot connect to " + name + ": " + error;
        return -1;
    }
    start_network(fd, address.kind == NetKind::telnet);
    return 0;
}

// Waits until deadline_ms for a single connection, then closes the listening socket, so that no
// second one can get in.
int Line::listen(const std::string& name, int64_t deadline_ms, std::string& error) {
    NetAddress address = parse_net_line(name.c_str());
    const size_t prefix = name.find(':') + 1;
    // Handles the form without a host. With "tcp:4000" prefix is 4 and no second colon follows, so
    // the port becomes "4000" and the host the loopback address; the line is then not reachable
    // from other machines unless a host is named.
    if (address.kind != NetKind::none && address.host.empty() && prefix < name.size() &&
        name.find(':', prefix) == std::string::npos) {
        address.host = "127.0.0.1";
        address.port = name.substr(prefix);
    }
    if (address.host.empty()) {
        error = "--listen needs tcp:[HOST:]PORT or telnet:[HOST:]PORT, not " + name;
        return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (gai != 0) {
        error = "cannot listen on " + name + ": " + gai_strerror(gai);
        return -1;
    }
    const int server = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    if (server >= 0) (void)setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int small_buffer = 4096;  // the accepted connection inherits it
    if (server >= 0 && config_.small_receive_buffer)
        (void)setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    const bool bound = server >= 0 && bind(server, found->ai_addr, found->ai_addrlen) == 0 &&
                       ::listen(server, 1) == 0;
    freeaddrinfo(found);
    if (!bound) {
        error = "cannot listen on " + name + ": " + std::strerror(errno);
        if (server >= 0) close(server);
        return -1;
    }
    sockaddr_storage where{};
    socklen_t length = sizeof where;
    (void)getsockname(server, reinterpret_cast<sockaddr*>(&where), &length);
    // The address is asked back from the socket because port 0 lets the kernel choose one. The
    // flush gets it to whoever waits for this text before connecting.
    std::fprintf(stderr, "bphost: listening on %s\n", numeric_address(&where, length).c_str());
    std::fflush(stderr);
    int fd = -1;
    // The wait is cut to 1000000 ms so that it fits poll's int, and the loop works out the rest
    // anew. A timeout or a signal only leads to another round, and so does a client that gave up
    // before it was accepted.
    for (;;) {
        const int64_t left = deadline_ms - host_now_ms();
        if (left <= 0) break;
        pollfd p{server, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000000))) <= 0) continue;
        fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) break;
    }
    // Saved first, since close may change errno.
    const int accept_errno = errno;
    close(server);
    if (fd < 0) {
        error = "no connection on " + name +
                (host_now_ms() >= deadline_ms ? std::string(" in time")
                                              : ": " + std::string(std::strerror(accept_errno)));
        return -1;
    }
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // On Linux an accepted socket does not inherit O_NONBLOCK. read_ready needs it: after a full
    // buffer it reads again and relies on EAGAIN to stop.
    set_flags(fd, O_NONBLOCK, false);
    start_network(fd, address.kind == NetKind::telnet);
    return 0;
}

// Common end of connect and listen. A telnet line has its opening bytes queued ahead of any data,
// and refuse_binary has to reach the codec before start produces them. They are marked as logged
// so that write_ready leaves them out of the wire log.
void Line::start_network(int fd, bool telnet) {
    fd_ = fd;
    socket_ = true;
    telnet_ = telnet;
    if (!telnet_) return;
    if (config_.refuse_binary) codec_.refuse_binary();
    Chunk c;
    codec_.start(c.bytes);
    c.logged = true;
    out_.push_back(std::move(c));
}

// Sends what is queued, then reads until the other end closes or the deadline passes. Does nothing
// on a pty or a device.
void Line::finish(int64_t deadline_ms) {
    if (!socket_ || fd_ < 0) return;
    // No half-close first: a telnet server takes the end of our side for the end of the session
    // and may drop what it has not passed on yet.
    flush(deadline_ms);
    while (!closed_ && host_now_ms() < deadline_ms) pump(deadline_ms, false);
}

// Queues bytes, to be written no earlier than delay_ms from now; nothing goes out until something
// pumps. Flips come before the telnet encoding, so they damage data and not the escapes around it.
// A telnet line is logged here, still unencoded, while a plain one is logged in write_ready as the
// bytes really leave.
void Line::send(std::string&& bytes) {
    if (bytes.empty() || closed_) return;
    bytes_sent_ += bytes.size();
    if (flip_threshold_ > 0) flip(bytes.data(), bytes.size());
    Chunk c;
    c.due_ms = host_now_ms() + config_.delay_ms;
    if (telnet_) {
        log('H', bytes.data(), bytes.size());
        c.bytes = codec_.encode(bytes);
        c.logged = true;
    } else {
        c.bytes = std::move(bytes);
    }
    out_.push_back(std::move(c));
}

// On a telnet line the bytes go out exactly as given: not encoded, flipped, logged or counted in
// bytes_sent_. On other lines this is an ordinary send.
void Line::send_command(const std::string& bytes) {
    if (!telnet_) {
        send(bytes);
        return;
    }
    if (bytes.empty() || closed_) return;
    Chunk c;
    c.due_ms = host_now_ms() + config_.delay_ms;
    c.bytes = bytes;
    c.logged = true;
    out_.push_back(std::move(c));
}

// Tells when the front chunk may next give up a byte, without touching the token count. At 500
// bytes a second the rate is 0.5 per ms; with 0.25 tokens at the due time, 0.75 / 0.5 = 1.5 ms are
// lacking, cut to 1 and raised to 2. The added 1 keeps the wake-up from coming just before the
// token is whole.
int64_t Line::next_write_ms(int64_t now) const {
    if (out_.empty()) return INT64_MAX;
    const int64_t due = std::max(now, out_.front().due_ms);
    if (config_.pace_bps <= 0) return due;
    const double rate = static_cast<double>(config_.pace_bps) / 1000.0;
    const double have = tokens_ + static_cast<double>(due - tokens_at_ms_) * rate;
    if (have >= 1.0) return due;
    return due + static_cast<int64_t>((1.0 - have) / rate) + 1;
}

// Writes from the front of out_ until a chunk is not yet due, the tokens run out or the line takes
// no more. Only the front is looked at, so chunks never overtake each other. Returns whether any
// byte was written.
bool Line::write_ready(int64_t now) {
    bool wrote = false;
    while (!out_.empty() && fd_ >= 0 && !closed_) {
        Chunk& c = out_.front();
        if (c.due_ms > now) return wrote;
        size_t n = c.bytes.size() - c.pos;
        if (config_.pace_bps > 0) {
            const double rate = static_cast<double>(config_.pace_bps) / 1000.0;
            // At most a fiftieth of a second's worth of tokens is saved up, so an idle spell is
            // not followed by a long burst: at 9600 bytes a second that is 192 bytes. The floor of
            // 1 matters at slow paces, where 20 a second would give 0.4 and never a whole token.
            const double cap = std::max(1.0, static_cast<double>(config_.pace_bps) / 50.0);
            tokens_ = std::min(cap, tokens_ + static_cast<double>(now - tokens_at_ms_) * rate);
            tokens_at_ms_ = now;
            n = std::min(n, static_cast<size_t>(tokens_));
            if (n == 0) return wrote;
        }
        const ssize_t w = write(fd_, c.bytes.data() + c.pos, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) closed_ = true;
            return wrote;
        }
        wrote = true;
        if (!c.logged) log('H', c.bytes.data() + c.pos, static_cast<size_t>(w));
        if (config_.pace_bps > 0) tokens_ -= static_cast<double>(w);
        c.pos += static_cast<size_t>(w);
        if (c.pos >= c.bytes.size()) out_.pop_front();
        // A short write means the kernel's buffer is full, so another try now would be wasted.
        if (static_cast<size_t>(w) < n) return wrote;
    }
    return wrote;
}

// Moves what has arrived into in_, passing it through the telnet codec, the log, the flips and the
// alterations in that order. The answers the codec gives go straight to out_, unlogged.
void Line::read_ready() {
    if (fd_ < 0) return;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd_, buf, sizeof buf);
        if (got > 0) {
            size_t n = static_cast<size_t>(got);
            // Has to see the raw bytes, because decode works in the same buffer.
            if (telnet_) refusals_.feed(buf, n);
            if (telnet_) {
                Chunk answers;
                answers.logged = true;
                n = codec_.decode(reinterpret_cast<uint8_t*>(buf), n, answers.bytes);
                if (!answers.bytes.empty()) out_.push_back(std::move(answers));
            }
            if (n > 0) {
                // Logged and counted before flips and alterations, so the log shows what the agent
                // sent and not the damage done here.
                log('A', buf, n);
                bytes_received_ += n;
                if (flip_threshold_ > 0) flip(buf, n);
                if (config_.alters) n = alter(buf, n);
            }
            if (n > 0) {
                Chunk c;
                c.due_ms = host_now_ms() + config_.delay_ms;
                c.bytes.assign(buf, n);
                in_.push_back(std::move(c));
            }
            // A read that did not fill the buffer took what there was: the next poll tells of
            // more, without a read that finds nothing.
            if (static_cast<size_t>(got) < sizeof buf) return;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        // End of file or an error: the other end is gone.
        closed_ = true;
        return;
    }
}

// Collects the agent's exit status. The pipe is emptied before waitpid: an exit that comes in
// between leaves a new byte behind and wakes the next poll, where the other order could swallow
// it.
void Line::reap() {
    char buf[64];
    while (sig_fd_ >= 0 && read(sig_fd_, buf, sizeof buf) > 0) {
    }
    if (pid_ <= 0 || exited_) return;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = status;
        // What the agent wrote before it went may still be on its way through the pty: take it
        // until the line has been quiet for a moment, then the line is closed.
        for (int rounds = 0; fd_ >= 0 && !closed_ && rounds < 100; ++rounds) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) break;
            read_ready();
        }
        // Needed because the slave held open by this process keeps the master from ever reporting
        // the end.
        closed_ = true;
    }
}

// One step of the line: waits for the first useful event, handles it and returns, so callers loop
// on their own condition. Without allow_write the queued output stays where it is while input is
// still taken in.
void Line::pump(int64_t deadline_ms, bool allow_write) {
    int64_t now = host_now_ms();
    // Whoever waits looks again after a write: a flush may be over.
    if (allow_write && write_ready(now)) return;
    // The wait ends at the earliest of the deadline, the next permitted write and the moment a
    // delayed incoming chunk falls due, so refill can hand that chunk out on time.
    int64_t until = deadline_ms;
    if (allow_write && !out_.empty()) until = std::min(until, next_write_ms(now));
    if (!in_.empty() && in_.front().due_ms > now) until = std::min(until, in_.front().due_ms);
    pollfd fds[2] = {};
    nfds_t count = 0;
    int line_index = -1;
    if (fd_ >= 0 && !closed_) {
        fds[count].fd = fd_;
        // Without POLLIN, arriving bytes stay in the kernel until its buffers fill and the sender
        // is held up.
        fds[count].events = reading_stopped_ ? 0 : POLLIN;
        // POLLOUT is asked for only when a byte may go now. A line held back by delay or pace is
        // usually writable, and poll would return at once, again and again.
        if (allow_write && !out_.empty() && next_write_ms(now) <= now) fds[count].events |= POLLOUT;
        line_index = static_cast<int>(count++);
    }
    int sig_index = -1;
    if (sig_fd_ >= 0 && !exited_) {
        fds[count].fd = sig_fd_;
        fds[count].events = POLLIN;
        sig_index = static_cast<int>(count++);
    }
    const int64_t wait = std::max<int64_t>(0, std::min<int64_t>(until - now, 1000000));
    // With nothing to poll the wait is slept through; returning at once would make the callers'
    // loops spin.
    if (count == 0) {
        if (wait > 0) {
            timespec ts{static_cast<time_t>(wait / 1000),
                        static_cast<long>((wait % 1000) * 1000000)};
            nanosleep(&ts, nullptr);
        }
        return;
    }
    const int r = poll(fds, count, static_cast<int>(wait));
    // A timeout is often the very moment a delayed or paced chunk became due, so a write is tried.
    if (r <= 0) {
        if (allow_write) write_ready(host_now_ms());
        return;
    }
    // reap comes first and may read the last output and close the line, which is why closed_ is
    // tested again below.
    if (sig_index >= 0 && (fds[sig_index].revents & POLLIN) != 0) reap();
    if (line_index >= 0 && !closed_) {
        if (!reading_stopped_ && (fds[line_index].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            read_ready();
        if (allow_write && (fds[line_index].revents & POLLOUT) != 0) write_ready(host_now_ms());
    }
}

// Looks each byte up in config_.alter: a negative entry swallows it, any other is delivered in its
// place. Works in place, as kept never runs ahead of i, and returns the new length: with 0x11
// mapped to -1, the bytes 41 11 42 become 41 42 and the result is 2.
size_t Line::alter(char* bytes, size_t count) {
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const int16_t delivered = config_.alter[c];
        if (delivered < 0) {
            ++bytes_eaten_;
            continue;
        }
        if (delivered != c) ++bytes_altered_;
        bytes[kept++] = static_cast<char>(delivered);
    }
    return kept;
}

// Takes one draw per byte and flips at most one bit in it.
void Line::flip(char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        flip_random_ = flip_random_ * 6364136223846793005ULL + 1442695040888963407ULL;
        if (flip_random_ >= flip_threshold_) continue;
        // The bit is chosen from the draw's lower part, because a draw below a small threshold has
        // zeros at the top and would favour one bit. A choice of 3 turns 0x41 into 0x49.
        bytes[i] = static_cast<char>(bytes[i] ^ (1u << ((flip_random_ >> 17) % 8)));
        ++bits_flipped_;
    }
}

// Called for the next byte when the current chunk is used up. Returns that byte and leaves the
// rest of its chunk to set_chunk, or gives LINE_CLOSED or LINE_TIMEOUT. A chunk that is due is
// handed out even after the deadline, and a closed line is reported only once in_ is empty. While
// reading_front_ is set the pointers lead into in_.front(), so that chunk must not be removed
// elsewhere.
int Line::refill(int64_t deadline_ms) {
    for (;;) {
        if (reading_front_) {  // the front chunk is used up
            in_.pop_front();
            reading_front_ = false;
            set_chunk(nullptr, nullptr);
        }
        // Without a delay every chunk is due when it is read: no clock per byte.
        if (!in_.empty() && (config_.delay_ms == 0 || in_.front().due_ms <= host_now_ms())) {
            const std::string& b = in_.front().bytes;
            if (b.empty()) {
                in_.pop_front();
                continue;
            }
            const auto* first = reinterpret_cast<const uint8_t*>(b.data());
            reading_front_ = true;
            set_chunk(first + 1, first + b.size());
            return first[0];
        }
        const int64_t now = host_now_ms();
        if (closed_ && in_.empty()) return LINE_CLOSED;
        if (now >= deadline_ms) return LINE_TIMEOUT;
        pump(deadline_ms, true);
    }
}

// True when the queue is empty, false when the deadline or a closed line left bytes behind.
bool Line::flush(int64_t deadline_ms) {
    while (!out_.empty() && !closed_ && host_now_ms() < deadline_ms) pump(deadline_ms, true);
    return out_.empty();
}

// Keeps the host silent until the deadline while input is still collected in in_.
void Line::hold(int64_t deadline_ms) {
    while (!closed_ && host_now_ms() < deadline_ms) pump(deadline_ms, false);
}

// The reverse of hold: output goes on, but nothing is read from the line until the deadline.
void Line::stop_reading(int64_t deadline_ms) {
    reading_stopped_ = true;
    while (!closed_ && host_now_ms() < deadline_ms) pump(deadline_ms, true);
    reading_stopped_ = false;
}

// Counts the sequence IAC WONT 24 in the raw stream. The state lives between calls, so a sequence
// split over two reads still counts. In 255 255 252 24 the second 255 ends the escape, so the rest
// is data and nothing is counted.
void Line::RefusalCount::feed(const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        if (at == At::iac) {
            at = b == telnet::WONT ? At::wont : At::data;  // IAC IAC is a data byte
        } else if (at == At::wont) {
            if (b == 24) ++count;
            at = At::data;
        } else if (b == telnet::IAC) {
            at = At::iac;
        }
    }
}

void Line::hang_up() {
    // A pty drops what its slave has not read when the master closes. Wait (2 s at most) until
    // the agent's side has had the host's last bytes for a moment and holds none unread, so that
    // the hang-up comes after them. Best effort: bytes still inside the kernel cannot be seen.
    const int64_t give_up_ms = host_now_ms() + 2000;
    int quiet_rounds = 0;
    while (slave_fd_ >= 0 && !closed_ && host_now_ms() < give_up_ms && quiet_rounds < 3) {
        int waiting = 0;
        if (ioctl(slave_fd_, TIOCINQ, &waiting) != 0) break;
        // Three quiet rounds in a row are needed; a single unread or queued byte starts the count
        // again.
        quiet_rounds = waiting == 0 && out_.empty() ? quiet_rounds + 1 : 0;
        pump(host_now_ms() + 20, true);
    }
    if (fd_ >= 0) close(fd_);
    if (slave_fd_ >= 0) close(slave_fd_);
    // Cleared so that the destructor does not close the same numbers again. From here on
    // line_settings_kept can only answer -1.
    fd_ = -1;
    slave_fd_ = -1;
    closed_ = true;
    hung_up_ = true;
    out_.clear();
}

// Keeps pumping while it waits, so an agent blocked on a full line can finish and exit. The reap
// at the end catches an exit right at the deadline. True at once when there is no agent.
bool Line::wait_agent(int64_t deadline_ms) {
    if (pid_ <= 0) return true;
    while (!exited_ && host_now_ms() < deadline_ms) pump(deadline_ms, true);
    if (!exited_) reap();
    return exited_;
}

// A byte written to the master arrives as if typed at the agent's controlling terminal. Without a
// keyboard pty nothing happens.
void Line::type_key(char key) {
    if (keyboard_fd_ >= 0) (void)!write(keyboard_fd_, &key, 1);
}

// After the exit has been collected the pid may belong to another process, hence the test of
// exited_.
void Line::signal_agent(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

// Returns 1 when the slave's settings are still those spawn recorded, 0 when they differ and -1
// when they cannot be compared. Of the control characters only VMIN and VTIME count.
int Line::line_settings_kept() const {
    termios now{};
    if (!given_known_ || slave_fd_ < 0 || tcgetattr(slave_fd_, &now) != 0) return -1;
    const bool kept = now.c_iflag == given_.c_iflag && now.c_oflag == given_.c_oflag &&
                      now.c_cflag == given_.c_cflag && now.c_lflag == given_.c_lflag &&
                      now.c_cc[VMIN] == given_.c_cc[VMIN] && now.c_cc[VTIME] == given_.c_cc[VTIME];
    return kept ? 1 : 0;
}

// Gives the agent 2 s to leave after SIGTERM, then uses SIGKILL. The last waitpid may block
// because SIGKILL can be neither caught nor ignored.
void Line::kill_agent() {
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGTERM);
    if (wait_agent(host_now_ms() + 2000)) return;
    kill(pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
        exited_ = true;
        status_ = status;
    }
}

}  // namespace bphost
