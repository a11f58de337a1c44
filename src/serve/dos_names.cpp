#include "serve/dos_names.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/charset.h"

namespace kovhost {

namespace {

// The characters DOS takes in a name, besides letters, digits and bytes from 0x80 on.
bool dos_punctuation(uint8_t c) {
    return c != 0 && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// A name's characters: one byte, or a lead byte of code page 932 and the byte after it.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (cp932_lead_byte(c) && i + 1 < s.size()) {
            out.push_back(s.substr(i, 2));
            ++i;
        } else {
            out.push_back(s.substr(i, 1));
        }
    }
    return out;
}

// The part in DOS's characters: letters upper case, spaces and dots dropped, others '_'. lossy
// tells whether more than the case changed.
std::string dos_part(const std::vector<std::string>& chars, bool& lossy) {
    std::string out;
    for (const std::string& ch : chars) {
        if (ch.size() == 2) {
            out += ch;
            continue;
        }
        const auto c = static_cast<uint8_t>(ch[0]);
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || dos_punctuation(c) ||
                   (c >= 0xB0 && c <= 0xDF)) {
            // Half-width katakana from 0xB0 on; those below it an agent takes for lead bytes.
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' || c == '.') {
            lossy = true;
        } else {
            out.push_back('_');
            lossy = true;
        }
    }
    return out;
}

// At most `limit` bytes of a part, a two-byte character kept whole or left out.
std::string cut(const std::string& part, size_t limit) {
    std::string out;
    for (const std::string& ch : characters(part)) {
        if (out.size() + ch.size() > limit) break;
        out += ch;
    }
    return out;
}

bool device_name(const std::string& base) {
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    for (const char* d : devices) {
        if (base == d) return true;
    }
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace

std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DosNames::name_for(const std::string& cp932) {
    if (long_names_) {
        used_.insert(cp932);
        return cp932;
    }
    std::vector<std::string> chars = characters(cp932);
    bool lossy = false;
    // Leading dots and spaces go (".profile" is PROFILE); the last dot after them parts the
    // extension.
    size_t first = 0;
    while (first < chars.size() && (chars[first] == "." || chars[first] == " ")) {
        ++first;
        lossy = true;
    }
    size_t dot = chars.size();
    for (size_t i = chars.size(); i > first; --i) {
        if (chars[i - 1] == ".") {
            dot = i - 1;
            break;
        }
    }
    const std::vector<std::string> base_chars(chars.begin() + static_cast<long>(first),
                                              chars.begin() + static_cast<long>(dot));
    const std::vector<std::string> ext_chars(
        dot < chars.size() ? chars.begin() + static_cast<long>(dot) + 1 : chars.end(), chars.end());
    std::string base = dos_part(base_chars, lossy);
    std::string ext = dos_part(ext_chars, lossy);
    if (base.empty()) {
        base = "_";
        lossy = true;
    }
    const std::string tail = ext.empty() ? "" : "." + cut(ext, 3);
    if (!lossy && base.size() <= 8 && ext.size() <= 3 && !device_name(base)) {
        const std::string name = base + tail;
        if (used_.insert(name).second) return name;
    }
    for (int n = 1;; ++n) {
        const std::string number = "~" + std::to_string(n);
        const std::string name = cut(base, 8 - number.size()) + number + tail;
        if (used_.insert(name).second) return name;
    }
}

}  // namespace kovhost
