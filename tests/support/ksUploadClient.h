#pragma once
// A client's side of the backup exchange for tests that need content on a running server:
// a backup created over UpdateBackupInfos, a root over UpdateRoot, a backup transaction with
// files uploaded block by block and committed. Every step reads its reply and raises
// EKsProtocolError (the server's code) or EKsNetworkError when the server refuses or goes
// away, so a test states only what it puts on the server.
//
// Not thread-safe: one client per connection and thread.

#include <cstdint>
#include <string>
#include <vector>

#include "ksBackupStack.h"
#include "ksConnection.h"

class TKsUploadClient {
public:
    // The blocks must fit the server's announced BlocksMaxSize; 10 MiB is the server's own.
    static constexpr int32_t kBlockSize = 10485760;

    // Connection must have a session open as SessionId; it must outlive the client.
    TKsUploadClient(TKsConnection& Connection, int64_t SessionId);

    // A new backup of the session's user (linked to it), with its id.
    int64_t CreateBackup(const std::string& Name, bool Multiple = true);
    // CreateBackup's request alone: the reply, success or error, is the caller's to read.
    void SendCreateBackup(const std::string& Name, bool Multiple = true);
    // A new recursive root of BackupId at LocalPath, with its id.
    int64_t AddRoot(int64_t BackupId, const std::string& LocalPath);

    // The platform StartTransaction and every version announce (1 by default); a backup's
    // first transaction makes it the backup's original platform.
    uint8_t Platform = 1;
    // False: blocks go without their hash, as a client that checks none sends them.
    bool BlockHashes = true;

    // Opens a transaction of Kind on BackupId.
    void StartTransaction(int64_t BackupId, TKsTransactionKind Kind = tkBackup);
    // Selects the root the next files belong to.
    void SetCurrentRoot(int64_t RootId);
    // Uploads one file of Blocks (an empty list is a file of one empty block) under
    // RelativePath of the current root. False, with nothing sent after the request, when the
    // server's put type is not "send the file" (quota, same file); PutType tells which.
    bool PutFile(const std::string& RelativePath, const std::vector<std::vector<uint8_t>>& Blocks,
                 TKsPutType* PutType = nullptr);
    // Uploads a version as a test chooses it: the version record and module names of Infos
    // go as they are (Size, dates, rights and hash included), and StoredBlocks are sent as
    // the stored bytes, each with its own MD5 (an empty list is one empty block). As PutFile.
    bool PutVersion(const TKsPutFileInfos& Infos, const std::vector<std::vector<uint8_t>>& StoredBlocks,
                    TKsPutType* PutType = nullptr);
    void Commit();
    void Rollback(bool TryCommitPartial = false);

    // Opens a transaction, uploads Count files "<Prefix>NNNN.txt" of a few hundred bytes
    // each into RootId and commits.
    void UploadSmallFiles(int64_t BackupId, int64_t RootId, int Count, const std::string& Prefix = "file");

private:
    void Command(const std::string& Name);

    TKsConnection& FConnection;
    const int64_t FSession;
};

// An upload client of SessionId on a connection of its own to the server at 127.0.0.1:Port,
// whose reads wait up to two minutes: a catalog commit on a busy machine is waited for.
class TKsLoopbackUpload {
public:
    TKsLoopbackUpload(uint16_t Port, int64_t SessionId);

    TKsClientConnection& Connection() { return FConnection; }
    TKsUploadClient& Client() { return FClient; }

private:
    TKsClientConnection FConnection; // before the client, which holds it
    TKsUploadClient FClient;
};
