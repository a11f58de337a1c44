// kovterm's pure parts: the ENQ in the host's bytes, the file name in kov's console, the escape
// menu's keys, the result line's words, and the command line; and its reading of a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host_stream.h"
#include "keys.h"
#include "options.h"
#include "result.h"
#include "term_line.h"

namespace {

// A view, not a copy: the string must outlive the span. The length comes from size(), so zero
// bytes inside the string are kept.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text_of(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(KovtermSplitAtEnq, CutsAtTheFirstEnqOnly) {
    // `text` is what precedes the first ENQ (0x05) and `after` is the rest, with the ENQ in
    // neither: "a", ENQ, "b", ENQ, "c" leaves the second ENQ in `after`. The literals are split
    // because a hex escape takes every hex digit that follows, so "\x05b" would be the single byte
    // 0x5B.
    struct Case {
        std::string in, text;
        bool enq;
        std::string after;
    } cases[] = {
        {"login: ", "login: ", false, ""},
        {"", "", false, ""},
        {"\x05", "", true, ""},
        {"text\r\n\x05", "text\r\n", true, ""},
        {"ab\x05\x10+", "ab", true, "\x10+"},
        {"a\x05"
         "b\x05"
         "c",
         "a", true,
         "b\x05"
         "c"},
        // Shift-JIS: 0x05 is never a trail byte, so a character before it stays whole.
        {"\x82\xa0\x05", "\x82\xa0", true, ""},
        {std::string("\0\x04\x06", 3), std::string("\0\x04\x06", 3), false, ""},
    };
    for (const Case& c : cases) {
        const EnqSplit s = split_at_enq(bytes_of(c.in));
        EXPECT_EQ(text_of(s.text), c.text) << c.in;
        EXPECT_EQ(s.enq, c.enq) << c.in;
        EXPECT_EQ(text_of(s.after), c.after) << c.in;
    }
}

TEST(KovtermFileNameWatch, KeepsTheLatestNamedFileAcrossPieces) {
    FileNameWatch w("name: ");
    EXPECT_EQ(w.file(), "");
    // The prefix "name: " itself is cut between two pieces, so the watch has to carry an
    // unfinished line from one feed to the next.
    w.feed("start\nna");
    w.feed("me: DOWN");
    EXPECT_EQ(w.file(), "") << "the line has not ended";
    // The rest of the name arrives with the end of its line, and the carriage return is not part
    // of it. The two counters that follow, each ended by a bare carriage return, must not replace
    // the name.
    w.feed(".BIN\r\n2048 bytes\r4096 bytes\r");
    EXPECT_EQ(w.file(), "DOWN.BIN");
    w.feed("a name: X\n");  // not at the start of a line
    EXPECT_EQ(w.file(), "DOWN.BIN");
    w.feed("name: dl/UP.BIN\n");
    EXPECT_EQ(w.file(), "dl/UP.BIN");
    // With the prefix in front, this line is longer than LINE_LIMIT, and the name found earlier
    // has to survive it.
    w.feed("name: " + std::string(FileNameWatch::LINE_LIMIT, 'x') + "\n");
    EXPECT_EQ(w.file(), "dl/UP.BIN") << "an overlong line is not kept";
    // An empty name is still a name: it replaces the earlier one, unlike the overlong line above.
    w.feed("name: \n");
    EXPECT_EQ(w.file(), "");
}

TEST(KovtermKeyStep, TheEscapeMenuAsATable) {
    const uint8_t esc = DEFAULT_ESCAPE_KEY;
    // One row is one step: a key read in mode `from` must give `event` and lead to mode `to`.
    // Every key pressed in the menu leads back to the terminal, known or not, so a mistyped key
    // cannot leave the user stuck there.
    struct Row {
        KeyMode from;
        uint8_t key;
        KeyEvent event;
        KeyMode to;
    } rows[] = {
        {KeyMode::terminal, 'a', KeyEvent::to_line, KeyMode::terminal},
        {KeyMode::terminal, 'q', KeyEvent::to_line, KeyMode::terminal},
        {KeyMode::terminal, 0x03, KeyEvent::to_line, KeyMode::terminal},  // Ctrl-C: the host's
        {KeyMode::terminal, 0x0D, KeyEvent::to_line, KeyMode::terminal},
        {KeyMode::terminal, esc, KeyEvent::open_menu, KeyMode::menu},
        {KeyMode::menu, 'q', KeyEvent::quit, KeyMode::terminal},
        {KeyMode::menu, 'Q', KeyEvent::quit, KeyMode::terminal},
        {KeyMode::menu, 'b', KeyEvent::send_break, KeyMode::terminal},
        {KeyMode::menu, 'k', KeyEvent::start_kov, KeyMode::terminal},
        {KeyMode::menu, 'K', KeyEvent::start_kov, KeyMode::terminal},
        {KeyMode::menu, 'l', KeyEvent::toggle_log, KeyMode::terminal},
        {KeyMode::menu, esc, KeyEvent::send_escape, KeyMode::terminal},
        {KeyMode::menu, 'x', KeyEvent::close_menu, KeyMode::terminal},
        {KeyMode::menu, 0x1B, KeyEvent::close_menu, KeyMode::terminal},
        {KeyMode::menu, 0x03, KeyEvent::close_menu, KeyMode::terminal},
    };
    for (const Row& r : rows) {
        const KeyStep s = key_step(r.from, r.key, esc);
        // The events are compared by their names so that a failure prints words. The key goes
        // through int because a uint8_t would be printed as a character.
        EXPECT_STREQ(to_string(s.event), to_string(r.event)) << "key " << int(r.key);
        EXPECT_EQ(s.next, r.to) << "key " << int(r.key);
    }
    // Another escape key: Ctrl-] is then a key like any other, and 'q' in the menu still quits.
    EXPECT_EQ(key_step(KeyMode::terminal, esc, 0x01).event, KeyEvent::to_line);
    EXPECT_EQ(key_step(KeyMode::terminal, 0x01, 0x01).event, KeyEvent::open_menu);
    // Pressing the escape key twice sends it to the host, and this follows the key chosen, not the
    // default.
    EXPECT_EQ(key_step(KeyMode::menu, 0x01, 0x01).event, KeyEvent::send_escape);
}

TEST(KovtermEscapeKey, ParsesAndNames) {
    // A caret form stands for the low five bits of its character: ']' is 0x5D and gives 0x1D, 'a'
    // is 0x61 and 'A' is 0x41, and both give 0x01. '1' (0x31) lies outside the control range and
    // is refused.
    EXPECT_EQ(parse_escape_key("^]"), 0x1D);
    EXPECT_EQ(parse_escape_key("^a"), 0x01);
    EXPECT_EQ(parse_escape_key("^A"), 0x01);
    EXPECT_EQ(parse_escape_key("^_"), 0x1F);
    EXPECT_EQ(parse_escape_key("~"), '~');
    EXPECT_EQ(parse_escape_key(""), std::nullopt);
    EXPECT_EQ(parse_escape_key("^1"), std::nullopt);
    EXPECT_EQ(parse_escape_key("ab"), std::nullopt);
    // The way back from key to name writes letters as capitals, so a key given as "^a" is shown as
    // "^A".
    EXPECT_EQ(key_name(0x1D), "^]");
    EXPECT_EQ(key_name(0x01), "^A");
    EXPECT_EQ(key_name('~'), "~");
}

// The exit code sits in the second byte, so 3 becomes 0x300. A death by signal has the signal's
// number in the low bits instead, which is why the SIGKILL and SIGINT rows below pass the bare
// number.
int exited(int code) {
    return code << 8;  // as waitpid reports an exit
}

// In the source's words (the tests run in the C locale); the English are the catalog's.
TEST(KovtermResultLine, TheExitCodeInWords) {
    // Codes above 128 can stand for a signal: 130 is 128 + 2, an exit that reports SIGINT. That
    // must read differently from the bare status 2, where the signal itself killed the process. A
    // code without words of its own, such as 17, falls back to a plain failure.
    struct Case {
        int status;
        std::string words;
    } cases[] = {
        {exited(0), "完了 (終了コード 0)"},
        {exited(1), "説明の表示、または解釈できないオプション (終了コード 1)"},
        {exited(3), "回線を開けない (終了コード 3)"},
        {exited(4), "時間内にホストから何も来ない (終了コード 4)"},
        {exited(127), "kov を起動できない (終了コード 127)"},
        {exited(130), "シグナルで終了: Ctrl-C (SIGINT) (終了コード 130)"},
        {exited(143), "シグナルで終了: SIGTERM (終了コード 143)"},
        {exited(129), "シグナルで終了: ハングアップ (SIGHUP) (終了コード 129)"},
        {exited(252), "パケット層があきらめた (終了コード 252)"},
        {exited(253), "パケット層があきらめた (終了コード 253)"},
        {exited(254), "中断 (中断キー、切れた回線、遅すぎる転送) (終了コード 254)"},
        {exited(255), "転送かパラメーター交換の失敗 (終了コード 255)"},
        {exited(17), "失敗 (終了コード 17)"},
        {SIGKILL, "強制終了: SIGKILL"},
        {SIGINT, "強制終了: Ctrl-C (SIGINT)"},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_in_words(c.status), c.words) << c.status;
    // The file name is put in front with its own colon; without a name, that part and its colon
    // are left out.
    EXPECT_EQ(result_line("DOWN.BIN", exited(0)), "kov 終了: DOWN.BIN: 完了 (終了コード 0)");
    EXPECT_EQ(result_line("", exited(254)),
              "kov 終了: 中断 (中断キー、切れた回線、遅すぎる転送) (終了コード 254)");
}

// Gives "" when the arguments are accepted and a message when they are not. The program name is
// inserted before any pointer is taken, because an insertion may move the strings; the closing
// null pointer is not part of the count.
std::string parse(std::vector<std::string> args, TermOptions& o) {
    args.insert(args.begin(), "kovterm");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_term_options(static_cast<int>(args.size()), argv.data(), o);
}

TEST(KovtermOptions, TheLineAndKovsOptions) {
    TermOptions o;
    // The first "--" ends kovterm's own options. All that follows goes to kov unread, even "-d"
    // and a second "--".
    EXPECT_EQ(parse({"-n", "-e", "^a", "-r", "/dev/ttyUSB0", "--", "-v", "-d", "dl", "--"}, o), "");
    EXPECT_EQ(o.line, "/dev/ttyUSB0");
    EXPECT_FALSE(o.auto_start);
    EXPECT_TRUE(o.relay);
    EXPECT_EQ(o.escape_key, 0x01);
    EXPECT_EQ(o.kov_args, (std::vector<std::string>{"-v", "-d", "dl", "--"}));

    TermOptions d;
    // Options may also follow the line, and a value may be attached to its letter, as in "-e~".
    EXPECT_EQ(parse({"telnet:127.0.0.1:2323", "-l", "s.log", "-e~"}, d), "");
    EXPECT_TRUE(d.auto_start);
    EXPECT_EQ(d.escape_key, '~');
    EXPECT_EQ(d.log_path, "s.log");
    EXPECT_TRUE(d.kov_args.empty());

    // Among the reasons for refusal: no line at all, two lines, an option without its value, an
    // unknown option, an empty log name, and kov's options with no line before them.
    const std::vector<std::vector<std::string>> bad = {
        {},    {"-n"},          {"a", "b"},   {"-e"}, {"-e", "^1", "x"}, {"-x", "line"},
        {"-"}, {"-l", "", "x"}, {"--", "-v"},
    };
    for (const auto& args : bad) {
        // A fresh object for each case, so that a line accepted earlier cannot hide a missing one.
        TermOptions b;
        EXPECT_NE(parse(args, b), "") << (args.empty() ? "(none)" : args[0]);
    }
    // Help and version are accepted without a line, which is otherwise required.
    TermOptions h;
    EXPECT_EQ(parse({"--help"}, h), "");
    EXPECT_TRUE(h.help);
    TermOptions v;
    EXPECT_EQ(parse({"--version"}, v), "");
    EXPECT_TRUE(v.version);
}

// The serial settings in picocom's forms; none given leaves every field unset.
TEST(KovtermOptions, SerialSettingsInPicocomsForms) {
    // An empty optional means "not given", which differs from a given "none": the last row expects
    // Parity::none and Flow::none to be set, so that they can switch off what the line had.
    struct Row {
        std::vector<std::string> args;
        std::optional<uint32_t> baud;
        std::optional<uint8_t> data_bits;
        std::optional<Parity> parity;
        std::optional<uint8_t> stop_bits;
        std::optional<Flow> flow;
    };
    const Row rows[] = {
        {{"/dev/ttyS0"}, {}, {}, {}, {}, {}},
        {{"-b", "9600", "/dev/ttyS0"}, 9600, {}, {}, {}, {}},
        {{"--baud", "115200", "/dev/ttyS0"}, 115200, {}, {}, {}, {}},
        {{"-b2400", "-d7", "-ye", "-p2", "-fx", "/dev/ttyS0"},
         2400,
         7,
         Parity::even,
         2,
         Flow::xon_xoff},
        {{"--databits", "5", "--parity", "odd", "--stopbits", "1", "--flow", "hardware",
          "/dev/ttyS0"},
         {},
         5,
         Parity::odd,
         1,
         Flow::hardware},
        {{"-y", "n", "-f", "n", "/dev/ttyS0"}, {}, {}, Parity::none, {}, Flow::none},
    };
    for (const Row& r : rows) {
        TermOptions o;
        ASSERT_EQ(parse(r.args, o), "") << r.args[0];
        EXPECT_EQ(o.serial.baud, r.baud) << r.args[0];
        EXPECT_EQ(o.serial.data_bits, r.data_bits) << r.args[0];
        EXPECT_EQ(o.serial.parity, r.parity) << r.args[0];
        EXPECT_EQ(o.serial.stop_bits, r.stop_bits) << r.args[0];
        EXPECT_EQ(o.serial.flow, r.flow) << r.args[0];
        // Each row holds the line plus, at most, serial options, so more than one argument means
        // that some setting was given.
        EXPECT_EQ(o.serial.any(), r.args.size() > 1) << r.args[0];
    }
    // The numbers lie just outside what is accepted, such as 4 and 9 data bits. A value may also
    // be missing at the end, as in "x" followed by "-b".
    const std::vector<std::vector<std::string>> bad = {
        {"-b", "0", "x"}, {"-b", "fast", "x"}, {"-d", "9", "x"},
        {"-d", "4", "x"}, {"-y", "m", "x"},    {"-p", "3", "x"},
        {"-f", "q", "x"}, {"x", "-b"},         {"--parity", "x"},
    };
    for (const auto& args : bad) {
        TermOptions b;
        EXPECT_NE(parse(args, b), "") << args[0] << " " << args[1];
    }
}

}  // namespace

// A burst larger than a USART's FIFO: each read of the line gives all it brought, so nothing is
// held back where the next poll() cannot see it.
TEST(KovtermTermLine, EachReadGivesAllItBrought) {
    // A pseudo-terminal stands in for the serial line: the test writes as the host on the master
    // side, and TermLine opens the other side, which is possible only after unlockpt(). O_NOCTTY
    // keeps it from becoming the test's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    TermLine t;
    ASSERT_EQ(open_term_line(t, ptsname(master), false), "");
    std::string burst(3000, '\0');
    // A repeating alphabet rather than one letter, so that bytes lost or out of order show in the
    // final comparison.
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(master, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    std::string got;
    std::array<uint8_t, TERM_READ_ROOM> buf{};
    while (got.size() < burst.size()) {
        pollfd p{t.line().in_fd(), POLLIN, 0};
        // poll() sees just what the kernel still holds. Had the last read kept bytes in a buffer
        // of its own, poll() would time out here with part of the burst missing.
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the line went quiet after " << got.size() << " bytes";
        const size_t n = read_term_line(t, buf.data(), buf.size());
        got.append(reinterpret_cast<const char*>(buf.data()), n);
        // Bytes could be held back in the line or in the receiver, so both must be empty after
        // each read.
        EXPECT_FALSE(t.line().holds_input()) << "bytes held after " << got.size();
        EXPECT_FALSE(t.receiver.rx_ready());
    }
    EXPECT_EQ(got, burst);
    (void)t.line().close();
    close(master);
}

// The settings into a termios: each one given, and only those.
TEST(KovtermTermLine, SerialSettingsIntoTheTermios) {
    // The state as found on the line: 8 data bits, no parity, XON on output, 9600 baud. Each case
    // below starts again from a copy of it.
    termios found{};
    found.c_cflag = CS8 | CREAD | CLOCAL;
    found.c_iflag = IXON;
    ASSERT_EQ(cfsetspeed(&found, B9600), 0);
    std::string why;

    termios t = found;
    ASSERT_TRUE(serial_termios(t, SerialSettings{}, why));
    // The whole structure is compared, so a change in a field that is not checked by name would
    // show too.
    EXPECT_EQ(std::memcmp(&t, &found, sizeof t), 0) << "nothing given, nothing changed";

    SerialSettings all;
    all.baud = 115200;
    all.data_bits = 7;
    all.parity = Parity::even;
    all.stop_bits = 2;
    all.flow = Flow::hardware;
    t = found;
    ASSERT_TRUE(serial_termios(t, all, why)) << why;
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    // CSIZE covers a field of several bits, so the old size must be cleared before the new one is
    // set: on Linux CS8 is 0x30 and CS7 is 0x20, and merely adding CS7 would leave CS8 in place.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    // Even parity is PARENB without PARODD; odd parity, further down, needs both.
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    // Choosing hardware flow control must also take away the IXON that was found.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u) << "what was not given stays";

    SerialSettings odd_soft;
    odd_soft.parity = Parity::odd;
    odd_soft.flow = Flow::xon_xoff;
    odd_soft.data_bits = 5;
    t = found;
    ASSERT_TRUE(serial_termios(t, odd_soft, why));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS5));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    // No speed was given in this case, so the one found must remain.
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

    SerialSettings odd_speed;
    // A speed with no termios constant is refused, not rounded to a near one, and the message must
    // name the number.
    odd_speed.baud = 12345;
    t = found;
    EXPECT_FALSE(serial_termios(t, odd_speed, why));
    EXPECT_NE(why.find("12345"), std::string::npos) << why;
}
