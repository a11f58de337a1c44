// Writes the seed corpus of the fuzz entry points: packets framed as a B Plus host frames them
// (by the tests' wire helper, on the frame codec), whole downloads and uploads, option words,
// field texts and host names. Run it with the corpus directory to write them again:
//   fuzz_make_seeds tests/fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "codec/check.h"
#include "codec/control_codes.h"
#include "codec/quote.h"
#include "script_records.h"
#include "support/wire.h"

namespace {

namespace fs = std::filesystem;

// Set once in main before the seed functions run; write_seed joins each target's directory to it,
// so a seed function called earlier would write relative to the current directory.
fs::path corpus;

// Writes one seed as corpus/target/name and replaces a file of that name, so a rerun renews the
// corpus, while a seed dropped from the code leaves its old file behind. Names must differ within
// one target, or the later call overwrites the earlier one.
void write_seed(const char* target, const char* name, const std::string& bytes) {
    const fs::path dir = corpus / target;
    // Does nothing when the directory is already there, so each call can make it for itself and
    // the order of the seeds is free.
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    // The length is given, so NUL bytes inside a seed are written like the rest; the binary mode
    // above keeps line ends from being translated.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the filled table by value, so a caller can pass it straight into frame or keep its own
// copy, as Host does.
QuoteTable preset(int n) {
    QuoteTable t;
    quote_preset(t, static_cast<int16_t>(n));
    return t;
}

// DLE 'B', the digit, the quoted bytes, ETX, the quoted check bytes, 0x1E after methods 2 and 3.
std::string frame(int seq, std::string_view bytes, CheckMethod method, const QuoteTable& quote,
                  FrameDamage damage = {}) {
    // The damage argument is left at its default except in the bad_check seed, which spoils a byte
    // of an otherwise regular packet.
    return test_support::host_frame(seq, bytes, method, quote, damage);
}

std::string ack(int seq) {
    return test_support::host_ack(seq);
}

// Turns settings bytes into a string, zeros included. The list holds uint8_t, so a constant above
// 255 does not compile, and a value computed at run time as int needs a cast first, as the modes
// byte in receiver_seeds has.
std::string header(std::initializer_list<uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) out += static_cast<char>(b);
    return out;
}

// The text depends on nothing but the size, so a rerun writes the same corpus. Each 40th byte is a
// newline and the others run through a to z by position: 1300 bytes hold 32 newlines, the last at
// index 1279.
std::string text_block(size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s += i % 40 == 39 ? '\n' : static_cast<char>('a' + i % 26);
    return s;
}

// --- the receiver: modes, block, sequence, window; then the host's bytes ---------------------

constexpr uint8_t SENDING = 0x10;
// Like its neighbours, one of the flags in the upper half of the modes byte. The lower half holds
// two numbers: the check method in bits 0-1 and the quote preset in bits 2-3, so 1 | 1 << 2 is
// method 1 with preset 1.
constexpr uint8_t FIRST_STATE_3 = 0x20;
constexpr uint8_t CALLER = 0x40;
constexpr uint8_t VERBOSE = 0x80;

// The header's third byte is the last sequence number used, so the packet that comes next in order
// has that number plus one, and 0 after 9. The method and preset in the modes byte have to match
// those passed to frame, or the packet is read under other rules than it was written by.
void receiver_seeds() {
    // 13 characters of text and five bytes after them make 18; the count has to follow any change
    // of the literal. The tail mixes control codes, DLE among them, with a byte above 0x7F, so
    // quoting has work to do.
    const std::string data = std::string("Nhello, world\x02\x10\x91\x11\x13", 18);
    // The same data goes out once under each of the four methods, the header's low bits and the
    // frame's method both coming from m, so that they agree.
    for (int m = 0; m < 4; ++m) {
        const uint8_t modes = static_cast<uint8_t>(m | 1 << 2 | CALLER | VERBOSE);
        const std::string name = "packet_method" + std::to_string(m);
        write_seed(
            "receiver", name.c_str(),
            header({modes, 0, 0, 0}) + frame(1, data, check_method_from_number(m), preset(1)));
    }
    // substr(2) cuts DLE and 'B', so the input starts at the sequence digit, as FIRST_STATE_3
    // tells the receiver. The second packet is whole and shows whether the receiver is back in its
    // normal state after the first.
    write_seed("receiver", "after_dle_b",
               header({1 | 1 << 2 | FIRST_STATE_3 | VERBOSE, 0, 0, 0}) +
                   frame(1, data, CheckMethod::crc16, preset(1)).substr(2) +
                   frame(2, "Nmore", CheckMethod::crc16, preset(1)));
    // The header's number is 4, so 5 would be next; the failure packet comes as 7, out of order.
    write_seed("receiver", "failure_packet",
               header({2 | 1 << 2 | VERBOSE, 0, 4, 0}) +
                   frame(7, "FAUser abort", CheckMethod::fcs16, preset(1)));
    // With 3 as the last number, packet 3 is a repeat, 6 is neither a repeat nor the next, and 4
    // is the one in order.
    write_seed("receiver", "duplicate_stray_next",
               header({3 | 1 << 2 | CALLER | VERBOSE, 0, 3, 0}) +
                   frame(3, "Nx", CheckMethod::crc32, preset(1)) +
                   frame(6, "Ny", CheckMethod::crc32, preset(1)) +
                   frame(4, "Nz", CheckMethod::crc32, preset(1)));
    // "Nbad check" is bytes 0 to 9 and the two CRC bytes are 10 and 11, so the position 11 depends
    // on the length of this text and on the method.
    const std::string bad =
        frame(1, "Nbad check", CheckMethod::crc16, preset(1), {11, 0x01});  // its last check byte
    // The good packet has the number of the bad one, as a host's resend would; with number 2 it
    // would be out of sequence.
    write_seed("receiver", "bad_check",
               header({1 | 1 << 2 | VERBOSE, 0, 0, 0}) + bad +
                   frame(1, "Ngood", CheckMethod::crc16, preset(1)));
    // The packets carry 18 and 17 bytes after the type letter, one apart, with the header's block
    // byte at 1. Both are numbered 1, so the second is still in order if the first is not taken.
    write_seed("receiver", "overlong_block16",
               header({0 | 1 << 2 | VERBOSE, 1, 0, 0}) +
                   frame(1, "N" + std::string(18, 'x'), CheckMethod::checksum, preset(1)) +
                   frame(1, "N" + std::string(17, 'y'), CheckMethod::checksum, preset(1)));
    // Framed with preset 0 and changed afterwards: index 4 lies just behind DLE, 'B', '1' and 'N'.
    // The check bytes were worked out without the inserted byte, and had it been in the text
    // before framing with preset 1, it would have been quoted.
    std::string raw = frame(1, "Nraw", CheckMethod::checksum, preset(0));
    raw.insert(4, 1, '\x11');  // preset 1 quotes XON: a raw one is a fault
    write_seed("receiver", "raw_control", header({0 | 1 << 2 | VERBOSE, 0, 0, 0}) + raw);
    // The noise holds codes that mean something elsewhere, such as an ETX with no packet open, and
    // a stray DLE pair. Packet 1 after it is reached if the receiver skips them without losing its
    // place.
    write_seed("receiver", "between_packets",
               header({0 | 1 << 2 | CALLER | VERBOSE, 0, 0, 0}) +
                   std::string{'\x1E', DLE, ';', ETX, NAK, ENQ, 'x'} +
                   frame(1, "Nafter noise", CheckMethod::checksum, preset(1)));
    write_seed("receiver", "host_abort",
               header({0 | 1 << 2 | CALLER, 0, 0, 0}) + std::string(4, DLE) + "more");
    write_seed(
        "receiver", "sending_acks",
        header({1 | 1 << 2 | SENDING | CALLER | VERBOSE, 0, 0, 0x0F}) + ack(1) + ack(2) + ack(3));
    // After the NAK the two equal replies, 1 and 1, settle where the host stands, and the agent
    // resends from 2; the acknowledgements of 2 and 3 are for the resent packets.
    write_seed("receiver", "sending_nak_resend",
               header({1 | 1 << 2 | SENDING | VERBOSE, 0, 0, 0x0F}) + std::string{NAK} + ack(1) +
                   ack(1) + ack(2) + ack(3));
    // The header's number is 5, so the agent's packets start at 6. The first pair of replies, 6
    // and 7, differs and settles nothing; the second, 6 and 6, agrees, and 8 then acknowledges
    // what was resent.
    write_seed("receiver", "sending_enq_replies_differ",
               header({2 | 1 << 2 | SENDING | CALLER | VERBOSE, 0, 5, 0x0F}) + std::string{NAK} +
                   ack(6) + ack(7) + ack(6) + ack(6) + ack(8));
    // The header alone: the agent has packets to send and no host byte ever comes, so the run goes
    // through its time-outs.
    write_seed("receiver", "sending_silence",
               header({3 | 1 << 2 | SENDING | CALLER | VERBOSE, 0, 8, 0x0B}));
    // The host's packet has number 1, the very number the agent uses first with 0 in the header,
    // so both sides claim it at once.
    write_seed("receiver", "sending_host_packet",
               header({1 | 1 << 2 | SENDING | VERBOSE, 0, 0, 0x05}) +
                   frame(1, "TD", CheckMethod::crc16, preset(1)) + ack(2));
    write_seed("receiver", "too_many_naks",
               header({0 | 1 << 2 | VERBOSE, 0, 0, 0}) + std::string(20, ETX));
    write_seed("receiver", "empty", "");
    write_seed("receiver", "header_only", header({0, 0, 0, 0}));
    // Bytes 0 to 255 in order, so the quoting is met with each value. The counter is an int
    // because a uint8_t would wrap to 0 and never reach 256.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    write_seed("receiver", "all_bytes_preset3",
               header({3 | 3 << 2 | CALLER | VERBOSE, 0, 0, 0}) +
                   frame(1, "N" + all, CheckMethod::crc32, preset(3)));
    // Starts at 9, so the next number is 0 and not 10; the second packet shows that counting goes
    // on from there.
    write_seed("receiver", "sequence_wraps",
               header({1 | 2 << 2 | CALLER, 0, 9, 0}) +
                   frame(0, "Nwrap", CheckMethod::crc16, preset(2)) +
                   frame(1, "Nnext", CheckMethod::crc16, preset(2)));
    write_seed(
        "receiver", "empty_packet",
        header({0 | 1 << 2 | VERBOSE, 0, 0, 0}) + frame(1, "", CheckMethod::checksum, preset(1)));
    // Put together by hand, as frame would never write these pairs: DLE before a space, then DLE
    // before another DLE, neither a quoted control code. One byte after ETX stands in the place of
    // the checksum.
    write_seed("receiver", "malformed_pair",
               header({0 | 1 << 2 | VERBOSE, 0, 0, 0}) +
                   std::string{DLE, 'B', '1', 'N', DLE, ' ', ETX, 0x00} +
                   std::string{DLE, 'B', '1', 'N', DLE, DLE, ETX, 0x00});
    // 'x' where the sequence digit belongs. The whole packet after it has number 1, so it can
    // still be taken once the false start is given up.
    write_seed("receiver", "bad_sequence_digit",
               header({0 | 1 << 2 | VERBOSE, 0, 0, 0}) + std::string{DLE, 'B', 'x'} +
                   frame(1, "Nok", CheckMethod::checksum, preset(1)));
}

// --- the dialogue: two settings bytes, then the host's bytes --------------------------------

// The host's side of one exchange: its packets numbered on from 1 after the ENQ reply's reset.
struct Host {
    // The stream is laid down in advance and reacts to nothing. It fits a run in which the agent
    // sends exactly the packets that agent_packet stands for; one more or one fewer puts later
    // numbers out of step.
    std::string bytes;
    int seq = 0;  // the last number used by either side
    // Starts as the checksum because the offer itself is framed before any method is agreed;
    // offer() changes it for the packets after.
    CheckMethod method = CheckMethod::checksum;
    // The host quotes every control byte, which any agreed table accepts.
    QuoteTable quote = preset(3);

    // The number goes up before use, so the first packet is 1. It is not wrapped here:
    // escaping_names takes it to 26, two for the offer and 24 for six downloads of four packets,
    // and the digit is left to the wire helper.
    void packet(std::string_view body) { bytes += frame(++seq, body, method, quote); }
    // The agent sends a packet: the host acknowledges it.
    void agent_packet() { bytes += ack(++seq); }

    // WS, WR, BS, CM, DQ, TL, Q1-Q8, DR, UR, FI.
    void offer(uint8_t bs, uint8_t cm, uint8_t dr) {
        std::string p = "+";
        // The 17 parameter bytes in the order named above. dr goes in twice, for DR and UR, so a
        // seed sets resuming for both directions together.
        for (uint8_t b : {uint8_t{1}, uint8_t{1}, bs, cm, uint8_t{1}, uint8_t{0}, uint8_t{0x14},
                          uint8_t{0}, uint8_t{0xD4}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0},
                          uint8_t{0}, dr, dr, uint8_t{1}})
            p += static_cast<char>(b);
        packet(p);
        agent_packet();  // the agent's '+' reply
        // Has to come after packet(p): the host's '+' still has the old method's check, and the
        // next packet is the first under the agreed one.
        method = check_method_from_number(cm);
    }
    void td(std::string_view name) { packet(std::string("TDA") + std::string(name)); }
    // The size is what the host claims and is not tied to the data sent: slow_line states 100000
    // and sends 128 bytes. The name follows its length in one byte, so INFO.TXT comes after a byte
    // of 8.
    void ti(std::string_view name, size_t size) {
        // The NUL is added as a char; inside the literal it would end the string there.
        std::string p = std::string("TIA") + '\0';
        p += std::to_string(size) + " -540 19950307 3600 19950307 7200 ";
        p += static_cast<char>(name.size());
        p += name;
        packet(p);
    }
    void data(const std::string& block) { packet("N" + block); }
    void tc() { packet("TC"); }
    // Takes host packets alone, since the agent's acknowledgements use no number and are not part
    // of the host's bytes. Content of 1300 bytes in blocks of 512 goes as 512, 512 and 276; empty
    // content goes as TD, TI and TC. The block should match the offer's BS, in units of 128.
    void download(std::string_view name, const std::string& content, size_t block) {
        td(name);
        ti(name, content.size());
        for (size_t at = 0; at < content.size(); at += block) data(content.substr(at, block));
        tc();
    }
};

// LEVEL2 to NAME_GIVEN are the bits of the first settings byte and fill it.
constexpr uint8_t LEVEL2 = 0x01;
constexpr uint8_t OPTION_C = 0x02;
constexpr uint8_t OPTION_R = 0x04;
constexpr uint8_t OPTION_A = 0x08;
constexpr uint8_t OPTION_F = 0x10;
constexpr uint8_t OPTION_E = 0x20;
constexpr uint8_t ABSOLUTE_DIR = 0x40;
constexpr uint8_t NAME_GIVEN = 0x80;
// ECHO and SLOW belong to the second settings byte. Their values are those of OPTION_R and
// OPTION_A, so one put into the first byte compiles and quietly switches on a different setting.
constexpr uint8_t ECHO = 0x04;
constexpr uint8_t SLOW = 0x08;

// Each block starts a new Host, because the sequence number and the check method carry over from
// packet to packet and must begin afresh for each seed.
void dialogue_seeds() {
    {
        Host h;
        h.offer(4, 1, 0);
        h.download("HELLO.TXT", text_block(1300), 512);
        write_seed("dialogue", "download", header({LEVEL2, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 3, 0);
        std::string content = "line one\r\nline two \x82\xa0\x82\xa2\r\n" + text_block(600);
        h.download("ECHO.TXT", content, 512);
        write_seed("dialogue", "download_echo_crc32", header({LEVEL2, ECHO}) + h.bytes);
    }
    {
        Host h;
        // BS 1 means blocks of 128, hence the last argument below: 300 bytes go as 128, 128 and
        // 44, and 200 as 128 and 72.
        h.offer(1, 2, 0);
        h.download("ONE.DAT", text_block(300), 128);
        h.download("TWO.DAT", text_block(200), 128);
        write_seed("dialogue", "two_downloads_option_c",
                   header({LEVEL2 | OPTION_C | ABSOLUTE_DIR, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 2);
        h.td("EXIST.TXT");
        // The agent's Tr takes a number of its own: TD is 3, Tr 4 and the TI after it 5. Without
        // this line the TI would come as 4 and look like a repeat.
        h.agent_packet();  // Tr
        h.ti("EXIST.TXT", 500);
        h.data(text_block(200));
        h.tc();
        write_seed("dialogue", "download_resume", header({LEVEL2 | OPTION_R, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 2);
        h.td("EXIST.TXT");
        h.agent_packet();  // Tr
        // Tf answers the agent's Tr where download_resume has a TI; the data follow it directly.
        h.packet("Tf");
        h.data(text_block(100));
        h.tc();
        write_seed("dialogue", "download_resume_refused",
                   header({LEVEL2 | OPTION_R | OPTION_F, 0}) + h.bytes);
    }
    // One stream under four sets of flags, so what differs is how the agent treats a name that
    // exists. The uint8_t{...} around 0 and around the OR, both ints, gives the pairs one type;
    // without it the list would not compile.
    for (const auto& [name, flags] :
         {std::pair{"collision_refused", uint8_t{0}}, std::pair{"collision_overwrite", OPTION_F},
          std::pair{"collision_append", uint8_t{LEVEL2 | OPTION_A}},
          std::pair{"collision_asked", LEVEL2}}) {
        Host h;
        h.offer(4, 1, 0);
        h.download("EXIST.TXT", text_block(100), 512);
        write_seed("dialogue", name, header({flags, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 0);
        h.packet("TUAUP.TXT");
        for (int i = 0; i < 4; ++i) h.agent_packet();  // TI, two data packets, TC
        write_seed("dialogue", "upload", header({LEVEL2, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 0);
        h.packet("TUAUP.TXT");
        for (int i = 0; i < 4; ++i) h.agent_packet();
        write_seed("dialogue", "upload_binary", header({LEVEL2, 0x01}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 2);
        // The length keeps the three NULs, which a plain C string would lose: 19 characters up to
        // the end of UP.TXT and 3 more make 22.
        h.packet(std::string("TuA100 12345 UP.TXT\0\0\0", 22));
        for (int i = 0; i < 4; ++i) h.agent_packet();
        write_seed("dialogue", "upload_resume", header({LEVEL2 | OPTION_R, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 0);
        h.packet("TUAUP.TXT");
        for (int i = 0; i < 4; ++i) h.agent_packet();
        write_seed("dialogue", "upload_command_line_name",
                   header({LEVEL2 | NAME_GIVEN, 0}) + h.bytes);
    }
    write_seed("dialogue", "terminal_text",
               header({LEVEL2 | OPTION_E, 0}) + std::string{ENQ, SUB, 'I'} +
                   "Host text\r\n\x82\xa0" +
                   std::string{DLE, ';', SUB, 'x', SUB, ENQ, ENQ, DLE, DLE, 'x'});
    {
        Host h;
        // A data packet as number 1, with neither an offer nor a transfer command before it.
        h.packet("Nnot a transfer");
        write_seed("dialogue", "not_implemented", header({LEVEL2, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 0);
        h.ti("INFO.TXT", 10);
        write_seed("dialogue", "file_info_alone", header({LEVEL2, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(4, 1, 0);
        // Absolute paths, a drive letter and ".." behind both kinds of separator. The loop sends
        // each as a complete download, so option c is needed below for the agent to go on to the
        // next name.
        for (const char* bad : {"..\\..\\OUT.TXT", "/etc/OUT", "C:OUT.TXT", "a/../../OUT",
                                "\\OUT.TXT", "SUB\\..\\..\\OUT"})
            h.download(bad, "x", 512);
        write_seed("dialogue", "escaping_names", header({LEVEL2 | OPTION_C, 0}) + h.bytes);
    }
    {
        Host h;
        std::string p = "+";
        // Stops after WS, WR, BS and CM, which offer() cannot do, so its remaining steps are
        // repeated below by hand: the agent's reply, then CRC-16 for the CM of 1.
        for (uint8_t b : {1, 1, 4, 1}) p += static_cast<char>(b);
        h.packet(p);
        h.agent_packet();
        h.method = CheckMethod::crc16;
        h.download("SHORT.TXT", "short offer", 512);
        write_seed("dialogue", "short_offer", header({LEVEL2, 0}) + h.bytes);
    }
    write_seed("dialogue", "host_abort", header({0, 0}) + std::string(4, DLE));
    {
        Host h;
        h.offer(4, 1, 0);
        h.td("FAIL.TXT");
        h.data("some");
        h.packet("FAHost gives up");
        write_seed("dialogue", "failure_during_download", header({LEVEL2, 0}) + h.bytes);
    }
    {
        Host h;
        h.offer(1, 0, 0);
        h.td("SLOW.TXT");
        // Far more is announced than sent: one block of 128, then the stream ends in the middle of
        // the transfer.
        h.ti("SLOW.TXT", 100000);
        h.data(text_block(128));
        write_seed("dialogue", "slow_line", header({LEVEL2, SLOW | 0x10}) + h.bytes);
    }
    write_seed("dialogue", "empty", header({0, 0}));
}

// --- the dialogue against the scripted host: two settings bytes, then records ---------------

using fuzz::Script;

// The records give bodies and events, with no sequence numbers or check methods to keep in step as
// Host has. A second argument to packet picks a repeat (1), a number out of sequence (2) or a
// failing check (3).
void dialogue_script_seeds() {
    {
        Script s;
        s.offer(1, 4, 1, 0);
        s.download("HELLO.TXT", text_block(1300), 512);
        write_seed("dialogue_script", "download", header({LEVEL2, 0}) + s.bytes);
    }
    {
        Script s;
        // The window comes first here, unlike in Host::offer, then BS, CM and DR. BS 16 is 16 *
        // 128 = 2048, the block used below: 5000 bytes go as 2048, 2048 and 904.
        s.offer(2, 16, 3, 0);
        s.download("BIG.DAT", text_block(5000), 2048);
        write_seed("dialogue_script", "download_crc32_2048", header({LEVEL2, ECHO}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 1, 2, 0);
        s.packet("TDAFAULTS.TXT");
        s.packet("Nfirst");
        s.packet("Nfirst", 1);   // a repeat: acknowledged again
        s.packet("Nbroken", 3);  // a failing check: NAK
        s.packet("Nsecond");
        s.packet("Nbeyond", 2);  // out of sequence: NAK
        s.silence(20);           // a time-out: NAK
        s.packet("TC");
        write_seed("dialogue_script", "download_faults", header({LEVEL2, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 2);
        s.packet("TDAEXIST.TXT");
        s.ack();  // Tr
        s.packet("N" + text_block(100));
        s.packet("TC");
        write_seed("dialogue_script", "download_resume", header({LEVEL2 | OPTION_R, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 2);
        // The first name meets an empty file and gets a Tr to acknowledge. The second download has
        // no such acknowledgement between TD and data, though resuming is agreed for the whole
        // session.
        s.packet("TDAEMPTY.TXT");
        s.ack();  // Tr of size 0
        s.packet("N" + text_block(10));
        s.packet("TC");
        s.packet("TDASUB\\IN.TXT");
        s.packet("Nin a subdirectory");
        s.packet("TC");
        write_seed("dialogue_script", "download_resume_empty",
                   header({LEVEL2 | OPTION_R | OPTION_C, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 2);
        s.packet("TDAEXIST.TXT");
        s.ack();  // Tr
        s.packet("Tf");
        s.packet("N" + text_block(100));
        s.packet("TC");
        write_seed("dialogue_script", "download_resume_refused",
                   header({LEVEL2 | OPTION_R | OPTION_F, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(2, 1, 1, 0);
        s.packet("TUAUP.TXT");
        // Small blocks need more acknowledgements than the four in the dialogue seed: a file that
        // takes two packets of 512 takes five to eight of 128, so seven to ten with TI and TC.
        for (int i = 0; i < 10; ++i) s.ack();
        write_seed("dialogue_script", "upload", header({LEVEL2, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(2, 1, 3, 0);
        s.packet("TUAUP.TXT");
        s.ack();
        s.nak();
        s.ack(2);
        s.ack(2);  // equal replies: resend after 1
        s.silence(20);
        s.ack(3);
        s.ack(4);  // different replies: ask again
        s.ack(4);
        s.ack(4);
        for (int i = 0; i < 10; ++i) s.ack();
        write_seed("dialogue_script", "upload_resend", header({LEVEL2, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 2);
        s.packet(std::string("TuA100 12345 UP.TXT\0\0\0", 22));
        for (int i = 0; i < 10; ++i) s.ack();
        write_seed("dialogue_script", "upload_resume", header({LEVEL2 | OPTION_R, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 0);
        s.packet("TUANOFILE.TXT");
        s.ack();
        write_seed("dialogue_script", "upload_missing", header({LEVEL2, 0}) + s.bytes);
    }
    {
        Script s;
        s.raw(std::string{ENQ, SUB, 'I'} + "Welcome\r\n" + std::string{DLE, ';'});
        s.offer(1, 4, 1, 0);
        s.raw(std::string{ENQ});
        // Block and method both differ from the first offer (8 and 2 after 4 and 1), so an agent
        // that went on with the earlier method would find the download's checks wrong.
        s.offer(1, 8, 2, 0);
        s.download("AGAIN.TXT", "after a new ENQ", 512);
        write_seed("dialogue_script", "enq_again", header({LEVEL2 | OPTION_E, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 0);
        s.download("ONE.TXT", "one", 512);
        s.download("TWO.TXT", "two", 512);
        // A TI with no TD before it. The literal is in two pieces because "\0" followed by 3 would
        // be read as the octal escape \03. Its 20 bytes are 4 up to the NUL, 12 of numbers and
        // spaces, the length byte 3 and the name TI3.
        s.packet(
            std::string("TIA\0"
                        "3 0 0 0 0 0 \x03TI3",
                        20));
        write_seed("dialogue_script", "option_c", header({LEVEL2 | OPTION_C, 0}) + s.bytes);
    }
    {
        // A whole download, then one of the same name with overwriting that fails: the first
        // one's file stays as it was, the partial one beside it.
        Script s;
        s.offer(1, 4, 1, 0);
        s.download("ONE.TXT", "the whole one", 512);
        s.packet("TDAONE.TXT");
        // Exactly one full block of 512, so there is data to keep apart from the finished file
        // when the failure packet arrives.
        s.packet("N" + text_block(600).substr(0, 512));
        s.packet("FAHost gives up");
        write_seed("dialogue_script", "replacement_fails",
                   header({LEVEL2 | OPTION_C | OPTION_F, 0}) + s.bytes);
    }
    {
        // The same, the line ending before TC; then the whole second one replaces the file.
        Script s;
        s.offer(1, 4, 1, 0);
        s.download("ONE.TXT", "the whole one", 512);
        s.packet("TDAONE.TXT");
        s.packet("N" + text_block(100));
        s.packet("TC");
        s.download("TWO.TXT", "two", 512);
        // ONE.TXT was sent again in full, with its TC; TWO.TXT is now sent again without one, so
        // the two outcomes of a replacement stand in one run.
        s.packet("TDATWO.TXT");
        s.packet("Ncut short");
        write_seed("dialogue_script", "replacements",
                   header({LEVEL2 | OPTION_C | OPTION_F, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 0);
        s.packet("TDAFAIL.TXT");
        s.packet("Nsome");
        s.packet("FAHost gives up");
        write_seed("dialogue_script", "host_failure", header({LEVEL2, 0}) + s.bytes);
    }
    {
        Script s;
        s.offer(1, 4, 1, 0);
        s.packet("TDA..\\..\\OUT.TXT");
        s.packet("Nx");
        s.packet("TC");
        write_seed("dialogue_script", "escaping_name", header({LEVEL2, 0}) + s.bytes);
    }
    write_seed("dialogue_script", "empty", header({0, 0}));
}

// --- options: the KOV value, NUL, then the arguments ----------------------------------------

void options_seeds() {
    using namespace std::string_literals;
    // The s suffix takes the literal's full length, so NULs inside it stay; without it a seed that
    // begins with \0 would be empty. What stands before the first NUL is the KOV value, often
    // nothing. An argument that begins with a digit from 0 to 7 would need its literal split after
    // \0, or the digit joins the escape.
    const std::pair<const char*, std::string> seeds[] = {
        {"env_then_args", "-v -q\0-t"s},
        {"speed_then_size", "\0-2400\0-512"s},
        {"size_in_env", "-512\0-2400"s},
        {"number_then_letter", "\0-9600v"s},
        {"letter_then_number", "\0-v9600"s},
        {"directory_last", "\0-d"s},
        {"directory_next", "\0-d\0-v"s},
        {"directory_joined", "\0-dC:\\DL"s},
        {"directory_in_env", "-d C:\\DL -v"s},
        {"first_byte", "\0-e=^j\0-e=\0-E"s},
        {"first_byte_upper_j", "\0-e=^J"s},
        {"quote_mask", "\0-k14\0-k1\0-k0123456789abcdefAB"s},
        {"block_units", "\0-2400\0-w0\0-w256\0-w300\0-w65535"s},
        {"log", "\0-LOG=A.LOG\0-log\0-log=\0-lo"s},
        {"ports", "\0-p\0-p2\0-p9"s},
        {"unrecognised", "\0-Z"s},
        {"digits", "\0-3\0-5\0-7"s},
        {"file_names", "\0-q\0a.txt\0b.txt\0\0-c"s},
        {"help", "\0-h"s},
        {"build_note", "\0-y"s},
        {"long_directory", "\0-d"s + std::string(300, 'x') + "v"},
        {"everything", "abcfjnqrstv\0-i9x65535w1k94p1-u dir\0name"s},
        {"tab", "\0-v\t-q"s},
        {"empty", ""s},
    };
    for (const auto& [name, bytes] : seeds) write_seed("options", name, bytes);
}

// --- fields: offset, order of reads, then the stored packet ---------------------------------

void fields_seeds() {
    using namespace std::string_literals;
    // The first two bytes stand in a literal of their own, or the digit 1 after \x3F would be read
    // as part of the escape. The offset counts from the packet's sequence digit: in file_info, 5
    // passes 1, T, I, A and NUL and lands on the size 1300. In offset_past_end, 7 lies beyond a
    // packet of two bytes.
    const std::pair<const char*, std::string> seeds[] = {
        {"file_info",
         "\x05\x3F"
         "1TIA\0"
         "1300 -540 19950307 3600 19950307 7200 \x09HELLO.TXT"s},
        {"upload_resume",
         "\x04\x03"
         "1TuA100 12345 UP.TXT\0\0\0"s},
        {"two_numbers",
         "\x00\xFF"
         "  123 45"s},
        {"negative",
         "\x00\xFF"
         "-540 "s},
        {"bad_numbers",
         "\x00\xFF"
         "--5 5- - 5 12a"s},
        {"spaces_only",
         "\x00\xFF"
         "    "s},
        {"overflow",
         "\x00\xFF"
         "99999999999 -2147483648 4294967296"s},
        {"bytes_past_end",
         "\x02\x00"
         "1TC"s},
        {"offset_past_end",
         "\x07\x55"
         "1T"s},
        {"empty", ""s},
    };
    for (const auto& [name, bytes] : seeds) write_seed("fields", name, bytes);
}

// --- names: directory choice, then names separated by NUL -----------------------------------

void names_seeds() {
    using namespace std::string_literals;
    // The first byte is split off because letters such as A or F would extend its hex escape. In
    // two_byte, 0x5C is the second half of a character although it has the backslash's value, so
    // it must not part the name; the last entry there is a first half alone. ABCDEFG before a pair
    // puts that character across the eighth place, where an 8.3 name is cut.
    const std::pair<const char*, std::string> seeds[] = {
        {"cut_to_8_3",
         "\x01"
         "readme.text\0LONGFILENAME.TXT\0my file.txt\0a.b.c"s},
        {"components",
         "\x02"
         "sub\\\\..\\\\x.y\0.\\x\0..\\x\0.x\0.\0..\0./x"s},
        {"two_byte",
         "\x04"
         "ABCDEFGH\x82\xa0.DAT\0ABCDEFG\x82\xa0\0\x95\x5C.TXT\0\x95\x5C\\x\0\x81"s},
        {"drives",
         "\x00"
         "X:\0X:FOO\0C:\\AUTOEXEC.BAT"s},
        {"escapes",
         "\x03"
         "/etc/passwd\0\\etc\\passwd\0a/../../x\0..\\..\\x\0a\\..\\..\\x"s},
        {"sjis_directory",
         "\x05"
         "FILE.TXT\0\x82\xa0\x82\xa2.TXT"s},
        {"dot_directory",
         "\x0E"
         "x.y\0sub\\x"s},
        {"long_directory",
         "\x07"
         "x.y"s},
        {"long_path", "\x09" +
                          [] {
                              std::string s;
                              // 40 components of 9 bytes and the final x make 361 bytes. Every
                              // component fits 8.3, so it is the total length that is put to the
                              // test.
                              for (int i = 0; i < 40; ++i) s += "ABCDEFGH\\";
                              return s + "x";
                          }()},
        {"empty", "\x01"s},
    };
    for (const auto& [name, bytes] : seeds) write_seed("names", name, bytes);
}

// --- charset: the charset, the settings, then records of an operation and its bytes ----------

// A record: the operation in bits 0-2, the count of bytes after it in bits 3-7.
std::string record(int op, std::string_view bytes) {
    // Five bits hold the count, so 31 bytes is the most a record can take; with more, the cast
    // drops the upper bits and the surplus is read as further records. Nine bytes for operation 0
    // give 9 << 3 | 0 = 72.
    return static_cast<char>(bytes.size() << 3 | op) + std::string(bytes);
}

void charset_seeds() {
    using namespace std::string_literals;
    // The eight operations use up the three bits record() has for them.
    constexpr int HOST_CHARS = 0, HOST_TEXT = 1, ECHO_BYTES = 2, OUR_TEXT = 3, HOST_NAME = 4,
                  USER_NAME = 5, TI_NAME = 6, CHARSET = 7;
    // Indexes into the entry point's table.
    constexpr char UTF8 = 0, CP932 = 4, EUC_JP = 7, ISO_2022_JP = 11, UTF16 = 20,
                   ISO_2022_CN_EXT = 27, CP1255 = 31, CP932_IGNORE = 33;
    // Bits of the second settings byte; the index of the charset is the first.
    constexpr char ENVIRONMENT = 0x01, LOCALE = 0x02, DL = 0x10;
    // Two characters of two bytes each in the host's code, so that a record can end in the middle
    // of one.
    const std::string tensou = "\x93\x5D\x91\x97";
    // cp932_lead_byte_split spreads tensou over three records, cut inside both characters and with
    // a change of operation at each cut, so a pending first half has to outlive both.
    // name_from_input sets the first byte's top bit and gives the charset as text, with its
    // length, 9, before it.
    const std::pair<const char*, std::string> seeds[] = {
        {"utf8_terminal", header({UTF8, 0}) + record(HOST_CHARS, tensou + " ok\r\n") +
                              record(HOST_TEXT, "A" + tensou + "\xB6\x5C~\r\n")},
        {"cp932_lead_byte_split", header({CP932, 0}) + record(HOST_CHARS, "x\x93") +
                                      record(HOST_TEXT, "\x5D\x91") + record(HOST_CHARS, "\x97\n") +
                                      record(OUR_TEXT, "\xE8\xBB\xA2\xE9\x80\x81\n")},
        {"euc_jp_echo", header({EUC_JP, 0x40}) +
                            record(ECHO_BYTES, "line " + tensou + "\n" + "half\x93") +
                            record(ECHO_BYTES, "\x5D end\n\x81")},
        {"iso2022jp_bad_byte", header({ISO_2022_JP, 0}) +
                                   record(HOST_TEXT, "\x93\x5D\x80\x93\x5D\n") +
                                   record(OUR_TEXT, "\xE8\xBB\xA2\xE2\x82\xAC\n")},
        {"wide_charsets_refused", header({UTF16, 0}) + record(OUR_TEXT, "abc\n") +
                                      record(CHARSET, "UTF-7") + record(HOST_TEXT, "a+b\n") +
                                      record(CHARSET, "IBM037") + record(HOST_CHARS, "x\n")},
        {"ignore_suffix", header({CP932_IGNORE, 0}) + record(OUR_TEXT, "\xBB))9)") +
                              record(HOST_TEXT,
                                     "a\x80"
                                     "b") +
                              record(HOST_CHARS, "\xFF\x81")},
        {"cp1255_held_letter", header({CP1255, DL}) + record(USER_NAME, "ab\xF2") +
                                   record(USER_NAME, "cd") + record(HOST_NAME, "EF.TXT")},
        {"host_names", header({UTF8, DL}) + record(HOST_NAME, "..\\x") +
                           record(HOST_NAME, tensou + ".TXT") + record(HOST_NAME, "/etc/passwd") +
                           record(HOST_NAME,
                                  "\x95\x5C"
                                  "A")},
        {"names_shift_jis_console", header({CP932, 0x20}) + record(HOST_NAME, tensou + ".TXT") +
                                        record(USER_NAME, "\x93\x5D\x80.txt")},
        {"through_kovcharset", header({EUC_JP, ENVIRONMENT}) + record(HOST_TEXT, tensou) +
                                   record(CHARSET, "no-such-charset") + record(HOST_TEXT, "x")},
        {"locale", header({CP932, ENVIRONMENT | LOCALE}) + record(HOST_TEXT, tensou + "\n")},
        {"name_from_input", header({0x80, 0, 9}) + "SHIFT_JIS" + record(HOST_TEXT, "\x5C~\n") +
                                record(TI_NAME, tensou + ".TXT")},
        {"iso2022_cn_ext", header({ISO_2022_CN_EXT, 0}) + record(HOST_TEXT,
                                                                 "\x91\xF2\x9A\xAD"
                                                                 "2")},
        {"empty", ""s},
    };
    for (const auto& [name, bytes] : seeds) write_seed("charset", name, bytes);
}

// --- file_info: two settings bytes, the TI, the data ----------------------------------------

// The TI's number selectors.
std::string ti_date(int year, int month, int day) {
    // Selector 8, then the years since 1900 in two bytes, low byte first, then month and day: 7
    // March 1995 gives 8, 95, 0, 3, 7. A year before 1900 would wrap to a large number.
    const int y = year - 1900;
    return header({8, static_cast<uint8_t>(y & 0xFF), static_cast<uint8_t>(y >> 8),
                   static_cast<uint8_t>(month), static_cast<uint8_t>(day)});
}
std::string ti_time(int hours, int minutes, int seconds) {
    // Selector 9 and three plain bytes. The seeds append it straight after ti_date, as a creation
    // stamp is the date and then the time.
    return header({9, static_cast<uint8_t>(hours), static_cast<uint8_t>(minutes),
                   static_cast<uint8_t>(seconds)});
}
// Data type, compression, size as the data's, time zone -540, creation, no modification,
// the name, the style.
std::string ti_fields(uint8_t type, const std::string& size, const std::string& creation,
                      std::string_view name, uint8_t style = 0) {
    // Selector 7 and a signed 32-bit number, low byte first: -540 is 0xFFFFFDE4, written as E4 FD
    // FF FF.
    const std::string zone = header({7, 0xE4, 0xFD, 0xFF, 0xFF});  // -540
    // The order is fixed, as the fields have no labels. size and creation come with their
    // selectors already in front, and the name's length is one byte, so 255 is its limit.
    return header({type, 0}) + size + zone + creation + header({1, 1}) +
           static_cast<char>(name.size()) + std::string(name) + static_cast<char>(style);
}

void file_info_seeds() {
    constexpr uint8_t SHOWN = 0x01, NO_STAMP = 0x02, OFFER = 0x08, CRC32 = 0x30;
    // Values of one two-bit field and not separate flags: AFTER_FIRST | AFTER_LAST is 0xC0, which
    // is TWICE.
    constexpr uint8_t AFTER_FIRST = 0x40, AFTER_LAST = 0x80, TWICE = 0xC0;
    // The console's charset is a number in bits 0-1, so two of these names must not be combined;
    // RAW and TEXT are flags above it.
    constexpr uint8_t CP932_CONSOLE = 0x01, ISO_2022_JP_CONSOLE = 0x03, RAW = 0x04, TEXT = 0x08;
    const std::string data_size = header({0});
    // The data at the end of a seed are a count and that many bytes, such as 3, 200, 255, 10. The
    // raw seed writes its TI as text after a length of 12: B, a NUL and the ten characters of "123
    // -540 1". Its B is a separate literal, or \x0C would take it in as a hex digit.
    const std::pair<const char*, std::string> seeds[] = {
        {"plain",
         header({SHOWN, 0}) +
             ti_fields(1, data_size, ti_date(1995, 3, 7) + ti_time(12, 34, 56), "GET.BIN") +
             header({3, 200, 255, 10})},
        {"offer_crc32_leap_day",
         header({SHOWN | OFFER | CRC32 | AFTER_LAST, 0}) +
             ti_fields(1, data_size, ti_date(2000, 2, 29) + ti_time(23, 59, 59), "GET.BIN") +
             header({2, 100, 100})},
        {"before_1980",
         header({SHOWN, 0}) +
             ti_fields(1, data_size, ti_date(1979, 12, 31) + ti_time(1, 2, 4), "GET.BIN") +
             header({1, 50})},
        {"name_32_bytes", header({SHOWN | AFTER_FIRST, 0}) +
                              ti_fields(1, data_size, ti_date(2010, 10, 10) + ti_time(10, 10, 10),
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345") +
                              header({2, 20, 30})},
        {"size_4g_less_one",
         header({SHOWN, CP932_CONSOLE}) +
             ti_fields(1, header({4}), ti_date(2107, 12, 31) + ti_time(23, 59, 58), "GET.BIN") +
             header({2, 255, 255})},
        {"malformed",
         header({SHOWN, 0}) +
             ti_fields(1, data_size, ti_date(1999, 9, 9) + ti_time(9, 9, 9), "GET.BIN", 0x08) +
             header({1, 10})},
        {"text_echo_twice", header({SHOWN | 0x04 | TWICE, TEXT | ISO_2022_JP_CONSOLE}) +
                                ti_fields(0, data_size, ti_date(1995, 3, 7) + ti_time(3, 0, 0),
                                          "\x93\x5D\x91\x97.TXT") +
                                header({2, 30, 40})},
        {"option_j",
         header({SHOWN | NO_STAMP, 0}) +
             ti_fields(1, data_size, ti_date(1995, 3, 7) + ti_time(3, 0, 0), "GET.BIN") +
             header({1, 5})},
        {"raw", header({SHOWN, RAW}) +
                    "\x0C"
                    "B" +
                    std::string(1, '\0') + "123 -540 1" + header({1, 3})},
    };
    for (const auto& [name, bytes] : seeds) write_seed("file_info", name, bytes);
}

// --- upload: four settings bytes, the size byte, then the host's answers ---------------------

void upload_seeds() {
    // The first settings byte: what the path is in bits 0-2, a symlink's target in bits 3-4, then
    // three flags. The target's values are shifted so that they can be combined with SYMLINK.
    constexpr uint8_t DIRECTORY = 4, FIFO = 5, SYMLINK = 6, MISSING = 7;
    constexpr uint8_t TO_NOWHERE = 2 << 3, TO_PROC_MEM = 3 << 3;
    constexpr uint8_t RESUME = 0x20, SPOILT = 0x40, OFFER = 0x80;
    // A flag of the second byte, above the number that chooses the size.
    constexpr uint8_t APPEND = 0x10;
    constexpr uint8_t EMPTY = 0, ONE_BLOCK = 3, TWO_BLOCKS = 5, THREE_BLOCKS = 6, FOUR_BLOCKS = 7,
                      ODD = 0x0B;
    // CRC-16, blocks of 4 units, a window of 2, FI 1; UR 2 with option r.
    constexpr uint8_t PARAMS = 1 | 1 << 2 | 1 << 4 | 0x40, RESTART = 0x80;
    // The low three bits of an answer byte, so an answer is one of these; 0 is the regular
    // acknowledgement.
    constexpr uint8_t LOST = 4, NAKED = 5, TWICE = 6, EARLY = 7;
    // What happens to the file at that answer, in bits 3-5, and how far it shrinks, from bit 6.
    // SHRINK | TO_HALF is 0x60; SHRINK with nothing added cuts the file to no bytes.
    constexpr uint8_t SHRINK = 4 << 3, GROW = 5 << 3, FAIL = 6 << 3, TO_HALF = 1 << 6;
    // The first five bytes are the settings and the size byte; what follows is one answer each, in
    // order. PARAMS | 0x30 raises the number in bits 4-5 from 1 to 3, and PARAMS | 0x0C the one in
    // bits 2-3, which works because 1 | 3 is 3; a smaller number could not be set by OR.
    const std::pair<const char*, std::string> seeds[] = {
        {"plain_block", header({0, ONE_BLOCK, 0, 0, 0})},
        {"offer_four_blocks", header({OFFER, FOUR_BLOCKS, PARAMS, 0, 0})},
        {"empty", header({OFFER, EMPTY, PARAMS, 0, 0})},
        {"odd_size", header({OFFER, ODD, PARAMS | 0x0C, 0, 27})},
        {"directory", header({DIRECTORY, 0, 0, 0, 0})},
        {"fifo", header({FIFO, 0, 0, 0, 0})},
        {"symlink_file", header({OFFER | SYMLINK, TWO_BLOCKS, PARAMS, 0, 0})},
        {"symlink_nowhere", header({SYMLINK | TO_NOWHERE, 0, 0, 0, 0})},
        {"symlink_proc_mem", header({OFFER | SYMLINK | TO_PROC_MEM, 0, PARAMS, 0, 0})},
        {"missing", header({MISSING, 0, 0, 0, 0})},
        {"resume_half", header({OFFER | RESUME, THREE_BLOCKS, PARAMS | RESTART, 128, 0})},
        {"resume_spoilt_restart",
         header({OFFER | RESUME | SPOILT, THREE_BLOCKS, PARAMS | RESTART, 128, 0})},
        {"resume_spoilt_refused", header({OFFER | RESUME | SPOILT, THREE_BLOCKS, PARAMS, 128, 0})},
        {"resume_past_end", header({OFFER | RESUME, TWO_BLOCKS, PARAMS | RESTART, 255, 0})},
        {"shrinks", header({OFFER, FOUR_BLOCKS, PARAMS, 0, 0, 0, SHRINK | TO_HALF, 0})},
        {"shrinks_to_nothing", header({OFFER, FOUR_BLOCKS, PARAMS, 0, 0, 0, SHRINK})},
        {"grows", header({OFFER, THREE_BLOCKS, PARAMS, 0, 0, 0, GROW, GROW})},
        {"reads_fail", header({OFFER, FOUR_BLOCKS, PARAMS, 0, 0, 0, 0, FAIL})},
        {"lost_and_doubled_acks", header({OFFER, FOUR_BLOCKS, PARAMS | 0x30, 0, 0, LOST, LOST,
                                          NAKED, TWICE, EARLY, 0, LOST, TWICE})},
        {"early_acks", header({OFFER, THREE_BLOCKS, PARAMS, 0, 0, EARLY, EARLY, EARLY, EARLY, EARLY,
                               EARLY, EARLY, EARLY})},
        {"append_mode", header({OFFER, APPEND | FOUR_BLOCKS, PARAMS | 0x30, 0, 0, 0, LOST, NAKED,
                                EARLY, 0, 0, 0, 0, 0, 0, 0, LOST, NAKED})},
    };
    for (const auto& [name, bytes] : seeds) write_seed("upload", name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // The directory has no default, so a run without it ends here with status 1 and writes
    // nothing.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
        return 1;
    }
    // Has to come before the calls below, which read it through write_seed. Their own order is
    // free, since each writes under its own target.
    corpus = argv[1];
    receiver_seeds();
    dialogue_seeds();
    dialogue_script_seeds();
    options_seeds();
    fields_seeds();
    names_seeds();
    charset_seeds();
    file_info_seeds();
    upload_seeds();
    return 0;
}
