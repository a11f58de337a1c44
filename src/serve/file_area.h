// The file area callers browse: DIR and its subfolders (the areas), read-only. Every path is
// opened beneath DIR, with no symlink leading out of it and none through /proc's magic links,
// and only what is listed can be named: regular files and real folders, never a symlink, a
// device or a FIFO, a dot file, a .part or a name with control bytes. A folder for uploads
// inside DIR stays hidden unless its files are published. Each area's files have a DOS name
// and the description its FILES.BBS or DESCRIPT.ION gives them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kovhost {

// An area as a path of folder names beneath DIR; empty is DIR itself.
using AreaPath = std::vector<std::string>;

struct AreaFile {
    std::string name;      // on the disk
    std::string dos_name;  // as offered: code page 932
    std::string shown;     // the DOS name in UTF-8, as the caller reads it
    int64_t size = 0;
    time_t modified = 0;
    std::string description;  // UTF-8; empty when none
};

struct AreaFolder {
    std::string name;  // on the disk
    size_t files = 0;  // listed files in it
};

struct AreaListing {
    std::vector<AreaFolder> folders;  // in name order
    std::vector<AreaFile> files;      // in name order
    bool cut = false;                 // more entries than an area lists
};

// The most entries of a folder looked at, and folders walked by a search: a huge or deep tree
// costs a caller's process bounded memory and time.
constexpr size_t AREA_ENTRIES_MAX = 5000;
constexpr size_t SEARCH_FOLDERS_MAX = 2000;
constexpr size_t AREA_DEPTH_MAX = 16;

// The descriptions of a FILES.BBS: a name at the start of a line, then its description; a line
// that begins with a space, a tab, '|' or '+' goes on with the description before; ';' begins a
// comment. Names are matched case-blind. The text is UTF-8 (a '?' stands for what is not).
[[nodiscard]] std::map<std::string, std::string> parse_files_bbs(std::string_view text);
// The descriptions of a DESCRIPT.ION: a name (in double quotes when it has spaces), a space and
// the description, cut at a 0x04 (4DOS's own data after it).
[[nodiscard]] std::map<std::string, std::string> parse_descript_ion(std::string_view text);
// The key descriptions are matched under.
[[nodiscard]] std::string name_key(std::string_view name);
// Whether a name on the disk may be shown and opened: no control byte, not a dot file, no '/'.
[[nodiscard]] bool listable_name(std::string_view name);

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; where the kernel lacks it, a walk that
// opens each component with O_NOFOLLOW. -1 with errno.
[[nodiscard]] int open_beneath(int dir_fd, const std::string& relative, int flags);

class FileArea {
public:
    FileArea() = default;
    ~FileArea();
    FileArea(const FileArea&) = delete;
    FileArea& operator=(const FileArea&) = delete;

    // DIR, and a folder (may be empty) whose files callers do not see: empty, or why not.
    [[nodiscard]] std::string open(const std::string& dir, const std::string& hidden);
    // The area's folders and files; false with errno when the area cannot be opened.
    [[nodiscard]] bool list(const AreaPath& area, AreaListing& out) const;
    // One listed file opened for reading, its descriptor (-1 with errno when it is no longer a
    // regular file beneath DIR).
    [[nodiscard]] int open_file(const AreaPath& area, const AreaFile& file) const;
    // Every area from the top, each with its listing, in order, until visit returns false.
    void walk(const std::function<bool(const AreaPath&, const AreaListing&)>& visit) const;

private:
    [[nodiscard]] int open_area(const AreaPath& area) const;
    [[nodiscard]] bool hidden(const struct stat& st) const;

    int root_fd_ = -1;
    bool hide_ = false;
    dev_t hidden_dev_ = 0;
    ino_t hidden_ino_ = 0;
};

// The area's path as the caller reads it: "/" or "/GAMES/PC98".
[[nodiscard]] std::string area_label(const AreaPath& area);

}  // namespace kovhost
