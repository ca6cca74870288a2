// The file transfer commands of the backup server: PutFile stores one version of one client
// file in the open backup transaction (the steps of TKsFileUpload); GetFile sends a stored
// version back, block by block.
//
// Both run under the session's transaction gate held shared, so a commit never closes the
// storage under a transfer. A download reads each block into one buffer borrowed from the
// server's block buffer pool (KsTransferBlockBuffers) and sends it from there. The detail
// lines of a block are formatted only when the server log takes them.

#include <memory>
#include <string>

#include "ksBackupServer.h"
#include "ksBackupStack.h"
#include "ksBlockBufferPool.h"
#include "ksBlockFileStream.h"
#include "ksBlockStack.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksExceptions.h"
#include "ksFileUpload.h"
#include "ksLogger.h"
#include "ksMd5.h"
#include "ksMutex.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"

namespace {

bool IsNetworkError(const std::exception& E)
{
    return dynamic_cast<const EKsNetworkError*>(&E) != nullptr;
}

} // namespace

void TKsBackupServer::HandlePutFile(TKsClientTracker& Context, int64_t)
{
    try {
        TKsUploadMark mark;
        const auto session = TransactionSession(Context);
        // Before the request, which is decoded with the transaction's platforms: a commit or
        // rollback on another connection of the session resets them under the gate.
        TKsReadLock gate(session->TransactionGate());
        TKsFileUpload upload(*this, Context, *session);
        upload.ReadRequest();
        upload.CheckRequest();
        upload.DescribeFile();
        upload.Register();
        upload.OpenIncoming();
        upload.Store();
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        // A full storage was logged once for its run, where the upload found it: each file it
        // refuses is information.
        const auto* refusal = dynamic_cast<const EKsProtocolError*>(&E);
        SendError(Context, E, refusal != nullptr && refusal->Code() == kKsStorageFull ? kLogInformation : kLogWarning);
    }
}

// A stored version on its way back to its client: where the catalog and the storage keep it.
struct TKsBackupServer::TDownload {
    int64_t VersionId = -1;
    int64_t BackupId = -1; // the session's backup, which owns the version
    TKsVersionStorageInfo StorageInfo;
    TKsFileVersionItem Item;
    TKsRootOfBackupStruct Root; // the session's current root
    TKsStoredFileInfo FileInfo{};
};

void TKsBackupServer::HandleGetFile(TKsClientTracker& Context, int64_t)
{
    try {
        TDownload download;
        int64_t startOffset = 0;
        TKsBackupStack::ReadGetFileRequest(Context.Connection(), download.VersionId, startOffset);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        if (ServerLogger().Wants(kLogDetail)) {
            LogSession(kLogDetail, session->LoginName(), Format("Gettting file #%d...", download.VersionId),
                       session->SessionId());
        }
        LocateDownload(*session, download);
        const std::unique_ptr<TKsBlockFileStream> container = OpenDownload(*session, download);

        TKsGetFileResponse response;
        response.Algo.UseCustomCompressAlgo = !download.StorageInfo.CmprAlgo.empty();
        response.Algo.UseCustomEncryptAlgo = !download.StorageInfo.EncrAlgo.empty();
        response.Algo.CustomCompressAlgoName = download.StorageInfo.CmprAlgo;
        response.Algo.CustomEncryptAlgoName = download.StorageInfo.EncrAlgo;
        // The client may refuse a block it cannot use (one it cannot decode): nothing failed
        // on this side, and the client reports that file's failure itself.
        bool refusedByClient = false;
        try {
            SendStoredBlocks(Context, *session, download, *container, response, refusedByClient);
            // A file sent whole is not yet a file restored: the client may still fail to decode
            // or write it, and says so on another connection, maybe later. It counts as
            // restored on the client's word (client event 16) alone.
        } catch (...) {
            if (!refusedByClient) {
                session->FailUnfinishedSend(download.Item.RelativePath, download.Root.ID);
            }
            throw;
        }
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::LocateDownload(TKsTransactionSessionData& Session, TDownload& Download)
{
    TKsServerDbDriver& db = Session.Driver();
    const int64_t versionId = Download.VersionId;
    Download.BackupId = Session.BackupId();
    EKsProtocolError::RaiseIfNot(db.VersionBelongsToBackup(versionId, Download.BackupId), 562, "Invalid version ID.");
    TKsDbFileVersions(db).GetVersionStorageInfo(Download.StorageInfo, versionId);
    TKsDbCatalogBrowser(db).GetVersionItem(Download.Item, versionId);
    Download.Root = Session.CurrentRoot();
    BuildStoredFileInfoFromVersion(Download.Root, Download.Item, Download.FileInfo);
    Session.Files().NoteSent(Download.Root.ID, Download.Item.RelativePath, versionId);
}

std::unique_ptr<TKsBlockFileStream> TKsBackupServer::OpenDownload(TKsTransactionSessionData& Session,
                                                                  const TDownload& Download)
{
    std::unique_ptr<TKsBlockFileStream> container;
    if (!Session.Storage().OpenStoredFileStream(Download.FileInfo, container, Download.Item.StorageID)) {
        Session.Files().NoteDamagedVersion(Download.VersionId);
        if (Session.CountFailedFile(Download.Item.RelativePath, Download.Root.ID)) {
            Session.Report().AddStorageFileUnavailable(Download.Item.RelativePath, Download.Root.ID,
                                                       Session.ToClientTime());
        }
        PostAlert(Format("Backup file does not exists : ID=#%d (BackupID:#%d, user name:%s). The backup archive "
                         "may be damaged on the server.",
                         Download.VersionId, Download.BackupId, Session.LoginName()));
        EKsProtocolError::RaiseCode(563, "File not stored on the server.");
    }
    return container;
}

void TKsBackupServer::SendStoredBlocks(TKsClientTracker& Context, TKsTransactionSessionData& Session,
                                       const TDownload& Download, TKsBlockFileStream& Container,
                                       TKsGetFileResponse& Response, bool& RefusedByClient)
{
    TKsConnection& connection = Context.Connection();
    Response.BlocksCount = Container.BlockCount();
    TKsBlockStack::WriteGetFileResponse(connection, Response);
    TKsPooledBlockBuffer block(KsTransferBlockBuffers());
    std::string hash;
    bool lastBlock = false;
    for (int32_t n = 0; !lastBlock; ++n) {
        int32_t size = 0;
        ReadStoredBlock(Session, Download, Container, n, *block, size, hash, lastBlock);
        // Going on after a header that did not leave would read the client's next
        // answer out of step.
        if (!TKsBlockStack::WriteBlockHeader(connection, size, lastBlock, hash, size)) {
            throw EKsLocalException(Format("Cannot send the header of block #%d.", n));
        }
        try {
            TKsBlockStack::ReadGoAhead(connection);
        } catch (const EKsProtocolError&) {
            RefusedByClient = true;
            throw;
        }
        if (ServerLogger().Wants(kLogDetail)) {
            LogSession(kLogDetail, Session.LoginName(), Format("New block sent, %d/%d.", n + 1, Response.BlocksCount),
                       Session.SessionId());
        }
        if (size > 0 && !TKsBlockStack::SendBlockData(connection, block->Data(), static_cast<size_t>(size))) {
            throw EKsNetworkError(Format("Cannot send block #%d.", n));
        }
        Session.NoteDataMoved(size);
        Session.Files().NoteBlockSent(Download.VersionId);
    }
}

void TKsBackupServer::ReadStoredBlock(TKsTransactionSessionData& Session, const TDownload& Download,
                                      TKsBlockFileStream& Container, int32_t Index, TKsBlockBuffer& Block,
                                      int32_t& Size, std::string& Hash, bool& LastBlock)
{
    if (!Container.ReadBlockData(Block, Size, Hash, LastBlock)) {
        LogSession(
            kLogCritical, Session.LoginName(),
            Format("Cannot read data block #%d of version #%d: %s", Index, Download.VersionId, Container.LastError()),
            Session.SessionId());
        Session.Files().NoteDamagedVersion(Download.VersionId);
        PostAlert(Format("Cannot read data block #%d for stream -- check file system and data avaibility.", Index));
        EKsProtocolError::RaiseCode(556, "Error when reading data block.");
    }
    TKsMd5Hasher hasher;
    hasher.Add(Block.Data(), static_cast<size_t>(Size));
    const std::string read = hasher.FinishHex();
    if (Hash.empty()) {
        // Stored without a hash by a client that checked none: it goes with the hash of the
        // bytes read, as a client that checks blocks refuses a block without one.
        Hash = read;
    } else if (!SameText(Hash, read)) {
        // The client's check fails it: its word that the copy is damaged is the server's own
        // finding, read at once (TKsReportedCopies).
        Session.Files().NoteBlockFailingHash(Download.VersionId);
    }
}
