/*
 * Turns the argument list of bphost into a HostOptions and holds the help text. parse_options
 * walks the arguments with one Args cursor and offers each option to six group functions until one
 * claims it; that group takes the option's values by moving the cursor on. Settings go straight
 * into fields of HostOptions, while transfers and line actions are appended to its actions, so
 * their order on the command line is kept. The small parsers underneath only report whether a text
 * fits, and the group that called them words the complaint. The first bad option ends the parse,
 * and the options may then be partly filled.
 */
#include "options.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace bphost {

namespace {

// Reads the whole text as one number from min to max, both included. Base 0 lets strtoll take the
// base from the prefix: "0x14" is 20, "20" is 20 and "010" is octal, 8. On failure out keeps its
// value, so a default set beforehand survives.
bool parse_number(const std::string& text, long min, long max, long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // strtoll reports overflow only through errno, which is why errno is cleared first. The test
    // of *end refuses trailing text: "12x" stops at the x. The range is checked on the long long,
    // before the cast narrows it.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
    out = static_cast<long>(v);
    return true;
}

// The upper bound of 0xFFFFFFFF is what makes the cast lossless; out is written only on success.
bool parse_u32(const std::string& text, uint32_t& out) {
    long v = 0;
    if (!parse_number(text, 0, 0xFFFFFFFFL, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Keeps empty parts, so N separators give N + 1 parts: "a::b" gives "a", "" and "b", and an empty
// text gives one empty part. Callers can therefore rely on at least one part and must check for
// empty ones themselves.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Puts the first count parts back together, undoing split() for a name that held the separator
// itself. The count must not exceed parts.size(), as it is not checked here.
std::string join(const std::vector<std::string>& parts, size_t count, char sep) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back(sep);
        out += parts[i];
    }
    return out;
}

// Gives 0 to 15, or -1 for any other character; callers test for the -1 before they combine two
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pairs up hexadecimal digits, with high holding the first digit of a byte until the second comes,
// or -1 between bytes. "1b:0A" gives the two bytes 27 and 10. An empty text succeeds with no
// bytes, so a caller that needs some must check for that.
bool parse_hex_bytes(const std::string& text, std::string& out) {
    out.clear();
    int high = -1;
    for (const char c : text) {
        // Separators are skipped without touching high, so they may even stand inside a byte: "4
        // 1" is the same as "41".
        if (c == ' ' || c == ',' || c == ':') continue;
        const int d = hex_digit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<char>(high * 16 + d));
            high = -1;
        }
    }
    // A digit still waiting for its partner means an odd number of digits, which is refused: "1b0"
    // fails.
    return high < 0;
}

// Also reads the chance for --flip-rate, where the caller narrows the range to 1. The text may use
// any form strtod takes, such as "1e-4".
bool parse_percent(const std::string& text, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is written as a negation so that NaN, which strtod accepts and which fails
    // every comparison, is refused too.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0 && v <= 100)) return false;
    out = v;
    return true;
}

// FROM=TO, or FROM= for a byte the line eats; each a number from 0 to 255.
bool parse_alteration(const std::string& text, std::array<int16_t, 256>& map) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    long from = 0;
    // The -1 stays when nothing follows the '=' and is the map's mark for an eaten byte. With
    // "0x0d=0x0a" entry 13 becomes 10; with "0x0d=" it becomes -1.
    long to = -1;
    if (!parse_number(text.substr(0, eq), 0, 255, from)) return false;
    if (eq + 1 < text.size() && !parse_number(text.substr(eq + 1), 0, 255, to)) return false;
    // Only this one entry changes, so repeated --alter options add up, and for the same FROM the
    // last one wins. Both numbers were checked to be at most 255, which keeps the index inside the
    // map.
    map[static_cast<size_t>(from)] = static_cast<int16_t>(to);
    return true;
}

// Replaces whatever offer held, defaults included, rather than merging with it: a list of three
// values leaves an offer of three. An empty text and "none" both give an empty offer, while an
// empty part, as in "8,,16", is refused by parse_number.
bool parse_offer(const std::string& text, std::vector<uint8_t>& offer) {
    offer.clear();
    if (text.empty() || text == "none") return true;
    for (const auto& part : split(text, ',')) {
        long v = 0;
        if (!parse_number(part, 0, 255, v)) return false;
        offer.push_back(static_cast<uint8_t>(v));
    }
    // There are 17 places in the list the help gives: six up to TL, eight for Q1 to Q8, then DR,
    // UR and FI.
    return offer.size() <= 17;
}

}  // namespace

int unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // is an error.
        if (++i >= text.size()) return -1;
        switch (text[i]) {
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'x': {
                // Both digits must be there: i is at the 'x', so the second one is at i + 2. For
                // "\x41" that is index 3 of a text of 4, and the byte is 4 * 16 + 1 = 65.
                if (i + 2 >= text.size()) return -1;
                const int h = hex_digit(text[i + 1]);
                const int l = hex_digit(text[i + 2]);
                if (h < 0 || l < 0) return -1;
                out.push_back(static_cast<char>(h * 16 + l));
                // Skips the two digits; the loop's own ++i then steps past the last of them.
                i += 2;
                break;
            }
            default:
                return -1;
        }
    }
    return 0;
}

// The text is a literal, so the caller frees nothing. The defaults and limits in it are written
// out by hand and not taken from the parsers, so a change to an option has to be made in both
// places. main prints it through fputs, so a percent sign needs no doubling.
const char* usage_text() {
    return "usage: bphost [options] -- AGENT [ARGS...]   (the agent on a pty pair)\n"
           "       bphost --line DEVICE [options]        (a serial line, no child)\n"
           "       bphost --listen tcp:PORT [options]    (one connection over TCP, no child)\n"
           "The line:\n"
           "  --line tcp:HOST:PORT, --line telnet:HOST:PORT\n"
           "                        connect to the agent's side over TCP (with telnet)\n"
           "  --listen tcp:[HOST:]PORT, --listen telnet:[HOST:]PORT\n"
           "                        accept one connection (HOST 127.0.0.1 by default; port 0\n"
           "                        takes a free one; \"listening on ADDRESS:PORT\" is told)\n"
           "  --refuse-binary       a telnet line refuses BINARY and keeps to the NVT (CR NUL)\n"
           "  --kovline             give the agent the pty as KOVLINE, leave its stdio alone\n"
           "  --keep-tty            do not detach the agent from the controlling terminal\n"
           "  --agent-output FILE   the agent's standard error (and output, with --kovline)\n"
           "The start:\n"
           "  --enq N               ENQs sent to open the exchange (default 1; 0 waits for the\n"
           "                        agent's own reply)\n"
           "  --identify            send SUB 'I' and check the identification\n"
           "  --text TEXT           host text for the agent to show (\\n \\r \\t \\\\ \\xHH)\n"
           "  --params LIST         the '+' offer: WS,WR,BS,CM,DQ,TL,Q1..Q8,DR,UR,FI (fewer\n"
           "                        values make a short offer; 'none' an empty one;\n"
           "                        default 8,8,16,1,1,0,0x14,0,0xD4,0,0,0,0,0,2,2,1)\n"
           "  --no-plus             no '+' exchange\n"
           "  --ti A|B              send TI before download data; --ti-zone MIN (default -540),\n"
           "                        --ti-date YYYYMMDD,SECONDS (default: the file's time)\n"
           "Actions, in order:\n"
           "  --download FILE[:NAME]                      TD, TI, data, TC (answers Tr)\n"
           "  --upload NAME[:EXPECTED]                    TU; compares with EXPECTED\n"
           "  --upload-resume NAME:SIZE:CHECK[:EXPECTED]  Tu with these values\n"
           "  --upload-resume-from NAME:PARTIAL[:EXPECTED] Tu computed from a local file\n"
           "  --failure TEXT        a failure packet (code letter first)\n"
           "  --packet TEXT         a packet of these bytes (type letter first)\n"
           "  --raw HEX             bytes as they are\n"
           "  --abort               four DLE, then silence\n"
           "  --silence             stop answering\n"
           "  --hangup              close the line\n"
           "  --endless-subnegotiation N\n"
           "                        on a telnet line: IAC SB 24 1 and N bytes of text, never\n"
           "                        ended by IAC SE\n"
           "  --telnet-requests N   on a telnet line: N requests (IAC DO 24) to be refused; at\n"
           "                        the end each refusal must have come whole\n"
           "  --stop-reading S      read nothing for S seconds, writing what is queued\n"
           "  --exchange LIST       ENQ again: a new exchange (block 512, checksum), with LIST\n"
           "                        as its '+' offer (as --params; 'none' for no '+')\n"
           "  --save PATH           write uploaded bytes there (PATH.2, PATH.3 for later ones)\n"
           "Faults (counted from 1):\n"
           "  --seed N --corrupt-packet N --drop-packet N --duplicate N (data packets sent)\n"
           "  --corrupt-rx N (packets received) --drop-ack N (acknowledgements sent)\n"
           "  --delay-ms N --stall-s S [--stall-at N] --pace BYTES_PER_S\n"
           "  --fail-after N [--fail-text TEXT]   a failure packet after N data packets\n"
           "  --signal-after N[:SIG] the agent gets SIG (INT, TERM, HUP; TERM) after N data\n"
           "                        packets, and the host serves on\n"
           "  --key-after N[:C]     the agent gets a keyboard (a pty as its controlling\n"
           "                        terminal); C (a space) is typed there after N data packets\n"
           "A noisy or faulty line, for ever (seeded):\n"
           "  --damage-rate PERCENT\n"
           "                        that share of the data packets is damaged both ways, each\n"
           "                        transmission drawn anew: the host flips one bit of a packet\n"
           "                        or check byte it sends (a flip every check method catches)\n"
           "                        and refuses that share of the agent's with NAK\n"
           "  --flip-rate P         each byte either way has one bit flipped with chance P (0 to\n"
           "                        1, e.g. 1e-4): any byte, framing and answers included\n"
           "  --alter FROM=TO       the line turns byte FROM from the agent into TO (FROM=\n"
           "                        eats it), e.g. 0x0d=0x0a; may be given again\n"
           "  --stop-acks-after N   after N acknowledgements the host takes and acknowledges\n"
           "                        none of the agent's packets, but answers its ENQs\n"
           "  --packet-mid-upload N:TEXT\n"
           "                        in an upload, after the agent's Nth packet: acknowledge the\n"
           "                        one after it (not sent yet) and send a packet of TEXT\n"
           "  --flood MS[:HEX]      once the script is over (done, or ended by a failure), send\n"
           "                        HEX (default the text \"flood\\r\\n\") every MS milliseconds\n"
           "                        until the agent exits\n"
           "Limits and output:\n"
           "  --timeout-s N (10) --retries N (8) --max-s N (300)\n"
           "                        (--retries: time-outs without progress before the host\n"
           "                        gives up; NAKs and damaged packets never make it give up)\n"
           "  --wire-log FILE       every byte on the line, by direction (H host, A agent)\n"
           "  -v                    report every packet\n"
           "  -h, --help, --version this help, the version\n"
           "Exit: the agent's exit code; 100 usage, 101 set-up, 102 protocol, 103 data\n"
           "mismatch, 104 time limit, 105 agent killed by a signal.\n";
}

namespace {

// The command line from the option being read: its values are taken from the arguments after it.
struct Args {
    int argc;
    char** argv;
    // Index of the argument read last, whether an option or a value taken for one; the loop in
    // parse_options steps on from there.
    int i;

    // Takes the next argument whatever it looks like, even when it starts with a dash: "--save -v"
    // saves to a file named "-v". When there is no argument left, the cursor and out stay as they
    // were.
    bool value(std::string& out) {
        if (i + 1 >= argc) return false;
        out = argv[++i];
        return true;
    }
    // Fails alike for a missing value and for one that is malformed or out of range, so the
    // callers' messages state what is needed and fit all three cases.
    bool number(long min, long max, long& out) {
        std::string v;
        return value(v) && parse_number(v, min, max, out);
    }
};

// Whether an option belongs to a group, and whether it was read.
enum class Parsed { not_mine, done, bad };

// Sets the message and gives the result in one expression, so that a group can complain and leave
// with a single return.
Parsed bad(std::string& error, const std::string& what) {
    error = what;
    return Parsed::bad;
}

// The pattern all the groups share: a branch that matches either returns a complaint or falls out
// of the chain to the done at the end, and only the last else says not_mine. A new option needs no
// more than a branch of its own.
Parsed line_option(const std::string& arg, Args& args, HostOptions& o, std::string& error) {
    if (arg == "--line") {
        if (!args.value(o.line_path)) return bad(error, "--line needs a device");
    } else if (arg == "--listen") {
        // rfind with position 0 can match only at the start, so this is a prefix test. The host
        // and port after the prefix are not looked at here; Line::listen gets the whole string.
        if (!args.value(o.listen) ||
            (o.listen.rfind("tcp:", 0) != 0 && o.listen.rfind("telnet:", 0) != 0))
            return bad(error, "--listen needs tcp:[HOST:]PORT or telnet:[HOST:]PORT");
    } else if (arg == "--refuse-binary") {
        o.refuse_binary = true;
    } else if (arg == "--kovline") {
        o.kovline = true;
    } else if (arg == "--keep-tty") {
        o.keep_tty = true;
    } else if (arg == "--agent-output") {
        if (!args.value(o.agent_output)) return bad(error, "--agent-output needs a file");
    } else {
        return Parsed::not_mine;
    }
    return Parsed::done;
}

// Options for the opening of the session. Most overwrite a single field, so the last one given
// wins, but each --text adds another text to the list.
Parsed start_option(const std::string& arg, Args& args, HostOptions& o, std::string& error) {
    std::string v;
    if (arg == "--enq") {
        long n = 0;
        if (!args.number(0, 10, n)) return bad(error, "--enq needs a count from 0 to 10");
        o.enq_count = static_cast<int>(n);
    } else if (arg == "--identify") {
        o.identify = true;
    } else if (arg == "--text") {
        std::string t;
        // The && keeps unescape from running on a missing value. It works into a local string, so
        // a text with a bad escape never reaches o.texts.
        if (!args.value(v) || unescape(v, t) < 0)
            return bad(error, "--text needs a text (escapes \\n \\r \\t \\\\ \\xHH)");
        o.texts.push_back(t);
    } else if (arg == "--params") {
        if (!args.value(v) || !parse_offer(v, o.offer))
            return bad(error, "--params needs up to 17 values from 0 to 255");
    } else if (arg == "--no-plus") {
        // Separate from an empty offer: "--params none" leaves plus alone and empties the list,
        // while this clears the flag and leaves the list.
        o.plus = false;
    } else if (arg == "--ti") {
        if (!args.value(v) || v.size() != 1)
            return bad(error, "--ti needs a data type letter (A or B)");
        o.ti_type = v[0];
    } else if (arg == "--ti-zone") {
        long n = 0;
        if (!args.number(-100000, 100000, n)) return bad(error, "--ti-zone needs minutes");
        o.ti_zone_min = static_cast<int32_t>(n);
    } else if (arg == "--ti-date") {
        if (!args.value(v)) return bad(error, "--ti-date needs YYYYMMDD,SECONDS");
        const auto parts = split(v, ',');
        // Exactly two parts are wanted, and the size is tested first because parts[1] may not
        // exist.
        if (parts.size() != 2 || !parse_u32(parts[0], o.ti_date) ||
            !parse_u32(parts[1], o.ti_seconds))
            return bad(error, "--ti-date needs YYYYMMDD,SECONDS");
        // Zero is accepted for either number, so a flag of its own tells given values from absent
        // ones.
        o.ti_date_given = true;
    } else {
        return Parsed::not_mine;
    }
    return Parsed::done;
}

// FILE[:NAME]; the name defaults to the file's own.
bool download_action(const std::string& v, Action& a) {
    a.kind = ActionKind::download;
    // The first colon splits, so FILE cannot hold one but NAME can: "a:b:c" is file "a" sent as
    // "b:c". Without a colon, npos makes substr(0, npos) the whole text.
    const size_t colon = v.find(':');
    a.file = v.substr(0, colon);
    if (colon != std::string::npos) {
        a.name = v.substr(colon + 1);
    } else {
        const size_t slash = a.file.rfind('/');
        // The part after the last slash: "dir/f.txt" is sent as "f.txt".
        a.name = slash == std::string::npos ? a.file : a.file.substr(slash + 1);
    }
    // Refuses "f:", whose name is empty, and also "dir/", where nothing follows the slash.
    return !a.file.empty() && !a.name.empty();
}

// NAME:SIZE:CHECK[:EXPECTED]; the name may hold colons itself.
bool upload_resume_action(const std::string& v, Action& a) {
    const auto parts = split(v, ':');
    a.kind = ActionKind::upload_resume;
    const size_t n = parts.size();
    // The fields are counted from the end, because only the name may hold colons. The long form is
    // tried first: "f:100:5:out" has numbers in the second and third places from the end, so "out"
    // is the expected file. Hence a text that fits both forms, such as "x:1:2:3", is read as name
    // "x", size 1, check 2 and expected "3".
    if (n >= 4 && parse_u32(parts[n - 3], a.size) && parse_u32(parts[n - 2], a.check)) {
        a.expected = parts[n - 1];
        a.name = join(parts, n - 3, ':');
    } else if (n >= 3 && parse_u32(parts[n - 2], a.size) && parse_u32(parts[n - 1], a.check)) {
        // The short form, without an expected file: in "a:b:100:5" the "b" is no number, so the
        // long form fails and the name becomes "a:b". Whatever the failed attempt left in a.size
        // is overwritten by the condition above.
        a.name = join(parts, n - 2, ':');
    } else {
        return false;
    }
    return true;
}

// NAME:PARTIAL[:EXPECTED].
bool upload_resume_from_action(const std::string& v, Action& a) {
    const auto parts = split(v, ':');
    // Unlike in --upload-resume no field here is a number that could mark where the name ends, so
    // a colon in any of them makes too many parts or shifts them.
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty()) return false;
    a.kind = ActionKind::upload_resume_from;
    a.name = parts[0];
    a.file = parts[1];
    if (parts.size() == 3) a.expected = parts[2];
    return true;
}

// Builds one Action and appends it at the end, so a branch that returns early adds nothing to the
// script.
Parsed transfer_action(const std::string& arg, Args& args, HostOptions& o, std::string& error) {
    std::string v;
    Action a;
    if (arg == "--download") {
        if (!args.value(v) || v.empty() || !download_action(v, a))
            return bad(error, "--download needs FILE[:NAME]");
    } else if (arg == "--upload") {
        if (!args.value(v) || v.empty()) return bad(error, "--upload needs NAME[:EXPECTED]");
        a.kind = ActionKind::upload;
        // The last colon splits here, so a name may hold colons if one more follows it: "a:b:" is
        // name "a:b" with nothing to compare, while "a:b" is name "a" compared with file "b".
        const size_t colon = v.rfind(':');
        a.name = v.substr(0, colon);
        if (colon != std::string::npos) a.expected = v.substr(colon + 1);
        if (a.name.empty()) return bad(error, "--upload needs NAME[:EXPECTED]");
    } else if (arg == "--upload-resume") {
        if (!args.value(v) || !upload_resume_action(v, a))
            return bad(error, "--upload-resume needs NAME:SIZE:CHECK[:EXPECTED]");
        if (a.name.empty()) return bad(error, "--upload-resume needs a name");
    } else if (arg == "--upload-resume-from") {
        if (!args.value(v) || !upload_resume_from_action(v, a))
            return bad(error, "--upload-resume-from needs NAME:PARTIAL[:EXPECTED]");
    } else if (arg == "--save") {
        if (!args.value(o.save_path)) return bad(error, "--save needs a path");
        // The path is a setting for the whole run and not a step of it, so this returns before the
        // push_back below.
        return Parsed::done;
    } else {
        return Parsed::not_mine;
    }
    o.actions.push_back(a);
    return Parsed::done;
}

// The actions other than transfers. The Action's fields are shared between kinds: bytes carries a
// text, raw bytes or an offer, and size carries a count or a number of seconds, so their meaning
// depends on kind.
Parsed line_action(const std::string& arg, Args& args, HostOptions& o, std::string& error) {
    std::string v;
    Action a;
    if (arg == "--failure" || arg == "--packet") {
        a.kind = arg == "--failure" ? ActionKind::failure : ActionKind::packet;
        if (!args.value(v) || unescape(v, a.bytes) < 0 || a.bytes.empty())
            return bad(error, arg + " needs a text");
        // The type letter is put in front, so "--failure Ax" gives the same bytes as "--packet
        // FAx", under another kind. The check for an empty text comes before this, as afterwards
        // bytes could not be empty.
        if (a.kind == ActionKind::failure) a.bytes.insert(a.bytes.begin(), 'F');
    } else if (arg == "--raw") {
        a.kind = ActionKind::raw;
        if (!args.value(v) || !parse_hex_bytes(v, a.bytes))
            return bad(error, "--raw needs hexadecimal bytes");
    } else if (arg == "--abort") {
        a.kind = ActionKind::abort;
    } else if (arg == "--silence") {
        a.kind = ActionKind::silence;
    } else if (arg == "--hangup") {
        a.kind = ActionKind::hangup;
    } else if (arg == "--endless-subnegotiation") {
        a.kind = ActionKind::endless_subnegotiation;
        long n = 0;
        if (!args.number(0, 1L << 20, n))
            return bad(error, "--endless-subnegotiation needs a count from 0 to 1048576");
        // The cast loses nothing, as the range above ends at 2^20; the other counts stored in size
        // are bounded in the same way.
        a.size = static_cast<uint32_t>(n);
    } else if (arg == "--telnet-requests") {
        a.kind = ActionKind::telnet_requests;
        long n = 0;
        if (!args.number(1, 1L << 22, n))
            return bad(error, "--telnet-requests needs a count from 1 to 4194304");
        a.size = static_cast<uint32_t>(n);
    } else if (arg == "--exchange") {
        a.kind = ActionKind::exchange;
        std::vector<uint8_t> offer;
        if (!args.value(v) || !parse_offer(v, offer))
            return bad(error, "--exchange needs up to 17 values from 0 to 255, or none");
        // The offer travels as raw bytes, one for each value; "none" leaves bytes empty, which is
        // how the action says that no '+' is wanted.
        a.bytes.assign(offer.begin(), offer.end());
    } else if (arg == "--stop-reading") {
        a.kind = ActionKind::stop_reading;
        long n = 0;
        if (!args.number(1, 600, n)) return bad(error, "--stop-reading needs 1 to 600 seconds");
        // Seconds here, not bytes. The presence of this action also makes main ask for a small
        // receive buffer before the line is opened.
        a.size = static_cast<uint32_t>(n);
    } else {
        return Parsed::not_mine;
    }
    o.actions.push_back(a);
    return Parsed::done;
}

// The N of "N" or "N:...": digits only, and few enough for a long.
bool take_count(const std::string& n, long& after) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so std::stol can neither
    // overflow nor throw. Signs, spaces and hexadecimal are refused, and a leading zero does not
    // mean octal as it does in parse_number: "010" is 10.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
        return false;
    after = std::stol(n);
    return true;
}

// A count from 1 for the faults that hit one packet or acknowledgement.
// N or N:SIG, SIG one of INT, TERM, HUP.
bool parse_signal_after(const std::string& v, long& after, int& sig) {
    const size_t colon = v.find(':');
    if (!take_count(v.substr(0, colon), after)) return false;
    // Without a colon the whole text was the count, and sig keeps the default that the options
    // came with.
    if (colon == std::string::npos) return true;
    const std::string name = v.substr(colon + 1);
    if (name == "INT") {
        sig = SIGINT;
    } else if (name == "TERM") {
        sig = SIGTERM;
    } else if (name == "HUP") {
        sig = SIGHUP;
    } else {
        return false;
    }
    return true;
}

// N or N:C, C one character.
bool parse_key_after(const std::string& v, long& after, char& key) {
    const size_t colon = v.find(':');
    if (!take_count(v.substr(0, colon), after)) return false;
    if (colon == std::string::npos) return true;
    // Exactly one character must follow the colon: "5:q" has its colon at 1 and a size of 3. "5:"
    // is too short, and "5::" types a colon.
    if (v.size() != colon + 2) return false;
    key = v[colon + 1];
    return true;
}

// MS or MS:HEX, MS from 1 to 60000.
bool parse_flood(const std::string& v, long& ms, std::string& bytes) {
    const size_t colon = v.find(':');
    // The interval goes through parse_number, so it may be hexadecimal; zero is refused, which
    // keeps the flood from having no pause at all.
    if (!parse_number(v.substr(0, colon), 1, 60000, ms)) return false;
    if (colon == std::string::npos) return true;
    // Only a given HEX replaces the default bytes. parse_hex_bytes accepts an empty text, so "50:"
    // has to be refused here.
    return parse_hex_bytes(v.substr(colon + 1), bytes) && !bytes.empty();
}

// For faults that name one item by its number, counted from 1. Zero is refused, so a given option
// always names a real item.
Parsed nth(Args& args, long& out, std::string& error, const std::string& arg) {
    if (!args.number(1, 1L << 30, out)) return bad(error, arg + " needs N >= 1");
    return Parsed::done;
}

// Faults and the seed that drives the random ones. Several take 0 as a real value, such as
// --fail-after and --stop-acks-after, where nth() would refuse it.
Parsed fault_option(const std::string& arg, Args& args, HostOptions& o, std::string& error) {
    std::string v;
    if (arg == "--seed") {
        long n = 0;
        if (!args.number(0, 0x7FFFFFFFL, n)) return bad(error, "--seed needs a number");
        o.seed = static_cast<uint64_t>(n);
    } else if (arg == "--corrupt-packet") {
        return nth(args, o.corrupt_packet, error, arg);
    } else if (arg == "--corrupt-rx") {
        return nth(args, o.corrupt_rx, error, arg);
    } else if (arg == "--drop-ack") {
        return nth(args, o.drop_ack, error, arg);
    } else if (arg == "--drop-packet") {
        return nth(args, o.drop_packet, error, arg);
    } else if (arg == "--duplicate") {
        return nth(args, o.duplicate, error, arg);
    } else if (arg == "--stall-at") {
        return nth(args, o.stall_at, error, arg);
    } else if (arg == "--delay-ms") {
        if (!args.number(0, 60000, o.delay_ms)) return bad(error, "--delay-ms needs 0 to 60000");
    } else if (arg == "--stall-s") {
        if (!args.number(0, 3600, o.stall_s)) return bad(error, "--stall-s needs 0 to 3600");
    } else if (arg == "--pace") {
        if (!args.number(1, 1L << 30, o.pace_bps))
            return bad(error, "--pace needs bytes per second >= 1");
    } else if (arg == "--fail-after") {
        if (!args.number(0, 1L << 30, o.fail_after)) return bad(error, "--fail-after needs N >= 0");
    } else if (arg == "--signal-after") {
        if (!args.value(v) || !parse_signal_after(v, o.signal_after, o.signal_number))
            return bad(error, "--signal-after needs N or N:INT, N:TERM, N:HUP");
    } else if (arg == "--key-after") {
        if (!args.value(v) || !parse_key_after(v, o.key_after, o.key))
            return bad(error, "--key-after needs N or N:C (one character)");
    } else if (arg == "--fail-text") {
        if (!args.value(v) || unescape(v, o.fail_text) < 0 || o.fail_text.empty())
            return bad(error, "--fail-text needs a text");
    } else if (arg == "--damage-rate") {
        if (!args.value(v) || !parse_percent(v, o.damage_percent))
            return bad(error, "--damage-rate needs a percentage from 0 to 100");
    } else if (arg == "--flip-rate") {
        // parse_percent allows up to 100, so the tighter limit is added here. A value such as 50
        // has by then been stored in o.flip_rate, which does no harm because the complaint ends
        // the parse.
        if (!args.value(v) || !parse_percent(v, o.flip_rate) || o.flip_rate > 1)
            return bad(error, "--flip-rate needs a chance from 0 to 1");
    } else if (arg == "--alter") {
        if (!args.value(v) || !parse_alteration(v, o.alter))
            return bad(error, "--alter needs FROM=TO or FROM= (bytes from 0 to 255)");
    } else if (arg == "--packet-mid-upload") {
        // A missing value is folded into the case of a missing colon, so one test covers both. The
        // first colon splits, so TEXT may hold others: "2:Na:b" means after packet 2, text "Na:b".
        const size_t colon = !args.value(v) ? std::string::npos : v.find(':');
        // The order matters: take_count sets mid_upload_after before it is compared with 0, and
        // unescape fills the packet before it is tested for being empty.
        if (colon == std::string::npos || !take_count(v.substr(0, colon), o.mid_upload_after) ||
            o.mid_upload_after == 0 || unescape(v.substr(colon + 1), o.mid_upload_packet) < 0 ||
            o.mid_upload_packet.empty())
            return bad(error, "--packet-mid-upload needs N:TEXT, N >= 1");
    } else if (arg == "--flood") {
        if (!args.value(v) || !parse_flood(v, o.flood_ms, o.flood_bytes))
            return bad(error, "--flood needs MS (1 to 60000) or MS:HEX");
    } else if (arg == "--stop-acks-after") {
        if (!args.number(0, 1L << 30, o.stop_acks_after))
            return bad(error, "--stop-acks-after needs N >= 0");
    } else {
        return Parsed::not_mine;
    }
    return Parsed::done;
}

// The number options write straight into their fields, and parse_number leaves a field alone when
// it fails, so each default holds until a valid value replaces it.
Parsed limit_option(const std::string& arg, Args& args, HostOptions& o, std::string& error) {
    if (arg == "--timeout-s") {
        if (!args.number(1, 3600, o.timeout_s)) return bad(error, "--timeout-s needs 1 to 3600");
    } else if (arg == "--retries") {
        if (!args.number(0, 1000, o.retries)) return bad(error, "--retries needs 0 to 1000");
    } else if (arg == "--max-s") {
        if (!args.number(1, 86400, o.max_s)) return bad(error, "--max-s needs 1 to 86400");
    } else if (arg == "--wire-log") {
        if (!args.value(o.wire_log)) return bad(error, "--wire-log needs a file");
    } else if (arg == "-v") {
        o.verbose = true;
    } else {
        return Parsed::not_mine;
    }
    return Parsed::done;
}

}  // namespace

// Returns 0 with exactly one kind of line chosen, or -1. With -1, error holds the complaint, or is
// empty when the help was asked for; main picks the output stream and the exit code by that.
// Strings and lists in o are added to or replaced, so o should start out freshly made.
int parse_options(int argc, char** argv, HostOptions& o, std::string& error) {
    using Group = Parsed (*)(const std::string&, Args&, HostOptions&, std::string&);
    // No option name occurs in two groups, so their order here does not change the result.
    const Group groups[] = {line_option, start_option, transfer_action,
                            line_action, fault_option, limit_option};
    // Starts at 1 to pass over the program's name. The groups move args.i over the values they
    // take, so the step here always lands on the next unread argument.
    for (Args args{argc, argv, 1}; args.i < argc; ++args.i) {
        // The name is copied because args.i may have moved on to a value by the time a message
        // needs it.
        const std::string arg = argv[args.i];
        if (arg == "--") {
            // Everything after "--" goes to the agent unread, even words that are options of
            // bphost. With nothing after it the command stays empty and the count below refuses
            // the run.
            for (int j = args.i + 1; j < argc; ++j) o.command.emplace_back(argv[j]);
            break;
        }
        if (arg == "-h" || arg == "--help") {
            // An empty error is the sign for help, so it must be cleared here for main to exit
            // with 0.
            error.clear();
            return -1;
        }
        Parsed parsed = Parsed::not_mine;
        for (const Group group : groups) {
            parsed = group(arg, args, o, error);
            // Stops at done as well as at bad, so no later group sees an option whose values have
            // already been taken.
            if (parsed != Parsed::not_mine) break;
        }
        if (parsed == Parsed::bad) return -1;
        if (parsed == Parsed::not_mine) {
            error = "unknown option " + arg;
            return -1;
        }
    }
    // Counts the kinds of line by which strings are filled, so an empty value, as in --line "",
    // counts as not given. main relies on the result being exactly 1 when it chooses how to open
    // the line.
    const int lines =
        (o.line_path.empty() ? 0 : 1) + (o.listen.empty() ? 0 : 1) + (o.command.empty() ? 0 : 1);
    if (lines == 0) {
        error = "give the agent after --, a line with --line, or --listen";
        return -1;
    }
    if (lines > 1) {
        error = "--line, --listen and an agent command exclude each other";
        return -1;
    }
    return 0;
}

}  // namespace bphost
