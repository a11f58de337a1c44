/*
 * Runs one caller's typed session over a line: a prompt, a command, its paged output, and the B
 * Plus transfers a command starts. A loop reads a line byte by byte, and the first word picks the
 * command; output goes through one wrapping and paging path. The waits for a key, the pager and
 * the transfers all share the session's clocks and its ended flag, so after each of them the flag
 * decides whether to go on. A separate function clears expired partial uploads out of a directory.
 */
#include "serve/caller_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/host_fields.h"
#include "host/host_session.h"
#include "host/host_transfer.h"
#include "platform/charset.h"
#include "platform/messages.h"
#include "serve/host_setup.h"
#include "serve/part_file.h"

namespace kovhost {

namespace {

constexpr size_t BATCH_MAX = 64;
constexpr size_t SHOWN_MAX = 200;  // files a search or N shows
// Counted in bytes of the UTF-8 name, not in characters.
constexpr size_t UPLOAD_NAME_MAX = 64;
constexpr int64_t WARNING_MS = 60000;
// Both bounds are for settle(): one is the silence that ends the wait, the other the longest the
// wait may last when the line never goes silent.
constexpr int64_t SETTLE_QUIET_MS = 1000;
constexpr int64_t SETTLE_MAX_MS = 5000;
constexpr int64_t FLUSH_MS = 30000;
constexpr size_t FLUSH_LINES = 50;  // a caller who reads nothing of a screen for this long is gone

std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, so the result is cut to what the
    // buffer holds: a text of 600 bytes comes back as its first 511. A negative return, a format
    // error, gives an empty string.
    return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(n, sizeof buffer - 1));
}

// "1 file", "2 files": a count with its noun as a caller reads it.
std::string counted(size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string upper_ascii(std::string s) {
    for (char& c : s) {
        // Only a to z change; bytes of 0x80 and up pass as they are, so UTF-8 text stays whole and
        // its non-ASCII letters are compared exactly.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Runs of blanks count as one separator and blanks at either end give no empty word, so a blank
// line gives an empty vector.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool all_digits(const std::string& s) {
    // Nine digits at most keep the value under 1000000000, so the std::stoul and std::stol calls
    // made after this test cannot throw for range, even where long has 32 bits.
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// A DOS pattern (* and ?) against a name, case-blind; without either, a part of the name.
bool matches(const std::string& pattern, const std::string& name) {
    const std::string p = upper_ascii(pattern);
    const std::string n = upper_ascii(name);
    // find gives position 0 for an empty pattern, so without this branch's callers testing for an
    // empty one it would match every name.
    if (p.find_first_of("*?") == std::string::npos) return n.find(p) != std::string::npos;
    // Greedy match with one star's backtrack point: linear in the name.
    size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
    // The pattern A*C against ABCC: A matches, the star is noted with mark 1, and B against C
    // fails, so the star takes B. C then matches, but the pattern is used up with one C left, so
    // the star takes one more byte and the last C matches. The comparison is by byte, so ? stands
    // for one byte of a UTF-8 name.
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Stars left at the pattern's end match nothing, which is allowed; anything else left over
    // means that the name was too short.
    return pi == p.size();
}

// The day is in the host's local time zone. Both forms, 8 and 10 characters, fit the buffer with
// their terminator.
std::string date_of(time_t t, bool short_year) {
    tm lt{};
    localtime_r(&t, &lt);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, short_year ? "%y-%m-%d" : "%Y-%m-%d", &lt);
    return buffer;
}

// What the engine's reports say about a transfer that did not go whole, for the caller.
class CallerHooks : public HostHooks {
public:
    // The first character of the text is a code and is not shown: "AUser abort" gives "cancelled
    // on your side: User abort". A bare "r" leaves why as it was. A later report replaces an
    // earlier one, so why holds the last.
    void agent_failure(std::string_view text) override {
        if (text == "r") return;
        why = "cancelled on your side";
        if (text.size() > 1) why += ": " + std::string(text.substr(1));
    }
    void gave_up(GiveUp /*why*/, long /*count*/) override { why = "your side stopped answering"; }
    void no_answer(bool /*line_closed*/) override { why = "no B Plus answered"; }
    std::string why;
};

// The fallback wording for when the hooks left no reason. It has no default case, so that the
// compiler can warn about a new outcome; the last return serves only a value outside the
// enumeration.
const char* outcome_why(HostOutcome o) {
    switch (o) {
        case HostOutcome::done:
        case HostOutcome::stopped:
            return "";
        case HostOutcome::agent_failed:
            return "cancelled on your side";
        case HostOutcome::local_failure:
            return "the host's file failed";
        case HostOutcome::protocol:
            return "a protocol error";
        case HostOutcome::lost:
            return "your side stopped answering";
        case HostOutcome::closed:
            return "the line closed";
    }
    return "";
}

class Session {
public:
    // The line, area, settings and operator callback are kept as references, so they must outlive
    // the session. A stop pointer of null means that nothing can stop it from outside.
    Session(HostLine& line, const FileArea& area, const SessionSettings& s, const OperatorSay& say,
            const volatile std::sig_atomic_t* stop)
        : line_(line), area_(area), s_(s), operator_(say), stop_(stop), text_(s.charset) {
        started_ = line_.now_ms();
        last_input_ = started_;
        end_at_ = started_ + static_cast<int64_t>(s_.session_s) * 1000;
        // 80 columns give a width of 79; a setting under 20, zero included, is taken as 20 and
        // gives 19.
        width_ = std::max(20u, s_.columns) - 1;  // the last column left, as terminals wrap there
    }

    SessionEnd run() {
        banner();
        while (!ended_) {
            std::string command;
            // read_line fails only when the session has ended, and then end_ already holds the
            // reason. A command can end it as well, which the loop's condition catches before
            // another prompt goes out.
            if (!read_line(prompt(), command)) break;
            handle(command);
        }
        finish_screen();
        return end_;
    }

private:
    // ---- the screen ----

    void send_caller(const std::string& bytes) { line_.send(std::string(bytes)); }

    // A line of text, wrapped to the screen; false when the caller stopped the page (or left).
    bool show(const std::string& utf8) {
        // The wrapping is done on the UTF-8 text, and each piece is turned into the caller's
        // charset only as it is sent. The pager is asked before each piece, not once per call, so
        // a long description can stop in its middle.
        for (const std::string& piece : text_.wrap(utf8, width_)) {
            if (!more()) return false;
            send_caller(text_.to_caller(piece) + "\r\n");
            ++shown_;
            // A long screen goes out as it is made: what waits for a caller who reads nothing
            // stays small, and such a caller is gone after FLUSH_MS.
            if (++unflushed_ >= FLUSH_LINES) {
                unflushed_ = 0;
                if (!line_.flush(line_.now_ms() + FLUSH_MS)) {
                    end(SessionEnd::closed);
                    return false;
                }
            }
        }
        return true;
    }
    bool show_indented(const std::string& utf8, size_t indent) {
        const std::string pad(indent, ' ');
        // The pieces are wrapped to the width less the indent, so that with the pad in front
        // show() does not have to wrap them again. The indent must be smaller than width_, as the
        // subtraction is unsigned.
        for (const std::string& piece : text_.wrap(utf8, width_ - indent)) {
            if (!show(pad + piece)) return false;
        }
        return true;
    }
    void begin_screen() {
        // Called for every command and again before a transfer's results: a Q at the pager must
        // silence only the output it was typed at, and the page's count starts again.
        shown_ = 0;
        page_stopped_ = false;
    }
    // Before a line: at the page's end "-- More --" and a key (Q stops).
    bool more() {
        if (page_stopped_ || ended_) return false;
        // With 24 lines, 23 are shown and the 24th holds the pager's prompt. A setting of 0 or 1
        // leaves no room for that and turns paging off.
        if (s_.lines < 2 || shown_ < s_.lines - 1) return true;
        send_caller("-- More --");
        // wait_byte sends this text again after the one-minute warning, so the caller still sees
        // what is being waited for.
        on_screen_ = "-- More --";
        int b = 0;
        const bool got = wait_byte(b);
        on_screen_.clear();
        if (!got) {
            page_stopped_ = true;
            return false;
        }
        // Ten blanks cover the ten characters of the prompt, and the second return puts the next
        // line at the left edge in its place.
        send_caller("\r          \r");
        shown_ = 0;
        if (b == 'q' || b == 'Q') {
            page_stopped_ = true;
            return false;
        }
        return true;
    }
    void finish_screen() {
        // The last words, such as a goodbye, may still be queued, so they get up to five seconds
        // to go out. The result is ignored because the session is over either way.
        if (!line_.closed()) (void)line_.flush(line_.now_ms() + 5000);
    }

    // Made anew for each command, as A may have changed here_.
    std::string prompt() const { return area_label(here_) + "> "; }

    void banner() {
        begin_screen();
        if (!s_.banner.empty()) {
            size_t start = 0;
            while (start < s_.banner.size()) {
                size_t end = s_.banner.find('\n', start);
                if (end == std::string::npos) end = s_.banner.size();
                std::string l = s_.banner.substr(start, end - start);
                // A banner with CR LF line ends would otherwise carry the CR into the wrapped
                // text; show() adds its own line end.
                if (!l.empty() && l.back() == '\r') l.pop_back();
                // A Q in the banner leaves page_stopped_ set, so the help hint below is not shown
                // either.
                if (!show(l)) break;
                start = end + 1;
            }
        } else {
            show("Welcome to " + s_.area_name + ": files by B Plus.");
        }
        show("Type H for help.");
    }

    // ---- input ----

    // The next byte within the bounds; false when the session ends (ended_ and end_ say why).
    bool wait_byte(int& b) {
        for (;;) {
            // What is queued goes out first, so the caller sees the prompt or echo before the wait
            // begins. A flush that merely runs out of time is no reason to end; the clocks below
            // still bound the wait.
            if (!line_.flush(line_.now_ms() + FLUSH_MS) && line_.closed())
                return end(SessionEnd::closed);
            if (stopped()) return end(SessionEnd::stopped);
            const int64_t idle_at = last_input_ + static_cast<int64_t>(s_.idle_s) * 1000;
            const int64_t warn_at = end_at_ - WARNING_MS;
            // The wait runs to the nearest of three moments. With a session of 600 s, an idle
            // limit of 300 s and a last key at 290 s, they are 590 s idle, 600 s end and 540 s
            // warning: it wakes at 540 s, warns, and then waits on until 590 s.
            int64_t deadline = std::min(idle_at, end_at_);
            if (!warned_) deadline = std::min(deadline, warn_at);
            b = line_.get(deadline);
            if (b >= 0) {
                // Only a byte from the caller moves the idle clock; the warning does not, so it
                // gives no extra time.
                last_input_ = line_.now_ms();
                return true;
            }
            // Asked again after the wait, as the flag may have been set during it.
            if (stopped()) return end(SessionEnd::stopped);
            if (b == LINE_CLOSED) return end(SessionEnd::closed);
            const int64_t now = line_.now_ms();
            // The session's end is tested before the idle limit, so when both have passed the
            // caller is told that the time is up.
            if (now >= end_at_) {
                send_caller("\r\nThe session's time is up. Goodbye.\r\n");
                return end(SessionEnd::time_up);
            }
            if (now >= idle_at) {
                send_caller("\r\nNothing typed for " + std::to_string(s_.idle_s) +
                            " seconds. Goodbye.\r\n");
                return end(SessionEnd::idle);
            }
            if (!warned_ && now >= warn_at) {
                // Set once for the session. It also takes the warning's moment out of the
                // deadline; otherwise each later wait would end at once, as that moment has
                // passed.
                warned_ = true;
                send_caller("\r\n*** One minute left in this session. ***\r\n" + on_screen_);
            }
        }
    }
    // Returns false so that a wait can record the reason and fail in one statement. A second call
    // would replace the first reason, so callers that may come after another end test ended_
    // first.
    bool end(SessionEnd why) {
        ended_ = true;
        end_ = why;
        return false;
    }
    bool stopped() const { return stop_ != nullptr && *stop_ != 0; }

    // A typed character's columns as it was echoed.
    size_t typed_width(const std::string& bytes) {
        // One byte takes one column in every charset here, cp932's half-width katakana included;
        // two bytes of cp932 take two. Only longer UTF-8 characters need a measured width.
        if (bytes.size() == 1) return 1;
        if (text_.charset() == CallerCharset::cp932) return 2;
        return text_.width(bytes);
    }

    // One line, edited and echoed, as UTF-8; false when the session ends.
    bool read_line(const std::string& prompt_text, std::string& out) {
        const std::string shown_prompt = text_.to_caller(prompt_text);
        send_caller(shown_prompt);
        on_screen_ = shown_prompt;
        // typed and sizes move together: the sizes add up to the length of typed, so a backspace
        // can take off one whole character of several bytes.
        std::string typed;           // the caller's bytes
        std::vector<uint8_t> sizes;  // each character's bytes
        std::string pending;         // a character's first bytes
        int escape = 0;              // 1 after ESC, 2 inside a CSI or SS3 sequence
        bool full_told = false;
        for (;;) {
            int b = 0;
            if (!wait_byte(b)) return false;
            if (escape == 1) {
                // An arrow key comes as ESC [ A and must not leave "[A" in the line. After ESC,
                // only [ or O opens a sequence; any other byte is dropped with the ESC.
                escape = b == '[' || b == 'O' ? 2 : 0;
                continue;
            }
            if (escape == 2) {
                // The final byte of a sequence lies from 0x40 to 0x7E. In ESC [ 3 ~ the 3 (0x33)
                // is passed over and the ~ (0x7E) ends it.
                if (b >= 0x40 && b <= 0x7E) escape = 0;
                continue;
            }
            // Terminals may end a line with CR, LF or both. The line is complete at the CR, so the
            // LF of a pair arrives during the next read_line; that is why the flag is a member and
            // not a local.
            if (b == '\n' && skip_lf_) {
                skip_lf_ = false;
                continue;
            }
            skip_lf_ = b == '\r';
            if (b == '\r' || b == '\n') break;
            if (b == 0x08 || b == 0x7F) {
                // The first bytes of an unfinished character were not echoed, so dropping them
                // needs nothing on the screen.
                pending.clear();
                if (sizes.empty()) continue;
                const std::string last = typed.substr(typed.size() - sizes.back());
                typed.resize(typed.size() - sizes.back());
                sizes.pop_back();
                on_screen_ = shown_prompt + typed;
                // Back, blank, back clears one column, so a two-column character needs it twice.
                for (size_t i = typed_width(last); i > 0; --i) send_caller("\b \b");
                continue;
            }
            if (b == 0x1B) {
                escape = 1;
                continue;
            }
            if (b < 0x20) continue;
            std::string ch;
            if (!take_byte(static_cast<uint8_t>(b), pending, ch)) continue;
            // The limit is in bytes and a character goes in whole or not at all, so the line never
            // ends in half a character. The bell sounds once for each line, however many keys
            // follow.
            if (typed.size() + ch.size() > CALLER_LINE_MAX) {
                if (!full_told) send_caller("\a");
                full_told = true;
                continue;
            }
            typed += ch;
            sizes.push_back(static_cast<uint8_t>(ch.size()));
            send_caller(ch);
            on_screen_ = shown_prompt + typed;
        }
        send_caller("\r\n");
        on_screen_.clear();
        // The line was edited as the caller's own bytes, which the erasing relies on; it becomes
        // UTF-8 only here, for the commands.
        out = text_.from_caller(typed);
        return true;
    }

    // A byte into the character being typed: true with the character when it is whole and one
    // the charset has.
    bool take_byte(uint8_t b, std::string& pending, std::string& ch) {
        // false means either that more bytes are needed or that the byte was refused; pending
        // tells the two apart and the caller need not, since in both cases nothing is echoed.
        switch (text_.charset()) {
            case CallerCharset::ascii:
                if (b >= 0x80) return false;
                ch.assign(1, static_cast<char>(b));
                return true;
            case CallerCharset::cp437:
                ch.assign(1, static_cast<char>(b));
                return true;
            case CallerCharset::cp932:
                // The second byte of a pair: 0x83 0x41 is held at 0x83 and whole at 0x41. It must
                // be tested before the single bytes, because a second byte may look like ASCII. A
                // wrong second byte drops the pair.
                if (!pending.empty()) {
                    ch = pending + static_cast<char>(b);
                    pending.clear();
                    return b >= 0x40 && b != 0x7F && b <= 0xFC;
                }
                if (cp932_lead_byte(b)) {
                    pending.assign(1, static_cast<char>(b));
                    return false;
                }
                // Neither a lead byte nor a character; 0xA1 to 0xDF, the half-width katakana, pass
                // on as single bytes.
                if (b == 0x80 || b == 0xA0 || b >= 0xFD) return false;
                ch.assign(1, static_cast<char>(b));
                return true;
            case CallerCharset::utf8: {
                if (pending.empty()) {
                    if (b < 0x80) {
                        ch.assign(1, static_cast<char>(b));
                        return true;
                    }
                    if (utf8_length(b) == 1) return false;  // a stray byte
                    pending.assign(1, static_cast<char>(b));
                    return false;
                }
                // Not a continuation byte: the unfinished character and this byte are both
                // dropped, and typing starts clean with the next one.
                if ((b & 0xC0) != 0x80) {
                    pending.clear();
                    return false;
                }
                pending += static_cast<char>(b);
                if (pending.size() < utf8_length(static_cast<uint8_t>(pending[0]))) return false;
                ch = text_.to_caller(pending);  // '?' when it was no character
                pending.clear();
                // A question mark the caller typed never gets here, as it is ASCII and returns
                // above; one found here can only be the conversion's substitute.
                return ch.find('?') == std::string::npos;
            }
        }
        return false;
    }

    // ---- commands ----

    void handle(const std::string& command) {
        std::vector<std::string> words = words_of(command);
        // An empty line costs nothing but a new prompt.
        if (words.empty()) return;
        const std::string verb = upper_ascii(words[0]);
        words.erase(words.begin());
        begin_screen();
        if (verb == "L" || verb == "LIST") return list(words);
        if (verb == "A" || verb == "AREA") return areas(words);
        if (verb == "D" || verb == "DOWNLOAD") return download(words);
        if (verb == "U" || verb == "UPLOAD") return upload(words);
        // The search gets the raw line, not the words, so that the blanks inside its text are
        // kept.
        if (verb == "S" || verb == "SEARCH") return search(rest_after_verb(command));
        if (verb == "N" || verb == "NEW") return newer(words);
        if (verb == "H" || verb == "?" || verb == "HELP") return help();
        if (verb == "B" || verb == "BYE" || verb == "G") {
            send_caller("Goodbye.\r\n");
            end(SessionEnd::bye);
            return;
        }
        show("Unknown command. Type H for help.");
    }

    void help() {
        const char* lines[] = {
            "Commands (one a line, any case):",
            " L [PATTERN]    list this area's files",
            " A [NAME|N|..]  areas, or go into one",
            " D N|NAME ...   download (B Plus)",
            " U NAME         upload (B Plus)",
            " S TEXT         search all areas",
            " N [DAYS]       new files (7 days)",
            " H or ?         this help",
            " B or G         goodbye",
        };
        for (const char* l : lines) {
            // The U line is left out where upload() would refuse. It is found by its first three
            // characters, so the text in the table must keep them.
            if (std::string(l).rfind(" U ", 0) == 0 && s_.uploads.empty()) continue;
            if (!show(l)) return;
        }
    }

    // Each command asks for the listing again instead of keeping one. The numbers callers type are
    // places in it, so they mean the same files only as long as the listing has not changed.
    bool here_listing(AreaListing& listing) {
        if (area_.list(here_, listing)) return true;
        show("This area cannot be read now.");
        return false;
    }

    // A file's lines as a listing shows them.
    bool show_file(size_t number, const AreaFile& f) {
        // At 80 columns the head takes 38 (number 4, name 12, size 12, date 10), which leaves 40
        // of the 79 for the description beside it. On a narrow screen the short year brings the
        // head to 36, and the description goes below.
        const bool narrow = width_ < 60;
        std::string name = f.shown;
        const size_t w = text_.width(name);
        // Padded by screen columns: printf's own width counts bytes and would misalign names with
        // wide characters.
        if (w < 12) name += std::string(12 - w, ' ');
        const std::string head = printf_string("%3zu ", number) + name +
                                 printf_string(" %10lld ", static_cast<long long>(f.size)) +
                                 date_of(f.modified, narrow);
        if (narrow) {
            if (!show(head)) return false;
            return f.description.empty() || show_indented(f.description, 4);
        }
        if (f.description.empty()) return show(head);
        // Later pieces start under the first one's column, one past the head. A name of more than
        // 12 columns moves the indent along with it.
        const size_t indent = text_.width(head) + 1;
        const std::vector<std::string> pieces = text_.wrap(f.description, width_ - indent);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (!show((i == 0 ? head + " " : std::string(indent, ' ')) + pieces[i])) return false;
        }
        return true;
    }

    void list(const std::vector<std::string>& words) {
        AreaListing listing;
        if (!here_listing(listing)) return;
        const std::string pattern = words.empty() ? "" : words[0];
        // Counted in a pass of its own, because the heading with the number comes before the
        // files.
        size_t count = 0;
        for (const AreaFile& f : listing.files) {
            if (pattern.empty() || matches(pattern, f.shown) || matches(pattern, f.name)) ++count;
        }
        if (listing.files.empty()) {
            show("No files in " + area_label(here_) + ".");
        } else if (count == 0) {
            show("No files in " + area_label(here_) + " match " + pattern + ".");
        } else if (!show("Files in " + area_label(here_) + ": " + std::to_string(count))) {
            return;
        }
        for (size_t i = 0; i < listing.files.size(); ++i) {
            const AreaFile& f = listing.files[i];
            if (!pattern.empty() && !matches(pattern, f.shown) && !matches(pattern, f.name))
                continue;
            // The number is the place in the whole listing, not among the matches: if L *.LZH
            // finds the second and fifth files it shows 2 and 5, and D 5 then sends the right one.
            if (!show_file(i + 1, f)) return;
        }
        if (!listing.folders.empty()) {
            show(counted(listing.folders.size(), "area") + " below: A lists them.");
        }
    }

    void areas(const std::vector<std::string>& words) {
        if (words.empty()) return list_areas();
        const std::string& to = words[0];
        if (to == "..") {
            // At the top .. does nothing but say where the caller is.
            if (!here_.empty()) here_.pop_back();
            show("Now in " + area_label(here_) + ".");
            return;
        }
        if (to == "/" || to == "\\") {
            here_.clear();
            show("Now in /.");
            return;
        }
        AreaListing listing;
        if (!here_listing(listing)) return;
        const AreaFolder* found = nullptr;
        // The number goes first: an area whose name is 2 is reached by that name only when there
        // are fewer than two areas here.
        if (all_digits(to)) {
            const size_t n = std::stoul(to);
            if (n >= 1 && n <= listing.folders.size()) found = &listing.folders[n - 1];
        }
        for (const AreaFolder& f : listing.folders) {
            if (found == nullptr && upper_ascii(f.name) == upper_ascii(to)) found = &f;
        }
        if (found == nullptr) {
            show("No area " + to + " here. A lists the areas.");
            return;
        }
        AreaPath next = here_;
        next.push_back(found->name);
        AreaListing check;
        // The caller moves only after the new area has been read, so a failure leaves here_ at an
        // area that could be listed.
        if (!area_.list(next, check)) {
            show("That area cannot be opened.");
            return;
        }
        here_ = next;
        show("Now in " + area_label(here_) + ": " + counted(check.files.size(), "file") + ".");
    }

    void list_areas() {
        AreaListing listing;
        if (!here_listing(listing)) return;
        if (listing.folders.empty()) {
            show(here_.empty() ? "No areas below /."
                               : "No areas below " + area_label(here_) + ". A .. goes up.");
            return;
        }
        if (!show("Areas in " + area_label(here_) + ":")) return;
        for (size_t i = 0; i < listing.folders.size(); ++i) {
            const AreaFolder& f = listing.folders[i];
            std::string name = f.name;
            const size_t w = text_.width(name);
            if (w < 16) name += std::string(16 - w, ' ');
            if (!show(printf_string("%3zu ", i + 1) + name + " " + counted(f.files, "file"))) {
                return;
            }
        }
        if (!here_.empty()) show("A .. goes up.");
    }

    // Every file of every area that passes, with its area; bounded.
    void across(const std::function<bool(const AreaFile&)>& wanted, const std::string& none) {
        size_t found = 0;
        bool cut = false;
        area_.walk([&](const AreaPath& area, const AreaListing& listing) {
            bool headed = false;
            for (size_t i = 0; i < listing.files.size(); ++i) {
                const AreaFile& f = listing.files[i];
                if (!wanted(f)) continue;
                // The limit is tested when one more file passes: exactly 200 hits end without the
                // message, and the 201st sets cut.
                if (found == SHOWN_MAX) {
                    cut = true;
                    return false;
                }
                ++found;
                // The heading waits for an area's first hit, so areas without one print nothing.
                if (!headed && !show("In " + area_label(area) + ":")) return false;
                headed = true;
                if (!show_file(i + 1, f)) return false;
            }
            return !page_stopped_ && !ended_;
        });
        // After a Q or the session's end the search did not run through, so "nothing matches"
        // would be untrue.
        if (ended_ || page_stopped_) return;
        if (found == 0) show(none);
        if (cut) show("More than " + std::to_string(SHOWN_MAX) + " files: say more to narrow it.");
    }

    static std::string rest_after_verb(const std::string& command) {
        // " S  GAME  ONE " gives "GAME  ONE": the outer blanks go and the inner ones stay. The
        // command must hold at least one word, which handle() has made sure of.
        size_t i = command.find_first_not_of(' ');
        i = command.find(' ', i);
        if (i == std::string::npos) return {};
        i = command.find_first_not_of(' ', i);
        if (i == std::string::npos) return {};
        size_t end = command.find_last_not_of(' ');
        return command.substr(i, end + 1 - i);
    }

    void search(const std::string& rest) {
        if (rest.empty()) {
            show("S needs a text to search for.");
            return;
        }
        const std::string wanted = upper_ascii(rest);
        across(
            [&](const AreaFile& f) {
                // The name on disk, the shown name and the description are each searched, as they
                // may differ.
                return upper_ascii(f.name).find(wanted) != std::string::npos ||
                       upper_ascii(f.shown).find(wanted) != std::string::npos ||
                       upper_ascii(f.description).find(wanted) != std::string::npos;
            },
            "Nothing matches " + rest + ".");
    }

    void newer(const std::vector<std::string>& words) {
        long days = 7;
        if (!words.empty()) {
            // The digit test comes first, since std::stol throws on text that is no number.
            if (!all_digits(words[0]) || std::stol(words[0]) < 1 || std::stol(words[0]) > 36500) {
                show("N takes a number of days from 1 to 36500.");
                return;
            }
            days = std::stol(words[0]);
        }
        // Spans of 24 hours back from now, not calendar days. The cast comes before the
        // multiplication, as 36500 days are 3153600000 seconds, more than a 32-bit signed number
        // holds.
        const time_t since = std::time(nullptr) - static_cast<time_t>(days) * 86400;
        across([&](const AreaFile& f) { return f.modified >= since; },
               "No files newer than " + std::to_string(days) + " days.");
    }

    // ---- transfers ----

    // A session of the engine for one transfer: the exchange opened with ENQ.
    struct Exchange {
        // Declared before session, so it is destroyed after it: the session is given the hooks
        // when it is made.
        CallerHooks hooks;
        std::unique_ptr<HostSession> session;
    };
    bool open_exchange(Exchange& x) {
        x.session = std::make_unique<HostSession>(line_, x.hooks);
        configure_for_caller(*x.session, s_.wait_s, nullptr);
        // The transfer gets the session's own end as its deadline, because wait_byte, which
        // otherwise watches it, does not run meanwhile.
        x.session->link.settings.deadline_ms = end_at_;
        return host_open(*x.session) == StartResult::open;
    }
    // After the transfers: the caller's B Plus ends and its terminal takes the line back, so the
    // results wait for a second of quiet (at most a few), or the ending agent would read them.
    void settle() {
        const int64_t until = line_.now_ms() + SETTLE_MAX_MS;
        while (!line_.closed() && line_.now_ms() < until) {
            // Bytes read here are thrown away. With bytes at 300 ms and 900 ms and then none, the
            // wait ends at 1900 ms; a line that keeps talking is left after five seconds.
            if (line_.get(std::min(until, line_.now_ms() + SETTLE_QUIET_MS)) == LINE_TIMEOUT) break;
        }
        // The time spent here is not the caller's idleness.
        last_input_ = line_.now_ms();
    }

    // After a transfer: the caller's time goes on from now.
    void after_transfer(Exchange& x, HostOutcome o) {
        // Without this a transfer longer than the idle limit would end the session at the next
        // prompt.
        last_input_ = line_.now_ms();
        // The engine gave up but the line still stands, so the other side is told to stop waiting.
        // Other outcomes send nothing here.
        if ((o == HostOutcome::lost || o == HostOutcome::closed) && !line_.closed()) {
            link_send_failure_now(x.session->link, "ATransfer cancelled");
        }
        if (line_.closed()) end(SessionEnd::closed);
        if (line_.now_ms() >= end_at_ && !ended_) {
            send_caller("\r\nThe session's time is up. Goodbye.\r\n");
            end(SessionEnd::time_up);
        }
    }

    void download(const std::vector<std::string>& words) {
        if (words.empty()) {
            show("D needs file numbers or names: D 1 3 GAME.LZH");
            return;
        }
        AreaListing listing;
        if (!here_listing(listing)) return;
        // The entries point into listing.files, so the listing must stay alive and unchanged until
        // the last file is sent.
        std::vector<const AreaFile*> batch;
        for (const std::string& w : words) {
            const AreaFile* found = nullptr;
            if (all_digits(w)) {
                const size_t n = std::stoul(w);
                if (n >= 1 && n <= listing.files.size()) found = &listing.files[n - 1];
            }
            for (const AreaFile& f : listing.files) {
                if (found == nullptr && (upper_ascii(f.shown) == upper_ascii(w) || f.name == w)) {
                    found = &f;
                }
            }
            // Every word is resolved before anything goes out, so one wrong name refuses the whole
            // batch instead of leaving it half sent. A file named twice is sent twice.
            if (found == nullptr) {
                show("No file " + w + " in " + area_label(here_) + ": nothing sent.");
                return;
            }
            batch.push_back(found);
        }
        if (batch.size() > BATCH_MAX) {
            show("At most " + std::to_string(BATCH_MAX) + " files at once.");
            return;
        }
        show(batch.size() == 1 ? "Sending 1 file by B Plus."
                               : "Sending " + std::to_string(batch.size()) +
                                     " files by B Plus, one after another.");
        show("Start your B Plus download if your terminal does not start it.");
        (void)line_.flush(line_.now_ms() + FLUSH_MS);
        std::vector<std::string> results;
        for (size_t i = 0; i < batch.size(); ++i) {
            const Sent sent = send_file(*batch[i]);
            // The session ended during the transfer, so there is nobody left to read the results.
            if (ended_) return;
            results.push_back(sent.result);
            // A caller who cancelled, or whose B Plus is gone, is not asked for the rest.
            if (!sent.go_on && i + 1 < batch.size()) {
                // A batch of five that stops at the second file (i = 1) leaves 5 - 1 - 1 = 3.
                const size_t rest = batch.size() - i - 1;
                results.push_back(rest == 1 ? "The other file was not sent."
                                            : "The other " + std::to_string(rest) +
                                                  " files were not sent.");
                break;
            }
        }
        settle();
        begin_screen();
        // The results were kept until now because text sent between the files would reach the
        // caller's B Plus and not its screen.
        for (const std::string& r : results) {
            if (!r.empty() && !show(r)) return;
        }
    }

    std::string file_label(const AreaFile& f) const {
        return here_.empty() ? "/" + f.name : area_label(here_) + "/" + f.name;
    }

    // How a download went: the caller's line, and whether the batch goes on.
    struct Sent {
        std::string result;
        bool go_on = true;
    };

    // One download (the session may end in it: ended_).
    Sent send_file(const AreaFile& f) {
        const int fd = area_.open_file(here_, f);
        if (fd < 0) return {f.shown + ": cannot be read now."};
        // fdopen takes over the descriptor only when it succeeds; on failure it must still be
        // closed here.
        std::FILE* in = fdopen(fd, "rb");
        if (in == nullptr) {
            ::close(fd);
            return {f.shown + ": cannot be read now."};
        }
        HostFile file(in);
        struct stat st {};
        if (fstat(fd, &st) != 0) return {f.shown + ": cannot be read now."};
        // The size comes from the opened file, not from the listing, as the file may have grown
        // since.
        if (static_cast<int64_t>(st.st_size) > PROTOCOL_SIZE_MAX) {
            return {f.shown + ": 4 GiB or more: B Plus cannot carry it."};
        }
        // The stream keeps using this buffer until it is closed, and static storage outlasts that.
        // It is also shared by every call, so only one download may run in a process at a time.
        // setvbuf has to come before the first read, hence before the plan is made.
        static char buffer[65536];
        std::setvbuf(in, buffer, _IOFBF, sizeof buffer);
        const DownloadPlan plan = download_plan(file_label(f), f.dos_name, in, st);
        Exchange x;
        if (!open_exchange(x)) {
            // stopped is passed because it makes after_transfer send no failure packet: no
            // exchange was opened for one to belong to.
            after_transfer(x, HostOutcome::stopped);
            operator_(format_text(_("%s: 相手の B Plus が答えないので送りませんでした"),
                                  plan.name.label));
            return {f.shown + ": not sent: " +
                        (x.hooks.why.empty() ? "no B Plus answered" : x.hooks.why) + ".",
                    false};
        }
        TransferStats stats;
        const HostOutcome o = host_download(*x.session, plan, stats);
        after_transfer(x, o);
        if (o == HostOutcome::done) {
            operator_(format_text(_("%s を送りました（%s バイト）"), plan.name.label,
                                  std::to_string(stats.bytes + stats.offset)));
            return {f.shown + ": " + std::to_string(f.size) + " bytes sent, whole."};
        }
        // The hooks' reason is the more exact one, with the agent's own words where it gave any;
        // the outcome's wording only fills in.
        const std::string why = x.hooks.why.empty() ? outcome_why(o) : x.hooks.why;
        operator_(format_text(_("%s を送り終えられませんでした: %s"), plan.name.label, why));
        return {f.shown + ": not sent whole (" + std::to_string(stats.bytes + stats.offset) +
                    " of " + std::to_string(f.size) + " bytes): " + why + ".",
                o == HostOutcome::local_failure};
    }

    // A name the caller may give an upload: a file name, no path, no control byte.
    static bool upload_name_ok(const std::string& name) {
        if (!listable_name(name) || name.size() > UPLOAD_NAME_MAX) return false;
        if (name.find('\\') != std::string::npos || name.find('?') != std::string::npos ||
            name.find('*') != std::string::npos) {
            return false;
        }
        // .part marks unfinished uploads, which are resumed and expired by that ending, so a
        // finished file must not carry it. The test is case-blind: game.Part is refused, while a
        // plain part is too short to match.
        return upper_ascii(name).size() < 5 || upper_ascii(name).substr(name.size() - 5) != ".PART";
    }

    void upload(const std::vector<std::string>& words) {
        if (s_.uploads.empty()) {
            show("Uploads are not taken here.");
            return;
        }
        if (words.size() != 1 || !upload_name_ok(words[0])) {
            show("U needs one file name (no path, at most 64 characters): U GAME.LZH");
            return;
        }
        const std::string asked = words[0];
        struct statvfs fs {};
        // When statvfs fails, the room stays at this value, which stands for no known limit.
        int64_t room = INT64_MAX;
        if (statvfs(s_.uploads.c_str(), &fs) == 0) {
            // 1000 free blocks of 4096 bytes with 1000000 to be kept free leave room for 3096000.
            // The result may be negative, so the product is made in signed 64 bits.
            room =
                static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) - s_.min_free;
        }
        if (room <= 0) {
            show("No room for uploads now. Try again later.");
            operator_(
                _("アップロードのディレクトリの空きが --min-free を下回るので受け付けません"));
            return;
        }
        std::string name = asked;
        struct stat st {};
        // lstat does not follow links, so a link that points nowhere still counts as a taken name.
        if (lstat(join_path(s_.uploads, name).c_str(), &st) == 0) {
            name = numbered_name(s_.uploads, asked);
            if (name.empty()) {
                show("That name is taken: choose another.");
                return;
            }
        }
        const std::string path = join_path(s_.uploads, name);
        const int64_t bound = s_.max_upload > 0 ? std::min(s_.max_upload, room) : room;
        // Must come before the part is opened, or the old bytes would be taken for an upload to go
        // on with.
        drop_old_part(path + ".part");
        // The bound is the smaller of the upload limit and the free room; when neither applies it
        // is INT64_MAX, which is handed over as 0.
        PartFile part(path, bound == INT64_MAX ? 0 : bound);
        const int64_t held = part.open();
        if (held < 0) {
            show("Uploads cannot be stored now.");
            operator_(format_text(_("ファイル %s を作れません: %s"), part.part_path(),
                                  std::strerror(errno)));
            return;
        }
        if (name != asked)
            show("A file " + asked + " is there already: yours is stored as " + name + ".");
        if (held > 0)
            show("Going on after the " + std::to_string(held) + " bytes a former upload left.");
        show("Receiving " + name + " by B Plus: start your upload if your terminal does not.");
        (void)line_.flush(line_.now_ms() + FLUSH_MS);
        UploadPlan plan;
        plan.name.label = path;
        TextEdge edge;
        plan.name.wire = edge.local_to_host(name);
        // A former part is offered for resuming only when its length is one the protocol can
        // express.
        if (held > 0 && held <= PROTOCOL_SIZE_MAX) {
            plan.resume = true;
            plan.partial = part.part_for_reading();
        }
        Exchange x;
        TransferStats stats;
        // No exchange, no failure packet: a terminal without B Plus would show it as noise.
        const bool opened = open_exchange(x);
        HostOutcome o = opened ? host_upload(*x.session, plan, part, stats) : HostOutcome::stopped;
        after_transfer(x, o);
        // Changed only after after_transfer has seen stopped, which keeps the failure packet from
        // being sent; from here on lost supplies a reason for the message if the hooks have none.
        if (!opened) o = HostOutcome::lost;
        std::string result;
        // finish() runs only for a transfer that came whole. If it fails, o is still done, and the
        // branch below uses just that to say that the file could not be stored.
        if (o == HostOutcome::done && part.finish()) {
            operator_(format_text(_("%s を受信しました（%s バイト）"), path,
                                  std::to_string(part.size())));
            result = name + ": " + std::to_string(part.size()) + " bytes received, whole.";
            if (!s_.publish_uploads) result += " It is listed once the operator has looked at it.";
        } else {
            std::string why = x.hooks.why.empty() ? outcome_why(o) : x.hooks.why;
            if (o == HostOutcome::done) why = "it could not be stored";
            if (o == HostOutcome::local_failure) {
                // A local failure without a write error means that the bound given to the part was
                // reached.
                why = part.write_errno() != 0 ? "the host's disk is full"
                                              : "it is larger than this host takes";
            }
            // The bytes stay on disk, so the same U command can go on from them; the message below
            // says so only if there are any.
            part.keep();
            operator_(format_text(_("%s を受信し終えられませんでした: %s"), path, why));
            result = name + ": not received whole: " + why + ".";
            if (part.size() > 0)
                result +=
                    " " + std::to_string(part.size()) + " bytes are kept: U " + name + " goes on.";
        }
        // The operator has had the report by now; only the caller's copy is dropped with the
        // session.
        if (ended_) return;
        settle();
        begin_screen();
        show(result);
    }

    // A part older than --keep-partial days starts again from nothing.
    void drop_old_part(const std::string& part_path) const {
        struct stat st {};
        // Only a regular file is removed; a link or a directory under that name is left alone.
        if (lstat(part_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        // The age is counted from the last write: with 7 days, a part untouched for more than
        // 604800 seconds goes.
        if (std::time(nullptr) - st.st_mtime > static_cast<time_t>(s_.keep_partial_days) * 86400) {
            (void)unlink(part_path.c_str());
        }
    }

    static std::string format_text(const char* fmt, const std::string& a,
                                   const std::string& b = {}) {
        std::string out = fmt;
        size_t at = out.find("%s");
        if (at != std::string::npos) {
            out.replace(at, 2, a);
            // The second search starts after the inserted text, so a file name that contains %s is
            // not filled in itself. A format with one %s simply ignores b.
            at = out.find("%s", at + a.size());
            if (at != std::string::npos) out.replace(at, 2, b);
        }
        return out;
    }

    HostLine& line_;
    const FileArea& area_;
    const SessionSettings& s_;
    const OperatorSay& operator_;
    const volatile std::sig_atomic_t* stop_;
    CallerText text_;
    size_t width_;
    // The names from the top down to the caller's area; empty at the top. It outlives the single
    // command and is changed by A only.
    AreaPath here_;
    int64_t started_ = 0;
    int64_t last_input_ = 0;
    int64_t end_at_ = 0;
    bool warned_ = false;
    std::string on_screen_;  // the line being typed, shown again after a warning
    bool skip_lf_ = false;
    bool ended_ = false;
    // Has a meaning only once ended_ is set.
    SessionEnd end_ = SessionEnd::closed;
    // Lines since the page began, for the pager; unflushed_ counts the same lines for the flush
    // and is not reset by a new page.
    size_t shown_ = 0;
    size_t unflushed_ = 0;
    bool page_stopped_ = false;
};

}  // namespace

SessionEnd run_caller_session(HostLine& line, const FileArea& area, const SessionSettings& settings,
                              const OperatorSay& say, const volatile std::sig_atomic_t* stop) {
    // The session lives inside this call, which returns only when it has ended, so the references
    // it keeps stay valid.
    Session session(line, area, settings, say, stop);
    return session.run();
}

size_t expire_parts(const std::string& uploads, long days) {
    DIR* d = opendir(uploads.c_str());
    if (d == nullptr) return 0;
    const int fd = dirfd(d);
    const time_t before = std::time(nullptr) - static_cast<time_t>(days) * 86400;
    size_t removed = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Six characters at least: a file named just .part has no name before the ending and is
        // left. The ending is compared exactly, in lower case.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
        struct stat st {};
        // Looked up relative to the open directory, so a rename of the directory during the scan
        // cannot lead to another one. Links are not followed, and whatever is not a regular file
        // stays.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Only files really removed are counted; one that cannot be deleted is passed over and the
        // scan goes on.
        if (st.st_mtime < before && unlinkat(fd, name.c_str(), 0) == 0) ++removed;
    }
    // Closes fd too, which belongs to the directory stream and must not be closed by itself.
    closedir(d);
    return removed;
}

}  // namespace kovhost
