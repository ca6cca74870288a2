#pragma once
// The loader of the operations history: every operation of every user, newest first.

#include "ksSessionGuard.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

class TServerHistoryLoader final : public TThreadLoader {
public:
    TServerHistoryLoader(const TKsConnectionSettings& Settings, int64_t Session);
    ~TServerHistoryLoader() override;

    // Newest first; empty when the request failed (Outcome).
    TKsActionsHistoryStructs Items;
    TKsRequestOutcome Outcome;

protected:
    void Execute() override;
};
