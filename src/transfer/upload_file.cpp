/*
 * Corrects a local path that names no existing file, and judges whether a file's bytes are text.
 * match_case_blind folds the wanted name and each entry of its directory in the host's encoding,
 * and replaces t.names.local_path.path only when exactly one entry matches; its other ways out
 * leave the path as it was. file_is_text shares no state with it.
 */
#include "transfer/upload_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "transfer/transfer_context.h"

namespace {

// A DOS name's letters in upper case, but not the second byte of a two-byte character.
std::string dos_fold(std::string_view dos) {
    std::string folded(dos);
    for (size_t i = 0; i < folded.size(); ++i) {
        const auto c = static_cast<uint8_t>(folded[i]);
        // The second byte of a pair can have a letter's value: folding 0x83 0x61 to 0x83 0x41
        // would give another character.
        if (dos_lead_byte(c) && i + 1 < folded.size()) {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            folded[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
    return folded;
}

struct DirCloser {
    void operator()(DIR* d) const { (void)closedir(d); }
};

constexpr bool is_text_byte(uint8_t c) {
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0x1A;
}

}  // namespace

NameMatch match_case_blind(TransferContext& t) {
    const char* path = t.names.local_path.path.get();
    if (path == nullptr || t.names.temporary) return NameMatch::as_given;
    struct stat st {};
    // lstat does not follow links, so a symbolic link without a target still counts as a name that
    // is there.
    if (lstat(path, &st) == 0) return NameMatch::as_given;
    const std::string_view whole(path);
    const size_t slash = whole.rfind('/');
    // The slash stays in dir, so "a/b.txt" can become "a/" + "B.TXT"; without a slash "." is only
    // searched.
    const std::string dir =
        slash == std::string_view::npos ? "." : std::string(whole.substr(0, slash + 1));
    const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    TextEdge& edge = t.machine.text_edge();
    const std::string wanted = dos_fold(edge.local_to_host(name));
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return NameMatch::as_given;
    std::string found;
    int matches = 0;
    while (const dirent* e = readdir(d.get())) {
        const std::string_view entry(e->d_name);
        if (entry == "." || entry == "..") continue;
        if (dos_fold(edge.local_to_host(entry)) != wanted) continue;
        if (++matches > 1) return NameMatch::several;
        found = entry;
    }
    if (matches == 0) return NameMatch::as_given;
    const std::string chosen = (slash == std::string_view::npos ? "" : dir) + found;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[chosen.size() + 1]);
    if (!copy) return NameMatch::as_given;
    std::memcpy(copy.get(), chosen.c_str(), chosen.size() + 1);
    t.names.local_path.path = std::move(copy);
    return NameMatch::one;
}

bool file_is_text(const char* path) {
    std::FILE* f = open_for_reading(path);
    if (f == nullptr) return false;
    std::array<uint8_t, 4096> chunk{};
    bool text = true;
    for (size_t n = 0; text && (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;) {
        for (size_t i = 0; i < n && text; ++i) text = is_text_byte(chunk[i]);
    }
    // A read error ends the loop just as the end of the file does; only ferror tells them apart.
    // An empty file counts as text.
    text = text && std::ferror(f) == 0;
    std::fclose(f);
    return text;
}
