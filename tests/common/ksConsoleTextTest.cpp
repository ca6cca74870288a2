// Text for the terminal in its locale's set: a UTF-8 terminal gets the server's Latin-1 texts
// converted and UTF-8 lines as they are; a Latin-1 terminal gets Latin-1 bytes, UTF-8 lines
// turned back; the C locale, which names no set, is taken for UTF-8.

#include <gtest/gtest.h>

#include "ksConsoleText.h"

TEST(TKsConsoleTextTest, EachTerminalSetGetsItsOwnBytes)
{
    const std::string latin1 = "Zo\xE9 M\xFCller";
    const std::string utf8 = "Zo\xC3\xA9 M\xC3\xBCller";
    struct TCase {
        const char* Codeset;
        std::string Text;
        std::string Expected;
    };
    const TCase cases[] = {
        {"UTF-8", latin1, utf8},
        {"utf8", utf8, utf8},
        {"ANSI_X3.4-1968", latin1, utf8},
        {"ISO-8859-1", latin1, latin1},
        {"ISO-8859-15", utf8, latin1},
        // What Latin-1 cannot show becomes "?", one for each character.
        {"ISO-8859-1",
         "a\xE2\x82\xAC"
         "b\xF0\x9F\x98\x80"
         "c",
         "a?b?c"},
    };
    for (const TCase& test : cases) {
        EXPECT_EQ(ConsoleText(test.Text, ConsoleCharsetOfCodeset(test.Codeset)), test.Expected) << test.Codeset;
    }
}
