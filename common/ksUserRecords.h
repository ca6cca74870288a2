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
#include "ksGatewayRecords.h"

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

// The reply of UpdateUser: the user's id, and whether the change waits for the user to
// disconnect.
struct TKsUpdateUserReply {
    int64_t UserID = -1;
    bool UpdateAfterUserDisconnects = false;
};

struct TKsClearQuotasRequest {
    int64_t UserID = -1;
    bool ForcePurge = false;
};

using TKsUserStructs = std::vector<TKsUserStruct>;
using TKsGroupStructs = std::vector<TKsGroupStruct>;
using TKsUsersBackupsAssociations = std::vector<TKsUserBackupAssociationStruct>;
using TKsTimeRangeStructs = std::vector<TKsTimeRangeStruct>;

namespace TKsGatewayStack {

// The one key of the requests about one user.
const TKsSingleKeyFields<int64_t>& UserIDFields();
// UserID, then UpdateAfterUserDisconnects, which the gateway reads as optional (false).
const TKsRecordFields<TKsUpdateUserReply>& UpdateUserReplyFields();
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
// LongText, when given, receives the first text the server stores (the login, the full name,
// the password hash, the last address) that is longer than the record keeps (KsFirstLongText).
void ReadUpdateUserRequest(TKsConnection& Handler, TKsUserStruct& User, TKsLongText* LongText = nullptr);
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
void ReadCanSchedulePassiveBackupRequest(TKsConnection& Handler, int64_t& UserID, int64_t& DateTime, int64_t& BackupID);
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

// The one keys of the requests and replies about one group or one association.
const TKsSingleKeyFields<int64_t>& GroupIDFields();
const TKsSingleKeyFields<int64_t>& AssocIDFields();
// Both keys required.
const TKsRecordFields<TKsClearQuotasRequest>& ClearQuotasRequestFields();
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
// LongText, when given, receives the description or the name when longer than the record keeps.
void ReadUpdateGroupRequest(TKsConnection& Handler, TKsGroupStruct& Group, TKsLongText* LongText = nullptr);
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
