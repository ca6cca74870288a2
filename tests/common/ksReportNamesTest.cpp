#include "ksReportNames.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ksText.h"

TEST(ReportNames, WritesOutWhatIsNotUtf8AndTheControlCharacters)
{
    const struct {
        std::string Name;
        std::string Shown;
    } cases[] = {
        {"plain/a.txt", "plain/a.txt"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"}, // UTF-8 stays
        {"caf\xE9.txt", "caf\\xE9.txt"},        // the same letters in Latin-1
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"tab\tcr\rlf\n", "tab\\x09cr\\x0Dlf\\x0A"},
        {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7F"},
        {"\xC3", "\\xC3"},                   // cut sequence
        {"\xC0\xAF", "\\xC0\\xAF"},          // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"}, // surrogate
        {"back\\slash", "back\\slash"},      // a backslash that begins no code reads as itself
        {"C:\\Data\\r\xE9sum\xE9", "C:\\Data\\r\\xE9sum\\xE9"},
        {"caf\\xE9.txt", "caf\\\\xE9.txt"}, // the text of the Latin-1 name's form, as a name
        {"two\\\\back", "two\\\\\\back"},  // the first doubled, before the second
        {"\\\t", "\\\\\\x09"},             // doubled before a byte written out
        {"end\\", "end\\"},
        {"C:\\Other\\x.db", "C:\\Other\\x.db"}, // before an "x" that begins no code
        {"\\xe9", "\\xe9"},                     // lower-case digits are no code
        {"", ""},
    };
    std::set<std::string> shown;
    for (const auto& c : cases) {
        EXPECT_EQ(NameForReport(c.Name), c.Shown) << c.Name;
        EXPECT_TRUE(IsNameForReport(c.Shown)) << c.Shown;
        EXPECT_TRUE(IsValidUtf8(NameForReport(c.Name))) << c.Name;
        // No two names read alike.
        EXPECT_TRUE(shown.insert(c.Shown).second) << c.Shown;
    }
}

// A text a client sends in the shown form already is told from one that is not.
TEST(ReportNames, TellsTheShownFormFromOtherTexts)
{
    const struct {
        std::string Text;
        bool Shown;
    } cases[] = {
        {"tab\\x09name.txt", true},
        {"a\\\\b\\xE9", true},
        {"plain", true},
        {"tab\tname", false},         // a control byte
        {"caf\xE9", false},           // not UTF-8
        {"a\\b", true},              // a backslash that begins no code
        {"end\\", true},
        {"C:\\Other\\x.db", true},    // a backslash before an "x" that begins no code
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsNameForReport(c.Text), c.Shown) << c.Text;
    }
}
