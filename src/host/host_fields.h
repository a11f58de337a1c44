// The fields of transfer packets from the host's side: decimal numbers as the agent writes and
// reads them (digits, an optional '-', one space after each), the check value over the start of
// a file as a resume compares it, and the readable form of packet bytes for reports; and the
// stream a transfer's file is read or written through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "codec/check.h"

// A stream that closes itself: a transfer's file on the host's side.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using HostFile = std::unique_ptr<std::FILE, FileCloser>;

// A number and the one space after it.
void put_number(std::string& out, int64_t value);

// Reads numbers as the agent writes them: optional spaces, an optional '-', digits, the spaces
// after them. A number without digits sets error.
struct NumberCursor {
    std::string_view text;
    size_t pos = 0;
    bool error = false;
    int64_t next();
};

// The check over the first count bytes of a file (all of it when count is -1), read from its
// start: the number of bytes covered, or -1 when the file has fewer or cannot be read. The
// file's position is left where the reading ended.
[[nodiscard]] int64_t check_over_file(std::FILE* file, int64_t count, CheckMethod method,
                                      CheckState& check);

// Printable ASCII as it is, every other byte (and the backslash) as \xHH.
[[nodiscard]] std::string printable(std::string_view bytes);
