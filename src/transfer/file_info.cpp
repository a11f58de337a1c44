#include "transfer/file_info.h"

#include <cstring>
#include <new>
#include <string>

#include "link/sender.h"
#include "platform/messages.h"
#include "transfer/transfer_context.h"

namespace {

constexpr uint32_t DOS_FIRST_YEAR = 1980;
constexpr uint32_t DOS_LAST_YEAR = 1980 + 127;
constexpr uint32_t DAY_S = 86400;

// The name of a TI held at the cursor, n bytes after its length byte n.
void take_name(TransferContext& t, FileInfo& info, uint8_t n) {
    std::unique_ptr<uint8_t[]> name(new (std::nothrow) uint8_t[n + 2]);
    if (!name) {
        info.name.reset();
        return;
    }
    name[0] = n;
    for (int i = 0; i < n; ++i) name[1 + i] = static_cast<uint8_t>(field_byte(t));
    name[1 + n] = 0;
    info.name = std::move(name);
}

// Where the length byte stands when the sender wrote exactly one space after the number that
// starts at `from`: right after the first space behind its digits. 0 when there is none.
uint16_t length_after_one_space(const TransferContext& t, uint16_t from) {
    const uint8_t* p = t.link.packet.bytes.get();
    const uint16_t end = t.fields.end;
    uint16_t i = from;
    while (i < end && p[i] == ' ') ++i;
    if (i < end && p[i] == '-') ++i;
    const uint16_t digits = i;
    while (i < end && p[i] >= '0' && p[i] <= '9') ++i;
    if (i == digits || i + 1 >= end || p[i] != ' ') return 0;
    return static_cast<uint16_t>(i + 1);
}

uint32_t days_in_month(uint32_t year, uint32_t month) {
    constexpr uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// The C library would move a day the month does not have (February 31) into the next month.
bool dos_stamp_possible(uint32_t date, uint32_t seconds) {
    const uint32_t year = date / 10000;
    const uint32_t month = date / 100 % 100;
    const uint32_t day = date % 100;
    return year >= DOS_FIRST_YEAR && year <= DOS_LAST_YEAR && month >= 1 && month <= 12 &&
           day >= 1 && day <= days_in_month(year, month) && seconds < DAY_S;
}

}  // namespace

int16_t take_file_info(TransferContext& t) {
    FileInfo& info = t.file_info;
    field_begin(t, 3);
    info.valid = false;
    info.data_type = static_cast<uint8_t>(field_byte(t));
    info.compression = static_cast<uint8_t>(field_byte(t));
    info.size = static_cast<uint32_t>(field_number(t));
    info.size_too_large = t.fields.too_large;
    info.time_zone = field_number(t);
    info.creation_date = static_cast<uint32_t>(field_number(t));
    info.creation_time = static_cast<uint32_t>(field_number(t));
    info.modification_date = static_cast<uint32_t>(field_number(t));
    const uint16_t sixth = t.fields.position;
    info.modification_time = static_cast<uint32_t>(field_number(t));
    const bool numbers_read = !t.fields.error;
    const auto n = static_cast<uint8_t>(field_byte(t));
    if (!t.fields.error) take_name(t, info, n);
    // A name of 32 bytes has a space as its length byte, which the sixth number's reading
    // takes for one of its trailing spaces. When that leaves the record short, read the
    // layout our own TI has (one space after each number) with that space as the length.
    if (t.fields.error && numbers_read) {
        const uint16_t at = length_after_one_space(t, sixth);
        if (at != 0 && t.link.packet.bytes[at] == ' ') {
            t.fields.position = at;
            t.fields.error = false;
            take_name(t, info, static_cast<uint8_t>(field_byte(t)));
        }
    }
    if (t.fields.error) return -1;
    info.valid = true;
    show_file_info(t);
    return 0;
}

void show_file_info(TransferContext& t) {
    if (t.console.message_level() <= 1) return;
    const FileInfo& info = t.file_info;
    t.console.out_text(_("*** ファイル情報 ***\n"));
    t.console.out_text(_("・データ形式: "));
    switch (info.data_type) {
        case 'A':
            t.console.out_text(_("テキスト"));
            break;
        case 'B':
            t.console.out_text(_("バイナリ"));
            break;
        case 'I':
            t.console.out_text(_("画像"));
            break;
        default:
            t.console.out_text(_("(不明)"));
            break;
    }
    t.console.out_char('\n');
    if (info.compression != 0) t.console.out_text(_("・データ圧縮\n"));
    t.console.out_text(_("・ファイルサイズ: "));
    out_unsigned(t.console, info.size);
    t.console.out_text(_(" バイト\n"));
    t.console.out_text(_("・タイムゾーン: "));
    t.console.out_int(static_cast<int16_t>(info.time_zone));
    t.console.out_char('\n');
    if (info.creation_date != 0) {
        t.console.out_text(_("・ファイル作成日時: "));
        show_date_time(t.console, info.creation_date, info.creation_time);
    }
    if (info.modification_date != 0) {
        t.console.out_text(_("・ファイル変更日時: "));
        show_date_time(t.console, info.modification_date, info.modification_time);
    }
    if (info.name) {
        t.console.out_text(_("・ファイル名: "));
        t.console.out_host_field(reinterpret_cast<const char*>(info.name.get() + 1));
        t.console.out_char('\n');
    }
}

void show_date_time(ConsoleSink& console, uint32_t date, uint32_t seconds) {
    out_unsigned(console, date / 10000);
    console.out_char('/');
    out_unsigned(console, date % 10000 / 100);
    console.out_char('/');
    out_unsigned(console, date % 100);
    console.out_char(' ');
    show_hms(console, seconds);
    console.out_char('\n');
}

int16_t take_info_packet(TransferContext& t) {
    // A malformed TI is acknowledged all the same; FileInfo then stays not valid.
    (void)take_file_info(t);
    send_ack(t.link, t.link.sender.current_seq);
    return TRANSFER_INFO_TAKEN;
}

int16_t file_time_get(Machine& m, const char* path, FileInfo& info) {
    std::FILE* f = open_for_reading(path);
    if (f == nullptr) return -1;
    DosFileStamp stamp;
    const int16_t got = m.file_stamp_get(fileno(f), stamp);
    std::fclose(f);
    if (got < 0) return -1;
    info.size = stamp.size;
    info.time_zone = stamp.zone_west_min;
    const uint32_t date = ((stamp.date >> 9) + DOS_FIRST_YEAR) * 10000 +
                          ((stamp.date >> 5) & 0x0F) * 100 + (stamp.date & 0x1F);
    const uint32_t seconds =
        (stamp.time >> 11) * 3600u + ((stamp.time >> 5) & 0x3F) * 60u + (stamp.time & 0x1F) * 2u;
    info.creation_date = date;
    info.modification_date = date;
    info.creation_time = seconds;
    info.modification_time = seconds;
    return 0;
}

int16_t file_time_set(Machine& m, const char* path, const FileInfo& info) {
    // A date of 0 means none, and one before 1980 or past DOS's range, or an impossible date or
    // time, would give a meaningless stamp: the file keeps its own time then.
    const uint32_t d = info.creation_date;
    const uint32_t s = info.creation_time;
    if (!dos_stamp_possible(d, s)) return -1;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    const auto date =
        static_cast<uint16_t>(d % 100 + (d / 100 % 100) * 32 + (d / 10000 - 1980) * 512);
    const auto time = static_cast<uint16_t>(s % 60 / 2 + (s / 60 % 60) * 32 + (s / 3600) * 2048);
    const int16_t set = m.file_stamp_set(fileno(f), date, time);
    std::fclose(f);
    return set < 0 ? int16_t{-1} : int16_t{0};
}

int16_t file_info_set_name(TextEdge& edge, FileInfo& info, const char* local_path) {
    info.name.reset();
    // The file alone: the local directory never leaves the machine.
    const std::string_view path = local_path != nullptr ? local_path : "";
    const size_t slash = path.rfind('/');
    const std::string_view own = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string wire = dos_file_name(edge.local_to_host(own));
    std::unique_ptr<uint8_t[]> name(new (std::nothrow) uint8_t[wire.size() + 2]);
    if (!name) return -1;
    name[0] = static_cast<uint8_t>(wire.size());
    std::memcpy(name.get() + 1, wire.data(), wire.size());
    name[1 + wire.size()] = 0;
    info.name = std::move(name);
    return 0;
}
