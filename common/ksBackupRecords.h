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
#include "ksGatewayRecords.h"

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

// Bits of TKsLockBackupRequest.Options.
inline constexpr uint32_t kLockBackupOne = 0x1;       // the backup BackupID
inline constexpr uint32_t kLockBackupAllOfUser = 0x2; // every backup of the user that the user may change
inline constexpr uint32_t kLockBackupAdminOnly = 0x4; // refused (510) to a session that is not an administrator's

// The fixed indexes of the two counters blocks of an extended backup record and of a root's
// statistics, whatever the index of the record.
inline constexpr int32_t kKsCompleteCountersIndex = 1;
inline constexpr int32_t kKsPartialCountersIndex = 2;

namespace TKsGatewayStack {

// The one key of the requests about one backup.
const TKsSingleKeyFields<int64_t>& BackupIDFields();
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
// LongText, when given, receives the first text the server stores (the name, the category, the
// creator's local name) that is longer than the record keeps (KsFirstLongText).
void ReadUpdateBackupInfosRequest(TKsConnection& Handler, bool& AutolinkWithCurrentUser, int64_t& UserCreatorID,
                                  TKsBackupStruct& Backup, TKsLongText* LongText = nullptr);
void WriteUpdateBackupInfosResponse(TKsConnection& Handler, int64_t BackupID);
// Detach optional (false).
void ReadDeleteBackupRequest(TKsConnection& Handler, int64_t& BackupID, bool& Detach);
void ReadSetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID, uint32_t& NewFlags);
void ReadGetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupFlagsResponse(TKsConnection& Handler, uint32_t CurrentFlags);
void ReadLockBackupRequest(TKsConnection& Handler, int64_t& BackupID, int64_t& UserID, uint32_t& Options, bool& Lock);
void ReadGetBackupStorageInfoRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupStorageInfoResponse(TKsConnection& Handler, const std::string& ShellLocation);
void ReadGetBackupVersionsListRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupVersionsListResponse(TKsConnection& Handler, const TKsBackupVersionStructs& Versions);
void ReadGetRootsListForBackupRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetRootsListForBackupResponse(TKsConnection& Handler, const TKsRootsOfBackupStructs& Roots);
void ReadGetBackupRootInfosRequest(TKsConnection& Handler, int64_t& RootID);
void WriteGetBackupRootInfosResponse(TKsConnection& Handler, const TKsRootOfBackupStruct& Root);
// LongText, when given, receives the root's folder when it is longer than the record keeps
// (KsFirstLongText): cut, it would name another folder.
void ReadUpdateRootRequest(TKsConnection& Handler, TKsRootOfBackupStruct& Root, TKsLongText* LongText = nullptr);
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
