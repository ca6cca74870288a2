/*
 * Keeps the open sessions as entries of a managed list and remembers how the latest missing ones
 * ended. A session enters through RegisterSession, is marked busy by CheckOwner and freed by
 * ReleaseSession, and leaves through ExtractSession or, on expiry or stop, through DoRemove, which
 * closes its transaction and hands the entry to the listener. Two bounded records under
 * FEndedLock, apart from the list lock, tell a later command on an unknown id whether the server
 * or the client ended it. SaveOpenSessions and LoadEndedByStop carry the open sessions over a
 * restart as digests under a random key.
 */
#include "ksSessionManager.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksMd5.h"
#include "ksSessionDigest.h"
#include "ksText.h"

TKsSessionTracker::TKsSessionTracker(int32_t IdleTicks, int64_t Id, std::shared_ptr<TKsSessionData> Data,
                                     std::string Login, std::string PeerAddress)
    : TKsManagedItem(IdleTicks, Id), FData(std::move(Data)), FLogin(std::move(Login)),
      FPeerAddress(std::move(PeerAddress))
{
}

bool TKsSessionTracker::LoginIs(const std::string& Login) const
{
    return SameText(FLogin, Login);
}

bool TKsSessionTracker::PeerIs(const std::string& Address) const
{
    return SameText(FPeerAddress, Address);
}

TKsSessionManager::TKsSessionManager(TKsSessionListener& Listener, TKsRecursiveMutex& SessionLock,
                                     int32_t MaxIdleTicks, int32_t TickPeriodMs)
    : TKsManagedList(MaxIdleTicks, TickPeriodMs, &SessionLock), FListener(Listener)
{
}

TKsSessionManager::~TKsSessionManager()
{
    // The list is switched off here, while this class is still whole: by the time the base
    // destructor runs, a virtual call would no longer reach this DoRemove. The listener must still
    // be alive, since the entries removed now are reported to it.
    SetActive(false);
}

void TKsSessionManager::RegisterSession(const std::string& PeerAddress, const std::string& Login, int64_t UserId,
                                        std::shared_ptr<TKsSessionData> Data)
{
    EKsLocalException::RaiseIfNil(Data.get(), "Session data is nil.");
    // Read now, because Data is moved into the entry below and is null afterwards.
    const int64_t sessionId = Data->SessionId();
    // This test and AddItem are two separate steps on the list. The session lock held by the
    // caller keeps another registration of the same id from coming between them.
    EKsLocalException::RaiseIf(SessionExists(sessionId), "Session already registered.");
    auto entry = std::make_unique<TKsSessionTracker>(0, sessionId, std::move(Data), Login, PeerAddress);
    // A refused entry ends here with the exception, so the listener never counts a session for the
    // user that the list does not hold.
    EKsLocalException::RaiseIfNot(AddItem(std::move(entry)), "Session list is not active.");
    FListener.NotifySessionRegistered(Login, PeerAddress, sessionId, UserId);
}

bool TKsSessionManager::SessionExists(int64_t SessionId)
{
    return FindItem(SessionId) != nullptr;
}

std::shared_ptr<TKsSessionData> TKsSessionManager::FindSessionData(int64_t SessionId)
{
    // The guard covers both the lookup and the copy of the pointer: without it the expiry could
    // free the entry in between. The returned shared pointer keeps the data alive even after the
    // session has left the list.
    TKsLockGuard guard(*this);
    auto* entry = static_cast<TKsSessionTracker*>(FindItem(SessionId));
    return entry != nullptr ? entry->Data() : nullptr;
}

std::shared_ptr<TKsSessionData> TKsSessionManager::GetSessionData(int64_t SessionId)
{
    TKsLockGuard guard(*this);
    auto* entry = static_cast<TKsSessionTracker*>(FindItem(SessionId));
    EKsLocalException::RaiseIfNil(entry, "Session not found.");
    EKsLocalException::RaiseIfNil(entry->Data().get(), "Session data is nil.");
    return entry->Data();
}

void TKsSessionManager::CheckSession(int64_t SessionId)
{
    // The data is dropped; what counts is the exception GetSessionData raises for an unknown
    // session or one without data.
    GetSessionData(SessionId);
}

void TKsSessionManager::CheckOwner(const std::string& Login, const std::string& PeerAddress,
                                   TKsSecuredUpdateSessionInfosExt& Result, int64_t SessionId)
{
    // Cleared first, so a reused Result cannot carry an earlier match or login over to an unknown
    // session.
    Result = {};
    TKsLockGuard guard(*this);
    auto* entry = static_cast<TKsSessionTracker*>(FindItem(SessionId));
    if (entry == nullptr) {
        return;
    }
    Result.Login = entry->Login();
    Result.PeerAddress = entry->PeerAddress();
    if (entry->LoginIs(Login) && entry->PeerIs(PeerAddress)) {
        // Done under the same guard as the comparison, so the entry cannot leave the list between
        // matching and becoming busy. A caller that gets Match owes one ReleaseSession; on a
        // mismatch nothing was acquired and nothing is to be released.
        entry->Acquire();
        Result.Match = true;
    }
}

bool TKsSessionManager::ReleaseSession(int64_t SessionId)
{
    TKsLockGuard guard(*this);
    TKsManagedItem* entry = FindItem(SessionId);
    if (entry == nullptr) {
        return false;
    }
    entry->Release();
    return true;
}

std::unique_ptr<TKsSessionTracker> TKsSessionManager::ExtractSession(int64_t SessionId)
{
    TKsLockGuard guard(*this);
    // Raises before anything is taken out. It locks the list again inside this guard, so the list
    // lock has to be re-entrant; holding it throughout keeps the session from vanishing before
    // ExtractItem.
    CheckSession(SessionId);
    TItemPtr item = ExtractItem(SessionId);
    return std::unique_ptr<TKsSessionTracker>(static_cast<TKsSessionTracker*>(item.release()));
}

int32_t TKsSessionManager::CountSessions(bool WithAdmin)
{
    int32_t count = 0;
    ForEachItem([&](TKsManagedItem& Item) {
        const auto& data = static_cast<TKsSessionTracker&>(Item).Data();
        // An entry without data is counted neither as an administrator's session nor as another
        // user's.
        if (data && data->IsAdmin() == WithAdmin) {
            ++count;
        }
    });
    return count;
}

std::vector<int64_t> TKsSessionManager::SessionsOfUser(int64_t UserId)
{
    // The ids are a snapshot: a session may be gone by the time the caller turns to it, so an
    // unknown id must be expected there.
    std::vector<int64_t> ids;
    ForEachItem([&](TKsManagedItem& Item) {
        const auto& data = static_cast<TKsSessionTracker&>(Item).Data();
        if (data && data->UserId() == UserId) {
            ids.push_back(Item.Id());
        }
    });
    return ids;
}

int32_t TKsSessionManager::SecondsUntilAnIdleRemoval()
{
    const int32_t period = TickPeriodMs();
    if (period <= 0) {
        return -1;
    }
    int32_t fewest = -1;
    ForEachItem([&](TKsManagedItem& Item) {
        // Busy entries are passed over. With a limit of 7, a free entry at 5 idle ticks has 7 + 1
        // - 5 = 3 ticks left; the floor of 1 covers an entry already past the limit, which still
        // waits for the next tick.
        if (Item.BusyCount() == 0) {
            // Removed at the tick that takes it past the limit.
            const int32_t ticks = std::max(MaxIdleTicks() + 1 - Item.IdleTicks(), 1);
            fewest = fewest < 0 ? ticks : std::min(fewest, ticks);
        }
    });
    // Rounded up to whole seconds, so the answer is not short of the tick: 3 ticks of 10000 ms
    // give 30 s, 1 tick of 1500 ms gives 2 s. The product is taken in 64 bits because ticks times
    // milliseconds can pass the 32-bit range.
    return fewest < 0 ? -1 : static_cast<int32_t>((int64_t{fewest} * period + 999) / 1000);
}

void TKsSessionManager::AfterSweep()
{
    // Due sessions are gathered during the walk and ended after it, so ending a transaction does
    // not happen inside ForEachItem. The shared pointers keep the data valid if a session leaves
    // the list meanwhile.
    std::vector<std::shared_ptr<TKsSessionData>> due;
    ForEachItem([&](TKsManagedItem& Item) {
        // A command in progress (a transfer) keeps its session busy: the transaction layer
        // cuts it only for a run that waits for the backup (see TKsTransactionEndWatch).
        const auto& data = static_cast<TKsSessionTracker&>(Item).Data();
        if (data && data->TickIdleTransaction(MaxIdleTicks(), TickPeriodMs(), Item.BusyCount() > 0)) {
            due.push_back(data);
        }
    });
    for (const auto& data : due) {
        // Caught per session, so one failure is logged and the remaining due transactions are
        // still ended.
        try {
            data->EndIdleTransaction();
        } catch (const std::exception& E) {
            FListener.Log(kLogCritical, Format("Error while ending the idle transaction of session %s: %s",
                                               SessionDigest(data->SessionId()),
                                               WithSessionDigest(E.what(), data->SessionId())));
        }
    }
    // Held while the work runs, which is what makes SetSweepWork wait: once that returns, the
    // former work is neither running nor able to start.
    TKsMutexLock guard(FSweepWorkLock);
    if (FSweepWork) {
        FSweepWork();
    }
}

void TKsSessionManager::SetSweepWork(std::function<void()> Work)
{
    TKsMutexLock guard(FSweepWorkLock);
    FSweepWork = std::move(Work);
}

namespace {

// Keeps Value for SessionId in Kept, unless one is kept already, and forgets the oldest past
// TKsSessionManager::kKsEndedSessionsKept (Order: the ids kept, oldest first).
template <typename TValue>
void KeepLatest(std::unordered_map<int64_t, TValue>& Kept, std::deque<int64_t>& Order, int64_t SessionId,
                TValue Value)
{
    // A second note for an id changes neither its value nor its place, so Order holds no id twice.
    // It also means that an end first noted without a reason does not gain one later.
    if (!Kept.emplace(SessionId, std::move(Value)).second) {
        return;
    }
    Order.push_back(SessionId);
    // One id is added per call, so dropping one is enough: with 1024 kept, the 1025th pushes out
    // the oldest.
    if (Order.size() > TKsSessionManager::kKsEndedSessionsKept) {
        Kept.erase(Order.front());
        Order.pop_front();
    }
}

} // namespace

void TKsSessionManager::NoteEndedByServer(int64_t SessionId, std::string Reason, std::string PeerAddress)
{
    TKsMutexLock guard(FEndedLock);
    KeepLatest(FEnded, FEndedOrder, SessionId,
               TEndedSession{std::move(Reason), std::move(PeerAddress), std::chrono::steady_clock::now(), false});
}

std::string TKsSessionManager::EndedReason(int64_t SessionId, const std::string& PeerAddress, bool* FirstAsk)
{
    TKsMutexLock guard(FEndedLock);
    const auto found = FEnded.find(SessionId);
    // An unknown id, an end without a reason, a foreign address and a reason older than a day all
    // give the same empty answer, and FirstAsk is left untouched. EndedFrom repeats these tests
    // and has to change with them.
    if (found == FEnded.end() || found->second.Reason.empty() || !SameText(found->second.PeerAddress, PeerAddress) ||
        std::chrono::steady_clock::now() - found->second.Ended > kKsEndedReasonKept) {
        return {};
    }
    if (FirstAsk != nullptr) {
        *FirstAsk = !found->second.Asked;
    }
    // Set even when FirstAsk is null, so a call that does not ask for the flag still uses up the
    // first ask.
    found->second.Asked = true;
    return found->second.Reason;
}

void TKsSessionManager::NoteClosedByClient(int64_t SessionId, std::string PeerAddress)
{
    TKsMutexLock guard(FEndedLock);
    KeepLatest(FClosed, FClosedOrder, SessionId, std::move(PeerAddress));
}

bool TKsSessionManager::ClosedByClient(int64_t SessionId, const std::string& PeerAddress) const
{
    TKsMutexLock guard(FEndedLock);
    const auto found = FClosed.find(SessionId);
    // No age limit applies here: a closed session is forgotten only when newer ones push it out.
    return found != FClosed.end() && SameText(found->second, PeerAddress);
}

bool TKsSessionManager::EndedFrom(int64_t SessionId, const std::string& PeerAddress) const
{
    TKsMutexLock guard(FEndedLock);
    const auto found = FEnded.find(SessionId);
    return found != FEnded.end() && !found->second.Reason.empty() &&
           SameText(found->second.PeerAddress, PeerAddress) &&
           std::chrono::steady_clock::now() - found->second.Ended <= kKsEndedReasonKept;
}

namespace {

// A session's digest under Key (a text of hexadecimal digits): nothing of it leads back to the
// id, and another key gives another digest.
std::string StopDigest(const std::string& Key, int64_t SessionId)
{
    // The key goes in as its hexadecimal text, not as the 16 random bytes, so the line
    // LoadEndedByStop reads back serves as the key unchanged. The id follows as its 8 bytes in
    // memory order.
    std::string buffer = Key;
    buffer.append(reinterpret_cast<const char*>(&SessionId), sizeof SessionId);
    return Md5OfBuffer(buffer.data(), buffer.size());
}

} // namespace

bool TKsSessionManager::EndedByServer(int64_t SessionId) const
{
    TKsMutexLock guard(FEndedLock);
    // True for ends without a reason and for those older than a day too, as long as the id is
    // kept. The digest is computed only when a stop's sessions were loaded.
    return FEnded.count(SessionId) != 0 ||
           (!FEndedByStop.empty() && FEndedByStop.count(StopDigest(FStopKey, SessionId)) != 0);
}

void TKsSessionManager::SaveOpenSessions(const std::string& File)
{
    std::vector<int64_t> ids;
    ForEachItem([&](TKsManagedItem& Item) { ids.push_back(Item.Id()); });
    uint8_t random[16] = {};
    size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until all 16 are filled.
    while (got < sizeof random) {
        const ssize_t count = ::getrandom(random + got, sizeof random - got, 0);
        if (count > 0) {
            got += static_cast<size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            throw EKsException(Format("No key for \"%s\": getrandom failed: %s", File, std::strerror(errno)));
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : random) {
        // High half first: the byte 0x3A becomes "3a", and the whole key 32 digits.
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    // Copied before the line break is added, because getline gives the key back without it and the
    // digests must agree.
    const std::string key = text;
    text += "\n";
    for (const int64_t id : ids) {
        text += StopDigest(key, id) + "\n";
    }
    const int handle = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (handle < 0) {
        throw EKsException(Format("\"%s\" cannot be created: %s", File, std::strerror(errno)));
    }
    size_t written = 0;
    // write may take only part of the text, so each round continues from the byte reached.
    while (written < text.size()) {
        const ssize_t count = ::write(handle, text.data() + written, text.size() - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that takes nothing and says no error would loop for ever: it ends too.
            const std::string reason = count < 0 ? std::strerror(errno) : "nothing more was written";
            ::close(handle);
            // The reason was taken before close, which may change errno.
            throw EKsException(Format("\"%s\" was written up to byte %d of %d: %s", File,
                                      static_cast<int64_t>(written), static_cast<int64_t>(text.size()), reason));
        }
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(handle) != 0) {
        throw EKsException(Format("\"%s\" could not be closed: %s", File, std::strerror(errno)));
    }
}

bool TKsSessionManager::LoadEndedByStop(const std::string& File)
{
    std::ifstream in(File, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string key;
    std::getline(in, key);
    std::unordered_set<std::string> digests;
    // The size is tested before the next line is read, so reading stops at the limit and any
    // further digests in the file are given up.
    for (std::string line; digests.size() < kKsEndedSessionsKept && std::getline(in, line);) {
        if (!line.empty()) {
            digests.insert(line);
        }
    }
    // The file is removed once read, so a later start does not take the same sessions for those of
    // its own last stop.
    in.close();
    ::unlink(File.c_str());
    // The file was read without the lock; key and digests are then replaced together, since
    // digests match only under the key they were made with.
    TKsMutexLock guard(FEndedLock);
    FStopKey = key;
    FEndedByStop = std::move(digests);
    return true;
}

void TKsSessionManager::DoRemove(TKsManagedItem& Item, int Reason)
{
    auto& entry = static_cast<TKsSessionTracker&>(Item);
    const int32_t period = TickPeriodMs();
    // With ticks of 10000 ms, an entry removed at 8 idle ticks was silent for 80 s, while a limit
    // of 7 ticks reads as 70 s in the text below.
    const int32_t idleSeconds = period > 0 ? static_cast<int32_t>(int64_t{period} * entry.IdleTicks() / 1000) : 0;
    // A run whose transaction goes with its session hears why at its next command of the
    // transaction, however long it was stopped: it ends there, without asking for anything more.
    std::string reason;
    // Asked before CloseOnRemoval closes the transaction that the text speaks of.
    if (const auto& data = entry.Data(); data && Reason == kKsRemoveExpired && data->InTransaction()) {
        const int32_t limitSeconds = period > 0 ? static_cast<int32_t>(int64_t{period} * MaxIdleTicks() / 1000) : 0;
        reason = Format("The session was ended by the server, and its transaction with it: its client was silent "
                        "for %d s, past the server's limit of %d s.",
                        idleSeconds, limitSeconds);
    }
    if (const auto& data = entry.Data()) {
        // A failed close is logged and the removal goes on, so the listener still unbinds the
        // connections.
        try {
            data->CloseOnRemoval(Reason == kKsRemoveExpired);
        } catch (const std::exception& E) {
            FListener.Log(kLogCritical, Format("Error while closing the transaction of session %s: %s",
                                               SessionDigest(entry.Id()), WithSessionDigest(E.what(), entry.Id())));
        }
        if (Reason == kKsRemoveExpired) {
            data->EndSession();
        }
    }
    // Noted for an expiry even when the reason is empty: EndedByServer then knows the session,
    // while EndedReason has nothing to tell. It precedes the listener's work, so the record is
    // there when the connections are unbound.
    if (Reason == kKsRemoveExpired) {
        NoteEndedByServer(entry.Id(), std::move(reason), entry.PeerAddress());
    }
    // The entry is lent, not given: the log line after it still reads its id.
    FListener.FinishSessionRemoval(entry);
    FListener.Log(kLogInformation, Format("Session %s automatically unregistered by the server (MT=%d, TTL = %ds).",
                                          SessionDigest(entry.Id()), MaxIdleTicks(), idleSeconds));
}
