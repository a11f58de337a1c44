#include "transfer/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/messages.h"
#include "transfer/transfer_context.h"

namespace {

constexpr int16_t DIRECTORY_LIMIT = 255;
constexpr uint32_t TEMP_NAME_TRIES = 100000;
constexpr int16_t FILE_NAME_SIZE = 80;

// The name work buffer: a byte goes in only while the length is below NAME_LIMIT.
struct NameBuffer {
    char* bytes = nullptr;
    int16_t length = 0;
    bool overflow = false;
    void append(char c) {
        if (length < NAME_LIMIT) {
            bytes[length++] = c;
        } else {
            overflow = true;
        }
    }
};

bool exists(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0;
}

// A regular file itself, not a link to one: what a download may replace by a rename.
bool is_regular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string partial_path_of(const char* path) {
    return std::string(path) + PARTIAL_SUFFIX;
}

// "TMP<n>.$$$" in the current directory, naming no existing file; the numbers count up for the
// whole run. Empty when every number tried is taken.
std::string next_temp_name(TransferContext& t) {
    for (uint32_t i = 0; i < TEMP_NAME_TRIES; ++i) {
        std::string name = "TMP" + std::to_string(++t.names.temp_counter) + ".$$$";
        if (!exists(name.c_str())) return name;
    }
    return {};
}

// A temporary name as LocalPath: the current directory in front, so that every line that names
// the file says where it is (the download directory may be another). As it is when the current
// directory has gone.
std::string in_current_directory(const std::string& name) {
    char cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) return name;
    std::string path(cwd);
    if (path.back() != '/') path.push_back('/');
    return path + name;
}

int16_t set_local_path(TransferContext& t, const char* text, size_t length,
                       bool temporary = false) {
    t.names.local_path.path.reset();
    t.names.temporary = temporary;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (!copy) return -1;
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
    t.names.local_path.path = std::move(copy);
    return 0;
}

// Created with O_EXCL: a file or symlink that appears under the name is never taken over. On
// failure errno tells why (EEXIST: the name is taken).
std::FILE* create_exclusive(const char* path, const char* mode) {
    int fd = -1;
    do {
        fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        close(fd);
        unlink(path);
        errno = EIO;
    }
    return f;
}

// Opened without waiting at the open (a FIFO or a device would block there); the stream itself
// blocks as usual.
std::FILE* open_stream(const char* path, int flags, const char* mode) {
    int fd = -1;
    do {
        fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    const int now = fcntl(fd, F_GETFL);
    if (now >= 0) (void)fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    std::FILE* f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

// The d/u directory as the front of a local path: used as written, one '/' after it.
std::string directory_prefix(TransferContext& t) {
    const char* dir = t.settings.directory;
    if (dir == nullptr || dir[0] == '\0') return {};
    const size_t length = std::strlen(dir);
    if (length >= static_cast<size_t>(DIRECTORY_LIMIT)) {
        t.console.say(_("指定のディレクトリ名が長すぎるので無視します\n"));
        return {};
    }
    std::string prefix(dir, length);
    if (prefix.back() != '/') prefix.push_back('/');
    return prefix;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Kept inside the download directory: DOS's file services and Linux both take '/' as a
// separator, so a host name with a drive, a leading separator or a ".." component (either
// separator) could otherwise name any file on the machine. Such a name is unusable.
bool host_name_escapes(const char* name) {
    if (name[0] != '\0' && name[1] == ':') return true;
    if (is_separator(name[0])) return true;
    const char* component = name;
    for (const char* p = name;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - component == 2 && component[0] == '.' && component[1] == '.') return true;
            if (*p == '\0') return false;
            component = p + 1;
        }
    }
}

// The same test on the local result, which is what the file functions will see.
bool local_name_escapes(const std::string& name) {
    if (!name.empty() && name[0] == '/') return true;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        const size_t length = (end == std::string::npos ? name.size() : end) - start;
        if (length == 2 && name.compare(start, 2, "..") == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The DOS name as local bytes: '\' becomes '/' (a second byte 0x5C stays), then code page 932
// becomes the locale's charset.
std::string dos_to_local(TransferContext& t, const char* dos) {
    std::string mapped(dos);
    for (size_t i = 0; i < mapped.size(); ++i) {
        const auto c = static_cast<uint8_t>(mapped[i]);
        if (dos_lead_byte(c) && i + 1 < mapped.size()) {
            ++i;
        } else if (c == static_cast<uint8_t>(DOS_SEPARATOR)) {
            mapped[i] = '/';
        }
    }
    return t.machine.text_edge().host_to_local(mapped);
}

int16_t use_temp_name(TransferContext& t) {
    const std::string temp = next_temp_name(t);
    if (temp.empty()) return -1;
    const std::string path = in_current_directory(temp);
    return set_local_path(t, path.data(), path.size(), true);
}

// A name that would leave the directory is the host's doing, not a DOS limit: the operator is
// told, and the upload answers it at once (result 1).
int16_t refuse_host_name(TransferContext& t, const char* name) {
    if (use_temp_name(t) < 0) return -1;
    const std::string shown = t.machine.text_edge().host_to_local(visible_controls(name));
    t.console.out_warning(_("ホストのファイル名 ("));
    t.console.out_warning_local(shown.c_str());
    t.console.out_warning(_(") は使用できないので、"));
    t.console.out_warning_local(t.names.local_path.path.get());
    t.console.out_warning(_(" という一時ファイル名を使います\n"));
    return 1;
}

int16_t build_host_path(TransferContext& t, const char* name) {
    if (host_name_escapes(name)) return refuse_host_name(t, name);
    std::unique_ptr<char[]> work(new (std::nothrow) char[NAME_LIMIT + 1]);
    if (!work) return -1;
    const std::string prefix = directory_prefix(t);
    std::memcpy(work.get(), prefix.data(), prefix.size());
    const char* rest = name;
    if (rest[0] == '.' && rest[1] == DOS_SEPARATOR) rest += 2;
    const int16_t length = convert_dos_name(rest, work.get(), static_cast<int16_t>(prefix.size()));
    // A name DOS could not use (or too long a path) is harmless: a temporary name, silently.
    if (length < 0) return use_temp_name(t);
    const std::string local = dos_to_local(t, work.get() + prefix.size());
    if (local.empty()) return use_temp_name(t);
    if (local_name_escapes(local)) return refuse_host_name(t, name);
    const std::string path = prefix + local;
    return set_local_path(t, path.data(), path.size());
}

int16_t build_user_path(TransferContext& t, const char* name) {
    if (name[0] == '\0') return use_temp_name(t);
    const std::string path = name[0] == '/' ? std::string(name) : directory_prefix(t) + name;
    return set_local_path(t, path.data(), path.size());
}

}  // namespace

int16_t store_host_name(TransferContext& t, const uint8_t* text, int32_t length) {
    if (length <= 0) return -1;
    t.host_name.name.reset();
    std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (!copy) return -1;
    std::memcpy(copy.get(), text, static_cast<size_t>(length));
    copy[length] = '\0';
    t.host_name.name = std::move(copy);
    return 0;
}

int16_t convert_dos_name(const char* name, char* buffer, int16_t length) {
    NameBuffer out{buffer, length, false};
    const auto* p = reinterpret_cast<const uint8_t*>(name);
    // 0 at a component's start; 1-8 name bytes taken (8 also: name part ended); 9 after the
    // dot; 10-11 extension bytes plus 9; 12 extension full or ended.
    int state = 0;
    while (*p != 0) {
        const uint8_t c = *p;
        // DOS refuses them in a name, and a local name with ESC in it would reach the screen.
        if (dos_control_byte(c)) return -1;
        if (c == DOS_SEPARATOR) {
            while (*p == DOS_SEPARATOR) ++p;
            out.append(DOS_SEPARATOR);
            state = 0;
        } else if (c == '.') {
            if (state == 0) {
                if (p[1] == DOS_SEPARATOR) {
                    p += 2;
                } else if (p[1] == '.' && p[2] == DOS_SEPARATOR) {
                    out.append('.');
                    out.append('.');
                    out.append(DOS_SEPARATOR);
                    p += 3;
                    while (*p == DOS_SEPARATOR) ++p;
                } else {
                    return -1;
                }
            } else if (state <= 8) {
                out.append('.');
                state = 9;
                ++p;
            } else {
                return -1;
            }
        } else if (c == ' ') {
            if (state >= 9) {
                state = 12;
            } else if (state >= 1) {
                state = 8;
            }
            ++p;
        } else if (dos_lead_byte(c)) {
            if (p[1] == 0 || dos_control_byte(p[1])) return -1;
            if (state <= 6 || state == 9 || state == 10) {
                out.append(static_cast<char>(p[0]));
                out.append(static_cast<char>(p[1]));
                state += 2;
            } else if (state <= 8) {
                state = 8;
            } else {
                state = 12;
            }
            p += 2;
        } else {
            if (state <= 7 || (state >= 9 && state <= 11)) {
                out.append(static_cast<char>(c));
                ++state;
            }
            ++p;
        }
    }
    if (state == 0) return -1;
    out.append('\0');
    if (out.overflow) return -1;
    return static_cast<int16_t>(out.length - 1);
}

std::string dos_file_name(std::string_view cp932_name) {
    constexpr size_t NAME_BYTES_MAX = 255;
    std::string upper(cp932_name);
    for (size_t i = 0; i < upper.size(); ++i) {
        const auto c = static_cast<uint8_t>(upper[i]);
        if (dos_lead_byte(c)) {
            ++i;  // its second byte is no letter, whatever its value
        } else if (c >= 'a' && c <= 'z') {
            upper[i] = static_cast<char>(c - 'a' + 'A');
        } else if (c == static_cast<uint8_t>(DOS_SEPARATOR)) {
            upper[i] = '_';
        }
    }
    char cut[NAME_LIMIT + 1] = {};
    if (upper.find('\0') == std::string::npos && convert_dos_name(upper.c_str(), cut, 0) > 0) {
        return cut;
    }
    size_t n = 0;
    while (n < upper.size()) {
        const size_t step = dos_lead_byte(static_cast<uint8_t>(upper[n])) ? 2 : 1;
        if (n + step > NAME_BYTES_MAX || n + step > upper.size()) break;
        n += step;
    }
    return upper.substr(0, n);
}

int16_t build_local_path(TransferContext& t, const char* name, NameOrigin origin) {
    if (name == nullptr) name = "";
    t.names.replaced.path.reset();
    return origin == NameOrigin::host ? build_host_path(t, name) : build_user_path(t, name);
}

ResumeMode collision_check(TransferContext& t) {
    t.names.replacing = false;
    for (;;) {
        const char* path = t.names.local_path.path.get();
        if (path == nullptr) return ResumeMode::refused;
        // A temporary name was chosen as naming no file; one that has appeared there since is
        // not ours to append to or resume, and the exclusive create will pass it by.
        if (t.names.temporary) return ResumeMode::new_file;
        // A download that was to replace this file failed and left its bytes beside it: a
        // resume goes on there.
        if (!t.settings.append && t.in_force.dr > 0 && is_regular(partial_path_of(path))) {
            if (download_beside(t) < 0) return ResumeMode::refused;
            return ResumeMode::resume;
        }
        std::FILE* f = open_for_reading(path);
        if (f != nullptr) {
            std::fclose(f);
        } else if (errno == ENOENT || !exists(path)) {
            return ResumeMode::new_file;
        }
        // A file that exists but cannot be read counts as existing: "new" would replace it
        // unasked.
        if (t.settings.append) return ResumeMode::append;
        if (t.in_force.dr > 0) return ResumeMode::resume;
        // The file is replaced only once the new one is whole (a failed download would
        // otherwise leave it destroyed); a device, a FIFO or a link is written as it is.
        if (t.settings.overwrite) {
            t.names.replacing = is_regular(path);
            return ResumeMode::new_file;
        }
        if (t.console.message_level() == 0) return ResumeMode::refused;
        t.console.out_plain_local(path);
        if (ask_yes_no(t.serial, _(" は、既に存在します。\n削除して処理を続行しますか")) == 1) {
            t.names.replacing = is_regular(path);
            return ResumeMode::new_file;
        }
        for (;;) {
            char answer[FILE_NAME_SIZE] = {};
            if (ask_file_name(t, answer) < 0) return ResumeMode::refused;
            if (build_local_path(t, answer, NameOrigin::user) >= 0) break;
            t.console.out_text(_("ファイル名が異常です\n"));
        }
    }
}

std::FILE* open_for_reading(const char* path) {
    return open_stream(path, O_RDONLY, "rb");
}

// Like fopen with "wb" or "ab", but a FIFO with no reader fails at once instead of blocking the
// run (the download then goes to a temporary file).
std::FILE* open_for_writing(const char* path, const char* mode) {
    return open_stream(path, O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC), mode);
}

std::FILE* open_for_appending(const char* path) {
    return open_stream(path, O_WRONLY | O_APPEND, "ab");
}

std::FILE* open_local(TransferContext& t, const char* mode) {
    const char* path = t.names.local_path.path.get();
    if (mode[0] == 'r') {
        // A temporary name stands for no file: whatever appeared under it is not the host's.
        if (path == nullptr || t.names.temporary) return nullptr;
        return open_for_reading(path);
    }
    std::FILE* f = nullptr;
    const bool temporary = t.names.temporary;
    if (path != nullptr && temporary) {
        f = create_exclusive(path, mode);
        if (f != nullptr) t.names.temporary = false;  // ours now
    } else if (path != nullptr) {
        f = open_for_writing(path, mode);
    }
    if (f != nullptr) return f;
    // What could not be created, and why, before the temporary file takes its place; a
    // temporary name taken meanwhile only passes to the next one.
    const int error = errno;
    if (path != nullptr && !(temporary && error == EEXIST)) {
        say_file_error(t, _(") を作成できません: "), error);
    }
    return open_temp_file(t);
}

std::FILE* open_temp_file(TransferContext& t) {
    for (uint32_t i = 0; i < TEMP_NAME_TRIES; ++i) {
        const std::string name = next_temp_name(t);
        if (name.empty()) return nullptr;
        std::FILE* f = create_exclusive(name.c_str(), "wb");
        if (f == nullptr) {
            if (errno == EEXIST) continue;
            const int error = errno;
            t.console.say(_("一時ファイル ("));
            t.console.say_local(name.c_str());
            t.console.say(_(") もカレントディレクトリに作成できません: "));
            t.console.say_local(std::strerror(error));
            t.console.say("\n");
            return nullptr;
        }
        const std::string path = in_current_directory(name);
        t.names.replaced.path.reset();  // a temporary file replaces nothing
        if (set_local_path(t, path.data(), path.size()) < 0) {
            std::fclose(f);
            unlink(name.c_str());
            return nullptr;
        }
        t.console.out_warning(_("ファイルが作成できないので、"));
        t.console.out_warning_local(t.names.local_path.path.get());
        t.console.out_warning(_(" という名前の一時ファイルにダウンロードします\n"));
        return f;
    }
    return nullptr;
}

int16_t ask_replace_same_name(TransferContext& t) {
    if (t.settings.overwrite) {
        t.console.say(_("同名のファイルを削除して作業を続けます\n"));
        return 1;
    }
    t.console.out_plain(_("同名のファイルがあります。\n"));
    return ask_yes_no(t.serial, _("削除して作業を続けますか？")) == 1 ? int16_t{1} : int16_t{0};
}

int16_t download_beside(TransferContext& t) {
    NameState& n = t.names;
    const char* path = n.local_path.path.get();
    if (path == nullptr) return -1;
    const std::string beside = partial_path_of(path);
    n.replaced.path = std::move(n.local_path.path);
    return set_local_path(t, beside.data(), beside.size());
}

int16_t replace_with_download(TransferContext& t) {
    NameState& n = t.names;
    if (!n.replaced.path) return 0;
    const char* from = n.local_path.path.get();
    const char* to = n.replaced.path.get();
    if (from == nullptr || std::rename(from, to) != 0) {
        const int error = errno;
        say_about_file(t, _(") を "));
        t.console.say_local(to);
        t.console.say(_(" に置き換えられません: "));
        t.console.say_local(std::strerror(error));
        t.console.say("\n");
        return -1;
    }
    n.local_path.path = std::move(n.replaced.path);
    return 0;
}

void say_replaced_kept(TransferContext& t) {
    const char* kept = t.names.replaced.path.get();
    if (kept == nullptr) return;
    t.console.say(_("ファイル ("));
    t.console.say_local(kept);
    t.console.say(_(") は元のままです\n"));
}

void offer_delete_partial(TransferContext& t) {
    const char* path = t.names.local_path.path.get();
    if (t.names.resume_mode != ResumeMode::new_file || path == nullptr) return;
    t.console.out_plain(_("受信途中のファイル ("));
    t.console.out_plain_local(path);
    if (ask_yes_no(t.serial, _(") を削除しますか？")) != 1) {
        // Also in the log, which never sees the question: where the partial file stays.
        say_about_file(t, _(") は受信途中のまま残します\n"));
        return;
    }
    // Only a file of our own: a device named as the target (/dev/full) is never removed.
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (unlink(path) == 0) t.console.out_text(_("削除しました\n"));
}

void say_cannot_open(TransferContext& t) {
    say_about_file(t, _(") はオープンできません\n"));
}

void say_about_file(TransferContext& t, const char* rest) {
    const char* path = t.names.local_path.path.get();
    t.console.say(_("ファイル ("));
    t.console.say_local(path != nullptr ? path : "");
    t.console.say(rest);
}

void say_file_error(TransferContext& t, const char* rest, int error) {
    say_about_file(t, rest);
    t.console.say_local(std::strerror(error));
    t.console.say("\n");
}

int16_t ask_file_name(TransferContext& t, char* buffer) {
    t.console.out_plain(_("ファイル名（リターンのみで処理中止）\n"));
    ask_line(t.serial, buffer, FILE_NAME_SIZE);
    cut_line_end(buffer);
    return buffer[0] != '\0' ? int16_t{0} : int16_t{-1};
}
