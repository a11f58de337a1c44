#include "platform/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/console_sink.h"

namespace {

// "転送" (transfer) and half-width katakana "ｶ" in both encodings.
const std::string TENSOU_UTF8 = "\xE8\xBB\xA2\xE9\x80\x81";
const std::string TENSOU_CP932 = "\x93\x5D\x91\x97";
const std::string KA_HALF_UTF8 = "\xEF\xBD\xB6";
const std::string KA_HALF_CP932 = "\xB6";

TEST(TextEdge, Utf8ConsoleKeepsOurTextsAsTheyAre) {
    TextEdge e;
    EXPECT_TRUE(e.console_is_utf8());
    const std::string odd = "ok \xFF\xFE broken";  // not even UTF-8: passed through untouched
    EXPECT_EQ(e.to_console(odd), odd);
    EXPECT_EQ(e.to_console(TENSOU_UTF8), TENSOU_UTF8);
}

TEST(TextEdge, CountsTheCLocaleAsUtf8) {
    const char* names[] = {"C", "POSIX", "ANSI_X3.4-1968", "utf8", "UTF-8"};
    for (const char* n : names) {
        TextEdge e;
        e.set_console_charset(n);
        EXPECT_TRUE(e.console_is_utf8()) << n;
    }
    TextEdge sjis;
    sjis.set_console_charset("CP932");
    EXPECT_FALSE(sjis.console_is_utf8());
}

TEST(TextEdge, HostTextBecomesUtf8) {
    TextEdge e;
    EXPECT_EQ(e.host_to_console("A" + TENSOU_CP932 + KA_HALF_CP932 + "\r\n"),
              "A" + TENSOU_UTF8 + KA_HALF_UTF8 + "\r\n");
    EXPECT_EQ(e.host_to_console("\x5C"), "\\") << "CP932 keeps 0x5C a backslash";
}

TEST(TextEdge, ALeadByteAtTheEndWaitsForTheNextPiece) {
    TextEdge e;
    EXPECT_EQ(e.host_to_console("x\x93"), "x");
    EXPECT_EQ(e.host_to_console("\x5D\x91"), "\xE8\xBB\xA2");
    EXPECT_EQ(e.host_to_console("\x97"), "\xE9\x80\x81");
    EXPECT_EQ(e.host_to_console("\x93\x5D"), "\xE8\xBB\xA2") << "a trail byte is not held";
}

TEST(TextEdge, BadBytesBecomeAQuestionMarkAndTheRestSurvives) {
    TextEdge e;
    // 0x80 and 0xFF are no characters of code page 932; 0x81 0x20 is a lead byte without a trail.
    EXPECT_EQ(e.host_to_console("a\x80"
                                "b\xFF"
                                "c"),
              "a?b?c");
    EXPECT_EQ(e.host_to_console("\x81 z"), "? z");
    EXPECT_EQ(e.host_to_local("name\x81"), "name?") << "no holding back for names";
    EXPECT_EQ(e.local_to_host("a\xFF"
                              "b"),
              "a?b");
    EXPECT_EQ(e.local_to_host("\xF0\x9F\x98\x80z"), "?z") << "an emoji has no code page 932 form";
}

TEST(TextEdge, NamesGoBothWays) {
    TextEdge e;
    EXPECT_EQ(e.host_to_local(TENSOU_CP932 + ".TXT"), TENSOU_UTF8 + ".TXT");
    EXPECT_EQ(e.local_to_host(TENSOU_UTF8 + ".TXT"), TENSOU_CP932 + ".TXT");
}

TEST(TextEdge, ShiftJisConsoleGetsOurTextsConverted) {
    TextEdge e;
    e.set_console_charset("CP932");
    EXPECT_EQ(e.to_console(TENSOU_UTF8 + "\n"), TENSOU_CP932 + "\n");
    EXPECT_EQ(e.host_to_console(TENSOU_CP932), TENSOU_CP932);
    EXPECT_EQ(e.to_console("\xE2\x82\xAC"), "?") << "the euro sign is no CP932 character";
}

TEST(TextEdge, EucJpConsole) {
    TextEdge e;
    e.set_console_charset("EUC-JP");
    EXPECT_EQ(e.to_console(TENSOU_UTF8), "\xC5\xBE\xC1\xF7");
    EXPECT_EQ(e.host_to_console(TENSOU_CP932), "\xC5\xBE\xC1\xF7");
}

TEST(TextEdge, KovcharsetOverridesTheLocale) {
    setenv("KOVCHARSET", "CP932", 1);
    TextEdge e;
    e.configure_from_environment();
    unsetenv("KOVCHARSET");
    EXPECT_FALSE(e.console_is_utf8());
    EXPECT_EQ(e.to_console(TENSOU_UTF8), TENSOU_CP932);
}

TEST(TextEdge, AnUnknownCharsetFallsBackToUtf8) {
    TextEdge e;
    e.set_console_charset("NO-SUCH-CHARSET-42");
    EXPECT_TRUE(e.console_is_utf8());
    EXPECT_EQ(e.host_to_console(TENSOU_CP932), TENSOU_UTF8);
}

TEST(TextEdge, ACharsetThatDoesNotKeepAsciiFallsBackToUtf8) {
    // Wide, ASCII-shifting, announcing and EBCDIC charsets: a line feed written as one byte, or
    // a log cut at a NUL, would break them.
    for (const char* n : {"UTF-16", "UCS-4", "UTF-7", "ISO-2022-KR", "IBM037"}) {
        TextEdge e;
        e.set_console_charset(n);
        EXPECT_TRUE(e.console_is_utf8()) << n;
        EXPECT_EQ(e.to_console("abc+\n"), "abc+\n") << n;
        EXPECT_EQ(e.host_to_console("A" + TENSOU_CP932), "A" + TENSOU_UTF8) << n;
    }
    TextEdge jis;
    jis.set_console_charset("ISO-2022-JP");
    EXPECT_FALSE(jis.console_is_utf8()) << "ASCII stays ASCII outside its two-byte mode";
}

TEST(TextEdge, AQuestionMarkInAStatefulCharsetIsWrittenInItsInitialState) {
    TextEdge e;
    e.set_console_charset("ISO-2022-JP");
    // Two kanji around a byte that is no character: each kanji in its own two-byte run.
    const std::string tensou_jis = "\x1B$BE>\x1B(B";
    EXPECT_EQ(e.host_to_console(TENSOU_CP932.substr(0, 2) + "\x80" + TENSOU_CP932.substr(0, 2)),
              tensou_jis + "?" + tensou_jis);
    EXPECT_EQ(e.to_console(TENSOU_UTF8.substr(0, 3) + "\xE2\x82\xAC"), tensou_jis + "?")
        << "the euro sign has no JIS form";
}

TEST(TextEdge, AnIgnoringCharsetDropsWhatItCannotShowAndReadsNoFurther) {
    // iconv has skipped the bad bytes and reports them at the end of the text.
    TextEdge e;
    e.set_console_charset("CP932//IGNORE");
    EXPECT_FALSE(e.console_is_utf8());
    EXPECT_EQ(e.to_console("a\xBB"
                           "b"),
              "ab");
    EXPECT_EQ(e.host_to_console("a\x80"
                                "b"),
              "ab");
}

TEST(TextEdge, ALetterHeldForItsMarksThatCodePage932LacksIsAQuestionMark) {
    // CP1255 holds a Hebrew letter back until it knows whether marks follow.
    TextEdge e;
    e.set_console_charset("CP1255");
    EXPECT_EQ(e.local_to_host("ab\xF2"), "ab?");
    EXPECT_EQ(e.local_to_host("cd"), "cd") << "the next name is not spoilt by it";
}

}  // namespace

// A character the console's charset lacks becomes the closest one it has before '?': EUC-JP's
// own minus sign for CP932's full-width minus, ASCII for full-width ASCII and for what has no
// Japanese form at all.
TEST(TextEdge, TheClosestCharacterComesBeforeAQuestionMark) {
    struct Row {
        const char* charset;
        std::string utf8;   // our text
        std::string shown;  // on the console
    };
    const Row rows[] = {
        {"EUC-JP",
         "\xEF\xBC\x8D"
         "KOV\xEF\xBC\x8D",
         "\xA1\xDD"
         "KOV\xA1\xDD"},                         // －KOV－
        {"EUC-JP", "\xE2\x88\xA5", "\xA1\xC2"},  // ∥ as ‖
        {"CP932", "\xE2\x88\x92", "\x81\x7C"},   // − as －
        {"ISO-8859-1",
         "\xEF\xBC\x8D"
         "KOV\xEF\xBC\x8D",
         "-KOV-"},
        {"ISO-8859-1", "\xEF\xBC\x88\xEF\xBC\x8F\xEF\xBC\x89", "(/)"},  // （／）
        {"ISO-8859-1", "\xE3\x80\x81\xE3\x80\x82", ",."},               // 、。
        {"ISO-8859-1", TENSOU_UTF8, "??"},                              // nothing closer
        {"ISO-2022-JP",
         "\xEF\xBC\x8D"
         "a",
         "\x1B$B!]\x1B(Ba"},
    };
    for (const Row& r : rows) {
        TextEdge e;
        ASSERT_TRUE(e.set_console_charset(r.charset)) << r.charset;
        EXPECT_EQ(e.to_console(r.utf8), r.shown) << r.charset << ' ' << r.utf8;
    }
    // The host's text too: code page 932's parallel sign (U+2225) on an EUC-JP console.
    TextEdge e;
    ASSERT_TRUE(e.set_console_charset("EUC-JP"));
    EXPECT_EQ(e.host_to_console("\x81\x61"
                                "a"),
              "\xA1\xC2"
              "a");
    ASSERT_TRUE(e.set_console_charset("ISO-2022-JP"));
    EXPECT_EQ(e.host_to_console("\x81\x60"
                                "a"),
              "\x1B$B!A\x1B(Ba");
}

// A KOVCHARSET that cannot be the console's is remembered for the one message that says so;
// the locale's charset is never reported.
TEST(TextEdge, ARefusedKovcharsetIsRemembered) {
    struct Row {
        const char* value;
        const char* refused;
    };
    for (const Row& r :
         {Row{"bogus", "bogus"}, Row{"UTF-16", "UTF-16"}, Row{"EUC-JP", ""}, Row{"utf8", ""}}) {
        setenv("KOVCHARSET", r.value, 1);
        TextEdge e;
        e.configure_from_environment();
        unsetenv("KOVCHARSET");
        EXPECT_EQ(e.refused_charset(), r.refused) << r.value;
    }
}

// A field from the host reaches the screen with its control bytes in caret form, never raw; the
// rest, code page 932's two-byte characters included, as it is.
TEST(VisibleControls, ControlBytesAndDelInCaretForm) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"E\x1b[31mX.TXT", "E^[[31mX.TXT"},
        {std::string("\0\x01\x1f", 3), "^@^A^_"},
        {"\x7f", "^?"},
        {"\r\n\t\a\b", "^M^J^I^G^H"},
        {"plain ~ text", "plain ~ text"},
        {"\x88\x9f\x83\x5c\x80\xff", "\x88\x9f\x83\x5c\x80\xff"},
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(visible_controls(r.in), r.out) << r.in;
}
