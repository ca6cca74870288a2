#pragma once
// A root's remote thread and sender run on their own against a server, as the engine's root
// run starts them: the root's local sources queued as the list maker queues them, both threads
// on their own connections in a backup transaction opened on a main connection of the caller.
// Shared by the engine's tests and bench/drive_kernel. Failures raise (std::runtime_error or
// the protocol's exceptions).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ksBackupSettings.h"
#include "ksConnection.h"
#include "ksEngineThreads.h"
#include "ksRecordingRelay.h"
#include "ksRoots.h"

// A local file as the list maker describes it (lstat: size, rights, owner, group,
// modification and last access times).
TKsFileVersionItem KsLocalItem(const std::string& RootPath, const std::string& RelativePath);
// Queues a source of each path below Root's local path, then closes the queue.
void KsQueueLocalSources(TKsRootOfBackup& Root, const std::vector<std::string>& RelativePaths);

// Connects Main to 127.0.0.1:Port and opens a transaction of Kind on BackupID in Session as
// this kernel's platform, with RootID as its current root.
void KsOpenTransaction(TKsClientConnection& Main, uint16_t Port, int64_t Session, int64_t BackupID, int64_t RootID,
                       TKsTransactionKind Kind);
// A query without properties, acknowledged.
void KsAcknowledgedCommand(TKsConnection& Main, int64_t Session, const std::string& Command);

// The outcome of one run of the root's threads.
struct TKsRootWorkersResult {
    int32_t RemoteReturn = -1;
    int32_t SenderReturn = -1;   // the first non-zero of the senders', else 0
    std::vector<int32_t> Failed; // result codes of OnFileFailed, in the order they came
};

// Runs the remote thread and Senders senders of Root (mode 1, one crew) to their end inside the
// open transaction of Session. Prepare, when set, sees the remote thread with each sender
// before they start (the senders' OnFileFailed is the run's own); with several senders it is
// called once per sender, and what it assigns may then be called from several threads.
TKsRootWorkersResult KsRunRootWorkers(const TKsBackupSettings& Settings, TKsRootOfBackup& Root, int64_t Session,
                                      const std::function<void(TKsRemoteThread&, TKsBackupThread&)>& Prepare = {},
                                      int Senders = 1);

// The versions the server holds for RootID, read in a restore transaction, by relative path.
std::map<std::string, TKsFileVersionItem> KsStoredVersions(uint16_t Port, int64_t Session, int64_t BackupID,
                                                           int64_t RootID);

// One block as the sender put it on the wire.
struct TSentBlock {
    int32_t Size = 0;
    int32_t Original = 0;
    std::string Hash;
    bool Last = false;
    std::string Bytes;
};

// The blocks that followed one PutFile, in order.
struct TSentFile {
    size_t Connection = 0;
    std::map<std::string, std::string> Properties; // the PutFile query's
    std::vector<TSentBlock> Blocks;
    std::string Path() const { return Properties.count("RelativePath") ? Properties.at("RelativePath") : ""; }
};

// What the clients sent through the relay: their queries and the blocks after each PutFile on
// its connection (the relay's messages, see ParseClientMessages).
struct TClientTraffic {
    std::vector<TKsRelayQuery> Queries;
    std::vector<TSentFile> Files;

    std::vector<TKsRelayQuery> QueriesOf(const std::string& Command) const
    {
        std::vector<TKsRelayQuery> found;
        for (const TKsRelayQuery& query : Queries) {
            if (query.Command == Command) {
                found.push_back(query);
            }
        }
        return found;
    }
};

// The clients' traffic a relay recorded.
TClientTraffic TrafficOf(TKsRecordingRelay& Relay);
