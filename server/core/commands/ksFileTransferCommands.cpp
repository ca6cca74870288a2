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

void TKsBackupServer::HandleGetFile(TKsClientTracker& Context, int64_t)
{
    try {
        TKsConnection& connection = Context.Connection();
        int64_t versionId = -1;
        int64_t startOffset = 0;
        TKsBackupStack::ReadGetFileRequest(connection, versionId, startOffset);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        if (ServerLogger().Wants(kLogDetail)) {
            LogSession(kLogDetail, session->LoginName(), Format("Gettting file #%d...", versionId),
                       session->SessionId());
        }
        TKsServerDbDriver& db = session->Driver();
        const int64_t backupId = session->BackupId();
        EKsProtocolError::RaiseIfNot(db.VersionBelongsToBackup(versionId, backupId), 562, "Invalid version ID.");
        TKsVersionStorageInfo storageInfo;
        TKsDbFileVersions(db).GetVersionStorageInfo(storageInfo, versionId);
        TKsFileVersionItem item;
        TKsDbCatalogBrowser(db).GetVersionItem(item, versionId);
        const TKsRootOfBackupStruct root = session->CurrentRoot();
        TKsStoredFileInfo fileInfo{};
        BuildStoredFileInfoFromVersion(root, item, fileInfo);
        session->Files().NoteSent(root.ID, item.RelativePath, versionId);

        std::unique_ptr<TKsBlockFileStream> container;
        if (!session->Storage().OpenStoredFileStream(fileInfo, container, item.StorageID)) {
            session->Files().NoteDamagedVersion(versionId);
            if (session->CountFailedFile(item.RelativePath, root.ID)) {
                session->Report().AddStorageFileUnavailable(item.RelativePath, root.ID, session->ToClientTime());
            }
            PostAlert(Format("Backup file does not exists : ID=#%d (BackupID:#%d, user name:%s). The backup archive "
                             "may be damaged on the server.",
                             versionId, backupId, session->LoginName()));
            EKsProtocolError::RaiseCode(563, "File not stored on the server.");
        }

        TKsGetFileResponse response;
        response.Algo.UseCustomCompressAlgo = !storageInfo.CmprAlgo.empty();
        response.Algo.UseCustomEncryptAlgo = !storageInfo.EncrAlgo.empty();
        response.Algo.CustomCompressAlgoName = storageInfo.CmprAlgo;
        response.Algo.CustomEncryptAlgoName = storageInfo.EncrAlgo;
        // The client may refuse a block it cannot use (one it cannot decode): nothing failed
        // on this side, and the client reports that file's failure itself.
        bool refusedByClient = false;
        try {
            response.BlocksCount = container->BlockCount();
            TKsBlockStack::WriteGetFileResponse(connection, response);
            TKsPooledBlockBuffer block(KsTransferBlockBuffers());
            std::string hash;
            bool lastBlock = false;
            for (int32_t n = 0; !lastBlock; ++n) {
                int32_t size = 0;
                if (!container->ReadBlockData(*block, size, hash, lastBlock)) {
                    LogSession(kLogCritical, session->LoginName(),
                               Format("Cannot read data block #%d of version #%d: %s", n, versionId,
                                      container->LastError()),
                               session->SessionId());
                    session->Files().NoteDamagedVersion(versionId);
                    PostAlert(
                        Format("Cannot read data block #%d for stream -- check file system and data avaibility.", n));
                    EKsProtocolError::RaiseCode(556, "Error when reading data block.");
                }
                {
                    TKsMd5Hasher hasher;
                    hasher.Add(block->Data(), static_cast<size_t>(size));
                    const std::string read = hasher.FinishHex();
                    if (hash.empty()) {
                        // Stored without a hash by a client that checked none: it goes with
                        // the hash of the bytes read, as a client that checks blocks refuses
                        // a block without one.
                        hash = read;
                    } else if (!SameText(hash, read)) {
                        // The client's check fails it: its word that the copy is damaged is
                        // the server's own finding, read at once (TKsReportedCopies).
                        session->Files().NoteBlockFailingHash(versionId);
                    }
                }
                // Going on after a header that did not leave would read the client's next
                // answer out of step.
                if (!TKsBlockStack::WriteBlockHeader(connection, size, lastBlock, hash, size)) {
                    throw EKsLocalException(Format("Cannot send the header of block #%d.", n));
                }
                try {
                    TKsBlockStack::ReadGoAhead(connection);
                } catch (const EKsProtocolError&) {
                    refusedByClient = true;
                    throw;
                }
                if (ServerLogger().Wants(kLogDetail)) {
                    LogSession(kLogDetail, session->LoginName(),
                               Format("New block sent, %d/%d.", n + 1, response.BlocksCount), session->SessionId());
                }
                if (size > 0 && !TKsBlockStack::SendBlockData(connection, block->Data(), static_cast<size_t>(size))) {
                    throw EKsNetworkError(Format("Cannot send block #%d.", n));
                }
                session->NoteDataMoved(size);
                session->Files().NoteBlockSent(versionId);
            }
            // A file sent whole is not yet a file restored: the client may still fail to decode
            // or write it, and says so on another connection, maybe later. It counts as
            // restored on the client's word (client event 16) alone.
        } catch (...) {
            if (!refusedByClient) {
                session->FailUnfinishedSend(item.RelativePath, root.ID);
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
