// A check method in test output: its wire number and name.
#pragma once

#include <ostream>

#include "codec/check.h"

inline const char* check_method_name(CheckMethod m) {
    switch (m) {
        case CheckMethod::checksum:
            return "checksum";
        case CheckMethod::crc16:
            return "crc16";
        case CheckMethod::fcs16:
            return "fcs16";
        case CheckMethod::crc32:
            return "crc32";
    }
    return "unknown";
}

inline std::ostream& operator<<(std::ostream& os, CheckMethod m) {
    return os << check_method_number(m) << " (" << check_method_name(m) << ")";
}
