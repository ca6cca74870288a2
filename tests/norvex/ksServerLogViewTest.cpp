#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ksClock.h"
#include "ksLogger.h"
#include "ksServerLogView.h"

namespace {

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
    const std::string midnight = FormatDateTimeDefault(LocalSecondsToDateTime(0));
    ASSERT_EQ(midnight, "01/01/1970");
    const int64_t at = DateTimeToLocalSeconds(EncodeDateTime({2024, 3, 4, 9, 5, 7, 0}));
    const struct {
        const char* Name;
        std::string Line;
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
    EXPECT_EQ(node.Text.substr(node.Text.find("] ")), "] Disque plein");
    EXPECT_EQ(StackTracePaneText(node), "Pile d'appel:\r\n#0 f (a.cpp:1)\r\n#1 g (b.cpp:2)\r\n");

    EXPECT_EQ(ServerLogNodeImage(node), 0);

    // The other logs are plain lines, whose files say no level: no sign of one.
    EXPECT_EQ(ServerLogNodeOfLine(kRunLog, record), (TServerLogNode{record, ""}));
    EXPECT_EQ(ServerLogNodeImage(ServerLogNodeOfLine(kRunLog, record)), -1);
    EXPECT_EQ(ServerLogNodeImage(ServerLogNodeOfLine(kFailureLog, "Le service a d\xE9marr\xE9")), -1);
}

TEST(ServerLogViewTest, SavedLines)
{
    EXPECT_EQ(ServerLogSaveLines({{"ligne 1", ""}, {"[01/01/1970] Disk full", "a\r\nb\r\n"}, {"ligne 3", ""}}),
              (std::vector<std::string>{"ligne 1", std::string(49, '*'), "[01/01/1970] Disk full",
                                        "**** Stack trace :", "a\r\nb", "ligne 3"}));
    EXPECT_EQ(ServerLogSaveLines({{"a", ""}, {"b", ""}}), (std::vector<std::string>{"a", "b"}));
}

} // namespace
