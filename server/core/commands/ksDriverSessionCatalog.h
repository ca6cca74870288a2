#pragma once
// A session's own catalog connection and what the other layers reach through it: the session
// catalog of the command layer and the users manager's catalog reads (one adapter that owns
// the driver), the report store of the session's operation report, and the catalog exports
// that the storage writes at commit.
//
// The session's driver ends its database transaction at every commit or rollback (no
// retaining); a statement run without one starts the next. One session's commands use it
// one at a time, and every driver operation takes the driver's operation lock anyway.

#include <cstdint>
#include <memory>
#include <string>

#include "ksBackupCatalogExporter.h"
#include "ksCatalogPool.h"
#include "ksDriverUsersCatalog.h"
#include "ksKestrumDbDriver.h"
#include "ksReportStore.h"
#include "ksSessionCatalog.h"

class TKsDriverSessionCatalog : public TKsSessionCatalog, public TKsDriverUsersCatalog<TKsServerDbDriver> {
public:
    // Takes the driver (connected or not); Pool, when given, is where it goes back.
    explicit TKsDriverSessionCatalog(std::unique_ptr<TKsServerDbDriver> Driver,
                                     std::shared_ptr<TKsCatalogPool> Pool = nullptr);
    // Rolls back what is still open: a session that goes never leaves its changes behind.
    // The driver then goes back to its pool (which rolls back), else with the adapter.
    ~TKsDriverSessionCatalog() override;

    // A session driver borrowed from Pool: owner id = the session id, no retaining, lock
    // waits bounded, connected, its transaction started by its first statement. Raises
    // EKsDatabaseError when the connection fails.
    static std::unique_ptr<TKsDriverSessionCatalog> Open(std::shared_ptr<TKsCatalogPool> Pool,
                                                         const TKsDBSettings& Settings, int64_t SessionId);

    // The command's transaction begins with its first statement (the driver starts one when
    // it has none), so StartTransaction does nothing.
    void StartTransaction() override;
    void EndTransaction(int Kind, bool Forced) override;
    void SetUserLastIP(int64_t UserId, const std::string& Address) override;

private:
    std::unique_ptr<TKsServerDbDriver> FOwnedDriver;
    std::shared_ptr<TKsCatalogPool> FPool;
};

// The report manager's store over a session driver.
class TKsDriverReportStore : public TKsReportStore {
public:
    explicit TKsDriverReportStore(TKsServerDbDriver& Driver) : FDriver(Driver) {}
    bool ConnectAndStart() override;
    void SetBackupExecReport(TKsStream& Report, int64_t ExecId) override;
    void CommitAndRestart() override;

private:
    TKsServerDbDriver& FDriver;
};

// The storage's catalog exports over a session driver, inside its open transaction.
class TKsDriverCatalogExporter : public TKsBackupCatalogExporter {
public:
    explicit TKsDriverCatalogExporter(TKsServerDbDriver& Driver) : FDriver(Driver) {}
    bool ExportBackupMetadata(int64_t BackupId, TKsStream& Dest) override;
    bool ExportBackupContent(int64_t BackupId, TKsStream& Dest) override;

private:
    TKsServerDbDriver& FDriver;
};
