/*
 * Cuts host bytes at an ENQ without copying them, and gathers console bytes into lines across feed
 * calls.
 */
#include "host_stream.h"

#include <algorithm>

EnqSplit split_at_enq(std::span<const uint8_t> bytes) {
    const auto at = std::find(bytes.begin(), bytes.end(), HOST_ENQ);
    if (at == bytes.end()) return {bytes, false, {}};
    const size_t n = static_cast<size_t>(at - bytes.begin());
    return {bytes.first(n), true, bytes.subspan(n + 1)};
}

void FileNameWatch::feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (c == '\n' || c == '\r') {
            end_line();
        } else if (line_.size() < LINE_LIMIT) {
            line_.push_back(c);
        } else {
            overlong_ = true;
        }
    }
}

void FileNameWatch::end_line() {
    // An empty marker would match every line. After CR LF the second call sees an empty line,
    // which leaves file_ alone.
    if (!overlong_ && !marker_.empty() && line_.starts_with(marker_)) {
        file_ = line_.substr(marker_.size());
    }
    line_.clear();
    overlong_ = false;
}
