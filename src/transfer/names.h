// Local file names. A host's name is a DOS name: each component is cut to 8.3 keeping two-byte
// Shift-JIS characters whole, unusable names become temporary names, and the DOS path is mapped
// to a local one ('\' to '/', code page 932 to the locale's bytes) inside the download
// directory. A name the user gives is already a local path. For downloads the collision with an
// existing file is settled here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct TransferContext;

enum class NameOrigin : int16_t { host = 0, user = 1 };

// How a download meets the file of its name (collision_check): a new file (none there, or one to
// be replaced), appended to (option a), resumed (DR agreed), or refused. Held for the whole
// download; a refusal is the only negative one.
enum class ResumeMode : int16_t { refused = -1, new_file = 0, append = 1, resume = 2 };

// What a download that replaces a file is named while it arrives, beside the file; a resume
// finds it there.
constexpr const char* PARTIAL_SUFFIX = ".part";
// The DOS path's limit: 255 characters and the NUL.
constexpr int16_t NAME_LIMIT = 256;
constexpr char DOS_SEPARATOR = '\\';

struct HostFileName {
    std::unique_ptr<char[]> name;  // the name's bytes and a NUL, or none
};

// A copy of the host's name for the transfer, in place of the one before: 0, or -1 for an empty
// name (the one before kept) or without memory (no name).
[[nodiscard]] int16_t store_host_name(TransferContext& t, const uint8_t* text, int32_t length);

struct LocalPath {
    std::unique_ptr<char[]> path;  // the current local path, or none
};

struct NameState {
    LocalPath local_path;
    // While a download replaces an existing file: that file, which stays as it is until the new
    // one is whole in LocalPath beside it (its name and PARTIAL_SUFFIX), then takes its place.
    LocalPath replaced;
    // collision_check settled on replacing an existing regular file (option f, or the operator).
    bool replacing = false;
    // LocalPath is a temporary name this run has not created yet: it names no file of ours, so
    // it is created exclusively and never read.
    bool temporary = false;
    ResumeMode resume_mode = ResumeMode::new_file;
    uint32_t temp_counter = 0;
};

// Results: 0, also when the name cannot be used and a temporary name in the current directory
// stands in silently; 1 when the host's name would leave the directory (a temporary name stands
// in, with a warning); -1 when memory runs out.
[[nodiscard]] int16_t build_local_path(TransferContext& t, const char* name, NameOrigin origin);
[[nodiscard]] ResumeMode collision_check(TransferContext& t);
// A download that replaces a file goes beside it: LocalPath becomes its name and PARTIAL_SUFFIX,
// and the file is remembered as replaced. -1 when memory runs out.
[[nodiscard]] int16_t download_beside(TransferContext& t);
// The download beside a replaced file is whole and closed: it takes the file's place, and
// LocalPath names the file again. 0 (also when nothing was replaced), or -1 with the reason said.
[[nodiscard]] int16_t replace_with_download(TransferContext& t);
// After a failed download beside a replaced file: the console says that the file is as it was.
void say_replaced_kept(TransferContext& t);
[[nodiscard]] std::FILE* open_local(TransferContext& t, const char* mode);
[[nodiscard]] std::FILE* open_temp_file(TransferContext& t);
[[nodiscard]] int16_t ask_replace_same_name(TransferContext& t);
void offer_delete_partial(TransferContext& t);
void say_cannot_open(TransferContext& t);
// "ファイル (", LocalPath, then the rest of the sentence.
void say_about_file(TransferContext& t, const char* rest);
// The same with the system's reason for `error` (an errno value) and a line feed after it.
void say_file_error(TransferContext& t, const char* rest, int error);
[[nodiscard]] int16_t ask_file_name(TransferContext& t, char* buffer);
// "rb" without waiting at the open (a FIFO or a device would block it there); the stream
// itself blocks as usual. None when the path cannot be opened.
[[nodiscard]] std::FILE* open_for_reading(const char* path);
[[nodiscard]] std::FILE* open_for_writing(const char* path, const char* mode);
// "ab" on a file that exists: none when it has gone (a resume's rest must follow its head).
[[nodiscard]] std::FILE* open_for_appending(const char* path);

// The 8.3 conversion of a DOS name into buffer behind the `length` bytes already there, with
// '\' as the separator. Result: the new length (the text NUL-terminated), or -1 when the name
// is unusable (a control byte or DEL among them) or the path would pass 255 characters. buffer
// holds NAME_LIMIT + 1 bytes.
[[nodiscard]] int16_t convert_dos_name(const char* name, char* buffer, int16_t length);
// A file's own name (code page 932, no directory) in the DOS form a host expects: ASCII letters
// in upper case, '\\' as '_' (no path), cut to 8.3 where the name allows it, else as it is, up to
// 255 bytes and never inside a two-byte character. What an upload's TI names.
[[nodiscard]] std::string dos_file_name(std::string_view cp932_name);
// A byte no DOS name holds: the control codes and DEL.
constexpr bool dos_control_byte(uint8_t c) {
    return c < 0x20 || c == 0x7F;
}
// The lead bytes of a two-byte character by the DOS name rule: 0x81-0xAF and 0xE0-0xFC (wider
// than the code page's own, cp932_lead_byte).
constexpr bool dos_lead_byte(uint8_t c) {
    return (c >= 0x81 && c <= 0xAF) || (c >= 0xE0 && c <= 0xFC);
}
