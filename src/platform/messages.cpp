#include "platform/messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#ifndef KOV_LOCALEDIR
#define KOV_LOCALEDIR "/usr/share/locale"
#endif

namespace {

bool set(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// The locale name the environment gives the messages, as setlocale reads it.
const char* messages_locale_name() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (set(value)) return value;
    }
    return nullptr;
}

// C and POSIX exactly: gettext ignores LANGUAGE under them (C.UTF-8 is not one of them).
bool plain_c(std::string_view name) {
    return name == "C" || name == "POSIX";
}

// C, POSIX and C.UTF-8 (C.utf8, C.anything): the program's own language.
bool c_family(std::string_view name) {
    return plain_c(name) || name.starts_with("C.");
}

bool language_is(std::string_view name, std::string_view language) {
    return name.starts_with(language) &&
           (name.size() == language.size() || name[language.size()] == '_' ||
            name[language.size()] == '.' || name[language.size()] == '@');
}

// BIN/../share/locale when the binary's own tree has one: the build tree and any installed
// prefix (a staged DESTDIR too) find their catalogs without knowing where they were put. The
// tools of the build tree stand one folder deeper (tools/kovterm/kovterm).
std::string catalog_dir() {
    std::array<char, 4096> exe{};
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n > 0) {
        std::string bin(exe.data(), static_cast<size_t>(n));
        bin.erase(bin.find_last_of('/') + 1);
        for (const char* up : {"../share/locale", "../../share/locale"}) {
            const std::string dir = bin + up;
            struct stat st {};
            if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
        }
    }
    return KOV_LOCALEDIR;
}

}  // namespace

MessageLanguage message_language(const char* language, const char* locale) {
    const std::string_view name = set(locale) ? locale : "C";
    if (set(language) && !plain_c(name)) {
        std::string_view list = language;
        while (!list.empty()) {
            const size_t colon = list.find(':');
            const std::string_view entry = list.substr(0, colon);
            if (language_is(entry, "ja") || plain_c(entry)) return MessageLanguage::japanese;
            if (language_is(entry, "en")) return MessageLanguage::english;
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
        return MessageLanguage::english;
    }
    if (c_family(name) || language_is(name, "ja")) return MessageLanguage::japanese;
    return MessageLanguage::english;
}

void messages_open() {
    const char* locale = messages_locale_name();
    const char* language = std::getenv("LANGUAGE");
    const MessageLanguage chosen = message_language(language, locale);
    const char* in_force = std::setlocale(LC_MESSAGES, "");
    if (chosen == MessageLanguage::english) {
        // gettext shows a catalog only through a locale that is not C or POSIX, and the one
        // named need not be installed (a fresh machine often has only C.UTF-8): then C.UTF-8
        // carries LANGUAGE.
        if (in_force == nullptr || plain_c(in_force)) {
            if (std::setlocale(LC_MESSAGES, "C.UTF-8") == nullptr)
                (void)std::setlocale(LC_MESSAGES, "C");
        }
        (void)setenv("LANGUAGE", "en", 1);
    } else {
        // The msgids: no later entry of LANGUAGE may bring a catalog in.
        if (set(language)) (void)setenv("LANGUAGE", "ja", 1);
        if (in_force == nullptr) (void)std::setlocale(LC_MESSAGES, "C");
    }
    (void)bindtextdomain(KOV_TEXT_DOMAIN, catalog_dir().c_str());
    (void)bind_textdomain_codeset(KOV_TEXT_DOMAIN, "UTF-8");
    // The system's reasons (strerror) follow the language too, and reach the console as UTF-8.
    (void)bind_textdomain_codeset("libc", "UTF-8");
}
