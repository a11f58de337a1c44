// The host engine's receive path under whatever an agent sends: the start and the '+' exchange,
// an upload the host takes into a sink, or a download whose answers (acknowledgements, NAKs, Tr,
// enquiries) come from the input. The input is a script of the agent's side: each record is raw
// bytes, a packet framed with the check method and quoting the engine has in force at that
// moment (numbered after the host's latest, again, or out of sequence), an acknowledgement, a
// NAK, an ENQ, the agent's start reply, a silence or the end of the line. The line is in memory,
// on a clock of its own. Checked: every packet the engine takes in an upload is answered (an
// acknowledgement, or the host's failure packet); nothing reaches the sink once it is closed, nor
// more than the packets brought; the host sends in bounds of what it received (a resend round
// for each loss, never one per NAK), and every wait ends.
//
// Input: two settings bytes, then records.
//   0: bits 0-1 what runs (0-1 an upload, 2 a download, 3 the start and the offer), bit 2 a
//      resume (Tu with a part the host holds; in a download the file is there for the agent's
//      Tr), bits 3-4 the offer's block (1, 4, 8, 16 units of 128), bits 5-7 its window (0-7)
//   1: bits 0-1 the offer's check method, bit 2 every control code quoted, bits 3-7 the sink's
//      limit in KiB (0: none)
//   a record: one byte, bits 0-2 the kind, bits 3-7 its argument a, then its data:
//      0 raw bytes: a + 1 of them follow
//      1 a packet: the type by a % 8 (N, TI, TC, Tf, F, +, Tr, TD), its number by a / 8 (the
//        host's latest and one, the latest again, two back, three ahead); then a count byte
//        and that many bytes of data after the type
//      2 an acknowledgement: the digit a % 10, or the host's latest for a of 10 and more
//      3 NAK, 4 ENQ, 5 the start reply (DLE + + DLE 0), 6 a silence, 7 the line closes
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codec/control_codes.h"
#include "codec/frame_codec.h"
#include "host/host_fields.h"
#include "host/host_line.h"
#include "host/host_session.h"
#include "host/host_transfer.h"

namespace {

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// The agent's side, played from the input as the engine waits for it.
class ScriptLine : public HostLine {
public:
    ScriptLine(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    void attach(const HostLink* link) { link_ = link; }

    void send(std::string&& bytes) override { sent += bytes.size(); }
    bool flush(int64_t) override { return !closed_; }
    [[nodiscard]] bool closed() const override { return closed_; }
    [[nodiscard]] int64_t now_ms() const override { return now_; }

    uint64_t sent = 0;
    long silences = 0;
    long records = 0;

protected:
    int refill(int64_t deadline_ms) override {
        for (;;) {
            if (closed_) return LINE_CLOSED;
            chunk_.clear();
            const int r = next_record(deadline_ms);
            if (r != 0) return r;
            if (!chunk_.empty()) {
                const auto* b = reinterpret_cast<const uint8_t*>(chunk_.data());
                set_chunk(b + 1, b + chunk_.size());
                return b[0];
            }
        }
    }

private:
    int take() { return p_ < end_ ? *p_++ : -1; }

    void frame(uint8_t a) {
        static const char* const types[] = {"N", "TI", "TC", "Tf", "F", "+", "Tr", "TD"};
        const int latest = link_ != nullptr ? link_->seq : 0;
        const int shift[] = {1, 0, 8, 3};
        const int seq = (latest + shift[(a / 8) % 4]) % 10;
        std::string bytes = types[a % 8];
        const int count = take();
        for (int i = 0; i < count && p_ < end_; ++i) bytes.push_back(static_cast<char>(*p_++));
        QuoteTable preset1;
        quote_preset(preset1, 1);
        const CheckMethod method = link_ != nullptr ? link_->method : CheckMethod::checksum;
        frame_append(chunk_, seq, bytes, method, link_ != nullptr ? link_->quote : preset1);
    }

    int silence(int64_t deadline_ms) {
        ++silences;
        now_ = std::max(now_, deadline_ms);
        return LINE_TIMEOUT;
    }

    // 0 with the record's bytes in chunk_, or what the wait gets instead.
    int next_record(int64_t deadline_ms) {
        const int head = take();
        if (head < 0) {
            // The script is over: a few silences, then the line closes.
            if (++tail_silences_ > 3) {
                closed_ = true;
                return LINE_CLOSED;
            }
            return silence(deadline_ms);
        }
        ++records;
        const auto a = static_cast<uint8_t>(head >> 3);
        switch (head & 7) {
            case 0:
                for (int i = 0; i <= a && p_ < end_; ++i)
                    chunk_.push_back(static_cast<char>(*p_++));
                return 0;
            case 1:
                frame(a);
                return 0;
            case 2: {
                const int digit = a >= 10 ? (link_ != nullptr ? link_->seq : 0) : a;
                chunk_ = {static_cast<char>(DLE), static_cast<char>('0' + digit)};
                return 0;
            }
            case 3:
                chunk_ = std::string(1, static_cast<char>(NAK));
                return 0;
            case 4:
                chunk_ = std::string(1, static_cast<char>(ENQ));
                return 0;
            case 5:
                chunk_ = {static_cast<char>(DLE), '+', '+', static_cast<char>(DLE), '0'};
                return 0;
            case 6:
                return silence(deadline_ms);
            default:
                closed_ = true;
                return LINE_CLOSED;
        }
    }

    const uint8_t* p_;
    const uint8_t* end_;
    const HostLink* link_ = nullptr;
    std::string chunk_;
    int64_t now_ = 1000000;
    int tail_silences_ = 0;
    bool closed_ = false;
};

// Counts what the engine took and how it answered.
struct CountingHooks : HostHooks {
    long acks = 0;
    long taken = 0;
    bool before_ack(int, bool primary, long) override {
        if (primary) ++acks;
        return true;
    }
    void upload_info(const TransferName&, const AgentFileInfo&) override { ++taken; }
    void upload_restarted(const TransferName&) override { ++taken; }
    void upload_done(const TransferName&, int64_t, long, bool, int64_t) override { ++taken; }
    void unexpected(std::string_view where, std::string_view) override {
        if (where.rfind("upload", 0) == 0) ++taken;
    }
};

struct CheckedSink : UploadSink {
    std::string bytes;
    size_t limit = 0;
    bool closed = false;
    long writes = 0;
    SinkResult write(const uint8_t* b, size_t n) override {
        FUZZ_CHECK(!closed);
        ++writes;
        if (limit > 0 && bytes.size() + n > limit) return SinkResult::too_large;
        bytes.append(reinterpret_cast<const char*>(b), n);
        return SinkResult::ok;
    }
    SinkResult restart() override {
        FUZZ_CHECK(!closed);
        bytes.clear();
        return SinkResult::ok;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t what = data[0];
    const uint8_t more = data[1];
    ScriptLine line(data + 2, size - 2);
    CountingHooks hooks;
    HostSession s(line, hooks);
    line.attach(&s.link);
    s.link.settings.timeout_ms = 10000;
    s.link.settings.retries = 4;
    s.link.settings.max_rounds = 32;
    s.start.enq_interval_ms = 3000;
    s.start.enq_tries = 3;
    static const uint8_t units[] = {1, 4, 8, 16};
    const auto window = static_cast<uint8_t>(what >> 5);
    s.start.offer = {window,
                     window,
                     units[(what >> 3) & 3],
                     static_cast<uint8_t>(more & 3),
                     1,
                     0,
                     0x14,
                     0,
                     0xD4,
                     0,
                     0,
                     0,
                     0,
                     0,
                     2,
                     2,
                     1};
    if ((more & 4) != 0) std::fill(s.start.offer.begin() + 6, s.start.offer.begin() + 14, 0xFF);
    const bool resume = (what & 4) != 0;

    const bool trace = std::getenv("KOV_FUZZ_TRACE") != nullptr;
    HostOutcome outcome = HostOutcome::closed;
    if (host_open(s) == StartResult::open) {
        TransferStats stats;
        if ((what & 3) <= 1) {
            CheckedSink sink;
            sink.limit = static_cast<size_t>(more >> 3) * 1024;
            HostFile part(std::tmpfile());
            if (resume && part) std::fputs("a part the host holds", part.get());
            UploadPlan plan;
            plan.name = {"UP.BIN", "UP.BIN"};
            plan.resume = resume;
            plan.partial = resume ? part.get() : nullptr;
            const long acks_before = hooks.acks;
            const uint64_t failures_before = s.link.failure == HostFailure::sent ? 1 : 0;
            outcome = host_upload(s, plan, sink, stats);
            sink.closed = true;
            if (trace) std::fprintf(stderr, "  upload: %zu bytes to the sink\n", sink.bytes.size());
            const long answered = hooks.acks - acks_before +
                                  (s.link.failure == HostFailure::sent ? 1 : 0) -
                                  static_cast<long>(failures_before);
            // Every packet taken in the upload was acknowledged, or answered by the failure
            // packet that ended it; the command's own acknowledgement is the agent's.
            FUZZ_CHECK(sink.writes + hooks.taken <= answered + 1);
            FUZZ_CHECK(sink.bytes.size() <= size);
        } else if ((what & 3) == 2) {
            HostFile file(std::tmpfile());
            if (file) {
                std::string bytes(5000 + (more >> 3) * 300, 'x');
                for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
                std::fwrite(bytes.data(), 1, bytes.size(), file.get());
                std::rewind(file.get());
                DownloadPlan plan;
                plan.name = {"DATA.BIN", "DATA.BIN"};
                plan.file = file.get();
                plan.size = static_cast<int64_t>(bytes.size());
                plan.send_info = resume;
                outcome = host_download(s, plan, stats);
            }
        }
    }
    const HostCounts& c = s.link.counts;
    if (trace)
        std::fprintf(stderr, "  %s; %llu bytes sent, %ld rounds, %ld NAKs, %ld silences\n",
                     to_string(outcome), static_cast<unsigned long long>(line.sent), c.rounds,
                     c.naks_received, line.silences);
    // A round for a loss the agent told of (a NAK, a silence's enquiry answered, or the answer
    // to the host's check of an acknowledgement that passed several packets), never more.
    FUZZ_CHECK(c.rounds <= c.naks_received + line.silences + c.verifications + 1);
    // What the host sent stays in bounds of what it got: a round resends at most nine packets
    // of a block, quoted, for each record or silence that asked.
    const uint64_t per_ask = 9 * (2 * (HOST_BLOCK_MAX + 16) + FRAME_OVERHEAD_MAX);
    FUZZ_CHECK(line.sent <=
               64 * 1024 + per_ask * static_cast<uint64_t>(line.records + line.silences +
                                                           c.verifications + 4));
    return 0;
}
