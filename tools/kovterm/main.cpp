/*
 * Settles LC_CTYPE from the environment, then lets the parsed options choose between the help, a
 * usage error and the session's own exit code.
 */
#include <clocale>
#include <cstdio>

#include "options.h"
#include "terminal.h"

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    TermOptions o;
    const std::string why = parse_term_options(argc, argv, o);
    if (o.help) {
        std::fputs(term_usage(), stdout);
        return 0;
    }
    if (!why.empty()) {
        std::fprintf(stderr, "kovterm: %s\n%s", why.c_str(), term_usage());
        return 1;
    }
    return run_terminal(o);
}
