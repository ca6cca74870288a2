#include "ksSessionData.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "ksConnection.h"

TKsSessionData::TKsSessionData(int64_t SessionId, std::unique_ptr<TKsSessionCatalog> Catalog)
    : FSessionId(SessionId), FCatalog(std::move(Catalog))
{
    // Until the client tells its clock, it reads the server's local clock.
    SetClientClock(Now());
}

TKsSessionData::~TKsSessionData() = default;

void TKsSessionData::SetState(uint8_t Bit, bool On)
{
    if (Bit >= 8) {
        return;
    }
    const uint8_t mask = static_cast<uint8_t>(1u << Bit);
    if (On) {
        FState.fetch_or(mask);
    } else {
        FState.fetch_and(static_cast<uint8_t>(~mask));
    }
}

bool TKsSessionData::BeginTransactionCommand(TKsConnection& Connection)
{
    TKsMutexLock guard(FCommandsLock);
    if (FCommandsBroken) {
        return false;
    }
    FCommandConnections.insert(&Connection);
    return true;
}

void TKsSessionData::EndTransactionCommand(TKsConnection& Connection)
{
    TKsMutexLock guard(FCommandsLock);
    FCommandConnections.erase(&Connection);
}

void TKsSessionData::BreakTransactionCommands()
{
    // Under the lock: a connection is shut down only while its command runs, never once it
    // went on to another session's work.
    TKsMutexLock guard(FCommandsLock);
    FCommandsBroken = true;
    for (TKsConnection* connection : FCommandConnections) {
        connection->Shutdown();
    }
}

void TKsSessionData::AllowTransactionCommands()
{
    TKsMutexLock guard(FCommandsLock);
    FCommandsBroken = false;
}

void TKsSessionData::SetUser(int64_t UserId, const std::string& LoginName)
{
    FUserId = UserId;
    FLoginName = LoginName;
}

namespace {

// Whole seconds since 1970 at or before Value.
int64_t FloorSeconds(TDateTime Value)
{
    return static_cast<int64_t>(std::floor((Value - kUnixDateDelta) * static_cast<double>(kSecondsPerDay) + 1e-6));
}

} // namespace

void TKsSessionData::SetClientClock(TDateTime ClientTime)
{
    FClientStart = ClientTime;
    FServerStart = UtcNow();
    FClockOffset = FloorSeconds(ClientTime) - FloorSeconds(FServerStart);
}

TDateTime TKsSessionData::ToClientDate(TDateTime ServerDate) const
{
    if (ServerDate <= kUnixDateDelta) {
        return ServerDate;
    }
    return LocalSecondsToDateTime(FloorSeconds(ServerDate) + FClockOffset);
}

TDateTime TKsSessionData::RunStartOf(TDateTime ServerDate, TDateTime ClientStart) const
{
    // The client read its clock in whole seconds before the server read its own: its true
    // offset lies less than a second below the whole seconds between the two readings.
    const TDateTime clientStart = ToServerDate(ClientStart);
    if (ServerDate <= kUnixDateDelta) {
        return ClientStart > kUnixDateDelta ? clientStart : ServerDate;
    }
    const TDateTime before = LocalSecondsToDateTime(FloorSeconds(ServerDate) - 1);
    if (ClientStart <= kUnixDateDelta) {
        return before;
    }
    return std::min(before, clientStart);
}

TDateTime TKsSessionData::ToServerDate(TDateTime ClientDate) const
{
    if (ClientDate <= kUnixDateDelta) {
        return ClientDate;
    }
    return LocalSecondsToDateTime(FloorSeconds(ClientDate) - FClockOffset);
}

int64_t TKsSessionData::ToWire(int64_t ServerSeconds) const
{
    return ServerSeconds <= 0 ? ServerSeconds : ServerSeconds + FClockOffset;
}

int64_t TKsSessionData::FromWire(int64_t ClientSeconds) const
{
    return ClientSeconds <= 0 ? ClientSeconds : ClientSeconds - FClockOffset;
}

bool TKsSessionData::IsPresentOrLater(TDateTime ServerDate) const
{
    // Not before the session began either: a restore as of a moment a few seconds before its
    // login wants that moment's versions, even on a machine fast enough to run it at once.
    return ServerDate >= ToServerDate(FClientStart) && ServerDate >= UtcNow() - 1.0 / 1440.0;
}

std::optional<TDateTime> TKsSessionData::ListingDate(TDateTime ServerDate) const
{
    if (IsPresentOrLater(ServerDate)) {
        return std::nullopt;
    }
    return ServerDate;
}

TDateTime TKsSessionData::ToClientTime(TDateTime Time) const
{
    return ToClientDate(Time < 0 ? UtcNow() : Time);
}

void TKsSessionData::EndSession()
{
    FEnded.store(true);
    SetState(kKsStateOpen, false);
}

void TKsSessionData::AfterCommit(std::function<void()> Work)
{
    if (FCommitPending) {
        FAfterCommit.push_back(std::move(Work));
    } else {
        Work();
    }
}

void TKsSessionData::BeginCommandCommit()
{
    FCommitPending = true;
    FAfterCommit.clear();
}

void TKsSessionData::EndCommandCommit(bool Committed)
{
    FCommitPending = false;
    std::vector<std::function<void()>> work;
    work.swap(FAfterCommit);
    if (!Committed) {
        return;
    }
    std::exception_ptr first;
    for (auto& item : work) {
        try {
            item();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}
