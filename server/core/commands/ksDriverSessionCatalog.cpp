#include "ksDriverSessionCatalog.h"

#include "ksBackupsExporter.h"
#include "ksDbBackupExecs.h"
#include "ksFbClient.h"
#include "ksText.h"

TKsDriverSessionCatalog::TKsDriverSessionCatalog(std::unique_ptr<TKsServerDbDriver> Driver,
                                                 std::shared_ptr<TKsCatalogPool> Pool)
    : TKsDriverUsersCatalog<TKsServerDbDriver>(*Driver), FOwnedDriver(std::move(Driver)), FPool(std::move(Pool))
{
}

TKsDriverSessionCatalog::~TKsDriverSessionCatalog()
{
    if (FPool) {
        FPool->Return(std::move(FOwnedDriver));
        return;
    }
    try {
        if (FOwnedDriver->InTransaction()) {
            FOwnedDriver->EndTransaction(kKsSessionRollback, true);
        }
    } catch (...) {
        // The connection goes with the driver; Firebird drops what was not committed.
    }
}

std::unique_ptr<TKsDriverSessionCatalog> TKsDriverSessionCatalog::Open(std::shared_ptr<TKsCatalogPool> Pool,
                                                                       const TKsDBSettings& Settings, int64_t SessionId)
{
    auto driver = Pool->Borrow(Settings, SessionId);
    return std::make_unique<TKsDriverSessionCatalog>(std::move(driver), std::move(Pool));
}

void TKsDriverSessionCatalog::StartTransaction()
{
    // Nothing to do before the command's first statement, which starts the transaction: each
    // start and end of one is a forced write of the catalog, which a command answered from the
    // server's memory (quotas, cached lists) need not pay.
}

void TKsDriverSessionCatalog::EndTransaction(int Kind, bool Forced)
{
    FOwnedDriver->EndTransaction(Kind, Forced);
}

void TKsDriverSessionCatalog::SetUserLastIP(int64_t UserId, const std::string& Address)
{
    FOwnedDriver->SetUserLastIP(Address, UserId);
}

bool TKsDriverReportStore::ConnectAndStart()
{
    try {
        if (!FDriver.InTransaction()) {
            FDriver.StartTransaction();
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TKsDriverReportStore::SetBackupExecReport(TKsStream& Report, int64_t ExecId)
{
    TKsDbBackupExecs(FDriver).SetBackupExecReport(Report, ExecId);
}

void TKsDriverReportStore::CommitAndRestart()
{
    FDriver.CommitAndRestart();
}

bool TKsDriverCatalogExporter::ExportBackupMetadata(int64_t BackupId, TKsStream& Dest)
{
    return ExportBackupMetadataToStream(FDriver, BackupId, Dest);
}

bool TKsDriverCatalogExporter::ExportBackupContent(int64_t BackupId, TKsStream& Dest)
{
    return ExportBackupContentToStream(FDriver, BackupId, Dest);
}
