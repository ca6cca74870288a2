#pragma once
// The engine's worker threads: the list maker that walks a root, the remote thread that
// compares with the server's versions, the sender that puts files, the restore thread, and the
// watchdog that keeps the run's session alive. Each reports through its event fields
// (ksEngineEvents.h), on its own thread; the sender of every event is the thread object.
//
// The engine makes its workers through its factory methods (ksCoreEngine.h), so a subclass
// (the kernel's callback layer) can make subclasses of these that assign the events.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ksBackupStack.h"
#include "ksBaseClientThreads.h"
#include "ksBlockReceiver.h"
#include "ksBlockWorkers.h"
#include "ksEngineEvents.h"
#include "ksEngineModes.h"
#include "ksModuleWorkspace.h"

class TKsBackupSource;
class TKsModuleWorkspace;
class TKsRestoreFile;
class TKsRestoreRoot;
class TKsRootOfBackup;
class TKsStream;

// The threads of one root: its root and the engine mode of the run (the byte of one of the
// TKsEngineMode values). Root is not owned and outlives the thread.
class TKsRootThread : public TKsBaseBackupClientThread {
public:
    TKsRootThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root, uint8_t Mode)
        : TKsBaseBackupClientThread(Settings, SessionID), FRoot(Root), FMode(Mode)
    {
    }

    TKsRootOfBackup* Root() const { return FRoot; }
    // The byte the events carry.
    uint8_t Mode() const { return FMode; }
    TKsEngineMode EngineMode() const { return static_cast<TKsEngineMode>(FMode); }

private:
    TKsRootOfBackup* const FRoot;
    const uint8_t FMode;
};

// Walks a root's local folders and queues its files (ksLocalListMaker.cpp).
//
// Each folder is listed with opendir and readdir, its entries taken in byte order of their
// names so that a walk repeats; metadata comes from lstat (stat for a followed link), never by
// opening a file. Folders wait on a last-in first-out stack: depth first, the subfolders of
// one folder in the reverse of byte order. Paths use "/".
//
// Never queued:
// - skipped, each told to the host by OnFileError as "\"<local path>\" (<kind>): not backed
//   up" and to the server by client event 14 whatever the event option, counted as one file
//   seen and no failure, and put on the failed list (a link to a folder with its trailing "/")
//   so that mirroring keeps what the server holds under its name; a run whose only such
//   entries are these is a whole one:
//   - special files (FIFOs, sockets, devices), whatever IncludeSystemFiles says: reading one
//     can block for ever;
//   - symbolic links unless FollowJunctions is set, whatever they point to, dangling ones
//     included;
//   - a folder already on the walk's path (same device and inode), which is not entered again;
// - a followed link to a folder that matches an excluded junction (client event 14 when
//   events are on); a followed link to nothing is a file that cannot be read;
// - a name holding CR, LF or TAB, which cannot travel in a property value, and the second in
//   byte order of two names of one folder that the server's catalog folds to one name: each a
//   failure (client event 6, counter kind 4, the failed list);
// - an empty file in a backup without IncludeEmptyFiles: told to the host as a skipped entry
//   of kind "empty file" and to the server by client event 29 (not 14: no filter of the user
//   left it out, and the report lists such files apart), but not kept from mirroring;
// - files refused by the excluded files or the selection validators, and folders matching an
//   excluded folder (client event 14 when events are on).
// A folder that cannot be listed is a failure too and goes to the failed list with its
// trailing "/", so that mirroring keeps every server version below it.
//
// The local-source queue is closed when the walk ends, however it ends. The return value is
// 0 unless the body raises; a stop request ends the walk early.
class TKsLocalListMakerThread : public TKsRootThread {
public:
    // At the execute record's priority when it asks for one.
    TKsLocalListMakerThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root, uint8_t Mode);
    ~TKsLocalListMakerThread() override { StopAndJoin(); }

    using TSender = TKsLocalListMakerThread&;
    TKsEventField<TSender, TKsRootOfBackup*, const std::string&, uint8_t> OnFileError; // Root, Text, Mode
    // A file the walk failed (unreadable, or a name that cannot travel), after its OnFileError,
    // as a sender tells a file it failed: Item names it by its path within the root.
    TKsEventField<TSender, const TKsFileVersionItem&, TKsRootOfBackup*, uint8_t> OnFileFailed; // Item, Root, Mode
    TKsEventField<TSender, TKsRootOfBackup*, uint8_t> OnWalkEnd;
    // Root, relative folder with a trailing "/", Mode.
    TKsEventField<TSender, TKsRootOfBackup*, const std::string&, uint8_t> OnFolderEntered;
    TKsEventField<TSender, TKsRootOfBackup*, TKsBackupSource&, uint8_t> OnSourceAdded;
    TKsEventField<TSender, TKsRootOfBackup*, uint8_t, uint8_t, int32_t> OnCounter; // Root, Mode, Kind, Count
    TKsEventField<TSender, TKsRootOfBackup*, uint8_t> OnWalkStart;

    // In modes 1 and 2 an empty file only with IncludeEmptyFiles; then the root's selection
    // validators decide.
    bool CanAddItem(const TKsRootOfBackup& Root, const TKsFileVersionItem& Item) const;
    // The root's path as read through the run's snapshot; empty when the run has none. Set
    // when the walk starts.
    const std::string& SnapshotRootPath() const { return FSnapshotRootPath; }
    // The devices whose file systems the walk wrote back (or tried to), once each; read after
    // the thread ended.
    const std::set<dev_t>& WrittenBack() const { return FWrittenBack; }

protected:
    void Work() override;
    const char* ThreadClassName() const override { return "TKsLocalListMakerThread"; }

private:
    struct TWalkFolder;
    struct TFolderLink;

    void MapToSnapshot();
    void LoadExcludedItems();
    // The read path of a relative path: through the snapshot when there is one.
    std::string ReadPath(const std::string& Relative) const;
    void BrowseFolder();
    // Lists one folder: its files go to ProcessFile, its subfolders onto Stack.
    void ListFolder(const TWalkFolder& Folder, std::vector<TWalkFolder>& Stack);
    // Whether the walk enters Folder (exclusions, links, loops); client event 14 when not.
    bool MayEnter(const TWalkFolder& Folder);
    // A file found at Relative; Status its metadata, or null when it could not be read.
    void ProcessFile(const std::string& Relative, const struct stat* Status);
    // Counts a failure of Relative (a file, or a folder with its trailing "/") read at
    // ReadPath: client event 6 (its report path), OnFileError and OnFileFailed, a trace line,
    // counter kind 4, the failed list. The host is told ReadPath alone, or with Reason when one is given. A report
    // path that cannot travel goes as reports show names, in client event 30 and then 6.
    void Failed(const std::string& Relative, const std::string& ReadPath, const std::string& Reason = {});
    void Count(uint8_t Kind);
    // Client event 14 for the entry at Relative (its report path) when events are on.
    void ReportExcluded(const std::string& Relative);
    // An entry the walk does not store (a link not followed, a FIFO, a socket, a device, and
    // outside a backup a name the protocol cannot carry), of Kind, at FullPath; Relative is its
    // failed-list name (see the class comment). Not a failure: see LeftOut.
    void Skipped(const std::string& Relative, const std::string& FullPath, const char* Kind);
    // Tells an entry of Kind at Relative (FullPath on this computer) that the walk leaves out:
    // client event Class (14, or 29 for an empty file; its report path) whatever the event
    // option, and OnFileError "\"FullPath\" (Kind): not backed up". No failure, unless a backup
    // meets it under a name that cannot travel, which no report could name as left out: then
    // Failed, Kind and that reason told.
    void LeftOut(const std::string& Relative, const std::string& FullPath, const char* Kind, int32_t Class);
    // Writes back the file system of Device (Handle, read at Path, is on it) the first time the
    // walk of a backup meets it, before any of its files is queued for reading: a page written
    // through a shared mapping and still dirty takes later writes without moving the file's
    // dates, so a run would judge the file unchanged. Written back, every later write moves
    // them (a file system kept in memory alone, tmpfs, never makes a page clean). Each
    // write-back, and a refusal with the system's reason, goes to the trace.
    void WriteBack(int Handle, dev_t Device, const std::string& Path);

    std::vector<std::string> FExcludedFiles;
    std::vector<std::string> FExcludedFolders;   // each with a trailing "/"
    std::vector<std::string> FExcludedJunctions; // each with a trailing "/"
    std::string FSnapshotRootPath;
    std::set<dev_t> FWrittenBack; // the devices WriteBack met in this walk
};

// Lists the server's versions of a root and decides what the sender sends.
//
// Its body lists the root's versions into the root's server-version queue (GetRootVersions on
// its own connection); in a backup (modes 1 and 2) it then takes each local source as the list
// maker queues it, matches it with the server's version of the same path, and queues it for
// the sender with its decision (State 2 content, with the MD5 it was read with; 1 properties
// only, with the stored version's hash) or counts it unchanged (ContentChanged says how).
// It closes the send queue and the server-version queue when it ends, whatever the outcome,
// so the sender and the restore thread see the end. Return value 1 when the versions could
// not be listed. What no local source claims stays in the server-version queue for mirroring.
class TKsRemoteThread : public TKsRootThread {
public:
    using TKsRootThread::TKsRootThread;
    ~TKsRemoteThread() override { StopAndJoin(); }

    // Set by the engine before the thread starts, only read afterwards.
    // The restore root of a restore; null in a backup. Not owned.
    TKsRestoreRoot* RestoreRoot() const { return FRestoreRoot; }
    void SetRestoreRoot(TKsRestoreRoot* Value) { FRestoreRoot = Value; }
    // What GetRootVersions asks for.
    const TKsVersionsListParams& VersionsListParams() const { return FVersionsListParams; }
    void SetVersionsListParams(const TKsVersionsListParams& Value) { FVersionsListParams = Value; }
    // The list maker of the same root; null when none (a restore, engine mode 2). Not owned.
    TKsLocalListMakerThread* ListMaker() const { return FListMaker; }
    void SetListMaker(TKsLocalListMakerThread* Value) { FListMaker = Value; }

    // Whether the properties of a local file and of its server version agree: the size, the
    // modification second, the attributes without the archive and normal bits, the rights, the
    // owner and the group, each only when this platform and the backup's OriginalPlatform both
    // carry it (a value one side never stores cannot differ). The restore thread asks it too.
    static bool SameMetadata(const TKsFileVersionItem& Local, const TKsFileVersionItem& Server,
                             uint8_t OriginalPlatform);

    using TSender = TKsRemoteThread&;
    using TItem = const TKsFileVersionItem&;
    TKsEventField<TSender, TItem, TKsRootOfBackup*, uint8_t, uint8_t> OnFileQueued;    // Item, Root, State, Mode
    TKsEventField<TSender, TKsRootOfBackup*, const std::string&, uint8_t> OnHashStart; // Root, Path, Mode
    TKsEventField<TSender, TKsRootOfBackup*, uint8_t> OnRemoteListStart;
    TKsEventField<TSender, TKsRootOfBackup*, const std::string&, uint8_t> OnHashDone;
    TKsEventField<TSender, TItem, TKsRootOfBackup*, uint8_t> OnFileUnchanged;
    TKsEventField<TSender, TKsRootOfBackup*, uint8_t> OnRemoteListFailed;
    TKsEventField<TSender, TKsRootOfBackup*, uint8_t> OnRemoteListDone;
    TKsEventField<TSender, TItem, TKsRootOfBackup*, uint8_t> OnRemoteVersion;
    TKsEventField<TSender, TKsRootOfBackup*, uint8_t, uint8_t, int32_t> OnCounter;
    // Root, Text, Mode: why the listing failed, before OnRemoteListFailed.
    TKsEventField<TSender, TKsRootOfBackup*, const std::string&, uint8_t> OnFileError;

protected:
    void Work() override;
    const char* ThreadClassName() const override { return "TKsRemoteThread"; }

private:
    // Lists the root's versions into its server-version queue; false when the listing failed
    // (the root's ListingFailure says why, OnFileError with it, then OnRemoteListFailed). The
    // socket is disconnected afterwards.
    bool GetRemoteList(TKsRootOfBackup& Root);
    void TellNotKeptAtDate(TKsBaseClientSocket& Socket, TKsRootOfBackup& Root);
    void BackupScenario(TKsRootOfBackup& Root);
    // The decision for one local source and the server's version of its path, if any. A version
    // whose stored copy the server found damaged is sent again, the host told why through
    // OnFileError (no failure).
    void Decide(TKsRootOfBackup& Root, TKsBackupSource& Local);
    // Whether the server lists the version as one whose stored copy was found damaged: a size
    // and a date no file has, and no hash.
    static bool IsDamagedCopyMark(const TKsFileVersionItem& Server);
    // Whether the local file may hold other bytes than the server's version: by the run's
    // compare flags, by its size whatever the flags, and, when it changed since the run that
    // stored the version began (ChangedSince its RunStart), by its MD5 against the version's
    // hash (an unknown hash on either side is a change).
    bool ContentChanged(TKsBackupSource& Local, const TKsBackupSource& Server);
    // True when the content differs by the run's compare flags; Recent: the server's hash is
    // not trusted for the file.
    bool CompareByCriteria(TKsBackupSource& Local, const TKsBackupSource& Server, bool Recent);
    // Whether the local file's modification or status change time is not older than Since, a
    // run's start as a date of the local clock (0, not known, counts as such): written since
    // that run began reading, perhaps within the second it saw. Compared as instants, whatever
    // the zone did in between.
    static bool ChangedSince(const TKsBackupSource& Local, TDateTime Since);
    // What a restore as of a date says of a root whose listing held no version it selects.
    static std::string NothingStoredAsOf(const TKsRootOfBackup& Root, const TKsRestoreRoot& Restore);
    // The local file's MD5 when not known yet, between OnHashStart and OnHashDone.
    void HashLocal(TKsBackupSource& Local);
    void Count(TKsRootOfBackup& Root, uint8_t Kind);

    TKsRestoreRoot* FRestoreRoot = nullptr;
    TKsVersionsListParams FVersionsListParams;
    TKsLocalListMakerThread* FListMaker = nullptr;
};

// The threads of one root that take its files from one queue side by side: the restore
// threads of a root restore (mode 3), the senders of a backed-up root. The host sees one
// stage of the root: Start (OnRestoreStart, OnPutterStart) before any thread's first file,
// from the first thread to begin, and End (OnRestoreEnd, OnPutterEnd) after every thread's
// last, from the last of the crew to leave. Any thread; each of the Size threads leaves
// once, whether or not it began.
//
// Start and End run without the crew's lock: a host whose callback waits for another kernel
// thread (another of the crew leaving, say) must not find that thread stuck on the lock.
class TKsThreadCrew {
public:
    explicit TKsThreadCrew(int Size) : FSize(Size) {}

    // Fires Start when no thread of the crew has begun yet; the others wait until it has
    // returned (or raised), so that none takes a file before the host heard of the start.
    void Begin(const std::function<void()>& Start);
    // Fires End when this is the last thread of the crew to leave and one of them began.
    // Never waits for a Start still running: the thread firing it has not left yet, so this
    // thread cannot be the last.
    void Leave(const std::function<void()>& End);

private:
    std::mutex FLock;                       // guards the fields below; never held while Start or End runs
    std::condition_variable FStartReturned; // signalled when FStartDone is set
    const int FSize;
    int FLeft = 0;
    bool FBegun = false;     // a thread fires, or has fired, Start
    bool FStartDone = false; // Start has returned or raised
};

// The senders of one root. Besides the crew's bracket, the root's quota notices: each is
// shown once per root, by whichever sender meets that quota first; and the threads that store
// blocks ahead for its senders (one per sender, at most one per core).
class TKsSenderCrew : public TKsThreadCrew {
public:
    explicit TKsSenderCrew(int Size);

    // True for the first call of the notice of PutType (the hard quota's, or the soft
    // quota's for any other), false for every later one. Any thread.
    bool ClaimQuotaNotice(TKsPutType PutType);
    // Any sender of the crew; lives as long as the crew.
    TKsBlockWorkers& BlockWorkers() { return FBlockWorkers; }

private:
    TKsBlockWorkers FBlockWorkers;
    std::atomic<bool> FHardQuotaNoticed{false};
    std::atomic<bool> FSoftQuotaNoticed{false};
};

// The state of one file the sender put, as the host's file events carry it
// (TKsBackupThread::PutResultCode).
enum class TKsPutFileState : uint8_t {
    Sent = 0,          // sent, or nothing to send
    NotReadable = 1,   // the file could not be opened
    RefusedNoWire = 2, // refused with a put type that has no wire value
    Failed = 3,        // failed after every attempt
    HardQuota = 4,     // refused by the hard quota
    Refused = 5,       // refused
    RetryLater = 6,    // to be tried again later
};
// Bit of a sent file's flags: the file went past the soft quota.
inline constexpr uint8_t kKsPutFilePastSoftQuota = 0x1;

// Puts the queued files on the server block by block.
//
// Its body takes the sources of the root's send queue until the remote thread closes it:
// State 1 goes as SetProperties, State 2 as PutFile and the file's blocks, read with pread from
// one handle and compressed and encrypted in place by the modules of the root's first matching
// validators, each block's header carrying the MD5 of its stored bytes. A file is tried under
// one retry policy (ksSendRetry.h), each attempt on a fresh connection after a failed one: up to
// three counted attempts, the server's refusals not tried again, a wait for a place when the
// server is full. Return value 1 after a hard quota refusal or when the server no longer holds
// the transaction after a failed file.
//
// A root's files may be sent by a crew of senders, which take them from the one queue side by
// side, each file whole on one thread with its own connection, so that one file's round trips
// overlap another's reading, compression and encryption. The blocks of a file of several are
// read and stored ahead on the crew's block threads while the sender sends the one before
// (ksBlockWorkers.h), so that a large file is compressed on several cores; they go out in
// their order all the same. Every event of a file comes from the thread that sends it, in the
// order a single sender gives.
class TKsBackupThread : public TKsRootThread {
public:
    using TKsRootThread::TKsRootThread;
    ~TKsBackupThread() override { StopAndJoin(); }

    // The remote thread of the same root, set by the engine before the thread starts; null
    // when none. Not owned.
    TKsRemoteThread* RemoteThread() const { return FRemoteThread; }
    void SetRemoteThread(TKsRemoteThread* Value) { FRemoteThread = Value; }
    // The crew the thread sends a root's files with; by default a crew of its own. Set by the
    // engine before the thread starts.
    void SetCrew(std::shared_ptr<TKsSenderCrew> Value) { FCrew = std::move(Value); }

    // The most bytes of a block written at once: each piece is followed by OnTransferProgress.
    static constexpr size_t kProgressPiece = 1048576;
    // The outcome of one file: Success | State << 8 | Flags << 16, as the events carry it.
    // Flags: kKsPutFilePastSoftQuota.
    static int32_t PutResultCode(TKsPutFileState State, uint8_t Flags)
    {
        const int32_t state = static_cast<uint8_t>(State);
        return (State == TKsPutFileState::Sent ? 1 : 0) | (state << 8) | (Flags << 16);
    }

    using TSender = TKsBackupThread&;
    using TItem = const TKsFileVersionItem&;
    using TRoot = TKsRootOfBackup*;
    // Block events: BlockIndex, Size, Root, Mode.
    using TBlockEvent = TKsEventField<TSender, int32_t, int64_t, TRoot, uint8_t>;
    TKsEventField<TSender, TItem, TRoot, uint8_t, TKsStream&> OnFileStream;
    TBlockEvent OnBlockHashStart;
    // Kind (0 compression, 1 encryption), Module, Size, Item, Root, Mode.
    TKsEventField<TSender, uint8_t, const std::string&, int64_t, TItem, TRoot, uint8_t> OnTransformStart;
    TBlockEvent OnBlockSending;
    TBlockEvent OnBlockRead;
    TKsEventField<TSender, TItem, TRoot, int32_t, uint8_t> OnPropertiesUpdate; // Item, Root, Attempt, Mode
    TBlockEvent OnBlockHashDone;
    // Kind, Module, Size, Item, Root, Ok, Mode.
    TKsEventField<TSender, uint8_t, const std::string&, int64_t, TItem, TRoot, bool, uint8_t> OnTransformDone;
    TBlockEvent OnBlockDone;
    TKsEventField<TSender, TRoot, uint8_t> OnPutterEnd;
    TKsEventField<TSender, int32_t, TRoot, uint8_t> OnBlockCount; // Count, Root, Mode
    TKsEventField<TSender, TItem, TRoot, uint8_t> OnFileStart;
    TKsEventField<TSender, TRoot, uint8_t, uint8_t, TItem> OnQuota; // Root, Mode, PutType, Item
    // Root, current Item, Progress, Mode.
    using TTransferEvent = TKsEventField<TSender, TRoot, TItem, const TKsTransferProgress&, uint8_t>;
    TTransferEvent OnTransferBegin;
    TTransferEvent OnTransferEnd;
    TTransferEvent OnTransferProgress;
    TKsEventField<TSender, TRoot, uint8_t> OnPutterStart;
    TKsEventField<TSender, TItem, TRoot, uint8_t> OnBlockReady;
    TKsEventField<TSender, TRoot, uint8_t, uint8_t, int32_t> OnCounter;
    // Item, Root, Mode, Result (success + state * 256 + flags * 65536).
    TKsEventField<TSender, TItem, TRoot, uint8_t, int32_t> OnFileFailed;
    TKsEventField<TSender, TItem, TRoot, uint8_t, int32_t> OnFileDone;
    TKsEventField<TSender, TItem, TRoot, int32_t, uint8_t> OnSendStart; // Item, Root, Attempt, Mode
    TKsEventField<TSender, TRoot, const std::string&, uint8_t> OnFileError;

protected:
    void Work() override;
    const char* ThreadClassName() const override { return "TKsBackupThread"; }

private:
    struct TAttempt;
    // Sends one source; its state and flags come back, DataSent when blocks went.
    void PutFile(TKsBackupSource& Source, bool& DataSent, TKsPutFileState& State, uint8_t& Flags);
    // A source whose file could not be opened (Error: the system's error number): client event
    // 6 to the server (FFailureTold says whether it went), the trace and the host hear it.
    void TellNotReadable(const TKsBackupSource& Source, const std::string& Path, int Error);
    // Attempts the file of Source, open as Handle, under the one retry policy (ksSendRetry.h)
    // until one attempt succeeds, the policy gives the file up or a stop comes. State: Sent,
    // the refusal's, or Failed (also after a stop); DataSent and Flags as PutFile's. Returns
    // the last failed attempt's cause ("" when none is known).
    std::string SendAttempts(TKsBackupSource& Source, int Handle, bool& DataSent, TKsPutFileState& State,
                             uint8_t& Flags);
    // Gives the host the open file as a stream (OnFileStream, when set), its position kept; the
    // source is then marked transformed.
    void TellFileStream(TKsBackupSource& Source, int Handle);
    // One attempt; false when it failed, with Attempt.PutType the refusal when there was one.
    bool TryPutFile(TKsBackupSource& Source, TAttempt& Attempt);
    bool SendBlocks(TKsBackupSource& Source, TAttempt& Attempt);
    class TBlockEvents;
    // Takes block Index from Blocks (read and stored), tells the host its steps and sends it;
    // false when the attempt failed.
    bool SendBlock(TKsBackupSource& Source, TAttempt& Attempt, TKsBlocksAhead& Blocks, int32_t Index, bool& Last);
    // Sends Block, stored, as block Index of the attempt's file (Last: the file's last): its
    // header, the server's go-ahead, its bytes. False, with the attempt's cause, when the header
    // or the bytes could not be written; the server's refusal of the header is raised.
    bool WriteBlock(TAttempt& Attempt, const TKsBlockJob& Block, int32_t Index, bool Last);
    // Writes the Size bytes of Data in pieces of kProgressPiece with their progress events.
    bool SendBlockBytes(const uint8_t* Data, size_t Size);
    bool CheckTransaction();
    void QuotaNotice(TKsPutType PutType);
    // The server said the storage is full (Answer: its reply, "text (code)"): the host hears
    // it once for the run (TKsBackupSettings::NoteStorageFull); the run's alert says it too.
    void TellStorageFull(const std::string& Answer);
    void Count(uint8_t Kind);

    TKsRemoteThread* FRemoteThread = nullptr;
    // Kept for the thread's life, so a block costs no allocation and no module set-up: the
    // modules the thread stores blocks with, and the job of the block it sends next.
    TKsModuleWorkspace FWork;
    TKsBlockJob FBlock;
    TKsFileVersionItem FCurrentItem; // the item being sent, for the transfer events
    TKsTransferProgress FProgress;
    // Whether the file event of the unreadable file in hand reached the server.
    bool FFailureTold = false;
    std::shared_ptr<TKsSenderCrew> FCrew = std::make_shared<TKsSenderCrew>(1);
};

// Fetches versions from the server and writes them to their targets: in a restore of whole
// roots (mode 3) the versions the remote thread queues in the root's server-version queue,
// until that queue is closed and empty; in a restore of chosen versions (mode 4) the version
// list of its restore root. Relative paths from the server are checked and no link below a
// destination is followed (ksRestoreFiles.h). Each block is hashed while it arrives, checked,
// decrypted and inflated, never past the bytes the version still lacks; in a version of
// several blocks the next block arrives on a receiving thread while this one decodes and
// writes (ksBlockReceiver.h), every event and decision staying on the restore thread in the
// blocks' order. The version is written into a temporary file beside its target, and the whole
// of it is checked against the version's hash when it has one before it takes the target's
// place: a failed file leaves the local copy as it was (ksRestoreFiles.h). After a failed
// attempt the thread reconnects, so it never reads the rest of an answer it gave up on.
//
// Return value 0, or 1 when a file (mode 3) or a version (mode 4) failed.
//
// A root's versions (mode 3) may be restored by a crew of restore threads, which take them
// from the one queue side by side, each file whole on one thread with its own connection.
class TKsRestoreThread : public TKsRootThread {
public:
    TKsRestoreThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root, uint8_t Mode);
    ~TKsRestoreThread() override;

    // Set by the engine before the thread starts, only read afterwards; not owned.
    // The restore root it restores (its backup root is Root()).
    TKsRestoreRoot* RestoreRoot() const { return FRestoreRoot; }
    void SetRestoreRoot(TKsRestoreRoot* Value) { FRestoreRoot = Value; }
    // The remote thread of the same root; null for a restore of chosen versions. The thread
    // learns the end of the versions from their queue's close, not from this thread.
    TKsRemoteThread* RemoteThread() const { return FRemoteThread; }
    void SetRemoteThread(TKsRemoteThread* Value) { FRemoteThread = Value; }
    // Attempts per file.
    int32_t Attempts = 3;
    // The crew the thread restores a root's versions with; by default a crew of its own.
    // Set by the engine before the thread starts.
    void SetCrew(std::shared_ptr<TKsThreadCrew> Value) { FCrew = std::move(Value); }

    // Selection mode 0: true; 1: RelativePath matches one of the restore root's patterns
    // ("*" and "?", exact case); 2: it matches none.
    bool IsSelected(const std::string& RelativePath) const;

    using TSender = TKsRestoreThread&;
    using TItem = const TKsFileVersionItem&;
    using TRoot = TKsRootOfBackup*;
    using TBlockEvent = TKsEventField<TSender, int32_t, int64_t, TRoot, uint8_t>;
    using TItemEvent = TKsEventField<TSender, TItem, TRoot, uint8_t>;
    using TPathEvent = TKsEventField<TSender, TRoot, const std::string&, uint8_t>;
    using TTransferEvent = TKsEventField<TSender, TRoot, TItem, const TKsTransferProgress&, uint8_t>;
    TKsEventField<TSender, uint8_t, const std::string&, int64_t, TItem, TRoot, uint8_t> OnTransformStart;
    TKsEventField<TSender, uint8_t, const std::string&, int64_t, TItem, TRoot, bool, uint8_t> OnTransformDone;
    TBlockEvent OnBlockHashStart;
    TBlockEvent OnBlockHashDone;
    TPathEvent OnHashStart;
    TPathEvent OnHashDone;
    TBlockEvent OnBlockReceiving;
    TItemEvent OnAttributesStart;
    TItemEvent OnAttributesDone;
    TItemEvent OnBlockVerified;
    TBlockEvent OnBlockWait;
    TItemEvent OnFileFailed;
    TItemEvent OnFileDone;
    TKsEventField<TSender, TItem, TRoot, int32_t, uint8_t> OnTryStart; // Item, Root, Attempt, Mode
    TKsEventField<TSender, TRoot, uint8_t> OnRestoreEnd;
    TBlockEvent OnBlockReceived;
    TKsEventField<TSender, int32_t, TRoot, uint8_t> OnBlockCount;
    TItemEvent OnDownloadBegin;
    // Root, TempPath, TargetPath, Mode: the whole, checked temporary file is about to take the
    // target's place.
    TKsEventField<TSender, TRoot, const std::string&, const std::string&, uint8_t> OnReplaceFile;
    TTransferEvent OnTransferBegin;
    TTransferEvent OnTransferEnd;
    TTransferEvent OnTransferProgress;
    TKsEventField<TSender, TRoot, uint8_t> OnRestoreStart;
    TItemEvent OnTransformFailed;
    TItemEvent OnBlockDecoded;
    TKsEventField<TSender, TItem, TRoot, uint8_t, TKsStream&> OnFileStream;
    TKsEventField<TSender, TRoot, uint8_t, uint8_t, int32_t> OnCounter;
    TPathEvent OnFileError;
    TItemEvent OnDownloadFailed;
    TItemEvent OnDownloadStart;
    TItemEvent OnDownloadDone;

protected:
    void Work() override;
    const char* ThreadClassName() const override { return "TKsRestoreThread"; }

    // Mode 3: every queued server version, decided against the local file.
    bool RestoreScenario();
    // Once the server ended the run's transaction: every selected version still queued, none
    // tried, fails (counted, named to the host, told to the server at the root's end).
    void FailUntried();
    // Mode 4: every version of the restore root's list to its own target.
    bool ManualRestore();
    // Downloads VersionID into a temporary file beside RelativePath (safe) below Destination
    // and puts it in place only when whole and, when the version has a hash, equal to it
    // (ksRestoreFiles.h): a failure leaves the local file as it was. AttributeFlags are
    // effective flags: without rights the file takes the mode of a new file.
    bool DownloadAndReplaceFile(const TKsFileVersionItem& Item, const std::string& Destination,
                                const std::string& RelativePath, int64_t VersionID, uint8_t AttributeFlags);
    // Puts the stored properties of Item back on RelativePath below Destination (effective
    // flags); false when they could not all be set.
    bool RestoreAttributes(const std::string& Destination, const std::string& RelativePath,
                           const TKsFileVersionItem& Item, uint8_t AttributeFlags);

private:
    bool RestoreVersion(const TKsFileVersionItem& Item, const TKsFileVersionItem* Local);
    bool GetFile(TKsRestoreFile& File, int64_t VersionID);
    bool TryGetFile(TKsRestoreFile& File, int64_t VersionID, int32_t Attempt);
    bool ReceiveBlocks(TKsRestoreFile& File, const TKsGetFileResponse& Response);
    // CheckTransactionContext on the thread's socket; false on any failure.
    bool CheckTransaction();
    // Tells the host, once for the run whichever thread calls first, that the run's pass
    // phrase may be wrong.
    void TellPassPhraseDoubt();
    // A client event on the thread's socket when the run reports them; a file error (class
    // 6) always, and only the first of the current file's, told first as a damaged stored copy
    // when FDamaged is set, or as an undecodable one when FUndecodable is; a file restored
    // (class 16) always too, since the server counts a file restored only on the kernel's word
    // that it was written. A file is named by its path within the root as stored (the form of
    // every list of the server's report), wherever the restore writes it.
    void SendEvent(int32_t Class, const std::string& Content);
    void Count(uint8_t Kind);

    TKsRestoreRoot* FRestoreRoot = nullptr;
    TKsRemoteThread* FRemoteThread = nullptr;
    std::shared_ptr<TKsThreadCrew> FCrew;
    TKsFileVersionItem FCurrentItem;
    TKsBlockBuffer FBlock; // the block being decoded, kept for the thread's life
    // Receives the blocks of each answer, the next one while this thread decodes the current;
    // kept, with its buffer, for the thread's life.
    TKsBlockReceiver FReceiver;
    TKsReceivedBlock FReceived; // the current block's header
    TKsMd5Hasher FFileHasher;   // the plain bytes of the version being received
    // Why the last attempt's answer broke its bounds; empty when it did not. Such an answer
    // fails its version at once: every attempt would get it again.
    std::string FRefusal;
    // Why the last attempt failed otherwise (the connection's error, a block that did not
    // check); told to the host when the version is given up.
    std::string FFailure;
    // Set with FFailure when a block arrived whole (its hash matched) and still could not be
    // decoded, or every block did and the encrypted version's plain bytes fail its file hash:
    // another attempt would fetch the same bytes, so the version is given up at once. Cleared
    // with FFileErrorSent for each file.
    bool FUndecodable = false;
    // Set when the last attempt failed because the stored bytes did not match their hash (a
    // block's, or the whole plain file's): the stored copy is damaged, not the local file.
    // Cleared with FFileErrorSent for each file.
    bool FDamaged = false;
    // Set when the last attempt's connection was refused for a connection limit past the wait
    // for room (FFailure names the limit): another attempt would wait the same way.
    bool FLimitRefused = false;
    std::unique_ptr<TKsModuleWorkspace> FWork;
    std::string FPassPhrase;
    uint32_t FNewFileMode = 0644;
    TKsTransferProgress FProgress;
    bool FFileErrorSent = false; // a file error was sent for the current file
};

// Keeps the run's session alive: every Period milliseconds a watchdog request through the
// gateway library's connection of the session (never the engine's main socket, so it does not
// interleave with the transaction's commands). Wake ends it at once, without a last request.
class TKsWatchDogThread : public TKsBaseBackupClientThread {
public:
    // At priority 5 (highest) of 0 to 6, ignoring a refusal.
    TKsWatchDogThread(const TKsBackupSettings& Settings, int32_t Period, int64_t SessionID);
    ~TKsWatchDogThread() override { StopAndJoin(); }

    int32_t Period() const { return FPeriod; }

    // Before each watchdog request, on the watchdog's thread.
    TKsEventField<TKsWatchDogThread&> OnEcho;

    // OnEcho, then the gateway's watchdog request; its result and any error are ignored.
    void Echo();
    // While the run hashes or writes a file (see ksLocalWork.h), each period also tells the
    // server on the thread's own connection that the transaction is at work: the transaction
    // check, which the server counts as the transaction's work. Any failure is ignored.
    void SignalTransactionWork();

protected:
    void Work() override;
    const char* ThreadClassName() const override { return "TKsWatchDogThread"; }

private:
    const int32_t FPeriod;
};

// The watchdog's period for the session time-out a server announced (milliseconds): 20000
// when below 1, else half of it, less 15000 when that half is above 15000.
int32_t WatchDogPeriod(int32_t SessionAutoCloseInterval);
