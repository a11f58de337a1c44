/*
 * Checks how the KOV environment entry and the command line turn into the agent's options and
 * settings. Parsed holds its own copies of the strings, calls parse_env and then parse_args on a
 * fresh agent, and leaves the result and the agent open to inspection. Tables of cases go through
 * run_cases, which demands a clean parse before it applies the case's own check; refused input is
 * tested with Parsed directly. The last tests call the helper functions for words, numbers and log
 * names alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// The KOV entries of the environment list and the arguments after argument 0.
struct Given {
    // These are full "NAME=value" entries, so a case can also supply names that merely resemble
    // KOV.
    std::vector<std::string> env;
    std::vector<std::string> args;
};

class Parsed {
public:
    // Parses in the order the rules depend on: the environment first, then the command line, whose
    // options can override it. A negative result from the environment ends the parse, and the
    // arguments are then not read.
    explicit Parsed(const Given& g) : env_(g.env), args_(g.args) {
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Argument 0 is the program name, and the closing null is left out of the count: one
        // argument gives argv_ three entries and an argc of 2.
        argv_.push_back(program_.data());
        for (auto& s : args_) argv_.push_back(s.data());
        argv_.push_back(nullptr);
        result = parse_env(a.shell, envp.data());
        if (result >= 0)
            result = parse_args(a.shell, static_cast<int>(argv_.size() - 1), argv_.data());
    }
    // Gives the pointer that was passed in argv, counted without the program name. Tests compare
    // addresses with it to tell a reference into argv from a copy.
    char* arg(size_t i) { return argv_[i + 1]; }

private:
    // These strings are declared before the rig so that they are destroyed after it. The options
    // may hold pointers into the argument text, for example the directory, and those stay valid as
    // long as the agent exists.
    std::string program_ = "kov";
    std::vector<std::string> env_, args_;
    std::vector<char*> argv_;

public:
    // The rig comes before m and a, which are references into it.
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    int16_t result = 0;
};

// Follows the next pointers from the first node, so the result shows the order of the list; an
// empty list gives an empty vector.
std::vector<std::string> names_of(const FileNameList& list) {
    std::vector<std::string> names;
    for (const FileNameNode* n = list.first.get(); n != nullptr; n = n->next.get())
        names.emplace_back(n->name.get());
    return names;
}

// A null directory becomes "(none)", which keeps a null pointer out of std::string and lets unset
// be compared like any other value.
std::string directory_of(const Agent& a) {
    return a.shell.options.directory == nullptr ? "(none)" : a.shell.options.directory;
}

// The check receives the Parsed object itself, so it can look at the settings and argument
// addresses as well as the options.
struct Case {
    const char* name;
    Given given;
    std::function<void(Parsed&)> check;
};

// Only for input that must be accepted: a nonzero result or any error text fails the case.
// ASSERT_EQ returns from this function, so the first refused case also skips the rest of its
// table.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.given);
        ASSERT_EQ(p.result, 0) << p.m.errors();
        EXPECT_EQ(p.m.errors(), "");
        c.check(p);
    }
}

}  // namespace

TEST(Options, DefaultsAfterAnEmptyCommandLine) {
    Parsed p({{}, {}});
    ASSERT_EQ(p.result, 0);
    const Options& o = p.a.shell.options;
    EXPECT_EQ(o.append, 0);
    EXPECT_EQ(o.block_units, 16);
    EXPECT_EQ(o.progress_interval, -1);
    EXPECT_EQ(o.flags, 0x100C);
    EXPECT_EQ(o.min_speed, 0);
    EXPECT_EQ(o.message_bits, 1);
    EXPECT_EQ(o.directory, nullptr);
    EXPECT_STREQ(o.log_name, "kovlog.log");
    // Bytes 0 and 2 are nonzero by default. The quote mask cases below rely on this, since bytes
    // that an option does not reach keep these values.
    EXPECT_EQ(o.quote_mask, (std::array<uint8_t, 8>{0x14, 0, 0xD4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.file_names.first, nullptr);
    EXPECT_EQ(p.a.shell.settings.first_byte, 0);
    EXPECT_EQ(p.a.shell.settings.xon_at_end, 0);
    EXPECT_EQ(p.a.shell.settings.silent, 0);
    EXPECT_EQ(p.a.shell.settings.port_select, 0);
    EXPECT_EQ(p.a.shell.output.message_level(), 1);
}

TEST(Options, SwitchesAndLevels) {
    // Letters in one word are read one after the other, and upper case counts as lower case. The
    // block cases and the level cases each start from a fresh agent, so nothing carries over
    // between rows.
    run_cases({
        {"flags set",
         {{}, {"-abfr"}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.options.append, 1);
             EXPECT_EQ(p.a.shell.options.flags,
                       0x100C | FLAG_BINARY | FLAG_OVERWRITE | FLAG_RESUME);
         }},
        {"flags cleared, upper case",
         {{}, {"-C", "-J"}},
         [](Parsed& p) { EXPECT_EQ(p.a.shell.options.flags, FLAG_ENQ_REPLY); }},
        {"n, 5 and 7 are accepted",
         {{}, {"-n57"}},
         [](Parsed& p) { EXPECT_EQ(p.a.shell.options.flags, 0x100C); }},
        {"v then l",
         {{}, {"-vl"}},
         [](Parsed& p) {
             // Bit 1 is on by default, v adds 2 and l adds 4. The message level is 3 here, the
             // same as for v alone.
             EXPECT_EQ(p.a.shell.options.message_bits, 1 | 2 | 4);
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
        {"t silences",
         {{}, {"-t"}},
         [](Parsed& p) {
             // Unlike s, which leaves the message bits at 1, t clears them as well as setting
             // silent.
             EXPECT_EQ(p.a.shell.options.message_bits, 0);
             EXPECT_EQ(p.a.shell.settings.silent, 1);
         }},
        {"the command line acts after KOV",
         {{"KOV=-v -q"}, {"-t"}},
         [](Parsed& p) {
             // The -v from KOV is undone by the later -t, but -q survives because nothing on the
             // command line touches it.
             EXPECT_EQ(p.a.shell.output.message_level(), 0);
             EXPECT_EQ(p.a.shell.settings.silent, 1);
             EXPECT_EQ(p.a.shell.settings.xon_at_end, 1);
         }},
        {"KOV without dashes",
         {{"KOV=vq"}, {}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
             EXPECT_EQ(p.a.shell.settings.xon_at_end, 1);
         }},
        {"only entries beginning exactly KOV=",
         {{"KOVX=-t", "kov=-t", " KOV=-t", "XKOV=-t", "KOV=-s"}, {}},
         [](Parsed& p) {
             // The first four entries all carry -t, which would clear the message bits. The value
             // 1 proves that they were passed over, and silent comes from the -s of the real
             // entry.
             EXPECT_EQ(p.a.shell.options.message_bits, 1);
             EXPECT_EQ(p.a.shell.settings.silent, 1);
         }},
        {"s alone",
         {{}, {"-s"}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.settings.silent, 1);
             EXPECT_EQ(p.a.shell.options.message_bits, 1);
         }},
        {"i takes one digit",
         {{}, {"-i5"}},
         [](Parsed& p) { EXPECT_EQ(p.a.shell.options.progress_interval, 5); }},
        {"i without a digit",
         {{}, {"-i"}},
         [](Parsed& p) { EXPECT_EQ(p.a.shell.options.progress_interval, -1); }},
    });
}

TEST(Options, DigitAfterIIsReadAsAnOption) {
    // "-i12": i takes the 1, then "2" matches no row and 2 is no option.
    Parsed p({{}, {"-i12"}});
    EXPECT_EQ(p.result, PARSE_EXIT_1);
}

TEST(Options, BlockSizesFromNumbers) {
    // Makes a check for one expected size in units of 128 bytes: -128 gives 1, -512 gives 4 and
    // -1024 gives 8. The value is captured by copy because the check runs after this lambda has
    // returned.
    auto units = [](uint8_t expected) {
        return [expected](Parsed& p) { EXPECT_EQ(p.a.shell.options.block_units, expected); };
    };
    // A speed chooses speed / 300 units, at most 8, and only while no size has been set: 1800
    // gives 6 and 38400 gives 8. An explicit size replaces whatever came before. Only the low byte
    // of a w value lasts, so 300 leaves 300 - 256 = 44, and 65537 first wraps to 1. After w0 the
    // earlier size stands; after w256 the size is the default 16, and a later speed may still set
    // it.
    run_cases({
        {"-2400", {{}, {"-2400"}}, units(8)},
        {"-300", {{}, {"-300"}}, units(1)},
        {"-1800", {{}, {"-1800"}}, units(6)},
        {"-38400", {{}, {"-38400"}}, units(8)},
        {"-2400 -512", {{}, {"-2400", "-512"}}, units(4)},
        {"-512 -2400", {{}, {"-512", "-2400"}}, units(4)},
        {"KOV -512, -2400", {{"KOV=-512"}, {"-2400"}}, units(4)},
        {"-1200 -2400: the first speed wins", {{}, {"-1200", "-2400"}}, units(4)},
        {"-w3 -2400", {{}, {"-w3", "-2400"}}, units(3)},
        {"-w3 -1024", {{}, {"-w3", "-1024"}}, units(8)},
        {"-v9600", {{}, {"-v9600"}}, units(8)},
        {"-2400 -w0", {{}, {"-2400", "-w0"}}, units(8)},
        {"-2400 -w256", {{}, {"-2400", "-w256"}}, units(16)},
        {"-w256 -2400", {{}, {"-w256", "-2400"}}, units(8)},
        {"-w300", {{}, {"-w300"}}, units(44)},
        {"-w65537 wraps at 16 bits", {{}, {"-w65537"}}, units(1)},
        {"-w4 -w8", {{}, {"-w4", "-w8"}}, units(8)},
        {"numbers in one KOV word",
         {{"KOV=-128 -v"}, {}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.options.block_units, 1);
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
    });
}

TEST(Options, MinimumSpeed) {
    auto speed = [](int16_t expected) {
        return [expected](Parsed& p) { EXPECT_EQ(p.a.shell.options.min_speed, expected); };
    };
    // A zero or missing value leaves the earlier speed alone. Larger numbers wrap at 16 bits
    // before they reach the signed field: 70000 - 65536 is 4464, and 65535 becomes -1.
    run_cases({
        {"-x12", {{}, {"-x12"}}, speed(12)},
        {"-x12 -x0", {{}, {"-x12", "-x0"}}, speed(12)},
        {"-x", {{}, {"-x"}}, speed(0)},
        {"-x65535 wraps into the signed field", {{}, {"-x65535"}}, speed(-1)},
        {"-x70000 wraps at 16 bits", {{}, {"-x70000"}}, speed(4464)},
        {"-x5v",
         {{}, {"-x5v"}},
         [](Parsed& p) {
             // The number ends at the first character that is no digit, and the v after it is read
             // as an option of its own.
             EXPECT_EQ(p.a.shell.options.min_speed, 5);
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
    });
}

TEST(Options, Directories) {
    // The longest name the copied form takes. The last case puts option letters right behind it to
    // show where the value is cut.
    const std::string long_dir(255, 'a');
    run_cases({
        {"-d last changes nothing",
         {{}, {"-d"}},
         [](Parsed& p) { EXPECT_EQ(directory_of(p.a), "(none)"); }},
        {"-d then -v: -v is the directory",
         {{}, {"-d", "-v"}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.options.directory, p.arg(1));  // argv's own text, not a copy
             // The level stays at its default, which shows that the second argument was used up as
             // the directory and not read again as an option.
             EXPECT_EQ(p.a.shell.output.message_level(), 1);
         }},
        {"-qu then a name",
         {{}, {"-qu", "dl"}},
         [](Parsed& p) {
             // The letter u takes the next argument as d does. The name must not turn up in the
             // file list too, or it would be used twice.
             EXPECT_EQ(p.a.shell.options.directory, p.arg(1));
             EXPECT_EQ(p.a.shell.settings.xon_at_end, 1);
             EXPECT_EQ(p.a.shell.options.file_names.first, nullptr);
         }},
        {"-dC:\\DL copied",
         {{}, {"-dC:\\DL"}},
         [](Parsed& p) {
             EXPECT_EQ(directory_of(p.a), "C:\\DL");
             // Text in the same word as d is copied into the settings' own area, while a name in
             // the next argument is only pointed at.
             EXPECT_EQ(p.a.shell.options.directory, p.a.shell.settings.directory_area.data());
         }},
        {"KOV -d C:\\DL -v",
         {{"KOV=-d C:\\DL -v"}, {}},
         [](Parsed& p) {
             EXPECT_EQ(directory_of(p.a), "C:\\DL");
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
        {"KOV ending in d does nothing, and -v stays an option",
         {{"KOV=-d"}, {"-v"}},
         [](Parsed& p) {
             // A d at the end of KOV does not reach over to the command line for its name, so the
             // first argument keeps its own meaning.
             EXPECT_EQ(directory_of(p.a), "(none)");
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
        {"-d with one blank in the same word",
         {{}, {"-d dir"}},
         [](Parsed& p) { EXPECT_EQ(directory_of(p.a), "dir"); }},
        {"-d and a blank at the end: next argument",
         {{}, {"-d ", "x"}},
         [](Parsed& p) { EXPECT_EQ(p.a.shell.options.directory, p.arg(1)); }},
        {"a later directory wins",
         {{"KOV=-dA"}, {"-dB"}},
         [](Parsed& p) { EXPECT_EQ(directory_of(p.a), "B"); }},
        {"255 characters and then options",
         {{}, {"-d" + long_dir + "av"}},
         [long_dir](Parsed& p) {
             // The value stops after 255 characters although no blank follows, and the remaining
             // "av" is read as the options a and v.
             EXPECT_EQ(directory_of(p.a), long_dir);
             EXPECT_EQ(p.a.shell.options.append, 1);
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
    });
}

TEST(Options, FirstByteAndEnquiryReply) {
    // Every form of e, including the one that sends nothing, also switches off the enquiry reply
    // flag that is on by default.
    auto sent = [](uint16_t byte) {
        return [byte](Parsed& p) {
            EXPECT_EQ(p.a.shell.settings.first_byte, byte);
            EXPECT_EQ(p.a.shell.options.flags & FLAG_ENQ_REPLY, 0);
        };
    };
    run_cases({
        {"-e=^j", {{}, {"-e=^j"}}, sent(10)},
        {"-e=", {{}, {"-e="}}, sent(13)},
        {"-E", {{}, {"-E"}}, sent(0)},
        {"-e=v: v is an option",
         {{}, {"-e=v"}},
         [](Parsed& p) {
             // A letter without "^" is not part of the value: the byte is the default 13, as for
             // "-e=", and v is then read as an option.
             EXPECT_EQ(p.a.shell.settings.first_byte, 13);
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
    });
}

TEST(Options, QuoteMask) {
    using Mask = std::array<uint8_t, 8>;
    auto mask = [](Mask expected) {
        return [expected](Parsed& p) { EXPECT_EQ(p.a.shell.options.quote_mask, expected); };
    };
    // Digits are taken in pairs, each pair filling one byte from the left. So 123 stores 0x12 and
    // drops the 3, and a single digit fills no byte at all. Bytes beyond the given pairs keep
    // their defaults, which is why 0xD4 remains in the third place.
    run_cases({
        {"-k14", {{}, {"-k14"}}, mask({0x14, 0, 0xD4, 0, 0, 0, 0, 0})},
        {"-k94", {{}, {"-k94"}}, mask({0x94, 0, 0xD4, 0, 0, 0, 0, 0})},
        {"-k1 changes nothing", {{}, {"-k1"}}, mask({0x14, 0, 0xD4, 0, 0, 0, 0, 0})},
        {"-k123: an odd last digit is lost", {{}, {"-k123"}}, mask({0x12, 0, 0xD4, 0, 0, 0, 0, 0})},
        {"-kFFff", {{}, {"-kFFff"}}, mask({0xFF, 0xFF, 0xD4, 0, 0, 0, 0, 0})},
        {"-k then sixteen digits then v",
         {{}, {"-k0102030405060708v"}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.options.quote_mask, (Mask{1, 2, 3, 4, 5, 6, 7, 8}));
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
        {"-k1fq: q ends the value",
         {{}, {"-k1fq"}},
         [](Parsed& p) {
             // The f belongs to the value here because it is a hexadecimal digit, although the
             // same letter is an option elsewhere; q is none, so it ends the value.
             EXPECT_EQ(p.a.shell.options.quote_mask[0], 0x1F);
             EXPECT_EQ(p.a.shell.settings.xon_at_end, 1);
         }},
    });
}

TEST(Options, SixteenDigitsEndTheMaskAndTheRestIsRead) {
    // The seventeenth digit is read as an option: "9" alone is no row and no option.
    Parsed p({{}, {"-k01020304050607089"}});
    EXPECT_EQ(p.result, PARSE_EXIT_1);
    // The mask is already stored when the extra digit is refused: a refused parse does not roll
    // back the options read before the error.
    EXPECT_EQ(p.a.shell.options.quote_mask, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Options, LogAndEcho) {
    run_cases({
        {"-LOG=A.LOG",
         {{}, {"-LOG=A.LOG"}},
         [](Parsed& p) {
             EXPECT_NE(p.a.shell.options.flags & FLAG_LOG, 0);
             EXPECT_STREQ(p.a.shell.options.log_name, "A.LOG");
             // Compares addresses, not text: the name has to live in the settings' own copy.
             EXPECT_EQ(p.a.shell.options.log_name, p.a.shell.settings.log_name_copy.get());
         }},
        {"-log alone",
         {{}, {"-log"}},
         [](Parsed& p) {
             EXPECT_NE(p.a.shell.options.flags & FLAG_LOG, 0);
             EXPECT_STREQ(p.a.shell.options.log_name, "kovlog.log");
             // Still the default, so the l of "log" was not taken for the echo option, which would
             // have made it 5.
             EXPECT_EQ(p.a.shell.options.message_bits, 1);
         }},
        {"-log= keeps the name",
         {{}, {"-log=a.log", "-log="}},
         [](Parsed& p) { EXPECT_STREQ(p.a.shell.options.log_name, "a.log"); }},
        {"KOV -log=x.log -v",
         {{"KOV=-log=x.log -v"}, {}},
         [](Parsed& p) {
             EXPECT_STREQ(p.a.shell.options.log_name, "x.log");
             EXPECT_EQ(p.a.shell.output.message_level(), 3);
         }},
        {"-l is the echo",
         {{}, {"-l"}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.options.flags & FLAG_LOG, 0);
             // The default bit 1 plus the echo's 4.
             EXPECT_EQ(p.a.shell.options.message_bits, 5);
         }},
    });
}

TEST(Options, PortSelectIsTheSettingThePortOpensWith) {
    // A bare p means port 1, while no p at all leaves 0. The digit must follow directly: in "-p
    // 2400" the blank ends the option, and 2400 is then read as a speed, giving 8 units.
    run_cases({
        {"-p", {{}, {"-p"}}, [](Parsed& p) { EXPECT_EQ(p.a.shell.settings.port_select, 1); }},
        {"-p2", {{}, {"-p2"}}, [](Parsed& p) { EXPECT_EQ(p.a.shell.settings.port_select, 2); }},
        {"none", {{}, {"-v"}}, [](Parsed& p) { EXPECT_EQ(p.a.shell.settings.port_select, 0); }},
        {"-p then a number option",
         {{}, {"-p 2400"}},
         [](Parsed& p) {
             EXPECT_EQ(p.a.shell.settings.port_select, 1);
             EXPECT_EQ(p.a.shell.options.block_units, 8);
         }},
    });
}

TEST(Options, FileNamesInTheOrderGiven) {
    // Names and options may be mixed: -v stands between two names and leaves no gap in the list.
    // The count of arg starts at -q, so arg(1) below is "a.txt".
    Parsed p({{}, {"-q", "a.txt", "b.txt", "-v", "c"}});
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(names_of(p.a.shell.options.file_names),
              (std::vector<std::string>{"a.txt", "b.txt", "c"}));
    // The last pointer must follow each append, or the next name would be hung on the wrong node.
    EXPECT_STREQ(p.a.shell.options.file_names.last->name.get(), "c");
    // Copies, not references to argv.
    EXPECT_NE(p.a.shell.options.file_names.first->name.get(), p.arg(1));
}

TEST(Options, ManyFileNamesAreReleasedWithoutDeepRecursion) {
    // The machine is declared first because the agent is built on it and has to be released before
    // it.
    SimMachine m;
    // Held by pointer so that the release happens at the reset below, inside the test, and not
    // while the scope is being left.
    auto a = std::make_unique<Agent>(m);
    for (int i = 0; i < 1'000'000; ++i) ASSERT_EQ(add_file_name(a->shell, "n"), 0);
    a.reset();  // a recursive release of a million nodes would overflow the stack
}

// -p3 to -p9 among them: there are ports 0 to 2 only, and a larger digit is not port 0.
TEST(Options, RefusedOptionsComplainAndEndTheRun) {
    struct Refusal {
        Given given;
        const char* complaint;  // empty: help without a complaint
    };
    // The complaint names the first character that could not be read, in lower case, so -Z reports
    // "z". A number counts only as a whole word: in "-9600v" and "-2400-v" no row matches, and the
    // first digit is refused. In "-2400" with a tab the number is accepted and the tab is what
    // fails. For ports the complaint holds the letter and the digit.
    const Refusal refusals[] = {
        {{{}, {"-Z"}}, "z"},          {{{}, {"-3"}}, "3"},      {{{}, {"-9600v"}}, "9"},
        {{{}, {"-e=^J"}}, "^"},       {{{}, {"-lo"}}, "o"},     {{{}, {"-v\t"}}, "\t"},
        {{{}, {"-2400\t"}}, "\t"},    {{{}, {"-2400-v"}}, "2"}, {{{"KOV=-vg"}, {}}, "g"},
        {{{"KOV=-v\t-q"}, {}}, "\t"}, {{{}, {"-p3"}}, "p3"},    {{{}, {"-vP9"}}, "p9"},
        {{{"KOV=-p7"}, {}}, "p7"},
    };
    for (const Refusal& r : refusals) {
        // A row has either arguments or an environment entry, so the trace takes whichever one is
        // there.
        SCOPED_TRACE(r.given.args.empty() ? r.given.env[0] : r.given.args[0]);
        Parsed p(r.given);
        EXPECT_EQ(p.result, PARSE_EXIT_1);
        const std::string errors = p.m.errors();
        const std::string complaint =
            std::string("オプション ") + r.complaint + " は解釈できません\n";
        EXPECT_EQ(errors.rfind(complaint, 0), 0u) << errors;
        // The build note comes before the help.
        const size_t note = errors.find("コンパイラ: ");
        const size_t help = errors.find("使い方: kov");
        EXPECT_NE(note, std::string::npos);
        EXPECT_NE(help, std::string::npos);
        EXPECT_LT(note, help);
        // All of this goes to the error output; the console is left untouched.
        EXPECT_EQ(p.m.console(), "");
    }
}

TEST(Options, HelpAndBuildNote) {
    // v is read before h, and h ends the parse at once, so the -t in the next argument has no
    // effect. Asking for help this way still gives the exit code 1 result.
    Parsed h({{}, {"-vh", "-t"}});
    EXPECT_EQ(h.result, PARSE_EXIT_1);
    EXPECT_EQ(h.m.errors().rfind("使い方: kov", 0), 0u);
    EXPECT_EQ(h.m.errors().find("コンパイラ"), std::string::npos);
    EXPECT_EQ(h.a.shell.settings.silent, 0);  // the run ended at h
    EXPECT_EQ(h.m.console(), "");

    // y prints the build note first and the help after it, and it works from the environment as
    // well.
    Parsed y({{"KOV=-y"}, {}});
    EXPECT_EQ(y.result, PARSE_EXIT_1);
    EXPECT_EQ(y.m.errors().rfind("コンパイラ: ", 0), 0u);
    EXPECT_NE(y.m.errors().find("C++20"), std::string::npos);
    EXPECT_NE(y.m.errors().find("使い方: kov"), std::string::npos);

    // One line for every option letter of the help.
    for (const char* letter :
         {"-a ", "-b ", "-c ", "-d ", "-e ", "-f ", "-h ", "-i", "-j ", "-k",  "-l ",    "-log",
          "-n ", "-p",  "-q ", "-r ", "-s ", "-t ", "-v ", "-w", "-x",  "-y ", "-5, -7", "-128"}) {
        // The newline and two blanks in front tie each match to the start of a help line, so a
        // letter mentioned within another option's text does not count.
        EXPECT_NE(y.m.errors().find(std::string("\n  ") + letter), std::string::npos) << letter;
    }
}

TEST(Options, WordCompare) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    // The first string counts only up to a blank or a tab, so "2400 v" equals "2400" and a lone
    // blank equals the empty word. A digit, letter or dash directly behind makes it a different
    // word.
    const Row rows[] = {
        {"2400", "2400", true},   {"2400 v", "2400", true}, {"2400\tv", "2400", true},
        {"24000", "2400", false}, {"240", "2400", false},   {"2400v", "2400", false},
        {"", "", true},           {" ", "", true},          {"2400-", "2400", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(word_compare(r.a, r.b) == 0, r.equal) << '"' << r.a << "\" \"" << r.b << '"';
    }
    // For unequal words the sign gives the order, not just the difference.
    EXPECT_LT(word_compare("1", "2"), 0);
    EXPECT_GT(word_compare("2", "1"), 0);
}

// The return value is the number of characters used, which tells the caller where to read on:
// "=abc" is 4, and a blank or tab is not counted. An empty name returns 1 for the sign alone and
// keeps the earlier name.
TEST(Options, TakeLogNameCountsTheEqualsSign) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    EXPECT_EQ(take_log_name(a.shell, "="), 1);
    EXPECT_STREQ(a.shell.options.log_name, "kovlog.log");
    EXPECT_EQ(take_log_name(a.shell, "=abc def"), 4);
    EXPECT_STREQ(a.shell.options.log_name, "abc");
    EXPECT_EQ(take_log_name(a.shell, "=x\ty"), 2);
    EXPECT_STREQ(a.shell.options.log_name, "x");
}

// Returns 1 for a known number even when it changes nothing, as with 300 here, and 0 for an
// unknown one, which leaves the size as it was. The calls share one agent, so their order matters.
TEST(Options, MatchNumberOnlyWholeRows) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    EXPECT_EQ(match_number(a.shell, "9600"), 1);
    EXPECT_EQ(a.shell.options.block_units, 8);
    EXPECT_EQ(match_number(a.shell, "300"), 1);
    EXPECT_EQ(a.shell.options.block_units, 8);  // a speed after a block size changes nothing
    // An explicit size replaces the one a speed has set: 256 is 2 units of 128 bytes.
    EXPECT_EQ(match_number(a.shell, "256"), 1);
    EXPECT_EQ(a.shell.options.block_units, 2);
    EXPECT_EQ(match_number(a.shell, "9601"), 0);
    EXPECT_EQ(match_number(a.shell, "0"), 0);
    EXPECT_EQ(a.shell.options.block_units, 2);
}

// --help and --version as whole words on the command line end the run well (exit code 0);
// anything else that starts with "--" is read letter by letter as before.
TEST(Options, LongHelpAndVersionAreWholeWords) {
    struct Row {
        Given given;
        int16_t result;
        const char* errors_start;
    };
    // In the second row the parse ends at --version, so the bad -Z behind it is not reached.
    // "--versions" is no whole word: its letters v, e, r, s and i are accepted one by one, and o
    // is the first refused. In KOV even the exact word is read that way. KOV_TEST_VERSION must be
    // a string literal, since it is joined to its neighbours.
    const Row rows[] = {
        {{{}, {"--help"}}, PARSE_EXIT_0, "使い方: kov"},
        {{{}, {"-v", "--version", "-Z"}}, PARSE_EXIT_0, "kov " KOV_TEST_VERSION "\nコンパイラ: "},
        {{{}, {"--versions"}}, PARSE_EXIT_1, "オプション o は解釈できません\n"},
        {{{}, {"--hel"}}, PARSE_EXIT_1, "使い方: kov"},  // h, as before
        {{{"KOV=--version"}, {}}, PARSE_EXIT_1, "オプション o は解釈できません\n"},
    };
    for (const Row& r : rows) {
        Parsed p(r.given);
        const std::string errors = p.m.errors();
        EXPECT_EQ(p.result, r.result) << errors;
        EXPECT_EQ(errors.rfind(r.errors_start, 0), 0u) << errors;
        EXPECT_EQ(p.m.console(), "");
    }
    // Unlike option y, which adds the help after the build note.
    Parsed version({{}, {"--version"}});
    EXPECT_EQ(version.m.errors().find("使い方"), std::string::npos);  // the version alone
}
