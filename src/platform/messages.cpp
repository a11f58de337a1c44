#include "platform/messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <string>

#ifndef KOV_LOCALEDIR
#define KOV_LOCALEDIR "/usr/share/locale"
#endif

namespace {

// The locale name the environment gives the messages, as setlocale reads it.
const char* messages_locale_name() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

// BIN/../share/locale when the binary's own tree has one: the build tree and any installed
// prefix (a staged DESTDIR too) find their catalogs without knowing where they were put.
std::string catalog_dir() {
    std::array<char, 4096> exe{};
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n > 0) {
        std::string dir(exe.data(), static_cast<size_t>(n));
        dir.erase(dir.find_last_of('/') + 1);
        dir += "../share/locale";
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
    return KOV_LOCALEDIR;
}

}  // namespace

void messages_open() {
    if (std::setlocale(LC_MESSAGES, "") == nullptr) {
        // The locale named is not installed (a fresh machine often has only C.UTF-8): gettext
        // would take it for C and show Japanese to someone who asked for English. The language
        // of the name still counts, as LANGUAGE does, and LANGUAGE itself still comes first.
        const char* name = messages_locale_name();
        const char* language = std::getenv("LANGUAGE");
        if (name != nullptr && (language == nullptr || language[0] == '\0')) {
            (void)setenv("LANGUAGE", name, 1);
        }
        if (std::setlocale(LC_MESSAGES, "C.UTF-8") == nullptr)
            (void)std::setlocale(LC_MESSAGES, "C");
    }
    (void)bindtextdomain(KOV_TEXT_DOMAIN, catalog_dir().c_str());
    (void)bind_textdomain_codeset(KOV_TEXT_DOMAIN, "UTF-8");
    // The system's reasons (strerror) follow the language too, and reach the console as UTF-8.
    (void)bind_textdomain_codeset("libc", "UTF-8");
}
