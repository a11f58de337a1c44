// The message catalog: every text kov shows is looked up through GNU gettext (domain "kov") at the
// site that shows it, marked _("..."); N_("...") marks a text kept in a table and looked up where
// it is shown. The Japanese texts in the source are the msgids and what the C locale shows;
// po/ holds the catalogs. Lookups return UTF-8 whatever the locale's charset, so they pass the
// console's charset edge like the source texts. Protocol texts are never marked.
#pragma once

#include <libintl.h>

#define _(text) dgettext(KOV_TEXT_DOMAIN, text)
#define N_(text) text

constexpr const char* KOV_TEXT_DOMAIN = "kov";

// Japanese, the source's own language: under a Japanese locale (ja_*) and under C and POSIX, as
// gettext shows the msgids without a catalog. English under every other named locale, whether
// or not a catalog exists for it: a German or French user reads English far better than
// Japanese. LANGUAGE (a list such as "de:ja") comes first, except under C or POSIX, where
// gettext ignores it; its first entry that is ja, en, C or POSIX decides, and a list of other
// languages alone gives English.
enum class MessageLanguage { japanese, english };

// `language` is LANGUAGE, `locale` the first of LC_ALL, LC_MESSAGES and LANG that is set; either
// may be null or empty (unset).
[[nodiscard]] MessageLanguage message_language(const char* language, const char* locale);

// The language from the environment (message_language), the catalog bound and gettext set to
// show that language: the catalog beside the binary (BIN/../share/locale, the build tree's own
// and an installed tree's; BIN/../../share/locale for the tools of the build tree), else the
// installed one. LANGUAGE is set to the language chosen, so that a kov started by kovterm
// speaks as kovterm does. Once at start, before the first message.
void messages_open();
