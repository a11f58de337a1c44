/*
 * Runs a scripted B Plus host against an agent on a line: it opens the exchange, carries out the
 * actions in order, serves the agent until the line closes, and turns the result into one exit
 * code. The session is built with a reference to the Host, whose hook methods decide on faults
 * (damage, drops, stalls, withheld acknowledgements) and report what the protocol did. Actions end
 * in an Outcome, which tells run_actions whether to go on, to stop as planned or to give up. The
 * first code given to set_fault is kept in fault_, and run reads it only after report_counts,
 * which may still set one.
 */
#include "host.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "codec/control_codes.h"
#include "host/host_fields.h"
#include "net/telnet.h"

namespace bphost {

namespace {

// First offset where the two files differ, or -1 when they are the same; skip bytes of b first.
int64_t compare_files(std::FILE* a, const std::string& b_path, int64_t skip, int64_t& a_size,
                      int64_t& b_size) {
    // Reads a from its start and b from skip. The result counts from those starting points, so a
    // caller that skipped bytes must add skip to get the offset in b.
    File b(std::fopen(b_path.c_str(), "rb"));
    a_size = 0;
    b_size = 0;
    // A file that cannot be opened or positioned counts as different at offset 0, with the sizes
    // left at 0.
    if (!b) return 0;
    if (skip > 0 && std::fseek(b.get(), static_cast<long>(skip), SEEK_SET) != 0) return 0;
    // a is the sink that was just written. A stream needs a flush or a repositioning between
    // writing and reading, and rewind gives both.
    std::rewind(a);
    uint8_t x[65536];
    uint8_t y[65536];
    int64_t first_diff = -1;
    for (;;) {
        const size_t n = std::fread(x, 1, sizeof x, a);
        const size_t m = std::fread(y, 1, sizeof y, b.get());
        // Once a difference is known the loop goes on only to count the sizes for the report.
        // a_size still holds the bytes of the earlier blocks here, so index 10 of the second block
        // gives 65536 + 10 = 65546.
        if (first_diff < 0) {
            const size_t k = n < m ? n : m;
            for (size_t i = 0; i < k; ++i) {
                if (x[i] != y[i]) {
                    first_diff = a_size + static_cast<int64_t>(i);
                    break;
                }
            }
            // When one file is the beginning of the other, the difference is where the shorter one
            // ends: 100 bytes against 120 give offset 100.
            if (first_diff < 0 && n != m) first_diff = a_size + static_cast<int64_t>(k);
        }
        a_size += static_cast<int64_t>(n);
        b_size += static_cast<int64_t>(m);
        // Both must be at their end. Stopping at the shorter file would leave the longer one's
        // size too small.
        if (n == 0 && m == 0) break;
    }
    return first_diff;
}

// A linear congruential step modulo 2^64. The upper half is returned because the low bits of such
// a generator repeat after short periods. The caller's state is advanced, so equal seeds give
// equal sequences.
uint32_t next_random(uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 32);
}

bool is_data_packet(const HostSlot& slot) {
    return slot.length > 0 && slot.bytes[0] == 'N';
}

// Where an upload's bytes go: the --save file (or a temporary one), started again at Tf.
class FileSink : public UploadSink {
public:
    // prefix and resumed are references into the Host's run_, so a restart here changes what
    // compare_upload later takes as the starting offset. The sink does not close the file.
    FileSink(std::FILE* file, int64_t& prefix, bool& resumed)
        : file_(file), prefix_(prefix), resumed_(resumed) {}
    SinkResult write(const uint8_t* bytes, size_t count) override {
        // A short count, as on a full disk, is a failed write.
        return std::fwrite(bytes, 1, count, file_) == count ? SinkResult::ok
                                                            : SinkResult::write_failed;
    }
    SinkResult restart() override {
        // The flush must come before the truncation: bytes still in the stream's buffer would
        // otherwise be written into the emptied file by the rewind.
        std::fflush(file_);
        // A failed truncation does not stop the transfer. It is remembered, and upload turns it
        // into EXIT_SETUP afterwards.
        if (ftruncate(fileno(file_), 0) != 0) failed = true;
        std::rewind(file_);
        // The file is now empty, so neither the resume offset nor the partial file's bytes count
        // any more, and the comparison starts at byte 0.
        resumed_ = false;
        prefix_ = 0;
        return SinkResult::ok;
    }
    bool failed = false;

private:
    std::FILE* file_;
    int64_t& prefix_;
    bool& resumed_;
};

}  // namespace

Host::Host(const HostOptions& options, Line& line)
    : o_(options), line_(line), session_(line, *this) {
    // A test host offers what it is told, past the protocol's limits too.
    session_.keep_to_size_limit = false;
    HostLink& l = session_.link;
    // Left alone when the option is zero or negative, so no arriving packet is chosen for
    // spoiling.
    if (options.corrupt_rx > 0) l.reader.spoil_nth = static_cast<uint32_t>(options.corrupt_rx);
    l.settings.timeout_ms = options.timeout_s * 1000;
    l.settings.retries = options.retries;
    StartSettings& st = session_.start;
    st.enq_count = options.enq_count;
    st.enq_interval_ms = options.timeout_s * 1000;
    st.enq_tries = options.retries;
    st.identify = options.identify;
    st.texts = options.texts;
    st.plus = options.plus;
    st.offer = options.offer;
    // Three generators come from the one seed, so a run can be repeated. They are separate so that
    // corrupting a packet on purpose does not shift the noise, and noise on sending does not shift
    // noise on receiving.
    random_ = options.seed * 6364136223846793005ULL + 1442695040888963407ULL;
    tx_noise_ = (options.seed ^ 0x7478ULL) * 0x9E3779B97F4A7C15ULL + 1;
    rx_noise_ = (options.seed ^ 0x7278ULL) * 0x9E3779B97F4A7C15ULL + 1;
    // The percentage is scaled to 2^32 for comparison with a 32-bit draw: 25 gives 1073741824. At
    // 100 the threshold is 4294967296, above any draw, so it needs 64 bits.
    damage_threshold_ =
        static_cast<uint64_t>(std::llround(options.damage_percent / 100.0 * 4294967296.0));
}

// The arguments must match the printf format. A string_view has no terminating zero of its own and
// must go through %.*s or a std::string.
void Host::report(const char* fmt, ...) {
    std::fputs("bphost: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void Host::trace(const std::string& what) {
    std::fprintf(stderr, "bphost: %s\n", what.c_str());
}

void Host::set_fault(int code) {
    // The first fault wins, so a general code set later, such as EXIT_PROTOCOL in run_actions,
    // does not hide the precise one set where the trouble began.
    if (fault_ == 0) fault_ = code;
}

// ---- faults ----

bool Host::noise_hits(uint64_t& state) {
    // With no damage asked for, the generator is not advanced at all.
    return damage_threshold_ > 0 && next_random(state) < damage_threshold_;
}

// One bit of one packet or check byte. Each of the four checks catches every such flip (the B
// checksum is a sum modulo 255 of the bytes weighted by powers of two, and a CRC catches any
// single-bit error), so noise never lets a damaged packet through for no fault of the agent's.
FrameDamage Host::choose_damage(const HostSlot& slot) {
    // The offset runs over the packet bytes and then the check bytes. With 100 packet bytes and 2
    // check bytes the range is 0 to 101, and 100 is the first check byte. The span is not zero
    // because the caller has made sure the slot holds a data packet.
    const auto span = static_cast<uint32_t>(slot.length) +
                      static_cast<uint32_t>(check_byte_count(session_.link.method));
    FrameDamage damage;
    // The offset is drawn before the bit. Swapping the two draws would change the damage a given
    // seed produces.
    damage.at = next_random(tx_noise_) % span;
    damage.mask = static_cast<uint8_t>(1u << (next_random(tx_noise_) % 8));
    return damage;
}

// Noise may hit a first sending or a resend alike, while the faults asked for by packet number
// apply to the first sending only, so a resend of that packet is not hit by them again.
TransmitPlan Host::before_transmit(int seq, const HostSlot& slot, bool first, long data_sent) {
    TransmitPlan plan;
    // The type is tested first, so other packets use up no random draw and the noise depends on
    // the data packets alone.
    if (is_data_packet(slot) && noise_hits(tx_noise_)) {
        plan.damage = choose_damage(slot);
        ++damaged_sent_;
        if (o_.verbose)
            report("data packet (seq %d%s) damaged by the line: byte %lld xor 0x%02x", seq,
                   first ? "" : ", resent", static_cast<long long>(plan.damage.at),
                   plan.damage.mask);
    }
    if (!first || !slot.data) return plan;
    // This replaces damage that noise chose above, and may be combined with the drop or the
    // duplicate below.
    if (data_sent == o_.corrupt_packet) {
        random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 31 bits, and the remainder keeps the offset within the packet bytes, so
        // the check bytes are not touched here.
        plan.damage.at = static_cast<int64_t>((random_ >> 33) % slot.length);
        plan.damage.mask = 0x01;
        report("data packet %ld (seq %d): byte %lld corrupted on purpose", data_sent, seq,
               static_cast<long long>(plan.damage.at));
    }
    // Dropping goes before duplicating when both options name the same packet.
    if (data_sent == o_.drop_packet) {
        report("data packet %ld (seq %d) not sent on purpose", data_sent, seq);
        plan.drop = true;
    } else if (data_sent == o_.duplicate) {
        report("data packet %ld (seq %d) sent twice on purpose", data_sent, seq);
        plan.twice = true;
    }
    return plan;
}

bool Host::before_ack(int seq, bool primary, long acks_sent) {
    // Acknowledgements that are not primary pass without being compared with the scripted numbers.
    if (!primary) return true;
    if (acks_sent == o_.drop_ack) {
        report("acknowledgement %ld (of packet %d) dropped on purpose", acks_sent, seq);
        return false;
    }
    // The acknowledgement with this number still goes out. The ones after it are held back through
    // frozen, which looks at the number sent.
    if (acks_sent == o_.stop_acks_after)
        report("acknowledgement %ld (of packet %d) is the last one: none from here on", acks_sent,
               seq);
    return true;
}

Arrival Host::on_arrival(int seq, const uint8_t* bytes, size_t length) {
    // The bytes are not altered: a hit refuses the whole packet. Only 'N' packets take a draw from
    // the receiving generator.
    if (length > 0 && bytes[0] == 'N' && noise_hits(rx_noise_)) {
        ++damaged_received_;
        if (o_.verbose) report("data packet (seq %d) from the agent damaged by the line", seq);
        return Arrival::refuse;
    }
    return Arrival::take;
}

bool Host::frozen() const {
    // A negative option means no limit. Zero is frozen from the start, since acks_sent is already
    // 0.
    return o_.stop_acks_after >= 0 && session_.link.counts.acks_sent >= o_.stop_acks_after;
}

// --fail-after stops the download there; --stall-s holds the line before a packet.
bool Host::before_data(long packets) {
    if (o_.fail_after >= 0 && packets == o_.fail_after) {
        // Kept for download, which names this count in its report and then sends the failure
        // packet.
        stopped_after_ = packets;
        return false;
    }
    // data_sent counts packets already sent, so the one about to go is one higher: with stall_at 5
    // the stall comes when 4 have been sent.
    const long next = session_.link.counts.data_sent + 1;
    if (o_.stall_s > 0 && next == o_.stall_at) {
        report("stalling for %ld s before data packet %ld", o_.stall_s, next);
        // Earlier packets are flushed first so that they are not held up too. The hold is worked
        // out from the time after the flush, so the stall keeps its full length.
        line_.flush(host_now_ms() + 60000);
        line_.hold(host_now_ms() + o_.stall_s * 1000);
    }
    return true;
}

bool Host::before_end(long packets) {
    // Covers a download that reaches its end with no data packet, such as an empty file with
    // fail_after 0. Other counts are left to before_data.
    if (o_.fail_after >= 0 && packets == o_.fail_after && packets == 0) {
        stopped_after_ = 0;
        return false;
    }
    return true;
}

// --signal-after and --key-after: once each, after that many data packets of the transfer.
void Host::signal_if_due(long packets) {
    // The flag belongs to the Host, not to one transfer, so a second transfer does not send the
    // signal again. The flush lets the agent have the packets counted so far before the signal
    // comes.
    if (o_.signal_after >= 0 && !signalled_ && packets >= o_.signal_after) {
        signalled_ = true;
        report("signal %d sent to the agent after %ld data packets", o_.signal_number, packets);
        line_.flush(host_now_ms() + 10000);
        line_.signal_agent(o_.signal_number);
    }
    if (o_.key_after >= 0 && !key_typed_ && packets >= o_.key_after) {
        key_typed_ = true;
        report("key typed on the agent's keyboard after %ld data packets", packets);
        line_.flush(host_now_ms() + 10000);
        line_.type_key(o_.key);
    }
}

// --packet-mid-upload: the agent's packet seq is answered by an acknowledgement of the one after
// it, which the agent has not sent, and the host's own packet, numbered after that one.
bool Host::answered_instead(int seq, long taken) {
    // Returning false leaves the packet to the normal answer. True means the reply has been sent
    // here.
    if (taken != o_.mid_upload_after) return false;
    HostLink& l = session_.link;
    const int early = next_seq(seq);
    report("upload: packet %d acknowledged as %d, and a packet '%s' of the host's own sent", seq,
           early, printable(o_.mid_upload_packet).c_str());
    // If the agent's packet is 3, this is DLE '4'.
    const char ack[2] = {static_cast<char>(DLE), static_cast<char>('0' + early)};
    link_send_raw(l, std::string_view(ack, 2));
    // Both numbers must move on before link_send_packet, so that the host's packet is numbered
    // after the packet that was acknowledged early.
    l.seq = early;
    l.last_acked = early;
    (void)link_send_packet(l, o_.mid_upload_packet);
    return true;
}

// ---- reports ----

void Host::agent_failure(std::string_view text) {
    report("failure from agent: %s", printable(text).c_str());
}

void Host::gave_up(GiveUp why, long count) {
    if (why == GiveUp::packets_gone) {
        report("an altered acknowledgement: the packets the agent lacks are gone; giving up");
        return;
    }
    report("the agent does not answer: giving up after %ld time-outs", count);
}

void Host::enq_answered() {
    report("ENQ answered");
}

void Host::no_answer(bool line_closed) {
    // A closed line sets no fault here, which leaves the agent's own exit code to decide the
    // result. Silence on an open line is a protocol fault.
    if (line_closed) {
        report("the line closed before the agent answered ENQ");
        return;
    }
    report("no answer to ENQ");
    set_fault(EXIT_PROTOCOL);
}

void Host::identification(bool ok, std::string_view got, unsigned sum) {
    if (ok) {
        // substr(18, 4) picks the four characters after the 18 bytes that the sum covers.
        const std::string expected = identification_expected();
        report("identification ok: %s %s", expected.c_str(), expected.substr(18, 4).c_str());
    } else if (sum == 0) {
        // A sum of 0 marks a reply that did not come whole. Otherwise the reply came but did not
        // match. Both end as EXIT_MISMATCH.
        report("identification: no complete reply (got '%s')", printable(got).c_str());
    } else {
        report("identification differs: got '%s', sum of its 18 bytes %u", printable(got).c_str(),
               sum);
    }
    if (!ok) set_fault(EXIT_MISMATCH);
}

void Host::agreed(const HostParams& p) {
    // A count other than 17 is reported but sets no fault.
    if (p.reply_count != 17) report("the agent's '+' reply has %zu parameter bytes", p.reply_count);
    const auto& a = p.reply;
    report(
        "agreed (as the reply carries them) WS=%u WR=%u BS=%u CM=%u DQ=%u TL=%u Q=%02x %02x %02x "
        "%02x %02x %02x %02x %02x DR=%u UR=%u FI=%u",
        a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
        a[14], a[15], a[16]);
    // The fault is recorded for the exit code. This method does not end the exchange itself.
    if (!check_method_known(p.method)) {
        report("the agreed check method %d is not one of 0-3", check_method_number(p.method));
        set_fault(EXIT_PROTOCOL);
    }
}

void Host::unexpected(std::string_view where, std::string_view packet) {
    // Chooses the wording: "expected X" is followed by ", got 'P'", while "unexpected X" is
    // followed by " 'P'". The second search is needed because "unexpected " contains "expected "
    // as well.
    const bool expected = where.find("expected ") != std::string_view::npos &&
                          where.find("unexpected") == std::string_view::npos;
    report("%.*s%s'%s'", static_cast<int>(where.size()), where.data(), expected ? ", got " : " ",
           printable(packet).c_str());
    set_fault(EXIT_PROTOCOL);
}

void Host::exchange_restarted(int count) {
    report("the agent lost the exchange: starting it again (%d)", count);
}

void Host::resume_answered(const TransferName& name, bool matched, int64_t size, int64_t check) {
    if (matched) {
        report("download %s: resume at byte %lld (check %lld matches)", name.label.c_str(),
               static_cast<long long>(size), static_cast<long long>(check));
    } else {
        report("download %s: resume refused with Tf (agent has %lld bytes, check %lld)",
               name.label.c_str(), static_cast<long long>(size), static_cast<long long>(check));
    }
}

void Host::download_done(const TransferName& name, int64_t sent, int64_t offset, long packets) {
    report("download %s: %lld bytes sent from byte %lld in %ld data packets", name.label.c_str(),
           static_cast<long long>(sent), static_cast<long long>(offset), packets);
}

void Host::upload_resume_asked(const TransferName& name, uint32_t size, uint32_t check) {
    report("upload %s: resume asked at byte %u with check %u", name.label.c_str(), size, check);
    // compare_upload uses this as the offset in the expected file. It must be set after upload has
    // cleared run_.
    run_.resume_at = size;
}

void Host::upload_resume_refused(const TransferName& name) {
    report("upload %s: the agent refuses to resume (Fr)", name.label.c_str());
}

void Host::upload_restarted(const TransferName& name) {
    report("upload %s: the agent starts again from byte 0 (Tf)", name.label.c_str());
}

void Host::upload_info(const TransferName& name, const AgentFileInfo& i) {
    report("upload %s: TI type %c, size %lld, zone %lld, created %lld %lld, name '%s'%s",
           name.label.c_str(), i.data_type != 0 ? i.data_type : '?', static_cast<long long>(i.size),
           static_cast<long long>(i.zone_min), static_cast<long long>(i.created_date),
           static_cast<long long>(i.created_seconds), printable(i.name).c_str(),
           i.malformed ? " (malformed)" : "");
}

void Host::upload_done(const TransferName& name, int64_t received, long packets, bool resumed,
                       int64_t resumed_at) {
    report("upload %s: %lld bytes received in %ld data packets%s", name.label.c_str(),
           static_cast<long long>(received), packets,
           resumed ? (" after byte " + std::to_string(resumed_at)).c_str() : "");
}

void Host::file_error(const TransferName& name, std::string_view what) {
    report("%s: %.*s error on %s", upload_count_ > 0 ? "upload" : "download",
           static_cast<int>(what.size()), what.data(), name.label.c_str());
    set_fault(EXIT_SETUP);
}

// ---- actions ----

Host::Outcome Host::outcome_of(HostOutcome o) {
    // lost and closed set no fault here: run_actions adds EXIT_PROTOCOL if the line is still open.
    // The switch has no default, so a compiler can warn about a value that has no case.
    switch (o) {
        case HostOutcome::done:
            return Outcome::done;
        case HostOutcome::agent_failed:
            return Outcome::agent_failed;
        case HostOutcome::stopped:
            return Outcome::done;
        case HostOutcome::local_failure:
            set_fault(EXIT_SETUP);
            return Outcome::lost;
        case HostOutcome::protocol:
            set_fault(EXIT_PROTOCOL);
            return Outcome::lost;
        case HostOutcome::lost:
        case HostOutcome::closed:
            return Outcome::lost;
    }
    return Outcome::lost;
}

Host::Outcome Host::send_simple(const std::string& payload) {
    // Unlike outcome_of this records no fault, so a lost packet gets its code from run_actions.
    const HostOutcome o = host_send_simple(session_, payload);
    if (o == HostOutcome::done) return Outcome::done;
    if (o == HostOutcome::agent_failed) return Outcome::agent_failed;
    return Outcome::lost;
}

// The failure packet of --fail-after: the agent, once it has it, is done.
Host::Outcome Host::send_failure() {
    const Outcome o = send_simple("F" + o_.fail_text);
    // A delivered failure packet ends the script, so success is turned into agent_failed.
    // run_actions then carries out only the raw and hangup actions that are left.
    return o == Outcome::done ? Outcome::agent_failed : o;
}

Host::Outcome Host::download(const Action& a) {
    File in(std::fopen(a.file.c_str(), "rb"));
    struct stat st {};
    // The stream is tested first because fileno must not be given a null pointer. fstat works on
    // the descriptor, so nothing has been read from the stream before setvbuf, which must come
    // before other operations on it.
    if (!in || fstat(fileno(in.get()), &st) != 0) {
        report("download: cannot read %s", a.file.c_str());
        set_fault(EXIT_SETUP);
        return Outcome::lost;
    }
    // Read in large pieces, so that the host's own file adds little to what a transfer costs.
    std::setvbuf(in.get(), stream_buffer_.get(), _IOFBF, STREAM_BUFFER_SIZE);
    DownloadPlan plan;
    plan.name = {a.name, a.name};
    plan.file = in.get();
    plan.size = static_cast<int64_t>(st.st_size);
    // Without a TI type the command is sent as type 'B' and no file information goes with it.
    plan.command_type = o_.ti_type != 0 ? o_.ti_type : 'B';
    plan.send_info = o_.ti_type != 0;
    plan.info_type = o_.ti_type;
    plan.zone_min = o_.ti_zone_min;
    plan.date = o_.ti_date;
    plan.seconds = o_.ti_seconds;
    // Without a date given, the file's modification time in local time is used.
    if (!o_.ti_date_given) {
        tm lt{};
        localtime_r(&st.st_mtime, &lt);
        // The decimal digits read as year, month and day. tm_year counts from 1900 and tm_mon from
        // 0, hence the two corrections.
        plan.date =
            static_cast<uint32_t>((lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday);
        // Seconds since midnight: 14:30:10 gives 50400 + 1800 + 10 = 52210.
        plan.seconds = static_cast<uint32_t>(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);
    }
    TransferStats stats;
    const HostOutcome o = host_download(session_, plan, stats);
    // This must be tested before outcome_of, which maps stopped to done and would leave the
    // failure packet unsent.
    if (o == HostOutcome::stopped) {
        report("download %s: failure packet sent after %ld data packets", a.name.c_str(),
               stopped_after_);
        return send_failure();
    }
    return outcome_of(o);
}

// Where the uploaded bytes go: --save's path (PATH.2, PATH.3 for later uploads) or a temporary
// file.
File Host::open_upload_sink() {
    const std::string path =
        upload_count_ == 1 ? o_.save_path : o_.save_path + "." + std::to_string(upload_count_);
    // The file is opened for reading as well as writing because compare_upload reads it back. With
    // no save path the temporary file goes away when it is closed.
    File f(o_.save_path.empty() ? std::tmpfile() : std::fopen(path.c_str(), "w+b"));
    // The buffer is the one download uses. That works because each stream is local to its action
    // and is closed before the next action gives the buffer to another.
    if (f) std::setvbuf(f.get(), stream_buffer_.get(), _IOFBF, STREAM_BUFFER_SIZE);
    return f;
}

Host::Outcome Host::upload(const Action& a) {
    // Counted before the sink is opened, since the file name depends on it: the first upload gets
    // the plain path, the second the path with ".2".
    ++upload_count_;
    File sink = open_upload_sink();
    if (!sink) {
        report("upload: cannot make a file for the received bytes");
        set_fault(EXIT_SETUP);
        return Outcome::lost;
    }
    // Clears the offsets of an earlier upload, which would otherwise make the comparison start at
    // the wrong byte.
    run_ = UploadRun{};
    UploadPlan plan;
    plan.name = {a.name, a.name};
    plan.resume = a.kind != ActionKind::upload;
    plan.size = a.size;
    plan.check = a.check;
    // Declared outside the block so that the file stays open while host_upload uses the plain
    // pointer in the plan.
    File partial;
    if (a.kind == ActionKind::upload_resume_from) {
        // The partial file's bytes go in front of the received ones.
        partial.reset(std::fopen(a.file.c_str(), "rb"));
        if (!partial) {
            report("upload: cannot read %s", a.file.c_str());
            set_fault(EXIT_SETUP);
            return Outcome::lost;
        }
        char buf[65536];
        size_t m = 0;
        while ((m = std::fread(buf, 1, sizeof buf, partial.get())) > 0) {
            std::fwrite(buf, 1, m, sink.get());
            // A prefix above zero tells compare_upload that the sink holds the file from byte 0,
            // not only the part received after the resume.
            run_.prefix += static_cast<int64_t>(m);
        }
        plan.partial = partial.get();
    }
    // Assumed resumed until the agent starts again from byte 0, when FileSink::restart clears it.
    run_.resumed = plan.resume;
    FileSink to_file(sink.get(), run_.prefix, run_.resumed);
    TransferStats stats;
    const HostOutcome o = host_upload(session_, plan, to_file, stats);
    // Checked whatever the outcome, so a sink that could not be emptied gives EXIT_SETUP even
    // after a complete transfer.
    if (to_file.failed) set_fault(EXIT_SETUP);
    if (o != HostOutcome::done) return outcome_of(o);
    std::fflush(sink.get());
    if (!a.expected.empty()) compare_upload(a, sink.get());
    return Outcome::done;
}

// The received bytes against --upload's EXPECTED file (from the resume offset, unless the
// partial file's own bytes were put in front).
void Host::compare_upload(const Action& a, std::FILE* sink) {
    int64_t got = 0;
    int64_t want = 0;
    // After a resume with nothing put in front, the sink holds only the tail, so the expected file
    // is read from the resume offset. In the other cases both are read from byte 0.
    const int64_t skip = run_.resumed && run_.prefix == 0 ? run_.resume_at : 0;
    const int64_t diff = compare_files(sink, a.expected, skip, got, want);
    if (diff >= 0) {
        // skip is added to name the place in the whole file: resumed at 4096 with a difference at
        // 10, the report says 4106. The two sizes count only the bytes compared.
        report("upload %s: DIFFERS from %s at byte %lld (%lld bytes against %lld)", a.name.c_str(),
               a.expected.c_str(), static_cast<long long>(diff + skip), static_cast<long long>(got),
               static_cast<long long>(want));
        set_fault(EXIT_MISMATCH);
    } else {
        report("upload %s: same as %s", a.name.c_str(), a.expected.c_str());
    }
}

Host::Outcome Host::run_action(const Action& a) {
    HostLink& l = session_.link;
    switch (a.kind) {
        case ActionKind::download:
            return download(a);
        case ActionKind::upload:
        case ActionKind::upload_resume:
        case ActionKind::upload_resume_from:
            return upload(a);
        case ActionKind::failure: {
            // substr(1) leaves out the type letter. It throws on an empty string, so the action
            // must hold at least that letter.
            report("failure packet sent: %s", printable(a.bytes.substr(1)).c_str());
            const Outcome o = send_simple(a.bytes);
            return o == Outcome::done ? Outcome::agent_failed : o;
        }
        case ActionKind::packet: {
            const Outcome o = send_simple(a.bytes);
            report("packet '%s': %s", printable(a.bytes).c_str(),
                   o == Outcome::done           ? "acknowledged"
                   : o == Outcome::agent_failed ? "refused"
                                                : "lost");
            // A refused packet is a valid result of this action, and the script goes on. Only a
            // lost one ends it.
            return o == Outcome::lost ? o : Outcome::done;
        }
        case ActionKind::raw:
            link_send_raw(l, a.bytes);
            return Outcome::done;
        case ActionKind::abort:
            link_send_raw(l, std::string(4, static_cast<char>(DLE)));
            report("four-DLE abort sent");
            l.silent = true;
            return Outcome::agent_failed;
        case ActionKind::silence:
            report("silent from here on");
            l.silent = true;
            // agent_failed here means that the script has ended as planned. A later raw or hangup
            // action still runs, and no fault is set.
            return Outcome::agent_failed;
        case ActionKind::hangup:
            // Flushed first, so that what was sent before is not cut off by the hang-up.
            line_.flush(host_now_ms() + 10000);
            report("hanging up");
            line_.hang_up();
            return Outcome::agent_failed;
        case ActionKind::endless_subnegotiation:
            send_endless_subnegotiation(a.size);
            return Outcome::done;
        case ActionKind::exchange:
            return exchange_again(a);
        case ActionKind::telnet_requests:
            send_telnet_requests(a.size);
            return Outcome::done;
        case ActionKind::stop_reading:
            report("reading nothing for %u s", a.size);
            // Widened before the multiplication, because in 32 bits the product would overflow
            // from 4294968 s on. The call sets a time and the script goes straight on with its
            // next action.
            line_.stop_reading(host_now_ms() + static_cast<int64_t>(a.size) * 1000);
            return Outcome::done;
    }
    return Outcome::lost;
}

// --endless-subnegotiation: a subnegotiation (TERMINAL-TYPE IS) whose IAC SE never comes, then
// text. A peer that caps it reads the rest as the host's text again.
void Host::send_endless_subnegotiation(uint32_t text_bytes) {
    const std::string opening = {static_cast<char>(telnet::IAC), static_cast<char>(telnet::SB), 24,
                                 1};
    line_.send_command(opening + std::string(text_bytes, 'x'));
    report("subnegotiation with %u bytes and no end sent", text_bytes);
}

// --exchange: ENQ again, so that a new exchange starts (block 512, the checksum, no window), and
// the '+' offer of the action unless it is empty. The session's start is this exchange from now
// on, so that a start again after the agent lost it is this one too.
Host::Outcome Host::exchange_again(const Action& a) {
    report("a new exchange: ENQ%s", a.bytes.empty() ? ", no '+' offer" : " and a '+' offer");
    StartSettings& st = session_.start;
    // Changed in the session itself, so these settings replace the ones the constructor took from
    // the options.
    st.identify = false;
    st.texts.clear();
    st.plus = !a.bytes.empty();
    st.offer.assign(a.bytes.begin(), a.bytes.end());
    // A start that does not open is lost, so run_actions gives up and marks a protocol fault if
    // the line is still open.
    if (host_start(session_) != StartResult::open) return Outcome::lost;
    if (!st.plus) return Outcome::done;
    return host_offer(session_) == StartResult::open ? Outcome::done : Outcome::lost;
}

// --telnet-requests: TERMINAL-TYPE asked for again and again; the agent refuses each (IAC WONT 24),
// and every refusal must come whole (report_counts checks).
void Host::send_telnet_requests(uint32_t count) {
    std::string requests;
    // Three bytes for each request, IAC DO 24, so the string grows without being moved.
    requests.reserve(3 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i)
        requests += {static_cast<char>(telnet::IAC), static_cast<char>(telnet::DO), 24};
    line_.send_command(requests);
    // Added up over the actions, because report_counts compares it with the total of refusals seen
    // on the line.
    telnet_requests_ += count;
    report("%u telnet requests to refuse sent", count);
}

// Answers what still comes (failure packets, enquiries) until the agent exits; with --flood,
// sends its bytes meanwhile, whatever the agent does.
void Host::serve_until_exit() {
    HostLink& l = session_.link;
    // INT64_MAX switches the flood off: it is never the smaller time below, and the clock does not
    // reach it.
    int64_t next_flood_ms = o_.flood_ms > 0 ? host_now_ms() : INT64_MAX;
    long floods = 0;
    for (;;) {
        // Waits for an event for at most a second, or less when a flood is due sooner.
        const int64_t until = std::min(host_now_ms() + 1000, next_flood_ms);
        FrameEvent ev = FrameEvent::none;
        const int r = link_next_event(l, until, ev);
        if (r == LINE_CLOSED) break;
        // Done before the time-out is looked at, since a wait cut short for the flood ends as a
        // time-out.
        if (host_now_ms() >= next_flood_ms) {
            line_.send(o_.flood_bytes);
            ++floods;
            // Advancing by the interval, not from the present time, keeps the rate after a delay.
            // With 100 ms, a flood due at 1000 and the clock at 1350, four sends follow in
            // successive rounds.
            next_flood_ms += o_.flood_ms;
        }
        if (r == LINE_TIMEOUT) continue;
        bool progress = false;
        (void)link_handle(l, ev, progress);
        if (l.pending) {
            const AgentPacket p = link_take_packet(l);
            // A failure packet is taken but gets no acknowledgement from this line. Others are
            // acknowledged so that the agent can go on to its exit.
            if (p.type() != 'F') link_send_ack(l, p.seq, false);
        }
    }
    if (floods > 0) report("flood: %ld sends of %zu bytes", floods, o_.flood_bytes.size());
}

void Host::report_line_faults() {
    if (damage_threshold_ > 0)
        report("noisy line: %g %% of the data packets damaged both ways (seed %llu)",
               o_.damage_percent, static_cast<unsigned long long>(o_.seed));
    for (size_t b = 0; b < o_.alter.size(); ++b) {
        // The table gives, for each byte value, what it becomes. An entry equal to its index
        // changes nothing, a negative one removes the byte, and another value replaces it.
        if (o_.alter[b] == static_cast<int16_t>(b)) continue;
        if (o_.alter[b] < 0) {
            report("the line eats every 0x%02zx from the agent", b);
        } else {
            report("the line turns every 0x%02zx from the agent into 0x%02x", b,
                   static_cast<unsigned>(o_.alter[b]));
        }
    }
    if (o_.stop_acks_after == 0) report("the host acknowledges nothing");
    if (o_.flip_rate > 0)
        report("noisy line: a bit flipped in %g of the bytes both ways (seed %llu)", o_.flip_rate,
               static_cast<unsigned long long>(o_.seed));
}

// ENQ and the agent's answer, the identification, the host's texts and the '+' offer; false when
// the exchange cannot go on, with gave_up set when the host should hang up so that the agent
// ends too.
bool Host::open_exchange(bool& gave_up) {
    const StartResult start = host_start(session_);
    if (start != StartResult::open) {
        // Hanging up makes sense only on a line that is still open, so gave_up is left false when
        // it has closed.
        gave_up = !line_.closed();
        return false;
    }
    // A failed identification ends the exchange without gave_up, so run does not hang up for it.
    if (o_.identify && host_identify(session_) != StartResult::open) return false;
    for (const auto& t : o_.texts) link_send_raw(session_.link, t);
    // Without a '+' offer the exchange is open as soon as the texts are out.
    if (!o_.plus) return true;
    const StartResult r = host_offer(session_);
    if (r == StartResult::open) return true;
    // Only silence sets a fault and asks for a hang-up here. Other results just end the exchange.
    if (r == StartResult::no_answer) {
        set_fault(EXIT_PROTOCOL);
        gave_up = !line_.closed();
    }
    return false;
}

// The scripted actions in order; false when one ended the exchange.
bool Host::run_actions(bool& gave_up) {
    for (size_t i = 0; i < o_.actions.size(); ++i) {
        const Outcome out = run_action(o_.actions[i]);
        if (out == Outcome::lost) {
            gave_up = !line_.closed();
            // A more exact fault set by the action itself is kept, as set_fault ignores later
            // codes. On a closed line none is added, so the agent's exit code can decide.
            if (gave_up) set_fault(EXIT_PROTOCOL);
            return false;
        }
        if (out == Outcome::agent_failed) {
            for (size_t j = i + 1; j < o_.actions.size(); ++j) {
                const ActionKind k = o_.actions[j].kind;
                // What a script does after its failure or silence still happens: the line only.
                if (k == ActionKind::hangup || k == ActionKind::raw) run_action(o_.actions[j]);
            }
            return false;
        }
    }
    return true;
}

void Host::report_counts() {
    // Must run after serve_until_exit, which takes in refusals that are still on their way, and
    // before run looks at fault_, which a shortfall sets.
    if (telnet_requests_ > 0) {
        const long refused = line_.terminal_type_refusals();
        report("telnet: %ld requests to refuse, %ld refusals came whole", telnet_requests_,
               refused);
        if (refused != telnet_requests_) set_fault(EXIT_PROTOCOL);
    }
    const HostCounts& c = session_.link.counts;
    report(
        "counts: data packets sent %ld, packets received %ld, acks sent %ld, NAKs sent %ld, NAKs "
        "received %ld, "
        "ENQs sent %ld, ENQs answered %ld, packets resent %ld",
        c.data_sent, c.packets_received, c.acks_sent, c.naks_sent, c.naks_received, c.enqs_sent,
        c.enqs_answered, c.resends);
    const long altered = line_.bytes_altered();
    const long eaten = line_.bytes_eaten();
    // Printed only when there is noise or a fault to show, so an ordinary run gives just the line
    // of counts above.
    if (damage_threshold_ > 0 || altered > 0 || eaten > 0 || c.acks_withheld > 0 ||
        c.packets_ignored > 0)
        report(
            "line faults: data packets damaged sent %ld, received %ld; bytes altered %ld, eaten "
            "%ld; acks withheld %ld, packets ignored %ld",
            damaged_sent_, damaged_received_, altered, eaten, c.acks_withheld, c.packets_ignored);
    if (o_.flip_rate > 0)
        report(
            "line bytes: sent %llu, received %llu; bits flipped %ld; resend rounds %ld, late NAKs "
            "%ld",
            static_cast<unsigned long long>(line_.bytes_sent()),
            static_cast<unsigned long long>(line_.bytes_received()), line_.bits_flipped(), c.rounds,
            c.late_naks);
}

int Host::run() {
    report_line_faults();
    // The time limit covers opening, actions and serving together, and is counted from here.
    session_.link.settings.deadline_ms = host_now_ms() + o_.max_s * 1000;
    bool gave_up = false;
    // The actions are skipped if the exchange did not open. gave_up may come from either step.
    const bool go_on = open_exchange(gave_up) && run_actions(gave_up);
    line_.flush(host_now_ms() + 10000);
    // An agent that has already exited counts too, since its exit status still has to be
    // collected.
    const bool has_agent = line_.agent_running() || line_.agent_exited();
    bool expired = session_.link.expired;
    if (has_agent) {
        // After giving up, the hang-up is what lets a waiting agent end. A host that was told to
        // be silent leaves the line as it is.
        if (gave_up && !session_.link.silent) line_.hang_up();
        serve_until_exit();
        // Read again, because the limit may have run out while serving.
        expired = session_.link.expired;
        // After the line closes the agent has 10 s to exit. One that does not is killed, and the
        // run counts as out of time.
        if (expired || !line_.wait_agent(host_now_ms() + 10000)) {
            report("time limit reached: the agent is stopped");
            line_.kill_agent();
            expired = true;
        }
    }
    report_counts();
    if (!has_agent) {
        if (expired) return EXIT_TIME_LIMIT;
        if (fault_ != 0) return fault_;
        // With no agent process there is no exit code to pass on, so the result rests on whether
        // the script ran through.
        return go_on ? 0 : EXIT_PROTOCOL;
    }
    const int kept = line_.line_settings_kept();
    // A negative value means there is no result to report.
    if (kept >= 0)
        report(kept == 1 ? "line settings as given" : "line settings changed by the agent");
    const int status = line_.agent_status();
    // Stays the result when the agent did not exit by itself, as after a signal.
    int agent_code = EXIT_AGENT_SIGNAL;
    if (WIFEXITED(status)) {
        agent_code = WEXITSTATUS(status);
        report("agent exit code %d", agent_code);
    } else if (WIFSIGNALED(status)) {
        report("agent killed by signal %d", WTERMSIG(status));
    }
    // The order is the priority: the time limit, then the host's first fault, then the agent's own
    // code. An agent that exits with 0 therefore does not hide a mismatch found here.
    if (expired) return EXIT_TIME_LIMIT;
    if (fault_ != 0) return fault_;
    return agent_code;
}

}  // namespace bphost
