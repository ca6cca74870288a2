/*
 * Checks how a list of backup operations becomes the rows, texts, fonts and pictures of the
 * history page, against a fixed clock so that no result depends on the day the tests run. Small
 * builders make operation, group and user records; BuildHistoryRows turns them into day rows
 * followed by their operation rows, and the cell functions are then asked about each row's node.
 * The users and groups are shared constants, looked up by id. Separate tests cover the start of a
 * period, the lookup of a login and the sort that puts the newest operation first, the order the
 * row builder is given here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ksClock.h"
#include "ksHistoryView.h"
#include "ksNorvexTestSupport.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Start dates and durations in the records are in seconds, whereas a TDateTime counts days: kNow -
// 1 is the same time yesterday.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

// lundi 04 mars 2024, 09h 05.
const TDateTime kNow = EncodeDateTime({2024, 3, 4, 9, 5, 0, 0});
// The same moment on the scale of StartDate, so that a test places an operation by subtracting
// hours from it.
const int64_t kNowSeconds = DateTimeToLocalSeconds(kNow);

// Seconds is the duration, from which EndDate is derived. Deleted and Updated are fixed at 3 and
// 10, the figures the cell tests expect in columns 7 and 8, and ActionClass stays 0, which reads
// as "Sauvegarde".
TKsActionsHistoryStruct Operation(int64_t ActionID, int64_t UserID, const char* Backup, int64_t Start, int64_t Seconds,
                                  int32_t End = 0, int64_t Errors = 0)
{
    // The zeroed record matters to the copy below: strncpy adds no terminator when the text fills
    // its limit, so the last byte left at 0 ends the string.
    TKsActionsHistoryStruct item{};
    item.ActionID = ActionID;
    item.UserID = UserID;
    std::strncpy(item.BackupName, Backup, sizeof(item.BackupName) - 1);
    item.StartDate = Start;
    item.EndDate = Start + Seconds;
    item.TransactionEnd = End;
    item.Deleted = 3;
    item.Updated = 10;
    item.Erroneous = Errors;
    return item;
}

// The name goes into GroupDomain, the text shown after the "@" of a login.
TKsGroupStruct Group(int64_t GroupID, const char* Name)
{
    TKsGroupStruct group{};
    group.GroupID = GroupID;
    std::strncpy(group.GroupDomain, Name, sizeof(group.GroupDomain) - 1);
    return group;
}

// The user's own GroupDomain is left empty, so a "@Compta" in an expected login can only come from
// the group found through GroupID.
TKsUserStruct User(int64_t UserID, const char* Name, int64_t GroupID, const char* FullName)
{
    TKsUserStruct user = MakeUser(UserID, Name, "");
    user.GroupID = GroupID;
    std::strncpy(user.UserFullName, FullName, sizeof(user.UserFullName) - 1);
    return user;
}

const TKsGroupStructs kGroups = {Group(7, "Compta"), Group(8, "NORVEX")};
// Two users have a known group; "solo" has none (-1) and "perdu" names group 99, which kGroups
// lacks, for the two ways a group lookup can fail.
const TKsUserStructs kUsers = {User(1, "anne", 7, "Anne Martin"), User(2, "rootadmin", 8, "Admin"),
                               User(3, "solo", -1, "Sans groupe"), User(4, "perdu", 99, "Perdu")};

// The rows as "<column 0 of the day>/<login> <backup>" lines, one per node.
std::vector<std::string> Shown(const std::vector<THistoryRow>& Rows)
{
    std::vector<std::string> lines;
    for (const THistoryRow& row : Rows) {
        // A negative Parent marks a day row. An operation row is indented and shows its login
        // (column 4) and backup name (column 6), so a comparison of these lines checks grouping,
        // order and lookup together.
        lines.push_back(row.Parent < 0 ? HistoryNodeText(row.Node, 0)
                                       : "  " + HistoryNodeText(row.Node, 4) + " " + HistoryNodeText(row.Node, 6));
    }
    return lines;
}

// Day periods start at midnight: from 4 March, three days back is 1 March and seven days back is
// 26 February, 2024 being a leap year. The month period starts on the first of the previous month,
// so January reaches into December of the year before. No start at all means no limit, while no
// period starts at the present moment.
TEST(HistoryViewTest, PeriodStarts)
{
    const struct {
        TDateTime Now;
        int Period;
        std::optional<TDateTime> Since;
    } cases[] = {
        {kNow, kHistoryLast24Hours, kNow - 1},
        {kNow, kHistoryToday, EncodeDateTime({2024, 3, 4, 0, 0, 0, 0})},
        {kNow, kHistoryLast3Days, EncodeDateTime({2024, 3, 1, 0, 0, 0, 0})},
        {kNow, kHistoryLast7Days, EncodeDateTime({2024, 2, 26, 0, 0, 0, 0})},
        {kNow, kHistoryThisMonth, EncodeDateTime({2024, 2, 1, 0, 0, 0, 0})},
        {EncodeDateTime({2024, 1, 15, 12, 0, 0, 0}), kHistoryThisMonth, EncodeDateTime({2023, 12, 1, 0, 0, 0, 0})},
        {kNow, kHistoryAllTime, std::nullopt},
        {kNow, kHistoryNoPeriod, kNow},
    };
    for (const auto& c : cases) {
        const std::optional<TDateTime> since = HistoryPeriodStart(c.Period, c.Now);
        // Stops the test on a mismatch, so that the expected value below is read only when it
        // exists too.
        ASSERT_EQ(since.has_value(), c.Since.has_value()) << c.Period;
        if (since) {
            EXPECT_EQ(DateTimeToLocalSeconds(*since), DateTimeToLocalSeconds(*c.Since)) << c.Period;
        }
    }
}

// With the clock at 09h 05 on 4 March, the five operations fall at 08h 05 that day, 10h 05 and 08h
// 05 on the 3rd, then 08h 05 and 07h 05 on the 2nd. Operation 2 alone has neither errors nor a bad
// end, so the faulty filter leaves it out; operation 1 belongs to user 9, who is not in kUsers. A
// day whose operations are all filtered out has no row either.
TEST(HistoryViewTest, DaysFiltersAndTheLast24Hours)
{
    // Newest first, as the loader sorts them.
    const TKsActionsHistoryStructs history = {
        Operation(5, 1, "Docs", kNowSeconds - 1 * kHour, 90, 0, 3),
        Operation(4, 2, "Serveur", kNowSeconds - 23 * kHour, 600, 1),
        Operation(3, 1, "Docs", kNowSeconds - 25 * kHour, 30, kTransactionAborted),
        Operation(2, 2, "Serveur", kNowSeconds - 49 * kHour, 120),
        Operation(1, 9, "Vieux", kNowSeconds - 50 * kHour, 120, 1),
    };
    const struct {
        const char* Name;
        std::string Filter;
        bool OnlyFaulty;
        std::optional<TDateTime> Since;
        std::vector<std::string> Expected;
    } cases[] = {
        {"every operation by day, newest first",
         "",
         false,
         std::nullopt,
         {"lundi 04 mars 2024: ", "  anne@Compta Docs", "dimanche 03 mars 2024: ", "  rootadmin@NORVEX Serveur",
          "  anne@Compta Docs", "samedi 02 mars 2024: ", "  rootadmin@NORVEX Serveur",
          "  utilisateur non trouv\xE9. Vieux"}},
        // 23 hours ago is the day before, under that day's node; 25 hours ago is out.
        {"the last 24 hours",
         "",
         false,
         kNow - 1,
         {"lundi 04 mars 2024: ", "  anne@Compta Docs", "dimanche 03 mars 2024: ", "  rootadmin@NORVEX Serveur"}},
        {"faulty ones: errors, a failure, an abort",
         "",
         true,
         std::nullopt,
         {"lundi 04 mars 2024: ", "  anne@Compta Docs", "dimanche 03 mars 2024: ", "  rootadmin@NORVEX Serveur",
          "  anne@Compta Docs", "samedi 02 mars 2024: ", "  utilisateur non trouv\xE9. Vieux"}},
        {"a login holding the text, any case",
         "  ROOT ",
         false,
         std::nullopt,
         {"dimanche 03 mars 2024: ", "  rootadmin@NORVEX Serveur",
          "samedi 02 mars 2024: ", "  rootadmin@NORVEX Serveur"}},
        {"a full name",
         "martin",
         false,
         std::nullopt,
         {"lundi 04 mars 2024: ", "  anne@Compta Docs", "dimanche 03 mars 2024: ", "  anne@Compta Docs"}},
        {"a backup name",
         "VIEUX",
         false,
         std::nullopt,
         {"samedi 02 mars 2024: ", "  utilisateur non trouv\xE9. Vieux"}},
        {"nothing matches", "zz", false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // The page trims the edit's text before it filters.
        std::string filter = c.Filter;
        // On an empty text find_first_not_of gives npos, and erasing from 0 to npos is harmless.
        filter.erase(0, filter.find_first_not_of(' '));
        // On an empty text npos + 1 wraps to 0, so the erase starts at 0 and the string stays
        // empty.
        filter.erase(filter.find_last_not_of(' ') + 1);
        const std::vector<THistoryRow> rows = BuildHistoryRows(history, kUsers, kGroups, filter, c.OnlyFaulty, c.Since);
        EXPECT_EQ(Shown(rows), c.Expected) << c.Name;
        int parents = 0;
        for (const THistoryRow& row : rows) {
            parents += row.Parent < 0 ? 1 : 0;
        }
        // Day rows are not operations: the first case has 8 rows, 3 of them days, and must count
        // 5.
        EXPECT_EQ(CountHistoryOperations(rows), static_cast<int>(rows.size()) - parents) << c.Name;
    }
    EXPECT_EQ(DisplayedEventsText(0), "0 \xE9v\xE8nements affich\xE9s.");
}

// A filter is what the administrator typed (UTF-8); names are a Linux client's UTF-8 or the
// server's Latin-1: accented letters match in either, without case.
TEST(HistoryViewTest, AccentedFilterFindsNamesOfEitherEncoding)
{
    // The first user's names are UTF-8, two bytes for an accented letter; the second's full name
    // is Latin-1, one byte for each.
    const TKsUserStructs users = {User(1, "\xC3\xA9lodie", 7, "\xC3\x89lodie G\xC3\xA9rard"),
                                  User(2, "noel", 7, "No\xEBl L\xE9vy")};
    // The "e" after \xA9 is written \x65 because a hex escape takes in every hex digit that
    // follows: "\xA9es" would be read as the single escape \xA9e.
    const TKsActionsHistoryStructs history = {
        Operation(2, 2, "Serveur", kNowSeconds - 1 * kHour, 60),
        Operation(1, 1, "Donn\xC3\xA9\x65s \xC3\xA9t\xC3\xA9", kNowSeconds - 2 * kHour, 60),
    };
    const struct {
        const char* Filter;
        std::vector<int64_t> Actions;
    } cases[] = {
        {"\xC3\x89LODIE", {1}},     // a UTF-8 login and full name, other case
        {"g\xC3\xA9rard", {1}},     // a UTF-8 full name
        {"\xC3\xA9t\xC3\xA9", {1}}, // a UTF-8 backup name
        {"NO\xC3\x8BL", {2}},       // a Latin-1 full name
        {"l\xC3\xA9vy", {2}},       // a Latin-1 full name, lower case
        {"lodie", {1}},
        {"ete", {}}, // an accent is a letter of its own
    };
    for (const auto& c : cases) {
        std::vector<int64_t> found;
        for (const THistoryRow& row : BuildHistoryRows(history, users, kGroups, c.Filter, false, std::nullopt)) {
            // Day rows are passed over: the ids wanted are those of the operations.
            if (row.Parent >= 0) {
                found.push_back(+row.Node.Event->ActionID); // a copy: the record is packed
            }
        }
        EXPECT_EQ(found, c.Actions) << c.Filter;
    }
}

// A duration is cut to whole minutes, so 239 seconds show 3 and 59 seconds show less than one; two
// hours show as 120 minutes. An aborted operation leaves its duration and counts blank although
// its record holds 600 seconds, 3 and 10. Errors turn a completed operation red while its state
// still reads as completed.
TEST(HistoryViewTest, CellsAndFonts)
{
    const struct {
        const char* Name;
        TKsActionsHistoryStruct Item;
        std::vector<std::string> Cells; // columns 0 to 9
        TKsNodeColor Color;
    } cases[] = {
        {"completed",
         Operation(1, 1, "Docs", kNowSeconds, 3 * kMinute + 59),
         {"09h 05", "Sauvegarde", "3 minute(s).", "Compl\xE9t\xE9", "anne@Compta", "Anne Martin", "Docs", "3", "10",
          "0"},
         TKsNodeColor::Green},
        {"completed with errors",
         Operation(1, 1, "Docs", kNowSeconds, 2 * kHour, 0, 3),
         {"09h 05", "Sauvegarde", "120 minute(s).", "Compl\xE9t\xE9", "anne@Compta", "Anne Martin", "Docs", "3", "10",
          "3"},
         TKsNodeColor::Red},
        {"failed, shorter than a minute",
         Operation(1, 1, "Docs", kNowSeconds, 59, 1),
         {"09h 05", "Sauvegarde", "Moins d'une minute.", "Echec", "anne@Compta", "Anne Martin", "Docs", "3", "10", "0"},
         TKsNodeColor::Red},
        {"aborted",
         Operation(1, 1, "Docs", kNowSeconds, 600, kTransactionAborted),
         {"09h 05", "Sauvegarde", "", "Abandonn\xE9", "anne@Compta", "Anne Martin", "Docs", "", "", ""},
         TKsNodeColor::Blue},
    };
    for (const auto& c : cases) {
        // The rows point into the history: it must outlive them.
        const TKsActionsHistoryStructs history{c.Item};
        const auto rows = BuildHistoryRows(history, kUsers, kGroups, "", false, std::nullopt);
        // One operation gives its day at row 0 and itself at row 1; the check must stop the test
        // before row 1 is read.
        ASSERT_EQ(rows.size(), 2u) << c.Name;
        const THistoryNode& node = rows[1].Node;
        for (int column = 0; column < kHistoryColumnCount; ++column) {
            EXPECT_EQ(HistoryNodeText(node, column), c.Cells[static_cast<size_t>(column)]) << c.Name << " " << column;
        }
        EXPECT_EQ(HistoryNodeFont(node).Color, c.Color) << c.Name;
        EXPECT_FALSE(HistoryNodeFont(node).Bold) << c.Name;
        EXPECT_EQ(HistoryNodeImageIndex(node, 0), HistoryOperationImage(c.Item.ActionClass, HistoryOutcome(c.Item)))
            << c.Name;
        // The picture belongs to column 0; -1 stands for none.
        EXPECT_EQ(HistoryNodeImageIndex(node, 1), -1);
        EXPECT_TRUE(HistoryNodeFont(rows[0].Node).Bold);
        EXPECT_EQ(HistoryNodeImageIndex(rows[0].Node, 0), kHistoryImageDay);
        EXPECT_EQ(HistoryNodeText(rows[0].Node, 1), "");
    }
    const char* kinds[] = {"Sauvegarde", "Restauration", "R\xE9initialisation", "Suppression", ""};
    // Kind 4 lies past the four known kinds and has an empty text, as does the unknown transaction
    // end 3 below.
    for (uint8_t kind = 0; kind < 5; ++kind) {
        EXPECT_EQ(ActionClassText(kind), kinds[kind]);
    }
    EXPECT_EQ(TransactionEndText(3), "");
}

// Each operation's picture tells its kind and its outcome: a failed restore or an abandoned
// deletion never shows the picture of a whole backup.
TEST(HistoryViewTest, EachKindAndOutcomeHasItsOwnPicture)
{
    // Five cases give four outcomes: a failed end outweighs files in error, so End 1 is Failed
    // with 0 errors or with 2.
    struct TCase {
        const char* Name;
        int32_t End;
        int64_t Errors;
        THistoryOutcome Outcome;
    } const outcomes[] = {
        {"whole", 0, 0, THistoryOutcome::Succeeded},
        {"to its end with files in error", 0, 4, THistoryOutcome::FailedFiles},
        {"failed", 1, 0, THistoryOutcome::Failed},
        {"failed with files in error", 1, 2, THistoryOutcome::Failed},
        {"abandoned", kTransactionAborted, 0, THistoryOutcome::Aborted},
    };
    std::set<int> seen;
    for (uint8_t kind = 0; kind < 4; ++kind) {
        for (const TCase& c : outcomes) {
            TKsActionsHistoryStruct item = Operation(1, 1, "Docs", kNowSeconds, 60, c.End, c.Errors);
            // Set after the builder, which leaves each operation at kind 0.
            item.ActionClass = kind;
            EXPECT_EQ(HistoryOutcome(item), c.Outcome) << c.Name;
            const TKsActionsHistoryStructs history{item};
            const auto rows = BuildHistoryRows(history, kUsers, kGroups, "", false, std::nullopt);
            ASSERT_EQ(rows.size(), 2u);
            const int image = HistoryNodeImageIndex(rows[1].Node, 0);
            EXPECT_EQ(image, HistoryOperationImage(kind, c.Outcome)) << c.Name;
            // Every operation picture lies strictly between the day's picture and the count, so it
            // is neither the day's nor past the end of the list.
            EXPECT_GT(image, kHistoryImageDay);
            EXPECT_LT(image, kHistoryImageCount);
            // A set keeps one of each value: 4 kinds by 5 cases insert 20 pictures, and the two
            // Failed cases of a kind must share theirs to leave 16.
            seen.insert(image);
        }
    }
    // Four kinds by four outcomes, no two alike.
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(HistoryOperationImage(0, THistoryOutcome::Succeeded), kHistoryImageOperation);
    // A kind the console does not know has a picture of its own, not a backup's.
    EXPECT_EQ(HistoryOperationImage(9, THistoryOutcome::Failed), HistoryOperationImage(4, THistoryOutcome::Failed));
    // The picture shared by unknown kinds 4 and 9 must also differ from the 16 gathered above.
    EXPECT_EQ(seen.count(HistoryOperationImage(9, THistoryOutcome::Failed)), 0u);
}

// The two texts fail separately. User 3, without a group, loses the login but keeps the full name;
// user 4, whose group is missing, keeps the login name with a notice in place of the group; user
// 42 is unknown, and both texts say so.
TEST(HistoryViewTest, UsersAndGroupsLookedUp)
{
    const struct {
        int64_t UserID;
        const char* Login;
        const char* FullName;
    } cases[] = {
        {1, "anne@Compta", "Anne Martin"},
        {3, "utilisateur non trouv\xE9.", "Sans groupe"},
        {4, "perdu@groupe non trouv\xE9", "Perdu"},
        {42, "utilisateur non trouv\xE9.", "utilisateur non trouv\xE9."},
    };
    for (const auto& c : cases) {
        // Fresh strings for each case, so that a text left unset cannot pass with the previous
        // user's value.
        std::string login, fullName;
        LookupUser(kUsers, kGroups, c.UserID, login, fullName);
        EXPECT_EQ(login, c.Login) << c.UserID;
        EXPECT_EQ(fullName, c.FullName) << c.UserID;
    }
}

// The items are built oldest first, the exact reverse of the result, and one minute apart, so that
// each neighbouring pair can be compared strictly.
TEST(HistoryViewTest, SortedNewestFirstWhateverTheirNumber)
{
    for (const int count : {2, 17, 1000}) {
        TKsActionsHistoryStructs items;
        for (int i = 0; i < count; ++i) {
            items.push_back(Operation(i, 1, "Docs", kNowSeconds + i * kMinute, 0));
        }
        SortHistoryNewestFirst(items);
        for (size_t i = 1; i < items.size(); ++i) {
            ASSERT_GT(+items[i - 1].StartDate, +items[i].StartDate) << count;
        }
    }
}

// On equal starts the higher ActionID comes first, giving 9, 7, 4, 2. Operation 1 starts a minute
// later and leads them all despite the lowest id: the date is compared before the id.
TEST(HistoryViewTest, OperationsStartedInTheSameSecondComeLaterFirst)
{
    TKsActionsHistoryStructs items;
    for (const int id : {4, 9, 2, 7}) {
        items.push_back(Operation(id, 1, "Docs", kNowSeconds, 0));
    }
    items.push_back(Operation(1, 1, "Docs", kNowSeconds + kMinute, 0));
    SortHistoryNewestFirst(items);
    std::vector<int64_t> ids;
    for (const TKsActionsHistoryStruct& item : items) {
        const int64_t id = item.ActionID; // push_back takes a reference; the packed member is misaligned
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 9, 7, 4, 2}));
}

} // namespace
