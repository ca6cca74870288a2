/*
 * Checks how lines of the server's logs become the nodes shown in the console, and how those nodes
 * are saved as text again. A line is split into items, a failure record is rebuilt as a dated
 * title with a stack trace, and a line of the other logs keeps its text and yields a level and an
 * image. Text produced by the server's own formatting functions is also fed to the reader, so that
 * the two sides cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ksClock.h"
#include "ksLogger.h"
#include "ksServerLogView.h"

namespace {

// Line breaks separate items just as the separator does, and empty items are dropped. In the
// second case the blanks before "a" go but the one after it stays, giving "a "; the empty stretch
// between the two bars gives nothing, and the blank before "b" goes too. A separator between
// quotation marks does not split.
TEST(ServerLogViewTest, SplitItems)
{
    const struct {
        std::string Text;
        char Separator;
        std::vector<std::string> Items;
    } cases[] = {
        {"a|b|c|", '|', {"a", "b", "c"}},
        {"  a ||\r\n b|", '|', {"a ", "b"}},
        {"a\r\nb\nc\rd", '|', {"a", "b", "c", "d"}},
        {"f1,f2 (x.cpp:3),", ',', {"f1", "f2 (x.cpp:3)"}},
        {"Text=\"a|b\"|DateTime=0|", '|', {"Text=\"a|b\"", "DateTime=0"}},
        // One apostrophe: the stretch it opens runs to the end.
        {"Text=l'erreur|StackTrace=a,|DateTime=0|", '|', {"Text=l'erreur|StackTrace=a,|DateTime=0|"}},
        {"", '|', {}},
        {" \r\n ", '|', {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitItems(c.Text, c.Separator), c.Items) << c.Text;
    }
}

TEST(ServerLogViewTest, FailureRecordsOfTheFailureLog)
{
    // A time of exactly midnight is formatted as the date alone. The cases below with DateTime=0
    // therefore expect "[01/01/1970]" with no hour.
    const std::string midnight = FormatDateTimeDefault(LocalSecondsToDateTime(0));
    ASSERT_EQ(midnight, "01/01/1970");
    // The seconds are computed from the calendar fields and not written as a number, so the title
    // expected for 4 March 2024, 09:05:07, follows from the same local-time conversion.
    const int64_t at = DateTimeToLocalSeconds(EncodeDateTime({2024, 3, 4, 9, 5, 7, 0}));
    const struct {
        const char* Name;
        std::string Line;
        // An expected node with a third value is a record that was taken apart; one with only two
        // is a line shown whole, with an empty stack trace. A missing date and an unreadable one
        // differ: the first gives "(non disponible)", the second counts as 0 and gives 01/01/1970.
        TServerLogNode Node;
    } cases[] = {
        {"a record", "Text=Disk full|StackTrace=a,b,|DateTime=0|", {"[01/01/1970] Disk full", "a\r\nb\r\n", true}},
        {"names in any case and order",
         "datetime=" + std::to_string(at) + "|TEXT=Oups|stacktrace=f (x.cpp:1),|",
         {"[04/03/2024 09:05:07] Oups", "f (x.cpp:1)\r\n", true}},
        {"no date", "Text=Disk full|StackTrace=a,|", {"[(non disponible)] Disk full", "a\r\n", true}},
        {"an empty text", "Text=|StackTrace=a,|DateTime=0|", {"[01/01/1970] (Pas de description)", "a\r\n", true}},
        {"no text", "StackTrace=a,|DateTime=0|", {"[01/01/1970] (Pas de description)", "a\r\n", true}},
        {"a date that is no number", "Text=x|DateTime=demain|", {"[01/01/1970] x", "", true}},
        {"no \"|\"", "Le service a d\xE9marr\xE9", {"Le service a d\xE9marr\xE9", ""}},
        {"one item", "Text=seul|", {"Text=seul|", ""}},
        {"an apostrophe before the first \"|\"",
         "Text=l'erreur|StackTrace=a,|DateTime=0|",
         {"Text=l'erreur|StackTrace=a,|DateTime=0|", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerLogNodeOfLine(kFailureLog, c.Line), c.Node) << c.Name;
    }

    // As the server writes them.
    const std::string record = FormatSystemFailure("Disque\r\nplein", "#0 f (a.cpp:1)\n#1 g (b.cpp:2)\n");
    const TServerLogNode node = ServerLogNodeOfLine(kFailureLog, record);
    EXPECT_EQ(node.StackTrace, "#0 f (a.cpp:1)\r\n#1 g (b.cpp:2)\r\n");
    // The stamp is set when the record is formatted and is not known here, so the comparison
    // starts at the bracket that closes it.
    EXPECT_EQ(node.Text.substr(node.Text.find("] ")), "] Disque plein");
    EXPECT_EQ(StackTracePaneText(node), "Pile d'appel:\r\n#0 f (a.cpp:1)\r\n#1 g (b.cpp:2)\r\n");

    EXPECT_EQ(ServerLogNodeImage(node), 0);

    // A line of the other logs that names no level has no sign.
    EXPECT_EQ(ServerLogNodeOfLine(kRunLog, record), (TServerLogNode{record, ""}));
    EXPECT_EQ(ServerLogNodeImage(ServerLogNodeOfLine(kRunLog, record)), -1);
    EXPECT_EQ(ServerLogNodeImage(ServerLogNodeOfLine(kFailureLog, "Le service a d\xE9marr\xE9")), -1);
}

// The server's lines name their level after the stamp; lines of older files name none and
// still show as they are, without a sign.
TEST(ServerLogViewTest, LinesOfTheServerLogsShowTheirLevel)
{
    const struct {
        const char* Name;
        std::string Line;
        int Level;
        int Image;
    } cases[] = {
        {"critical", "[16/12/2026 09:30:00] CRITICAL: Error when analyzing command received: x.", kLogCritical,
         kLogImageError},
        {"warning", "[16/12/2026 09:30:00] WARNING: <anne@Compta:1a2b, 127.0.0.1> Error while executing command",
         kLogWarning, kLogImageWarning},
        {"information", "[16/12/2026] INFO: Server started.", kLogInformation, kLogImageInformation},
        {"detail", "[16/12/2026 09:30:00] DETAIL: Connection ended: closed", kLogDetail, -1},
        {"an older line", "[16/12/2026 09:30:00] <127.0.0.1> Error while executing command", -1, -1},
        {"an older line holding a level word", "[16/12/2026 09:30:00] <127.0.0.1> WARNING: x", -1, -1},
        {"a level word in lower case", "[16/12/2026 09:30:00] warning: x", -1, -1},
        {"no stamp", "WARNING: x", -1, -1},
        {"an unclosed stamp", "[16/12/2026 WARNING: x", -1, -1},
        {"empty", "", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (uint8_t log : {kStartLog, kRunLog}) {
            const TServerLogNode node = ServerLogNodeOfLine(log, c.Line);
            EXPECT_EQ(node.Text, c.Line) << "shown as it is";
            EXPECT_FALSE(node.Failure);
            EXPECT_EQ(node.Level, c.Level);
            EXPECT_EQ(ServerLogNodeImage(node), c.Image);
        }
    }
    // What the server writes is what the page reads back.
    for (int level = kLogDetail; level <= kLogCritical; ++level) {
        // The loop relies on the level constants being consecutive, from detail up to critical.
        // Numbers outside them, such as 4 and -1, get an empty tag.
        EXPECT_EQ(LogLineLevel("[16/12/2026 09:30:00] " + LogLevelTag(level) + "text"), level);
    }
    EXPECT_EQ(LogLevelTag(4), "");
    EXPECT_EQ(LogLevelTag(-1), "");
}

TEST(ServerLogViewTest, SavedLines)
{
    // Only a node with a stack trace gets the row of 49 asterisks and the stack heading. The stack
    // is saved as one entry without its last line break: "a\r\nb\r\n" becomes "a\r\nb", so no
    // blank line follows it.
    EXPECT_EQ(ServerLogSaveLines({{"ligne 1", ""}, {"[01/01/1970] Disk full", "a\r\nb\r\n"}, {"ligne 3", ""}}),
              (std::vector<std::string>{"ligne 1", std::string(49, '*'), "[01/01/1970] Disk full",
                                        "**** Stack trace :", "a\r\nb", "ligne 3"}));
    EXPECT_EQ(ServerLogSaveLines({{"a", ""}, {"b", ""}}), (std::vector<std::string>{"a", "b"}));
}

} // namespace
