// Which language the environment gives: a table of LANGUAGE and the locale name, as the rule in
// platform/messages.h states it. The whole programs are run under the same settings in
// tests/e2e/language_test.cpp.
#include "platform/messages.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageLanguage, JapaneseUnderJapaneseAndCLocalesEnglishUnderEveryOtherOne) {
    struct Row {
        const char* language;
        const char* locale;
        MessageLanguage expected;
    };
    constexpr MessageLanguage JA = MessageLanguage::japanese;
    constexpr MessageLanguage EN = MessageLanguage::english;
    const Row rows[] = {
        {nullptr, nullptr, JA},  // nothing set is the C locale
        {nullptr, "", JA},
        {nullptr, "C", JA},
        {nullptr, "POSIX", JA},
        {nullptr, "C.UTF-8", JA},
        {nullptr, "C.utf8", JA},
        {nullptr, "ja_JP.UTF-8", JA},
        {nullptr, "ja_JP.eucJP", JA},
        {nullptr, "ja", JA},
        {nullptr, "en_US.UTF-8", EN},
        {nullptr, "en_GB", EN},
        {nullptr, "de_DE.UTF-8", EN},  // no catalog: English, not the source's Japanese
        {nullptr, "fr_FR.UTF-8", EN},
        {nullptr, "pt_BR@latin", EN},
        {nullptr, "jam_JM", EN},  // Jamaican, not Japanese
        {"", "de_DE.UTF-8", EN},  // an empty LANGUAGE is none
        {"en", "C", JA},          // gettext ignores LANGUAGE under C and POSIX
        {"en", "POSIX", JA},
        {"en", nullptr, JA},
        {"en", "C.UTF-8", EN},  // ... but not under C.UTF-8
        {"en", "ja_JP.UTF-8", EN},
        {"ja", "en_US.UTF-8", JA},
        {"ja_JP", "de_DE.UTF-8", JA},
        {"de", "ja_JP.UTF-8", EN},  // a language without a catalog: English
        {"de:fr", "C.UTF-8", EN},
        {"de:ja", "en_US.UTF-8", JA},  // the first entry that is ja or en decides
        {"fr:en:ja", "ja_JP.UTF-8", EN},
        {"ja:en", "en_US.UTF-8", JA},
        {"C", "en_US.UTF-8", JA},  // C in the list: the msgids
    };
    for (const Row& r : rows) {
        EXPECT_EQ(message_language(r.language, r.locale), r.expected)
            << "LANGUAGE=" << (r.language != nullptr ? r.language : "(unset)")
            << " locale=" << (r.locale != nullptr ? r.locale : "(unset)");
    }
}

}  // namespace
