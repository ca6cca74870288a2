#include "ksReportNames.h"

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
        {"back\\slash", "back\\slash"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameForReport(c.Name), c.Shown) << c.Name;
        // What is already shown so comes back unchanged.
        EXPECT_EQ(NameForReport(c.Shown), c.Shown) << c.Shown;
        EXPECT_TRUE(IsValidUtf8(NameForReport(c.Name))) << c.Name;
    }
}
