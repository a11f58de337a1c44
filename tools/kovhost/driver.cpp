/*
 * Carries one kovhost session from opening the line to the exit code: opening exchange first, then
 * the named files one after another in the direction the mode gives. A Run is handed down to the
 * steps and gathers what must outlive a single file: the first failure, which becomes the exit
 * code, and whether the line is lost, which ends the batch. Every file that is tried ends in one
 * log_result call, whether it went through or not. During a transfer the engine reports through
 * Reports, whose per-file state has to be reset by new_file before each transfer.
 */
#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "console.h"
#include "dszlog.h"
#include "host/host_fd_line.h"
#include "host/host_fields.h"
#include "host/host_session.h"
#include "host/host_transfer.h"
#include "platform/messages.h"
#include "serve/dos_names.h"
#include "serve/host_setup.h"
#include "serve/part_file.h"

namespace kovhost {

namespace {

// The engine's reports, as kovhost's messages.
class Reports : public HostHooks {
public:
    explicit Reports(Console& console) : c_(console) {}

    [[nodiscard]] bool tracing() const override { return false; }
    void agent_failure(std::string_view text) override {
        // "Fr", the refusal to resume, is told by upload_resume_refused.
        if (text == "r") return;
        // The first byte is the failure's code letter and is dropped when text follows it: "AHost
        // abort" is shown as "Host abort". A lone letter is all there is to show, so it stays.
        failure_ = std::string(text.size() > 1 ? text.substr(1) : text);
        c_.say(format(_("相手が転送を中止しました: %s"), c_.host_name(failure_).c_str()));
    }
    void gave_up(GiveUp why, long /*count*/) override {
        // With no default label, a compiler that warns about switches points at a GiveUp value
        // added later without a message.
        switch (why) {
            case GiveUp::timeouts:
            case GiveUp::keep_alives:
                c_.say(_("相手が応答しなくなりました"));
                return;
            case GiveUp::rounds:
                c_.say(_("相手が何度送り直しても受け取らないので中止します"));
                return;
            case GiveUp::refusals:
                c_.say(_("相手のパケットが何度も壊れて届くので中止します"));
                return;
            case GiveUp::packets_gone:
                c_.say(_("確認応答が化けて、届いていないパケットを送り直せないので中止します"));
                return;
        }
    }
    void no_answer(bool line_closed) override {
        c_.say(line_closed ? _("相手が答える前に回線が切れました") : _("相手が ENQ に答えません"));
    }
    void agreed(const HostParams& p) override {
        c_.detail(format(_("取り決め: 先送り %d、ブロック %zu バイト、チェック方式 %d"), p.window,
                         p.block_bytes, check_method_number(p.method)));
    }
    void unexpected(std::string_view where, std::string_view packet) override {
        c_.say(format(_("相手の応答がプロトコルに合いません: %s"),
                      (std::string(where) + " '" + printable_of(packet) + "'").c_str()));
    }
    void exchange_restarted(int count) override {
        c_.say(format(_("相手が交換を見失ったので最初からやり直します（%d 回目）"), count));
    }
    void resume_answered(const TransferName& name, bool matched, int64_t size,
                         int64_t /*check*/) override {
        if (matched) {
            c_.say(format(_("%s: 相手の途中のファイルに続けて %lld バイト目から送ります"),
                          name.label.c_str(), static_cast<long long>(size)));
        } else {
            c_.say(format(_("%s: 相手の途中のファイルが合わないので最初から送ります"),
                          name.label.c_str()));
        }
    }
    void upload_restarted(const TransferName& name) override {
        c_.say(format(_("%s: 相手のファイルが途中のファイルと合わないので最初から受信します"),
                      name.label.c_str()));
    }
    // Only noted here: the message needs the path of the part file, which receive_failed has.
    void upload_resume_refused(const TransferName& /*name*/) override { resume_refused_ = true; }
    void upload_info(const TransferName& name, const AgentFileInfo& info) override {
        c_.detail(format(_("%s: 相手のファイル情報: %lld バイト、名前 %s"), name.label.c_str(),
                         static_cast<long long>(info.size), c_.host_name(info.name).c_str()));
    }

    // Must run before each transfer. A refusal left over from the file before would make
    // receive_failed report one for the next file too.
    void new_file() {
        failure_.clear();
        resume_refused_ = false;
    }
    [[nodiscard]] bool resume_refused() const { return resume_refused_; }

private:
    // Shows at most the first 40 bytes, with everything outside printable ASCII as \xHH, so that a
    // stray packet neither floods the console nor gets control bytes through to it. ESC followed
    // by A comes out as \x1bA.
    static std::string printable_of(std::string_view bytes) {
        std::string out;
        for (const char ch : bytes.substr(0, 40)) {
            // Plain char may be signed: without the cast a byte such as 0x81 would be negative and
            // print as \xffffff81.
            const auto c = static_cast<unsigned char>(ch);
            out += c >= 0x20 && c < 0x7F ? std::string(1, ch) : format("\\x%02x", c);
        }
        return out;
    }

    Console& c_;
    std::string failure_;
    bool resume_refused_ = false;
};

// The state shared by the steps of one run. Apart from the last two fields it holds references to
// objects that run() or its caller owns, so it must not outlive them.
struct Run {
    const KovhostOptions& o;
    Console& console;
    FdLine& line;
    Reports& reports;
    HostSession& session;
    Cause first_failure = Cause::none;
    bool line_lost = false;

    // Later causes are dropped: when one file is refused and the next cannot be read, the exit
    // code still tells of the refusal.
    void failed(Cause c) {
        if (first_failure == Cause::none) first_failure = c;
    }
};

// A stop is no failure here, because run() derives the exit code for a signal itself. send_one and
// receive_failed choose their own cause for local_failure, since a file that cannot be read and
// one that cannot be written differ.
Cause cause_of(HostOutcome o) {
    switch (o) {
        case HostOutcome::done:
        case HostOutcome::stopped:
            return Cause::none;
        case HostOutcome::agent_failed:
            return Cause::refused;
        case HostOutcome::local_failure:
            return Cause::write;
        case HostOutcome::protocol:
            return Cause::protocol;
        case HostOutcome::lost:
        case HostOutcome::closed:
            return Cause::lost;
    }
    return Cause::lost;
}

void log_result(Run& r, char status, const TransferStats& stats, const std::string& path) {
    DszRecord d;
    d.status = status;
    d.bytes = stats.bytes;
    d.bps = r.line.bits_per_second();
    d.cps = dsz_cps(stats.bytes, stats.ended_ms - stats.started_ms);
    d.errors = stats.errors;
    d.block = static_cast<long>(r.session.link.block_bytes);
    d.path = path;
    // A log that cannot be written is reported and nothing more: neither the transfer's result nor
    // the exit code changes.
    if (!dsz_append(d)) {
        r.console.say(format(_("DSZLOG のファイル %s に書けません: %s"), std::getenv("DSZLOG"),
                             std::strerror(errno)));
    }
}

// A transfer given up on a line that is still there: the caller is told before the host goes,
// and no other file is tried.
void note_lost(Run& r, HostOutcome o) {
    if (o != HostOutcome::lost && o != HostOutcome::closed) return;
    // run() tests this before each further file.
    r.line_lost = true;
    // On a closed line there is nobody left to tell. The leading A is the code letter, the rest is
    // the text for the caller.
    if (!r.line.closed()) link_send_failure_now(r.session.link, "ATransfer cancelled");
}

// The status letter of a file that did not go whole.
char failed_status(HostOutcome o) {
    return o == HostOutcome::lost || o == HostOutcome::closed ? 'L' : 'E';
}

// N_ only marks the text for the message catalog, since a constant cannot hold a translation; _()
// looks it up when the note is shown.
constexpr const char* OVERLONG_SUBNEGOTIATION =
    N_("相手の telnet のサブネゴシエーションが終わらないので、その先はデータとして読みました");

// What the line had to put up with, once: a caller's telnet whose subnegotiation never ended.
void say_line_notes(Run& r) {
    if (r.line.take_overlong_subnegotiation()) r.console.say(_(OVERLONG_SUBNEGOTIATION));
}

int64_t rate(const TransferStats& s) {
    return dsz_cps(s.bytes, s.ended_ms - s.started_ms);
}

// ---- send ----

void send_one(Run& r, DosNames& names, const std::string& path) {
    TransferStats none;
    // The file is opened first and then examined through its descriptor, so the checks and the
    // transfer concern the same file even if the path is replaced in between.
    HostFile in(std::fopen(path.c_str(), "rb"));
    struct stat st {};
    if (!in || fstat(fileno(in.get()), &st) != 0) {
        r.console.say(
            format(_("ファイル %s を開けません: %s"), path.c_str(), std::strerror(errno)));
        r.failed(Cause::local_file);
        return log_result(r, 'E', none, path);
    }
    // On Linux a directory can be opened for reading, so a successful fopen does not rule one out.
    if (!S_ISREG(st.st_mode)) {
        r.console.say(format(_("%s は通常のファイルではありません"), path.c_str()));
        r.failed(Cause::local_file);
        return log_result(r, 'E', none, path);
    }
    // A file of exactly the limit still goes; one byte more is refused before anything is sent.
    if (static_cast<int64_t>(st.st_size) > PROTOCOL_SIZE_MAX) {
        r.console.say(format(_("%s は 4G バイト以上あるので送れません"), path.c_str()));
        r.failed(Cause::local_file);
        return log_result(r, 'E', none, path);
    }
    // Static because the stream uses the buffer until it is closed: an automatic array declared
    // after `in` would be gone before that. Sharing it between calls works because each call
    // closes its file before the next begins. setvbuf has to come before the first read.
    static char buffer[65536];
    std::setvbuf(in.get(), buffer, _IOFBF, sizeof buffer);
    // The caller's name for the file comes from the last path component alone, converted to the
    // host's charset first. Messages and the log keep the local path.
    const DownloadPlan plan = download_plan(
        path, names.name_for(r.console.edge().local_to_host(base_name(path))), in.get(), st);
    r.console.say(format(_("送信: %s（%s、%lld バイト）"), path.c_str(),
                         r.console.host_name(plan.name.wire).c_str(),
                         static_cast<long long>(plan.size)));
    r.reports.new_file();
    TransferStats stats;
    const HostOutcome o = host_download(r.session, plan, stats);
    if (o == HostOutcome::done) {
        r.console.say(format(_("送信しました: %s、%lld バイト（%lld バイト／秒）"), path.c_str(),
                             static_cast<long long>(stats.bytes),
                             static_cast<long long>(rate(stats))));
        return log_result(r, 'S', stats, path);
    }
    // When sending, the local side is the file being read, hence local_file here and not the write
    // cause that cause_of would give.
    if (o == HostOutcome::local_failure) {
        r.console.say(format(_("%s を読めません"), path.c_str()));
        r.failed(Cause::local_file);
    } else {
        r.failed(cause_of(o));
    }
    note_lost(r, o);
    log_result(r, failed_status(o), stats, path);
}

// ---- receive ----

// A name the caller is asked for: a file name, never a path.
bool usable_name(const std::string& name) {
    // A slash would let join_path lead out of the receiving directory, as with ../x. The names .
    // and .. have no slash and need their own test.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is missing still counts as
    // existing and its name is not taken.
    return lstat(path.c_str(), &st) == 0;
}

// The agent was told with a failure packet that names the file, and the run goes on.
void refuse_existing(Run& r, const std::string& name, const std::string& path) {
    r.console.say(
        format(_("%s は既にあるので受信しません（--rename で番号付きの名前に）"), path.c_str()));
    // C is the code letter. The packet is cut to 200 bytes, the letter included, however long the
    // name is.
    const std::string text = "CFile exists: " + r.console.edge().local_to_host(name);
    (void)link_send_failure(r.session.link, text.substr(0, 200));
    // Cleared so that this refusal does not stand as the link's failure when the next name is
    // asked for.
    r.session.link.failure = HostFailure::none;
    r.failed(Cause::exists);
    TransferStats none;
    log_result(r, 'E', none, path);
}

void receive_failed(Run& r, HostOutcome o, PartFile& part, const TransferStats& stats,
                    const std::string& name) {
    // The outcome does not say which local failure it was, so it is found by elimination: a
    // recorded errno means the write failed; otherwise a size limit was hit, the user's own if one
    // was given, else the protocol's.
    if (o == HostOutcome::local_failure) {
        if (part.write_errno() != 0) {
            r.console.say(format(_("%s に書き込めません: %s"), part.part_path().c_str(),
                                 std::strerror(part.write_errno())));
        } else if (r.o.max_bytes > 0) {
            r.console.say(format(_("%s: --max-bytes の %lld バイトを超えるので受信を中止します"),
                                 name.c_str(), static_cast<long long>(r.o.max_bytes)));
        } else {
            r.console.say(format(_("%s: 4G バイト以上は受け取れません"), name.c_str()));
        }
        r.failed(Cause::write);
    } else {
        r.failed(cause_of(o));
        if (r.reports.resume_refused()) {
            r.console.say(
                format(_("%s: 相手が途中からの再開を断りました（%s を消せば最初から受信します）"),
                       name.c_str(), part.part_path().c_str()));
        }
    }
    part.keep();
    // Asked of the disk after keep(), because the message promises a resume and that needs a part
    // file to be there.
    if (exists(part.part_path())) {
        r.console.say(
            format(_("%s: 受け取った %lld バイトを %s に残します（次回は続きから受信します）"),
                   name.c_str(), static_cast<long long>(part.size()), part.part_path().c_str()));
    }
    note_lost(r, o);
    log_result(r, failed_status(o), stats, part.final_path());
}

void receive_one(Run& r, const std::string& asked) {
    TransferStats none;
    std::string name = asked;
    std::string path = join_path(r.o.dir, name);
    if (!usable_name(name)) {
        r.console.say(format(_("名前 %s は使えません（パスを含まないファイル名にしてください）"),
                             name.c_str()));
        r.failed(Cause::usage);
        return log_result(r, 'E', none, path);
    }
    if (exists(path)) {
        if (!r.o.rename) return refuse_existing(r, name, path);
        // Only the local file gets the numbered name. The caller is still asked for the original
        // one, which is why the plan below is built from `asked`.
        name = numbered_name(r.o.dir, asked);
        const std::string was = path;
        path = join_path(r.o.dir, name);
        r.console.say(
            format(_("%s は既にあるので %s として受信します"), was.c_str(), path.c_str()));
    }
    PartFile part(path, r.o.max_bytes);
    // The number of bytes held from an earlier attempt: 0 means a fresh start, a negative value
    // that the part could not be opened.
    const int64_t held = part.open();
    if (held < 0) {
        r.console.say(format(_("ファイル %s を作れません: %s"), part.part_path().c_str(),
                             std::strerror(errno)));
        r.failed(Cause::write);
        return log_result(r, 'E', none, path);
    }
    if (held > PROTOCOL_SIZE_MAX) {
        // No resume can name such a part, and starting again would lose it: it stays as it is.
        r.console.say(
            format(_("%s は 4G バイト以上あるので続きを受信できません"), part.part_path().c_str()));
        r.failed(Cause::local_file);
        return log_result(r, 'E', none, path);
    }
    UploadPlan plan;
    plan.name.label = asked;
    plan.name.wire = r.console.edge().local_to_host(asked);
    if (held > 0) {
        // The engine gets the held bytes to read as well, for its resume request. The caller may
        // go on from there, start again from the beginning or refuse, and Reports hears of the
        // latter two through separate hooks.
        plan.resume = true;
        plan.partial = part.part_for_reading();
        r.console.say(format(_("%s: 途中まで受け取った %lld バイトに続けて受信します"),
                             asked.c_str(), static_cast<long long>(held)));
    }
    r.console.say(format(_("受信: %s を %s に"), asked.c_str(), path.c_str()));
    r.reports.new_file();
    TransferStats stats;
    const HostOutcome o = host_upload(r.session, plan, part, stats);
    if (o != HostOutcome::done) return receive_failed(r, o, part, stats, asked);
    if (!part.finish()) {
        // Saved at once, since the calls that build and print the message may change errno.
        const int why = errno;
        // The name was free before the transfer, but another program may have taken it since. The
        // existing file wins, and the received bytes stay under the part's name.
        if (why == EEXIST) {
            r.console.say(format(_("%s が受信中にできたので %s に残します"), path.c_str(),
                                 part.part_path().c_str()));
            r.failed(Cause::exists);
        } else {
            r.console.say(
                format(_("%s に書き込めません: %s"), part.part_path().c_str(),
                       std::strerror(part.write_errno() != 0 ? part.write_errno() : why)));
            r.failed(Cause::write);
        }
        return log_result(r, 'E', stats, path);
    }
    r.console.say(format(_("受信しました: %s、%lld バイト（%lld バイト／秒）"), path.c_str(),
                         static_cast<long long>(part.size()), static_cast<long long>(rate(stats))));
    // The log counts what this session brought, not the whole file: a file of 10000 bytes resumed
    // at 6000 is logged as 4000. log_result also works out the speed from this figure.
    stats.bytes = part.size() - stats.offset;
    log_result(r, 'R', stats, path);
}

// Whether the directory can take the uploads.
bool directory_usable(Console& console, const std::string& dir) {
    // Creating a file in a directory takes both write and search permission, so both are tested
    // below.
    struct stat st {};
    const char* why = nullptr;
    if (stat(dir.c_str(), &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        // No system call has failed on this branch, so errno says nothing and the reason is given
        // outright.
        why = std::strerror(ENOTDIR);
    } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
        why = std::strerror(errno);
    }
    if (why == nullptr) return true;
    console.say(format(_("ディレクトリ %s を使えません: %s"), dir.c_str(), why));
    return false;
}

// A named line wins over a socket, and standard input and output are the fallback. Returns an
// empty string on success, otherwise the reason as a text for the user.
std::string open_line(const KovhostOptions& o, FdLine& line) {
    std::string why;
    if (!o.line.empty()) {
        why = line.open_named(o.line);
    } else if (o.socket_fd >= 0) {
        why = line.open_socket(o.socket_fd);
    } else {
        why = line.open_stdio();
    }
    // A line named telnet: is left out, so use_telnet is not applied on top of what open_named set
    // up.
    if (why.empty() && o.telnet && o.line.rfind("telnet:", 0) != 0) line.use_telnet();
    return why;
}

}  // namespace

// `stop` must not be null. It holds 0 until a signal arrives and the signal's number afterwards.
int run(const KovhostOptions& o, const volatile std::sig_atomic_t* stop) {
    Console console;
    console.set_verbose(o.verbose);
    if (o.mode == Mode::receive) {
        (void)console.open(o.log_path, -1, -1);
        // Tested before the line is opened, so that no caller is engaged for files that could not
        // be stored.
        if (!directory_usable(console, o.dir)) return static_cast<int>(Cause::local_file);
    }
    FdLine line;
    line.stop_on(stop);
    const std::string why = open_line(o, line);
    // Comes after the line is opened because standard error has to be compared with the line's
    // descriptors. That is why a failure in `why` is reported only further down.
    const bool log_ok = console.open(o.log_path, line.in_fd(), line.out_fd());
    if (!log_ok) console.say(format(_("ログファイル %s を開けません"), o.log_path.c_str()));
    if (!why.empty()) {
        console.say(why);
        return static_cast<int>(Cause::line);
    }
    Reports reports(console);
    HostSession session(line, reports);
    configure_for_caller(session, o.wait_s, o.offer_given ? &o.offer : nullptr);
    Run r{o, console, line, reports, session};
    console.detail(_("相手の B Plus を待っています（ENQ を送りました）"));
    const StartResult started = host_open(session);
    say_line_notes(r);
    if (started != StartResult::open) {
        r.failed(started == StartResult::refused    ? Cause::refused
                 : started == StartResult::mismatch ? Cause::protocol
                                                    : Cause::no_answer);
    } else if (o.mode == Mode::send) {
        DosNames names(o.long_names);
        for (const auto& f : o.files) {
            // The flag is tested between files here; once a file is abandoned for a signal or a
            // lost line, the remaining ones are neither tried nor logged.
            if (r.line_lost || *stop != 0) break;
            send_one(r, names, f);
            say_line_notes(r);
        }
    } else {
        for (const auto& n : o.names) {
            if (r.line_lost || *stop != 0) break;
            receive_one(r, n);
            say_line_notes(r);
        }
    }
    if (*stop != 0) {
        console.say(format(_("シグナル %d で中止します"), static_cast<int>(*stop)));
        session.link.failure = HostFailure::none;
        // Has to go out before line.close(), the last chance to tell the caller why the host
        // leaves.
        link_send_failure_now(session.link, "AHost abort");
    }
    line.close();
    // The shell's convention for death by signal, and it takes precedence over a file's failure:
    // SIGINT, number 2, gives 130.
    if (*stop != 0) return 128 + static_cast<int>(*stop);
    return static_cast<int>(r.first_failure);
}

}  // namespace kovhost
