// Where kovhost's messages go: standard error, unless it is the line itself (then nowhere), or
// the --log file (appended, each line time-stamped). Texts are our UTF-8, shown in the
// console's charset; the names of a caller's files are code page 932 and shown converted.
#pragma once

#include <cstdio>
#include <string>

#include "platform/charset.h"

namespace kovhost {

class Console {
public:
    Console() = default;
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Standard error, or the log file when one is named; line_fd is the line's, whose device
    // standard error must not be. False when the log cannot be opened (then standard error).
    bool open(const std::string& log_path, int line_in_fd, int line_out_fd);
    void set_verbose(bool verbose) { verbose_ = verbose; }
    [[nodiscard]] bool verbose() const { return verbose_; }

    // A line of ours (UTF-8, a line feed added).
    void say(const std::string& text);
    // The same, only with -v.
    void detail(const std::string& text);
    // A name or text of the caller's world (code page 932) as the console shows it, its control
    // bytes in caret form (^[ for ESC).
    [[nodiscard]] std::string host_name(const std::string& cp932);
    [[nodiscard]] TextEdge& edge() { return edge_; }

private:
    std::FILE* out_ = nullptr;
    bool own_ = false;
    bool stamp_ = false;
    bool verbose_ = false;
    TextEdge edge_;
};

// printf into a string: the catalog's texts carry %s, %lld and the like.
[[nodiscard]] std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kovhost
