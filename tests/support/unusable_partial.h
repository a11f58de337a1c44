// Partial files that a resume cannot use, for the unit and end-to-end tests alike: two that can
// be read but not appended to, two that exist but cannot be read. Root reads and writes a file
// whatever its mode, so each pair has one kind that stops root too: a kernel file that takes no
// writes from anyone, and a socket, whose name opens for nobody.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

namespace test_support {

enum class Unusable { read_only_file, kernel_file, write_only_file, socket };

inline const char* name_of(Unusable u) {
    switch (u) {
        case Unusable::read_only_file:
            return "read_only_file";
        case Unusable::kernel_file:
            return "kernel_file";
        case Unusable::write_only_file:
            return "write_only_file";
        case Unusable::socket:
            return "socket";
    }
    return "?";
}

inline void PrintTo(Unusable u, std::ostream* os) {
    *os << name_of(u);
}

// Makes `path` a partial file of that kind, `bytes` its contents where it has its own. Returns
// an empty text, or why it cannot be made here (the test then skips).
inline std::string make_unusable(Unusable u, const std::string& path, const std::string& bytes) {
    const bool root = geteuid() == 0;
    switch (u) {
        case Unusable::read_only_file:
        case Unusable::write_only_file: {
            if (root)
                return "root reads and writes every file; the kernel_file and socket cases run";
            std::ofstream(path, std::ios::binary) << bytes;
            if (chmod(path.c_str(), u == Unusable::read_only_file ? 0444 : 0200) != 0) {
                return "cannot set the mode";
            }
            break;
        }
        case Unusable::kernel_file:
            if (symlink("/proc/sys/kernel/ostype", path.c_str()) != 0) return "no kernel file";
            break;
        case Unusable::socket: {
            sockaddr_un addr{};
            if (path.size() >= sizeof addr.sun_path) return "the path is too long for a socket";
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0) return "no socket";
            const bool bound = bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
            close(s);
            if (!bound) return "cannot bind the socket";
            break;
        }
    }
    const bool cannot_append = u == Unusable::read_only_file || u == Unusable::kernel_file;
    const int probe = open(path.c_str(), cannot_append ? O_WRONLY | O_APPEND : O_RDONLY);
    if (probe >= 0) {
        close(probe);
        return path + (cannot_append ? " opens for appending here" : " opens for reading here");
    }
    return {};
}

}  // namespace test_support
