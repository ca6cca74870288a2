#pragma once
// What the report manager needs of the session's catalog driver to store a report with its
// operation record. The server core gives an adapter over its catalog driver; the tests a
// recording fake.

#include <cstdint>

#include "ksStreams.h"

class TKsReportStore {
public:
    virtual ~TKsReportStore() = default;
    // Connects when needed and starts a transaction; false when that failed (never raises).
    virtual bool ConnectAndStart() = 0;
    // The operation record ExecId takes the report XML of Report (from its start) and is
    // marked as carrying one. Catalog errors raise.
    virtual void SetBackupExecReport(TKsStream& Report, int64_t ExecId) = 0;
    // Commits and starts the next transaction. Catalog errors raise.
    virtual void CommitAndRestart() = 0;
};
