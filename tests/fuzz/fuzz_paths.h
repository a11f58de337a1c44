// What a local path built from a host's name must look like, for the entry points that build
// them: the directory's front and a relative rest with no ".." component, or a temporary name
// TMP<n>.$$$ in the current directory, with that directory in front. The rest is read as the
// file functions read it: up to its first NUL.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace fuzz {

// The front that build_local_path puts before a relative name.
inline std::string prefix_of(const char* directory) {
    if (directory == nullptr || std::strlen(directory) >= 255) return {};
    std::string p = directory;
    if (p.back() != '/') p += '/';
    return p;
}

inline bool is_temp_path(std::string_view path) {
    char cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        std::string front(cwd);
        if (front.back() != '/') front.push_back('/');
        if (path.substr(0, front.size()) != front) return false;
        path.remove_prefix(front.size());
    }
    constexpr std::string_view head = "TMP";
    constexpr std::string_view tail = ".$$$";
    if (path.size() <= head.size() + tail.size()) return false;
    if (path.substr(0, head.size()) != head) return false;
    if (path.substr(path.size() - tail.size()) != tail) return false;
    const std::string_view digits =
        path.substr(head.size(), path.size() - head.size() - tail.size());
    if (digits[0] == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

inline bool has_dotdot_component(std::string_view path) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// The path built from a host's name, as a C string, under the directory's front.
inline void check_host_path(const char* built, const std::string& prefix) {
    FUZZ_CHECK(built != nullptr);
    const std::string_view path = built;
    if (is_temp_path(path)) return;
    FUZZ_CHECK(path.substr(0, prefix.size()) == prefix);
    const std::string_view rest = path.substr(prefix.size());
    FUZZ_CHECK(!rest.empty());
    FUZZ_CHECK(rest[0] != '/');
    FUZZ_CHECK(!has_dotdot_component(rest));
}

}  // namespace fuzz
