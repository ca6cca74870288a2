#pragma once
// One PutFile command of the backup server: one version of one client file stored in the open
// backup transaction, block by block, into an incoming block container that becomes a
// transaction file. TKsBackupServer::HandlePutFile is a thin caller of its steps.
//
// A block's bytes are never copied between the socket and the container: an upload receives
// each block straight into one of two buffers kept for the command, and hashes it on one
// thread and appends it from there on another while the next block comes in, the last one
// while the version's catalog rows are written. The buffers are borrowed from the server's
// block buffer pool (KsTransferBlockBuffers), so that a transfer does not start on fresh
// memory. The detail lines of a file or a block are formatted only when the server log takes
// them: their text costs more than a small file's work.

#include <cstdint>
#include <memory>
#include <string>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBlockFileStream.h"

class TKsBackupServer;
class TKsBlockBufferPool;
class TKsClientTracker;
class TKsTransactionSessionData;
class TKsUserQuotas;

// The server-wide pool of block buffers that the transfers borrow from (uploads here,
// downloads in GetFile), bounded by the BlockBufferPoolMiB setting as it stands at the call.
TKsBlockBufferPool& KsTransferBlockBuffers();

// One upload per connection: the connection's commands run one after another on its own
// thread, so the mark lives with that thread. Raises 557 "Another upload started in the same
// context." when the thread holds one already; the thread holds it until the mark goes.
class TKsUploadMark {
public:
    TKsUploadMark();
    ~TKsUploadMark();
    TKsUploadMark(const TKsUploadMark&) = delete;
    TKsUploadMark& operator=(const TKsUploadMark&) = delete;
};

// The state of one upload, one member per step of the command. The caller holds a
// TKsUploadMark and the session's transaction gate shared for the object's whole life, its
// destructor included (a commit or a rollback on another connection of the session resets the
// transaction under the gate held alone), and calls the steps in this order, each only when
// the one before returned; a step that raises ends the upload, and the caller answers the
// exception. The locks each step takes besides, one after the other (none is held from one
// step to the next):
//   ReadRequest     none.
//   CheckRequest    the session's root lock; the driver's operation lock when the request
//                   names a root other than the current one; on a refusal, the report
//                   manager's lock.
//   DescribeFile    on a refusal, the report manager's lock.
//   Register        the session's upload lock.
//   OpenIncoming    the storage manager's lock; on a failure, the file book's lock, then the
//                   report manager's.
//   Store           the user's quotas lock (the reply, then each block); the block workers'
//                   own locks; the session's counter lock and the storage manager's (storage
//                   id; the run's first also reads the seed under the session's seed lock with
//                   the driver's operation lock); the file book's lock (the path stored);
//                   the session's version lock with the driver's operation lock (the run's
//                   version, before the savepoint); the driver's operation lock for the
//                   savepoint's life, with the file book's lock and the storage manager's lock
//                   inside it (the version's rows, then the file put in place); the file
//                   book's lock, the root lock and the report manager's lock (an earlier
//                   attempt's failure taken back), then the file book's lock (a damaged path
//                   taken) and the report manager's lock. On a failure: the quotas lock, the
//                   file book's lock and the report manager's.
//   destructor      the storage manager's lock (a container still held is dropped), on a
//                   failure of that the file book's lock and the report manager's; then the
//                   upload lock.
class TKsFileUpload {
public:
    TKsFileUpload(TKsBackupServer& Server, TKsClientTracker& Context, TKsTransactionSessionData& Session);
    // Drops the incoming container when one is still held (the upload failed; when even that
    // fails, event 302 for the file, counted once), then the upload key goes (Register).
    ~TKsFileUpload();
    TKsFileUpload(const TKsFileUpload&) = delete;
    TKsFileUpload& operator=(const TKsFileUpload&) = delete;

    // Reads the request, with the transaction's client and original platforms.
    void ReadRequest();
    // A backup transaction is open (KsCheckBackupTransaction); the path is one the storage
    // keeps (576) and fits the catalog (576, the file counted as failed); a root id of -1
    // stands for the current root, any other must be a root of the transaction's backup (551).
    void CheckRequest();
    // Clears each module name the request does not ask for; refuses a hash or a module name
    // the version's row cannot hold (576, the file counted as failed); builds the container's
    // file info and algorithm field.
    void DescribeFile();
    // Registers the upload's root and path with the session: 558 "Concurrent upload of a same
    // file denied." when the session uploads that file already.
    void Register();
    // Opens the incoming container: 553 "Cannot open storage incoming stream." (event 300,
    // counted once) when the storage cannot. Once an upload of the run found the storage full,
    // kKsStorageFull instead, the file failed as not stored (event 308, counted once).
    void OpenIncoming();
    // The rest of the command: answers the request as the quotas decide (Answer), then, unless
    // refused, reads the client's file header, receives the blocks (ReceiveFileBlocks),
    // records the version and puts the file in place (RecordVersion), and tells the client
    // (Acknowledge). Until the client is told, a
    // failure gives back what the quota counted for the file and reports it as not read
    // (event 305, counted once); why it failed goes to the trace when the container is dropped.
    void Store();

private:
    struct TBlocks;

    // Logs the start, decides the put type with the quotas (one pending version) and sends
    // the reply. False when the hard quota refused the file: the report is marked and the
    // container dropped, and nothing more comes for the file.
    bool Answer();
    // Receives blocks until the one marked last, each into one of two buffers of Blocks,
    // adding each go-ahead's size to FReceivedBytes. While the next block arrives, the one
    // before is hashed and checked on one worker and appended to the container on another: the
    // connection's thread only receives, so the upload goes at the pace of the hash alone. A
    // block whose hash is wrong fails the command with 552, and one that cannot be appended
    // with 555, once the block after it has arrived (it was being worked on meanwhile) and,
    // unless that one was the last, the header that follows it: the refusal takes the place
    // of that header's go-ahead. A wrong block may so reach the incoming container, which the
    // failure drops. The last block's hash is known before this returns; the last block of a
    // file of several blocks is left in the appender's hand, so that its append overlaps what
    // the caller does before it needs the file whole (the run's version): the caller must
    // call FinishBlocks before the version's rows and the completion of the container, so
    // that no failure is left unseen at the acknowledgement. A file of one block is hashed as
    // it arrives and appended here: starting the threads for it would cost more than the
    // work. Before it: the reply allowed the blocks and the client's file header was read.
    void ReceiveFileBlocks(TBlocks& Blocks);
    // Waits for the block in hand; 555 when it, or any block before it, could not be appended.
    void FinishBlocks(TBlocks& Blocks);
    // Waits for the jobs of the block handed over before: 552 when its hash, or any before it,
    // was wrong, then 555 when it could not be appended.
    void FinishBlockBefore(TBlocks& Blocks);
    // Logs and alerts the block Index that could not be appended, then raises 555. A block
    // that found the storage full raises kKsStorageFull instead, the run's first such one
    // having logged, alerted and reported it once (TKsTransactionSessionData::NoteStorageFull);
    // the file then fails as not stored for it (GiveBack).
    [[noreturn]] void RaiseBlockNotSaved(int32_t Index);
    // The file is counted failed and listed as not stored for the full storage, once.
    void FailForFullStorage();
    // kKsStorageFull "The storage of account "<name>" is full.".
    [[noreturn]] void RaiseStorageFull();
    // The bytes received become the version's stored size. Gives the file a storage id, waits
    // for the last block's append (FinishBlocks), writes the version's rows (a file stored
    // again for damage repairs the damaged version) and puts the container in place as a
    // transaction file, all of it or nothing: 554 "Cannot convert incoming file." (event 301,
    // counted once) when the storage cannot.
    void RecordVersion(TBlocks& Blocks);
    // Reports the file stored (again, for a damaged one, or as changed), counts it, sends OK,
    // then marks a soft quota passed in the report. A failure the server reported for an
    // earlier attempt of the run at the file (a connection lost mid-file, a block that never
    // came) is taken back first: the file is stored, once.
    void Acknowledge();
    // What a failure before the acknowledgement undoes (see Store). Raises nothing.
    void GiveBack() noexcept;

    TKsBackupServer& FServer;
    TKsClientTracker& FContext;
    TKsTransactionSessionData& FSession;
    TKsPutFileInfos FInfos;
    int64_t FRootId = -1; // after CheckRequest: the root the file goes to
    bool FTryResume = false;
    TKsRootOfBackupStruct FRoot{}; // the current root when the request was checked
    int64_t FBackupId = -1;
    TKsStoredFileInfo FFileInfo{};
    TKsAlgorithmField FAlgorithms{};
    bool FRegistered = false;
    int64_t FIncomingId = -1;
    // Held from OpenIncoming until the file is in place or dropped on purpose.
    std::unique_ptr<TKsBlockFileStream> FStream;
    // Why the upload failed, for the trace line of the container's drop.
    std::string FFailure;
    // From Answer on.
    TKsUserQuotas* FQuotas = nullptr; // null for a session without a user in memory
    TKsPutFileReply FReply;
    int64_t FStoredBlockBound = 0; // the largest stored block accepted
    int64_t FReceivedBytes = 0;    // sum of the announced sizes that got the go-ahead
    bool FStored = false;          // the client was told the file is stored
    bool FNoSpaceLeft = false;     // a block found the storage full
};
