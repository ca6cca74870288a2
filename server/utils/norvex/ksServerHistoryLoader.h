#pragma once
// The loader of the operations history: every operation of every user, newest first, and the
// users and groups that name them.

#include "ksSessionGuard.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

class TServerHistoryLoader final : public TThreadLoader {
public:
    TServerHistoryLoader(const TKsConnectionSettings& Settings, int64_t Session);
    ~TServerHistoryLoader() override;

    // Newest first. The three lists are the server's only when the load succeeded; Outcome is
    // then its first request that failed.
    TKsActionsHistoryStructs Items;
    TKsGroupStructs Groups;
    TKsUserStructs Users;
    TKsRequestOutcome Outcome;

    // The load itself, on the calling thread: Execute runs it on the loader's own; a loader
    // that gathers several loads on its one thread (THomePageLoader) runs it on its own.
    void Load();

protected:
    void Execute() override;
};
