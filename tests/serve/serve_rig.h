// A caller at a terminal on a line in memory, for a whole session on the line's own clock: it
// types the next line of its script each time the prompt shows, keeps what the host put on its
// screen, and hands the line to a model B Plus agent from the host's ENQ until that transfer is
// over. Waits cost no time, so idle and session bounds are tried as they are.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "host/memory_line.h"
#include "host/model_agent.h"
#include "serve/caller_session.h"
#include "serve/file_area.h"

namespace serve_test {

class Terminal : public host_test::MemoryLine::Peer {
public:
    std::vector<std::string> script;  // what is typed, each after a prompt ("> " at the end)
    std::string screen;               // what the host showed outside transfers
    std::string raw;                  // every byte the host sent
    host_test::ModelAgent* agent = nullptr;
    int transfers = 0;
    bool hang_up_at_end = true;  // after its script, the caller hangs up at the next prompt

    void receive(host_test::MemoryLine& line, std::string_view bytes) override {
        raw.append(bytes);
        if (agent != nullptr && !in_transfer_ && bytes.find('\x05') != std::string_view::npos) {
            in_transfer_ = true;
            ++transfers;
            done_before_ = done();
        }
        if (in_transfer_) {
            agent->receive(line, bytes);
            if (done() != done_before_) in_transfer_ = false;
            // A transfer the agent left unfinished ends with the host's prompt.
            if (!prompt_at_end(raw)) return;
            in_transfer_ = false;
        } else {
            screen.append(bytes);
        }
        if (!prompt_at_end(screen) && !prompt_at_end(raw)) return;
        if (next_ < script.size()) {
            line.to_host(script[next_++]);
        } else if (hang_up_at_end) {
            line.hang_up();
        }
    }
    [[nodiscard]] int64_t wake_ms() const override {
        return in_transfer_ && agent != nullptr ? agent->wake_ms() : INT64_MAX;
    }
    void wake(host_test::MemoryLine& line) override {
        if (in_transfer_ && agent != nullptr) agent->wake(line);
    }

private:
    [[nodiscard]] int done() const {
        return agent->downloads_done + agent->uploads_done +
               static_cast<int>(!agent->host_failure.empty());
    }
    static bool prompt_at_end(const std::string& s) {
        return s.size() >= 2 && s.compare(s.size() - 2, 2, "> ") == 0;
    }

    size_t next_ = 0;
    bool in_transfer_ = false;
    int done_before_ = 0;
};

// A session run to its end; the screen and how it ended.
struct Run {
    std::string screen;
    kovhost::SessionEnd end = kovhost::SessionEnd::closed;
    std::vector<std::string> operator_lines;
    int64_t took_ms = 0;  // on the line's clock
};

inline Run run_session(const kovhost::FileArea& area, const kovhost::SessionSettings& settings,
                       Terminal& terminal, host_test::MemoryLine* use_line = nullptr) {
    host_test::MemoryLine own(&terminal);
    host_test::MemoryLine& line = use_line != nullptr ? *use_line : own;
    line.set_peer(&terminal);
    Run r;
    const int64_t start = line.now_ms();
    static const volatile std::sig_atomic_t never = 0;
    r.end = kovhost::run_caller_session(
        line, area, settings, [&](const std::string& t) { r.operator_lines.push_back(t); }, &never);
    r.took_ms = line.now_ms() - start;
    r.screen = terminal.screen;
    return r;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The screen's lines, split at CR LF; fails the test on a line end of another kind.
std::vector<std::string> screen_lines(const std::string& screen);

}  // namespace serve_test
