// Uploads of local files that vary, to a host that takes them as a B Plus host does: it offers
// its parameters (or not), asks for UP.TXT with TU or Tu, reads the agent's packets with the
// tests' wire reader, takes them in sequence, answers each as the input says, and acts on
// the file between two packets: it shrinks, grows, or its reads fail from then on. The file is
// empty, a block or two, an odd size or many blocks, or a directory, a FIFO, a symlink (to a
// file, a directory, nothing, or /proc/self/mem, whose reads fail), or missing.
// Checked: a host that takes TC holds exactly the bytes the file had at some moment of the
// upload, never fewer than it had when the agent began to send it (a Tu's part included); a
// host that does not take TC has been sent a failure packet, unless its line went dead first
// or it acknowledged a packet it did not have; as for every dialogue, no descriptor is left
// open and nothing is written outside the directory.
//
// Input: five settings bytes, then the host's answers.
//   0: bits 0-2 what UP.TXT is (0-3 a regular file, 4 a directory, 5 a FIFO, 6 a symlink,
//      7 none), bits 3-4 where a symlink points (REAL.BIN beside it, SUB, nothing,
//      /proc/self/mem), bit 5 Tu instead of TU, bit 6 the Tu's check value spoilt, bit 7 a
//      '+' offer first
//   1: bits 0-3 the size: 0 empty, 1 one byte, 2 a block less one, 3 a block, 4 a block and
//      one, 5 two blocks, 6 three blocks, 7 four blocks, 8-15 the next byte x 5 + bits 0-3
//      (small files: a run's cost is in its bytes, and what a file's size decides is all
//      reached within four blocks);
//      bit 4 option a (the file is closed as one of a stream of files, before TC), bit 5
//      the host acknowledges again only the last packet it took, not an older one
//   2: bits 0-1 the offer's check method, 2-3 its block (1, 4, 8, 16 units of 128), 4-5 its
//      window (1-4), 6 FI (the agent sends TI), 7 UR 2 and option r (a Tu that does not match
//      restarts)
//   3: the Tu's size: this byte / 256 of the file's size, the file's size and one for 255
//   4: the byte the size may take
//   answers, one for each packet the host takes, the last ones acknowledge everything:
//      bits 0-2 0-3 acknowledge, 4 take it but the acknowledgement is lost, 5 NAK (not taken),
//      6 acknowledge twice, 7 acknowledge it and the packet after it, not yet sent
//      bits 3-5 then the file: 0-3 stays, 4 shrinks, 5 grows by a block, 6 reads fail
//      bits 6-7 how it shrinks: to nothing, to half, by one byte, by a block
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/check.h"
#include "codec/control_codes.h"
#include "codec/quote.h"
#include "dialogue_run.h"
#include "support/wire.h"

namespace {

// A host that waits in silence for the agent's time-out (16 seconds, four waits), at most this
// often in a run: a dozen time-outs, enough for every give-up the agent has.
constexpr int SILENT_IDLES = 48;
const uint16_t BLOCK_UNITS[4] = {1, 4, 8, 16};

enum class Kind { regular, directory, fifo, symlink, none };

std::string pattern(size_t size, size_t from) {
    std::string s;
    for (size_t i = 0; i < size; ++i) {
        const size_t n = from + i;
        s += static_cast<char>(n % 61 == 60 ? '\n' : n % 7 == 3 ? ETX : 'A' + n % 26);
    }
    return s;
}

// What a regular file holds now: nothing for anything else, and the bytes before a read fails.
std::string read_file(const std::string& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    char buffer[4096];
    ssize_t n = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

struct Setup {
    Kind kind = Kind::regular;
    int link_to = 0;
    bool resume = false;
    bool spoil_check = false;
    bool offer = false;
    bool stuck = false;
    size_t size = 0;
    uint8_t params = 0;
    uint8_t resume_fraction = 0;
    size_t block = 512;
};

class UploadHost {
public:
    UploadHost(Agent& a, SimMachine& m, fuzz::Input& in, const Setup& s, const std::string& path)
        : a_(a), m_(m), in_(in), s_(s), path_(path) {
        versions_.push_back(read_file(path_));
    }

    bool completed() const { return completed_; }
    // The host acknowledged a packet before it had it: whatever the agent then takes as done
    // is the host's doing.
    bool lied() const { return lied_; }
    // The file's size when the agent began to send it.
    size_t size_at_start() const { return size_at_start_; }
    bool failure_seen() const { return failure_seen_; }
    bool line_died() const { return idles_unanswered_ >= fuzz::HostLine::IDLE_BUDGET; }
    const std::string& data() const { return data_; }
    const std::vector<std::string>& versions() const { return versions_; }
    const std::string& wire() const { return wire_; }

    bool answer() {
        const std::string sent = m_.take_sent();
        wire_ += sent;
        switch (phase_) {
            case Phase::start:
                if (s_.offer) {
                    send_packet(offer());
                    phase_ = Phase::offered;
                } else {
                    ask();
                }
                return true;
            case Phase::offered:
                // The agent's '+' reply: acknowledged unread, as the scripted host does.
                m_.host_send(test_support::host_ack(a_.link.sender.current_seq));
                phase_ = Phase::negotiated;
                return true;
            case Phase::negotiated:
                ask();
                return true;
            case Phase::transfer:
            case Phase::done:
                for (const char c : sent) handle(reader_.feed(static_cast<uint8_t>(c)));
                break;
        }
        if (fuzz::tracing() && (!sent.empty() || !out_.empty())) {
            std::fprintf(stderr, "--- host read %zu bytes, answers", sent.size());
            for (unsigned char c : out_) std::fprintf(stderr, " %02X", c);
            std::fprintf(stderr, "\n");
        }
        if (!out_.empty()) {
            m_.host_send(out_);
            out_.clear();
            return true;
        }
        if (phase_ == Phase::transfer && silent_left_ > 0) {
            --silent_left_;
            return true;  // a host waiting for the agent's time-out
        }
        ++idles_unanswered_;
        return false;
    }

private:
    enum class Phase { start, offered, negotiated, transfer, done };

    std::string offer() const {
        const uint8_t p = s_.params;
        const auto window = static_cast<uint8_t>(1 + (p >> 4 & 3));
        std::string o = "+";
        for (uint8_t b :
             {window, window, static_cast<uint8_t>(BLOCK_UNITS[p >> 2 & 3]),
              static_cast<uint8_t>(p & 3), uint8_t{1}, uint8_t{0}, uint8_t{0x14}, uint8_t{0},
              uint8_t{0xD4}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0},
              static_cast<uint8_t>(p >> 7 ? 2 : 0), static_cast<uint8_t>(p >> 6 & 1)})
            o += static_cast<char>(b);
        return o;
    }

    // TU, or Tu with the part the host already holds and its check value.
    void ask() {
        std::string body = "TUA" + std::string("UP.TXT");
        if (s_.resume) {
            const std::string& v = versions_[0];
            const size_t part =
                s_.resume_fraction == 255 ? v.size() + 1 : v.size() * s_.resume_fraction / 256;
            uint32_t value = 0;
            if (part > 0 && part <= v.size()) {
                CheckState c;
                c.method = a_.link.check.method;
                check_start(c, static_cast<uint8_t>(v[0]));
                for (size_t i = 1; i < part; ++i) check_update(c, static_cast<uint8_t>(v[i]));
                value = frame_check_value(c);
                data_ = v.substr(0, part);
            } else {
                data_ = std::string(part, '#');  // what the host holds is not the file's
            }
            if (s_.spoil_check) {
                value ^= 1;
                data_ = std::string(part, '#');
            }
            body = "TuA" + std::to_string(part) + " " + std::to_string(value) + " UP.TXT" +
                   std::string(3, '\0');
        }
        send_packet(body);
        expected_ = next(seq_);
        phase_ = Phase::transfer;
    }

    void send_packet(const std::string& body) {
        seq_ = next(a_.link.sender.current_seq);
        m_.host_send(test_support::host_frame(seq_, body, a_.link.check.method, every_control_));
    }

    static int next(int seq) { return (seq + 1) % 10; }

    // One of the last packets taken (as far back as a window reaches), or only the very last
    // for a host that gets stuck when the agent resends an older one.
    bool already_taken(int seq) const {
        const int back = (expected_ - seq + 10) % 10;
        return back >= 1 && back <= (s_.stuck ? 1 : 5);
    }

    void acknowledge(int seq) { out_ += test_support::host_ack(seq); }

    void handle(FrameEvent e) {
        const std::string data =
            e == FrameEvent::packet || e == FrameEvent::bad_packet ? reader_.packet() : "";
        if (fuzz::tracing() && e != FrameEvent::none)
            std::fprintf(stderr, "--- host: %s %d %.2s (%zu bytes), expecting %d\n", to_string(e),
                         reader_.seq(), data.c_str(), data.size(), expected_);
        switch (e) {
            case FrameEvent::packet:
                // A failure packet goes under the number of the packet it answers: whatever
                // its number, it ends the transfer.
                if (!data.empty() && data[0] == 'F') {
                    failure_seen_ = true;
                    phase_ = Phase::done;
                    acknowledge(reader_.seq());
                } else if (reader_.seq() == expected_) {
                    take(reader_.seq(), data);
                } else if (already_taken(reader_.seq())) {
                    acknowledge(reader_.seq());  // a resend of what the host has: the ack was lost
                }
                break;  // out of sequence: the packet before it is being resent
            case FrameEvent::bad_packet:
                out_ += static_cast<char>(NAK);
                break;
            case FrameEvent::enq:
                acknowledge((expected_ + 9) % 10);
                break;
            default:
                break;
        }
    }

    void take(int seq, const std::string& p) {
        const uint8_t answer = in_.rest_size() > 0 ? in_.take() : 0;
        const int reply = answer & 7;
        if (reply == 5) {
            out_ += static_cast<char>(NAK);
            return;
        }
        expected_ = next(seq);
        // The agent measures the file when it starts to send it, after any Tf.
        if (p != "Tf" && !sending_) {
            sending_ = true;
            size_at_start_ = versions_.back().size();
        }
        if (p == "Tf") sending_ = false;
        if (!p.empty() && p[0] == 'N') {
            data_ += p.substr(1);
        } else if (p == "TC") {
            completed_ = phase_ == Phase::transfer;
            phase_ = Phase::done;
        } else if (p == "Tf") {
            data_.clear();  // the agent starts again from the first byte
        }
        if (reply != 4) acknowledge(seq);
        if (reply == 6) acknowledge(seq);
        if (reply == 7) {
            acknowledge(next(seq));
            lied_ = true;
        }
        if (phase_ == Phase::transfer) act_on_file(answer);
    }

    void act_on_file(uint8_t answer) {
        const int action = answer >> 3 & 7;
        std::string content = versions_.back();
        if (action == 4) {
            const size_t n = content.size();
            const size_t to = answer >> 6 == 0   ? 0
                              : answer >> 6 == 1 ? n / 2
                              : answer >> 6 == 2 ? (n > 0 ? n - 1 : 0)
                                                 : (n > s_.block ? n - s_.block : 0);
            if (truncate(path_.c_str(), static_cast<off_t>(to)) != 0) return;
            shrunk_ = true;
            versions_.push_back(content.substr(0, to));
        } else if (action == 5 && !shrunk_) {
            const std::string more = pattern(s_.block, content.size());
            std::ofstream out(path_, std::ios::binary | std::ios::app);
            out.write(more.data(), static_cast<std::streamsize>(more.size()));
            if (!out) return;
            versions_.push_back(content + more);
        } else if (action == 6) {
            fail_reads();
        }
    }

    // The agent's descriptors of the file now read a directory: every read fails. Only the
    // descriptors that are open are looked at (a thousand readlinks a time cost more than a run).
    void fail_reads() const {
        char real[PATH_MAX] = {};
        if (realpath(path_.c_str(), real) == nullptr) return;
        const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return;
        std::vector<int> open_fds;
        if (DIR* fds = opendir("/proc/self/fd")) {
            while (const dirent* e = readdir(fds)) open_fds.push_back(std::atoi(e->d_name));
            closedir(fds);
        }
        for (const int fd : open_fds) {
            char link[64] = {};
            char target[PATH_MAX] = {};
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, target, sizeof target - 1);
            if (fd > 2 && n > 0 && fd != dir && std::string(target, static_cast<size_t>(n)) == real)
                (void)dup2(dir, fd);
        }
        close(dir);
    }

    Agent& a_;
    SimMachine& m_;
    fuzz::Input& in_;
    const Setup s_;
    const std::string path_;  // the file the agent reads, followed through a symlink
    Phase phase_ = Phase::start;
    // The host quotes every control byte, which any table accepts; it refuses no raw byte of
    // the agent's, which quotes by its own table.
    const QuoteTable every_control_ = [] {
        QuoteTable t;
        quote_preset(t, 3);
        return t;
    }();
    const QuoteTable refuses_nothing_{};
    test_support::WireReader reader_{a_.link.check.method, refuses_nothing_};
    std::string out_;
    std::string wire_;
    std::string data_;
    std::vector<std::string> versions_;
    int seq_ = 0;
    int expected_ = 0;
    int silent_left_ = SILENT_IDLES;
    uint64_t idles_unanswered_ = 0;
    bool completed_ = false;
    bool failure_seen_ = false;
    bool shrunk_ = false;
    bool lied_ = false;
    bool sending_ = false;
    size_t size_at_start_ = 0;
};

// Puts UP.TXT in place as the settings say; returns the path of the bytes the agent reads.
std::string make_file(const Setup& s) {
    (void)unlink("dl/UP.TXT");
    const std::string real = "dl/REAL.BIN";
    const std::string content = pattern(s.size, 0);
    auto write = [&](const std::string& path) {
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    };
    switch (s.kind) {
        case Kind::regular:
            write("dl/UP.TXT");
            return "dl/UP.TXT";
        case Kind::directory:
            FUZZ_CHECK(mkdir("dl/UP.TXT", 0755) == 0);
            break;
        case Kind::fifo:
            FUZZ_CHECK(mkfifo("dl/UP.TXT", 0644) == 0);
            break;
        case Kind::symlink: {
            const char* const targets[4] = {"REAL.BIN", "SUB", "NOWHERE", "/proc/self/mem"};
            if (s.link_to == 0) write(real);
            FUZZ_CHECK(symlink(targets[s.link_to], "dl/UP.TXT") == 0);
            return s.link_to == 0 ? real : "dl/UP.TXT";
        }
        case Kind::none:
            break;
    }
    return "dl/UP.TXT";
}

size_t file_size_of(uint8_t b1, uint8_t b2, size_t block) {
    switch (b1 & 15) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return block - 1;
        case 3:
            return block;
        case 4:
            return block + 1;
        case 5:
            return 2 * block;
        case 6:
            return 3 * block;
        case 7:
            return 4 * block;
        default:
            return b2 * 5u + (b1 & 15);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t b0 = in.take();
    const uint8_t b1 = in.take();
    const uint8_t b2 = in.take();
    const uint8_t b3 = in.take();

    Setup s;
    const int kind = b0 & 7;
    s.kind = kind < 4 ? Kind::regular : static_cast<Kind>(kind - 3);
    s.link_to = b0 >> 3 & 3;
    s.resume = (b0 & 0x20) != 0;
    s.spoil_check = (b0 & 0x40) != 0;
    s.offer = (b0 & 0x80) != 0;
    s.stuck = (b1 & 0x20) != 0;
    s.params = b2;
    s.resume_fraction = b3;
    s.block = s.offer ? BLOCK_UNITS[b2 >> 2 & 3] * 128u : 512u;
    s.size = file_size_of(b1, in.take(), s.block);

    std::unique_ptr<UploadHost> host;
    // Message level 2, so that every text the upload shows is shown; option r where the host
    // offers UR 2, so that the agent agrees to it; option a as byte 1 says.
    const uint8_t flags = static_cast<uint8_t>(0x01 | (s.offer && (b2 & 0x80) != 0 ? 0x04 : 0) |
                                               ((b1 & 0x10) != 0 ? 0x08 : 0));
    (void)fuzz::run_dialogue(flags, 0, [&](Agent& a, SimMachine& m, fuzz::HostLine& line) {
        const std::string path = make_file(s);
        host = std::make_unique<UploadHost>(a, m, in, s, path);
        line.answer_with([&host] { return host->answer(); });
    });

    const std::vector<std::string>& versions = host->versions();
    if (fuzz::tracing())
        std::fprintf(stderr, "--- host: %s, %zu bytes, %zu versions of the file (first %zu)\n",
                     host->completed()      ? "took TC"
                     : host->failure_seen() ? "got a failure packet"
                                            : "neither",
                     host->data().size(), versions.size(), versions[0].size());
    if (fuzz::tracing()) {
        std::fprintf(stderr, "--- the agent sent the host (%zu bytes):", host->wire().size());
        for (unsigned char c : host->wire()) std::fprintf(stderr, " %02X", c);
        std::fprintf(stderr, "\n");
    }
    FUZZ_CHECK(fuzz::failure_packets(host->wire()) <= 1);
    if (host->completed()) {
        bool a_version = false;
        for (const std::string& v : versions) a_version = a_version || v == host->data();
        if (!a_version || host->data().size() < host->size_at_start())
            std::fprintf(stderr, "the host took TC with %zu bytes; the file had %zu at the start\n",
                         host->data().size(), host->size_at_start());
        FUZZ_CHECK(a_version);
        FUZZ_CHECK(host->data().size() >= host->size_at_start());
        const bool readable = s.kind == Kind::regular ||
                              (s.kind == Kind::symlink && (s.link_to == 0 || s.link_to == 3));
        FUZZ_CHECK(readable);
    } else if (!host->line_died() && !host->lied()) {
        FUZZ_CHECK(host->failure_seen());
    }
    return 0;
}
