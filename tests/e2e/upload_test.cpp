// kov sends files to bphost over a pty pair: sizes in blocks under each check method and window,
// resends after lost acknowledgements and spoilt packets, resumption, append mode, and names from
// the host that must not reach outside the agent's directory. bphost compares byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;
using e2e::hex;
using e2e::Shape;
using e2e::shape_name;

// Block sizes are in units of 128 bytes, so the 4 here means 512-byte blocks: 0 bytes gives no
// data at all, 512 exactly one block, 1536 exactly three, and 1537 three and a single byte over.
// Each check method gets 3 windows x 5 sizes and one long file, 16 shapes; with the extra one at
// the end that makes 65.
std::vector<Shape> shapes() {
    std::vector<Shape> out;
    for (int cm = 0; cm <= 3; ++cm) {
        for (const int window : {0, 1, 2}) {
            for (const size_t size :
                 {size_t{0}, size_t{1}, size_t{512}, size_t{1536}, size_t{1537}})
                out.push_back({size, cm, window, 4});
        }
        // 1 MB in 2 KB blocks is 512 data packets, enough to keep a window of 2 moving for a long
        // stretch.
        out.push_back({size_t{1} << 20, cm, 2, 16});
    }
    // The one long upload with a window of 0, where 1 KB blocks make 1024 packets.
    out.push_back({size_t{1} << 20, 2, 0, 8});
    return out;
}

class UploadShape : public testing::TestWithParam<Shape> {};

TEST_P(UploadShape, ArrivesWhole) {
    const Shape s = GetParam();
    e2e::TempDir dir;
    std::string src = e2e::every_byte(s.size < 4096 ? s.size : 4096);
    if (s.size > src.size())
        src += e2e::random_bytes(s.size - src.size(), static_cast<uint32_t>(s.size * 3 + s.cm));
    dir.write("DATA.BIN", src);
    const auto r = e2e::run(dir,
                            {"--params", e2e::full_offer(s.window, s.window, s.bs, s.cm), "--save",
                             "got", "--upload", "DATA.BIN:DATA.BIN"},
                            {});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.host_report, "upload DATA.BIN: same as DATA.BIN")) << r.host_report;
    EXPECT_TRUE(dir.read("got") == src);
    // The agent's file information comes first, with its size; every byte value is binary.
    const std::string type = s.size == 0 ? "A" : "B";
    EXPECT_TRUE(
        contains(r.host_report, "TI type " + type + ", size " + std::to_string(s.size) + ","))
        << r.host_report;
}

// The generated names must be unique within the suite, so shape_name has to tell apart the two 1
// MB shapes of check method 2.
INSTANTIATE_TEST_SUITE_P(E2e, UploadShape, testing::ValuesIn(shapes()), shape_name);

// Packets numbered from the start of a 3-block upload: 1 the '+' reply, 2 TI, 3-5 data, 6 TC;
// acknowledgements likewise.
TEST(Upload, ResendsAfterLostAcknowledgementsAndSpoiltPackets) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        std::vector<int>
            windows;  // a lost acknowledgement that nothing covers costs the agent's 16 s
    };
    // Packet 4 is the second of the three data blocks, so with a window of 2 the block after it
    // may already be on its way when the host refuses it; with a window of 0 nothing follows until
    // it is resent.
    const Case cases[] = {
        {"the acknowledgement of a data packet lost", {"--drop-ack", "3"}, {2}},
        {"a data packet spoilt", {"--corrupt-rx", "4"}, {0, 2}},
        {"the TI packet spoilt", {"--corrupt-rx", "2"}, {0}},
        {"the TC packet spoilt", {"--corrupt-rx", "6"}, {0, 2}},
        {"the acknowledgement of TC lost", {"--drop-ack", "6"}, {2}},
    };
    for (const auto& c : cases) {
        for (const int window : c.windows) {
            e2e::TempDir dir;
            // Exactly three 512-byte blocks: the fault numbers count on it. One byte more would
            // add a data packet, and TC would no longer be number 6.
            const std::string src = e2e::random_bytes(3 * 512, 81);
            dir.write("DATA.BIN", src);
            std::vector<std::string> args = {"--params", e2e::full_offer(window, window, 4, 2),
                                             "--save",   "got",
                                             "--upload", "DATA.BIN:DATA.BIN"};
            args.insert(args.end(), c.faults.begin(), c.faults.end());
            const auto r = e2e::run(dir, args, {});
            EXPECT_EQ(r.exit_code, 0) << c.what << " window " << window << "\n"
                                      << r.host_report << r.console;
            EXPECT_TRUE(dir.read("got") == src) << c.what << " window " << window;
        }
    }
}

TEST(Upload, ResumeWhenTheHostsPartMatches) {
    for (int cm = 0; cm <= 3; ++cm) {
        // Resumption is tried as agreed by two routes: UR 0 without an option, and UR 2 with -r on
        // the agent's side.
        for (const int ur : {0, 2}) {
            e2e::TempDir dir;
            const std::string src = e2e::random_bytes(5000, 91 + static_cast<uint32_t>(cm));
            dir.write("DATA.BIN", src);
            // 2000 bytes is 3 blocks of 512 and 464 bytes, so the resumed part does not start on a
            // block boundary of the file.
            dir.write("part", src.substr(0, 2000));
            std::vector<std::string> kov;
            if (ur == 2) kov.push_back("-r");
            const auto r = e2e::run(dir,
                                    {"--params", e2e::full_offer(2, 2, 4, cm, ur, ur), "--save",
                                     "got", "--upload-resume-from", "DATA.BIN:part:DATA.BIN"},
                                    kov);
            const std::string where = "cm " + std::to_string(cm) + " UR " + std::to_string(ur);
            EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.host_report << r.console;
            // 5000 - 2000 = 3000. The comparison below would also pass if the whole file were sent
            // again; only this count shows that the host's part was kept.
            EXPECT_TRUE(contains(r.host_report, "3000 bytes received")) << where << "\n"
                                                                        << r.host_report;
            EXPECT_TRUE(dir.read("got") == src) << where;
        }
    }
}

TEST(Upload, ResumeWhenTheHostsPartDiffers) {
    {
        // UR 2: the agent sends Tf and the whole file.
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(5000, 101);
        dir.write("DATA.BIN", src);
        // As long as a matching part would be, but from another seed, so only the contents can
        // give the difference away.
        dir.write("part", e2e::random_bytes(2000, 102));
        const auto r = e2e::run(dir,
                                {"--params", e2e::full_offer(2, 2, 4, 1, 2, 2), "--save", "got",
                                 "--upload-resume-from", "DATA.BIN:part:DATA.BIN"},
                                {"-r"});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, "starts again from byte 0 (Tf)")) << r.host_report;
        EXPECT_TRUE(dir.read("got") == src);
    }
    {
        // UR 0: refused with Fr, and the end of the dialogue adds its failure packet.
        e2e::TempDir dir;
        // No part file is written for this case: the 2000 and the 12345 that the host puts forward
        // come straight from the option's argument.
        dir.write("DATA.BIN", e2e::random_bytes(5000, 103));
        const auto r = e2e::run(
            dir,
            {"--params", e2e::full_offer(2, 2, 4, 1), "--upload-resume", "DATA.BIN:2000:12345"},
            {});
        EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, "refuses to resume (Fr)")) << r.host_report;
        // Looked for in the raw bytes from the agent, so the failure packet is shown to have been
        // sent whatever bphost reports.
        EXPECT_TRUE(contains(r.from_agent, "FATransfer cancelled")) << hex(r.from_agent);
    }
}

TEST(Upload, AppendModeSendsTheHostsFileAndTheListedOnes) {
    e2e::TempDir dir;
    const std::string a = e2e::random_bytes(1300, 111);
    const std::string b = e2e::random_bytes(700, 112);
    const std::string c = e2e::random_bytes(2100, 113);
    dir.write("DATA.BIN", a);
    dir.write("one.bin", b);
    dir.write("two.bin", c);
    // 1300 + 700 + 2100 = 4100 bytes, the host's file first and then the listed ones in their
    // order.
    dir.write("expected", a + b + c);
    const auto r = e2e::run(
        dir,
        {"--params", e2e::full_offer(2, 2, 4, 3), "--save", "got", "--upload", "DATA.BIN:expected"},
        {"-a", "one.bin", "missing.bin", "two.bin"});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("got") == a + b + c) << r.host_report;
    // A listed file that does not exist is named on the console but neither stops the transfer nor
    // changes the exit code, which is still 0 above.
    EXPECT_TRUE(contains(r.console, "missing.bin")) << r.console;
}

TEST(Upload, WithoutAppendTheFirstListedNameIsSent) {
    e2e::TempDir dir;
    const std::string b = e2e::random_bytes(900, 121);
    // The file the host asks for does exist, with other contents, so sending it instead of one.bin
    // would fail the comparison.
    dir.write("DATA.BIN", "not this one");
    dir.write("one.bin", b);
    const auto r = e2e::run(
        dir,
        {"--params", e2e::full_offer(2, 2, 4, 1), "--save", "got", "--upload", "DATA.BIN:one.bin"},
        {"one.bin"});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("got") == b);
}

// Every code 0x00-0x1F and 0x80-0x9F quoted both ways, and then only NUL added to the defaults.
TEST(Upload, AndDownloadUnderEachQuoteMask) {
    for (const std::string mask :
         {"0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF", "0x94,0,0xD4,0,0,0,0,0"}) {
        e2e::TempDir dir;
        const std::string src = e2e::every_byte(2048) + e2e::random_bytes(1000, 131);
        dir.write("DATA.BIN", src);
        // Written out by hand so that the mask's eight values take their places in the middle of
        // the offer.
        const std::string offer = "2,2,4,1,1,0," + mask + ",0,0,1";
        // One session carries both directions. The download is stored as COPY.BIN, which leaves
        // DATA.BIN as the source of the upload.
        const auto r = e2e::run(dir,
                                {"--params", offer, "--download", "DATA.BIN:COPY.BIN", "--save",
                                 "got", "--upload", "DATA.BIN:DATA.BIN", "--hangup"},
                                {"-c"});
        EXPECT_TRUE(dir.read("COPY.BIN") == src) << mask << "\n" << r.host_report << r.console;
        EXPECT_TRUE(dir.read("got") == src) << mask << "\n" << r.host_report << r.console;
        // NUL travels as DLE '@' in both directions.
        EXPECT_TRUE(contains(r.from_host, std::string("\x10@", 2))) << mask;
        EXPECT_TRUE(contains(r.from_agent, std::string("\x10@", 2))) << mask;
        // The length is given because a string built from the literal alone would end at the NUL,
        // and the search would then be for a bare N.
        EXPECT_EQ(r.from_host.find(std::string("N\0", 2)), std::string::npos) << mask;
    }
}

// Names from the host may only name files inside the agent's directory.
TEST(Upload, HostileNamesAreNotFound) {
    // Absolute, climbing with either separator, and climbing after a step down; the last name is
    // merely missing, so all of them must get the same answer as an ordinary absent file.
    for (const std::string name :
         {"/etc/passwd", "..\\x", "../x", "sub\\..\\..\\x", "NOFILE.BIN"}) {
        e2e::TempDir dir;
        std::filesystem::create_directory(dir.file("sub"));
        // The agent works in sub, so x lies one level above it, exactly where the climbing names
        // point. Its text is what the check below searches for.
        dir.write("x", "outside the agent's directory\n");
        const auto r =
            e2e::run(dir, {"--params", e2e::full_offer(2, 2, 4, 1), "--upload", name}, {"-dsub"});
        EXPECT_EQ(r.exit_code, 255) << name << "\n" << r.host_report << r.console;
        EXPECT_TRUE(contains(r.from_agent, "FMFile not found")) << name << "\n"
                                                                << hex(r.from_agent);
        EXPECT_FALSE(contains(r.from_agent, "outside the agent")) << name;
        // Lines of /etc/passwd begin with a user name and a colon, so this would show up if that
        // file's contents had been sent.
        EXPECT_FALSE(contains(r.from_agent, "root:")) << name;
    }
}

// While kov sends (its Tf, its TI, its data), the host acknowledges a packet kov has not sent and
// sends a packet of its own: it was ignored (acknowledged as a duplicate, or refused with NAK)
// until the time-outs gave up some 90 s later. It is refused at once with a failure packet, and
// kov says what came.
TEST(Upload, AHostPacketWhileKovSendsIsRefusedAtOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> host;
        const char* failure;
        const char* shown;
    };
    const Case cases[] = {
        {"a TD after the Tf of a refused resume",
         {"--upload-resume", "UP.BIN:100:12345", "--packet-mid-upload", "1:TDBX.BIN"},
         "NInvalid T Packet",
         "(TD)"},
        {"a TD after the TI",
         {"--upload", "UP.BIN", "--packet-mid-upload", "1:TDBX.BIN"},
         "NInvalid T Packet",
         "(TD)"},
        {"a data packet in the middle of the data",
         {"--upload", "UP.BIN", "--packet-mid-upload", "3:Nxyz"},
         "NUnknown packet",
         "(Nx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir dir;
        dir.write("UP.BIN", e2e::random_bytes(20000, 501));
        e2e::RunPlan plan;
        plan.host_args = {"--params", e2e::full_offer(2, 2, 4, 1, 2, 2)};
        plan.host_args.insert(plan.host_args.end(), c.host.begin(), c.host.end());
        plan.kov_args = {"-r"};
        plan.limit_s = 40;
        const auto r = e2e::run(dir, plan);
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, std::string("failure from agent: ") + c.failure))
            << r.host_report;
        EXPECT_TRUE(contains(r.console, std::string("送信中にホストから応答でないパケット ") +
                                            c.shown + " が届いたので処理を中断します"))
            << r.console;
        EXPECT_FALSE(contains(r.console, "応答はありますが転送が進まない")) << r.console;
    }
}

// An upload's TI named the whole local path: the upload directory, or the path the user gave,
// reached the host. It names the file alone, in the DOS form.
TEST(Upload, TheFileInformationNamesTheFileAloneInDosForm) {
    struct Case {
        const char* what;
        std::vector<std::string> kov;
        const char* name;
    };
    e2e::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("up").c_str(), 0755), 0);
    const std::string data = e2e::random_bytes(1500, 511);
    dir.write("up/F.BIN", data);
    dir.write("up/lower.bin", data);
    const Case cases[] = {
        {"the upload directory", {"-u", "up"}, "F.BIN"},
        {"an absolute path given", {dir.file("up/lower.bin")}, "LOWER.BIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = e2e::run(dir, {"--upload", "F.BIN"}, c.kov);
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, std::string("name '") + c.name + "'")) << r.host_report;
        EXPECT_FALSE(contains(r.host_report, "up/")) << r.host_report;
    }
}

// What an upload finds and what its TI says, as a user meets it: the host's upper-case name
// finds the file on disk whatever its case, two such files are said and refused, and the TI says
// text only for a text file. (A file that cannot be read: tests/transfer/upload_test.cpp.)
TEST(Upload, FindsItsFileAndSaysWhatItIs) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // on disk, and their bytes
        std::vector<std::string> kov;
        int exit_code;
        std::string expected;  // what the host gets, when it gets something
        std::string report;    // in bphost's report
        std::string console;   // on kov's console
    };
    const std::string text = "one\r\ntwo\r\n\x1a";
    const std::string binary = e2e::random_bytes(3000, 141);
    const Row rows[] = {
        {"lower case on disk",
         {{"up.bin", binary}},
         {},
         0,
         binary,
         "TI type B,",
         "処理ファイル名: up.bin\n"},
        {"a text file", {{"Up.Bin", text}}, {}, 0, text, "TI type A,", ""},
        {"a text file with -b", {{"UP.BIN", text}}, {"-b"}, 0, text, "TI type B,", ""},
        {"two that differ in case",
         {{"up.bin", text}, {"Up.bin", text}},
         {},
         255,
         "",
         "",
         "大文字と小文字だけが違うファイルが 2 つ以上ある"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::TempDir dir;
        for (const auto& [file, bytes] : row.files) dir.write(file, bytes);
        if (!row.expected.empty()) dir.write("expected", row.expected);
        std::vector<std::string> host = {"--save", "got"};
        host.push_back("--upload");
        host.push_back(row.expected.empty() ? "UP.BIN" : "UP.BIN:expected");
        const auto r = e2e::run(dir, host, row.kov);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.host_report << r.console;
        if (!row.expected.empty()) {
            EXPECT_TRUE(contains(r.host_report, "upload UP.BIN: same as expected"))
                << r.host_report;
        } else {
            EXPECT_TRUE(contains(r.from_agent, "FMFile not found")) << hex(r.from_agent);
        }
        EXPECT_TRUE(contains(r.host_report, row.report)) << r.host_report;
        EXPECT_TRUE(contains(r.console, row.console)) << r.console;
    }
}

}  // namespace
