#include "host.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>

#include "codec/control_codes.h"

namespace bphost {

namespace {

constexpr char IDENTIFICATION[] = "#XXX,CA,RU7r,PB,+";  // with its NUL: 18 bytes

std::string printable(const std::string& bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

void put_number(std::string& out, int64_t v) {
    out += std::to_string(v);
    out.push_back(' ');
}

// Reads decimal numbers as the agent writes them: optional spaces, an optional '-', digits.
struct NumberCursor {
    const std::string& s;
    size_t pos;
    bool error = false;
    int64_t next() {
        while (pos < s.size() && s[pos] == ' ') ++pos;
        bool minus = false;
        if (pos < s.size() && s[pos] == '-') {
            minus = true;
            ++pos;
        }
        const size_t start = pos;
        int64_t v = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
        if (pos == start) error = true;
        while (pos < s.size() && s[pos] == ' ') ++pos;
        return minus ? -v : v;
    }
};

// The check over the first count bytes of a file (all of it when count is -1); -1 when the file
// has fewer bytes or cannot be read.
int64_t check_over_file(const std::string& path, int64_t count, CheckMethod method,
                        CheckState& check) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return -1;
    CheckState c;
    c.method = method;
    int64_t done = 0;
    uint8_t buf[65536];
    while (count < 0 || done < count) {
        size_t want = sizeof buf;
        if (count >= 0 && static_cast<int64_t>(want) > count - done)
            want = static_cast<size_t>(count - done);
        const size_t n = std::fread(buf, 1, want, f.get());
        if (n == 0) break;
        size_t i = 0;
        if (done == 0) {
            check_start(c, buf[0]);
            i = 1;
        }
        check_over(c, buf + i, static_cast<uint32_t>(n - i));
        done += static_cast<int64_t>(n);
    }
    if (std::ferror(f.get()) || (count >= 0 && done < count)) return -1;
    check = c;
    return done;
}

// First offset where the two files differ, or -1 when they are the same; skip bytes of b first.
int64_t compare_files(std::FILE* a, const std::string& b_path, int64_t skip, int64_t& a_size,
                      int64_t& b_size) {
    File b(std::fopen(b_path.c_str(), "rb"));
    a_size = 0;
    b_size = 0;
    if (!b) return 0;
    if (skip > 0 && std::fseek(b.get(), static_cast<long>(skip), SEEK_SET) != 0) return 0;
    std::rewind(a);
    uint8_t x[65536];
    uint8_t y[65536];
    int64_t first_diff = -1;
    for (;;) {
        const size_t n = std::fread(x, 1, sizeof x, a);
        const size_t m = std::fread(y, 1, sizeof y, b.get());
        if (first_diff < 0) {
            const size_t k = n < m ? n : m;
            for (size_t i = 0; i < k; ++i) {
                if (x[i] != y[i]) {
                    first_diff = a_size + static_cast<int64_t>(i);
                    break;
                }
            }
            if (first_diff < 0 && n != m) first_diff = a_size + static_cast<int64_t>(k);
        }
        a_size += static_cast<int64_t>(n);
        b_size += static_cast<int64_t>(m);
        if (n == 0 && m == 0) break;
    }
    return first_diff;
}

}  // namespace

Host::Host(const HostOptions& options, Line& line)
    : o_(options),
      line_(line),
      reader_(link_.method, link_.quote, rx_bytes_.data(), rx_bytes_.size()),
      line_unaltered_(options.alter == unaltered_bytes()) {
    quote_preset(link_.quote, 1);
    if (options.corrupt_rx > 0) reader_.spoil_nth = static_cast<uint32_t>(options.corrupt_rx);
    random_ = options.seed * 6364136223846793005ULL + 1442695040888963407ULL;
    tx_noise_ = (options.seed ^ 0x7478ULL) * 0x9E3779B97F4A7C15ULL + 1;
    rx_noise_ = (options.seed ^ 0x7278ULL) * 0x9E3779B97F4A7C15ULL + 1;
    damage_threshold_ =
        static_cast<uint64_t>(std::llround(options.damage_percent / 100.0 * 4294967296.0));
}

namespace {

bool is_data_packet(const std::string& payload) {
    return !payload.empty() && payload[0] == 'N';
}

uint32_t next_random(uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 32);
}

}  // namespace

void Host::report(const char* fmt, ...) {
    std::fputs("bphost: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void Host::detail(const char* fmt, ...) {
    if (!o_.verbose) return;
    std::fputs("bphost: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void Host::set_fault(int code) {
    if (fault_ == 0) fault_ = code;
}

int64_t Host::timeout_deadline() const {
    return Line::now_ms() + o_.timeout_s * 1000;
}

// ---- link ----

void Host::send_raw(const std::string& bytes) {
    if (!silent_) line_.send(bytes);
}

void Host::send_ack(int seq, bool primary) {
    if (silent_) return;
    if (acks_stopped()) {
        ++acks_withheld_;
        detail("ack %d withheld: the host acknowledges nothing more", seq);
        return;
    }
    if (primary) {
        ++acks_sent_;
        if (acks_sent_ == o_.drop_ack) {
            report("acknowledgement %ld (of packet %d) dropped on purpose", acks_sent_, seq);
            return;
        }
    }
    detail("ack %d", seq);
    line_.send(std::string{static_cast<char>(DLE), static_cast<char>('0' + seq)});
    last_ack_digit_ = seq;
    if (primary && acks_sent_ == o_.stop_acks_after)
        report("acknowledgement %ld (of packet %d) is the last one: none from here on", acks_sent_,
               seq);
}

void Host::answer_enq() {
    if (silent_) return;
    ++enqs_answered_;
    int digit = outstanding() > 0 ? last_acked_ : seq_;
    // A host that stopped acknowledging still says where it stood when it stopped.
    if (acks_stopped() && outstanding() == 0) digit = last_ack_digit_;
    detail("ENQ from the agent, answered with %d", digit);
    line_.send(std::string{static_cast<char>(DLE), static_cast<char>('0' + digit)});
}

bool Host::noise_hits(uint64_t& state) {
    return damage_threshold_ > 0 && next_random(state) < damage_threshold_;
}

// One bit of one packet or check byte. Each of the four checks catches every such flip (the B
// checksum is a sum modulo 255 of the bytes weighted by powers of two, and a CRC catches any
// single-bit error), so noise never lets a damaged packet through for no fault of the agent's.
FrameDamage Host::choose_damage(const std::string& payload) {
    const auto span = static_cast<uint32_t>(payload.size()) +
                      static_cast<uint32_t>(check_byte_count(link_.method));
    FrameDamage damage;
    damage.at = next_random(tx_noise_) % span;
    damage.mask = static_cast<uint8_t>(1u << (next_random(tx_noise_) % 8));
    return damage;
}

void Host::transmit(int seq, bool first, bool data) {
    const std::string& payload = slots_[static_cast<size_t>(seq)];
    FrameDamage damage;
    if (is_data_packet(payload) && noise_hits(tx_noise_)) {
        damage = choose_damage(payload);
        ++damaged_sent_;
        detail("data packet (seq %d%s) damaged by the line: byte %lld xor 0x%02x", seq,
               first ? "" : ", resent", static_cast<long long>(damage.at), damage.mask);
    }
    if (first && data && data_sent_ == o_.corrupt_packet) {
        random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
        damage.at = static_cast<int64_t>((random_ >> 33) % payload.size());
        damage.mask = 0x01;
        report("data packet %ld (seq %d): byte %lld corrupted on purpose", data_sent_, seq,
               static_cast<long long>(damage.at));
    }
    if (first && data && data_sent_ == o_.drop_packet) {
        report("data packet %ld (seq %d) not sent on purpose", data_sent_, seq);
        return;
    }
    std::string out;
    frame_append(out, seq, payload, link_.method, link_.quote, damage);
    if (first && data && data_sent_ == o_.duplicate) {
        report("data packet %ld (seq %d) sent twice on purpose", data_sent_, seq);
        frame_append(out, seq, payload, link_.method, link_.quote);
    }
    // Only asked for: the printable form costs more than the framing.
    if (o_.verbose)
        detail("send %d '%s' (%zu bytes)%s", seq, printable(payload.substr(0, 24)).c_str(),
               payload.size(), first ? "" : " again");
    send_raw(out);
}

void Host::resend() {
    for (int s = (last_acked_ + 1) % 10, n = outstanding(); n > 0; s = (s + 1) % 10, --n) {
        ++resends_;
        transmit(s, false, false);
    }
}

int Host::send_packet(const std::string& payload, bool data) {
    const int r = wait_for(Goal::room);
    if (r != 0) return r;
    seq_ = (seq_ + 1) % 10;
    slots_[static_cast<size_t>(seq_)] = payload;
    if (data) ++data_sent_;
    transmit(seq_, true, data);
    return 0;
}

int Host::next_event(int64_t deadline_ms, FrameEvent& ev) {
    for (;;) {
        // A data packet's plain bytes, nearly all of it, go in runs while the line alters none.
        if (line_unaltered_ && reader_.state == FrameState::body)
            line_.take(frame_decode_plain(reader_, line_.ready(), line_.ready_count()));
        int64_t until = deadline_ms;
        if (run_deadline_ms_ > 0 && run_deadline_ms_ < until) until = run_deadline_ms_;
        const int c = get_byte(until);
        if (c == LINE_CLOSED) return LINE_CLOSED;
        if (c == LINE_TIMEOUT) {
            if (run_deadline_ms_ > 0 && Line::now_ms() >= run_deadline_ms_) {
                expired_ = true;
                return LINE_CLOSED;
            }
            ev = frame_give_up(reader_);
            if (ev != FrameEvent::none) return 0;
            return LINE_TIMEOUT;
        }
        ev = frame_decode(reader_, static_cast<uint8_t>(c));
        if (ev != FrameEvent::none) {
            last_byte_ = static_cast<uint8_t>(c);
            return 0;
        }
    }
}

void Host::on_ack(int digit, bool& progress) {
    if (skip_next_ack_) {
        skip_next_ack_ = false;
        detail("the digit %d of a late ENQ reply ignored", digit);
        return;
    }
    const int out = outstanding();
    if (out == 0) {
        detail("ack %d with nothing outstanding", digit);
        return;
    }
    const int dist = (digit - last_acked_ + 10) % 10;
    if (dist >= 1 && dist <= out) {
        last_acked_ = digit;
        progress = true;
        detail("agent acknowledged %d", digit);
        if (recovering_) {
            recovering_ = false;
            resend();
        }
    } else if (dist == 0 && recovering_) {
        recovering_ = false;
        resend();
    } else {
        detail("ack %d outside the window (%d..%d)", digit, (last_acked_ + 1) % 10, seq_);
    }
}

void Host::on_packet(const Packet& p, bool& progress) {
    ++packets_received_;
    const char type = p.data.empty() ? '\0' : p.data[0];
    const int expected = (seq_ + 1) % 10;
    if (type == 'F') {
        // Taken whatever its number: the agent sends its failure under its current number.
        report("failure from agent: %s", printable(p.data.substr(1)).c_str());
        send_ack(p.seq, false);
        if (p.seq == expected) seq_ = p.seq;
        last_acked_ = seq_;
        recovering_ = false;
        progress = true;
        packets_.push_back(p);
        return;
    }
    if (p.seq == expected) {
        seq_ = p.seq;
        last_acked_ = seq_;
        gap_ = false;
        recovering_ = false;
        progress = true;
        if (o_.verbose)
            detail("packet %d '%s' (%zu bytes)", p.seq, printable(p.data.substr(0, 24)).c_str(),
                   p.data.size());
        packets_.push_back(p);
        return;
    }
    const int back = (seq_ - p.seq + 10) % 10;
    if (back <= 5) {
        detail("packet %d again: acknowledged with %d", p.seq, seq_);
        send_ack(seq_, false);
        return;
    }
    detail("packet %d out of sequence (expected %d)", p.seq, expected);
    if (!gap_ && !silent_) {
        ++naks_sent_;
        send_raw(std::string(1, static_cast<char>(NAK)));
    }
    gap_ = true;
}

void Host::refuse(int seq, const char* why) {
    detail("bad packet (seq %d): %s", seq, why);
    if (!silent_) {
        ++naks_sent_;
        send_raw(std::string(1, static_cast<char>(NAK)));
    }
    gap_ = true;
}

void Host::handle(FrameEvent ev, bool& progress) {
    switch (ev) {
        case FrameEvent::none:
            break;
        case FrameEvent::packet: {
            const char type = reader_.length > 0 ? static_cast<char>(rx_bytes_[0]) : '\0';
            if (acks_stopped() && type != 'F') {
                ++packets_ignored_;
                detail("packet %d ignored: the host takes nothing more", reader_.seq);
            } else if (type == 'N' && noise_hits(rx_noise_)) {
                ++damaged_received_;
                refuse(reader_.seq, "damaged by the line");
            } else {
                const Packet p{
                    reader_.seq,
                    std::string(reinterpret_cast<const char*>(rx_bytes_.data()), reader_.length)};
                on_packet(p, progress);
            }
            break;
        }
        case FrameEvent::bad_packet:
            if (acks_stopped()) {
                ++packets_ignored_;
                detail("bad packet (seq %d) ignored: the host takes nothing more", reader_.seq);
            } else {
                refuse(reader_.seq, frame_refusal(reader_));
            }
            break;
        case FrameEvent::ack:
            on_ack(reader_.seq, progress);
            break;
        case FrameEvent::nak:
            ++naks_received_;
            detail("NAK from the agent");
            if (outstanding() > 0 && !recovering_ && !silent_) {
                ++enqs_sent_;
                recovering_ = true;
                send_raw(std::string(1, static_cast<char>(ENQ)));
            }
            break;
        case FrameEvent::enq:
            answer_enq();
            break;
        case FrameEvent::enq_reply:
            detail("a late reply to ENQ");
            skip_next_ack_ = true;
            break;
        case FrameEvent::keep_alive:
            detail("keep-alive");
            break;
        case FrameEvent::stray:
            detail("stray byte 0x%02x", last_byte_);
            break;
    }
}

int Host::wait_for(Goal goal) {
    long retries = 0;
    int64_t deadline = timeout_deadline();
    for (;;) {
        if (goal == Goal::packet && !packets_.empty()) return 1;
        if (goal != Goal::packet && !packets_.empty()) return 1;
        if (goal == Goal::room && outstanding() <= window_) return 0;
        if (goal == Goal::all_acked && outstanding() == 0) return 0;
        FrameEvent ev = FrameEvent::none;
        const int r = next_event(deadline, ev);
        if (r == LINE_CLOSED) return -2;
        if (r == LINE_TIMEOUT && acks_stopped()) {
            // Stuck: it neither asks nor gives up, and waits for the agent to end.
            deadline = timeout_deadline();
            continue;
        }
        if (r == LINE_TIMEOUT) {
            if (++retries > o_.retries) {
                report("the agent does not answer: giving up after %ld time-outs", retries - 1);
                return -1;
            }
            if (outstanding() > 0) {
                detail("time-out waiting for acknowledgements: ENQ");
                ++enqs_sent_;
                recovering_ = true;
                send_raw(std::string(1, static_cast<char>(ENQ)));
            } else {
                detail("time-out waiting for a packet: NAK");
                ++naks_sent_;
                send_raw(std::string(1, static_cast<char>(NAK)));
            }
            deadline = timeout_deadline();
            continue;
        }
        bool progress = false;
        handle(ev, progress);
        if (ev != FrameEvent::stray) deadline = timeout_deadline();
        if (progress) retries = 0;
    }
}

Packet Host::take_packet() {
    Packet p = std::move(packets_.front());
    packets_.pop_front();
    return p;
}

// ---- the start ----

int Host::start() {
    for (int i = 0; i < o_.enq_count; ++i) send_raw(std::string(1, static_cast<char>(ENQ)));
    long retries = 0;
    bool reply_begun = false;
    int64_t deadline = timeout_deadline();
    for (;;) {
        FrameEvent ev = FrameEvent::none;
        const int r = next_event(deadline, ev);
        if (r == LINE_CLOSED) {
            report("the line closed before the agent answered ENQ");
            return -1;
        }
        if (r == LINE_TIMEOUT) {
            if (o_.enq_count == 0 || ++retries > o_.retries) {
                report("no answer to ENQ");
                set_fault(EXIT_PROTOCOL);
                return -1;
            }
            send_raw(std::string(1, static_cast<char>(ENQ)));
            deadline = timeout_deadline();
            continue;
        }
        if (ev == FrameEvent::enq_reply) {
            reply_begun = true;
        } else if (ev == FrameEvent::ack && reply_begun) {
            break;
        } else if (ev == FrameEvent::enq) {
            answer_enq();
        } else {
            detail("before the ENQ reply: %s", to_string(ev));
        }
    }
    report("ENQ answered");
    seq_ = 0;
    last_acked_ = 0;
    link_.method = 0;
    quote_preset(link_.quote, 1);
    block_ = 512;
    window_ = 0;
    return 0;
}

int Host::identify() {
    send_raw(std::string{static_cast<char>(SUB), 'I'});
    const int64_t deadline = timeout_deadline();
    std::string got;
    bool begun = false;
    for (;;) {
        const int c = get_byte(deadline);
        if (c < 0) {
            report("identification: no complete reply (got '%s')", printable(got).c_str());
            set_fault(EXIT_MISMATCH);
            return c == LINE_CLOSED ? -1 : 0;
        }
        if (!begun) {
            if (c != '#') {
                // A late reply to ENQ may come first; its digit is not an acknowledgement.
                const FrameEvent ev = frame_decode(reader_, static_cast<uint8_t>(c));
                if (ev == FrameEvent::enq_reply) skip_next_ack_ = true;
                if (ev == FrameEvent::ack && skip_next_ack_) skip_next_ack_ = false;
                continue;
            }
            begun = true;
        }
        got.push_back(static_cast<char>(c));
        if (c == '\r' || got.size() >= 64) break;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < 18 && i < got.size(); ++i) sum += static_cast<unsigned char>(got[i]);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", sum % 10000);
    const std::string expected = std::string(IDENTIFICATION, sizeof IDENTIFICATION) + digits + "\r";
    if (got != expected) {
        report("identification differs: got '%s', sum of its 18 bytes %u", printable(got).c_str(),
               sum);
        set_fault(EXIT_MISMATCH);
        return 0;
    }
    report("identification ok: %s %s", IDENTIFICATION, digits);
    return 0;
}

int Host::offer_params(const std::vector<uint8_t>& offer) {
    std::string payload = "+";
    for (const uint8_t b : offer) payload.push_back(static_cast<char>(b));
    int r = send_packet(payload, false);
    if (r == 0) r = wait_for(Goal::packet);
    if (r < 0) return r;
    const Packet p = take_packet();
    if (p.data.empty() || p.data[0] != '+') {
        if (!p.data.empty() && p.data[0] == 'F') return -3;
        report("expected the agent's '+' reply, got '%s'", printable(p.data).c_str());
        set_fault(EXIT_PROTOCOL);
        return -3;
    }
    uint8_t agreed[17] = {};
    for (size_t i = 0; i < 17 && i + 1 < p.data.size(); ++i)
        agreed[i] = static_cast<uint8_t>(p.data[i + 1]);
    if (p.data.size() != 18)
        report("the agent's '+' reply has %zu parameter bytes", p.data.size() - 1);
    // The agreed check method from the reply on, the agreed quoting once it is acknowledged.
    link_.method = agreed[3];
    send_ack(p.seq, true);
    if (offer.size() < 13) {
        quote_preset(link_.quote, agreed[4]);
    } else {
        QuoteMask mask{};
        for (size_t i = 0; i < 8; ++i) mask[i] = agreed[6 + i];
        quote_table_build(link_.quote, mask);
    }
    window_ = agreed[0] > 8 ? 8 : agreed[0];
    block_ = static_cast<size_t>(agreed[2] == 0 ? 4 : agreed[2]) * 128;
    report(
        "agreed (as the reply carries them) WS=%u WR=%u BS=%u CM=%u DQ=%u TL=%u Q=%02x %02x %02x "
        "%02x %02x %02x %02x %02x DR=%u UR=%u FI=%u",
        agreed[0], agreed[1], agreed[2], agreed[3], agreed[4], agreed[5], agreed[6], agreed[7],
        agreed[8], agreed[9], agreed[10], agreed[11], agreed[12], agreed[13], agreed[14],
        agreed[15], agreed[16]);
    if (link_.method < 0 || link_.method > 3) {
        report("the agreed check method %d is not one of 0-3", link_.method);
        set_fault(EXIT_PROTOCOL);
        return -3;
    }
    return 0;
}

// ---- actions ----

Host::Outcome Host::send_simple(const std::string& payload) {
    int r = send_packet(payload, false);
    if (r == 0) r = wait_for(Goal::all_acked);
    if (r == 1) {
        const Packet p = take_packet();
        return p.data[0] == 'F' ? Outcome::agent_failed : Outcome::done;
    }
    return r == 0 ? Outcome::done : Outcome::lost;
}

// The agent sent a packet while the host was sending a file: its failure packet, or a fault.
Host::Outcome Host::unexpected_in_download() {
    const Packet p = take_packet();
    if (p.data[0] == 'F') return Outcome::agent_failed;
    report("download: unexpected packet '%s'", printable(p.data).c_str());
    set_fault(EXIT_PROTOCOL);
    return Outcome::lost;
}

Host::Outcome Host::download(const Action& a) {
    File in(std::fopen(a.file.c_str(), "rb"));
    struct stat st {};
    if (!in || fstat(fileno(in.get()), &st) != 0) {
        report("download: cannot read %s", a.file.c_str());
        set_fault(EXIT_SETUP);
        return Outcome::lost;
    }
    buffer_largely(in.get());
    const auto size = static_cast<int64_t>(st.st_size);
    std::string td = "TD";
    td.push_back(o_.ti_type != 0 ? o_.ti_type : 'B');
    td += a.name;
    int r = send_packet(td, false);
    if (r == 0) r = wait_for(Goal::all_acked);
    if (r < 0) return Outcome::lost;
    int64_t offset = 0;
    if (r == 1) {
        const Outcome o = answer_resume_request(a, size, offset);
        if (o != Outcome::done) return o;
    }
    if (o_.ti_type != 0) {
        r = send_packet(file_info(a.name, size, st.st_mtime), false);
        if (r == 1) return unexpected_in_download();
        if (r < 0) return Outcome::lost;
    }
    if (std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        set_fault(EXIT_SETUP);
        return Outcome::lost;
    }
    return send_file_data(a, in.get(), offset);
}

// The agent answered TD with a packet of its own: Tr, which is taken when its size and check
// value match the start of the file, else answered with Tf (the file from its first byte).
Host::Outcome Host::answer_resume_request(const Action& a, int64_t size, int64_t& offset) {
    const Packet p = take_packet();
    if (p.data[0] == 'F') return Outcome::agent_failed;
    if (p.data.compare(0, 2, "Tr") != 0) {
        report("download: expected an acknowledgement or Tr, got '%s'", printable(p.data).c_str());
        set_fault(EXIT_PROTOCOL);
        return Outcome::lost;
    }
    NumberCursor cur{p.data, 2};
    const int64_t rsize = cur.next();
    const int64_t rcheck = cur.next();
    send_ack(p.seq, true);
    CheckState check;
    bool match = false;
    if (!cur.error && rsize >= 0 && rsize <= size) {
        if (rsize == 0) {
            match = true;
        } else if (check_over_file(a.file, rsize, link_.method, check) == rsize) {
            match = static_cast<uint32_t>(rcheck) == check_final_value(check);
        }
    }
    if (match) {
        offset = rsize;
        report("download %s: resume at byte %lld (check %lld matches)", a.name.c_str(),
               static_cast<long long>(rsize), static_cast<long long>(rcheck));
        return Outcome::done;
    }
    report("download %s: resume refused with Tf (agent has %lld bytes, check %lld)", a.name.c_str(),
           static_cast<long long>(rsize), static_cast<long long>(rcheck));
    return send_simple("Tf");
}

// The TI packet of a download: the file's size, the zone, and its time (or --ti-date) twice.
std::string Host::file_info(const std::string& name, int64_t size, time_t mtime) const {
    uint32_t date = o_.ti_date;
    uint32_t seconds = o_.ti_seconds;
    if (!o_.ti_date_given) {
        tm lt{};
        localtime_r(&mtime, &lt);
        date =
            static_cast<uint32_t>((lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday);
        seconds = static_cast<uint32_t>(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);
    }
    std::string ti = "TI";
    ti.push_back(o_.ti_type);
    ti.push_back('\0');
    put_number(ti, size);
    put_number(ti, o_.ti_zone_min);
    put_number(ti, date);
    put_number(ti, seconds);
    put_number(ti, date);
    put_number(ti, seconds);
    const std::string short_name = name.size() > 255 ? name.substr(0, 255) : name;
    ti.push_back(static_cast<char>(short_name.size()));
    ti += short_name;
    return ti;
}

// The file from offset on in data packets of the agreed block, then TC; or the failure packet
// that --fail-after asks for, and the stall of --stall-s on the way.
Host::Outcome Host::send_file_data(const Action& a, std::FILE* in, int64_t offset) {
    std::string payload;
    std::vector<char> buf(block_);
    long packets = 0;
    int64_t sent = 0;
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, block_, in);
        if (n == 0) break;
        if (o_.fail_after >= 0 && packets == o_.fail_after) {
            if (wait_for(Goal::all_acked) < 0) return Outcome::lost;
            report("download %s: failure packet sent after %ld data packets", a.name.c_str(),
                   packets);
            return send_failure();
        }
        if (o_.stall_s > 0 && data_sent_ + 1 == o_.stall_at) {
            report("stalling for %ld s before data packet %ld", o_.stall_s, data_sent_ + 1);
            line_.flush(Line::now_ms() + 60000);
            line_.hold(Line::now_ms() + o_.stall_s * 1000);
        }
        payload.assign(1, 'N');
        payload.append(buf.data(), n);
        const int r = send_packet(payload, true);
        if (r == 1) return unexpected_in_download();
        if (r < 0) return Outcome::lost;
        ++packets;
        signal_if_due(packets);
        sent += static_cast<int64_t>(n);
    }
    if (std::ferror(in)) {
        report("download: read error on %s", a.file.c_str());
        set_fault(EXIT_SETUP);
        return Outcome::lost;
    }
    if (o_.fail_after >= 0 && packets == o_.fail_after && packets == 0) return send_failure();
    const Outcome o = send_simple("TC");
    if (o != Outcome::done) return o;
    report("download %s: %lld bytes sent from byte %lld in %ld data packets", a.name.c_str(),
           static_cast<long long>(sent), static_cast<long long>(offset), packets);
    return Outcome::done;
}

// --signal-after and --key-after: once each, after that many data packets of the transfer.
void Host::signal_if_due(long packets) {
    if (o_.signal_after >= 0 && !signalled_ && packets >= o_.signal_after) {
        signalled_ = true;
        report("signal %d sent to the agent after %ld data packets", o_.signal_number, packets);
        line_.flush(Line::now_ms() + 10000);
        line_.signal_agent(o_.signal_number);
    }
    if (o_.key_after >= 0 && !key_typed_ && packets >= o_.key_after) {
        key_typed_ = true;
        report("key typed on the agent's keyboard after %ld data packets", packets);
        line_.flush(Line::now_ms() + 10000);
        line_.type_key(o_.key);
    }
}

// The failure packet of --fail-after: the agent, once it has it, is done.
Host::Outcome Host::send_failure() {
    const Outcome o = send_simple("F" + o_.fail_text);
    return o == Outcome::done ? Outcome::agent_failed : o;
}

Host::Outcome Host::upload(const Action& a) {
    ++upload_count_;
    File sink = open_upload_sink();
    if (!sink) {
        report("upload: cannot make a file for the received bytes");
        set_fault(EXIT_SETUP);
        return Outcome::lost;
    }
    UploadRun run;
    run.sink = sink.get();
    std::string cmd = "TUB" + a.name;
    if (a.kind != ActionKind::upload && !resume_command(a, run, cmd)) return Outcome::lost;
    int r = send_packet(cmd, false);
    if (r == 0) r = wait_for(Goal::all_acked);
    if (r < 0) return Outcome::lost;
    run.resumed = a.kind != ActionKind::upload;
    const Outcome o = receive_upload(a, run);
    if (o != Outcome::done) return o;
    std::fflush(run.sink);
    report("upload %s: %lld bytes received in %ld data packets%s", a.name.c_str(),
           static_cast<long long>(run.received), run.packets,
           run.resumed ? (" after byte " + std::to_string(run.resume_at)).c_str() : "");
    if (!a.expected.empty()) compare_upload(a, run);
    return Outcome::done;
}

// Where the uploaded bytes go: --save's path (PATH.2, PATH.3 for later uploads) or a temporary
// file.
File Host::open_upload_sink() {
    const std::string path =
        upload_count_ == 1 ? o_.save_path : o_.save_path + "." + std::to_string(upload_count_);
    File f(o_.save_path.empty() ? std::tmpfile() : std::fopen(path.c_str(), "w+b"));
    if (f) buffer_largely(f.get());
    return f;
}

// The Tu command: the size and check value given, or those of a local partial file, whose bytes
// then go in front of the received ones. False when that file cannot be read.
bool Host::resume_command(const Action& a, UploadRun& run, std::string& cmd) {
    uint32_t size = a.size;
    uint32_t check = a.check;
    if (a.kind == ActionKind::upload_resume_from) {
        CheckState partial;
        const int64_t n = check_over_file(a.file, -1, link_.method, partial);
        if (n < 0) {
            report("upload: cannot read %s", a.file.c_str());
            set_fault(EXIT_SETUP);
            return false;
        }
        size = static_cast<uint32_t>(n);
        check = frame_check_value(partial);
        File part(std::fopen(a.file.c_str(), "rb"));
        char buf[65536];
        size_t m = 0;
        while (part && (m = std::fread(buf, 1, sizeof buf, part.get())) > 0)
            std::fwrite(buf, 1, m, run.sink);
        run.prefix = n;
    }
    run.resume_at = size;
    cmd = "TuB";
    put_number(cmd, size);
    put_number(cmd, check);
    // The agent takes the name up to three bytes before the end of the packet.
    cmd += a.name + std::string(3, '\0');
    report("upload %s: resume asked at byte %u with check %u", a.name.c_str(), size, check);
    return true;
}

// The agent's packets up to its TC, each acknowledged: data into the sink, its TI reported, Tf
// starting again; its failure packet ends the upload.
Host::Outcome Host::receive_upload(const Action& a, UploadRun& run) {
    long taken = 0;
    for (;;) {
        if (wait_for(Goal::packet) < 0) return Outcome::lost;
        const Packet p = take_packet();
        const std::string& d = p.data;
        if (++taken == o_.mid_upload_after && d[0] != 'F') {
            send_packet_mid_upload(p.seq);
            continue;
        }
        if (d[0] == 'F') {
            if (d.compare(0, 2, "Fr") == 0)
                report("upload %s: the agent refuses to resume (Fr)", a.name.c_str());
            return Outcome::agent_failed;
        }
        if (d[0] == 'N') {
            std::fwrite(d.data() + 1, 1, d.size() - 1, run.sink);
            run.received += static_cast<int64_t>(d.size() - 1);
            ++run.packets;
            signal_if_due(run.packets);
        } else if (d.compare(0, 2, "TI") == 0) {
            report_file_info(a, d);
        } else if (d.compare(0, 2, "Tf") == 0) {
            report("upload %s: the agent starts again from byte 0 (Tf)", a.name.c_str());
            std::fflush(run.sink);
            if (ftruncate(fileno(run.sink), 0) != 0) set_fault(EXIT_SETUP);
            std::rewind(run.sink);
            run.resumed = false;
            run.prefix = 0;
            run.received = 0;
        } else if (d.compare(0, 2, "TC") == 0) {
            send_ack(p.seq, true);
            return Outcome::done;
        } else {
            report("upload %s: unexpected packet '%s'", a.name.c_str(), printable(d).c_str());
            set_fault(EXIT_PROTOCOL);
        }
        send_ack(p.seq, true);
    }
}

// --packet-mid-upload: the agent's packet seq is answered by an acknowledgement of the one after
// it, which the agent has not sent, and the host's own packet, numbered after that one.
void Host::send_packet_mid_upload(int seq) {
    const int early = (seq + 1) % 10;
    report("upload: packet %d acknowledged as %d, and a packet '%s' of the host's own sent", seq,
           early, printable(o_.mid_upload_packet).c_str());
    line_.send(std::string{static_cast<char>(DLE), static_cast<char>('0' + early)});
    seq_ = early;
    last_acked_ = early;
    (void)send_packet(o_.mid_upload_packet, false);
}

void Host::report_file_info(const Action& a, const std::string& d) {
    NumberCursor cur{d, 4};
    const int64_t fsize = cur.next();
    const int64_t zone = cur.next();
    const int64_t cdate = cur.next();
    const int64_t ctime = cur.next();
    cur.next();
    cur.next();
    const size_t len = cur.pos < d.size() ? static_cast<unsigned char>(d[cur.pos]) : 0;
    const std::string name = cur.pos + 1 <= d.size() ? d.substr(cur.pos + 1, len) : std::string();
    report("upload %s: TI type %c, size %lld, zone %lld, created %lld %lld, name '%s'%s",
           a.name.c_str(), d.size() > 2 ? d[2] : '?', static_cast<long long>(fsize),
           static_cast<long long>(zone), static_cast<long long>(cdate),
           static_cast<long long>(ctime), printable(name).c_str(), cur.error ? " (malformed)" : "");
}

// The received bytes against --upload's EXPECTED file (from the resume offset, unless the
// partial file's own bytes were put in front).
void Host::compare_upload(const Action& a, UploadRun& run) {
    int64_t got = 0;
    int64_t want = 0;
    const int64_t skip = run.resumed && run.prefix == 0 ? run.resume_at : 0;
    const int64_t diff = compare_files(run.sink, a.expected, skip, got, want);
    if (diff >= 0) {
        report("upload %s: DIFFERS from %s at byte %lld (%lld bytes against %lld)", a.name.c_str(),
               a.expected.c_str(), static_cast<long long>(diff + skip), static_cast<long long>(got),
               static_cast<long long>(want));
        set_fault(EXIT_MISMATCH);
    } else {
        report("upload %s: same as %s", a.name.c_str(), a.expected.c_str());
    }
}

Host::Outcome Host::run_action(const Action& a) {
    switch (a.kind) {
        case ActionKind::download:
            return download(a);
        case ActionKind::upload:
        case ActionKind::upload_resume:
        case ActionKind::upload_resume_from:
            return upload(a);
        case ActionKind::failure: {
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
            return o == Outcome::lost ? o : Outcome::done;
        }
        case ActionKind::raw:
            send_raw(a.bytes);
            return Outcome::done;
        case ActionKind::abort:
            send_raw(std::string(4, static_cast<char>(DLE)));
            report("four-DLE abort sent");
            silent_ = true;
            return Outcome::agent_failed;
        case ActionKind::silence:
            report("silent from here on");
            silent_ = true;
            return Outcome::agent_failed;
        case ActionKind::hangup:
            line_.flush(Line::now_ms() + 10000);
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
            line_.stop_reading(Line::now_ms() + static_cast<int64_t>(a.size) * 1000);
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
// the '+' offer of the action unless it is empty.
Host::Outcome Host::exchange_again(const Action& a) {
    report("a new exchange: ENQ%s", a.bytes.empty() ? ", no '+' offer" : " and a '+' offer");
    if (start() != 0) return Outcome::lost;
    if (a.bytes.empty()) return Outcome::done;
    const std::vector<uint8_t> offer(a.bytes.begin(), a.bytes.end());
    return offer_params(offer) == 0 ? Outcome::done : Outcome::lost;
}

// --telnet-requests: TERMINAL-TYPE asked for again and again; the agent refuses each (IAC WONT 24),
// and every refusal must come whole (report_counts checks).
void Host::send_telnet_requests(uint32_t count) {
    std::string requests;
    requests.reserve(3 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        requests += {static_cast<char>(telnet::IAC), static_cast<char>(telnet::DO), 24};
    }
    line_.send_command(requests);
    telnet_requests_ += count;
    report("%u telnet requests to refuse sent", count);
}

// Answers what still comes (failure packets, enquiries) until the agent exits; with --flood,
// sends its bytes meanwhile, whatever the agent does.
void Host::serve_until_exit() {
    int64_t next_flood_ms = o_.flood_ms > 0 ? Line::now_ms() : INT64_MAX;
    long floods = 0;
    for (;;) {
        const int64_t until = std::min(Line::now_ms() + 1000, next_flood_ms);
        FrameEvent ev = FrameEvent::none;
        const int r = next_event(until, ev);
        if (r == LINE_CLOSED) break;
        if (Line::now_ms() >= next_flood_ms) {
            line_.send(o_.flood_bytes);
            ++floods;
            next_flood_ms += o_.flood_ms;
        }
        if (r == LINE_TIMEOUT) continue;
        bool progress = false;
        handle(ev, progress);
        while (!packets_.empty()) {
            const Packet p = take_packet();
            if (p.data[0] != 'F') send_ack(p.seq, false);
        }
    }
    if (floods > 0) report("flood: %ld sends of %zu bytes", floods, o_.flood_bytes.size());
}

void Host::report_line_faults() {
    if (damage_threshold_ > 0)
        report("noisy line: %g %% of the data packets damaged both ways (seed %llu)",
               o_.damage_percent, static_cast<unsigned long long>(o_.seed));
    for (size_t b = 0; b < o_.alter.size(); ++b) {
        if (o_.alter[b] == static_cast<int16_t>(b)) continue;
        if (o_.alter[b] < 0) {
            report("the line eats every 0x%02zx from the agent", b);
        } else {
            report("the line turns every 0x%02zx from the agent into 0x%02x", b,
                   static_cast<unsigned>(o_.alter[b]));
        }
    }
    if (o_.stop_acks_after == 0) report("the host acknowledges nothing");
}

// ENQ and the agent's answer, the identification, the host's texts and the '+' offer; false when
// the exchange cannot go on, with gave_up set when the host should hang up so that the agent
// ends too.
bool Host::open_exchange(bool& gave_up) {
    if (start() != 0) {
        gave_up = !line_.closed();
        return false;
    }
    if (o_.identify && identify() != 0) return false;
    for (const auto& t : o_.texts) send_raw(t);
    if (!o_.plus) return true;
    const int r = offer_params(o_.offer);
    if (r >= 0) return true;
    if (r == -1) {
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
    if (telnet_requests_ > 0) {
        const long refused = line_.terminal_type_refusals();
        report("telnet: %ld requests to refuse, %ld refusals came whole", telnet_requests_,
               refused);
        if (refused != telnet_requests_) set_fault(EXIT_PROTOCOL);
    }
    report(
        "counts: data packets sent %ld, packets received %ld, acks sent %ld, NAKs sent %ld, NAKs "
        "received %ld, "
        "ENQs sent %ld, ENQs answered %ld, packets resent %ld",
        data_sent_, packets_received_, acks_sent_, naks_sent_, naks_received_, enqs_sent_,
        enqs_answered_, resends_);
    if (damage_threshold_ > 0 || bytes_altered_ > 0 || bytes_eaten_ > 0 || acks_withheld_ > 0 ||
        packets_ignored_ > 0)
        report(
            "line faults: data packets damaged sent %ld, received %ld; bytes altered %ld, eaten "
            "%ld; acks withheld %ld, packets ignored %ld",
            damaged_sent_, damaged_received_, bytes_altered_, bytes_eaten_, acks_withheld_,
            packets_ignored_);
}

int Host::run() {
    report_line_faults();
    run_deadline_ms_ = Line::now_ms() + o_.max_s * 1000;
    bool gave_up = false;
    const bool go_on = open_exchange(gave_up) && run_actions(gave_up);
    line_.flush(Line::now_ms() + 10000);
    const bool has_agent = line_.agent_running() || line_.agent_exited();
    if (has_agent) {
        if (gave_up && !silent_) line_.hang_up();
        serve_until_exit();
        if (expired_ || !line_.wait_agent(Line::now_ms() + 10000)) {
            report("time limit reached: the agent is stopped");
            line_.kill_agent();
            expired_ = true;
        }
    }
    report_counts();
    if (!has_agent) {
        if (expired_) return EXIT_TIME_LIMIT;
        if (fault_ != 0) return fault_;
        return go_on ? 0 : EXIT_PROTOCOL;
    }
    const int kept = line_.line_settings_kept();
    if (kept >= 0)
        report(kept == 1 ? "line settings as given" : "line settings changed by the agent");
    const int status = line_.agent_status();
    int agent_code = EXIT_AGENT_SIGNAL;
    if (WIFEXITED(status)) {
        agent_code = WEXITSTATUS(status);
        report("agent exit code %d", agent_code);
    } else if (WIFSIGNALED(status)) {
        report("agent killed by signal %d", WTERMSIG(status));
    }
    if (expired_) return EXIT_TIME_LIMIT;
    if (fault_ != 0) return fault_;
    return agent_code;
}

}  // namespace bphost
