#pragma once
// Backup, root and backup version records and the keys of the commands that list, read,
// change and delete them. Gateway codecs, the lists of all backups and of all roots being
// administration codecs.
//
// Server side: Read<Command>Request reads the property block of the query (its status line
// read by the dispatch), Write<Command>Response writes the reply. The gateway library writes
// requests with WriteQuery and the same keys, and reads replies with the Read...Response
// operations below or with DecodeRecord / DecodeRecordList over the field tables.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ksAdminStack.h"

#pragma pack(push, 1)

// One backup (the catalog's backup row).
struct TKsBackupStruct {
    int64_t ID;
    int64_t AccountID; // storage account holding the backup
    char Name[64];
    char CategoryName[32];
    char CreatorUserName[32];
    uint8_t Platform; // platform of the client that last ran a backup
    bool Cleared;     // the backup holds no file
    bool Multiple;    // several versions of a file are kept
    uint32_t TTLMinutes;
    uint32_t TTLTimes;
    bool BackupSucceeded;
    bool Mirror;
    uint8_t CompareCriteria;
    uint32_t Options;
    uint32_t ReportOptions;
    uint32_t StorageOptions;
    bool ReadOnly;
    uint32_t Delay;
    uint8_t ProviderStorageOptions;
};
static_assert(sizeof(TKsBackupStruct) == 176);
static_assert(offsetof(TKsBackupStruct, AccountID) == 8);
static_assert(offsetof(TKsBackupStruct, Name) == 16);
static_assert(offsetof(TKsBackupStruct, CategoryName) == 80);
static_assert(offsetof(TKsBackupStruct, CreatorUserName) == 112);
static_assert(offsetof(TKsBackupStruct, Platform) == 144);
static_assert(offsetof(TKsBackupStruct, Cleared) == 145);
static_assert(offsetof(TKsBackupStruct, Multiple) == 146);
static_assert(offsetof(TKsBackupStruct, TTLMinutes) == 147);
static_assert(offsetof(TKsBackupStruct, TTLTimes) == 151);
static_assert(offsetof(TKsBackupStruct, BackupSucceeded) == 155);
static_assert(offsetof(TKsBackupStruct, Mirror) == 156);
static_assert(offsetof(TKsBackupStruct, CompareCriteria) == 157);
static_assert(offsetof(TKsBackupStruct, Options) == 158);
static_assert(offsetof(TKsBackupStruct, ReportOptions) == 162);
static_assert(offsetof(TKsBackupStruct, StorageOptions) == 166);
static_assert(offsetof(TKsBackupStruct, ReadOnly) == 170);
static_assert(offsetof(TKsBackupStruct, Delay) == 171);
static_assert(offsetof(TKsBackupStruct, ProviderStorageOptions) == 175);

// Content statistics of a set of file versions.
struct TKsContentCounters {
    int64_t FileCount;    // distinct files
    int64_t VersionCount; // versions
    int64_t StoredSize;   // sum of stored sizes
    int64_t TotalSize;    // sum of file sizes
};
static_assert(sizeof(TKsContentCounters) == 32);
static_assert(offsetof(TKsContentCounters, VersionCount) == 8);
static_assert(offsetof(TKsContentCounters, StoredSize) == 16);
static_assert(offsetof(TKsContentCounters, TotalSize) == 24);

// The counters of the complete versions, then of the partial ones.
struct TKsRootStatStruct {
    TKsContentCounters Complete;
    TKsContentCounters Partial;
};
static_assert(sizeof(TKsRootStatStruct) == 64);
static_assert(offsetof(TKsRootStatStruct, Partial) == 32);

// One backup as one user sees it.
struct TKsBackupExStruct {
    bool CanBackup;
    bool CanClear;
    bool CanRestore;
    int64_t BackupDate; // the user's last run, seconds since 1970
    TKsContentCounters Complete;
    TKsContentCounters Partial;
    bool HasCompressedFiles;
    bool HasEncryptedFiles;
    bool InUse; // a transaction holds the backup
};
static_assert(sizeof(TKsBackupExStruct) == 78);
static_assert(offsetof(TKsBackupExStruct, CanClear) == 1);
static_assert(offsetof(TKsBackupExStruct, CanRestore) == 2);
static_assert(offsetof(TKsBackupExStruct, BackupDate) == 3);
static_assert(offsetof(TKsBackupExStruct, Complete) == 11);
static_assert(offsetof(TKsBackupExStruct, Partial) == 43);
static_assert(offsetof(TKsBackupExStruct, HasCompressedFiles) == 75);
static_assert(offsetof(TKsBackupExStruct, HasEncryptedFiles) == 76);
static_assert(offsetof(TKsBackupExStruct, InUse) == 77);

struct TKsRootOfBackupStruct {
    int64_t ID;
    int64_t BackupID;
    char LocalPath[512];
    bool Recursive;
    uint8_t Class;
};
static_assert(sizeof(TKsRootOfBackupStruct) == 530);
static_assert(offsetof(TKsRootOfBackupStruct, BackupID) == 8);
static_assert(offsetof(TKsRootOfBackupStruct, LocalPath) == 16);
static_assert(offsetof(TKsRootOfBackupStruct, Recursive) == 528);
static_assert(offsetof(TKsRootOfBackupStruct, Class) == 529);

// One run of a backup.
struct TKsBackupVersionStruct {
    int64_t ID;
    uint32_t ClientStartDate; // seconds since 1970
    uint32_t ClientEndDate;   // seconds since 1970
    int64_t CountAddedFiles;
    int64_t CountAddedAmount;
    int64_t CountRemovedFiles;
    int64_t CountRemovedAmount;
};
static_assert(sizeof(TKsBackupVersionStruct) == 48);
static_assert(offsetof(TKsBackupVersionStruct, ClientStartDate) == 8);
static_assert(offsetof(TKsBackupVersionStruct, ClientEndDate) == 12);
static_assert(offsetof(TKsBackupVersionStruct, CountAddedFiles) == 16);
static_assert(offsetof(TKsBackupVersionStruct, CountAddedAmount) == 24);
static_assert(offsetof(TKsBackupVersionStruct, CountRemovedFiles) == 32);
static_assert(offsetof(TKsBackupVersionStruct, CountRemovedAmount) == 40);

#pragma pack(pop)

using TKsBackupStructs = std::vector<TKsBackupStruct>;
using TKsBackupExStructs = std::vector<TKsBackupExStruct>;
using TKsRootsOfBackupStructs = std::vector<TKsRootOfBackupStruct>;
using TKsBackupVersionStructs = std::vector<TKsBackupVersionStruct>;

// The head of an UpdateBackupInfos request, before the backup record: whether the new backup
// is linked to the session's user, and the user who creates it (-1: the session's).
struct TKsUpdateBackupInfosHead {
    bool AutolinkWithCurrentUser = true;
    int64_t UserCreatorID = -1;
};

// A GetBackupInfosExt request: one backup as UserID (-1: the session's user) sees it.
struct TKsBackupInfosExtRequest {
    int64_t BackupID = -1;
    int64_t UserID = -1;
};

// A DeleteBackup request: Detach leaves the backup's stored files where they are.
struct TKsDeleteBackupRequest {
    int64_t BackupID = -1;
    bool Detach = false;
};

struct TKsSetBackupFlagsRequest {
    int64_t BackupID = -1;
    uint32_t NewFlags = 0;
};

// A LockBackup request: Lock on or off for UserID.
struct TKsLockBackupRequest {
    int64_t BackupID = -1;
    int64_t UserID = -1;
    uint32_t Options = 0;
    bool Lock = false;
};

// The fixed indexes of the two counters blocks of an extended backup record and of a root's
// statistics, whatever the index of the record.
inline constexpr int32_t kKsCompleteCountersIndex = 1;
inline constexpr int32_t kKsPartialCountersIndex = 2;

namespace TKsGatewayStack {

const TKsRecordFields<TKsBackupStruct>& BackupFields();
const TKsRecordFields<TKsContentCounters>& ContentCountersFields();
const TKsRecordFields<TKsRootOfBackupStruct>& RootOfBackupFields();
const TKsRecordFields<TKsBackupVersionStruct>& BackupVersionFields();
// Request keys, in the order the gateway writes them; the server reads the optional ones
// with the defaults of the structs above.
const TKsRecordFields<TKsUpdateBackupInfosHead>& UpdateBackupInfosHeadFields();
const TKsRecordFields<TKsBackupInfosExtRequest>& BackupInfosExtRequestFields();
const TKsRecordFields<TKsDeleteBackupRequest>& DeleteBackupRequestFields();
const TKsRecordFields<TKsSetBackupFlagsRequest>& SetBackupFlagsRequestFields();
const TKsRecordFields<TKsLockBackupRequest>& LockBackupRequestFields();

void EncodeBackupStruct(const TKsBackupStruct& Backup, TKsMessage& Message, int32_t Index);
void DecodeBackupStruct(const TKsMessage& Message, int32_t Index, TKsBackupStruct& Backup);
// CanBackup, CanRestore, CanClear, BackupDate, counters [1] and [2], HasCompressedFiles,
// HasEncryptedFiles, InUse, ServerWatched (always 1).
void EncodeBackupExStruct(const TKsBackupExStruct& Backup, TKsMessage& Message, int32_t Index);
// FileCount, VersionCount, TotalSize, StoredSize under Index.
void EncodeContentCounters(const TKsContentCounters& Counters, TKsMessage& Message, int32_t Index);
void EncodeRootOfBackupStruct(const TKsRootOfBackupStruct& Root, TKsMessage& Message, int32_t Index);
void DecodeRootOfBackupStruct(const TKsMessage& Message, int32_t Index, TKsRootOfBackupStruct& Root);
void EncodeBackupVersionStruct(const TKsBackupVersionStruct& Version, TKsMessage& Message, int32_t Index);

void ReadGetBackupListForUserRequest(TKsConnection& Handler, int64_t& UserID);
void WriteGetBackupListForUserResponse(TKsConnection& Handler, const TKsBackupStructs& Backups);
void ReadGetBackupInfosRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupInfosResponse(TKsConnection& Handler, const TKsBackupStruct& Backup);
// UserID optional (-1).
void ReadGetBackupInfosExtRequest(TKsConnection& Handler, int64_t& BackupID, int64_t& UserID);
void WriteGetBackupInfosExtResponse(TKsConnection& Handler, const TKsBackupExStruct& Backup);
// AutolinkWithCurrentUser optional (true), UserCreatorID optional (-1), then the backup record.
void ReadUpdateBackupInfosRequest(TKsConnection& Handler, bool& AutolinkWithCurrentUser, int64_t& UserCreatorID,
                                  TKsBackupStruct& Backup);
void WriteUpdateBackupInfosResponse(TKsConnection& Handler, int64_t BackupID);
// Detach optional (false).
void ReadDeleteBackupRequest(TKsConnection& Handler, int64_t& BackupID, bool& Detach);
void ReadSetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID, uint32_t& NewFlags);
void ReadGetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupFlagsResponse(TKsConnection& Handler, uint32_t CurrentFlags);
void ReadLockBackupRequest(TKsConnection& Handler, int64_t& BackupID, int64_t& UserID, uint32_t& Options,
                           bool& Lock);
void ReadGetBackupStorageInfoRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupStorageInfoResponse(TKsConnection& Handler, const std::string& ShellLocation);
void ReadGetBackupVersionsListRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupVersionsListResponse(TKsConnection& Handler, const TKsBackupVersionStructs& Versions);
void ReadGetRootsListForBackupRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetRootsListForBackupResponse(TKsConnection& Handler, const TKsRootsOfBackupStructs& Roots);
void ReadGetBackupRootInfosRequest(TKsConnection& Handler, int64_t& RootID);
void WriteGetBackupRootInfosResponse(TKsConnection& Handler, const TKsRootOfBackupStruct& Root);
void ReadUpdateRootRequest(TKsConnection& Handler, TKsRootOfBackupStruct& Root);
void WriteUpdateRootResponse(TKsConnection& Handler, int64_t RootID);
void ReadDeleteRootRequest(TKsConnection& Handler, int64_t& RootID);
void ReadGetRootStatRequest(TKsConnection& Handler, int64_t& RootID);
// FileCount[1] ... StoredSize[1], FileCount[2] ... StoredSize[2].
void WriteGetRootStatResponse(TKsConnection& Handler, const TKsRootStatStruct& Stat);

// Gateway side: the replies as the gateway library reads them.
void ReadGetBackupInfosExtResponse(TKsConnection& Handler, TKsBackupExStruct& Backup);
// FileCount, VersionCount, TotalSize required and StoredSize optional (0) in each block.
void ReadGetRootStatResponse(TKsConnection& Handler, TKsRootStatStruct& Stat);
void ReadBackupListResponse(TKsConnection& Handler, TKsBackupStructs& Backups);
void ReadRootListResponse(TKsConnection& Handler, TKsRootsOfBackupStructs& Roots);
void ReadGetBackupVersionsListResponse(TKsConnection& Handler, TKsBackupVersionStructs& Versions);
void ReadGetBackupListForUserResponse(TKsConnection& Handler, TKsBackupStructs& Backups);
void ReadGetRootsListForBackupResponse(TKsConnection& Handler, TKsRootsOfBackupStructs& Roots);
void ReadGetBackupInfosResponse(TKsConnection& Handler, TKsBackupStruct& Backup);
void ReadGetBackupRootInfosResponse(TKsConnection& Handler, TKsRootOfBackupStruct& Root);
// The identifiers of created or changed objects: BackupID, RootID.
int64_t ReadUpdateBackupInfosResponse(TKsConnection& Handler);
int64_t ReadUpdateRootResponse(TKsConnection& Handler);
uint32_t ReadGetBackupFlagsResponse(TKsConnection& Handler);

// Gateway side: the queries, with the at sign and SessionID.
void WriteUpdateBackupInfosRequest(TKsConnection& Handler, int64_t SessionID, const TKsUpdateBackupInfosHead& Head,
                                   const TKsBackupStruct& Backup);
void WriteGetBackupListForUserRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID);
void WriteGetBackupVersionsListRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID);
void WriteGetRootsListForBackupRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID);
void WriteUpdateRootRequest(TKsConnection& Handler, int64_t SessionID, const TKsRootOfBackupStruct& Root);
void WriteGetBackupInfosExtRequest(TKsConnection& Handler, int64_t SessionID, const TKsBackupInfosExtRequest& Request);
void WriteGetBackupInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID);
void WriteGetRootStatRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID);
void WriteDeleteRootRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID);
void WriteDeleteBackupRequest(TKsConnection& Handler, int64_t SessionID, const TKsDeleteBackupRequest& Request);
void WriteSetBackupFlagsRequest(TKsConnection& Handler, int64_t SessionID, const TKsSetBackupFlagsRequest& Request);
void WriteGetBackupFlagsRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID);
void WriteLockBackupRequest(TKsConnection& Handler, int64_t SessionID, const TKsLockBackupRequest& Request);
void WriteGetBackupRootInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID);

} // namespace TKsGatewayStack

namespace TKsAdminStack {

void ReadGetBackupListRequest(TKsConnection& Handler);
void WriteGetBackupListResponse(TKsConnection& Handler, const TKsBackupStructs& Backups);
void ReadGetRootsListRequest(TKsConnection& Handler);
void WriteGetRootsListResponse(TKsConnection& Handler, const TKsRootsOfBackupStructs& Roots);

} // namespace TKsAdminStack
