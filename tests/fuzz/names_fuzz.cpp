// Host file names into local paths. Whatever the host sends, the local path stays inside the
// download directory (or the current one): nothing after the directory begins with '/', no
// component is "..", and a name that cannot be used becomes TMP<n>.$$$ in the current
// directory. The 8.3 conversion on its own keeps to its buffer and its 255 characters.
//
// Input: one settings byte, then names separated by NUL, built one after the other.
//   0: bits 0-2 the directory of option d (none, relative, with '/', absolute, nested, a
//      two-byte character with 0x5C as second byte, ".", 255 characters: ignored), bit 3 also
//      the same names as the user's (a local path as written)
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_paths.h"
#include "fuzz_support.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

const std::string LONG_DIRECTORY(255, 'd');
const char* const DIRECTORIES[8] = {
    nullptr, "dl", "dl/", "/tmp/kov_fuzz_dl", "a/b/c/", "\x95\x5C", ".", LONG_DIRECTORY.c_str(),
};

void check_conversion(const std::string& name) {
    char buffer[NAME_LIMIT + 1];
    std::memset(buffer, 0x55, sizeof buffer);
    const int16_t n = convert_dos_name(name.c_str(), buffer, 0);
    if (n < 0) return;
    FUZZ_CHECK(n > 0 && n <= NAME_LIMIT - 1);
    FUZZ_CHECK(buffer[n] == '\0');
    FUZZ_CHECK(std::strlen(buffer) == static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t settings = in.take();
    const char* directory = DIRECTORIES[settings & 7];
    const bool also_user = (settings & 8) != 0;

    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    m.set_keyboard(false);
    Agent& a = rig.a;
    a.transfer.settings.directory = directory;
    const std::string prefix = fuzz::prefix_of(directory);

    const std::string_view rest(reinterpret_cast<const char*>(in.rest()), in.rest_size());
    size_t start = 0;
    for (int count = 0; count < 16 && start <= rest.size(); ++count) {
        size_t end = rest.find('\0', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string name(rest.substr(start, end - start));
        start = end + 1;

        check_conversion(name);
        FUZZ_CHECK(build_local_path(a.transfer, name.c_str(), NameOrigin::host) >= 0);
        fuzz::check_host_path(a.transfer.names.local_path.path.get(), prefix);
        if (also_user) {
            FUZZ_CHECK(build_local_path(a.transfer, name.c_str(), NameOrigin::user) >= 0);
            FUZZ_CHECK(a.transfer.names.local_path.path != nullptr);
        }
    }
    return 0;
}
