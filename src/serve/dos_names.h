// The names files are offered under. A DOS or PC-98 agent stores 8.3 names only, so a name
// becomes one: upper case, the characters DOS takes (a two-byte code page 932 character kept
// whole), and a name that is too long, carries other characters or clashes with one offered
// before is shortened to six characters, '~' and a number (LONGNA~1.TXT), its extension to
// three. A device name of DOS (CON, NUL, COM1 ...) is shortened too. The names come in code page
// 932 and stay in it; each name is unique within a run.
#pragma once

#include <set>
#include <string>

namespace kovhost {

class DosNames {
public:
    explicit DosNames(bool long_names) : long_names_(long_names) {}
    // The name for a file whose last path component is `cp932` (code page 932 bytes).
    [[nodiscard]] std::string name_for(const std::string& cp932);

private:
    bool long_names_;
    std::set<std::string> used_;
};

// The last component of a path.
[[nodiscard]] std::string base_name(const std::string& path);

}  // namespace kovhost
