#pragma once
// Which transactions are open on which backup, and the admission rule of one backup:
// backup, reinitialise and delete transactions run alone; restores run side by side but not
// beside any other kind. An administration command that changes a backup uses it
// exclusively: it cannot start while a transaction is open on the backup, and no
// transaction is admitted on the backup until it ends.
//
// A run that its user may make, refused because the backup is in use (a claim, see
// NoteClaim), keeps the backup for that user: until his next try is admitted, no other user's
// transaction is, and the transactions that hold it are ended within a bound (see
// TKsTransactionSessionData::TickIdleTransaction).
//
// Every operation of the list holds the list's own lock; a tracker is only reached through
// the list.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ksMutex.h"

// One open transaction: its kind (0 backup, 1 restore, 2 reinitialise, 3 delete).
struct TKsTransactionContainer {
    uint8_t Kind = 0;
};

// The open transactions of one backup, in the order they were registered.
using TKsTransactionsList = std::vector<TKsTransactionContainer>;

// One backup that a transaction or an exclusive use has named. Kept until the list is
// freed, also when empty.
class TKsBusyBackupTracker {
public:
    explicit TKsBusyBackupTracker(int64_t BackupId) : FBackupId(BackupId) {}

    int64_t BackupId() const { return FBackupId; }
    using TClock = std::chrono::steady_clock;
    // Whether a transaction of Kind may start now for UserId. Kinds outside 0 to 3 never
    // start; nor does another user's while a claim stands at Now (see AddClaim).
    bool CanStart(uint8_t Kind, int64_t UserId, TClock::time_point Now) const;
    // Appends the transaction when CanStart; false otherwise. The user's claim, satisfied,
    // goes.
    bool AddTransaction(uint8_t Kind, int64_t UserId, TClock::time_point Now);
    // Removes the most recently added transaction of that kind; false when there is none.
    bool RemoveTransaction(uint8_t Kind);
    size_t TransactionCount() const { return FTransactions.size(); }
    size_t CountOfKind(uint8_t Kind) const;

    // Purpose: what the use is, as a refused run is told ("a storage check"); the latest
    // one named stands for all while any runs.
    void BeginExclusiveUse(const std::string& Purpose = "");
    void EndExclusiveUse();
    int32_t ExclusiveUses() const { return FExclusiveUses; }
    const std::string& ExclusivePurpose() const { return FPurpose; }
    // The users whose runs were refused the backup since the latest transaction was
    // admitted on it.
    void AddAwaitingUser(int64_t UserId) { FAwaitingUsers.insert(UserId); }
    void ClearAwaitingUsers() { FAwaitingUsers.clear(); }
    bool AwaitedBy(int64_t UserId) const { return FAwaitingUsers.count(UserId) != 0; }
    bool Awaited() const { return !FAwaitingUsers.empty(); }
    // UserId's claim stands until Until (a later try moves it on).
    void AddClaim(int64_t UserId, TClock::time_point Until);
    // The user of a claim standing at Now other than ExceptUser's; -1 when none.
    int64_t Claimant(int64_t ExceptUser, TClock::time_point Now) const;
    // Whether UserId's own claim stands at Now (an expired one does not).
    bool ClaimStands(int64_t UserId, TClock::time_point Now) const;

private:
    int64_t FBackupId;
    TKsTransactionsList FTransactions;
    int32_t FExclusiveUses = 0;
    std::string FPurpose;
    std::set<int64_t> FAwaitingUsers;
    std::map<int64_t, TClock::time_point> FClaims; // by user: until when the claim stands
};

// The trackers sorted by backup id.
class TKsBusyBackupsList {
public:
    // True for a backup without tracker. UserId: the user of the transaction (see
    // TKsBusyBackupTracker::CanStart).
    bool CanStart(uint8_t Kind, int64_t BackupId, int64_t UserId);
    // Creates the tracker when missing and registers the transaction when the tracker
    // admits it; false when it did not.
    bool AddTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId);
    // Removes the most recent transaction of that kind; false when the backup has none.
    bool RemoveTransaction(uint8_t Kind, int64_t BackupId);
    // Open transactions of the backup (of one kind).
    size_t CountTransactions(int64_t BackupId);
    size_t CountTransactions(uint8_t Kind, int64_t BackupId);
    // Raises EKsException "Backup currently in use." while a transaction is open on the
    // backup; otherwise new transactions of the backup are refused until EndExclusiveUse.
    // Exclusive uses of one backup may overlap (they count).
    void BeginExclusiveUse(int64_t BackupId, const std::string& Purpose = "");
    void EndExclusiveUse(int64_t BackupId);
    bool InExclusiveUse(int64_t BackupId);
    // What an exclusive use running on the backup is ("" when none runs, or none was named).
    std::string ExclusivePurpose(int64_t BackupId);
    // A run of UserId was refused the backup: its holders are awaited by that user until a
    // transaction is admitted on it again.
    void NoteRefusedStart(int64_t BackupId, int64_t UserId);
    // Whether a run was refused the backup since then: any user's when ByUser is below 0,
    // else ByUser's.
    bool Awaited(int64_t BackupId, int64_t ByUser = -1);
    // A run that UserId may make (he owns the backup or has its backup right, and his rights
    // allow the run's kind) was refused the backup because it is in use: his claim stands for
    // Hold from now. Meanwhile no other user's transaction is admitted on the backup.
    void NoteClaim(int64_t BackupId, int64_t UserId, std::chrono::milliseconds Hold);
    // The user of a claim standing on the backup other than ExceptUser's; -1 when none.
    int64_t Claimant(int64_t BackupId, int64_t ExceptUser);
    size_t TrackerCount();

private:
    // Lock held.
    TKsBusyBackupTracker* Find(int64_t BackupId) KS_REQUIRES(FLock);
    TKsBusyBackupTracker& FindOrAdd(int64_t BackupId) KS_REQUIRES(FLock);

    TKsMutex FLock;                                                   // guards FTrackers and the trackers
    std::vector<TKsBusyBackupTracker> FTrackers KS_GUARDED_BY(FLock); // ascending backup ids
};

// Ends an exclusive use when it leaves its scope, also when the work raised.
class TKsExclusiveUseGuard {
public:
    TKsExclusiveUseGuard(TKsBusyBackupsList& List, int64_t BackupId, const std::string& Purpose = "");
    ~TKsExclusiveUseGuard();
    TKsExclusiveUseGuard(const TKsExclusiveUseGuard&) = delete;
    TKsExclusiveUseGuard& operator=(const TKsExclusiveUseGuard&) = delete;

private:
    TKsBusyBackupsList& FList;
    int64_t FBackupId;
};
