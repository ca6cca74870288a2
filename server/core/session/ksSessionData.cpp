#include "ksSessionData.h"

#include <algorithm>
#include <cmath>
#include <exception>

TKsSessionData::TKsSessionData(int64_t SessionId, std::unique_ptr<TKsSessionCatalog> Catalog)
    : FSessionId(SessionId), FClientStart(Now()), FServerStart(FClientStart), FCatalog(std::move(Catalog))
{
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

void TKsSessionData::SetUser(int64_t UserId, const std::string& LoginName)
{
    FUserId = UserId;
    FLoginName = LoginName;
}

void TKsSessionData::SetClientClock(TDateTime ClientTime)
{
    FClientStart = ClientTime;
    FServerStart = Now();
}

TDateTime TKsSessionData::BoundClientClock(TDateTime ClientTime, bool* Clamped)
{
    const TDateTime server = Now();
    const TDateTime bounded = std::clamp(ClientTime, server - kKsClientClockReach, server + kKsClientClockReach);
    if (Clamped != nullptr) {
        *Clamped = bounded != ClientTime;
    }
    return bounded;
}

bool TKsSessionData::IsPresentOrLater(TDateTime Date) const
{
    // Not before the session began either: a restore as of a moment a few seconds before its
    // login wants that moment's versions, even on a machine fast enough to run it at once.
    return Date >= FClientStart && Date >= ToClientTime() - 1.0 / 1440.0;
}

TDateTime TKsSessionData::ToClientTime(TDateTime Time) const
{
    const TDateTime moment = Time < 0 ? Now() : Time;
    // Whole seconds: a run of a few seconds must not read as lasting none (whole minutes did),
    // and the catalog keeps no finer time anyway.
    const double seconds = std::floor((moment - FServerStart) * 86400.0 + 1e-6);
    return FClientStart + seconds / 86400.0;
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
