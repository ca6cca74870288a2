#pragma once
// What the operations history page shows, decided apart from the widgets: the node record of
// its list (a node per day, the day's operations under it, newest first), the texts, pictures
// and fonts of its cells, the lower bound of each period of its filter and the filling of the
// list from the kept history. Plain functions over the records; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ksClock.h"
#include "ksNorvexViewRules.h"
#include "liblinkgateintf.h"

inline constexpr uint8_t kHistoryDayNode = 0;
inline constexpr uint8_t kHistoryOperationNode = 1;
inline constexpr int kHistoryColumnCount = 10;

// TransactionEnd of an operation abandoned on its way.
inline constexpr int32_t kTransactionAborted = 2;

// How an operation ended, as the history records it: whole; to its end with files in error;
// failed; abandoned on its way.
enum class THistoryOutcome { Succeeded = 0, FailedFiles = 1, Failed = 2, Aborted = 3 };
inline constexpr int kHistoryOutcomeCount = 4;
// The kinds of operation with a picture of their own (ActionClass 0 to 3: backup, restore,
// reinitialisation, deletion); any other kind has the last one.
inline constexpr int kHistoryKindCount = 5;

// Pictures of column 0: a day, then one per kind and outcome of an operation, kind by kind in
// the order of ActionClass, the outcomes in the order of THistoryOutcome.
inline constexpr int kHistoryImageDay = 0;
inline constexpr int kHistoryImageOperation = 1; // the first operation picture: a whole backup
inline constexpr int kHistoryImageCount = kHistoryImageOperation + kHistoryKindCount * kHistoryOutcomeCount;
int HistoryOperationImage(uint8_t ActionClass, THistoryOutcome Outcome);

// The list's node. Event points into the history the list was filled from (the main window's
// History), which stays unchanged until the list is filled again; nullptr for a day node.
struct THistoryNode {
    uint8_t Kind = kHistoryDayNode;
    std::string Text1; // a day: its title; an operation: the user's login
    std::string Text2; // an operation: the user's full name
    const TKsActionsHistoryStruct* Event = nullptr;
};

// Errors on files, or an operation that did not complete.
bool IsFaultyOperation(const TKsActionsHistoryStruct& Item);
THistoryOutcome HistoryOutcome(const TKsActionsHistoryStruct& Item);
// "Sauvegarde", "Restauration", "Réinitialisation", "Suppression"; "" for another kind.
std::string ActionClassText(uint8_t ActionClass);
// "Complété", "Echec", "Abandonné"; "" for another end.
std::string TransactionEndText(int32_t TransactionEnd);
// "Moins d'une minute." or "%d minute(s).": the whole minutes between start and end.
std::string OperationDurationText(const TKsActionsHistoryStruct& Item);

std::string HistoryNodeText(const THistoryNode& Node, int Column);
// Column 0 only: a day's picture, or the operation's (HistoryOperationImage) by its kind and
// outcome, so that a failed restore does not look like a whole backup.
int HistoryNodeImageIndex(const THistoryNode& Node, int Column);
// A day bold; an aborted operation blue, else a faulty one red, else green.
TKsNodeFont HistoryNodeFont(const THistoryNode& Node);

// The periods of the filter, in the order of its list; kHistoryNoPeriod when none is chosen.
inline constexpr int kHistoryNoPeriod = -1;
inline constexpr int kHistoryLast24Hours = 0;
inline constexpr int kHistoryToday = 1;
inline constexpr int kHistoryLast3Days = 2;
inline constexpr int kHistoryLast7Days = 3;
inline constexpr int kHistoryThisMonth = 4;
inline constexpr int kHistoryAllTime = 5;

// The earliest start an operation of the period may have, with Now the local clock: the last
// 1440 minutes; today at 00:00; 00:00 three or seven days before; 00:00 on the first day of
// the previous month; no bound (nullopt) for all time; Now itself when no period is chosen.
std::optional<TDateTime> HistoryPeriodStart(int Period, TDateTime Now);

// The login ("<user>@<group>") and the full name of UserID; both "utilisateur non trouvé."
// for an unknown user, and the login stays so for a user without a group.
void LookupUser(const TKsUserStructs& Users, const TKsGroupStructs& Groups, int64_t UserID, std::string& Login,
                std::string& FullName);
// The group's name, "groupe non trouvé" for an unknown one.
std::string LookupGroupName(const TKsGroupStructs& Groups, int64_t GroupID);

// One node of the list to be: its parent's index in the list (-1 for a day) and its data.
struct THistoryRow {
    int Parent = -1;
    THistoryNode Node;
};

// The list's nodes from History (newest first) in its order: the operations whose backup
// name, login or full name holds Filter (letters compared without case; an empty filter
// holds everywhere), started at or after Since (nullopt: any start), and faulty when
// OnlyFaulty; each under the node of its calendar day, a day node opened whenever the day
// changes. Users and groups are looked up once per user, not once per operation. The
// operation nodes point into History, which must outlive the rows.
std::vector<THistoryRow> BuildHistoryRows(const TKsActionsHistoryStructs& History, const TKsUserStructs& Users,
                                          const TKsGroupStructs& Groups, const std::string& Filter, bool OnlyFaulty,
                                          std::optional<TDateTime> Since);
// The operation nodes among Rows.
int CountHistoryOperations(const std::vector<THistoryRow>& Rows);
// "%d évènements affichés."
std::string DisplayedEventsText(int Count);

// Newest first; of operations started in the same second, the later one (higher ActionID).
void SortHistoryNewestFirst(TKsActionsHistoryStructs& Items);
