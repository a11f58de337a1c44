/*
 * Serves a folder tree for reading from one root descriptor, which has to be opened before
 * anything else works. A request's folder names are checked, joined into a relative path and
 * opened from that descriptor. A listing reads the entries first, then the description files, then
 * counts the files of each subfolder, and sorts before it gives out DOS names, because those
 * depend on the order. Opening a file repeats the folder checks and goes by the disk name. The
 * tree walk is built on listings, so it meets the same folders a caller sees.
 */
#include "serve/file_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/charset.h"
#include "serve/dos_names.h"

namespace kovhost {

namespace {

constexpr size_t DESCRIPTION_FILE_MAX = 1 << 20;
constexpr size_t DESCRIPTION_MAX = 1000;

// Changes ASCII letters only: the bytes of a multi-byte UTF-8 character are all 0x80 or above and
// pass through, so the result is still valid UTF-8.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // CR is dropped at the end only, where text_lines leaves it on a CR LF line.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

// The lines of a text, CR LF or LF; control bytes but tabs become spaces.
std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char ch : text) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
            continue;
        }
        const auto c = static_cast<unsigned char>(ch);
        // CR and 0x04 are kept for later steps: trimmed drops the one, and parse_descript_ion cuts
        // the line at the other.
        line += c < 0x20 && ch != '\t' && ch != '\r' && ch != 0x04 ? ' ' : ch;
    }
    // A last line without a line feed still counts; a text that ends in one gives no extra empty
    // line.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Stores under the case-blind key, so a later line for the same name replaces the earlier one. A
// line without a name is dropped, and the bound is in bytes.
void add(std::map<std::string, std::string>& out, const std::string& name, std::string text) {
    if (name.empty()) return;
    if (text.size() > DESCRIPTION_MAX) text.resize(DESCRIPTION_MAX);
    out[name_key(name)] = std::move(text);
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length. 0x80 to 0xC1 and 0xF5 up cannot start a character and
        // give 0, so code page 932 text with a lead byte such as 0x83 fails here and as_utf8
        // converts it.
        size_t n = b < 0x80                 ? 1
                   : b >= 0xC2 && b <= 0xDF ? 2
                   : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4
                                            : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// A description file's text in UTF-8: as it is when it is UTF-8, else read as code page 932 (the
// DOS world's own).
std::string as_utf8(std::string raw) {
    if (valid_utf8(raw)) return raw;
    TextEdge edge;
    return edge.host_to_local(raw);
}

// A regular file of the folder, read whole up to a bound; empty when there is none.
std::string read_small(int dir_fd, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that bears the name of a description file;
    // the fstat below then turns away whatever is not a regular file.
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[8192];
        ssize_t n = 0;
        while (out.size() < DESCRIPTION_FILE_MAX && (n = read(fd, buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // The loop tests the size before each read, so after a short read the last one can run past
    // the bound.
    if (out.size() > DESCRIPTION_FILE_MAX) out.resize(DESCRIPTION_FILE_MAX);
    return out;
}

bool is_part(std::string_view name) {
    return name.size() >= 5 && upper(name.substr(name.size() - 5)) == ".PART";
}

bool description_file(std::string_view name) {
    const std::string u = upper(name);
    return u == "FILES.BBS" || u == "DESCRIPT.ION";
}

std::string joined(const AreaPath& area) {
    std::string out;
    for (const std::string& part : area) {
        if (!out.empty()) out += '/';
        out += part;
    }
    // The top area becomes ".", since opening an empty path fails with ENOENT.
    return out.empty() ? "." : out;
}

// Opens one component at a time, each from the descriptor of the one before, which is then closed.
// It starts from a duplicate, so dir_fd stays open for its owner. For "A/B", A is opened as a
// directory and only B gets the caller's flags.
int walk_beneath(int dir_fd, const std::string& relative, int flags) {
    int fd = dup(dir_fd);
    size_t start = 0;
    while (fd >= 0 && start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(fd);
            // The error openat2 gives for a path that leaves its root, so both ways of opening
            // report it alike.
            errno = EXDEV;
            return -1;
        }
        const bool last = slash >= relative.size();
        const int next = openat(fd, part.c_str(),
                                (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, and the caller needs the one from openat.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

}  // namespace

std::string name_key(std::string_view name) {
    return upper(name);
}

bool listable_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || ch == '/') return false;
    }
    return true;
}

std::map<std::string, std::string> parse_files_bbs(std::string_view text) {
    std::map<std::string, std::string> out;
    std::string last;
    for (const std::string& line : text_lines(text)) {
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == ' ' || line[0] == '\t' || line[0] == '|' || line[0] == '+') {
            // A continuation before any name has nothing to add to and is skipped.
            if (last.empty()) continue;
            std::string more = trimmed(line);
            // With "GAME.ZIP A game" before it, " | for two" is trimmed to "| for two", loses its
            // bar and is joined with one space: "A game for two".
            if (!more.empty() && (more[0] == '|' || more[0] == '+')) more = trimmed(more.substr(1));
            std::string& d = out[name_key(last)];
            if (!more.empty() && d.size() < DESCRIPTION_MAX) d += (d.empty() ? "" : " ") + more;
            continue;
        }
        const size_t end = line.find_first_of(" \t");
        // Stays set across comments and empty lines, so a continuation after them still belongs to
        // this name.
        last = line.substr(0, end);
        add(out, last, end == std::string::npos ? "" : trimmed(line.substr(end)));
    }
    return out;
}

std::map<std::string, std::string> parse_descript_ion(std::string_view text) {
    std::map<std::string, std::string> out;
    for (std::string line : text_lines(text)) {
        const size_t eot = line.find('\x04');
        if (eot != std::string::npos) line.resize(eot);
        std::string name;
        std::string rest;
        if (!line.empty() && line[0] == '"') {
            const size_t close = line.find('"', 1);
            // A quote that is not closed leaves the end of the name unknown, so the line is
            // skipped.
            if (close == std::string::npos) continue;
            name = line.substr(1, close - 1);
            rest = line.substr(close + 1);
        } else {
            const size_t end = line.find_first_of(" \t");
            name = line.substr(0, end);
            rest = end == std::string::npos ? "" : line.substr(end);
        }
        add(out, name, trimmed(rest));
    }
    return out;
}

int open_beneath(int dir_fd, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH lets a symlink inside the tree be followed as long as it does not lead out;
    // the fallback walk is stricter and refuses symlinks altogether.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    // Only a kernel without the call leads to the walk. Any other error is the answer, so a path
    // refused here is not tried a second way.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return walk_beneath(dir_fd, relative, flags);
}

FileArea::~FileArea() {
    if (root_fd_ >= 0) ::close(root_fd_);
}

std::string FileArea::open(const std::string& dir, const std::string& hidden) {
    root_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) return std::strerror(errno);
    struct stat st {};
    // stat follows symlinks, so what is remembered is the real folder's device and inode, and
    // hidden() knows it whatever path leads to it.
    if (!hidden.empty() && stat(hidden.c_str(), &st) == 0) {
        hide_ = true;
        hidden_dev_ = st.st_dev;
        hidden_ino_ = st.st_ino;
    }
    return {};
}

bool FileArea::hidden(const struct stat& st) const {
    return hide_ && st.st_dev == hidden_dev_ && st.st_ino == hidden_ino_;
}

int FileArea::open_area(const AreaPath& area) const {
    if (area.size() > AREA_DEPTH_MAX) {
        errno = ELOOP;
        return -1;
    }
    for (const std::string& part : area) {
        // Refuses "", ".", ".." and names with a slash, so joining the parts cannot add a level or
        // climb one.
        if (!listable_name(part)) {
            errno = ENOENT;
            return -1;
        }
    }
    const int fd = open_beneath(root_fd_, joined(area), O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && hidden(st)) {
        ::close(fd);
        // The same error as for a folder that does not exist, so the hidden one cannot be told
        // from a missing one.
        errno = ENOENT;
        return -1;
    }
    return fd;
}

bool FileArea::list(const AreaPath& area, AreaListing& out) const {
    out = AreaListing{};
    const int fd = open_area(area);
    if (fd < 0) return false;
    // From here the stream owns fd: closedir closes it, so the calls below that use fd must come
    // before that.
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    std::string files_bbs;
    std::string descript_ion;
    size_t seen = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!listable_name(name)) continue;
        // Counts each listable name, also those left out below, such as symlinks and .part files.
        // With 5000 allowed, the next one sets cut and ends the reading.
        if (++seen > AREA_ENTRIES_MAX) {
            out.cut = true;
            break;
        }
        if (description_file(name)) {
            (name_key(name) == "FILES.BBS" ? files_bbs : descript_ion) = name;
            continue;
        }
        struct stat st {};
        // Without following, a symlink is neither a folder nor a regular file here, so it drops
        // out of both branches.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // At the greatest depth subfolders are not shown, because open_area would refuse a path
        // one longer.
        if (S_ISDIR(st.st_mode) && !hidden(st) && area.size() < AREA_DEPTH_MAX) {
            out.folders.push_back({name, 0});
        } else if (S_ISREG(st.st_mode) && !is_part(name)) {
            AreaFile f;
            f.name = name;
            f.size = static_cast<int64_t>(st.st_size);
            f.modified = st.st_mtime;
            out.files.push_back(std::move(f));
        }
    }
    std::map<std::string, std::string> descriptions;
    if (!descript_ion.empty())
        descriptions = parse_descript_ion(as_utf8(read_small(fd, descript_ion)));
    if (!files_bbs.empty()) {
        // Merged second, so where both files describe a name, FILES.BBS wins.
        for (auto& [k, v] : parse_files_bbs(as_utf8(read_small(fd, files_bbs))))
            descriptions[k] = v;
    }
    // The folders' counts, without their descriptions.
    for (AreaFolder& f : out.folders) {
        const int sub = openat(fd, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* sd = sub >= 0 ? fdopendir(sub) : nullptr;
        if (sd == nullptr) {
            if (sub >= 0) ::close(sub);
            // A folder that cannot be opened stays in the list with a count of 0.
            continue;
        }
        size_t looked = 0;
        while (const dirent* e = readdir(sd)) {
            // This bound counts dot entries too, unlike the one for the area itself.
            if (++looked > AREA_ENTRIES_MAX) break;
            const std::string name = e->d_name;
            if (!listable_name(name) || description_file(name) || is_part(name)) continue;
            struct stat st {};
            if (fstatat(sub, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                ++f.files;
            }
        }
        closedir(sd);
    }
    closedir(d);
    auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
    std::sort(out.folders.begin(), out.folders.end(), by_name);
    std::sort(out.files.begin(), out.files.end(), by_name);
    // Names are unique within one listing and given in sorted order, so the same files get the
    // same numbers each time: longname1.txt becomes LONGNA~1.TXT and longname2.txt LONGNA~2.TXT.
    DosNames names(false);
    TextEdge edge;
    for (AreaFile& f : out.files) {
        f.dos_name = names.name_for(edge.local_to_host(f.name));
        f.shown = edge.host_to_local(f.dos_name);
        auto it = descriptions.find(name_key(f.name));
        // A description file may use the short name instead, so LONGNA~1.TXT in FILES.BBS also
        // finds its file.
        if (it == descriptions.end()) it = descriptions.find(name_key(f.shown));
        if (it != descriptions.end()) f.description = it->second;
    }
    return true;
}

int FileArea::open_file(const AreaPath& area, const AreaFile& file) const {
    const int dir = open_area(area);
    if (dir < 0) return -1;
    // The file may have been replaced since the listing: O_NOFOLLOW refuses a symlink, O_NONBLOCK
    // keeps a FIFO from blocking, and the type is checked on the open descriptor. The caller
    // closes what is returned.
    const int fd = openat(dir, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Reads from here on wait for the disk, as a regular file's always do.
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void FileArea::walk(const std::function<bool(const AreaPath&, const AreaListing&)>& visit) const {
    std::vector<AreaPath> todo{AreaPath{}};
    size_t walked = 0;
    while (!todo.empty() && walked < SEARCH_FOLDERS_MAX) {
        const AreaPath area = todo.front();
        todo.erase(todo.begin());
        // Counted before the listing, so folders that fail to open use up the bound too.
        ++walked;
        AreaListing listing;
        if (!list(area, listing)) continue;
        if (!visit(area, listing)) return;
        // Going backwards and inserting at the front leaves the subfolders in name order ahead of
        // their parent's siblings. With A and B at the top and C in A, the visits are /, /A, /A/C,
        // /B.
        for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it) {
            AreaPath sub = area;
            sub.push_back(it->name);
            todo.insert(todo.begin(), sub);
        }
    }
}

std::string area_label(const AreaPath& area) {
    std::string out;
    for (const std::string& part : area) out += "/" + part;
    return out.empty() ? "/" : out;
}

}  // namespace kovhost
