/*
 * Turns the operation records of the history into the rows and cells of a two-level list, days
 * over operations. BuildHistoryRows filters the records and opens a day row whenever the date
 * changes; the cell functions then work from one node at a time, reading an operation's record
 * through its Event pointer. These pointers lead straight into the history vector, so sorting or
 * changing it invalidates rows already built: SortHistoryNewestFirst has to run before
 * BuildHistoryRows, which keeps the order it is given. One rule of outcome and one of fault serve
 * the picture, the colour and the failures filter alike.
 */
#include "ksHistoryView.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "ksClockFormat.h"
#include "ksQtText.h"
#include "ksText.h"

namespace {

constexpr char kUserNotFound[] = "utilisateur non trouv\xE9.";
constexpr char kGroupNotFound[] = "groupe non trouv\xE9";

TDateTime StartOf(const TKsActionsHistoryStruct& Item)
{
    return LocalSecondsToDateTime(Item.StartDate);
}

int64_t DayOf(TDateTime Value)
{
    // Rounded down rather than cast alone, which would cut toward zero: -0.25 belongs to day -1,
    // not to day 0.
    return static_cast<int64_t>(std::floor(Value));
}

} // namespace

bool IsFaultyOperation(const TKsActionsHistoryStruct& Item)
{
    return Item.Erroneous != 0 || Item.TransactionEnd != 0;
}

THistoryOutcome HistoryOutcome(const TKsActionsHistoryStruct& Item)
{
    // Tested before the general non-zero case below, which would otherwise report an abandoned
    // operation as a failed one.
    if (Item.TransactionEnd == kTransactionAborted) {
        return THistoryOutcome::Aborted;
    }
    if (Item.TransactionEnd != 0) {
        return THistoryOutcome::Failed;
    }
    // The count of files in error decides only when the operation itself ended with 0.
    return Item.Erroneous != 0 ? THistoryOutcome::FailedFiles : THistoryOutcome::Succeeded;
}

int HistoryOperationImage(uint8_t ActionClass, THistoryOutcome Outcome)
{
    // A class of 4 or more shares the last kind. A failed restore gives 1 + 1 * 4 + 2 = 7; an
    // aborted operation of class 9 gives 1 + 4 * 4 + 3 = 20, the last of the 21 pictures.
    const int kind = std::min<int>(ActionClass, kHistoryKindCount - 1);
    return kHistoryImageOperation + kind * kHistoryOutcomeCount + static_cast<int>(Outcome);
}

std::string ActionClassText(uint8_t ActionClass)
{
    switch (ActionClass) {
    case 0:
        return "Sauvegarde";
    case 1:
        return "Restauration";
    case 2:
        return "R\xE9initialisation";
    case 3:
        return "Suppression";
    default:
        return "";
    }
}

std::string TransactionEndText(int32_t TransactionEnd)
{
    switch (TransactionEnd) {
    case 0:
        return "Compl\xE9t\xE9";
    case 1:
        return "Echec";
    case kTransactionAborted:
        return "Abandonn\xE9";
    default:
        return "";
    }
}

std::string OperationDurationText(const TKsActionsHistoryStruct& Item)
{
    // The distance is taken without its sign, and the division drops the seconds left over: 59
    // seconds give 0 and the "less than a minute" text, 150 seconds give 2.
    const int64_t minutes = std::llabs(Item.EndDate - Item.StartDate) / 60;
    if (minutes == 0) {
        return "Moins d'une minute.";
    }
    return std::to_string(minutes) + " minute(s).";
}

std::string HistoryNodeText(const THistoryNode& Node, int Column)
{
    // A node without a record is treated as a day here, as in the picture and font functions, so
    // that none of them follows a null Event.
    if (Node.Kind == kHistoryDayNode || Node.Event == nullptr) {
        return Column == 0 ? Node.Text1 : "";
    }
    const TKsActionsHistoryStruct& item = *Node.Event;
    const bool aborted = item.TransactionEnd == kTransactionAborted;
    switch (Column) {
    case 0:
        return FormatFrenchDateTime("hh\"h\" nn", StartOf(item));
    case 1:
        return ActionClassText(item.ActionClass);
    case 2:
        // An aborted operation shows neither a duration nor the three counts of columns 7 to 9;
        // its cells stay empty rather than show 0.
        return aborted ? "" : OperationDurationText(item);
    case 3:
        return TransactionEndText(item.TransactionEnd);
    case 4:
        return Node.Text1;
    case 5:
        return Node.Text2;
    case 6:
        return CharArrayToString(item.BackupName);
    case 7:
        return aborted ? "" : std::to_string(item.Deleted);
    case 8:
        return aborted ? "" : std::to_string(item.Updated);
    case 9:
        return aborted ? "" : std::to_string(item.Erroneous);
    default:
        return "";
    }
}

int HistoryNodeImageIndex(const THistoryNode& Node, int Column)
{
    if (Column != 0) {
        return -1;
    }
    if (Node.Kind == kHistoryDayNode || Node.Event == nullptr) {
        return kHistoryImageDay;
    }
    return HistoryOperationImage(Node.Event->ActionClass, HistoryOutcome(*Node.Event));
}

TKsNodeFont HistoryNodeFont(const THistoryNode& Node)
{
    TKsNodeFont font;
    if (Node.Kind == kHistoryDayNode || Node.Event == nullptr) {
        font.Bold = true;
    } else if (Node.Event->TransactionEnd == kTransactionAborted) {
        // This case comes before the faulty one, which an aborted operation also meets because its
        // TransactionEnd is not 0.
        font.Color = TKsNodeColor::Blue;
    } else if (IsFaultyOperation(*Node.Event)) {
        font.Color = TKsNodeColor::Red;
    } else {
        font.Color = TKsNodeColor::Green;
    }
    return font;
}

std::optional<TDateTime> HistoryPeriodStart(int Period, TDateTime Now)
{
    switch (Period) {
    case kHistoryLast24Hours:
        // One unit is one day, so the time of day is kept: at 15:30 the bound is 15:30 the day
        // before.
        return Now - 1;
    case kHistoryToday:
        return static_cast<TDateTime>(DayOf(Now));
    case kHistoryLast3Days:
        // The days are taken off first and the time cut after: 100.6 gives 97.0, so today and the
        // three full days before it are covered.
        return static_cast<TDateTime>(DayOf(Now - 3));
    case kHistoryLast7Days:
        return static_cast<TDateTime>(DayOf(Now - 7));
    case kHistoryThisMonth: {
        const TKsDateTimeParts now = DecodeDateTime(Now);
        // The month before January is December of the year before: 10 January 2024 gives 1
        // December 2023, and 15 March gives 1 February.
        const bool january = now.Month == 1;
        return EncodeDateTime({january ? now.Year - 1 : now.Year, january ? 12 : now.Month - 1, 1, 0, 0, 0, 0});
    }
    case kHistoryAllTime:
        return std::nullopt;
    default:
        // With the present moment as the bound, an operation that started earlier is left out.
        return Now;
    }
}

std::string LookupGroupName(const TKsGroupStructs& Groups, int64_t GroupID)
{
    const auto found =
        std::find_if(Groups.begin(), Groups.end(), [GroupID](const TKsGroupStruct& G) { return G.GroupID == GroupID; });
    return found != Groups.end() ? CharArrayToString(found->GroupDomain) : kGroupNotFound;
}

void LookupUser(const TKsUserStructs& Users, const TKsGroupStructs& Groups, int64_t UserID, std::string& Login,
                std::string& FullName)
{
    // Set first, so that each early way out leaves both texts filled. A user with a negative
    // GroupID gets the full name but keeps this text as login.
    Login = FullName = kUserNotFound;
    const auto found =
        std::find_if(Users.begin(), Users.end(), [UserID](const TKsUserStruct& U) { return U.UserID == UserID; });
    if (found == Users.end()) {
        return;
    }
    FullName = CharArrayToString(found->UserFullName);
    if (found->GroupID >= 0) {
        Login = CharArrayToString(found->UserName) + "@" + LookupGroupName(Groups, found->GroupID);
    }
}

std::vector<THistoryRow> BuildHistoryRows(const TKsActionsHistoryStructs& History, const TKsUserStructs& Users,
                                          const TKsGroupStructs& Groups, const std::string& Filter, bool OnlyFaulty,
                                          std::optional<TDateTime> Since)
{
    struct TWho {
        std::string Login, FullName;
        QString FoldedLogin, FoldedFullName;
    };
    // Each user's names are looked up and folded once, then reused; LookupUser searches both lists
    // from the start, which would be repeated for each operation otherwise. An unknown user is
    // kept here too, under the "not found" texts, which the filter can match.
    std::unordered_map<int64_t, TWho> known;
    // Compared as shown: a UTF-8 name from a Linux client and a Latin-1 one both match
    // what was typed.
    const QString folded = FoldedText(Filter);

    std::vector<THistoryRow> rows;
    int dayRow = -1;
    int64_t day = 0;
    for (const TKsActionsHistoryStruct& item : History) {
        // A copy: the map's look-ups take their key by reference, and a member of a packed
        // record may sit misaligned.
        const int64_t userId = item.UserID;
        auto who = known.find(userId);
        if (who == known.end()) {
            TWho found;
            LookupUser(Users, Groups, userId, found.Login, found.FullName);
            found.FoldedLogin = FoldedText(found.Login);
            found.FoldedFullName = FoldedText(found.FullName);
            who = known.emplace(userId, std::move(found)).first;
        }
        const TWho& user = who->second;
        if (!folded.isEmpty() && !FoldedText(CharArrayToString(item.BackupName)).contains(folded) &&
            !user.FoldedLogin.contains(folded) && !user.FoldedFullName.contains(folded)) {
            continue;
        }
        const TDateTime start = StartOf(item);
        // The bound itself belongs to the period: an operation started exactly at Since is shown.
        if (Since && start < *Since) {
            continue;
        }
        if (OnlyFaulty && !IsFaultyOperation(item)) {
            continue;
        }
        // Opened only for an operation that passed the filters, so no day is left without
        // children. Two operations on one day and one on the day before give the rows day,
        // operation, operation, day, operation, with the parents -1, 0, 0, -1, 3. In an unsorted
        // history a day could come up twice.
        if (dayRow < 0 || DayOf(start) != day) {
            THistoryRow dayNode;
            dayNode.Node.Kind = kHistoryDayNode;
            dayNode.Node.Text1 = FormatFrenchDateTime("dddd dd mmmm yyyy: ", start);
            rows.push_back(std::move(dayNode));
            // An index, not a pointer: the vector may move its rows as it grows.
            dayRow = static_cast<int>(rows.size()) - 1;
            day = DayOf(start);
        }
        THistoryRow operation;
        operation.Parent = dayRow;
        operation.Node.Kind = kHistoryOperationNode;
        operation.Node.Text1 = user.Login;
        operation.Node.Text2 = user.FullName;
        // Points at the element of History itself, which is why the loop takes its items by
        // reference.
        operation.Node.Event = &item;
        rows.push_back(std::move(operation));
    }
    return rows;
}

int CountHistoryOperations(const std::vector<THistoryRow>& Rows)
{
    // Day rows are left out, so the count is of operations and not of lines in the list.
    return static_cast<int>(std::count_if(
        Rows.begin(), Rows.end(), [](const THistoryRow& Row) { return Row.Node.Kind == kHistoryOperationNode; }));
}

std::string DisplayedEventsText(int Count)
{
    return std::to_string(Count) + " \xE9v\xE8nements affich\xE9s.";
}

void SortHistoryNewestFirst(TKsActionsHistoryStructs& Items)
{
    std::sort(Items.begin(), Items.end(), [](const TKsActionsHistoryStruct& A, const TKsActionsHistoryStruct& B) {
        // Two operations started in the same second: the later one (the higher id) first.
        return A.StartDate != B.StartDate ? A.StartDate > B.StartDate : A.ActionID > B.ActionID;
    });
}
