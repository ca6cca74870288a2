/*
 * Works out what the console shows about accounts, backups and the server, apart from any widget.
 * Storage records and the history are first reduced to states: HomeBackups folds the listed
 * backups into one entry per id, from which TallyBackups counts and BuildHomeAlerts writes its
 * warnings. Those entries keep an index into the backup list, so the same unchanged list must be
 * given to BuildHomeAlerts. The tree functions derive text, picture and font from a single node,
 * and the saved tree state is written and read back as one line per node path.
 */
#include "ksNorvexViewRules.h"

#include <algorithm>
#include <set>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "StorageAccountFormUnit.h"
#include "ksClock.h"
#include "ksConsoleWording.h"
#include "ksClockFormat.h"
#include "ksHistoryView.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

constexpr char kLongDatePattern[] = "dddd dd mmmm yyyy, hh\"h\" nn";

// The share of a bool read back from a saved state line.
bool StateToBool(const std::string& Text)
{
    const std::string item = Trim(Text);
    int64_t number = 0;
    // Any non-zero number counts as set, including the "-1" that TreeStateLine writes; text that
    // is not a number must be the word "true".
    if (TryStrToInt64(item, number)) {
        return number != 0;
    }
    return SameText(item, "true");
}

} // namespace

std::string FormatLongDateTime(int64_t LocalSeconds)
{
    return FormatFrenchDateTime(kLongDatePattern, LocalSecondsToDateTime(LocalSeconds));
}

bool IsAccountShortOfSpace(const TKsStorageAccountStruct& Account)
{
    // Both figures at zero mean that none were obtained, which must not be reported as a full
    // disk.
    if (Account.FreeSpace == 0 && Account.TotalSize == 0) {
        return false;
    }
    // Either limit is enough: too few bytes left, or too small a share as judged by
    // StorageOccupation.
    return Account.FreeSpace < kShortOfSpaceBytes || StorageOccupation(Account.TotalSize, Account.FreeSpace).FewSpace;
}

int AverageOccupation(const TKsStorageAccountStructs& Accounts)
{
    // Accounts on one volume report its same two figures: each volume is counted once, so
    // that three accounts on one disk do not outweigh another disk.
    std::set<std::pair<int64_t, int64_t>> volumes;
    double used = 0;
    double total = 0;
    for (const TKsStorageAccountStruct& account : Accounts) {
        // Copies: the record is packed, and std::clamp takes its values by reference.
        const int64_t size = account.TotalSize;
        const int64_t reported = account.FreeSpace;
        // The free space is kept between 0 and the size, so a volume of 100 reporting 120 free
        // counts as 0 used. The inner max is needed because std::clamp is undefined when its upper
        // bound lies below the lower one, as a negative size would make it.
        const int64_t free = std::clamp<int64_t>(reported, 0, std::max<int64_t>(size, 0));
        // The size is tested first, so an unread account never enters the set. The average is
        // weighted by size: 50 used of 100 and 270 used of 300 give 320 / 400 = 80%, not the 70%
        // midway between the two shares.
        if (size > 0 && volumes.insert({size, free}).second) {
            used += static_cast<double>(size - free);
            total += static_cast<double>(size);
        }
    }
    // Without any readable volume the result is 0, which also avoids a division by zero;
    // StorageAccountsText has wording of its own for that case.
    return total > 0 ? static_cast<int>(std::nearbyint(used / total * 100.0)) : 0;
}

std::vector<std::string> UnreadAccounts(const TKsStorageAccountStructs& Accounts)
{
    std::vector<std::string> names;
    for (const TKsStorageAccountStruct& account : Accounts) {
        // The same limit as in AverageOccupation, so the accounts named here are exactly those the
        // average leaves out.
        if (account.TotalSize <= 0) {
            names.push_back(CharArrayToString(account.Name));
        }
    }
    return names;
}

namespace {

const TKsActionsHistoryStruct* LastRunOfClass(const TKsActionsHistoryStructs& History, int64_t BackupID,
                                              uint8_t ActionClass)
{
    const TKsActionsHistoryStruct* last = nullptr;
    for (const TKsActionsHistoryStruct& item : History) {
        // The whole history is searched, so its order does not matter for finding the latest
        // start. Of two runs with the same start the first one met is kept. The result points into
        // History and lives no longer than it does.
        if (item.BackupID == BackupID && item.ActionClass == ActionClass &&
            (last == nullptr || item.StartDate > last->StartDate)) {
            last = &item;
        }
    }
    return last;
}

} // namespace

const TKsActionsHistoryStruct* LastBackupRun(const TKsActionsHistoryStructs& History, int64_t BackupID)
{
    constexpr uint8_t kBackupAction = 0;
    return LastRunOfClass(History, BackupID, kBackupAction);
}

const TKsActionsHistoryStruct* LastRestoreRun(const TKsActionsHistoryStructs& History, int64_t BackupID)
{
    constexpr uint8_t kRestoreAction = 1;
    return LastRunOfClass(History, BackupID, kRestoreAction);
}

bool IsLastRestoreFailed(const TKsActionsHistoryStructs& History, int64_t BackupID)
{
    const TKsActionsHistoryStruct* restore = LastRestoreRun(History, BackupID);
    // A backup that was never restored has no record, and so no failed restore.
    return restore != nullptr && IsFaultyOperation(*restore);
}

bool IsBackupValidated(const TKsBackupStruct& Backup, const TKsActionsHistoryStructs& History)
{
    // An empty backup (never run, or emptied and not run since) holds no run to validate, though
    // the server's flag is set on its creation and by a clear.
    if (Backup.Cleared) {
        return false;
    }
    // The flag also stays set by a run that stored nothing: the history's record of the last
    // run is what tells, when it holds one.
    if (const TKsActionsHistoryStruct* last = LastBackupRun(History, Backup.ID)) {
        return !IsFaultyOperation(*last);
    }
    // Only reached when the history holds no run of this backup; the server's flag is then all
    // there is to go by.
    return Backup.BackupSucceeded;
}

TKsBackupState BackupState(const TKsBackupStruct& Backup, bool Validated)
{
    // Validated is the caller's result of IsBackupValidated and takes precedence; the record's own
    // flags only separate empty from failed.
    if (Validated) {
        return TKsBackupState::Validated;
    }
    // Empty with the server's flag set: never run, or emptied. A failed run clears the flag,
    // though it may leave the backup empty.
    return Backup.Cleared && Backup.BackupSucceeded ? TKsBackupState::Empty : TKsBackupState::Failed;
}

std::vector<TKsHomeBackup> HomeBackups(const TKsBackupStructs& Backups, const TKsBackupExStructs& BackupsEx,
                                       const TKsActionsHistoryStructs& History)
{
    std::vector<TKsHomeBackup> backups;
    std::unordered_map<int64_t, size_t> seen; // a backup's id -> its place in backups
    for (size_t i = 0; i < Backups.size(); ++i) {
        // A failed extended request leaves a zero record: the last run is then 1970-01-01.
        const int64_t lastRun = i < BackupsEx.size() ? BackupsEx[i].BackupDate : 0;
        // One id may be listed several times. The place stored is the current size, that is, the
        // place the entry takes when it is pushed just below.
        const auto [at, added] = seen.try_emplace(Backups[i].ID, backups.size());
        if (added) {
            const bool validated = IsBackupValidated(Backups[i], History);
            // The index is that of the first listing of this id, and later listings do not change
            // it. The state is worked out once from this listing, and Empty can only be set when
            // validated is not.
            backups.push_back({i, lastRun, validated, IsLastRestoreFailed(History, Backups[i].ID),
                               BackupState(Backups[i], validated) == TKsBackupState::Empty});
        } else {
            TKsHomeBackup& known = backups[at->second];
            // The latest date wins, so a listing whose date is 0 cannot hide the real date found
            // in another.
            known.LastRun = std::max(known.LastRun, lastRun);
        }
    }
    return backups;
}

TKsBackupsTally TallyBackups(const std::vector<TKsHomeBackup>& Home)
{
    TKsBackupsTally tally;
    for (const TKsHomeBackup& backup : Home) {
        ++tally.Count;
        tally.Empty += backup.Empty ? 1 : 0;
        // An empty backup is counted apart, not as one that failed. Of 5 backups with 3 validated
        // and 1 empty, Empty is 1 and NotValidated is 1, and the three groups add up to Count.
        tally.NotValidated += backup.Validated || backup.Empty ? 0 : 1;
    }
    return tally;
}

std::vector<TKsHomeAlert> BuildHomeAlerts(const TKsStorageAccountStructs& Accounts, const TKsBackupStructs& Backups,
                                          const std::vector<TKsHomeBackup>& Home, int64_t ServerClock)
{
    std::vector<TKsHomeAlert> alerts;
    for (const TKsStorageAccountStruct& account : Accounts) {
        if (IsAccountShortOfSpace(account)) {
            alerts.push_back({kAlertImageShortOfSpace,
                              FormatShown("Le compte de stockage \"%s\" n'a plus que 1 Go ou 10%% d'espace libre pour les "
                                     "sauvegardes.",
                                     CharArrayToString(account.Name))});
        }
    }
    for (const TKsHomeBackup& listed : Home) {
        // No range check is made: Home must have been built from this very list.
        const TKsBackupStruct& backup = Backups[listed.Index];
        const std::string name = CharArrayToString(backup.Name);
        // This alert does not end the checks, so a backup may get a second one about its own state
        // or its schedule.
        if (listed.RestoreFailed) {
            alerts.push_back({kAlertImageNotValidated,
                              FormatShown("La derni\xE8re restauration de la sauvegarde \"%s\" n'a pas abouti : "
                                          "des fichiers n'ont pas \xE9t\xE9 restaur\xE9s.",
                                          name)});
        }
        // A backup with nothing in it has no last run worth judging, so the checks below are
        // skipped.
        if (listed.Empty) {
            continue;
        }
        if (!listed.Validated) {
            alerts.push_back(
                {kAlertImageNotValidated, FormatShown("La sauvegarde \"%s\" n'est pas valid\xE9\x65 correctement.", name)});
            // One alert on its state is enough; its age and schedule are not reported as well.
            continue;
        }
        // Without the server's clock there is nothing to measure the last run against, so neither
        // date check is made.
        if (ServerClock <= 0) {
            continue;
        }
        const int64_t lastRun = listed.LastRun;
        const int64_t delayMinutes = backup.Delay;
        // The delay is in minutes and the dates in seconds: a delay of 1440 makes the backup late
        // once more than 86400 seconds have passed since its last run. At exactly that moment it
        // is not late yet, and a delay of 0 means no schedule to check.
        if (delayMinutes != 0 && lastRun + delayMinutes * 60 < ServerClock) {
            alerts.push_back({kAlertImageShortOfSpace,
                              FormatShown("Echec de la planification: La sauvegarde \"%s\" devrait avoir \xE9t\xE9 ex\xE9"
                                     "cut\xE9\x65 (derni\xE8re ex\xE9"
                                     "cution: %s)",
                                     name, FormatLongDateTime(lastRun))});
        } else if (std::llabs(ServerClock - lastRun) / kSecondsPerDay >= kNotRunAlertDays) {
            // Reached with no schedule or with one that is not overdue, so a backup never gets
            // both date alerts. The distance counts whole days and has no sign, so a last run
            // dated far after the server's clock is reported too.
            alerts.push_back({kAlertImageNotRunForMonths, FormatShown("La sauvegarde \"%s\" n'a pas \xE9t\xE9 ex\xE9"
                                                                 "cut\xE9\x65 depuis plus de 3 mois (derni\xE8re ex\xE9"
                                                                 "cution: %s)",
                                                                 name, FormatLongDateTime(lastRun))});
        }
    }
    return alerts;
}

std::string ServerUptimeText(int64_t StartDate)
{
    return FormatShown("Le serveur est d\xE9marr\xE9 depuis %s", FormatLongDateTime(StartDate));
}

std::string GroupsCountText(size_t Count)
{
    return FormatShown("%d groupe(s) d'utilisateur.", Count);
}

std::string UsersCountText(int32_t Count)
{
    return FormatShown("%d utilisateur(s).", Count);
}

std::string StorageAccountsText(size_t Count, int AverageOccupation, const std::vector<std::string>& Unread)
{
    // Unread should come from UnreadAccounts over the same accounts that Count stands for, as the
    // two are compared below.
    if (Unread.empty()) {
        return FormatShown("%d compte(s) de stockage, occupation moyenne: %d%%.", Count, AverageOccupation);
    }
    // Names of both encodings in one list are each read as what they are.
    const bool utf8 = std::any_of(Unread.begin(), Unread.end(),
                                  [](const std::string& Name) { return KsShownDetail::IsUtf8Name(Name); });
    std::string names;
    for (const std::string& name : Unread) {
        // Names are converted only when at least one of them is UTF-8; otherwise they are joined
        // as they are. The result reads "A", "B", each name in its quotes.
        names += (names.empty() ? "\"" : ", \"") + (utf8 ? TextToUtf8(name) : name) + "\"";
    }
    // When no account could be read the average is a meaningless 0, so it is replaced by the word
    // for unknown.
    if (Unread.size() == Count) {
        return FormatShown("%d compte(s) de stockage, occupation inconnue (espace illisible: %s).", Count, names);
    }
    return FormatShown("%d compte(s) de stockage, occupation moyenne: %d%% (hors %s, espace illisible).", Count,
                  AverageOccupation, names);
}

std::string BackupsCountText(int32_t Count, int32_t NotValidatedCount, int32_t EmptyCount)
{
    // French takes the plural from two on: "1 est vide", "2 sont vides".
    const auto plural = [](int32_t N, const char* One, const char* More) { return N > 1 ? More : One; };
    // The sentence is chosen by the count and then filled with it; 0 takes the singular form, like
    // 1.
    const std::string backups =
        FormatShown(plural(Count, "%d sauvegarde exploit\xE9\x65", "%d sauvegardes exploit\xE9\x65s"), Count);
    const std::string notValidated =
        FormatShown(plural(NotValidatedCount, "dont %d n'est pas valid\xE9\x65 correctement",
                           "dont %d ne sont pas valid\xE9\x65s correctement"),
                    NotValidatedCount);
    // The part on empty backups appears only when there are some. Counts of 5, 1 and 2 give five
    // backups, "dont 1 n'est pas" validated, then "et 2 sont vides".
    if (EmptyCount > 0) {
        return backups + ", " + notValidated + " et " +
               FormatShown(plural(EmptyCount, "%d est vide", "%d sont vides"), EmptyCount) +
               " (jamais ex\xE9\x63ut\xE9\x65s ou vid\xE9\x65s).";
    }
    return backups + ", " + notValidated + ".";
}

std::string SizeAndStoredText(int64_t Size, int64_t Stored)
{
    return FormatShown("%s (%s stock\xE9s)", FormatByteSize(Size), FormatByteSize(Stored));
}

std::string NodeText(const TNorvexNode& Node, int Column)
{
    // Column 0 holds the name, column 1 the sizes of users and backups, column 2 the description;
    // a cell with nothing to say is an empty string.
    switch (Node.Kind) {
    case kNodeUsersRoot:
        return Column == 0 ? kUsersRootText : "";
    case kNodeAccountsRoot:
        return Column == 0 ? kAccountsRootText : "";
    case kNodeGroup:
        return Column == 0   ? CharArrayToString(Node.Group.GroupDomain)
               : Column == 2 ? CharArrayToString(Node.Group.Description)
                             : "";
    case kNodeUser:
        if (Column == 0) {
            return CharArrayToString(Node.User.UserName);
        }
        if (Column == 1) {
            return SizeAndStoredText(Node.Size, Node.StoredSize);
        }
        if (Column == 2) {
            const std::string fullName = CharArrayToString(Node.User.UserFullName);
            // A user without a full name is described by the login instead, in the form
            // name@group.
            return !fullName.empty() ? fullName
                                     : FormatShown("Login: %s", FormatShown("%s@%s", CharArrayToString(Node.User.UserName),
                                                                  CharArrayToString(Node.User.GroupDomain)));
        }
        return "";
    case kNodeAccount: {
        if (Column == 0) {
            return CharArrayToString(Node.Account.Name);
        }
        if (Column != 2) {
            return "";
        }
        // Without a total the share is unknown: the location alone.
        const TKsStorageOccupation occupation = StorageOccupation(Node.Account.TotalSize, Node.Account.FreeSpace);
        return occupation.Available ? FormatShown("Occupation: %d%%, Localisation: %s", occupation.Percent, Node.Location)
                                    : FormatShown("Localisation: %s", Node.Location);
    }
    case kNodeBackup: {
        if (Column == 0) {
            const std::string name = CharArrayToString(Node.Backup.Name);
            const std::string category = CharArrayToString(Node.Backup.CategoryName);
            return category.empty() ? name : FormatShown("%s (%s)", name, category);
        }
        return Column == 1 ? SizeAndStoredText(Node.Size, Node.StoredSize) : "";
    }
    default:
        return "";
    }
}

int NodeImageIndex(const TNorvexNode& Node, int Column)
{
    if (Column != 0) {
        return -1;
    }
    switch (Node.Kind) {
    case kNodeUsersRoot:
    case kNodeAccountsRoot:
        return kTreeImageRoot;
    case kNodeGroup:
        return kTreeImageGroup;
    case kNodeUser:
        return kTreeImageUser;
    case kNodeAccount:
        return kTreeImageAccount;
    case kNodeBackup:
        // The state comes from the same function as the colour in NodeFont, so picture and colour
        // cannot disagree.
        switch (BackupState(Node.Backup, Node.Validated)) {
        case TKsBackupState::Validated:
            return kTreeImageBackup;
        case TKsBackupState::Empty:
            return kTreeImageBackupCleared;
        case TKsBackupState::Failed:
            return kTreeImageBackupNotValidated;
        }
        // The inner switch has no default, so this return covers a state outside its three cases.
        return -1;
    default:
        return -1;
    }
}

TKsNodeFont NodeFont(const TNorvexNode& Node)
{
    TKsNodeFont font;
    switch (Node.Kind) {
    case kNodeUsersRoot:
    case kNodeAccountsRoot:
        font.Bold = true;
        break;
    case kNodeBackup:
        switch (BackupState(Node.Backup, Node.Validated)) {
        case TKsBackupState::Validated:
            break;
        case TKsBackupState::Empty:
            font.Color = TKsNodeColor::Blue;
            break;
        case TKsBackupState::Failed:
            font.Color = TKsNodeColor::Red;
            break;
        }
        break;
    case kNodeAccount:
        // The rule that raises the home page's alert on this account, so the red line and the
        // alert go together.
        if (IsAccountShortOfSpace(Node.Account)) {
            font.Color = TKsNodeColor::Red;
        }
        break;
    default:
        break;
    }
    return font;
}

bool IsAdministratorsGroup(const std::string& GroupDomain)
{
    return SameText(GroupDomain, "norvex");
}

bool IsDefaultAdministrator(const TKsUserStruct& User)
{
    // Both parts must match: a user named "root" in another group is an ordinary one.
    return SameText(CharArrayToString(User.UserName), "root") &&
           IsAdministratorsGroup(CharArrayToString(User.GroupDomain));
}

std::string ChildNodePath(const std::string& ParentPath, const std::string& Text)
{
    // Each level ends with a colon, so "A:" and "B" give "A:B:", which differs from the path "AB:"
    // of a single node.
    return ParentPath + Text + ":";
}

std::string TreeStateLine(const std::string& NodePath, bool Expanded, bool Selected)
{
    // Expanded comes first and Selected second; TKsTreeStateLookup relies on this order and on the
    // single bar between them.
    return FormatShown("%s=%s|%s", NodePath, Expanded ? "-1" : "0", Selected ? "-1" : "0");
}

TKsTreeStateLookup::TKsTreeStateLookup(const std::vector<std::string>& Lines)
{
    FStates.reserve(Lines.size());
    for (const std::string& line : Lines) {
        // The value never holds "=", a name may: the last one ends the name.
        const size_t equal = line.rfind('=');
        if (equal == std::string::npos) {
            continue;
        }
        const std::string value = line.substr(equal + 1);
        TState state;
        const size_t bar = value.find('|');
        // Exactly one bar is accepted. The line "A=B:=-1|0" gives the path "A=B:", expanded and
        // not selected; a value with no bar or with two leaves the state unusable.
        if (bar != std::string::npos && value.find('|', bar + 1) == std::string::npos) {
            state.Usable = true;
            state.Expanded = StateToBool(value.substr(0, bar));
            state.Selected = StateToBool(value.substr(bar + 1));
        }
        // An unusable state is stored as well, so it also keeps a later line of the same path from
        // being used.
        FStates.emplace(line.substr(0, equal), state); // the first line of a path wins
    }
}

bool TKsTreeStateLookup::Find(const std::string& Path, bool& Expanded, bool& Selected) const
{
    const auto found = FStates.find(Path);
    // An unknown path and an unusable line give the same answer, and both output values stay as
    // the caller set them.
    if (found == FStates.end() || !found->second.Usable) {
        return false;
    }
    Expanded = found->second.Expanded;
    Selected = found->second.Selected;
    return true;
}

std::array<std::string, 5> StatusPanelTexts(const TKsServerStatsStruct& Stats)
{
    // FormatShown takes its arguments by reference: members of the packed record are copied first.
    const uint32_t connectedUsers = Stats.ConnectedUsers;
    const uint32_t openedSessions = Stats.OpenedSessions;
    const int64_t memoryLoad = Stats.MemoryLoad;
    // The texts carry no key, only their position in the array, so a change of order here changes
    // what each index means to the caller.
    return {FormatShown("Util. connect\xE9s: %d", connectedUsers), FormatShown("Sessions ouvertes: %d", openedSessions),
            FormatShown("Util. m\xE9m. phys.: %d%%", memoryLoad),
            FormatShown("Virt. tot.: %s", FormatByteSize(Stats.TotalVirtual)),
            FormatShown("Virt. disp.: %s", FormatByteSize(Stats.AvailVirtual))};
}
