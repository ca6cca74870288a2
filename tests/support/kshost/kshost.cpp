// kshost: a client program of the backup kernel for the whole-system tests. It sees the kernel
// only through agentcore.h and the exports it finds with dlopen and dlsym, as any host would,
// runs one ksbExecute and records every callback in an events file.
//
//   kshost --op backup|restore|manual|clear|delete | --operation N
//          --server HOST:PORT [--netkey KEY] --user LOGIN --password PASSWORD
//          [--passphrase TEXT] --backup-id ID [options] [--events FILE]
//
//   kshost --op create --server HOST:PORT [--netkey KEY] --user LOGIN --password PASSWORD
//          --name NAME --root FOLDER [--root FOLDER...] [--multiple 0|1] [--mirror 0|1]
//          [--options N] [--report-options N] [--keep-versions N | --keep-minutes N]
//          [--compress MODULE] [--encrypt MODULE]
//
// "create" makes a backup of the user, as a client program does through the gateway library
// in a session of the owner, runs no kernel, prints "BackupID <id>" and one "RootID <id>
// <folder>" line per root and ends with 0; when the server refuses any part it says why,
// deletes what it had made of the backup, and ends with 2. Defaults: each version of a file
// kept (--multiple 1), no mirror, options 0, report options 1 (the runs report their events),
// no bound on the versions kept, no compression, no encryption.
//
// Without --password, the password is the variable KSHOST_PASSWORD's, which no other local
// user can read, as every one can read a command line.
//
// Options of a restore of the roots (operation 1):
//   --target ROOTID:DIR      one restore option: the root restored into DIR (repeatable)
//   --in-place ROOTID        one restore option: the root restored into its own folder, over
//                            the files there (repeatable)
//   --match PATTERNS         every option restores only the files matching PATTERNS (each
//                            pattern is matched against the whole path below the root); a
//                            run that restored none, for it matched no file, says so
//   --skip PATTERNS          every option restores all files but those matching PATTERNS
//   --restore-flags N        RestoreAttributeFlags (default 12: owners and modes restored)
//   --restore-passphrase P   decrypt with P instead of the user's pass phrase
//   --overwrite              restore a file even when the local copy is unchanged
//   --as-of SECONDS          the versions as of that date (local-clock seconds)
// A restore of the roots writes only where it was told: it names each root it restores with
// --target or --in-place (a command line naming none is refused), reads the backup's roots
// first, in a session of its own, and gives every other root an option that leaves it out,
// saying so ("kshost: root N (FOLDER) left out: ..."), since the kernel restores a root
// without option into its own folder.
// Options of a restore of chosen versions (operation 2):
//   --manual ROOTID:DEST:BASE:VID[,VID...]   one manual item (repeatable)
// Other options:
//   --cancel-after N     OnQueryContinue answers false from its poll N + 1 on
//   --cancel-on-file P   OnQueryContinue answers false once the file P exists
//   --no-alerts          ExecFlags bit 1: the run saves no alert
//   --no-callbacks       every slot null
//   --no-records         no user or server record: the run uses the profiles of --profile-id
//   --profile-id ID      UserProfileID (default empty, which no profile has)
//   --block-hash 0|1     the local settings' BlockHashCheck
//   --limit-wait SECONDS the local settings' LimitWaitSeconds: how long the run waits for a
//                        place on a server that refuses it for a limit (0: the kernel's own)
//   --reply-wait SECONDS the local settings' ReplyWaitSeconds (0 to 255): how long the run's
//                        connections wait for a byte of the server (0: the kernel's own)
//   --senders N          the local settings' SenderThreads (1 to 255)
//   --stop-at SLOT:N     the host stops itself (SIGSTOP, the whole process, as a machine put
//                        to sleep) right after it wrote the Nth line of SLOT; SIGCONT lets the
//                        run go on
//
// Each callback appends one line to the events file: the slot's name, the run's BackupID, then
// the slot's arguments separated by blanks; a text in double quotes with \\, \" and bytes outside
// 32 to 126 as \xHH; a file as its path, its hash and Name=value pairs of its record. Callbacks
// come from several threads at once: the file is written under a mutex, one whole line at a
// time. The program prints "ksbExecute N" and exits with N; 64 for a bad command line, 65 when
// the kernel cannot be loaded. A run whose session or transaction could not be opened, or a
// clear or restore the kernel refused (a backup that never ran), is followed by "kshost: " and
// the reason the kernel gave (its OnFileError before the slot).

#include "agentcore.h"
#include "ksBackupMaker.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using TInitialize = void (*)(TKsExecuteParams*);
using TExecute = int32_t (*)(const TKsExecuteParams*);

// ---- The events file ----

std::mutex GEventsLock; // guards GEvents and each line written
FILE* GEvents = nullptr;
std::atomic<int64_t> GPolls{0};
// Callbacks about one file of a restore (restored, tried, failed, unchanged) of a root restored
// by a --target or --in-place option, which its patterns select from: none in a run whose
// patterns matched no file. The kernel restores one root after the other, each between its
// OnRootStart, which names its destination, and its OnRootDone.
std::atomic<int64_t> GRestoreFileEvents{0};
std::atomic<bool> GInTargetRoot{false};
std::vector<std::string> GTargetTexts; // each destination as OnRootStart quotes it; set before the run
std::string GLastFileError;             // the text of the last OnFileError; guarded by GEventsLock
std::string GRunFailure;                // why the session or transaction failed, as the kernel said before
                                        // the slot (that OnFileError's text); guarded by GEventsLock
int64_t GCancelAfter = -1;             // -1: never cancel
std::string GCancelFile;               // empty: none
std::string GStopSlot;                 // --stop-at's slot; empty: none. Set before the run
int64_t GStopAt = 0;                   // and its count
std::atomic<int64_t> GStopSlotLines{0};

std::string Quoted(const char* Text, size_t Limit = static_cast<size_t>(-1))
{
    std::string out = "\"";
    if (Text != nullptr) {
        for (size_t index = 0; index < Limit && Text[index] != '\0'; ++index) {
            const auto byte = static_cast<unsigned char>(Text[index]);
            if (byte == '\\' || byte == '"') {
                out += '\\';
                out += static_cast<char>(byte);
            } else if (byte < 32 || byte > 126) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                out += escaped;
            } else {
                out += static_cast<char>(byte);
            }
        }
    }
    out += '"';
    return out;
}

std::string Number(int64_t Value)
{
    return std::to_string(Value);
}

std::string ItemText(const char* Path, const char* Hash, const TKsHostFileItem& Item)
{
    char fields[512];
    std::snprintf(fields, sizeof fields,
                  " Attributes=%" PRIu32 " Size=%" PRId64 " Modification=%" PRId64 " Creation=%" PRId64
                  " LastAccess=%" PRId64 " FileID=%" PRId64 " VersionID=%" PRId64 " Rights=%" PRIu32 " UID=%" PRIu32
                  " GID=%" PRIu32,
                  Item.Attributes, Item.Size, Item.Modification, Item.Creation, Item.LastAccess, Item.FileID,
                  Item.VersionID, Item.Rights, Item.UID, Item.GID);
    return Quoted(Path) + " " + Quoted(Hash) + fields;
}

std::string TransferText(const TKsHostTransferInfo& Info)
{
    long double speed = 0;
    std::memcpy(&speed, Info.Speed, sizeof Info.Speed);
    char fields[256];
    std::snprintf(fields, sizeof fields,
                  "StartTime=%" PRId64 " EndTime=%" PRId64 " Speed=%.3Lf Total=%" PRId64 " Done=%" PRId64,
                  Info.StartTime, Info.EndTime, speed, Info.Total, Info.Done);
    return fields;
}

template <size_t N>
std::string FixedText(const char (&Array)[N])
{
    return Quoted(Array, N);
}

void Emit(const char* Slot, int64_t BackupID, const std::string& Arguments = "")
{
    static const char* const kFileSlots[] = {"OnTryStart",      "OnRestoreFileDone", "OnRestoreFileFailed",
                                             "OnFileUnchanged", "OnFileError",       "OnAttributesStart"};
    if (std::strcmp(Slot, "OnRootStart") == 0) {
        GInTargetRoot = std::find(GTargetTexts.begin(), GTargetTexts.end(), Arguments) != GTargetTexts.end();
    } else if (std::strcmp(Slot, "OnRootDone") == 0) {
        GInTargetRoot = false;
    }
    for (const char* fileSlot : kFileSlots) {
        if (GInTargetRoot && std::strcmp(Slot, fileSlot) == 0) {
            ++GRestoreFileEvents;
        }
    }
    std::string line = std::string(Slot) + " " + Number(BackupID);
    if (!Arguments.empty()) {
        line += " " + Arguments;
    }
    line += "\n";
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        if (GEvents != nullptr) {
            std::fputs(line.c_str(), GEvents);
            std::fflush(GEvents);
        }
    }
    if (!GStopSlot.empty() && GStopSlot == Slot && ++GStopSlotLines == GStopAt) {
        ::raise(SIGSTOP);
    }
}

// ---- One host function per slot, by the slot's type ----

#define KS_NOTIFY(Slot)                                                                                                \
    void Slot##Host(void*, int64_t B)                                                                                  \
    {                                                                                                                  \
        Emit(#Slot, B);                                                                                                \
    }
#define KS_TEXT(Slot)                                                                                                  \
    void Slot##Host(void*, int64_t B, const char* Text)                                                                \
    {                                                                                                                  \
        Emit(#Slot, B, Quoted(Text));                                                                                  \
    }
#define KS_ITEM(Slot)                                                                                                  \
    void Slot##Host(void*, int64_t B, const char* P, const char* H, TKsHostFileItem I)                                 \
    {                                                                                                                  \
        Emit(#Slot, B, ItemText(P, H, I));                                                                             \
    }
#define KS_ITEM_ATTEMPT(Slot)                                                                                          \
    void Slot##Host(void*, int64_t B, const char* P, const char* H, TKsHostFileItem I, int32_t Attempt)                \
    {                                                                                                                  \
        Emit(#Slot, B, ItemText(P, H, I) + " Attempt=" + Number(Attempt));                                             \
    }
#define KS_TRANSFER(Slot)                                                                                              \
    void Slot##Host(void*, int64_t B, const char* P, const char* H, TKsHostFileItem I, TKsHostTransferInfo T)          \
    {                                                                                                                  \
        Emit(#Slot, B, ItemText(P, H, I) + " " + TransferText(T));                                                     \
    }
#define KS_MODULE_BLOCK(Slot)                                                                                          \
    void Slot##Host(void*, int64_t B, const char* Module, int64_t Size, const char* P, const char* H,                  \
                    TKsHostFileItem I)                                                                                 \
    {                                                                                                                  \
        Emit(#Slot, B, Quoted(Module) + " " + Number(Size) + " " + ItemText(P, H, I));                                 \
    }
#define KS_BLOCK(Slot)                                                                                                 \
    void Slot##Host(void*, int64_t B, int32_t Index, int64_t Size)                                                     \
    {                                                                                                                  \
        Emit(#Slot, B, Number(Index) + " " + Number(Size));                                                            \
    }
#define KS_INTEGER(Slot)                                                                                               \
    void Slot##Host(void*, int64_t B, int32_t Value)                                                                   \
    {                                                                                                                  \
        Emit(#Slot, B, Number(Value));                                                                                 \
    }
#define KS_BOOLEAN(Slot)                                                                                               \
    void Slot##Host(void*, int64_t B, uint8_t Value)                                                                   \
    {                                                                                                                  \
        Emit(#Slot, B, Number(Value));                                                                                 \
    }
#define KS_PROGRAMS_DONE(Slot)                                                                                         \
    void Slot##Host(void*, uint8_t Success, int64_t B)                                                                 \
    {                                                                                                                  \
        Emit(#Slot, B, Number(Success));                                                                               \
    }
#define KS_QUOTA(Slot)                                                                                                 \
    void Slot##Host(void*, int64_t B, TKsUserQuotasStruct Q)                                                           \
    {                                                                                                                  \
        Emit(#Slot, B,                                                                                                 \
             "VersionCountSoftLimit=" + Number(Q.VersionCountSoftLimit) +                                              \
                 " VersionCountHardLimit=" + Number(Q.VersionCountHardLimit) +                                         \
                 " SizeSoftLimit=" + Number(Q.SizeSoftLimit) + " SizeHardLimit=" + Number(Q.SizeHardLimit) +           \
                 " CountVersions=" + Number(Q.CountVersions) + " CountSize=" + Number(Q.CountSize));                   \
    }
#define KS_CONNECTION(Slot)                                                                                            \
    void Slot##Host(void*, int64_t B, TKsConnectionSettings S)                                                         \
    {                                                                                                                  \
        Emit(#Slot, B, FixedText(S.Host) + " " + Number(S.Port));                                                      \
    }

KS_NOTIFY(OnBackupRunStart)
KS_NOTIFY(OnCheckBackupAlgosStart)
KS_NOTIFY(OnCheckBackupAlgosFailed)
KS_NOTIFY(OnCheckBackupAlgosDone)
KS_TEXT(OnRootUnavailable)
KS_NOTIFY(OnBackupSucceeded)
KS_NOTIFY(OnBackupFailed)
KS_NOTIFY(OnPutterStart)
KS_NOTIFY(OnPutterEnd)
KS_ITEM(OnFileStart)
KS_QUOTA(OnSoftQuota)
KS_QUOTA(OnHardQuota)
KS_MODULE_BLOCK(OnEncryptStart)
KS_MODULE_BLOCK(OnEncryptDone)
KS_MODULE_BLOCK(OnCompressStart)
KS_MODULE_BLOCK(OnCompressDone)
KS_BLOCK(OnBlockSending)
KS_BLOCK(OnBlockDone)
KS_ITEM_ATTEMPT(OnSendStart)
KS_ITEM(OnFileDone)
KS_ITEM(OnFileFailed)
KS_ITEM(OnFileQueued)
KS_ITEM(OnFileUnchanged)
KS_ITEM(OnPropertiesUpdate)
KS_NOTIFY(OnRestoreRunStart)
KS_NOTIFY(OnCheckRestoreAlgosStart)
KS_NOTIFY(OnCheckRestoreAlgosFailed)
KS_NOTIFY(OnCheckRestoreAlgosDone)
KS_NOTIFY(OnRestoreStart)
KS_NOTIFY(OnRestoreEnd)
KS_MODULE_BLOCK(OnDecryptStart)
KS_MODULE_BLOCK(OnDecryptDone)
KS_MODULE_BLOCK(OnDecompressStart)
KS_MODULE_BLOCK(OnDecompressDone)
KS_INTEGER(OnBlockReceiving)
KS_BLOCK(OnBlockReceived)
KS_NOTIFY(OnRestoreSucceeded)
KS_NOTIFY(OnRestoreFailed)
KS_ITEM_ATTEMPT(OnTryStart)
KS_ITEM(OnRestoreFileDone)
KS_ITEM(OnRestoreFileFailed)
KS_ITEM(OnAttributesStart)
KS_ITEM(OnAttributesDone)
// The kernel told why just before, by OnFileError: kept, for the program's last words.
void OnClearRefusedHost(void*, int64_t B)
{
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        GRunFailure = GLastFileError;
    }
    Emit("OnClearRefused", B);
}
KS_INTEGER(OnManualVersionMissing)
KS_INTEGER(OnManualVersionAdded)
KS_INTEGER(OnManualRestoreTotal)
KS_NOTIFY(OnManualRestorePrepared)
KS_ITEM(OnDownloadStart)
KS_ITEM(OnDownloadFailed)
KS_ITEM(OnDownloadDone)
KS_NOTIFY(OnClearRunStart)
KS_NOTIFY(OnClearSucceeded)
KS_NOTIFY(OnClearFailed)
// The kernel told why just before, by OnFileError: kept, for the program's last words.
void OnRestoreRefusedHost(void*, int64_t B)
{
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        GRunFailure = GLastFileError;
    }
    Emit("OnRestoreRefused", B);
}
KS_BOOLEAN(OnBeforeRun)
KS_BOOLEAN(OnPrivilegesMissing)
KS_NOTIFY(OnProgramsBeforeStart)
KS_PROGRAMS_DONE(OnProgramsBeforeDone)
KS_NOTIFY(OnProgramsAfterStart)
KS_PROGRAMS_DONE(OnProgramsAfterDone)
KS_NOTIFY(OnSnapshotOpenStart)
KS_NOTIFY(OnSnapshotOpened)
KS_NOTIFY(OnSnapshotOpenFailed)
KS_NOTIFY(OnSnapshotCloseStart)
KS_NOTIFY(OnSnapshotClosed)
KS_NOTIFY(OnSnapshotCloseFailed)
KS_NOTIFY(OnServerProfileLoadStart)
KS_NOTIFY(OnServerProfileLoaded)
KS_NOTIFY(OnServerProfileLoadFailed)
KS_NOTIFY(OnProfileLoadStart)
KS_NOTIFY(OnUserProfileLoaded)
KS_NOTIFY(OnUserProfileLoadFailed)
KS_TEXT(OnFolderEntered)
KS_INTEGER(OnRootCount)
KS_TRANSFER(OnTransferBegin)
KS_TRANSFER(OnTransferProgress)
KS_TRANSFER(OnTransferEnd)
KS_ITEM(OnSourceAdded)
KS_TEXT(OnRootStart)
KS_NOTIFY(OnTestConnectionStart)
KS_CONNECTION(OnTestConnection)
KS_CONNECTION(OnConnectionFailed)
KS_NOTIFY(OnSessionStart)
KS_NOTIFY(OnSessionOpened)
// The kernel told why just before, by OnFileError: kept, for the program's last words.
void OnSessionFailedHost(void*, int64_t B)
{
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        GRunFailure = GLastFileError;
    }
    Emit("OnSessionFailed", B);
}
KS_NOTIFY(OnCheckProtocolStart)
KS_NOTIFY(OnCheckProtocolDone)
KS_NOTIFY(OnProtocolRejected)
KS_TEXT(OnSetRootDone)
KS_TEXT(OnSetRootFailed)
KS_TEXT(OnWalkStart)
KS_NOTIFY(OnWalkEnd)
KS_NOTIFY(OnRootsLoadStart)
KS_NOTIFY(OnRootsLoaded)
KS_NOTIFY(OnRootsLoadFailed)
KS_NOTIFY(OnServerInfoStart)
KS_NOTIFY(OnBackupInfoFailed)
KS_NOTIFY(OnTransactionStart)
// The kernel told why just before, by OnFileError: kept, for the program's last words.
void OnTransactionFailedHost(void*, int64_t B)
{
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        GRunFailure = GLastFileError;
    }
    Emit("OnTransactionFailed", B);
}
KS_NOTIFY(OnTerminateStart)
KS_NOTIFY(OnTerminateDone)
KS_NOTIFY(OnTerminateFailed)
KS_NOTIFY(OnWatchDogStarted)
KS_NOTIFY(OnWatchDogStopped)
KS_NOTIFY(OnEcho)
KS_NOTIFY(OnNoRoot)
KS_TEXT(OnHashStart)
KS_TEXT(OnHashDone)
KS_BLOCK(OnBlockHashStart)
KS_BLOCK(OnBlockHashDone)
KS_INTEGER(OnBlockCount)
KS_INTEGER(OnBlockWait)
KS_NOTIFY(OnMirrorStart)
KS_ITEM(OnMirrorFileToDelete)
KS_NOTIFY(OnMirrorEnd)
KS_ITEM(OnBlockVerified)
KS_ITEM(OnBlockReady)
KS_ITEM(OnTransformFailed)
KS_TEXT(OnRemoteListStart)
KS_NOTIFY(OnRemoteListDone)
KS_NOTIFY(OnRemoteListFailed)
KS_NOTIFY(OnArchiveResetStart)
KS_TEXT(OnArchiveBitReset)
KS_NOTIFY(OnArchiveResetEnd)
KS_ITEM(OnRemoteVersion)
KS_NOTIFY(OnCommitStart)
KS_NOTIFY(OnCommitDone)
KS_NOTIFY(OnCommitFailed)
KS_NOTIFY(OnRollbackStart)
KS_NOTIFY(OnRollbackDone)
KS_NOTIFY(OnRollbackFailed)
KS_TEXT(OnSocketConnectFailed)
void OnFileErrorHost(void*, int64_t B, const char* Text)
{
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        GLastFileError = Text != nullptr ? Text : "";
    }
    Emit("OnFileError", B, Quoted(Text));
}

void OnReplaceFileHost(void*, int64_t B, const char* TempPath, const char* TargetPath)
{
    Emit("OnReplaceFile", B, Quoted(TempPath) + " " + Quoted(TargetPath));
}

void OnProgramStartHost(void*, int64_t B, const char* Path, const char* Parameters)
{
    Emit("OnProgramStart", B, Quoted(Path) + " " + Quoted(Parameters));
}

void OnAlgorithmMissingHost(void*, int64_t B, const char* Module, uint8_t Optional)
{
    Emit("OnAlgorithmMissing", B, Quoted(Module) + " " + Number(Optional));
}

void OnRootDoneHost(void*, int64_t B, int64_t FilesSeen, int64_t ServerVersions, int64_t Unchanged, int64_t Sent,
                    int64_t Mirrored, int64_t Failures, int64_t Elapsed)
{
    Emit("OnRootDone", B,
         "FilesSeen=" + Number(FilesSeen) + " ServerVersions=" + Number(ServerVersions) +
             " Unchanged=" + Number(Unchanged) + " Sent=" + Number(Sent) + " Mirrored=" + Number(Mirrored) +
             " Failures=" + Number(Failures) + " Elapsed=" + Number(Elapsed));
}

void OnNetworkInformationHost(void*, int64_t B, TKsNetworkInfosStruct Info)
{
    Emit("OnNetworkInformation", B, FixedText(Info.NetworkName) + " " + Number(Info.ProtocolID));
}

void OnBackupInfoHost(void*, int64_t B, TKsBackupStruct Backup)
{
    Emit("OnBackupInfo", B, Number(Backup.ID) + " " + FixedText(Backup.Name));
}

// The greeting buffer holds 2048 bytes; a greeting that long has no terminating zero.
void OnTransactionStartedHost(void*, int64_t B, const char* Greeting)
{
    const size_t length = Greeting != nullptr ? ::strnlen(Greeting, 2048) : 0;
    Emit("OnTransactionStarted", B, "Length=" + Number(static_cast<int64_t>(length)) + " " + Quoted(Greeting, 2048));
}

void OnCounterHost(void*, int64_t B, int32_t Kind, int32_t Amount)
{
    Emit("OnCounter", B, Number(Kind) + " " + Number(Amount));
}

void OnQueryContinueHost(void*, int64_t B, uint8_t* Continue)
{
    const int64_t poll = ++GPolls;
    if (GCancelAfter >= 0 && poll > GCancelAfter) {
        *Continue = 0;
    }
    if (!GCancelFile.empty() && ::access(GCancelFile.c_str(), F_OK) == 0) {
        *Continue = 0;
    }
    Emit("OnQueryContinue", B, Number(*Continue));
}

void SetCallbacks(TKsExecuteParams& P)
{
#define KS_SET(Slot) P.Slot = Slot##Host
    KS_SET(OnBackupRunStart);
    KS_SET(OnCheckBackupAlgosStart);
    KS_SET(OnCheckBackupAlgosFailed);
    KS_SET(OnCheckBackupAlgosDone);
    KS_SET(OnRootUnavailable);
    KS_SET(OnBackupSucceeded);
    KS_SET(OnBackupFailed);
    KS_SET(OnPutterStart);
    KS_SET(OnPutterEnd);
    KS_SET(OnFileStart);
    KS_SET(OnSoftQuota);
    KS_SET(OnHardQuota);
    KS_SET(OnEncryptStart);
    KS_SET(OnEncryptDone);
    KS_SET(OnCompressStart);
    KS_SET(OnCompressDone);
    KS_SET(OnBlockSending);
    KS_SET(OnBlockDone);
    KS_SET(OnSendStart);
    KS_SET(OnFileDone);
    KS_SET(OnFileFailed);
    KS_SET(OnFileQueued);
    KS_SET(OnFileUnchanged);
    KS_SET(OnPropertiesUpdate);
    KS_SET(OnRestoreRunStart);
    KS_SET(OnCheckRestoreAlgosStart);
    KS_SET(OnCheckRestoreAlgosFailed);
    KS_SET(OnCheckRestoreAlgosDone);
    KS_SET(OnRestoreStart);
    KS_SET(OnRestoreEnd);
    KS_SET(OnDecryptStart);
    KS_SET(OnDecryptDone);
    KS_SET(OnDecompressStart);
    KS_SET(OnDecompressDone);
    KS_SET(OnBlockReceiving);
    KS_SET(OnBlockReceived);
    KS_SET(OnRestoreSucceeded);
    KS_SET(OnRestoreFailed);
    KS_SET(OnTryStart);
    KS_SET(OnRestoreFileDone);
    KS_SET(OnRestoreFileFailed);
    KS_SET(OnAttributesStart);
    KS_SET(OnAttributesDone);
    KS_SET(OnReplaceFile);
    KS_SET(OnProgramStart);
    KS_SET(OnClearRefused);
    KS_SET(OnManualVersionMissing);
    KS_SET(OnManualVersionAdded);
    KS_SET(OnManualRestoreTotal);
    KS_SET(OnManualRestorePrepared);
    KS_SET(OnDownloadStart);
    KS_SET(OnDownloadFailed);
    KS_SET(OnDownloadDone);
    KS_SET(OnClearRunStart);
    KS_SET(OnClearSucceeded);
    KS_SET(OnClearFailed);
    KS_SET(OnRestoreRefused);
    KS_SET(OnBeforeRun);
    KS_SET(OnPrivilegesMissing);
    KS_SET(OnProgramsBeforeStart);
    KS_SET(OnProgramsBeforeDone);
    KS_SET(OnProgramsAfterStart);
    KS_SET(OnProgramsAfterDone);
    KS_SET(OnSnapshotOpenStart);
    KS_SET(OnSnapshotOpened);
    KS_SET(OnSnapshotOpenFailed);
    KS_SET(OnSnapshotCloseStart);
    KS_SET(OnSnapshotClosed);
    KS_SET(OnSnapshotCloseFailed);
    KS_SET(OnServerProfileLoadStart);
    KS_SET(OnServerProfileLoaded);
    KS_SET(OnServerProfileLoadFailed);
    KS_SET(OnProfileLoadStart);
    KS_SET(OnUserProfileLoaded);
    KS_SET(OnUserProfileLoadFailed);
    KS_SET(OnAlgorithmMissing);
    KS_SET(OnFolderEntered);
    KS_SET(OnRootCount);
    KS_SET(OnTransferBegin);
    KS_SET(OnTransferProgress);
    KS_SET(OnTransferEnd);
    KS_SET(OnSourceAdded);
    KS_SET(OnRootStart);
    KS_SET(OnRootDone);
    KS_SET(OnTestConnectionStart);
    KS_SET(OnTestConnection);
    KS_SET(OnConnectionFailed);
    KS_SET(OnSessionStart);
    KS_SET(OnSessionOpened);
    KS_SET(OnSessionFailed);
    KS_SET(OnCheckProtocolStart);
    KS_SET(OnCheckProtocolDone);
    KS_SET(OnProtocolRejected);
    KS_SET(OnNetworkInformation);
    KS_SET(OnSetRootDone);
    KS_SET(OnSetRootFailed);
    KS_SET(OnWalkStart);
    KS_SET(OnWalkEnd);
    KS_SET(OnRootsLoadStart);
    KS_SET(OnRootsLoaded);
    KS_SET(OnRootsLoadFailed);
    KS_SET(OnServerInfoStart);
    KS_SET(OnBackupInfo);
    KS_SET(OnBackupInfoFailed);
    KS_SET(OnTransactionStart);
    KS_SET(OnTransactionStarted);
    KS_SET(OnTransactionFailed);
    KS_SET(OnTerminateStart);
    KS_SET(OnTerminateDone);
    KS_SET(OnTerminateFailed);
    KS_SET(OnWatchDogStarted);
    KS_SET(OnWatchDogStopped);
    KS_SET(OnEcho);
    KS_SET(OnNoRoot);
    KS_SET(OnHashStart);
    KS_SET(OnHashDone);
    KS_SET(OnBlockHashStart);
    KS_SET(OnBlockHashDone);
    KS_SET(OnBlockCount);
    KS_SET(OnBlockWait);
    KS_SET(OnMirrorStart);
    KS_SET(OnMirrorFileToDelete);
    KS_SET(OnMirrorEnd);
    KS_SET(OnBlockVerified);
    KS_SET(OnBlockReady);
    KS_SET(OnTransformFailed);
    KS_SET(OnRemoteListStart);
    KS_SET(OnRemoteListDone);
    KS_SET(OnRemoteListFailed);
    KS_SET(OnArchiveResetStart);
    KS_SET(OnArchiveBitReset);
    KS_SET(OnArchiveResetEnd);
    KS_SET(OnRemoteVersion);
    KS_SET(OnCommitStart);
    KS_SET(OnCommitDone);
    KS_SET(OnCommitFailed);
    KS_SET(OnRollbackStart);
    KS_SET(OnRollbackDone);
    KS_SET(OnRollbackFailed);
    KS_SET(OnSocketConnectFailed);
    KS_SET(OnFileError);
    KS_SET(OnCounter);
    KS_SET(OnQueryContinue);
#undef KS_SET
}

// ---- The command line ----

int Usage(const std::string& Problem)
{
    std::fprintf(stderr, "kshost: %s\n", Problem.c_str());
    return 64;
}

template <size_t N>
bool CopyText(char (&Field)[N], const std::string& Text)
{
    if (Text.size() >= N) {
        return false;
    }
    std::memset(Field, 0, N);
    std::memcpy(Field, Text.data(), Text.size());
    return true;
}

bool ParseInteger(const std::string& Text, int64_t& Value)
{
    if (Text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(Text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    Value = parsed;
    return true;
}

std::vector<std::string> Split(const std::string& Text, char Separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = Text.find(Separator, start);
        parts.push_back(Text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

struct TManual {
    int64_t RootID = -1;
    std::string Destination;
    std::string Base;
    std::vector<int64_t> Versions;
};

// ---- "--op create": a backup made by its owner ----

struct TCreate {
    std::string Name;
    std::vector<std::string> Roots;
    bool Multiple = true;
    bool Mirror = false;
    int64_t Options = 0;
    int64_t ReportOptions = 1;
    int64_t KeepVersions = 0;
    int64_t KeepMinutes = 0;
    std::string Compress;
    std::string Encrypt;
};

// The modules the kernel knows, by class; a backup naming another could never run.
const char* const kCompressModules[] = {"deflate", "fastdeflate", "maxdeflate"};
const char* const kEncryptModules[] = {"rijndael", "blowfish", "twofish", "serpent", "rc6", "3des", "des"};

template <size_t N>
bool KnownModule(const char* const (&Modules)[N], const std::string& Name)
{
    for (const char* module : Modules) {
        if (Name == module) {
            return true;
        }
    }
    return false;
}

template <size_t N>
std::string ModuleList(const char* const (&Modules)[N])
{
    std::string list;
    for (const char* module : Modules) {
        list += (list.empty() ? "" : ", ") + std::string(module);
    }
    return list;
}

// The library's reason for the calling thread's last failed request, with its code.
std::string FailureText(uint32_t Result)
{
    char reason[1024] = {};
    ksbGetLastFailureText(reason, sizeof reason);
    std::string text = reason[0] != '\0' ? reason : "no reason given";
    const std::string code = "(" + std::to_string(Result & 0xFFFFu) + ")";
    if (text.find(code) == std::string::npos) {
        text += " " + code;
    }
    return text;
}

// Everything is checked before the first request, so that a wrong value makes nothing.
int CheckCreate(const TCreate& Create, const std::string& Host, const std::string& User)
{
    TKsBackupStruct backup{};
    TKsRootOfBackupStruct root{};
    if (Host.empty() || User.empty()) {
        return Usage("create needs --server HOST:PORT and --user LOGIN");
    }
    if (Create.Name.empty() || Create.Name.size() >= sizeof backup.Name) {
        return Usage("create needs --name, of 1 to " + std::to_string(sizeof backup.Name - 1) + " bytes");
    }
    if (Create.Roots.empty()) {
        return Usage("create needs at least one --root FOLDER");
    }
    for (const std::string& folder : Create.Roots) {
        if (folder.empty() || folder[0] != '/' || folder.size() >= sizeof root.LocalPath) {
            return Usage("a root is an absolute path of less than " + std::to_string(sizeof root.LocalPath) +
                         " bytes: " + folder);
        }
    }
    if (Create.KeepVersions != 0 && Create.KeepMinutes != 0) {
        return Usage("--keep-versions and --keep-minutes exclude each other");
    }
    if (Create.KeepVersions < 0 || Create.KeepVersions > 0xFFFFFFFFLL || Create.KeepMinutes < 0 ||
        Create.KeepMinutes > 0xFFFFFFFFLL || Create.Options < 0 || Create.Options > 0xFFFFFFFFLL ||
        Create.ReportOptions < 0 || Create.ReportOptions > 0xFFFFFFFFLL) {
        return Usage("--options, --report-options, --keep-versions and --keep-minutes take 0 to 4294967295");
    }
    if (!Create.Compress.empty() && !KnownModule(kCompressModules, Create.Compress)) {
        return Usage("unknown compression module " + Create.Compress + " (" + ModuleList(kCompressModules) + ")");
    }
    if (!Create.Encrypt.empty() && !KnownModule(kEncryptModules, Create.Encrypt)) {
        return Usage("unknown encryption module " + Create.Encrypt + " (" + ModuleList(kEncryptModules) + ")");
    }
    return 0;
}

int CreateBackup(const TCreate& Create, const std::string& Host, int64_t Port, const std::string& NetKey,
                 const std::string& User, const std::string& Password)
{
    if (const int refused = CheckCreate(Create, Host, User); refused != 0) {
        return refused;
    }
    TKsConnectionSettings settings;
    std::memset(&settings, 0, sizeof settings);
    if (!SetRecordText(settings.Host, Host) || !SetRecordText(settings.ChannelKey, NetKey)) {
        return Usage("a value is too long");
    }
    settings.Port = static_cast<int32_t>(Port);
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, User.c_str(), Password.c_str(), -1, 0);
    int64_t session = -1;
    uint32_t result = ksbOpenSession(&settings, login, &session);
    if (result != KSB_SUCCESS) {
        std::fprintf(stderr, "kshost: the login of %s was refused: %s\n", User.c_str(), FailureText(result).c_str());
        return 2;
    }
    TKsBackupStruct backup{};
    SetRecordText(backup.Name, Create.Name);
    backup.Multiple = Create.Multiple;
    backup.Mirror = Create.Mirror;
    backup.Options = static_cast<uint32_t>(Create.Options);
    backup.ReportOptions = static_cast<uint32_t>(Create.ReportOptions);
    backup.TTLTimes = static_cast<uint32_t>(Create.KeepVersions);
    backup.TTLMinutes = static_cast<uint32_t>(Create.KeepMinutes);
    int64_t backupID = -1;
    std::vector<std::pair<int64_t, std::string>> roots;
    std::string failure;
    result = MakeOwnedBackup(settings, session, backup, backupID);
    if (result != KSB_SUCCESS) {
        failure = "the backup " + Create.Name + " was refused: " + FailureText(result);
    }
    for (size_t index = 0; failure.empty() && index < Create.Roots.size(); ++index) {
        int64_t rootID = -1;
        result = MakeBackupRoot(settings, session, backupID, Create.Roots[index], false, rootID);
        if (result != KSB_SUCCESS) {
            failure = "the root " + Create.Roots[index] + " was refused: " + FailureText(result);
        }
        roots.emplace_back(rootID, Create.Roots[index]);
    }
    const std::pair<uint8_t, const std::string*> modules[] = {{kValidatorCompression, &Create.Compress},
                                                              {kValidatorEncryption, &Create.Encrypt}};
    for (const auto& [kind, module] : modules) {
        int64_t validatorID = -1;
        if (failure.empty() && !module->empty()) {
            result = MakeBackupValidator(settings, session, backupID, -1, kind, *module, false, validatorID);
            if (result != KSB_SUCCESS) {
                failure = "the module " + *module + " was refused: " + FailureText(result);
            }
        }
    }
    if (!failure.empty() && backupID > 0) {
        // A backup without all its parts would back up something else than asked.
        const uint32_t deleted = ksbDeleteBackup(settings, backupID, session);
        if (deleted != KSB_SUCCESS) {
            failure += "; the backup " + std::to_string(backupID) +
                       " made meanwhile could not be deleted: " + FailureText(deleted);
        }
    }
    ksbCloseSession(settings, session);
    ksbGracefullyDisconnectSockets(settings, session);
    if (!failure.empty()) {
        std::fprintf(stderr, "kshost: %s\n", failure.c_str());
        return 2;
    }
    std::printf("BackupID %" PRId64 "\n", backupID);
    for (const auto& [rootID, folder] : roots) {
        std::printf("RootID %" PRId64 " %s\n", rootID, folder.c_str());
    }
    std::fflush(stdout);
    return 0;
}

// ---- A restore of the roots writes only where it was told ----

struct TListedRoot {
    int64_t ID = -1;
    std::string Folder;
};

enum class TListing {
    Listed,
    // The server refused the login or the list: the kernel, asking the same in its own session,
    // is refused the same and writes nothing.
    Refused,
    // No answer (no connection, or no place on a server at its connection limit): the kernel may
    // get one later and then restores every root it was given no option for.
    Unanswered,
};

void* KSB_CALL ListAlloc(int32_t Size)
{
    return std::calloc(static_cast<size_t>(Size > 0 ? Size : 1), 1);
}

void KSB_CALL ListFree(void* P)
{
    std::free(P);
}

TListing Unanswered(uint32_t Result)
{
    const uint32_t code = Result & 0xFFFFu;
    return code >= 1000 || code == 529 ? TListing::Unanswered : TListing::Refused;
}

// The roots of BackupID, read as the kernel reads them, in a session of the user's own that
// opens no operation (it leaves no run in the history).
TListing ListBackupRoots(TKsConnectionSettings Settings, const std::string& User, const std::string& Password,
                         int64_t BackupID, std::vector<TListedRoot>& Roots, std::string& Reason)
{
    Roots.clear();
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, User.c_str(), Password.c_str(), -1, 0);
    int64_t session = -1;
    uint32_t result = ksbOpenSession(&Settings, login, &session);
    if (result != KSB_SUCCESS) {
        Reason = "the login of " + User + " failed: " + FailureText(result);
        return Unanswered(result);
    }
    TKsRootOfBackupStruct* items = nullptr;
    int32_t count = 0;
    result = ksbGetRootsListForBackup(Settings, {&ListAlloc, nullptr, &ListFree}, BackupID, &items, &count, session);
    if (result != KSB_SUCCESS) {
        Reason = "the list of the roots of backup " + std::to_string(BackupID) + " was refused: " + FailureText(result);
    }
    for (int32_t index = 0; result == KSB_SUCCESS && items != nullptr && index < count; ++index) {
        Roots.push_back({items[index].ID, std::string(items[index].LocalPath,
                                                      ::strnlen(items[index].LocalPath, sizeof items[index].LocalPath))});
    }
    ListFree(items);
    ksbCloseSession(Settings, session);
    ksbGracefullyDisconnectSockets(Settings, session);
    return result == KSB_SUCCESS ? TListing::Listed : Unanswered(result);
}

} // namespace

int main(int argc, char** argv)
{
    bool haveOperation = false;
    int64_t operation = 0;
    std::string host;
    int64_t port = 0;
    std::string netKey, user, password, passPhrase, profileID, eventsPath, restorePassPhrase;
    int64_t backupID = -1;
    std::vector<std::pair<int64_t, std::string>> targets;
    std::vector<int64_t> inPlace;
    bool haveMatch = false;
    bool onlyMatching = false;
    std::string patterns;
    int64_t restoreFlags = 12;
    bool overwrite = false;
    bool haveAsOf = false;
    int64_t asOf = 0;
    std::vector<TManual> manuals;
    bool alerts = true;
    bool callbacks = true;
    bool records = true;
    int64_t blockHash = -1;
    int64_t limitWait = -1;
    int64_t replyWait = -1;
    int64_t senders = 0;
    bool creating = false;
    TCreate create;

    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        auto value = [&](std::string& Out) {
            if (index + 1 >= argc) {
                return false;
            }
            Out = argv[++index];
            return true;
        };
        std::string text;
        if (option == "--no-alerts") {
            alerts = false;
        } else if (option == "--no-callbacks") {
            callbacks = false;
        } else if (option == "--no-records") {
            records = false;
        } else if (option == "--overwrite") {
            overwrite = true;
        } else if (!value(text)) {
            return Usage("unknown option or missing value: " + option);
        } else if (option == "--op" && text == "create") {
            creating = true;
        } else if (option == "--op") {
            static const char* const kNames[] = {"backup", "restore", "manual", "clear", "delete"};
            haveOperation = false;
            for (int64_t code = 0; code < 5; ++code) {
                if (text == kNames[code]) {
                    operation = code;
                    haveOperation = true;
                }
            }
            if (!haveOperation) {
                return Usage("unknown operation: " + text);
            }
        } else if (option == "--operation") {
            if (!ParseInteger(text, operation)) {
                return Usage("bad operation: " + text);
            }
            haveOperation = true;
        } else if (option == "--server") {
            const size_t colon = text.rfind(':');
            if (colon == std::string::npos || !ParseInteger(text.substr(colon + 1), port) || port <= 0 ||
                port > 65535) {
                return Usage("bad server, HOST:PORT expected: " + text);
            }
            host = text.substr(0, colon);
        } else if (option == "--netkey") {
            netKey = text;
        } else if (option == "--user") {
            user = text;
        } else if (option == "--password") {
            password = text;
        } else if (option == "--passphrase") {
            passPhrase = text;
        } else if (option == "--backup-id") {
            if (!ParseInteger(text, backupID)) {
                return Usage("bad backup id: " + text);
            }
        } else if (option == "--target") {
            const size_t colon = text.find(':');
            int64_t root = -1;
            if (colon == std::string::npos || !ParseInteger(text.substr(0, colon), root)) {
                return Usage("bad target, ROOTID:DIR expected: " + text);
            }
            targets.emplace_back(root, text.substr(colon + 1));
        } else if (option == "--in-place") {
            int64_t root = -1;
            if (!ParseInteger(text, root)) {
                return Usage("bad root id for --in-place: " + text);
            }
            inPlace.push_back(root);
        } else if (option == "--match" || option == "--skip") {
            haveMatch = true;
            onlyMatching = option == "--match";
            patterns = text;
        } else if (option == "--restore-flags") {
            if (!ParseInteger(text, restoreFlags)) {
                return Usage("bad restore flags: " + text);
            }
        } else if (option == "--restore-passphrase") {
            restorePassPhrase = text;
        } else if (option == "--as-of") {
            if (!ParseInteger(text, asOf)) {
                return Usage("bad date: " + text);
            }
            haveAsOf = true;
        } else if (option == "--manual") {
            const std::vector<std::string> parts = Split(text, ':');
            TManual manual;
            if (parts.size() != 4 || !ParseInteger(parts[0], manual.RootID)) {
                return Usage("bad manual item, ROOTID:DEST:BASE:VID[,VID...] expected: " + text);
            }
            manual.Destination = parts[1];
            manual.Base = parts[2];
            for (const std::string& version : Split(parts[3], ',')) {
                int64_t id = 0;
                if (!ParseInteger(version, id)) {
                    return Usage("bad version id: " + version);
                }
                manual.Versions.push_back(id);
            }
            manuals.push_back(std::move(manual));
        } else if (option == "--events") {
            eventsPath = text;
        } else if (option == "--cancel-after") {
            if (!ParseInteger(text, GCancelAfter) || GCancelAfter < 0) {
                return Usage("bad poll count: " + text);
            }
        } else if (option == "--cancel-on-file") {
            GCancelFile = text;
        } else if (option == "--profile-id") {
            profileID = text;
        } else if (option == "--block-hash") {
            if (text != "0" && text != "1") {
                return Usage("--block-hash takes 0 or 1");
            }
            blockHash = text == "1" ? 1 : 0;
        } else if (option == "--senders") {
            if (!ParseInteger(text, senders) || senders < 1 || senders > 255) {
                return Usage("--senders takes 1 to 255");
            }
        } else if (option == "--stop-at") {
            const size_t colon = text.rfind(':');
            if (colon == std::string::npos || colon == 0 ||
                !ParseInteger(text.substr(colon + 1), GStopAt) || GStopAt < 1) {
                return Usage("--stop-at takes SLOT:N");
            }
            GStopSlot = text.substr(0, colon);
        } else if (option == "--reply-wait") {
            if (!ParseInteger(text, replyWait) || replyWait < 0 || replyWait > 255) {
                return Usage("--reply-wait takes 0 to 255 seconds");
            }
        } else if (option == "--limit-wait") {
            if (!ParseInteger(text, limitWait) || limitWait < 0 || limitWait > 86400) {
                return Usage("bad wait in seconds: " + text);
            }
        } else if (option == "--name") {
            create.Name = text;
        } else if (option == "--root") {
            create.Roots.push_back(text);
        } else if (option == "--multiple" || option == "--mirror") {
            if (text != "0" && text != "1") {
                return Usage(option + " takes 0 or 1");
            }
            (option == "--multiple" ? create.Multiple : create.Mirror) = text == "1";
        } else if (option == "--options" || option == "--report-options" || option == "--keep-versions" ||
                   option == "--keep-minutes") {
            int64_t& field = option == "--options"          ? create.Options
                             : option == "--report-options" ? create.ReportOptions
                             : option == "--keep-versions"  ? create.KeepVersions
                                                            : create.KeepMinutes;
            if (!ParseInteger(text, field)) {
                return Usage("bad number for " + option + ": " + text);
            }
        } else if (option == "--compress") {
            create.Compress = text;
        } else if (option == "--encrypt") {
            create.Encrypt = text;
        } else {
            return Usage("unknown option: " + option);
        }
    }
    if (password.empty()) {
        // Out of the command line, which every local user can read.
        if (const char* fromEnvironment = std::getenv("KSHOST_PASSWORD"); fromEnvironment != nullptr) {
            password = fromEnvironment;
        }
    }
    if (creating) {
        return CreateBackup(create, host, port, netKey, user, password);
    }
    if (!haveOperation) {
        return Usage("--op or --operation is required");
    }

    void* library = ::dlopen(KS_AGENTCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "kshost: %s\n", ::dlerror());
        return 65;
    }
    auto initialize = reinterpret_cast<TInitialize>(::dlsym(library, "ksbInitialize"));
    auto execute = reinterpret_cast<TExecute>(::dlsym(library, "ksbExecute"));
    if (initialize == nullptr || execute == nullptr) {
        std::fprintf(stderr, "kshost: the kernel lacks ksbInitialize or ksbExecute\n");
        return 65;
    }

    if (!eventsPath.empty()) {
        GEvents = std::fopen(eventsPath.c_str(), "w");
        if (GEvents == nullptr) {
            std::fprintf(stderr, "kshost: cannot write %s\n", eventsPath.c_str());
            return 64;
        }
    }

    TKsExecuteParams params;
    initialize(&params);
    params.Operation = static_cast<int32_t>(operation);
    params.BackupID = backupID;
    if (blockHash >= 0) {
        params.LocalSettings.BlockHashCheck = static_cast<uint8_t>(blockHash);
    }
    if (senders > 0) {
        params.LocalSettings.SenderThreads = static_cast<uint8_t>(senders);
    }
    if (replyWait >= 0) {
        params.LocalSettings.ReplyWaitSeconds = static_cast<uint8_t>(replyWait);
    }
    if (limitWait >= 0) {
        params.LocalSettings.LimitWaitSeconds = static_cast<uint32_t>(limitWait);
    }
    if (!CopyText(params.UserProfileID, profileID)) {
        return Usage("profile id too long");
    }
    if (!alerts) {
        params.ExecFlags |= 2;
    }

    // The host's own records: the user and the server.
    TKsUserSettings userSettings;
    std::memset(&userSettings, 0, sizeof userSettings);
    TKsConnectionSettings serverSettings;
    std::memset(&serverSettings, 0, sizeof serverSettings);
    const char* tmp = std::getenv("TMPDIR");
    if (!CopyText(userSettings.UserName, user) || !CopyText(userSettings.Password, password) ||
        !CopyText(userSettings.PassPhrase, passPhrase) ||
        !CopyText(userSettings.WorkFolder, std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")) ||
        !CopyText(userSettings.AlertName, "kshost") || !CopyText(serverSettings.Host, host) ||
        !CopyText(serverSettings.ChannelKey, netKey)) {
        return Usage("a value is too long");
    }
    serverSettings.Port = static_cast<int32_t>(port);
    if (records) {
        params.UserSettings = &userSettings;
        params.ServerSettings = &serverSettings;
    }

    // Operation 1: one option per --target and per --in-place, and one that leaves out each
    // other root of the backup.
    std::vector<TKsRestoreRootOption> options;
    if (operation == 1) {
        if (targets.empty() && inPlace.empty()) {
            return Usage("a restore names each root it writes: --target ROOTID:FOLDER restores a root into FOLDER, "
                         "--in-place ROOTID into its own folder, over the files there");
        }
        std::vector<TListedRoot> roots;
        std::string reason;
        const TListing listing = ListBackupRoots(serverSettings, user, password, backupID, roots, reason);
        if (listing == TListing::Unanswered) {
            std::fprintf(stderr, "kshost: %s: nothing was restored, since the roots not named could not be left out\n",
                         reason.c_str());
            return 2;
        }
        const auto named = [&](int64_t Root) {
            return std::find(inPlace.begin(), inPlace.end(), Root) != inPlace.end() ||
                   std::find_if(targets.begin(), targets.end(), [Root](const auto& T) { return T.first == Root; }) !=
                       targets.end();
        };
        const auto listed = [&](int64_t Root) {
            return std::find_if(roots.begin(), roots.end(), [Root](const TListedRoot& R) { return R.ID == Root; }) !=
                   roots.end();
        };
        std::vector<int64_t> unknown;
        for (const auto& [root, folder] : targets) {
            unknown.push_back(root);
        }
        unknown.insert(unknown.end(), inPlace.begin(), inPlace.end());
        for (const int64_t root : unknown) {
            if (listing == TListing::Listed && !listed(root)) {
                std::string list;
                for (const TListedRoot& known : roots) {
                    list += (list.empty() ? "" : ", ") + std::to_string(known.ID) + " " + known.Folder;
                }
                return Usage("backup " + std::to_string(backupID) + " has no root " + std::to_string(root) +
                             " (its roots: " + (list.empty() ? "none" : list) + ")");
            }
        }
        const auto add = [&](int64_t Root, bool Restore, const std::string& Folder) {
            TKsRestoreRootOption& option = options.emplace_back();
            std::memset(&option, 0, sizeof option);
            option.RootID = Root;
            option.Restore = Restore ? 1 : 0;
            option.OnlyMatching = haveMatch && onlyMatching ? 1 : 0;
            return CopyText(option.TargetPath, Folder) &&
                   CopyText(option.PatternList, haveMatch ? patterns : std::string());
        };
        std::vector<std::string> destinations;
        for (const auto& [root, folder] : targets) {
            if (!add(root, true, folder)) {
                return Usage("a target or a pattern list is too long");
            }
            destinations.push_back(folder);
        }
        for (const int64_t root : inPlace) {
            // An empty target: the root's own folder, as the kernel reads it.
            if (!add(root, true, std::string())) {
                return Usage("a pattern list is too long");
            }
            for (const TListedRoot& known : roots) {
                if (known.ID == root) {
                    destinations.push_back(known.Folder);
                }
            }
        }
        for (const TListedRoot& root : roots) {
            if (!named(root.ID)) {
                add(root.ID, false, std::string());
                std::printf("kshost: root %" PRId64 " (%s) left out: --target %" PRId64
                            ":FOLDER restores it into FOLDER, --in-place %" PRId64 " into its own folder\n",
                            root.ID, root.Folder.c_str(), root.ID, root.ID);
            }
        }
        std::fflush(stdout);
        for (const std::string& folder : destinations) {
            const std::string slashed = folder.ends_with('/') ? folder : folder + "/";
            GTargetTexts.push_back(Quoted(slashed.c_str()));
            GTargetTexts.push_back(Quoted(folder.c_str()));
        }
    }
    params.RestoreRootOptionCount = static_cast<int32_t>(options.size());
    params.RestoreRootOptions = options.empty() ? nullptr : options.data();
    params.RestoreAttributeFlags = static_cast<int32_t>(restoreFlags);
    params.RestoreOverwrite = overwrite ? 1 : 0;
    if (haveAsOf) {
        params.RestoreAsOf = 1;
        params.RestoreAsOfDate = asOf;
    }
    if (!restorePassPhrase.empty()) {
        params.UseRestorePassPhrase = 1;
        if (restorePassPhrase.size() > sizeof params.RestorePassPhrase) {
            return Usage("restore pass phrase too long");
        }
        std::memcpy(params.RestorePassPhrase, restorePassPhrase.data(), restorePassPhrase.size());
    }

    // Operation 2: one item per --manual.
    std::vector<TKsManualRestoreItem> items(manuals.size());
    for (size_t index = 0; index < manuals.size(); ++index) {
        TKsManualRestoreItem& item = items[index];
        std::memset(&item, 0, sizeof item);
        if (!CopyText(item.Path, manuals[index].Destination) || !CopyText(item.BasePath, manuals[index].Base)) {
            return Usage("a manual path is too long");
        }
        item.RootID = manuals[index].RootID;
        item.Count = static_cast<int32_t>(manuals[index].Versions.size());
        item.VersionIDs = manuals[index].Versions.data();
    }
    params.ManualItemCount = static_cast<int32_t>(items.size());
    params.ManualItems = items.empty() ? nullptr : items.data();

    if (callbacks) {
        SetCallbacks(params);
    }

    const int32_t result = execute(&params);
    std::printf("ksbExecute %d\n", result);
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        if (result != 0 && !GRunFailure.empty()) {
            // A person running kshost by hand reads why without the events file.
            std::printf("kshost: %s\n", GRunFailure.c_str());
        }
    }
    if (callbacks && haveMatch && onlyMatching && operation == 1 && GRestoreFileEvents.load() == 0) {
        // Said apart from the result, which is the kernel's: a run that restored nothing since
        // nothing matched has completed all the same.
        std::printf("kshost: no file matched --match \"%s\": nothing was restored (each pattern is matched "
                    "against the whole path below the root: \"*ssl.h\" matches ssl.h in any folder)\n",
                    patterns.c_str());
    }
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> guard(GEventsLock);
        if (GEvents != nullptr) {
            std::fclose(GEvents);
            GEvents = nullptr;
        }
    }
    return result;
}
