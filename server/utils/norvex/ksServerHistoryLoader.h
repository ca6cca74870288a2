#pragma once
// The loader of the operations history: every operation of every user, newest first.

#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

class TServerHistoryLoader final : public TThreadLoader {
public:
    TServerHistoryLoader(const TKsConnectionSettings& Settings, int64_t Session);
    ~TServerHistoryLoader() override;

    // Newest first; empty when the request failed.
    TKsActionsHistoryStructs Items;

protected:
    void Execute() override;
};
