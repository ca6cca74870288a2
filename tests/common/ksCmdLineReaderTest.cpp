/*
 * Checks the reading of a command line into an ordered list of name and value pairs, the lookups
 * made on that list, and the package banner. A process's arguments take one step more:
 * JoinCommandLine makes them a single string, quoting where needed, and TKsCmdLineReader splits
 * that string again, so the two have to agree on the quotes.
 */
#include <gtest/gtest.h>

#include "ksCmdLineReader.h"
#include "ksPackageBanner.h"
#include "productinfo.h"

namespace {

using TEntries = std::vector<std::pair<std::string, std::string>>;

// A command line and the pairs expected from it, in order; a switch given without a value has an
// empty one.
struct TParseCase {
    const char* Text;
    TEntries Entries;
};

// Names the case by its command line, so a test's name is the same from one run to the next
// (gtest would otherwise print the case's bytes, addresses included).
void PrintTo(const TParseCase& Case, std::ostream* Out)
{
    *Out << ::testing::PrintToString(std::string(Case.Text));
}

class TKsCmdLineParseTest : public ::testing::TestWithParam<TParseCase> {};

TEST_P(TKsCmdLineParseTest, GivesTheSwitchesInOrder)
{
    const TKsCmdLineReader reader(GetParam().Text);
    EXPECT_EQ(reader.Switches(), GetParam().Entries) << GetParam().Text;
}

// The first colon ends the name, and a later one outside quotes is dropped: "-path:C:\Program
// Files\x" gives "C\Program", then a switch "Files\x", so such a path needs quotes. A word without
// a dash is a switch as well, the program's own path included. Blanks separate, a tab does not,
// and a lone "-", "/" or value without a name gives nothing. Repeated switches are all kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, TKsCmdLineParseTest,
    ::testing::Values(TParseCase{"", {}}, TParseCase{"-Port:1985 /user:admin", {{"Port", "1985"}, {"user", "admin"}}},
                      TParseCase{"-login", {{"login", ""}}},
                      TParseCase{"-path:\"C:\\Program Files\\x\"", {{"path", "C:\\Program Files\\x"}}},
                      TParseCase{"-path:C:\\Program Files\\x", {{"path", "C\\Program"}, {"Files\\x", ""}}},
                      TParseCase{"-file:C:\\data", {{"file", "C\\data"}}}, TParseCase{"-a:b=c", {{"a", "b=c"}}},
                      TParseCase{"-stop /stop --stop stop -a-b",
                                 {{"stop", ""}, {"stop", ""}, {"stop", ""}, {"stop", ""}, {"a-b", ""}}},
                      TParseCase{"- / :lonevalue", {}}, TParseCase{"-x:1  -y:2", {{"x", "1"}, {"y", "2"}}},
                      TParseCase{"-t:a\tb", {{"t", "a\tb"}}},
                      TParseCase{"/usr/bin/vaultrun -loglevel:4", {{"usr/bin/vaultrun", ""}, {"loglevel", "4"}}}));

TEST(TKsCmdLineReaderTest, NamesIgnoreCaseAndTheFirstOfTwoWins)
{
    const TKsCmdLineReader reader("-Port:1985 -port:2000 -login");
    EXPECT_TRUE(reader.HasSwitch("PORT"));
    EXPECT_EQ(reader.GetValue("PORT"), "1985");
    EXPECT_EQ(reader.GetValueDef("absent", "dflt"), "dflt");
    // The default stands in for an absent switch only: "-login" is present, so its empty value is
    // returned.
    EXPECT_EQ(reader.GetValueDef("login", "dflt"), "");
    EXPECT_FALSE(reader.HasSwitch("absent"));
    EXPECT_EQ(reader.GetValue("absent"), "");
}

TEST(TKsCmdLineReaderTest, IntegerValues)
{
    // A value that is not a number, an empty one and an absent switch all give the default. The
    // dash after the colon in "-d:-7" belongs to the value.
    const TKsCmdLineReader reader("-a:4 -b:x -c -d:-7");
    EXPECT_EQ(reader.GetIntValue("a", 1), 4);
    EXPECT_EQ(reader.GetIntValue("b", 1), 1);
    EXPECT_EQ(reader.GetIntValue("c", 1), 1);
    EXPECT_EQ(reader.GetIntValue("d", 1), -7);
    EXPECT_EQ(reader.GetIntValue("e", 9), 9);
}

TEST(TKsCmdLineReaderTest, ProcessArgumentsWithBlanksStayWhole)
{
    const char* argv[] = {"/opt/vault/vaultrun", "-path:/srv/my backups", "-loglevel:3"};
    const std::string text = JoinCommandLine(3, argv);
    // The quotes go around the value, after the colon, and only where there is a blank.
    EXPECT_EQ(text, "/opt/vault/vaultrun -path:\"/srv/my backups\" -loglevel:3");
    const TKsCmdLineReader reader(text);
    EXPECT_EQ(reader.GetValue("path"), "/srv/my backups");
    EXPECT_EQ(reader.GetIntValue("loglevel", 1), 3);
}

TEST(TKsPackageBannerTest, TwoLinesWithTheBlankBeforeTheLineBreak)
{
    char name[256];
    char platform[256];
    char copyright[256];
    ksbGetPackageName(name, 255);
    ksbGetCurrentPlatform(platform, 255);
    ksbGetPackageCopyright(copyright, 255);
    EXPECT_EQ(QueryPackageBanner(), std::string(name) + "  (" + platform + ") \r\n" + copyright);
}

} // namespace
