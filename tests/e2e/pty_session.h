// A program on a pseudo-terminal of its own, as a person meets it at a shell prompt: the pty is
// its controlling terminal and its standard input, output and error. The test types into the
// pty's master and reads what the screen shows; every wait is bounded and fails loudly. The
// environment starts as the other end-to-end runs do (LC_ALL=C, no KOV, KOVLINE, KOVCHARSET or
// LANGUAGE), then takes the settings given.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class PtySession {
public:
    PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd = "");
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    void type(std::string_view keys);
    // Reads the screen until it holds `text` (after `from`), for at most limit_ms. False when it
    // never came.
    bool wait_for(const std::string& text, int limit_ms = 10000, size_t from = 0);
    // Reads until the program ends, for at most limit_s: its exit code (128 + N for signal N),
    // or -1 when it was killed for taking too long.
    int wait_exit(int limit_s = 30);
    [[nodiscard]] const std::string& screen() const { return screen_; }
    // The terminal's settings now (those the program left once it has ended).
    [[nodiscard]] termios settings() const;
    [[nodiscard]] int master() const { return master_; }

private:
    // One read of what is there within wait_ms; false at the end of the screen's output.
    bool read_some(int wait_ms);

    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string screen_;
};

// The directory part of a path ("." for a bare name).
[[nodiscard]] std::string directory_of(const std::string& path);

// The fields of two settings that a person would notice if they changed (modes and keys).
[[nodiscard]] bool same_terminal(const termios& a, const termios& b);

}  // namespace e2e
