#pragma once
// The loader of one server log: the log fetched into a temporary file and read as the list's
// lines, the system-failure records taken apart.

#include <vector>

#include "ksServerLogView.h"
#include "ksSessionGuard.h"
#include "ksThreadLoaders.h"

class TServerLogsLoader final : public TThreadLoader {
public:
    TServerLogsLoader(const TKsConnectionSettings& Settings, uint8_t LogID, int64_t Session);
    ~TServerLogsLoader() override;

    const uint8_t LogID;
    // False until the log was read whole. A log the server has no file for (its answer
    // "Server log not available.", 580) is an empty one that succeeded: the failure log is
    // only written once something failed, and a cleared log is gone until its next line.
    bool Succeeded = false;
    // One per line of the log, in file order.
    std::vector<TServerLogNode> Lines;
    // The request's failure, with its reason and whether the session was lost.
    TKsRequestOutcome Outcome;

protected:
    void Execute() override;
};
