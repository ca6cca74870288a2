#pragma once
// Which transactions are open on which backup, and the admission rule of one backup:
// backup, reinitialise and delete transactions run alone; restores run side by side but not
// beside any other kind. An administration command that changes a backup uses it
// exclusively: it cannot start while a transaction is open on the backup, and no
// transaction is admitted on the backup until it ends.
//
// A run that its user may make, refused because the backup is in use (a claim, see
// NoteClaim), keeps the backup for that user while the run waits for it: until his next try is
// admitted, no user's transaction is that the claim outranks, and the transactions that hold
// the backup are ended within a bound (see TKsTransactionEndWatch::Tick).
// The owner's claim outranks every other; among other users' claims the earlier one does. A
// claim stands only while its run tries again: each refused try renews it, and it lapses
// kKsClaimLapse after the latest one, or at once when its session ends.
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

// How long a claim stands after its claimant's latest refused try. A run that waits for the
// backup tries again well within it (the kernel pauses at most 8 s between its tries); a run
// that stopped waiting keeps nobody out for longer.
inline constexpr std::chrono::milliseconds kKsClaimLapse{20000};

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
    // Whether a transaction of Kind may start now for UserId (Owner: he owns the backup).
    // Kinds outside 0 to 3 never start; nor does the transaction of a user that a claim
    // standing at Now keeps out (see RefusingClaimant).
    bool CanStart(uint8_t Kind, int64_t UserId, bool Owner, TClock::time_point Now) const;
    // Appends the transaction when CanStart; false otherwise. The user's claim, satisfied,
    // goes.
    bool AddTransaction(uint8_t Kind, int64_t UserId, bool Owner, TClock::time_point Now);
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
    // UserId's claim, made at Now by a try of SessionId (Owner: he owns the backup), stands
    // until Until. A try while it stands moves Until on and keeps its rank; one after it
    // lapsed makes a new claim, ranked from Now.
    void AddClaim(int64_t UserId, bool Owner, int64_t SessionId, TClock::time_point Now, TClock::time_point Until);
    // The user of the first-ranked claim standing at Now other than ExceptUser's; -1 when
    // none.
    int64_t Claimant(int64_t ExceptUser, TClock::time_point Now) const;
    // The user of the claim standing at Now that keeps UserId out: none for the owner (no
    // other user's claim keeps him out); for another user, the first-ranked claim of another
    // user that outranks his own standing claim, or any when his own does not stand. -1 when
    // none keeps him out.
    int64_t RefusingClaimant(int64_t UserId, bool Owner, TClock::time_point Now) const;
    // Whether UserId's own claim stands at Now (an expired one does not).
    bool ClaimStands(int64_t UserId, TClock::time_point Now) const;
    // The claims whose latest try came from SessionId go: that run waits no more.
    void DropClaimsOfSession(int64_t SessionId);

private:
    int64_t FBackupId;
    TKsTransactionsList FTransactions;
    int32_t FExclusiveUses = 0;
    std::string FPurpose;
    std::set<int64_t> FAwaitingUsers;
    struct TClaim {
        TClock::time_point Since; // the try that made it: its rank among other users' claims
        TClock::time_point Until; // it stands until then
        bool Owner = false;
        int64_t SessionId = -1; // of its latest try
    };
    // Whether A goes before B: the owner's claim first, then the earlier one.
    static bool Outranks(const TClaim& A, const TClaim& B);
    std::map<int64_t, TClaim> FClaims; // by user
};

// The trackers sorted by backup id.
class TKsBusyBackupsList {
public:
    // True for a backup without tracker. UserId: the user of the transaction, Owner: whether
    // he owns the backup (see TKsBusyBackupTracker::CanStart).
    bool CanStart(uint8_t Kind, int64_t BackupId, int64_t UserId, bool Owner);
    // Creates the tracker when missing and registers the transaction when the tracker
    // admits it; false when it did not.
    bool AddTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId, bool Owner);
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
    // A run that UserId may make (he owns the backup, Owner, or has its backup right, and his
    // rights allow the run's kind) was refused the backup, in a try of SessionId, because
    // another user's transaction or claim keeps it: his claim stands for Lapse from now.
    // Meanwhile no transaction of a user it outranks is admitted on the backup.
    void NoteClaim(int64_t BackupId, int64_t UserId, bool Owner, int64_t SessionId,
                   std::chrono::milliseconds Lapse = kKsClaimLapse);
    // The user of the first-ranked claim standing on the backup other than ExceptUser's; -1
    // when none.
    int64_t Claimant(int64_t BackupId, int64_t ExceptUser);
    // The user of the claim standing on the backup that keeps UserId out (see
    // TKsBusyBackupTracker::RefusingClaimant); -1 when none.
    int64_t RefusingClaimant(int64_t BackupId, int64_t UserId, bool Owner);
    // Every claim whose latest try came from SessionId goes (the session ends).
    void DropClaimsOfSession(int64_t SessionId);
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
