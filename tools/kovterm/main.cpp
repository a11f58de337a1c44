/*
 * Opens the message catalog before parsing, because parse errors and the usage text are looked up
 * in it; help and version print to standard output and return 0, a bad command line returns 1, and
 * otherwise the terminal's exit code is returned.
 */
#include <clocale>
#include <cstdio>

#include "options.h"
#include "platform/messages.h"
#include "terminal.h"

#ifndef KOV_VERSION
#define KOV_VERSION "0"
#endif

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    // kov's catalog and kov's choice of language: one screen, one language.
    messages_open();
    TermOptions o;
    const std::string why = parse_term_options(argc, argv, o);
    if (o.help) {
        std::fputs(term_usage().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::fputs("kovterm " KOV_VERSION "\n", stdout);
        return 0;
    }
    if (!why.empty()) {
        std::fprintf(stderr, "kovterm: %s\n%s", why.c_str(), term_usage().c_str());
        return 1;
    }
    return run_terminal(o);
}
