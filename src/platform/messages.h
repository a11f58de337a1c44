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

// The language from the locale, and the catalog bound: the one beside the binary
// (BIN/../share/locale, which is the build tree's own and an installed tree's), else the
// installed one. Once at start, before the first message.
void messages_open();
