/*
 * Decides whether a transaction may start on a backup and records the ones that did. The list
 * finds the backup's tracker by binary search and passes the call on under its one lock; the
 * tracker weighs exclusive uses, standing claims and open transactions, in that order. A refused
 * run leaves a trace through NoteRefusedStart or NoteClaim, which later admissions consult or
 * clear. Registering a transaction and beginning an exclusive use each check and change the state
 * under a single hold of the lock, so the two cannot both succeed on one backup. Trackers are
 * added on demand and stay.
 */
#include "ksBusyBackups.h"

#include <algorithm>

#include "ksExceptions.h"

namespace {

constexpr uint8_t kRestore = 1;
constexpr uint8_t kDelete = 3;

} // namespace

bool TKsBusyBackupTracker::CanStart(uint8_t Kind, int64_t UserId, bool Owner, TClock::time_point Now) const
{
    // Kind is unsigned, so this one comparison confines it to 0 to 3.
    if (FExclusiveUses > 0 || Kind > kDelete) {
        return false;
    }
    if (RefusingClaimant(UserId, Owner, Now) >= 0) {
        return false;
    }
    if (Kind != kRestore) {
        return FTransactions.empty();
    }
    // True for an empty list too. With two restores open a third is admitted, while a backup
    // transaction was already refused above; with a backup transaction open a restore fails here.
    return std::all_of(FTransactions.begin(), FTransactions.end(),
                       [](const TKsTransactionContainer& Item) { return Item.Kind == kRestore; });
}

bool TKsBusyBackupTracker::AddTransaction(uint8_t Kind, int64_t UserId, bool Owner, TClock::time_point Now)
{
    // Admission is decided again here, so an earlier answer of CanStart is not relied on.
    if (!CanStart(Kind, UserId, Owner, Now)) {
        return false;
    }
    FTransactions.push_back(TKsTransactionContainer{Kind});
    FClaims.erase(UserId);
    // Expired claims go too, so that the map holds only the users who still wait.
    std::erase_if(FClaims, [Now](const auto& Claim) { return Claim.second.Until < Now; });
    return true;
}

bool TKsBusyBackupTracker::Outranks(const TClaim& A, const TClaim& B)
{
    // Strict, so two claims of equal ownership and equal Since do not outrank each other. An
    // owner's claim made at 50 s goes before another user's made at 10 s.
    return A.Owner != B.Owner ? A.Owner : A.Since < B.Since;
}

bool TKsBusyBackupTracker::ClaimStands(int64_t UserId, TClock::time_point Now) const
{
    const auto claim = FClaims.find(UserId);
    return claim != FClaims.end() && Now <= claim->second.Until;
}

void TKsBusyBackupTracker::AddClaim(int64_t UserId, bool Owner, int64_t SessionId, TClock::time_point Now,
                                    TClock::time_point Until)
{
    const auto found = FClaims.find(UserId);
    // Since is left alone, so retrying does not cost the user his place. With a lapse of 20 s, a
    // claim made at 0 s and retried at 8 s stands until 28 s but still ranks from 0 s; a try at 30
    // s would make a new claim ranked from 30 s.
    if (found != FClaims.end() && Now <= found->second.Until) {
        TClaim& claim = found->second;
        // A renewal with a shorter lapse does not cut the claim short.
        claim.Until = std::max(claim.Until, Until);
        claim.Owner = Owner;
        claim.SessionId = SessionId;
        return;
    }
    FClaims[UserId] = TClaim{Now, Until, Owner, SessionId};
}

int64_t TKsBusyBackupTracker::Claimant(int64_t ExceptUser, TClock::time_point Now) const
{
    const TClaim* first = nullptr;
    int64_t claimant = -1;
    for (const auto& [user, claim] : FClaims) {
        // The map runs in ascending user id and a later claim must strictly outrank the current
        // one, so a tie goes to the lowest user id.
        if (user != ExceptUser && Now <= claim.Until && (first == nullptr || Outranks(claim, *first))) {
            first = &claim;
            claimant = user;
        }
    }
    return claimant;
}

int64_t TKsBusyBackupTracker::RefusingClaimant(int64_t UserId, bool Owner, TClock::time_point Now) const
{
    if (Owner) {
        return -1;
    }
    const int64_t first = Claimant(UserId, Now);
    // -1 stands for no claimant, so user ids must not be negative.
    if (first < 0) {
        return -1;
    }
    // The first-ranked of the others keeps him out unless his own claim goes before it: then
    // none of the others does. A claim he let lapse gives him no way past another's.
    const auto own = FClaims.find(UserId);
    // If user 5 claimed at 10 s and user 7 at 12 s, 7 gets 5 as the answer, while 5 passes because
    // his claim goes before 7's. A user without a claim is kept out by 5.
    if (own != FClaims.end() && Now <= own->second.Until && Outranks(own->second, FClaims.at(first))) {
        return -1;
    }
    return first;
}

void TKsBusyBackupTracker::DropClaimsOfSession(int64_t SessionId)
{
    // AddClaim overwrites the session at each renewal, so a claim renewed from another session
    // survives the end of the first.
    std::erase_if(FClaims, [SessionId](const auto& Claim) { return Claim.second.SessionId == SessionId; });
}

bool TKsBusyBackupTracker::RemoveTransaction(uint8_t Kind)
{
    for (auto it = FTransactions.rbegin(); it != FTransactions.rend(); ++it) {
        if (it->Kind == Kind) {
            // A reverse iterator's base lies one element behind the one it refers to, so it is
            // advanced first: for the last element, base is end() and the advanced base is that
            // element.
            FTransactions.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

size_t TKsBusyBackupTracker::CountOfKind(uint8_t Kind) const
{
    return static_cast<size_t>(
        std::count_if(FTransactions.begin(), FTransactions.end(),
                      [Kind](const TKsTransactionContainer& Item) { return Item.Kind == Kind; }));
}

void TKsBusyBackupTracker::BeginExclusiveUse(const std::string& Purpose)
{
    ++FExclusiveUses;
    // An unnamed use leaves the name of an overlapping one in place.
    if (!Purpose.empty()) {
        FPurpose = Purpose;
    }
}

void TKsBusyBackupTracker::EndExclusiveUse()
{
    if (FExclusiveUses > 0) {
        --FExclusiveUses;
    }
    // The name goes with the last use, so of two overlapping uses the first to end leaves it.
    if (FExclusiveUses == 0) {
        FPurpose.clear();
    }
}

TKsBusyBackupTracker* TKsBusyBackupsList::Find(int64_t BackupId)
{
    // Relies on the ascending order that FindOrAdd keeps. The pointer is good only under the lock
    // and until the next tracker is inserted, which may move the vector's elements.
    const auto position =
        std::lower_bound(FTrackers.begin(), FTrackers.end(), BackupId,
                         [](const TKsBusyBackupTracker& Item, int64_t Id) { return Item.BackupId() < Id; });
    return position != FTrackers.end() && position->BackupId() == BackupId ? &*position : nullptr;
}

TKsBusyBackupTracker& TKsBusyBackupsList::FindOrAdd(int64_t BackupId)
{
    const auto position =
        std::lower_bound(FTrackers.begin(), FTrackers.end(), BackupId,
                         [](const TKsBusyBackupTracker& Item, int64_t Id) { return Item.BackupId() < Id; });
    if (position != FTrackers.end() && position->BackupId() == BackupId) {
        return *position;
    }
    // Inserting at the lower bound keeps the order: 5 goes between 3 and 9.
    return *FTrackers.insert(position, TKsBusyBackupTracker(BackupId));
}

bool TKsBusyBackupsList::CanStart(uint8_t Kind, int64_t BackupId, int64_t UserId, bool Owner)
{
    // The answer may be out of date once the lock is released; AddTransaction is what reserves the
    // backup.
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker == nullptr || tracker->CanStart(Kind, UserId, Owner, TKsBusyBackupTracker::TClock::now());
}

bool TKsBusyBackupsList::AddTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId, bool Owner)
{
    TKsMutexLock guard(FLock);
    TKsBusyBackupTracker& tracker = FindOrAdd(BackupId);
    if (!tracker.AddTransaction(Kind, UserId, Owner, TKsBusyBackupTracker::TClock::now())) {
        return false;
    }
    // Only an admission clears the awaiting users; a refused try leaves them, and also the tracker
    // it may have created.
    tracker.ClearAwaitingUsers();
    return true;
}

void TKsBusyBackupsList::NoteRefusedStart(int64_t BackupId, int64_t UserId)
{
    TKsMutexLock guard(FLock);
    FindOrAdd(BackupId).AddAwaitingUser(UserId);
}

void TKsBusyBackupsList::NoteClaim(int64_t BackupId, int64_t UserId, bool Owner, int64_t SessionId,
                                   std::chrono::milliseconds Lapse)
{
    TKsMutexLock guard(FLock);
    // One reading of the clock serves both times, so the claim stands for exactly Lapse from its
    // rank time when it is new.
    const TKsBusyBackupTracker::TClock::time_point now = TKsBusyBackupTracker::TClock::now();
    FindOrAdd(BackupId).AddClaim(UserId, Owner, SessionId, now, now + Lapse);
}

int64_t TKsBusyBackupsList::Claimant(int64_t BackupId, int64_t ExceptUser)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr ? tracker->Claimant(ExceptUser, TKsBusyBackupTracker::TClock::now()) : -1;
}

int64_t TKsBusyBackupsList::RefusingClaimant(int64_t BackupId, int64_t UserId, bool Owner)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr ? tracker->RefusingClaimant(UserId, Owner, TKsBusyBackupTracker::TClock::now()) : -1;
}

void TKsBusyBackupsList::DropClaimsOfSession(int64_t SessionId)
{
    TKsMutexLock guard(FLock);
    // Claims are kept by user, not by session, and a session may have claims on several backups,
    // so every tracker is searched.
    for (TKsBusyBackupTracker& tracker : FTrackers) {
        tracker.DropClaimsOfSession(SessionId);
    }
}

bool TKsBusyBackupsList::Awaited(int64_t BackupId, int64_t ByUser)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && (ByUser < 0 ? tracker->Awaited() : tracker->AwaitedBy(ByUser));
}

bool TKsBusyBackupsList::RemoveTransaction(uint8_t Kind, int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && tracker->RemoveTransaction(Kind);
}

size_t TKsBusyBackupsList::CountTransactions(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr ? tracker->TransactionCount() : 0;
}

size_t TKsBusyBackupsList::CountTransactions(uint8_t Kind, int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr ? tracker->CountOfKind(Kind) : 0;
}

void TKsBusyBackupsList::BeginExclusiveUse(int64_t BackupId, const std::string& Purpose)
{
    TKsMutexLock guard(FLock);
    TKsBusyBackupTracker& tracker = FindOrAdd(BackupId);
    // Tested under the same lock that AddTransaction takes, so no transaction can slip in before
    // the use is counted. Other exclusive uses do not matter here.
    if (tracker.TransactionCount() > 0) {
        throw EKsException("Backup currently in use.");
    }
    tracker.BeginExclusiveUse(Purpose);
}

std::string TKsBusyBackupsList::ExclusivePurpose(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && tracker->ExclusiveUses() > 0 ? tracker->ExclusivePurpose() : std::string();
}

void TKsBusyBackupsList::EndExclusiveUse(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    if (TKsBusyBackupTracker* tracker = Find(BackupId)) {
        tracker->EndExclusiveUse();
    }
}

bool TKsBusyBackupsList::InExclusiveUse(int64_t BackupId)
{
    TKsMutexLock guard(FLock);
    const TKsBusyBackupTracker* tracker = Find(BackupId);
    return tracker != nullptr && tracker->ExclusiveUses() > 0;
}

size_t TKsBusyBackupsList::TrackerCount()
{
    TKsMutexLock guard(FLock);
    return FTrackers.size();
}

TKsExclusiveUseGuard::TKsExclusiveUseGuard(TKsBusyBackupsList& List, int64_t BackupId, const std::string& Purpose)
    : FList(List), FBackupId(BackupId)
{
    // When this raises, the object was never constructed and its destructor does not run, so a
    // refused use is not ended by mistake. The list must outlive the guard.
    FList.BeginExclusiveUse(FBackupId, Purpose);
}

TKsExclusiveUseGuard::~TKsExclusiveUseGuard()
{
    FList.EndExclusiveUse(FBackupId);
}
