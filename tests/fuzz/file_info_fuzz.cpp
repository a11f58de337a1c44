// The host's TI through the whole download: the scripted host of script_host.h offers its
// parameters (or not), sends TD GET.BIN, a TI built from the input (or taken raw), data
// packets and TC, with the TI before, among or after the data, or twice. A download the agent
// takes whole leaves exactly the data in the file, whatever the TI says (a size of 4 GiB less
// one, a date that does not exist, a name of 32 bytes, whose length byte is a space); the
// file's time is the TI's creation date and time when that is a date DOS can hold and stamping
// is on, and otherwise the time it was written: no date the calendar lacks is ever stamped,
// rolled over into the next month. Nothing is written outside the directory.
//
// A TI whose size passes 32 bits may instead be refused: then the file holds at most the start
// of the data, unstamped.
//
// Input: two settings bytes, the TI, the data.
//   0: bit 0 message level 2 (the TI is shown), 1 option j, 2 option l (echo), 3 a '+' offer
//      first, bits 4-5 its check method, bits 6-7 where the TI goes (before the data, after
//      the first packet, after the last, before and after)
//   1: bits 0-1 the console charset (UTF-8, CP932, EUC-JP, ISO-2022-JP), bit 2 the TI's
//      bytes raw: one length byte and the bytes, bit 3 the file a text (TD TEXT.TXT)
//   the TI, unless raw: data type (0 'A', 1 'B', 2 'I', else the byte), compression, then
//      the six numbers, each a selector byte and what it takes, then the name: a length byte
//      and as many bytes, then a style byte: bit 0 leading zeros, 1 two spaces after each
//      number, 2 no space after the sixth, 3 a stray letter in the third
//      number selectors: 0 the data's size, 1 zero, 2 2^31 - 1, 3 2^31, 4 2^32 - 1,
//      5 "4294967296", 6 "-1", 7 four bytes (little-endian), 8 a date: two bytes the year
//      from 1900, a month byte (mod 16) and a day byte (mod 40), 9 a time: hour (mod 32),
//      minute and second bytes (mod 64), other: that byte's value
//   the data: a packet count (mod 16), then for each packet a length byte (x 2, at most the
//      512 bytes of the default block) and no bytes: the data is a counted pattern
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dialogue_run.h"
#include "script_host.h"
#include "script_records.h"

namespace {

const char* const CONSOLES[4] = {"UTF-8", "CP932", "EUC-JP", "ISO-2022-JP"};

// The stamp comes out in local time: UTC makes every date exist once.
const bool utc = [] {
    setenv("TZ", "UTC0", 1);
    tzset();
    return true;
}();

struct Number {
    std::string text;
    uint32_t value = 0;
    bool known = true;  // the text is a number field_number reads as value
};

struct Date {
    uint32_t year = 0, month = 0, day = 0;
};

// A creation date and time that DOS can hold and the calendar has.
bool possible(uint32_t date, uint32_t seconds) {
    const uint32_t y = date / 10000, m = date / 100 % 100, d = date % 100;
    if (y < 1980 || y > 2107 || m < 1 || m > 12 || d < 1 || seconds >= 86400) return false;
    static const uint32_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

Number number(fuzz::Input& in, uint32_t data_size) {
    Number n;
    const uint8_t selector = in.take();
    switch (selector) {
        case 0:
            n.value = data_size;
            break;
        case 1:
            n.value = 0;
            break;
        case 2:
            n.value = 0x7FFFFFFF;
            break;
        case 3:
            n.value = 0x80000000u;
            break;
        case 4:
            n.value = 0xFFFFFFFFu;
            break;
        case 5:
            n.text = "4294967296";
            n.known = false;
            return n;
        case 6:
            n.text = "-1";
            n.value = 0xFFFFFFFFu;
            return n;
        case 7:
            for (int i = 0; i < 4; ++i) n.value |= static_cast<uint32_t>(in.take()) << (8 * i);
            break;
        case 8: {
            const uint32_t year = 1900 + (in.take() | static_cast<uint32_t>(in.take()) << 8) % 400;
            n.value = year * 10000 + in.take() % 16 * 100 + in.take() % 40;
            break;
        }
        case 9:
            n.value = in.take() % 32 * 3600u + in.take() % 64 * 60u + in.take() % 64;
            break;
        default:
            n.value = selector;
            break;
    }
    n.text = std::to_string(n.value);
    return n;
}

// The TI's bytes from the input; `known` false when the agent may read them either way.
struct Ti {
    std::string body;
    bool valid = false;  // the agent must take it as valid
    bool known = false;  // ... or must refuse it
    // A size the protocol cannot carry (4 GiB or more): the agent may refuse the download.
    bool may_refuse = false;
    uint32_t creation_date = 0;
    uint32_t creation_time = 0;
};

Ti build_ti(fuzz::Input& in, bool raw, uint32_t data_size) {
    Ti ti;
    ti.body = "TI";
    if (raw) {
        for (size_t n = in.take(); n > 0 && in.rest_size() > 0; --n)
            ti.body += static_cast<char>(in.take());
        ti.may_refuse = true;
        return ti;
    }
    const uint8_t type = in.take();
    ti.body += static_cast<char>(type == 0 ? 'A' : type == 1 ? 'B' : type == 2 ? 'I' : type);
    ti.body += static_cast<char>(in.take());
    Number numbers[6];
    for (Number& n : numbers) n = number(in, data_size);
    const size_t name_length = in.take();
    std::string name;
    for (size_t i = 0; i < name_length; ++i) name += static_cast<char>(in.take());
    const uint8_t style = in.take();
    const bool zeros = (style & 1) != 0, two_spaces = (style & 2) != 0;
    const bool no_last_space = (style & 4) != 0, stray = (style & 8) != 0;

    bool known = true;
    for (int i = 0; i < 6; ++i) {
        if (zeros && numbers[i].text[0] != '-') ti.body += "00";
        ti.body += numbers[i].text;
        if (stray && i == 2) ti.body += 'x';
        if (!(no_last_space && i == 5)) ti.body += two_spaces ? "  " : " ";
        known = known && numbers[i].known;
    }
    ti.body += static_cast<char>(name_length);
    ti.body += name;
    ti.may_refuse = !numbers[0].known;
    ti.creation_date = numbers[2].value;
    ti.creation_time = numbers[3].value;
    // A stray letter makes the numbers unreadable. Without the space after the sixth number
    // the length byte ends it if it is neither a digit nor a space: unreadable too; a digit
    // joins the number, a space ends it, and the name is read some other way. A length byte
    // that is a space (a name of 32 bytes) joins the sixth number's trailing spaces: read as
    // a length only when exactly one space stands before it.
    const bool digit = name_length >= '0' && name_length <= '9';
    if (stray) {
        ti.known = known;
    } else if (no_last_space) {
        ti.known = known && !digit && name_length != ' ';
    } else {
        ti.known = known && (name_length != ' ' || !two_spaces);
        ti.valid = ti.known;
    }
    return ti;
}

std::string pattern(size_t size, size_t from) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s += static_cast<char>('a' + (from + i) % 23);
    return s;
}

// The file's time as local date and time: equal to the TI's, seconds in steps of two.
bool stamped_as(time_t mtime, uint32_t date, uint32_t seconds) {
    std::tm tm{};
    if (localtime_r(&mtime, &tm) == nullptr) return false;
    return static_cast<uint32_t>(tm.tm_year + 1900) == date / 10000 &&
           static_cast<uint32_t>(tm.tm_mon + 1) == date / 100 % 100 &&
           static_cast<uint32_t>(tm.tm_mday) == date % 100 &&
           static_cast<uint32_t>(tm.tm_hour) == seconds / 3600 &&
           static_cast<uint32_t>(tm.tm_min) == seconds / 60 % 60 &&
           static_cast<uint32_t>(tm.tm_sec) == seconds % 60 / 2 * 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)utc;
    fuzz::Input in(data, size);
    const uint8_t first = in.take();
    const uint8_t second = in.take();
    const bool no_stamp = (first & 0x02) != 0;
    const bool text = (second & 0x08) != 0;
    const std::string name = text ? "TEXT.TXT" : "GET.BIN";

    // The TI comes first in the input, but its size may be the data's: the data is read
    // from a copy of the input that skips the TI.
    fuzz::Input peek = in;
    (void)build_ti(peek, (second & 0x04) != 0, 0);
    std::string content;
    std::vector<size_t> lengths;
    for (size_t n = peek.take() % 16; n > 0; --n) {
        lengths.push_back(std::min<size_t>(peek.take() * 2u, 512));
        content += pattern(lengths.back(), content.size());
    }
    const Ti ti = build_ti(in, (second & 0x04) != 0, static_cast<uint32_t>(content.size()));

    fuzz::Script s;
    if ((first & 0x08) != 0) s.offer(1, 4, static_cast<uint8_t>(first >> 4 & 3), 0);
    s.packet("TDA" + name);
    const int where = first >> 6;
    if (where == 0 || where == 3) s.packet(ti.body);
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        s.packet("N" + content.substr(at, lengths[i]));
        at += lengths[i];
        if (i == 0 && where == 1) s.packet(ti.body);
    }
    if (where == 2 || where == 3 || (where == 1 && lengths.empty())) s.packet(ti.body);
    s.packet("TC");

    fuzz::Input script_in(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size());
    std::unique_ptr<fuzz::ScriptHost> script;
    const time_t before = std::time(nullptr);
    const uint8_t flags = first & 0x01;  // message level 2; one transfer, no other options
    const uint8_t more = static_cast<uint8_t>((no_stamp ? 0x02 : 0) | (first & 0x04));
    const fuzz::fs::path run =
        fuzz::run_dialogue(flags, more, [&](Agent& a, SimMachine& m, fuzz::HostLine& host) {
            a.shell.machine.text_edge().set_console_charset(CONSOLES[second & 3]);
            script = std::make_unique<fuzz::ScriptHost>(a, m, script_in);
            host.answer_with([&script] { return script->answer(); });
        });
    const time_t after = std::time(nullptr);

    const fuzz::fs::path file = run / "dl" / name;
    std::ifstream stream(file, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(stream)),
                          std::istreambuf_iterator<char>());
    struct stat st {};
    const bool exists = stat(file.c_str(), &st) == 0;
    const bool written_now = st.st_mtime >= before - 1 && st.st_mtime <= after + 1;
    // The download is known to have left its data when the model followed it to its TC.
    const bool whole = script->known_files().count(name) != 0;
    if (!whole && ti.may_refuse) {
        // Refused: what the file holds, if it is there, is the start of the data, unstamped.
        FUZZ_CHECK(!exists || (content.compare(0, got.size(), got) == 0 && written_now));
        return 0;
    }
    FUZZ_CHECK(whole);
    if (got != content)
        std::fprintf(stderr, "dl/%s: %zu bytes, the host sent %zu\n", name.c_str(), got.size(),
                     content.size());
    FUZZ_CHECK(got == content);
    FUZZ_CHECK(exists);
    const bool can_stamp = !no_stamp && possible(ti.creation_date, ti.creation_time);
    if (fuzz::tracing())
        std::fprintf(stderr, "--- TI %s, date %u time %u, file time %lld\n",
                     ti.valid   ? "valid"
                     : ti.known ? "refused"
                                : "either way",
                     ti.creation_date, ti.creation_time, static_cast<long long>(st.st_mtime));
    if (ti.known && ti.valid && can_stamp) {
        FUZZ_CHECK(stamped_as(st.st_mtime, ti.creation_date, ti.creation_time));
    } else if (ti.known) {
        FUZZ_CHECK(written_now);
    } else if (!written_now) {
        // Read either way: a stamp, if any, is the TI's date, and one the calendar has.
        FUZZ_CHECK(can_stamp && stamped_as(st.st_mtime, ti.creation_date, ti.creation_time));
    }
    return 0;
}
