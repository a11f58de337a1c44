// kovhost serve under whatever a caller sends: the command line of serve's options, or a whole
// session of typed bytes, silences, hang-ups and a B Plus agent that takes a transfer, on a line
// in memory with a clock of its own, over a small area with uploads. Checked: the options parse
// into their ranges; the session ends (a bound of the line's clock: the session's time), sends in
// bounds of what it got, writes nothing outside the upload folder and nothing there but files of
// plain names, and leaves the area as it was.
//
// Input: the first byte says what runs.
//   bit 0 clear: the options, the rest as words separated by NUL after "kovhost serve".
//   bit 0 set: a session; bit 1 40 columns (else 80), bits 2-3 the charset, bit 4 pages of 6
//     lines, bit 5 uploads taken, bit 6 uploads published; then records:
//       0xFF n: a silence of n seconds
//       0xFE: a model B Plus agent answers the next transfer (uploading 700 bytes)
//       0xFD: the caller hangs up
//       k (other): k % 48 + 1 bytes typed, as they follow
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/memory_line.h"
#include "host/model_agent.h"
#include "serve.h"
#include "serve/caller_session.h"
#include "serve/file_area.h"

namespace {

namespace fs = std::filesystem;

// The area, made once: files with descriptions, a Japanese one, a sub-area, a symlink out, an
// upload folder inside (hidden unless published).
struct Fixture {
    std::string root;
    std::string area;
    std::string up;
    std::string outside;
    std::string listing;  // the area's files and sizes, to see it unchanged

    Fixture() {
        char pattern[] = "/tmp/kov_fuzz_serve_XXXXXX";
        root = mkdtemp(pattern);
        area = root + "/area";
        up = area + "/UPLOADS";
        outside = root + "/outside";
        fs::create_directories(area + "/GAMES/DEEP");
        fs::create_directories(up);
        fs::create_directories(outside);
        put(area + "/README.TXT", "read me\r\n");
        put(area + "/long file name.dat", std::string(2100, 'x'));
        put(area + "/日本語のファイル.txt", "にほんご");
        put(area + "/FILES.BBS",
            "README.TXT Read this first, it is a long description\n"
            " | going on\n");
        put(area + "/DESCRIPT.ION", "\"long file name.dat\" 日本語の説明\n");
        put(area + "/GAMES/TETRIS.LZH", std::string(900, 't'));
        put(outside + "/secret", "secret");
        (void)symlink((outside + "/secret").c_str(), (area + "/LINK.TXT").c_str());
        (void)symlink(outside.c_str(), (area + "/OUT").c_str());
        listing = snapshot(area, true);
    }
    static void put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Every path and size beneath dir (the uploads left out when asked).
    std::string snapshot(const std::string& dir, bool skip_up) const {
        std::string out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
            if (skip_up && it->path().string().rfind(up, 0) == 0) continue;
            out += it->path().string() + " " +
                   std::to_string(it->is_regular_file(ec) ? it->file_size(ec) : 0) + "\n";
        }
        return out;
    }
    void clear_uploads() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(up, ec)) fs::remove_all(e.path(), ec);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

class Caller : public host_test::MemoryLine::Peer {
public:
    Caller(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    void receive(host_test::MemoryLine& line, std::string_view bytes) override {
        if (trace_) std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        if (agent_ && !transfer_ && bytes.find('\x05') != std::string_view::npos) transfer_ = true;
        if (transfer_) {
            agent_->receive(line, bytes);
            if (agent_->downloads_done + agent_->uploads_done > 0 ||
                !agent_->host_failure.empty()) {
                transfer_ = false;
                agent_.reset();
            }
        }
    }
    [[nodiscard]] int64_t wake_ms() const override {
        if (transfer_) return agent_->wake_ms();
        return pos_ < size_ ? next_ms_ : INT64_MAX;
    }
    void wake(host_test::MemoryLine& line) override {
        if (transfer_) return agent_->wake(line);
        if (pos_ >= size_) return;
        const uint8_t k = data_[pos_++];
        if (k == 0xFF) {
            const int seconds = pos_ < size_ ? data_[pos_++] : 255;
            next_ms_ = line.now_ms() + seconds * 1000LL;
        } else if (k == 0xFE) {
            agent_ = std::make_unique<host_test::ModelAgent>();
            agent_->upload = std::string(700, 'u');
        } else if (k == 0xFD) {
            line.hang_up();
            pos_ = size_;
        } else {
            const size_t n = std::min<size_t>(k % 48 + 1, size_ - pos_);
            line.to_host(std::string_view(reinterpret_cast<const char*>(data_ + pos_), n));
            for (size_t i = 0; i < n; ++i) {
                if (data_[pos_ + i] == '\r' || data_[pos_ + i] == '\n') ++line_ends;
            }
            typed += n;
            pos_ += n;
        }
        if (pos_ >= size_) line.hang_up();
    }
    size_t line_ends = 0;
    size_t typed = 0;

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    int64_t next_ms_ = 0;
    std::unique_ptr<host_test::ModelAgent> agent_;
    bool transfer_ = false;
    bool trace_ = fuzz::tracing();
};

void run_options(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"kovhost", "serve"};
    words.emplace_back();
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ServeOptions o;
    std::string error;
    if (kovhost::parse_serve_options(static_cast<int>(words.size()), argv.data(), o, error) != 0) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    if (o.help) return;
    FUZZ_CHECK(!o.dir.empty());
    FUZZ_CHECK(o.columns == 40 || o.columns == 80);
    FUZZ_CHECK(o.lines == 0 || (o.lines >= 2 && o.lines <= 200));
    FUZZ_CHECK(o.idle_s >= 1 && o.session_s >= 1 && o.wait_s >= 1);
    FUZZ_CHECK(o.max_callers >= 1 && o.keep_partial_days >= 0 && o.min_free >= 0);
    const int lines =
        (o.line.empty() ? 0 : 1) + (o.socket_fd >= 0 ? 1 : 0) + (o.listen.empty() ? 0 : 1);
    FUZZ_CHECK(lines <= 1);
}

void run_session(uint8_t mode, const uint8_t* data, size_t size) {
    const Fixture& f = fixture();
    f.clear_uploads();
    const bool publish = (mode & 0x40) != 0;
    kovhost::FileArea area;
    FUZZ_CHECK(area.open(f.area, publish ? "" : f.up).empty());
    kovhost::SessionSettings s;
    s.area_name = "area";
    s.columns = (mode & 2) != 0 ? 40 : 80;
    s.charset = static_cast<kovhost::CallerCharset>((mode >> 2) & 3);
    s.lines = (mode & 0x10) != 0 ? 6 : 0;
    s.idle_s = 120;
    s.session_s = 1800;
    s.wait_s = 9;
    if ((mode & 0x20) != 0) s.uploads = f.up;
    s.publish_uploads = publish;
    s.max_upload = 1500;
    Caller caller(data, size);
    host_test::MemoryLine line(&caller);
    const int64_t start = line.now_ms();
    static const volatile std::sig_atomic_t never = 0;
    (void)kovhost::run_caller_session(
        line, area, s, [](const std::string&) {}, &never);
    // The session's time bounds it (a transfer may run on to the link's own deadline).
    FUZZ_CHECK(line.now_ms() - start <= (s.session_s + 5) * 1000LL);
    // Output in bounds of the input: a screen or a batch per line typed, an echo per byte.
    FUZZ_CHECK(line.sent_bytes <= 400000 * (caller.line_ends + 2) + 8 * caller.typed);
    FUZZ_CHECK(f.snapshot(f.area, true) == f.listing);
    FUZZ_CHECK(f.snapshot(f.outside, false) == f.outside + "/secret 6\n");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(f.up, ec)) {
        FUZZ_CHECK(e.is_regular_file());
        FUZZ_CHECK(kovhost::listable_name(e.path().filename().string()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        run_options(data + 1, size - 1);
    } else {
        run_session(data[0], data + 1, size - 1);
    }
    return 0;
}
