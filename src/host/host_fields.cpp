/*
 * Writes and reads space-separated decimal fields, runs a check over the start or whole of a file,
 * and makes bytes fit to print. What put_number() appends, NumberCursor::next() reads back in the
 * same order.
 */
#include "host/host_fields.h"

#include <array>

void put_number(std::string& out, int64_t value) {
    out += std::to_string(value);
    out.push_back(' ');
}

// Reads one number and moves pos past it and the spaces after it: on "-12 34" it gives -12 and
// stops at the 3. error is set and never cleared here, so one test after several fields covers
// them all.
int64_t NumberCursor::next() {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    bool minus = false;
    if (pos < text.size() && text[pos] == '-') {
        minus = true;
        ++pos;
    }
    const size_t start = pos;
    int64_t v = 0;
    // Past 18 digits the value is no size or date of the protocol's: kept from overflowing.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (pos - start < 18) v = v * 10 + (text[pos] - '0');
        ++pos;
    }
    // No digits at all gives 0 with error set; 19 digits give the first 18 with error set.
    if (pos == start || pos - start > 18) error = true;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    return minus ? -v : v;
}

// Covers count bytes from the start, or the whole file when count is negative, and returns how
// many. On -1 the caller's check is left untouched.
int64_t check_over_file(std::FILE* file, int64_t count, CheckMethod method, CheckState& check) {
    if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    CheckState c;
    c.method = method;
    int64_t done = 0;
    std::array<uint8_t, 65536> buf{};
    while (count < 0 || done < count) {
        size_t want = buf.size();
        // The last read is cut to fit: a count of 100000 reads 65536 and then 34464.
        if (count >= 0 && static_cast<int64_t>(want) > count - done)
            want = static_cast<size_t>(count - done);
        const size_t n = std::fread(buf.data(), 1, want, file);
        if (n == 0) break;
        size_t i = 0;
        // The first byte starts the check and must not be fed to it again.
        if (done == 0) {
            check_start(c, buf[0]);
            i = 1;
        }
        check_over(c, buf.data() + i, static_cast<uint32_t>(n - i));
        done += static_cast<int64_t>(n);
    }
    if (std::ferror(file) || (count >= 0 && done < count)) return -1;
    check = c;
    return done;
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so an escape in the output cannot be mistaken for input
        // text: a newline gives \x0a, a backslash \x5c.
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
