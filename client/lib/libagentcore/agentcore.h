#pragma once
// agentcore: the client backup kernel. A client program loads it and calls its exports to run
// backups and restores against the backup server.
//
// Boundary conventions (as linkgate.h): records are byte-packed and little-endian; identifiers
// are signed 64-bit, -1 for none; dates are signed 64-bit seconds since 1970-01-01 00:00 of
// the local clock; texts are NUL-terminated single-byte (ISO-8859-1) arrays; a Boolean is one
// byte. A pointer field has the native width, so the records that hold pointers are larger
// than on a 32-bit system; every size and offset is asserted below. No exception leaves an
// export.
//
// The header is for C++ programs, as linkgate.h is: the records the kernel shares with the
// gateway library and the profile store come from their own headers, one definition each.

#include <stddef.h>
#include <stdint.h>

#include "linkgate.h"       // TKsConnectionSettings, TKsOpenSessionResult, TKsBackupStruct, ...
#include "profilerecords.h" // TKsLocalBackupSettings, TKsUserSettings

// The calling convention of the exports and the callbacks: the platform's C convention.
#define KSA_CALL

// Bits of TKsExecuteParams.ExecFlags.
#define KSA_EXEC_NO_ALERTS 0x00000002u // the run saves no alert files

// The answers of ksbExecute.
#define KSA_EXECUTE_SUCCEEDED 0
#define KSA_EXECUTE_BAD_OPERATION 1 // Operation is not 0 to 4
#define KSA_EXECUTE_FAILED 2

#pragma pack(push, 1)

// A host's choice for one root of a restore of the backup's roots (operation 1).
struct TKsRestoreRootOption {
    int64_t RootID;           // the server root it applies to
    uint8_t Restore;          // Boolean: false leaves the root out of the restore
    char TargetPath[512];     // where to restore; empty: the root's own local path
    uint8_t OnlyMatching;     // Boolean: true restores only files matching a pattern, false all but those
    char PatternList[131073]; // patterns separated by "|"; a part in double quotes is kept whole
};
static_assert(sizeof(TKsRestoreRootOption) == 131595);
static_assert(offsetof(TKsRestoreRootOption, RootID) == 0);
static_assert(offsetof(TKsRestoreRootOption, Restore) == 8);
static_assert(offsetof(TKsRestoreRootOption, TargetPath) == 9);
static_assert(offsetof(TKsRestoreRootOption, OnlyMatching) == 521);
static_assert(offsetof(TKsRestoreRootOption, PatternList) == 522);

// Versions a host chose to restore (operation 2).
struct TKsManualRestoreItem {
    // The target file when the entry holds one version, else the target folder.
    char Path[512];
    // The leading part of the versions' relative paths that the target folder replaces.
    char BasePath[512];
    int32_t Count;             // version ids at VersionIDs
    int64_t RootID;            // the server root of the versions
    const int64_t* VersionIDs; // Count ids, the host's memory
};
static_assert(sizeof(TKsManualRestoreItem) == 1044);
static_assert(offsetof(TKsManualRestoreItem, Path) == 0);
static_assert(offsetof(TKsManualRestoreItem, BasePath) == 512);
static_assert(offsetof(TKsManualRestoreItem, Count) == 1024);
static_assert(offsetof(TKsManualRestoreItem, RootID) == 1028);
static_assert(offsetof(TKsManualRestoreItem, VersionIDs) == 1036);

// A file as the callbacks pass it, after its relative path and its hash text.
struct TKsHostFileItem {
    uint32_t Attributes; // Windows file attributes
    int64_t Size;
    int64_t Modification; // seconds since 1970 of the local clock, as the two below
    int64_t Creation;
    int64_t LastAccess;
    int64_t FileID;
    int64_t VersionID;
    uint32_t Rights;
    uint32_t UID;
    uint32_t GID;
};
static_assert(sizeof(TKsHostFileItem) == 64);
static_assert(offsetof(TKsHostFileItem, Attributes) == 0);
static_assert(offsetof(TKsHostFileItem, Size) == 4);
static_assert(offsetof(TKsHostFileItem, Modification) == 12);
static_assert(offsetof(TKsHostFileItem, Creation) == 20);
static_assert(offsetof(TKsHostFileItem, LastAccess) == 28);
static_assert(offsetof(TKsHostFileItem, FileID) == 36);
static_assert(offsetof(TKsHostFileItem, VersionID) == 44);
static_assert(offsetof(TKsHostFileItem, Rights) == 52);
static_assert(offsetof(TKsHostFileItem, UID) == 56);
static_assert(offsetof(TKsHostFileItem, GID) == 60);

// The progress of one file transfer.
struct TKsHostTransferInfo {
    int64_t StartTime; // seconds since 1970, set when the transfer begins
    int64_t EndTime;   // set when a transfer ends; before that the previous end, or 0
    // Bytes per second so far as an x87 80-bit extended float (little-endian: 64-bit
    // mantissa, then sign and exponent); 0 during the first second.
    uint8_t Speed[10];
    int64_t Total; // bytes to transfer
    int64_t Done;  // bytes transferred so far
};
static_assert(sizeof(TKsHostTransferInfo) == 42);
static_assert(offsetof(TKsHostTransferInfo, StartTime) == 0);
static_assert(offsetof(TKsHostTransferInfo, EndTime) == 8);
static_assert(offsetof(TKsHostTransferInfo, Speed) == 16);
static_assert(offsetof(TKsHostTransferInfo, Total) == 26);
static_assert(offsetof(TKsHostTransferInfo, Done) == 34);

#pragma pack(pop)

// The host's callbacks. Every one receives first the record's UserData and BackupID (only
// TKsOnProgramsDone puts its Boolean between the two), then what its type names. Texts are
// valid only during the call. Callbacks come from the caller's thread and from the kernel's
// worker threads, possibly at the same time; the kernel holds no lock around a call. A null
// slot is skipped.
typedef void(KSA_CALL* TKsOnNotify)(void* UserData, int64_t BackupID);
typedef void(KSA_CALL* TKsOnText)(void* UserData, int64_t BackupID, const char* Text);
// A file: its relative path, its MD5 as text (empty when not known) and the rest of it.
typedef void(KSA_CALL* TKsOnItem)(void* UserData, int64_t BackupID, const char* RelativePath, const char* FileHash,
                                  TKsHostFileItem Item);
typedef void(KSA_CALL* TKsOnItemAttempt)(void* UserData, int64_t BackupID, const char* RelativePath,
                                         const char* FileHash, TKsHostFileItem Item, int32_t Attempt);
typedef void(KSA_CALL* TKsOnTransfer)(void* UserData, int64_t BackupID, const char* RelativePath, const char* FileHash,
                                      TKsHostFileItem Item, TKsHostTransferInfo Transfer);
// A block passing a compression or encryption module: the module's name, the block's size, the file.
typedef void(KSA_CALL* TKsOnModuleBlock)(void* UserData, int64_t BackupID, const char* ModuleName, int64_t Size,
                                         const char* RelativePath, const char* FileHash, TKsHostFileItem Item);
typedef void(KSA_CALL* TKsOnBlock)(void* UserData, int64_t BackupID, int32_t BlockIndex, int64_t Size);
// A block index, a count, or the low 32 bits of a version id.
typedef void(KSA_CALL* TKsOnInteger)(void* UserData, int64_t BackupID, int32_t Value);
typedef void(KSA_CALL* TKsOnTwoTexts)(void* UserData, int64_t BackupID, const char* First, const char* Second);
typedef void(KSA_CALL* TKsOnBoolean)(void* UserData, int64_t BackupID, uint8_t Value);
typedef void(KSA_CALL* TKsOnProgramsDone)(void* UserData, uint8_t Success, int64_t BackupID);
typedef void(KSA_CALL* TKsOnAlgorithmMissing)(void* UserData, int64_t BackupID, const char* ModuleName,
                                              uint8_t Optional);
typedef void(KSA_CALL* TKsOnQuota)(void* UserData, int64_t BackupID, TKsUserQuotasStruct Quotas);
// The root's counters (files seen, server versions listed, unchanged, sent with data, deleted
// on the server by mirroring, failures), then its elapsed time in whole seconds (rounded).
typedef void(KSA_CALL* TKsOnRootDone)(void* UserData, int64_t BackupID, int64_t FilesSeen, int64_t ServerVersions,
                                      int64_t Unchanged, int64_t Sent, int64_t Mirrored, int64_t Failures,
                                      int64_t Elapsed);
typedef void(KSA_CALL* TKsOnConnection)(void* UserData, int64_t BackupID, TKsConnectionSettings Settings);
typedef void(KSA_CALL* TKsOnNetworkInformation)(void* UserData, int64_t BackupID, TKsNetworkInfosStruct Info);
typedef void(KSA_CALL* TKsOnBackupInfo)(void* UserData, int64_t BackupID, TKsBackupStruct Backup);
// 2048 bytes: the start of the server's greeting, zero-filled behind it.
typedef void(KSA_CALL* TKsOnTransactionStarted)(void* UserData, int64_t BackupID, const char* Greeting);
// Kind: 0 files seen, 1 server versions listed, 2 unchanged, 3 deleted on the server by
// mirroring, 4 failures, 5 sent with data, 6 restored.
typedef void(KSA_CALL* TKsOnCounter)(void* UserData, int64_t BackupID, int32_t Kind, int32_t Amount);
// *Continue is 1 on entry; the host sets it to 0 to stop the run.
typedef void(KSA_CALL* TKsOnQueryContinue)(void* UserData, int64_t BackupID, uint8_t* Continue);

#pragma pack(push, 1)

// The execute record: one run's settings and callbacks. ksbInitialize prepares it; the host
// then sets the operation, the backup, its callbacks and what else it needs.
struct TKsExecuteParams {
    // Filled by ksbInitialize from backup.ini: BlockSize, ThreadPriority, BlockHashCheck,
    // RefuseServerPrograms, SenderThreads, LimitWaitSeconds, ReplyWaitSeconds. LimitWaitSeconds
    // bounds each wait of the run for a place when the server refuses its login or one of its
    // connections for a limit, and its wait for its backup when the server refuses its
    // transaction's start because the backup is in use (0: 600 s); the host hears each such wait
    // begin through OnSocketConnectFailed with the server's refusal, and the run fails naming the
    // limit, or who holds the backup, only past the bound. ReplyWaitSeconds (0: 180 s) bounds
    // every wait of the run's own connections for the server: a reply of which no byte comes for
    // that long fails its connection with "the server sent nothing for N s", and with it the file
    // or the root it served, as a lost connection does.
    TKsLocalBackupSettings LocalSettings;
    void* UserData;                        // the host's, first argument of every callback
    int64_t BackupID;                      // the backup to run; -1 = none. Second argument of every callback
    int32_t Reserved;                      // 0; not read
    TKsUserSettings* UserSettings;         // a user profile prepared by the host, or null
    TKsConnectionSettings* ServerSettings; // the server prepared by the host, or null
    char UserProfileID[64];                // the user profile to load
    // A session the host opened; SessionID -1: the kernel opens and closes its own.
    TKsOpenSessionResult SessionResult;
    // 0 backup, 1 restore of the roots, 2 restore of chosen items, 3 clear, 4 deletes the
    // backup on the server: its content, its catalog entry and its storage folder.
    int32_t Operation;
    uint8_t ExtraSessionOption; // Boolean: the session the kernel opens also carries option 8

    // Callbacks, block A (first part).
    TKsOnNotify OnBackupRunStart;
    TKsOnNotify OnCheckBackupAlgosStart;
    TKsOnNotify OnCheckBackupAlgosFailed;
    TKsOnNotify OnCheckBackupAlgosDone;
    TKsOnText OnRootUnavailable;
    TKsOnNotify OnBackupSucceeded;
    TKsOnNotify OnBackupFailed;
    TKsOnNotify OnPutterStart;
    TKsOnNotify OnPutterEnd;
    TKsOnItem OnFileStart;
    TKsOnQuota OnSoftQuota;
    TKsOnQuota OnHardQuota;
    TKsOnModuleBlock OnEncryptStart;
    TKsOnModuleBlock OnEncryptDone;
    TKsOnModuleBlock OnCompressStart;
    TKsOnModuleBlock OnCompressDone;
    TKsOnBlock OnBlockSending;
    TKsOnBlock OnBlockDone;
    TKsOnItemAttempt OnSendStart;
    TKsOnItem OnFileDone;
    TKsOnItem OnFileFailed;
    TKsOnItem OnFileQueued;
    TKsOnItem OnFileUnchanged;
    TKsOnItem OnPropertiesUpdate;

    uint8_t IgnoreArchiveBit; // Boolean: never select files by their archive attribute

    // Callbacks, block A (second part).
    TKsOnNotify OnRestoreRunStart;
    TKsOnNotify OnCheckRestoreAlgosStart;
    TKsOnNotify OnCheckRestoreAlgosFailed;
    TKsOnNotify OnCheckRestoreAlgosDone;
    TKsOnNotify OnRestoreStart;
    TKsOnNotify OnRestoreEnd;
    // A program of the backup (the server's list) about to start, before or after the
    // operation: its path and its parameters as they will be run. Called for every program
    // the kernel starts, before it starts it.
    TKsOnTwoTexts OnProgramStart;
    void* UnusedSlot1; // never called
    void* UnusedSlot2; // never called
    TKsOnModuleBlock OnDecryptStart;
    TKsOnModuleBlock OnDecryptDone;
    TKsOnModuleBlock OnDecompressStart;
    TKsOnModuleBlock OnDecompressDone;
    TKsOnInteger OnBlockReceiving;
    TKsOnBlock OnBlockReceived;
    TKsOnNotify OnRestoreSucceeded;
    TKsOnNotify OnRestoreFailed;
    TKsOnItemAttempt OnTryStart;
    TKsOnItem OnRestoreFileDone;
    TKsOnItem OnRestoreFileFailed;
    TKsOnItem OnAttributesStart;
    TKsOnItem OnAttributesDone;
    TKsOnTwoTexts OnReplaceFile;
    TKsOnNotify OnClearRefused;
    TKsOnInteger OnManualVersionMissing;
    TKsOnInteger OnManualVersionAdded;
    TKsOnInteger OnManualRestoreTotal;
    TKsOnNotify OnManualRestorePrepared;
    TKsOnItem OnDownloadStart;
    TKsOnItem OnDownloadFailed;
    TKsOnItem OnDownloadDone;

    uint8_t RestoreGetPV;                     // the versions-list parameter of every restore root of operation 1
    uint16_t RestoreAsOf;                     // non-zero: restore the versions as of RestoreAsOfDate, else the latest
    int64_t RestoreAsOfDate;                  // seconds since 1970 of the local clock
    uint8_t RestoreOverwrite;                 // Boolean: restore a file even when the local copy is unchanged
    uint8_t RestoreUseArchiveBit;             // Boolean: judge a local file changed by its archive attribute
    int32_t RestoreAttributeFlags;            // bits 4 and 8 are added to the restore roots' flags 3 (operation 1)
    int32_t RestoreRootOptionCount;           // entries at RestoreRootOptions; 0 or less: none
    TKsRestoreRootOption* RestoreRootOptions; // the per-root options of operation 1, or null
    int32_t ManualItemCount;                  // entries at ManualItems; 0 or less: none
    TKsManualRestoreItem* ManualItems;        // the versions to restore in operation 2, or null
    uint8_t UseRestorePassPhrase;             // Boolean: operations 1 and 2 decrypt with RestorePassPhrase
    char RestorePassPhrase[1024];             // NUL-terminated unless it fills all 1024 bytes

    // Callbacks, block B.
    TKsOnNotify OnClearRunStart;
    TKsOnNotify OnClearSucceeded;
    TKsOnNotify OnClearFailed;
    TKsOnNotify OnRestoreRefused;
    TKsOnBoolean OnBeforeRun;
    TKsOnBoolean OnPrivilegesMissing;
    TKsOnNotify OnProgramsBeforeStart;
    TKsOnProgramsDone OnProgramsBeforeDone;
    TKsOnNotify OnProgramsAfterStart;
    TKsOnProgramsDone OnProgramsAfterDone;
    TKsOnNotify OnSnapshotOpenStart;
    TKsOnNotify OnSnapshotOpened;
    TKsOnNotify OnSnapshotOpenFailed;
    TKsOnNotify OnSnapshotCloseStart;
    TKsOnNotify OnSnapshotClosed;
    TKsOnNotify OnSnapshotCloseFailed;
    TKsOnNotify OnServerProfileLoadStart;
    TKsOnNotify OnServerProfileLoaded;
    TKsOnNotify OnServerProfileLoadFailed;
    TKsOnNotify OnProfileLoadStart;
    TKsOnNotify OnUserProfileLoaded;
    TKsOnNotify OnUserProfileLoadFailed;
    TKsOnAlgorithmMissing OnAlgorithmMissing;
    TKsOnText OnFolderEntered;
    TKsOnInteger OnRootCount;
    TKsOnTransfer OnTransferBegin;
    TKsOnTransfer OnTransferProgress;
    TKsOnTransfer OnTransferEnd;
    TKsOnItem OnSourceAdded;
    TKsOnText OnRootStart;
    TKsOnRootDone OnRootDone;
    TKsOnNotify OnTestConnectionStart;
    TKsOnConnection OnTestConnection;
    TKsOnConnection OnConnectionFailed;
    TKsOnNotify OnSessionStart;
    TKsOnNotify OnSessionOpened;
    TKsOnNotify OnSessionFailed;
    TKsOnNotify OnCheckProtocolStart;
    TKsOnNotify OnCheckProtocolDone;
    TKsOnNotify OnProtocolRejected;
    TKsOnNetworkInformation OnNetworkInformation;
    TKsOnText OnSetRootDone;
    TKsOnText OnSetRootFailed;
    TKsOnText OnWalkStart;
    TKsOnNotify OnWalkEnd;
    TKsOnNotify OnRootsLoadStart;
    TKsOnNotify OnRootsLoaded;
    TKsOnNotify OnRootsLoadFailed;
    TKsOnNotify OnServerInfoStart;
    TKsOnBackupInfo OnBackupInfo;
    TKsOnNotify OnBackupInfoFailed;
    TKsOnNotify OnTransactionStart;
    TKsOnTransactionStarted OnTransactionStarted;
    TKsOnNotify OnTransactionFailed;
    TKsOnNotify OnTerminateStart;
    TKsOnNotify OnTerminateDone;
    TKsOnNotify OnTerminateFailed;
    TKsOnNotify OnWatchDogStarted;
    TKsOnNotify OnWatchDogStopped;
    TKsOnNotify OnEcho;
    TKsOnNotify OnNoRoot;
    void* UnusedSlot3; // never called
    TKsOnText OnHashStart;
    TKsOnText OnHashDone;
    TKsOnBlock OnBlockHashStart;
    TKsOnBlock OnBlockHashDone;
    TKsOnInteger OnBlockCount;
    TKsOnInteger OnBlockWait;
    TKsOnNotify OnMirrorStart;
    TKsOnItem OnMirrorFileToDelete;
    TKsOnNotify OnMirrorEnd;
    TKsOnItem OnBlockVerified;
    TKsOnItem OnBlockReady;
    TKsOnItem OnTransformFailed;
    TKsOnText OnRemoteListStart;
    TKsOnNotify OnRemoteListDone;
    TKsOnNotify OnRemoteListFailed;
    TKsOnNotify OnArchiveResetStart;
    TKsOnText OnArchiveBitReset;
    TKsOnNotify OnArchiveResetEnd;
    TKsOnItem OnRemoteVersion;
    TKsOnNotify OnCommitStart;
    TKsOnNotify OnCommitDone;
    TKsOnNotify OnCommitFailed;
    TKsOnNotify OnRollbackStart;
    TKsOnNotify OnRollbackDone;
    TKsOnNotify OnRollbackFailed;
    TKsOnText OnSocketConnectFailed;
    TKsOnText OnFileError;
    TKsOnCounter OnCounter;
    TKsOnQueryContinue OnQueryContinue;

    uint8_t UseThreadPriority[4]; // Booleans: list maker, remote comparison, sender, restore
    // The same order; modulo 7: idle, lowest, lower, normal, higher, highest, time-critical.
    uint8_t ThreadPriorities[4];
    int32_t ExecFlags; // KSA_EXEC_NO_ALERTS
};
static_assert(sizeof(TKsExecuteParams) == 2778);
static_assert(offsetof(TKsExecuteParams, LocalSettings) == 0);
static_assert(offsetof(TKsExecuteParams, UserData) == 269);
static_assert(offsetof(TKsExecuteParams, BackupID) == 277);
static_assert(offsetof(TKsExecuteParams, Reserved) == 285);
static_assert(offsetof(TKsExecuteParams, UserSettings) == 289);
static_assert(offsetof(TKsExecuteParams, ServerSettings) == 297);
static_assert(offsetof(TKsExecuteParams, UserProfileID) == 305);
static_assert(offsetof(TKsExecuteParams, SessionResult) == 369);
static_assert(offsetof(TKsExecuteParams, Operation) == 526);
static_assert(offsetof(TKsExecuteParams, ExtraSessionOption) == 530);
static_assert(offsetof(TKsExecuteParams, OnBackupRunStart) == 531);
static_assert(offsetof(TKsExecuteParams, OnCheckBackupAlgosStart) == 539);
static_assert(offsetof(TKsExecuteParams, OnCheckBackupAlgosFailed) == 547);
static_assert(offsetof(TKsExecuteParams, OnCheckBackupAlgosDone) == 555);
static_assert(offsetof(TKsExecuteParams, OnRootUnavailable) == 563);
static_assert(offsetof(TKsExecuteParams, OnBackupSucceeded) == 571);
static_assert(offsetof(TKsExecuteParams, OnBackupFailed) == 579);
static_assert(offsetof(TKsExecuteParams, OnPutterStart) == 587);
static_assert(offsetof(TKsExecuteParams, OnPutterEnd) == 595);
static_assert(offsetof(TKsExecuteParams, OnFileStart) == 603);
static_assert(offsetof(TKsExecuteParams, OnSoftQuota) == 611);
static_assert(offsetof(TKsExecuteParams, OnHardQuota) == 619);
static_assert(offsetof(TKsExecuteParams, OnEncryptStart) == 627);
static_assert(offsetof(TKsExecuteParams, OnEncryptDone) == 635);
static_assert(offsetof(TKsExecuteParams, OnCompressStart) == 643);
static_assert(offsetof(TKsExecuteParams, OnCompressDone) == 651);
static_assert(offsetof(TKsExecuteParams, OnBlockSending) == 659);
static_assert(offsetof(TKsExecuteParams, OnBlockDone) == 667);
static_assert(offsetof(TKsExecuteParams, OnSendStart) == 675);
static_assert(offsetof(TKsExecuteParams, OnFileDone) == 683);
static_assert(offsetof(TKsExecuteParams, OnFileFailed) == 691);
static_assert(offsetof(TKsExecuteParams, OnFileQueued) == 699);
static_assert(offsetof(TKsExecuteParams, OnFileUnchanged) == 707);
static_assert(offsetof(TKsExecuteParams, OnPropertiesUpdate) == 715);
static_assert(offsetof(TKsExecuteParams, IgnoreArchiveBit) == 723);
static_assert(offsetof(TKsExecuteParams, OnRestoreRunStart) == 724);
static_assert(offsetof(TKsExecuteParams, OnCheckRestoreAlgosStart) == 732);
static_assert(offsetof(TKsExecuteParams, OnCheckRestoreAlgosFailed) == 740);
static_assert(offsetof(TKsExecuteParams, OnCheckRestoreAlgosDone) == 748);
static_assert(offsetof(TKsExecuteParams, OnRestoreStart) == 756);
static_assert(offsetof(TKsExecuteParams, OnRestoreEnd) == 764);
static_assert(offsetof(TKsExecuteParams, OnProgramStart) == 772);
static_assert(offsetof(TKsExecuteParams, UnusedSlot1) == 780);
static_assert(offsetof(TKsExecuteParams, UnusedSlot2) == 788);
static_assert(offsetof(TKsExecuteParams, OnDecryptStart) == 796);
static_assert(offsetof(TKsExecuteParams, OnDecryptDone) == 804);
static_assert(offsetof(TKsExecuteParams, OnDecompressStart) == 812);
static_assert(offsetof(TKsExecuteParams, OnDecompressDone) == 820);
static_assert(offsetof(TKsExecuteParams, OnBlockReceiving) == 828);
static_assert(offsetof(TKsExecuteParams, OnBlockReceived) == 836);
static_assert(offsetof(TKsExecuteParams, OnRestoreSucceeded) == 844);
static_assert(offsetof(TKsExecuteParams, OnRestoreFailed) == 852);
static_assert(offsetof(TKsExecuteParams, OnTryStart) == 860);
static_assert(offsetof(TKsExecuteParams, OnRestoreFileDone) == 868);
static_assert(offsetof(TKsExecuteParams, OnRestoreFileFailed) == 876);
static_assert(offsetof(TKsExecuteParams, OnAttributesStart) == 884);
static_assert(offsetof(TKsExecuteParams, OnAttributesDone) == 892);
static_assert(offsetof(TKsExecuteParams, OnReplaceFile) == 900);
static_assert(offsetof(TKsExecuteParams, OnClearRefused) == 908);
static_assert(offsetof(TKsExecuteParams, OnManualVersionMissing) == 916);
static_assert(offsetof(TKsExecuteParams, OnManualVersionAdded) == 924);
static_assert(offsetof(TKsExecuteParams, OnManualRestoreTotal) == 932);
static_assert(offsetof(TKsExecuteParams, OnManualRestorePrepared) == 940);
static_assert(offsetof(TKsExecuteParams, OnDownloadStart) == 948);
static_assert(offsetof(TKsExecuteParams, OnDownloadFailed) == 956);
static_assert(offsetof(TKsExecuteParams, OnDownloadDone) == 964);
static_assert(offsetof(TKsExecuteParams, RestoreGetPV) == 972);
static_assert(offsetof(TKsExecuteParams, RestoreAsOf) == 973);
static_assert(offsetof(TKsExecuteParams, RestoreAsOfDate) == 975);
static_assert(offsetof(TKsExecuteParams, RestoreOverwrite) == 983);
static_assert(offsetof(TKsExecuteParams, RestoreUseArchiveBit) == 984);
static_assert(offsetof(TKsExecuteParams, RestoreAttributeFlags) == 985);
static_assert(offsetof(TKsExecuteParams, RestoreRootOptionCount) == 989);
static_assert(offsetof(TKsExecuteParams, RestoreRootOptions) == 993);
static_assert(offsetof(TKsExecuteParams, ManualItemCount) == 1001);
static_assert(offsetof(TKsExecuteParams, ManualItems) == 1005);
static_assert(offsetof(TKsExecuteParams, UseRestorePassPhrase) == 1013);
static_assert(offsetof(TKsExecuteParams, RestorePassPhrase) == 1014);
static_assert(offsetof(TKsExecuteParams, OnClearRunStart) == 2038);
static_assert(offsetof(TKsExecuteParams, OnClearSucceeded) == 2046);
static_assert(offsetof(TKsExecuteParams, OnClearFailed) == 2054);
static_assert(offsetof(TKsExecuteParams, OnRestoreRefused) == 2062);
static_assert(offsetof(TKsExecuteParams, OnBeforeRun) == 2070);
static_assert(offsetof(TKsExecuteParams, OnPrivilegesMissing) == 2078);
static_assert(offsetof(TKsExecuteParams, OnProgramsBeforeStart) == 2086);
static_assert(offsetof(TKsExecuteParams, OnProgramsBeforeDone) == 2094);
static_assert(offsetof(TKsExecuteParams, OnProgramsAfterStart) == 2102);
static_assert(offsetof(TKsExecuteParams, OnProgramsAfterDone) == 2110);
static_assert(offsetof(TKsExecuteParams, OnSnapshotOpenStart) == 2118);
static_assert(offsetof(TKsExecuteParams, OnSnapshotOpened) == 2126);
static_assert(offsetof(TKsExecuteParams, OnSnapshotOpenFailed) == 2134);
static_assert(offsetof(TKsExecuteParams, OnSnapshotCloseStart) == 2142);
static_assert(offsetof(TKsExecuteParams, OnSnapshotClosed) == 2150);
static_assert(offsetof(TKsExecuteParams, OnSnapshotCloseFailed) == 2158);
static_assert(offsetof(TKsExecuteParams, OnServerProfileLoadStart) == 2166);
static_assert(offsetof(TKsExecuteParams, OnServerProfileLoaded) == 2174);
static_assert(offsetof(TKsExecuteParams, OnServerProfileLoadFailed) == 2182);
static_assert(offsetof(TKsExecuteParams, OnProfileLoadStart) == 2190);
static_assert(offsetof(TKsExecuteParams, OnUserProfileLoaded) == 2198);
static_assert(offsetof(TKsExecuteParams, OnUserProfileLoadFailed) == 2206);
static_assert(offsetof(TKsExecuteParams, OnAlgorithmMissing) == 2214);
static_assert(offsetof(TKsExecuteParams, OnFolderEntered) == 2222);
static_assert(offsetof(TKsExecuteParams, OnRootCount) == 2230);
static_assert(offsetof(TKsExecuteParams, OnTransferBegin) == 2238);
static_assert(offsetof(TKsExecuteParams, OnTransferProgress) == 2246);
static_assert(offsetof(TKsExecuteParams, OnTransferEnd) == 2254);
static_assert(offsetof(TKsExecuteParams, OnSourceAdded) == 2262);
static_assert(offsetof(TKsExecuteParams, OnRootStart) == 2270);
static_assert(offsetof(TKsExecuteParams, OnRootDone) == 2278);
static_assert(offsetof(TKsExecuteParams, OnTestConnectionStart) == 2286);
static_assert(offsetof(TKsExecuteParams, OnTestConnection) == 2294);
static_assert(offsetof(TKsExecuteParams, OnConnectionFailed) == 2302);
static_assert(offsetof(TKsExecuteParams, OnSessionStart) == 2310);
static_assert(offsetof(TKsExecuteParams, OnSessionOpened) == 2318);
static_assert(offsetof(TKsExecuteParams, OnSessionFailed) == 2326);
static_assert(offsetof(TKsExecuteParams, OnCheckProtocolStart) == 2334);
static_assert(offsetof(TKsExecuteParams, OnCheckProtocolDone) == 2342);
static_assert(offsetof(TKsExecuteParams, OnProtocolRejected) == 2350);
static_assert(offsetof(TKsExecuteParams, OnNetworkInformation) == 2358);
static_assert(offsetof(TKsExecuteParams, OnSetRootDone) == 2366);
static_assert(offsetof(TKsExecuteParams, OnSetRootFailed) == 2374);
static_assert(offsetof(TKsExecuteParams, OnWalkStart) == 2382);
static_assert(offsetof(TKsExecuteParams, OnWalkEnd) == 2390);
static_assert(offsetof(TKsExecuteParams, OnRootsLoadStart) == 2398);
static_assert(offsetof(TKsExecuteParams, OnRootsLoaded) == 2406);
static_assert(offsetof(TKsExecuteParams, OnRootsLoadFailed) == 2414);
static_assert(offsetof(TKsExecuteParams, OnServerInfoStart) == 2422);
static_assert(offsetof(TKsExecuteParams, OnBackupInfo) == 2430);
static_assert(offsetof(TKsExecuteParams, OnBackupInfoFailed) == 2438);
static_assert(offsetof(TKsExecuteParams, OnTransactionStart) == 2446);
static_assert(offsetof(TKsExecuteParams, OnTransactionStarted) == 2454);
static_assert(offsetof(TKsExecuteParams, OnTransactionFailed) == 2462);
static_assert(offsetof(TKsExecuteParams, OnTerminateStart) == 2470);
static_assert(offsetof(TKsExecuteParams, OnTerminateDone) == 2478);
static_assert(offsetof(TKsExecuteParams, OnTerminateFailed) == 2486);
static_assert(offsetof(TKsExecuteParams, OnWatchDogStarted) == 2494);
static_assert(offsetof(TKsExecuteParams, OnWatchDogStopped) == 2502);
static_assert(offsetof(TKsExecuteParams, OnEcho) == 2510);
static_assert(offsetof(TKsExecuteParams, OnNoRoot) == 2518);
static_assert(offsetof(TKsExecuteParams, UnusedSlot3) == 2526);
static_assert(offsetof(TKsExecuteParams, OnHashStart) == 2534);
static_assert(offsetof(TKsExecuteParams, OnHashDone) == 2542);
static_assert(offsetof(TKsExecuteParams, OnBlockHashStart) == 2550);
static_assert(offsetof(TKsExecuteParams, OnBlockHashDone) == 2558);
static_assert(offsetof(TKsExecuteParams, OnBlockCount) == 2566);
static_assert(offsetof(TKsExecuteParams, OnBlockWait) == 2574);
static_assert(offsetof(TKsExecuteParams, OnMirrorStart) == 2582);
static_assert(offsetof(TKsExecuteParams, OnMirrorFileToDelete) == 2590);
static_assert(offsetof(TKsExecuteParams, OnMirrorEnd) == 2598);
static_assert(offsetof(TKsExecuteParams, OnBlockVerified) == 2606);
static_assert(offsetof(TKsExecuteParams, OnBlockReady) == 2614);
static_assert(offsetof(TKsExecuteParams, OnTransformFailed) == 2622);
static_assert(offsetof(TKsExecuteParams, OnRemoteListStart) == 2630);
static_assert(offsetof(TKsExecuteParams, OnRemoteListDone) == 2638);
static_assert(offsetof(TKsExecuteParams, OnRemoteListFailed) == 2646);
static_assert(offsetof(TKsExecuteParams, OnArchiveResetStart) == 2654);
static_assert(offsetof(TKsExecuteParams, OnArchiveBitReset) == 2662);
static_assert(offsetof(TKsExecuteParams, OnArchiveResetEnd) == 2670);
static_assert(offsetof(TKsExecuteParams, OnRemoteVersion) == 2678);
static_assert(offsetof(TKsExecuteParams, OnCommitStart) == 2686);
static_assert(offsetof(TKsExecuteParams, OnCommitDone) == 2694);
static_assert(offsetof(TKsExecuteParams, OnCommitFailed) == 2702);
static_assert(offsetof(TKsExecuteParams, OnRollbackStart) == 2710);
static_assert(offsetof(TKsExecuteParams, OnRollbackDone) == 2718);
static_assert(offsetof(TKsExecuteParams, OnRollbackFailed) == 2726);
static_assert(offsetof(TKsExecuteParams, OnSocketConnectFailed) == 2734);
static_assert(offsetof(TKsExecuteParams, OnFileError) == 2742);
static_assert(offsetof(TKsExecuteParams, OnCounter) == 2750);
static_assert(offsetof(TKsExecuteParams, OnQueryContinue) == 2758);
static_assert(offsetof(TKsExecuteParams, UseThreadPriority) == 2766);
static_assert(offsetof(TKsExecuteParams, ThreadPriorities) == 2770);
static_assert(offsetof(TKsExecuteParams, ExecFlags) == 2774);

// An interactive task for the backup launcher (ksbBlPostInteractiveTask): the kernel passes the
// whole record to the launcher as it was received, reading none of it.
struct TKsLauncherTask {
    uint8_t Data[76]; // the task, the launcher's own
    uint32_t Window;  // the caller's window, carried unread
    uint8_t Flag;     // the launcher's own
};
static_assert(sizeof(TKsLauncherTask) == 81);
static_assert(offsetof(TKsLauncherTask, Window) == 76);
static_assert(offsetof(TKsLauncherTask, Flag) == 80);

#pragma pack(pop)

extern "C" {
// Prepares *Params for a run: zeros; BackupID and the session id of SessionResult -1; the
// local settings read from backup.ini of the profile folder (zeros without that file); no
// restore root option and no manual item; every worker thread's priority set to the loaded
// ThreadPriority. A null Params does nothing.
void KSA_CALL ksbInitialize(TKsExecuteParams* Params);

// Runs the operation of *Params on the calling thread and returns when it has ended:
//   0 backup of the backup's roots;
//   1 restore of the roots (RestoreRootOptions);
//   2 restore of chosen versions (ManualItems);
//   3 clear: the backup's content is removed on the server, the backup stays;
//   4 deletes the backup on the server: its content, its catalog entry and its storage folder.
// The user and the server come from UserSettings and ServerSettings when both are set, and are
// replaced by the profiles of UserProfileID when the profile store knows that id (without both
// records the run needs those profiles). The record is read once, at the call, and never
// written: a later change of it does not reach a run under way. Callbacks come from this thread
// and from the run's worker threads. Answers KSA_EXECUTE_SUCCEEDED when the run succeeded,
// KSA_EXECUTE_BAD_OPERATION when Operation is not 0 to 4 (nothing else happens then, no
// callback either), KSA_EXECUTE_FAILED when it failed (what failed reached the callbacks) or
// Params is null. A run succeeds when it ran to its end and kept its work, even when files or
// a root failed (told through OnFileFailed, OnFileError, OnRootUnavailable); a backup whose
// every root is missing, or whose list of a root's stored versions could not be read from the
// server (OnRemoteListFailed, the reason in OnFileError), has failed and is not committed. Entries
// a backup leaves out (links not followed, FIFOs, sockets, devices, empty files without the
// backup's option 0x4) are told through OnFileError as "\"<path>\" (<kind>): not backed up"
// and are no failure.
int32_t KSA_CALL ksbExecute(const TKsExecuteParams* Params);

// The protocol level of this kernel: 8.
int64_t KSA_CALL ksbGetKernelProtocolSupported();

// Runs one power action after a run: Action 1 power off, 2 restart, 3 log off, 4 suspend, 5
// hibernate (0 and any other value nothing); Force (non-zero) goes on when programs hold the
// action back. Always answers 1, whatever the system did.
uint8_t KSA_CALL ksbPostAction(uint8_t Action, uint8_t Force);

// The backup launcher (ksbackuplauncher), which runs the user's scheduled and interactive
// backups. Each call connects to the launcher's socket in the kernel's runtime folder, sends one
// request and, but for ksbBlKillLauncher, reads its one-byte reply, which it returns: 0 when the
// launcher could not be reached, a write failed or no reply came. Every call but
// ksbBlKillLauncher starts the launcher ("<program folder>/ksbackuplauncher -setup") when it does
// not run. Wnd, the caller's window, is not used. Texts are cut to 260 characters.
// 1 when the launcher runs and was told to end; 0 when none runs (none is started).
uint8_t KSA_CALL ksbBlKillLauncher();
uint8_t KSA_CALL ksbBlPostInteractiveTask(TKsLauncherTask Task);
// Runs the backup of the file FileName, or the group of backups it names.
uint8_t KSA_CALL ksbBlExecuteFromFile(void* Wnd, const char* FileName);
uint8_t KSA_CALL ksbBlExecuteFromFileGroup(void* Wnd, const char* FileName);
// Runs all backups, those set for the start of the session, or for its end.
uint8_t KSA_CALL ksbBlRunAllBackups(void* Wnd);
uint8_t KSA_CALL ksbBlRunStartupBackups(void* Wnd);
uint8_t KSA_CALL ksbBlRunShutdownBackups(void* Wnd);
}
