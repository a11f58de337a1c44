// What the terminal looks for in the bytes that pass it. In the host's bytes: the ENQ that opens
// a transfer (0x05 is never the second byte of a code page 932 character, so a plain search
// finds it). In kov's console output: the line that names the file, for the result line after
// kov has ended. Both are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr uint8_t HOST_ENQ = 0x05;

// A piece of the host's bytes cut at its first ENQ: the text before it, and what came after it
// (for kov, or for the next look). Without an ENQ all of it is text.
struct EnqSplit {
    std::span<const uint8_t> text;
    bool enq = false;
    std::span<const uint8_t> after;
};

[[nodiscard]] EnqSplit split_at_enq(std::span<const uint8_t> bytes);

// Watches kov's console for the line that starts with `marker` (kov's "file name: " in the
// console's charset) and keeps the rest of the latest such line. A progress line rewritten with
// CR counts as a line of its own; a line longer than LINE_LIMIT is not kept.
class FileNameWatch {
public:
    static constexpr size_t LINE_LIMIT = 1024;

    explicit FileNameWatch(std::string marker) : marker_(std::move(marker)) {}
    void feed(std::string_view bytes);
    [[nodiscard]] const std::string& file() const { return file_; }

private:
    void end_line();

    std::string marker_;
    std::string line_;
    bool overlong_ = false;
    std::string file_;
};
