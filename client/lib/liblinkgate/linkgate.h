#pragma once
// linkgate: the gateway library. Each export runs one request (the session functions one or
// a few) against the backup server over the line protocol, on a pooled connection of the
// caller's session, and reports the outcome as a 32-bit result code:
//
//   bit 31      1 = success (a success is KSB_SUCCESS)
//   bits 16-30  always 0
//   bits 0-15   0 on success; on failure a local code below or the status code of the
//               server's Error reply
//
// Boundary conventions: records are byte-packed and little-endian; identifiers and session
// ids are signed 64-bit, -1 for none; dates are signed 64-bit seconds since 1970-01-01 00:00
// of the local clock; strings passed in are NUL-terminated single-byte texts (a null pointer
// is an empty text); texts returned inside records are NUL-terminated and cut to their array
// length less one; a Boolean is one byte, any non-zero byte true. No exception leaves an
// export. Every export may be called from several threads at once.

#include <stddef.h>
#include <stdint.h>

#include "ksSessionRecords.h" // TKsOpenSessionSettings, TKsOpenSessionResult, TKsServerPublicInfos

// The calling convention of the exports: the platform's C convention.
#define KSB_CALL

// The success result: bit 31 set, code 0. Any result with bit 31 set is a success.
#define KSB_SUCCESS 0x80000000u

// Local result codes.
#define KSB_NO_CONNECTION 1000u     // no connected pooled socket could be obtained
#define KSB_EXCHANGE_FAILED 1001u   // any other failure of the exchange
#define KSB_NIL_ARGUMENT 1002u      // a required pointer argument is null
#define KSB_ALLOCATION_FAILED 1003u // the caller's allocator answered null for a non-empty list
#define KSB_NO_LOCAL_FILE 1004u     // the local file to upload does not exist

// Bits of TKsConnectionSettings.Flags.
#define KSB_FLAG_CONNECT_FAILED 0x00000001u // the last connection attempt through the record failed
#define KSB_FLAG_ALLOW_REDIRECT 0x00000002u // the open exports may follow a server's redirection
// A request the server refuses for a connection limit, or a login it refuses for a session
// limit, fails at once with the refusal (its code, its text by ksbGetLastFailureText) instead
// of being made again for about 30 s: the caller waits for room itself (the kernel's runs).
#define KSB_FLAG_CALLER_WAITS_FOR_ROOM 0x00000004u

#pragma pack(push, 1)

// The server to reach and how; first argument of every export but the session-opening ones.
// The profile bytes belong to the caller and the profile store; this library never reads or
// writes them.
struct TKsConnectionSettings {
    uint8_t Profile0[834];
    char Host[128]; // host name or address, at most 127 characters
    int32_t Port;
    char RedirectHost[128]; // replaces Host when not empty; written by the open exports
    int32_t RedirectPort;
    char ChannelKey[1024]; // key of the channel cipher; empty: a plain connection
    uint8_t Profile1[64];
    uint32_t Flags; // KSB_FLAG_...; other bits are kept as they are
    uint8_t Profile2[255];
};
static_assert(sizeof(TKsConnectionSettings) == 2445);
static_assert(offsetof(TKsConnectionSettings, Host) == 834);
static_assert(offsetof(TKsConnectionSettings, Port) == 962);
static_assert(offsetof(TKsConnectionSettings, RedirectHost) == 966);
static_assert(offsetof(TKsConnectionSettings, RedirectPort) == 1094);
static_assert(offsetof(TKsConnectionSettings, ChannelKey) == 1098);
static_assert(offsetof(TKsConnectionSettings, Profile1) == 2122);
static_assert(offsetof(TKsConnectionSettings, Flags) == 2186);
static_assert(offsetof(TKsConnectionSettings, Profile2) == 2190);

#pragma pack(pop)

// The caller's memory callbacks of the list exports (TKsSharedMallocFunctions), and the records
// the exports return and take (users, groups, storage accounts, backups, roots, files and
// versions, validators, filters, programs, events, statistics and requests): fixed, byte-packed
// layouts, their sizes and offsets asserted.
#include "ksGatewayRecords.h"

#pragma pack(push, 1)

// What ksbClearQuotasForUser cleared.
struct TKsClearedQuotasStruct {
    int64_t Amount; // bytes
    int64_t VersionsCount;
};
static_assert(sizeof(struct TKsClearedQuotasStruct) == 16, "TKsClearedQuotasStruct");
static_assert(offsetof(struct TKsClearedQuotasStruct, Amount) == 0, "Amount");
static_assert(offsetof(struct TKsClearedQuotasStruct, VersionsCount) == 8, "VersionsCount");

// Where a backup is stored, as the server's shell sees it.
struct TKsBackupStorageInfosStruct {
    char ShellLocation[255];
};
static_assert(sizeof(struct TKsBackupStorageInfosStruct) == 255, "TKsBackupStorageInfosStruct");
static_assert(offsetof(struct TKsBackupStorageInfosStruct, ShellLocation) == 0, "ShellLocation");

// How ksbImportBackup imports: Options bit 0 uploads the first file, bit 1 the second (the
// whole value goes to the server too); NewAccessStrKeys runs to its first NUL or the whole
// array; AutoLink and ReadOnly are Boolean bytes. Bytes 1 to 33 are not read.
struct TKsImportBackupOptions {
    uint8_t AutoLink;
    uint8_t Reserved[33];
    char NewAccessStrKeys[512];
    uint8_t ReadOnly;
    uint32_t Options;
};
static_assert(sizeof(struct TKsImportBackupOptions) == 551, "TKsImportBackupOptions");
static_assert(offsetof(struct TKsImportBackupOptions, AutoLink) == 0, "AutoLink");
static_assert(offsetof(struct TKsImportBackupOptions, Reserved) == 1, "Reserved");
static_assert(offsetof(struct TKsImportBackupOptions, NewAccessStrKeys) == 34, "NewAccessStrKeys");
static_assert(offsetof(struct TKsImportBackupOptions, ReadOnly) == 546, "ReadOnly");
static_assert(offsetof(struct TKsImportBackupOptions, Options) == 547, "Options");

#define KSB_IMPORT_FIRST_FILE 0x00000001u  // TKsImportBackupOptions.Options: upload FirstFile
#define KSB_IMPORT_SECOND_FILE 0x00000002u // TKsImportBackupOptions.Options: upload SecondFile

#pragma pack(pop)

#ifdef __cplusplus
extern "C" {
#endif

// ---- Session functions --------------------------------------------------------------------

// Fills the 851 bytes of *Request: zeros, the user agent, UserName (254 characters at most),
// the hash text of Password, SessionBID, Options and the local clock. When SessionBID is not
// -1 and the local backup settings name report recipients, they are copied (63 characters)
// and bit 0x10 of Options is set. No network. A null Request does nothing.
void KSB_CALL ksbInitOpenSessionSettings(TKsOpenSessionSettings* Request, const char* UserName, const char* Password,
                                         int64_t SessionBID, int32_t Options);

// Opens a session: connects (one attempt) to *Settings' server (its redirect pair once a
// redirection was followed), sends the request and writes the new session id into *SessionID
// (when not null). Leaves in *Settings the redirect pair of the server that opened the
// session (empty when none) and Flags bit 0 (set when the connection failed); pass that
// record to the session's later requests. Redirections are followed, at most 15, only when
// Flags has KSB_FLAG_ALLOW_REDIRECT; otherwise a redirection ends the open with 1001. A null
// Settings returns 1002.
uint32_t KSB_CALL ksbOpenSession(TKsConnectionSettings* Settings, TKsOpenSessionSettings Request, int64_t* SessionID);

// The same open, its outcome in *Result: Success 1 or 0, the server's answer, and ErrorCode
// (0 on success and when no connection could be made, else the server's code or 1001). A
// null Result or Settings does nothing.
void KSB_CALL ksbOpenSessionEx(TKsOpenSessionResult* Result, TKsConnectionSettings* Settings,
                               TKsOpenSessionSettings Request);

// Keeps the session alive on the server; call it periodically.
uint32_t KSB_CALL ksbWatchDog(TKsConnectionSettings Settings, int64_t Session);

// Ends the session on the server; the socket that carried the close is disconnected.
uint32_t KSB_CALL ksbCloseSession(TKsConnectionSettings Settings, int64_t Session);

// Probes the server without a session: 0x80000000 when it acknowledges, plain 0 when it
// answers anything else or nothing readable, 1000 when it cannot be reached.
uint32_t KSB_CALL ksbTestConnection(TKsConnectionSettings Settings);

// The server's public flags (bit 0: never configured), clock and start date, without a
// session. A null Info fails with 1001 after the exchange.
uint32_t KSB_CALL ksbGetServerPublicInformation(TKsConnectionSettings Settings, TKsServerPublicInfos* Info);

// Disconnects the free pooled sockets of the session on that server (nothing is sent) and
// returns how many; a socket lent to a request at that moment is left alone.
uint32_t KSB_CALL ksbGracefullyDisconnectSockets(TKsConnectionSettings Settings, int64_t Session);

// Breaks the requests that the thread ThreadID (the system's thread id, gettid) is making at
// this moment: each connection lent to one of them is shut down, so that its wait on the
// server ends at once and the request fails (1001); the connection is closed as it goes back
// to the pool, and the session's next request connects anew. A request still connecting is
// not reached (it ends within the connect time-out), nor one the thread starts afterwards:
// a caller that gives up on a thread calls it again until the thread is done. Returns how
// many connections it shut down. Any thread may call it at any time, for a thread other
// than itself (the thread that shows a wait and gives up on it).
uint32_t KSB_CALL ksbAbortThreadRequests(int64_t ThreadID);

// Why the calling thread's last request failed, as a text: the system's reason when no
// connection could be made ("Socket error # 111 (connect): Connection refused"), the server's
// text of its Error reply, or what ended the exchange; empty after a request that succeeded.
// A request refused for its arguments before any exchange (1002 to 1004) leaves it as it was.
// Copied into Buffer, NUL-terminated and cut to Size - 1 characters (nothing is written when
// Buffer is null or Size is not above 0); returns the whole text's length. Each thread has
// its own: read it on the thread that made the request, before its next request. The library
// keeps at most 1023 characters of it.
uint32_t KSB_CALL ksbGetLastFailureText(char* Buffer, int32_t Size);

// ---- Administration functions --------------------------------------------------------------
// The pattern of every request: the settings by value, the session's pooled connection, the
// result code. Single records and values are copied out only on success; a null out pointer
// fails with 1001 after the exchange. Update exports refuse a null record or NewID with 1002
// before anything is sent, and on success write the object's id through NewID and into the
// record's first eight bytes. List exports refuse null Items, Count or SharedMallocAlloc with
// 1002; on success they call SharedMallocAlloc once with count times element size (0 for an
// empty list, where a null answer is fine), copy the elements in reply order and set *Count;
// a null block for a non-empty list, or a list above 2^31-1 bytes (no call then), gives 1003
// with *Items null and *Count 0. On other failures *Count is 0 and *Items untouched.

// Acknowledged: a new server state (running, maintenance, stop once the users are gone).
uint32_t KSB_CALL ksbChangeServerState(TKsConnectionSettings Settings, int64_t Session, int32_t NewState);
// The server's current state into *State.
uint32_t KSB_CALL ksbGetServerState(TKsConnectionSettings Settings, int64_t Session, int32_t* State);
// Acknowledged: cancels a pending stop or maintenance.
uint32_t KSB_CALL ksbCancelDisabling(TKsConnectionSettings Settings, int64_t Session);
uint32_t KSB_CALL ksbGetServerStats(TKsConnectionSettings Settings, struct TKsServerStatsStruct* Stats,
                                    int64_t Session);
uint32_t KSB_CALL ksbExecuteServerAction(TKsConnectionSettings Settings, int32_t ActionCode, int64_t Session);
uint32_t KSB_CALL ksbClearServerLog(TKsConnectionSettings Settings, uint8_t LogID, int64_t Session);

uint32_t KSB_CALL ksbGetStorageAccountsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                            struct TKsStorageAccountStruct** Items, int32_t* Count, int64_t Session);
uint32_t KSB_CALL ksbGetStorageAccountInformation(TKsConnectionSettings Settings, int64_t AccountID,
                                                  struct TKsStorageAccountStruct* Account, int64_t Session);
uint32_t KSB_CALL ksbGetAccountStats(TKsConnectionSettings Settings, int64_t AccountID,
                                     struct TKsAccountStatsStruct* Stats, int64_t Session);
uint32_t KSB_CALL ksbUpdateStorageAccount(TKsConnectionSettings Settings, struct TKsStorageAccountStruct* Account,
                                          int64_t* NewID, int64_t Session);
uint32_t KSB_CALL ksbDeleteStorageAccount(TKsConnectionSettings Settings, int64_t AccountID, int64_t Session);

uint32_t KSB_CALL ksbGetGroupsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                   struct TKsGroupStruct** Items, int32_t* Count, int64_t Session);
// The group id follows the list pointers.
uint32_t KSB_CALL ksbGetUsersListForGroup(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                          struct TKsUserStruct** Items, int32_t* Count, int64_t GroupID,
                                          int64_t Session);
uint32_t KSB_CALL ksbGetGroupInformation(TKsConnectionSettings Settings, int64_t GroupID, struct TKsGroupStruct* Group,
                                         int64_t Session);
uint32_t KSB_CALL ksbUpdateGroup(TKsConnectionSettings Settings, struct TKsGroupStruct* Group, int64_t* NewID,
                                 int64_t Session);
uint32_t KSB_CALL ksbDeleteGroup(TKsConnectionSettings Settings, int64_t GroupID, int64_t Session);
uint32_t KSB_CALL ksbDeleteUser(TKsConnectionSettings Settings, int64_t UserID, int64_t Session);

// The stored versions of a backup that its storage no longer holds, from every packet of the
// reply in arrival order.
uint32_t KSB_CALL ksbCheckBackupFilesAvaibility(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                int64_t BackupID, struct TKsUnavailableStoredVersionStruct** Items,
                                                int32_t* Count, int64_t Session);

// Update: the user's id through NewID and into the record; the server's note that the change
// waits for the user to disconnect is read, not passed on.
uint32_t KSB_CALL ksbUpdateUser(TKsConnectionSettings Settings, struct TKsUserStruct* User, int64_t* NewID,
                                int64_t Session);
// What was cleared into *Cleared; a null Cleared gives 1002 before anything is sent.
// ForcePurge is a Boolean byte.
uint32_t KSB_CALL ksbClearQuotasForUser(TKsConnectionSettings Settings, struct TKsClearedQuotasStruct* Cleared,
                                        uint8_t ForcePurge, int64_t UserID, int64_t Session);

uint32_t KSB_CALL ksbGetUsersAssociatedForBackup(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                 struct TKsUserBackupAssociationStruct** Items, int32_t* Count,
                                                 int64_t BackupID, int64_t Session);
uint32_t KSB_CALL ksbUpdateUserBackupAssociation(TKsConnectionSettings Settings,
                                                 struct TKsUserBackupAssociationStruct* Assoc, int64_t* NewID,
                                                 int64_t Session);
uint32_t KSB_CALL ksbDeleteUserBackupAssociation(TKsConnectionSettings Settings, int64_t AssocID, int64_t Session);

// The new event's id through NewEventID and into the record's first eight bytes.
uint32_t KSB_CALL ksbRegisterPendingEvent(TKsConnectionSettings Settings, struct TKsPendingEventStruct* Event,
                                          int64_t Session, int64_t* NewEventID);
uint32_t KSB_CALL ksbUnregisterPendingEvent(TKsConnectionSettings Settings, int64_t EventID, int64_t UserID,
                                            int64_t Session);

uint32_t KSB_CALL ksbGetFullBackupsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                        struct TKsBackupStruct** Items, int32_t* Count, int64_t Session);
uint32_t KSB_CALL ksbGetRootsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                  struct TKsRootOfBackupStruct** Items, int32_t* Count, int64_t Session);
uint32_t KSB_CALL ksbGetBackupProgramsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                           int64_t BackupID, struct TKsBackupProgramStruct** Items, int32_t* Count,
                                           int64_t Session);
uint32_t KSB_CALL ksbDeleteBackupProgram(TKsConnectionSettings Settings, int64_t ProgramID, int64_t Session);

// Asks the server to send its log lines to Host:Port (a null Host is an empty text).
uint32_t KSB_CALL ksbRegisterObserver(TKsConnectionSettings Settings, const char* Host, int32_t Port, int64_t Session);

// Acknowledged: the catalog database is backed up to, or restored from, a file on the server.
uint32_t KSB_CALL ksbBackupDatabase(TKsConnectionSettings Settings, struct TKsDatabaseBackupRequest Request,
                                    int64_t Session);
uint32_t KSB_CALL ksbRestoreDatabase(TKsConnectionSettings Settings, struct TKsDatabaseRestoreRequest Request,
                                     int64_t Session);
// Acknowledged: the server tries the object (its mail sender, for instance).
uint32_t KSB_CALL ksbTestServerObject(TKsConnectionSettings Settings, struct TKsServerObjectTest Test, int64_t Session);
uint32_t KSB_CALL ksbGetBackupStorageInformation(TKsConnectionSettings Settings, int64_t BackupID,
                                                 struct TKsBackupStorageInfosStruct* Info, int64_t Session);

// ---- Whole files to and from the server ------------------------------------------------------
// Downloads: the local file is prepared before the query is sent, as a temporary file in its
// folder with mode 0600; when that cannot be done nothing is sent and the result is 1001. The
// temporary file replaces FileName only when every announced byte arrived; a size line that
// is not a number, a transfer cut short or a local write error gives 1001 with FileName as it
// was. A size of 0 is a complete, empty file. A null FileName is an empty name.

// Uploads the server configuration FileName: 1004 without connecting when it does not exist,
// 1001 with nothing sent when it cannot be read. The server's verdict is learnt through an
// Echo sent after the file: its refusal code (500, 700) or success.
uint32_t KSB_CALL ksbSetServerConfig(TKsConnectionSettings Settings, const char* FileName, int64_t Session);
// The server configuration into FileName.
uint32_t KSB_CALL ksbGetServerConfig(TKsConnectionSettings Settings, const char* FileName, int64_t Session);
// A server log into FileName: LogID 0 the system-failure log, 1 the start-up log, 2 the main log.
uint32_t KSB_CALL ksbReadServerLog(TKsConnectionSettings Settings, const char* FileName, uint8_t LogID,
                                   int64_t Session);
// The export of a backup into FileName; Options as the server reads them.
uint32_t KSB_CALL ksbExportBackup(TKsConnectionSettings Settings, int64_t BackupID, const char* FileName,
                                  uint32_t Options, int64_t Session);
// Imports a backup: the files that Options.Options selects (KSB_IMPORT_...) are opened before
// anything is sent (1001 when one cannot be read) and streamed from the disk under one size
// line with the sum of their sizes; then the new backup's id goes through NewBackupID (null:
// 1002, nothing sent) and the server's result file into ResultFile (prepared beforehand, as a
// download).
uint32_t KSB_CALL ksbImportBackup(TKsConnectionSettings Settings, const char* FirstFile, const char* SecondFile,
                                  const char* ResultFile, int64_t ParentUserID, struct TKsImportBackupOptions Options,
                                  int64_t* NewBackupID, int64_t Session);

// ---- Client functions -----------------------------------------------------------------------
// The catalog requests of the backup kernel and the console, with the pattern of the
// administration functions above. Boolean arguments are bytes, any non-zero byte true; dates
// are seconds since 1970 of the local clock and travel unchanged.

uint32_t KSB_CALL ksbGetNetworkInformation(TKsConnectionSettings Settings, int64_t Session,
                                           struct TKsNetworkInfosStruct* Info);
// Creates (Backup->ID -1) or changes a backup; the backup's id through NewBackupID and into
// the record.
uint32_t KSB_CALL ksbUpdateBackupSettings(TKsConnectionSettings Settings, int64_t Session,
                                          struct TKsBackupStruct* Backup, int64_t UserCreatorID,
                                          uint8_t AutolinkWithCurrentUser, int64_t* NewBackupID);
uint32_t KSB_CALL ksbGetBackupsListForUser(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                           struct TKsBackupStruct** Items, int32_t* Count, int64_t UserID,
                                           int64_t Session);
uint32_t KSB_CALL ksbGetBackupInformation(TKsConnectionSettings Settings, int64_t BackupID,
                                          struct TKsBackupStruct* Backup, int64_t Session);
uint32_t KSB_CALL ksbGetBackupInformationEx(TKsConnectionSettings Settings, int64_t UserID, int64_t BackupID,
                                            struct TKsBackupExStruct* Info, int64_t Session);
uint32_t KSB_CALL ksbGetBackupFlags(TKsConnectionSettings Settings, int64_t BackupID, uint32_t* Flags, int64_t Session);
uint32_t KSB_CALL ksbSetBackupFlags(TKsConnectionSettings Settings, int64_t BackupID, uint32_t NewFlags,
                                    int64_t Session);
uint32_t KSB_CALL ksbLockBackup(TKsConnectionSettings Settings, int64_t BackupID, int64_t UserID, uint32_t Options,
                                uint8_t Lock, int64_t Session);
// Deletes a backup with its stored files; Detach deletes it from the catalog alone.
uint32_t KSB_CALL ksbDeleteBackup(TKsConnectionSettings Settings, int64_t BackupID, int64_t Session);
uint32_t KSB_CALL ksbDetachBackup(TKsConnectionSettings Settings, int64_t BackupID, int64_t Session);
uint32_t KSB_CALL ksbGetBackupVersionsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                           int64_t BackupID, struct TKsBackupVersionStruct** Items, int32_t* Count,
                                           int64_t Session);

uint32_t KSB_CALL ksbGetRootsListForBackup(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                           int64_t BackupID, struct TKsRootOfBackupStruct** Items, int32_t* Count,
                                           int64_t Session);
uint32_t KSB_CALL ksbUpdateRoot(TKsConnectionSettings Settings, struct TKsRootOfBackupStruct* Root, int64_t* NewID,
                                int64_t Session);
uint32_t KSB_CALL ksbGetRootOfBackupInformation(TKsConnectionSettings Settings, int64_t RootID,
                                                struct TKsRootOfBackupStruct* Root, int64_t Session);
// A null Stat gives 1002 before anything is sent.
uint32_t KSB_CALL ksbGetRootStats(TKsConnectionSettings Settings, int64_t RootID, struct TKsRootStatStruct* Stat,
                                  int64_t Session);
uint32_t KSB_CALL ksbDeleteBackupRoot(TKsConnectionSettings Settings, int64_t RootID, int64_t Session);

uint32_t KSB_CALL ksbGetValidatorsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem, int64_t BackupID,
                                       struct TKsValidatorStruct** Items, int32_t* Count, int64_t Session);
uint32_t KSB_CALL ksbGetValidatorFiltersList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                             int64_t ValidatorID, struct TKsValidatorFilterStruct** Items,
                                             int32_t* Count, int64_t Session);
uint32_t KSB_CALL ksbUpdateValidator(TKsConnectionSettings Settings, struct TKsValidatorStruct* Validator,
                                     int64_t* NewID, int64_t Session);
uint32_t KSB_CALL ksbUpdateFilter(TKsConnectionSettings Settings, struct TKsValidatorFilterStruct* Filter,
                                  int64_t* NewID, int64_t Session);
uint32_t KSB_CALL ksbDeleteValidator(TKsConnectionSettings Settings, int64_t ValidatorID, int64_t Session);
uint32_t KSB_CALL ksbDeleteFilter(TKsConnectionSettings Settings, int64_t FilterID, int64_t Session);
uint32_t KSB_CALL ksbUpdateBackupProgram(TKsConnectionSettings Settings, struct TKsBackupProgramStruct* Program,
                                         int64_t* NewID, int64_t Session);

// A null User or Quotas gives 1002 before anything is sent.
uint32_t KSB_CALL ksbGetUserInformation(TKsConnectionSettings Settings, struct TKsUserStruct* User, int64_t UserID,
                                        int64_t Session);
uint32_t KSB_CALL ksbGetUserQuotas(TKsConnectionSettings Settings, struct TKsUserQuotasStruct* Quotas, int64_t UserID,
                                   int64_t Session);
uint32_t KSB_CALL ksbGetTimeRangesList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem, int64_t UserID,
                                       struct TKsTimeRangeStruct** Items, int32_t* Count, int64_t Session);
uint32_t KSB_CALL ksbUpdateTimeRange(TKsConnectionSettings Settings, struct TKsTimeRangeStruct* Range, int64_t* NewID,
                                     int64_t Session);
uint32_t KSB_CALL ksbDeleteTimeRange(TKsConnectionSettings Settings, int64_t TimeRangeID, int64_t Session);
// The answers are Boolean bytes; a null out pointer gives 1002 before anything is sent.
uint32_t KSB_CALL ksbIsInPassiveTimerange(TKsConnectionSettings Settings, int64_t UserID, int64_t DateTime,
                                          int64_t Session, uint8_t* InRange);
uint32_t KSB_CALL ksbCanScheduleBackup(TKsConnectionSettings Settings, int64_t UserID, int64_t BackupID,
                                       int64_t DateTime, int64_t Session, uint8_t* Possible);

uint32_t KSB_CALL ksbBroadcastClientSettings(TKsConnectionSettings Settings, int64_t Session, int32_t UserSrvCmdPort);
uint32_t KSB_CALL ksbFlushEventLog(TKsConnectionSettings Settings, int64_t Session, int64_t BackupID,
                                   const char* BackupName, int32_t OriginalTransactionClass);
uint32_t KSB_CALL ksbFetchPendingEvents(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem, int64_t UserID,
                                        uint8_t RemoveFetched, struct TKsPendingEventStruct** Items, int32_t* Count,
                                        int64_t Session);
uint32_t KSB_CALL ksbGetUserEventsHistory(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem, int64_t UserID,
                                          int64_t StartDate, struct TKsActionsHistoryStruct** Items, int32_t* Count,
                                          int32_t Options, int64_t Session);

// The operation's report into FileName, which is replaced only once the whole report
// arrived (1001 otherwise, FileName as it was). A file that cannot be made there gives 1000,
// with nothing sent.
uint32_t KSB_CALL ksbGetReportForOperation(TKsConnectionSettings Settings, int64_t EventID, const char* FileName,
                                           int64_t Session);

// Every packet of the reply, in arrival order.
uint32_t KSB_CALL ksbGetRootFileList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem, int64_t RootID,
                                     struct TKsBackupFileStruct** Items, int32_t* Count, uint8_t AtDate, int64_t Date,
                                     uint8_t IncludePVs, int64_t Session);
uint32_t KSB_CALL ksbGetBackupFileInformation(TKsConnectionSettings Settings, int64_t FileID,
                                              struct TKsBackupFileStruct* FileInfo, int64_t Session);
uint32_t KSB_CALL ksbGetVersionsForFile(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem, int64_t FileID,
                                        struct TKsBackupVersionItemStruct** Items, int32_t* Count, int64_t Session);
uint32_t KSB_CALL ksbGetFileVersionInformation(TKsConnectionSettings Settings, int64_t VerID,
                                               struct TKsBackupVersionItemStruct* Version, int64_t Session);
// The backup id follows the list pointers.
uint32_t KSB_CALL ksbSearchForObject(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                     struct TKsSearchResult** Items, int32_t* Count, int64_t BackupID,
                                     const char* QueryString, uint32_t SearchWhat, uint32_t SearchOptions,
                                     int64_t Session);

#ifdef __cplusplus
}
#endif
