/*
 * Runs sessions for callers to a file area, over a listener, a named line, a socket handed over,
 * or standard input and output. run_serve picks one of these; serve_caller handles one caller on
 * open descriptors, while serve_line reopens its line for caller after caller. Both have prepare
 * turn the options into a Served, then give that and the line to session_on, which runs the
 * session and returns the exit code. They share one signal flag, set through serve_stop_on and
 * read through stop_flag; once it is nonzero, the exit code is 128 plus the signal number.
 */
#include "serve.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "driver.h"
#include "host/host_fd_line.h"
#include "listen.h"
#include "platform/messages.h"
#include "serve/caller_session.h"
#include "serve/file_area.h"

namespace {

// Null until serve_stop_on is called. The flag belongs to whoever passed it in and must outlive
// every session here.
const volatile std::sig_atomic_t* g_stop = nullptr;
const volatile std::sig_atomic_t g_never = 0;

constexpr size_t BANNER_MAX = 16384;

// Falls back to g_never, which stays 0, so the result can be dereferenced without a null check
// even when no flag was set.
const volatile std::sig_atomic_t* stop_flag() {
    return g_stop != nullptr ? g_stop : &g_never;
}

// The banner's text, at most BANNER_MAX bytes; false when it cannot be read.
bool read_banner(const std::string& path, std::string& out) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check then
    // turns such a path down.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[4096];
    ssize_t n = 0;
    // Short reads can leave the size off a multiple of 4096, so the last piece may overshoot:
    // 16000 bytes held plus 4096 read make 20096, cut to 16384 below.
    while (ok && out.size() < BANNER_MAX && (n = read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (out.size() > BANNER_MAX) out.resize(BANNER_MAX);
    return ok && n >= 0;
}

// Trailing slashes go first, so "/srv/files/" gives "files". The root "/" keeps its slash and
// gives an empty name; a path without a slash comes back whole.
std::string last_component(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const size_t slash = d.rfind('/');
    return slash == std::string::npos ? d : d.substr(slash + 1);
}

// What a session needs besides its line, made once per caller.
struct Served {
    kovhost::FileArea area;
    kovhost::SessionSettings settings;
};

// Returns an empty string on success, else a complete complaint for the operator. After a failure
// s may be partly filled, so callers must give up rather than serve from it.
std::string prepare(const ServeOptions& o, Served& s) {
    const std::string why = s.area.open(o.dir, o.publish_uploads ? "" : o.uploads);
    if (!why.empty())
        return kovhost::format(_("ディレクトリ %s を使えません: %s"), o.dir.c_str(), why.c_str());
    kovhost::SessionSettings& st = s.settings;
    if (!o.banner_path.empty() && !read_banner(o.banner_path, st.banner)) {
        return kovhost::format(_("バナーのファイル %s を読めません"), o.banner_path.c_str());
    }
    if (!o.uploads.empty()) {
        struct stat up {};
        // Creating a file in a directory takes search permission as well as write permission,
        // hence both W_OK and X_OK.
        if (stat(o.uploads.c_str(), &up) != 0 || !S_ISDIR(up.st_mode) ||
            access(o.uploads.c_str(), W_OK | X_OK) != 0) {
            return kovhost::format(_("アップロードのディレクトリ %s を使えません"),
                                   o.uploads.c_str());
        }
    }
    st.area_name = last_component(o.dir);
    st.columns = o.columns;
    st.lines = o.lines;
    st.charset = o.charset;
    st.idle_s = o.idle_s;
    st.session_s = o.session_s;
    st.wait_s = o.wait_s;
    st.uploads = o.uploads;
    st.publish_uploads = o.publish_uploads;
    st.max_upload = o.max_upload;
    st.min_free = o.min_free;
    st.keep_partial_days = o.keep_partial_days;
    return {};
}

// N_ only marks the texts for the catalog; session_on translates the one it gets with _().
const char* end_text(kovhost::SessionEnd e) {
    switch (e) {
        case kovhost::SessionEnd::bye:
            return N_("発信者がセッションを終えました");
        case kovhost::SessionEnd::idle:
            return N_("発信者の入力が途絶えたのでセッションを終えました");
        case kovhost::SessionEnd::time_up:
            return N_("セッションの時間が尽きました");
        case kovhost::SessionEnd::closed:
            return N_("発信者の回線が切れました");
        case kovhost::SessionEnd::stopped:
            return N_("シグナルでセッションを終えました");
    }
    return "";
}

// Who calls, for the operator: a socket's peer, else what systemd or inetd put in the
// environment, else nothing.
std::string caller_address(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // A descriptor that is no socket, such as a pipe or a serial device, fails getpeername and
    // falls through to the environment. The numeric flags avoid a name lookup, so a slow resolver
    // cannot hold up the session.
    if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        (a.ss_family == AF_INET || a.ss_family == AF_INET6) &&
        getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        return std::string(host) + " " + port;
    }
    const char* remote = std::getenv("REMOTE_ADDR");
    if (remote == nullptr || remote[0] == '\0') return {};
    const char* remote_port = std::getenv("REMOTE_PORT");
    return std::string(remote) + (remote_port != nullptr ? std::string(" ") + remote_port : "");
}

// One session on an open line.
int session_on(const ServeOptions& o, Served& s, FdLine& line, kovhost::Console& console) {
    if (!o.uploads.empty()) (void)kovhost::expire_parts(o.uploads, o.keep_partial_days);
    const std::string from = caller_address(line.in_fd());
    if (from.empty()) {
        console.say(_("発信者のセッションを始めます"));
    } else {
        console.say(kovhost::format(_("発信者のセッションを始めます（%s）"),
                                    console.host_name(from).c_str()));
    }
    const kovhost::SessionEnd end = kovhost::run_caller_session(
        line, s.area, s.settings, [&](const std::string& text) { console.say(text); }, stop_flag());
    console.say(_(end_text(end)));
    // A signal decides the code however the session ended: SIGTERM (15) gives 143. Every other
    // end, a dropped line included, is 0, which lets serve_line go on to the next caller.
    if (*stop_flag() != 0) return 128 + static_cast<int>(*stop_flag());
    return 0;
}

// Bytes until the caller presses Enter; false when the line closed or a signal came.
bool wait_for_enter(FdLine& line) {
    for (;;) {
        if (*stop_flag() != 0) return false;
        // The hour bounds a single wait, not the whole one: any result but LINE_CLOSED or Enter
        // goes round again, past the stop check.
        const int b = line.get(line.now_ms() + 3600000);
        if (b == LINE_CLOSED) return false;
        if (b == '\r' || b == '\n') return true;
    }
}

// One caller after another on a device (or a connection the host makes).
int serve_line(const ServeOptions& o) {
    kovhost::Console console;
    console.set_verbose(o.verbose);
    Served s;
    (void)console.open(o.log_path, -1, -1);
    // Done once, before the loop, so all callers on this line share the same area and settings; a
    // banner file changed later is not read again.
    const std::string why = prepare(o, s);
    if (!why.empty()) {
        console.say(why);
        return static_cast<int>(kovhost::Cause::local_file);
    }
    while (*stop_flag() == 0) {
        FdLine line;
        line.stop_on(stop_flag());
        const std::string failed = line.open_named(o.line);
        if (!failed.empty()) {
            console.say(failed);
            return static_cast<int>(kovhost::Cause::line);
        }
        // rfind at position 0 is a starts-with test: a line named with the telnet: prefix skips
        // this explicit switch.
        if (o.telnet && o.line.rfind("telnet:", 0) != 0) line.use_telnet(true);
        if (!wait_for_enter(line)) {
            // Carrier gone, or nobody there yet: try again after a breath, never in a spin.
            line.close();
            if (*stop_flag() == 0) (void)poll(nullptr, 0, 1000);
            continue;
        }
        const int code = session_on(o, s, line, console);
        line.close();
        // session_on returns nonzero only after a signal, so this ends the loop on a stop and not
        // on an ordinary goodbye.
        if (code != 0) return code;
    }
    return 128 + static_cast<int>(*stop_flag());
}

}  // namespace

// Equal descriptors are opened as a socket and the pair 0 and 1 as standard input and output; any
// other pair ends with the line's exit code before a session starts.
int serve_caller(const ServeOptions& o, int in_fd, int out_fd, bool telnet) {
    kovhost::Console console;
    console.set_verbose(o.verbose);
    Served s;
    FdLine line;
    line.stop_on(stop_flag());
    std::string failed;
    if (in_fd == out_fd) {
        failed = line.open_socket(in_fd);
    } else if (in_fd == 0 && out_fd == 1) {
        failed = line.open_stdio();
    } else {
        failed = "unusable descriptors";
    }
    // Comes after the line is opened, since it takes the line's descriptors, and before failed is
    // reported, so that the complaint has a console to go to. A log that cannot be opened is
    // reported but does not stop the session.
    if (!console.open(o.log_path, line.in_fd(), line.out_fd())) {
        console.say(kovhost::format(_("ログファイル %s を開けません"), o.log_path.c_str()));
    }
    if (!failed.empty()) {
        console.say(failed);
        return static_cast<int>(kovhost::Cause::line);
    }
    const std::string why = prepare(o, s);
    if (!why.empty()) {
        console.say(why);
        return static_cast<int>(kovhost::Cause::local_file);
    }
    if (telnet) line.use_telnet(true);
    const int code = session_on(o, s, line, console);
    line.close();
    return code;
}

namespace kovhost {

void serve_stop_on(const volatile std::sig_atomic_t* stop) {
    g_stop = stop;
}

int run_serve(const ServeOptions& o) {
    if (!o.listen.empty()) {
        // What every caller's process needs is checked once, before a caller is taken.
        kovhost::Console console;
        (void)console.open(o.log_path, -1, -1);
        Served s;
        const std::string why = prepare(o, s);
        if (!why.empty()) {
            console.say(why);
            return static_cast<int>(Cause::local_file);
        }
        const bool telnet = o.listen.rfind("telnet:", 0) == 0;
        // The listen address's prefix decides on telnet for every caller. Each accepted socket
        // goes to serve_caller as both descriptors, and serve_caller prepares its own Served; the
        // one above serves only as the check.
        return listen_for_callers({o.listen, o.max_callers},
                                  [&o, telnet](int fd) { return serve_caller(o, fd, fd, telnet); });
    }
    if (!o.line.empty()) return serve_line(o);
    if (o.socket_fd >= 0) return serve_caller(o, o.socket_fd, o.socket_fd, o.telnet);
    return serve_caller(o, 0, 1, o.telnet);
}

}  // namespace kovhost
