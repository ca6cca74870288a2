#pragma once
// User, group, user-backup association, quota and time range records and the keys of the
// commands that list, read, change and delete them, clear quotas and ask about passive
// backups. Users, quotas, time ranges and the passive-backup questions are gateway codecs;
// groups, user lists, associations and quota clearing administration codecs. See
// ksBackupRecords.h for the server and gateway sides of each command.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ksAdminStack.h"

#pragma pack(push, 1)

struct TKsUserStruct {
    int64_t UserID;
    char UserName[32]; // login name
    char UserFullName[128];
    char PasswordHash[128];
    char LastIP[32]; // address of the user's last connection
    int32_t ServerPort; // port on which the user's client listens
    int32_t Rights;
    int64_t GroupID;
    char GroupDomain[32]; // the group's name
    int64_t VQSoft;       // version-count soft limit
    int64_t VQHard;       // version-count hard limit
    int64_t SQSoft;       // stored-size soft limit
    int64_t SQHard;       // stored-size hard limit
    int64_t GraceStartDate; // seconds since 1970 when a soft limit was first passed
    int64_t GraceTime;
    bool Connected; // the user has an open session
};
static_assert(sizeof(TKsUserStruct) == 425);
static_assert(offsetof(TKsUserStruct, UserName) == 8);
static_assert(offsetof(TKsUserStruct, UserFullName) == 40);
static_assert(offsetof(TKsUserStruct, PasswordHash) == 168);
static_assert(offsetof(TKsUserStruct, LastIP) == 296);
static_assert(offsetof(TKsUserStruct, ServerPort) == 328);
static_assert(offsetof(TKsUserStruct, Rights) == 332);
static_assert(offsetof(TKsUserStruct, GroupID) == 336);
static_assert(offsetof(TKsUserStruct, GroupDomain) == 344);
static_assert(offsetof(TKsUserStruct, VQSoft) == 376);
static_assert(offsetof(TKsUserStruct, VQHard) == 384);
static_assert(offsetof(TKsUserStruct, SQSoft) == 392);
static_assert(offsetof(TKsUserStruct, SQHard) == 400);
static_assert(offsetof(TKsUserStruct, GraceStartDate) == 408);
static_assert(offsetof(TKsUserStruct, GraceTime) == 416);
static_assert(offsetof(TKsUserStruct, Connected) == 424);

struct TKsGroupStruct {
    int64_t GroupID;
    char Description[128];
    char GroupDomain[32]; // the group's name
    int64_t DefaultStorageAccount;
    int32_t DefaultUserMask;
};
static_assert(sizeof(TKsGroupStruct) == 180);
static_assert(offsetof(TKsGroupStruct, Description) == 8);
static_assert(offsetof(TKsGroupStruct, GroupDomain) == 136);
static_assert(offsetof(TKsGroupStruct, DefaultStorageAccount) == 168);
static_assert(offsetof(TKsGroupStruct, DefaultUserMask) == 176);

// A user's rights on a backup.
struct TKsUserBackupAssociationStruct {
    int64_t ID;
    int64_t UserID;
    int64_t BackupID;
    bool CanBackup;
    bool CanClear;
    bool CanRestore;
};
static_assert(sizeof(TKsUserBackupAssociationStruct) == 27);
static_assert(offsetof(TKsUserBackupAssociationStruct, UserID) == 8);
static_assert(offsetof(TKsUserBackupAssociationStruct, BackupID) == 16);
static_assert(offsetof(TKsUserBackupAssociationStruct, CanBackup) == 24);
static_assert(offsetof(TKsUserBackupAssociationStruct, CanClear) == 25);
static_assert(offsetof(TKsUserBackupAssociationStruct, CanRestore) == 26);

// A user's quotas and usage.
struct TKsUserQuotasStruct {
    int64_t VersionCountSoftLimit;
    int64_t VersionCountHardLimit;
    int64_t SizeSoftLimit;
    int64_t SizeHardLimit;
    int64_t GraceTime;
    int64_t GraceStartDate;
    bool QuotasExceeded;
    int64_t CountVersions;
    int64_t CountSize;
};
static_assert(sizeof(TKsUserQuotasStruct) == 65);
static_assert(offsetof(TKsUserQuotasStruct, VersionCountHardLimit) == 8);
static_assert(offsetof(TKsUserQuotasStruct, SizeSoftLimit) == 16);
static_assert(offsetof(TKsUserQuotasStruct, SizeHardLimit) == 24);
static_assert(offsetof(TKsUserQuotasStruct, GraceTime) == 32);
static_assert(offsetof(TKsUserQuotasStruct, GraceStartDate) == 40);
static_assert(offsetof(TKsUserQuotasStruct, QuotasExceeded) == 48);
static_assert(offsetof(TKsUserQuotasStruct, CountVersions) == 49);
static_assert(offsetof(TKsUserQuotasStruct, CountSize) == 57);

// A window in which a user's passive backups may run.
struct TKsTimeRangeStruct {
    int64_t ID;
    int64_t UserID;
    int32_t Day;       // day code
    int64_t StartHour; // seconds since 1970 of a date-time whose time of day starts the window
    int64_t EndHour;   // likewise, the end
};
static_assert(sizeof(TKsTimeRangeStruct) == 36);
static_assert(offsetof(TKsTimeRangeStruct, UserID) == 8);
static_assert(offsetof(TKsTimeRangeStruct, Day) == 16);
static_assert(offsetof(TKsTimeRangeStruct, StartHour) == 20);
static_assert(offsetof(TKsTimeRangeStruct, EndHour) == 28);

#pragma pack(pop)

// The questions about passive backups: is DateTime (seconds since 1970) inside one of
// UserID's time ranges; may BackupID run passively at DateTime.
struct TKsPassiveTimerangeRequest {
    int64_t UserID = -1;
    int64_t DateTime = 0;
};

struct TKsCanSchedulePassiveBackupRequest {
    int64_t UserID = -1;
    int64_t DateTime = 0;
    int64_t BackupID = -1;
};

using TKsUserStructs = std::vector<TKsUserStruct>;
using TKsGroupStructs = std::vector<TKsGroupStruct>;
using TKsUsersBackupsAssociations = std::vector<TKsUserBackupAssociationStruct>;
using TKsTimeRangeStructs = std::vector<TKsTimeRangeStruct>;

namespace TKsGatewayStack {

// All keys required except Connected (optional, false).
const TKsRecordFields<TKsUserStruct>& UserFields();
// The quota reply: the gateway reads CountVersions and CountSize as optional (-1).
const TKsRecordFields<TKsUserQuotasStruct>& UserQuotasFields();
const TKsRecordFields<TKsTimeRangeStruct>& TimeRangeFields();

void EncodeUserStruct(const TKsUserStruct& User, TKsMessage& Message, int32_t Index);
void DecodeUserStruct(const TKsMessage& Message, int32_t Index, TKsUserStruct& User);
void EncodeTimeRangeStruct(const TKsTimeRangeStruct& Range, TKsMessage& Message, int32_t Index);
void DecodeTimeRangeStruct(const TKsMessage& Message, int32_t Index, TKsTimeRangeStruct& Range);

void ReadGetUserInfosRequest(TKsConnection& Handler, int64_t& UserID);
void WriteGetUserInfosResponse(TKsConnection& Handler, const TKsUserStruct& User);
void ReadUpdateUserRequest(TKsConnection& Handler, TKsUserStruct& User);
// UserID, UpdateAfterUserDisconnects.
void WriteUpdateUserResponse(TKsConnection& Handler, int64_t UserID, bool UpdateAfterUserDisconnects);
void ReadDeleteUserRequest(TKsConnection& Handler, int64_t& UserID);
void ReadGetUserQuotasRequest(TKsConnection& Handler, int64_t& UserID);
void WriteGetUserQuotasResponse(TKsConnection& Handler, const TKsUserQuotasStruct& Quotas);
void ReadGetTimeRangesListRequest(TKsConnection& Handler, int64_t& UserID);
void WriteGetTimeRangesListResponse(TKsConnection& Handler, const TKsTimeRangeStructs& Ranges);
void ReadUpdateTimeRangeRequest(TKsConnection& Handler, TKsTimeRangeStruct& Range);
void WriteUpdateTimeRangeResponse(TKsConnection& Handler, int64_t TimeRangeID);
void ReadDeleteTimeRangeRequest(TKsConnection& Handler, int64_t& TimeRangeID);
// DateTime is a plain Int64 of seconds since 1970.
void ReadIsInPassiveTimerangeRequest(TKsConnection& Handler, int64_t& UserID, int64_t& DateTime);
void WriteIsInPassiveTimerangeResponse(TKsConnection& Handler, bool InValidTimeRange);
void ReadCanSchedulePassiveBackupRequest(TKsConnection& Handler, int64_t& UserID, int64_t& DateTime,
                                         int64_t& BackupID);
void WriteCanSchedulePassiveBackupResponse(TKsConnection& Handler, bool Possible);

const TKsRecordFields<TKsPassiveTimerangeRequest>& PassiveTimerangeRequestFields();
const TKsRecordFields<TKsCanSchedulePassiveBackupRequest>& CanSchedulePassiveBackupRequestFields();

// Gateway side.
void ReadGetUserInfosResponse(TKsConnection& Handler, TKsUserStruct& User);
void ReadGetUserQuotasResponse(TKsConnection& Handler, TKsUserQuotasStruct& Quotas);
void ReadGetTimeRangesListResponse(TKsConnection& Handler, TKsTimeRangeStructs& Ranges);
// The reply of UpdateTimeRange is read as a property block, whatever its status line.
int64_t ReadUpdateTimeRangeResponse(TKsConnection& Handler);
bool ReadIsInPassiveTimerangeResponse(TKsConnection& Handler);
bool ReadCanSchedulePassiveBackupResponse(TKsConnection& Handler);

void WriteGetUserInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID);
void WriteGetUserQuotasRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID);
void WriteGetTimeRangesListRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID);
void WriteUpdateTimeRangeRequest(TKsConnection& Handler, int64_t SessionID, const TKsTimeRangeStruct& Range);
void WriteDeleteTimeRangeRequest(TKsConnection& Handler, int64_t SessionID, int64_t TimeRangeID);
void WriteIsInPassiveTimerangeRequest(TKsConnection& Handler, int64_t SessionID,
                                      const TKsPassiveTimerangeRequest& Request);
void WriteCanSchedulePassiveBackupRequest(TKsConnection& Handler, int64_t SessionID,
                                          const TKsCanSchedulePassiveBackupRequest& Request);

} // namespace TKsGatewayStack

namespace TKsAdminStack {

const TKsRecordFields<TKsGroupStruct>& GroupFields();
const TKsRecordFields<TKsUserBackupAssociationStruct>& UserBackupAssociationFields();

void EncodeGroupStruct(const TKsGroupStruct& Group, TKsMessage& Message, int32_t Index);
void DecodeGroupStruct(const TKsMessage& Message, int32_t Index, TKsGroupStruct& Group);
void EncodeUserBackupAssociationStruct(const TKsUserBackupAssociationStruct& Association, TKsMessage& Message,
                                       int32_t Index);
void DecodeUserBackupAssociationStruct(const TKsMessage& Message, int32_t Index,
                                       TKsUserBackupAssociationStruct& Association);

void ReadGetUsersListRequest(TKsConnection& Handler, int64_t& GroupID);
void WriteGetUsersListResponse(TKsConnection& Handler, const TKsUserStructs& Users);
void ReadGetGroupsListRequest(TKsConnection& Handler);
void WriteGetGroupsListResponse(TKsConnection& Handler, const TKsGroupStructs& Groups);
void ReadGetGroupInfosRequest(TKsConnection& Handler, int64_t& GroupID);
void WriteGetGroupInfosResponse(TKsConnection& Handler, const TKsGroupStruct& Group);
void ReadUpdateGroupRequest(TKsConnection& Handler, TKsGroupStruct& Group);
void WriteUpdateGroupResponse(TKsConnection& Handler, int64_t GroupID);
void ReadDeleteGroupRequest(TKsConnection& Handler, int64_t& GroupID);
void ReadGetBackupUsersAssociatedRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupUsersAssociatedResponse(TKsConnection& Handler, const TKsUsersBackupsAssociations& Associations);
void ReadUpdateUserBackupAssociationRequest(TKsConnection& Handler, TKsUserBackupAssociationStruct& Association);
void WriteUpdateUserBackupAssociationResponse(TKsConnection& Handler, int64_t AssocID);
void ReadDeleteUserBackupAssociationRequest(TKsConnection& Handler, int64_t& AssocID);
// UserID, ForcePurge, both required; reply VersionsCount, Amount.
void ReadClearQuotasRequest(TKsConnection& Handler, int64_t& UserID, bool& ForcePurge);
void WriteClearQuotasResponse(TKsConnection& Handler, int64_t VersionsCount, int64_t Amount);

// Gateway side.
void ReadGetUsersListResponse(TKsConnection& Handler, TKsUserStructs& Users);
void ReadGetGroupsListResponse(TKsConnection& Handler, TKsGroupStructs& Groups);
void ReadGetBackupUsersAssociatedResponse(TKsConnection& Handler, TKsUsersBackupsAssociations& Associations);

} // namespace TKsAdminStack
