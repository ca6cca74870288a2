#include "ksSessionManager.h"

#include <algorithm>

#include "ksExceptions.h"
#include "ksLogger.h"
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
    SetActive(false);
}

void TKsSessionManager::RegisterSession(const std::string& PeerAddress, const std::string& Login, int64_t UserId,
                                        std::shared_ptr<TKsSessionData> Data)
{
    EKsLocalException::RaiseIfNil(Data.get(), "Session data is nil.");
    const int64_t sessionId = Data->SessionId();
    EKsLocalException::RaiseIf(SessionExists(sessionId), "Session already registered.");
    auto entry = std::make_unique<TKsSessionTracker>(0, sessionId, std::move(Data), Login, PeerAddress);
    EKsLocalException::RaiseIfNot(AddItem(std::move(entry)), "Session list is not active.");
    FListener.NotifySessionRegistered(Login, PeerAddress, sessionId, UserId);
}

bool TKsSessionManager::SessionExists(int64_t SessionId)
{
    return FindItem(SessionId) != nullptr;
}

std::shared_ptr<TKsSessionData> TKsSessionManager::FindSessionData(int64_t SessionId)
{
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
    GetSessionData(SessionId);
}

void TKsSessionManager::CheckOwner(const std::string& Login, const std::string& PeerAddress,
                                   TKsSecuredUpdateSessionInfosExt& Result, int64_t SessionId)
{
    Result = {};
    TKsLockGuard guard(*this);
    auto* entry = static_cast<TKsSessionTracker*>(FindItem(SessionId));
    if (entry == nullptr) {
        return;
    }
    Result.Login = entry->Login();
    Result.PeerAddress = entry->PeerAddress();
    if (entry->LoginIs(Login) && entry->PeerIs(PeerAddress)) {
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
    CheckSession(SessionId);
    TItemPtr item = ExtractItem(SessionId);
    return std::unique_ptr<TKsSessionTracker>(static_cast<TKsSessionTracker*>(item.release()));
}

int32_t TKsSessionManager::CountSessions(bool WithAdmin)
{
    int32_t count = 0;
    ForEachItem([&](TKsManagedItem& Item) {
        const auto& data = static_cast<TKsSessionTracker&>(Item).Data();
        if (data && data->IsAdmin() == WithAdmin) {
            ++count;
        }
    });
    return count;
}

std::vector<int64_t> TKsSessionManager::SessionsOfUser(int64_t UserId)
{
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
        if (Item.BusyCount() == 0) {
            // Removed at the tick that takes it past the limit.
            const int32_t ticks = std::max(MaxIdleTicks() + 1 - Item.IdleTicks(), 1);
            fewest = fewest < 0 ? ticks : std::min(fewest, ticks);
        }
    });
    return fewest < 0 ? -1 : static_cast<int32_t>((int64_t{fewest} * period + 999) / 1000);
}

void TKsSessionManager::AfterSweep()
{
    std::vector<std::shared_ptr<TKsSessionData>> due;
    ForEachItem([&](TKsManagedItem& Item) {
        // A command in progress (a transfer) keeps its session busy: the transaction layer
        // cuts it only for a run that waits for the backup (see TickIdleTransaction).
        const auto& data = static_cast<TKsSessionTracker&>(Item).Data();
        if (data && data->TickIdleTransaction(MaxIdleTicks(), TickPeriodMs(), Item.BusyCount() > 0)) {
            due.push_back(data);
        }
    });
    for (const auto& data : due) {
        try {
            data->EndIdleTransaction();
        } catch (const std::exception& E) {
            FListener.Log(kLogCritical, Format("Error while ending the idle transaction of session %s: %s",
                                               SessionDigest(data->SessionId()),
                                               WithSessionDigest(E.what(), data->SessionId())));
        }
    }
}

void TKsSessionManager::DoRemove(TKsManagedItem& Item, int Reason)
{
    auto& entry = static_cast<TKsSessionTracker&>(Item);
    const int32_t period = TickPeriodMs();
    const int32_t idleSeconds = period > 0 ? static_cast<int32_t>(int64_t{period} * entry.IdleTicks() / 1000) : 0;
    if (const auto& data = entry.Data()) {
        try {
            data->CloseOnRemoval();
        } catch (const std::exception& E) {
            FListener.Log(kLogCritical, Format("Error while closing the transaction of session %s: %s",
                                               SessionDigest(entry.Id()), WithSessionDigest(E.what(), entry.Id())));
        }
        if (Reason == kKsRemoveExpired) {
            data->EndSession();
        }
    }
    FListener.FinishSessionRemoval(entry);
    FListener.Log(kLogInformation, Format("Session %s automatically unregistered by the server (MT=%d, TTL = %ds).",
                                          SessionDigest(entry.Id()), MaxIdleTicks(), idleSeconds));
}
