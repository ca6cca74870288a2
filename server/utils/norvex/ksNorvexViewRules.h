#pragma once
// What the main window shows of a server, decided apart from the widgets: the home page's
// counters, average occupation and alerts, the object tree's node record with the texts,
// pictures and fonts of its cells, the lines that carry the tree's expanded and selected
// state across a reload, and the status bar's texts. Plain functions over the records; any
// thread.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "liblinkgateintf.h"

// ---- Home page ---------------------------------------------------------------------

// Pictures of the alert list.
inline constexpr int kAlertImageShortOfSpace = 2; // also the missed schedule
inline constexpr int kAlertImageNotValidated = 3;
inline constexpr int kAlertImageNotRunForMonths = 4;

// Below this many free bytes a storage account is short of space, whatever its size.
inline constexpr int64_t kShortOfSpaceBytes = 1073741824;
// A backup not run for this many whole days gets the three-month alert.
inline constexpr int64_t kNotRunAlertDays = 96;

// "dddd dd mmmm yyyy, hh\"h\" nn": the date of the uptime line and of the alerts.
std::string FormatLongDateTime(int64_t LocalSeconds);

// A drive that reports nothing (0 and 0) is never short of space; otherwise less than 1 GiB
// free, or at most a tenth of a known size free. A drive with free space but no total is
// short only below 1 GiB.
bool IsAccountShortOfSpace(const TKsStorageAccountStruct& Account);

// The used share of the space of the accounts' volumes, in percent, as df counts it: the
// bytes used over the bytes used plus available (the server reports each volume's total so),
// summed over the volumes, each volume once (accounts with the same total and free space are
// taken to share one), rounded (ties to even). An average of the accounts' shares would let a
// small full volume outweigh a large one. An account whose size could not be read (no total)
// is left out, not counted as empty; 0 when none was read.
int AverageOccupation(const TKsStorageAccountStructs& Accounts);
// The names of the accounts AverageOccupation leaves out, in order.
std::vector<std::string> UnreadAccounts(const TKsStorageAccountStructs& Accounts);

// The last backup run of BackupID that History records (the latest start); nullptr when it
// records none.
const TKsActionsHistoryStruct* LastBackupRun(const TKsActionsHistoryStructs& History, int64_t BackupID);
// The restore of BackupID that started last in History; nullptr when none is recorded.
const TKsActionsHistoryStruct* LastRestoreRun(const TKsActionsHistoryStructs& History, int64_t BackupID);
// The last restore of BackupID in History did not end whole (failed, abandoned or with files
// in error); false when none is recorded.
bool IsLastRestoreFailed(const TKsActionsHistoryStructs& History, int64_t BackupID);
// Whether a backup counts as validated: it is not empty (Cleared: never run, or emptied and not
// run since) and its last run ended whole: as History records it when it holds that run (no
// error, no failure, no abort), else as the server's flag says.
bool IsBackupValidated(const TKsBackupStruct& Backup, const TKsActionsHistoryStructs& History);

// How a backup's last run left it, as the backup dialog and the object tree show it.
enum class TKsBackupState {
    Validated, // Validated (IsBackupValidated)
    Empty,     // not validated, empty and not left so by a failed run: never run, or emptied
    Failed,    // not validated otherwise: the last run did not end whole
};
TKsBackupState BackupState(const TKsBackupStruct& Backup, bool Validated);

// One backup of the home page, once though a shared one is listed under each of its users.
struct TKsHomeBackup {
    size_t Index = 0;       // its first listing in Backups
    int64_t LastRun = 0;    // the latest of its users' last-run dates, local seconds
    bool Validated = false; // IsBackupValidated
    // Its last restore did not end whole (IsLastRestoreFailed): whoever asked for his files did not
    // get them all back, whatever the backup's own state.
    bool RestoreFailed = false;
    // Not validated because nothing was run into it yet (never run, or emptied): BackupState
    // Empty. Such a backup is new, not failed: it is counted apart and raises no alert.
    bool Empty = false;
};
// The backups of Backups (BackupsEx parallel to it, each user's figures), each once, in the
// order of their first listing: the one computation behind the home page's figures, its alerts
// and the object tree's backup icons, made once per refresh and handed to each.
std::vector<TKsHomeBackup> HomeBackups(const TKsBackupStructs& Backups, const TKsBackupExStructs& BackupsEx,
                                       const TKsActionsHistoryStructs& History);

struct TKsBackupsTally {
    int32_t Count = 0;
    int32_t NotValidated = 0; // whose last run failed
    int32_t Empty = 0;        // never run or emptied
};
// How many backups Home (HomeBackups) holds, how many of them a failed run left not validated,
// and how many are empty.
TKsBackupsTally TallyBackups(const std::vector<TKsHomeBackup>& Home);

struct TKsHomeAlert {
    int ImageIndex = 0;
    std::string Text;

    bool operator==(const TKsHomeAlert&) const = default;
};

// The alerts of the home page in their order: first the accounts short of space, then per
// backup of Home (HomeBackups of Backups: once, though shared) at most one of: not validated
// (a failed run), missed schedule, not run for three months (from its latest last-run date);
// an empty backup (new, or emptied) raises none of them. ServerClock is the server's clock in
// local seconds, 0 when unknown: the two date rules are then skipped.
std::vector<TKsHomeAlert> BuildHomeAlerts(const TKsStorageAccountStructs& Accounts, const TKsBackupStructs& Backups,
                                          const std::vector<TKsHomeBackup>& Home, int64_t ServerClock);

std::string ServerUptimeText(int64_t StartDate);
std::string GroupsCountText(size_t Count);
std::string UsersCountText(int32_t Count);
// The accounts' line; Unread (UnreadAccounts) are named as left out of the average.
std::string StorageAccountsText(size_t Count, int AverageOccupation, const std::vector<std::string>& Unread = {});
// What the figure of the accounts' line is, for the administrator who points at it.
inline constexpr char kStorageOccupationHint[] =
    "Part de l'espace des volumes de stockage qui est occup\xE9\x65, compt\xE9\x65 comme df : "
    "espace utilis\xE9 / (espace utilis\xE9 + espace disponible), chaque volume compt\xE9 une fois.";
// The backups' line; the empty ones are named apart when there are some.
std::string BackupsCountText(int32_t Count, int32_t NotValidatedCount, int32_t EmptyCount = 0);

// ---- Object tree -------------------------------------------------------------------

// Node kinds.
inline constexpr uint8_t kNodeUsersRoot = 0;
inline constexpr uint8_t kNodeGroup = 1;
inline constexpr uint8_t kNodeUser = 2;
inline constexpr uint8_t kNodeAccountsRoot = 3;
inline constexpr uint8_t kNodeAccount = 4;
inline constexpr uint8_t kNodeBackup = 5;

// Pictures of the tree.
inline constexpr int kTreeImageRoot = 0;
inline constexpr int kTreeImageGroup = 2;
inline constexpr int kTreeImageAccount = 3;
inline constexpr int kTreeImageUser = 4;
inline constexpr int kTreeImageBackup = 5;
inline constexpr int kTreeImageBackupCleared = 6;
inline constexpr int kTreeImageBackupNotValidated = 7;
inline constexpr int kTreeImageCount = 8;

inline constexpr char kUsersRootText[] = "Utilisateurs et groupes";
inline constexpr char kAccountsRootText[] = "Comptes de stockage";

// The data of every node of the object tree; each kind uses its own fields, the others stay
// zero. A backup linked to several users stands once under each of them.
struct TNorvexNode {
    uint8_t Kind = kNodeUsersRoot;
    TKsBackupStruct Backup{};          // kind 5
    TKsGroupStruct Group{};            // kind 1
    TKsStorageAccountStruct Account{}; // kind 4
    TKsUserStruct User{};              // kind 2
    std::string Location;              // kind 4: the account's display location
    // Kind 5: the bytes of the backup's files (every version kept, complete and partial) and
    // what storing them took; kind 2: the sums over the user's backups, as the rows below show.
    int64_t Size = 0;
    int64_t StoredSize = 0;
    // Kind 5: IsBackupValidated, as the home page last found it (HomeBackups), with the
    // history's last runs once it is loaded: the window sets it whenever the home page's
    // figures are computed.
    bool Validated = false;
};

// The text of a cell; "" for cells without one. The size column of a user or a backup names
// both sizes, as the backup dialog does (SizeAndStoredText).
std::string NodeText(const TNorvexNode& Node, int Column);
// "<Size> (<Stored> stock\xE9s)", each as FormatByteSize writes it: the bytes of the files, then
// what storing them took (compressed, encrypted).
std::string SizeAndStoredText(int64_t Size, int64_t Stored);
// The picture of column 0, -1 in the others.
int NodeImageIndex(const TNorvexNode& Node, int Column);

enum class TKsNodeColor { Default, Blue, Red, Green };
struct TKsNodeFont {
    bool Bold = false;
    TKsNodeColor Color = TKsNodeColor::Default;
};
// The font of every column of a node: roots bold; a backup by its BackupState: empty blue,
// failed red; an account short of space red.
TKsNodeFont NodeFont(const TNorvexNode& Node);

// The group of the console's administrators ("norvex", letters compared without case), and
// its default administrator "root".
bool IsAdministratorsGroup(const std::string& GroupDomain);
bool IsDefaultAdministrator(const TKsUserStruct& User);

// ---- Tree state across a reload ----------------------------------------------------

// The path of a node: its parent's path followed by its column-0 text and ":".
std::string ChildNodePath(const std::string& ParentPath, const std::string& Text);
// "<path>=<expanded>|<selected>", each state "-1" for true and "0" for false.
std::string TreeStateLine(const std::string& NodePath, bool Expanded, bool Selected);

// The saved lines by node path, built once. The first line of a path wins; a line whose value
// does not split into exactly two states restores nothing. A state reads back true for a
// non-zero number (or "true"), false for anything else.
class TKsTreeStateLookup {
public:
    explicit TKsTreeStateLookup(const std::vector<std::string>& Lines);
    // False when Path has no usable line; the node then stays collapsed and unselected.
    bool Find(const std::string& Path, bool& Expanded, bool& Selected) const;

private:
    struct TState {
        bool Usable = false;
        bool Expanded = false;
        bool Selected = false;
    };
    std::unordered_map<std::string, TState> FStates;
};

// ---- Status bar --------------------------------------------------------------------

// Panels 1 to 5: connected users, open sessions, memory load, total and available virtual
// memory.
std::array<std::string, 5> StatusPanelTexts(const TKsServerStatsStruct& Stats);
