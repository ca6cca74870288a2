/*
 * Translates user, group, quota, time range and backup association records to and from protocol
 * messages, for both ends of the connection. Each record type has one field table that lists its
 * members with their wire types, and the readers and writers pass that table to shared encode and
 * decode routines, so both directions follow one definition. Write...Request and Read...Response
 * serve the asking side, Read...Request and Write...Response the answering side. Commands that
 * carry a single ID or flag use single-key tables instead. The tables are the only state here.
 */
#include "ksUserRecords.h"

#include "ksCommandCodec.h"

namespace {

// A record's own key member is called ID, but when the key travels alone it goes under a longer
// name, as TimeRangeID here and AssocID below.
KS_SINGLE_KEY(TimeRangeIDFields, int64_t, "TimeRangeID", wtInt64)
KS_SINGLE_KEY(BackupIDFields, int64_t, "BackupID", wtInt64)
KS_SINGLE_KEY(InValidTimeRangeFields, bool, "InValidTimeRange", wtBoolean)
KS_SINGLE_KEY(PossibleFields, bool, "Possible", wtBoolean)

} // namespace

KS_SINGLE_KEY(TKsGatewayStack::UserIDFields, int64_t, "UserID", wtInt64)
KS_SINGLE_KEY(TKsAdminStack::GroupIDFields, int64_t, "GroupID", wtInt64)
KS_SINGLE_KEY(TKsAdminStack::AssocIDFields, int64_t, "AssocID", wtInt64)

const TKsRecordFields<TKsUpdateUserReply>& TKsGatewayStack::UpdateUserReplyFields()
{
    using R = TKsUpdateUserReply;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; if several threads arrive together, C++ lets one construct it while the others wait.
    // The other tables written out in this file are made in the same way.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, UserID, wtInt64),
        KS_FIELD(R, UpdateAfterUserDisconnects, wtBoolean).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsClearQuotasRequest>& TKsAdminStack::ClearQuotasRequestFields()
{
    using R = TKsClearQuotasRequest;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, UserID, wtInt64),
        KS_FIELD(R, ForcePurge, wtBoolean),
    };
    return fields;
}

const TKsRecordFields<TKsUserStruct>& TKsGatewayStack::UserFields()
{
    using R = TKsUserStruct;
    // One table for the places a user travels: the single user, the update request and the users
    // list of TKsAdminStack. A field added or retyped here changes all of them at once, on the
    // reading and the writing side.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, UserID, wtInt64),      KS_FIELD(R, UserName, wtText),
        KS_FIELD(R, UserFullName, wtText), KS_FIELD(R, PasswordHash, wtText),
        KS_FIELD(R, LastIP, wtText),       KS_FIELD(R, ServerPort, wtInteger),
        KS_FIELD(R, GroupDomain, wtText),  KS_FIELD(R, Rights, wtInteger),
        KS_FIELD(R, GroupID, wtInt64),     KS_FIELD(R, VQSoft, wtInt64),
        KS_FIELD(R, SQSoft, wtInt64),      KS_FIELD(R, VQHard, wtInt64),
        KS_FIELD(R, SQHard, wtInt64),      KS_FIELD(R, GraceStartDate, wtInt64),
        KS_FIELD(R, GraceTime, wtInt64),   KS_FIELD(R, Connected, wtBoolean).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsUserQuotasStruct>& TKsGatewayStack::UserQuotasFields()
{
    using R = TKsUserQuotasStruct;
    // CountVersions and CountSize carry -1 in their Optional mark, not the 0 of the flags in other
    // tables, so it can't be confused with a real count of 0.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, VersionCountSoftLimit, wtInt64),  KS_FIELD(R, VersionCountHardLimit, wtInt64),
        KS_FIELD(R, SizeSoftLimit, wtInt64),          KS_FIELD(R, SizeHardLimit, wtInt64),
        KS_FIELD(R, GraceStartDate, wtInt64),         KS_FIELD(R, GraceTime, wtInt64),
        KS_FIELD(R, QuotasExceeded, wtBoolean),       KS_FIELD(R, CountVersions, wtInt64).Optional(-1),
        KS_FIELD(R, CountSize, wtInt64).Optional(-1),
    };
    return fields;
}

const TKsRecordFields<TKsTimeRangeStruct>& TKsGatewayStack::TimeRangeFields()
{
    using R = TKsTimeRangeStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),        KS_FIELD(R, UserID, wtInt64),  KS_FIELD(R, Day, wtInteger),
        KS_FIELD(R, StartHour, wtInt64), KS_FIELD(R, EndHour, wtInt64),
    };
    return fields;
}

// The group's name is written before its description although the record holds the
// description first.
const TKsRecordFields<TKsGroupStruct>& TKsAdminStack::GroupFields()
{
    using R = TKsGroupStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, GroupID, wtInt64),           KS_FIELD(R, GroupDomain, wtText),
        KS_FIELD(R, Description, wtText),        KS_FIELD(R, DefaultStorageAccount, wtInt64),
        KS_FIELD(R, DefaultUserMask, wtInteger),
    };
    return fields;
}

const TKsRecordFields<TKsUserBackupAssociationStruct>& TKsAdminStack::UserBackupAssociationFields()
{
    using R = TKsUserBackupAssociationStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),          KS_FIELD(R, UserID, wtInt64),     KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, CanBackup, wtBoolean), KS_FIELD(R, CanClear, wtBoolean), KS_FIELD(R, CanRestore, wtBoolean),
    };
    return fields;
}

// ---- Users, quotas, time ranges -----------------------------------------------------------

void TKsGatewayStack::EncodeUserStruct(const TKsUserStruct& User, TKsMessage& Message, int32_t Index)
{
    // Index is handed on unchanged to say which record of the message is meant; the single-record
    // readers in this file pass -1.
    EncodeRecord(UserFields(), User, Message, Index);
}

void TKsGatewayStack::DecodeUserStruct(const TKsMessage& Message, int32_t Index, TKsUserStruct& User)
{
    // Cleared first, so nothing from an earlier use of User survives in a member that the table
    // doesn't cover or the decoding leaves alone. The other Decode...Struct methods reset their
    // record for the same reason.
    User = {};
    DecodeRecord(UserFields(), Message, Index, User);
}

void TKsGatewayStack::EncodeTimeRangeStruct(const TKsTimeRangeStruct& Range, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(TimeRangeFields(), Range, Message, Index);
}

void TKsGatewayStack::DecodeTimeRangeStruct(const TKsMessage& Message, int32_t Index, TKsTimeRangeStruct& Range)
{
    Range = {};
    DecodeRecord(TimeRangeFields(), Message, Index, Range);
}

void TKsGatewayStack::ReadGetUserInfosRequest(TKsConnection& Handler, int64_t& UserID)
{
    // The key comes back as a return value, so UserID is assigned only once the request has been
    // read; if reading throws, the caller's variable keeps its value.
    UserID = KsReadSingleKeyRequest(Handler, UserIDFields());
}

void TKsGatewayStack::WriteGetUserInfosResponse(TKsConnection& Handler, const TKsUserStruct& User)
{
    WriteRecordResponse(Handler, UserFields(), User);
}

void TKsGatewayStack::ReadUpdateUserRequest(TKsConnection& Handler, TKsUserStruct& User, TKsLongText* LongText)
{
    // Kept in a local because it is used twice: to fill User, and again below for the long-text
    // search.
    const TKsMessage message = ReadRequestMessage(Handler, 20);
    DecodeUserStruct(message, -1, User);
    // Callers that don't need the long text pass nullptr and skip the search. The fields are named
    // by plain strings, so renaming one in UserFields means changing it here too; GroupDomain,
    // also a text field, is not among them.
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(UserFields(), message, {"UserName", "UserFullName", "PasswordHash", "LastIP"});
    }
}

void TKsGatewayStack::WriteUpdateUserResponse(TKsConnection& Handler, int64_t UserID, bool UpdateAfterUserDisconnects)
{
    // The braces fill TKsUpdateUserReply by position, so this relies on UserID being declared
    // before UpdateAfterUserDisconnects in the struct.
    WriteRecordResponse(Handler, UpdateUserReplyFields(), TKsUpdateUserReply{UserID, UpdateAfterUserDisconnects});
}

void TKsGatewayStack::ReadDeleteUserRequest(TKsConnection& Handler, int64_t& UserID)
{
    UserID = KsReadSingleKeyRequest(Handler, UserIDFields());
}

void TKsGatewayStack::ReadGetUserQuotasRequest(TKsConnection& Handler, int64_t& UserID)
{
    UserID = KsReadSingleKeyRequest(Handler, UserIDFields());
}

void TKsGatewayStack::WriteGetUserQuotasResponse(TKsConnection& Handler, const TKsUserQuotasStruct& Quotas)
{
    WriteRecordResponse(Handler, UserQuotasFields(), Quotas);
}

void TKsGatewayStack::ReadGetTimeRangesListRequest(TKsConnection& Handler, int64_t& UserID)
{
    // The request has the same body as GetUserInfos, DeleteUser and GetUserQuotas: one UserID.
    // Nothing here looks at the command name, so the command must be known before this reader is
    // chosen.
    UserID = KsReadSingleKeyRequest(Handler, UserIDFields());
}

void TKsGatewayStack::WriteGetTimeRangesListResponse(TKsConnection& Handler, const TKsTimeRangeStructs& Ranges)
{
    WriteListResponse(Handler, TimeRangeFields(), Ranges);
}

void TKsGatewayStack::ReadUpdateTimeRangeRequest(TKsConnection& Handler, TKsTimeRangeStruct& Range)
{
    // The message is a temporary that lives until the whole statement ends, long enough for the
    // decoding. It is read before DecodeTimeRangeStruct clears Range, so a read that throws leaves
    // Range as it was.
    DecodeTimeRangeStruct(ReadRequestMessage(Handler), -1, Range);
}

void TKsGatewayStack::WriteUpdateTimeRangeResponse(TKsConnection& Handler, int64_t TimeRangeID)
{
    KsWriteSingleKeyResponse(Handler, TimeRangeIDFields(), TimeRangeID);
}

void TKsGatewayStack::ReadDeleteTimeRangeRequest(TKsConnection& Handler, int64_t& TimeRangeID)
{
    TimeRangeID = KsReadSingleKeyRequest(Handler, TimeRangeIDFields());
}

const TKsRecordFields<TKsPassiveTimerangeRequest>& TKsGatewayStack::PassiveTimerangeRequestFields()
{
    using R = TKsPassiveTimerangeRequest;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, UserID, wtInt64),
        KS_FIELD(R, DateTime, wtInt64),
    };
    return fields;
}

const TKsRecordFields<TKsCanSchedulePassiveBackupRequest>& TKsGatewayStack::CanSchedulePassiveBackupRequestFields()
{
    using R = TKsCanSchedulePassiveBackupRequest;
    // The fields of the passive time range request with BackupID added. The tables are separate
    // because each is typed on its own request struct.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, UserID, wtInt64),
        KS_FIELD(R, DateTime, wtInt64),
        KS_FIELD(R, BackupID, wtInt64),
    };
    return fields;
}

void TKsGatewayStack::ReadIsInPassiveTimerangeRequest(TKsConnection& Handler, int64_t& UserID, int64_t& DateTime)
{
    // Decoded into a local struct first, then copied out: if reading throws, neither UserID nor
    // DateTime has been touched.
    TKsPassiveTimerangeRequest request;
    KsReadRecordRequest(Handler, PassiveTimerangeRequestFields(), request);
    UserID = request.UserID;
    DateTime = request.DateTime;
}

void TKsGatewayStack::WriteIsInPassiveTimerangeResponse(TKsConnection& Handler, bool InValidTimeRange)
{
    KsWriteSingleKeyResponse(Handler, InValidTimeRangeFields(), InValidTimeRange);
}

void TKsGatewayStack::ReadCanSchedulePassiveBackupRequest(TKsConnection& Handler, int64_t& UserID, int64_t& DateTime,
                                                          int64_t& BackupID)
{
    TKsCanSchedulePassiveBackupRequest request;
    KsReadRecordRequest(Handler, CanSchedulePassiveBackupRequestFields(), request);
    UserID = request.UserID;
    DateTime = request.DateTime;
    BackupID = request.BackupID;
}

void TKsGatewayStack::WriteCanSchedulePassiveBackupResponse(TKsConnection& Handler, bool Possible)
{
    KsWriteSingleKeyResponse(Handler, PossibleFields(), Possible);
}

void TKsGatewayStack::ReadGetUserInfosResponse(TKsConnection& Handler, TKsUserStruct& User)
{
    DecodeUserStruct(ReadResponseMessage(Handler), -1, User);
}

void TKsGatewayStack::ReadGetUserQuotasResponse(TKsConnection& Handler, TKsUserQuotasStruct& Quotas)
{
    // Cleared before the message is read, unlike User in ReadGetUserInfosResponse, where the read
    // comes first. A read that throws therefore leaves Quotas reset here but the old user in place
    // there.
    Quotas = {};
    DecodeRecord(UserQuotasFields(), ReadResponseMessage(Handler), -1, Quotas);
}

void TKsGatewayStack::ReadGetTimeRangesListResponse(TKsConnection& Handler, TKsTimeRangeStructs& Ranges)
{
    // The old ranges go before the read, so the list is empty rather than stale when the read
    // throws.
    Ranges.clear();
    DecodeRecordList(TimeRangeFields(), ReadResponseMessage(Handler), Ranges);
}

int64_t TKsGatewayStack::ReadUpdateTimeRangeResponse(TKsConnection& Handler)
{
    // Goes through KsReadSingleKeyBlock, while the two flag readers that follow use
    // KsReadSingleKeyResponse; keep the distinction when copying one of these methods.
    return KsReadSingleKeyBlock(Handler, TimeRangeIDFields());
}

bool TKsGatewayStack::ReadIsInPassiveTimerangeResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, InValidTimeRangeFields());
}

bool TKsGatewayStack::ReadCanSchedulePassiveBackupResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, PossibleFields());
}

void TKsGatewayStack::WriteGetUserInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID)
{
    // SessionID is passed beside the key table, not as part of it. The command name is all that
    // tells this query from GetUserQuotas and GetTimeRangesList, whose arguments are otherwise the
    // same, so the literal must be the name the receiver knows the command by.
    KsWriteSingleKeyQuery(Handler, "GetUserInfos", SessionID, UserIDFields(), UserID);
}

void TKsGatewayStack::WriteGetUserQuotasRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID)
{
    KsWriteSingleKeyQuery(Handler, "GetUserQuotas", SessionID, UserIDFields(), UserID);
}

void TKsGatewayStack::WriteGetTimeRangesListRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID)
{
    KsWriteSingleKeyQuery(Handler, "GetTimeRangesList", SessionID, UserIDFields(), UserID);
}

void TKsGatewayStack::WriteUpdateTimeRangeRequest(TKsConnection& Handler, int64_t SessionID,
                                                  const TKsTimeRangeStruct& Range)
{
    // The whole range goes out, its ID included, through the same table that
    // ReadUpdateTimeRangeRequest decodes with.
    KsWriteRecordQuery(Handler, "UpdateTimeRange", SessionID, TimeRangeFields(), Range);
}

void TKsGatewayStack::WriteDeleteTimeRangeRequest(TKsConnection& Handler, int64_t SessionID, int64_t TimeRangeID)
{
    KsWriteSingleKeyQuery(Handler, "DeleteTimeRange", SessionID, TimeRangeIDFields(), TimeRangeID);
}

void TKsGatewayStack::WriteIsInPassiveTimerangeRequest(TKsConnection& Handler, int64_t SessionID,
                                                       const TKsPassiveTimerangeRequest& Request)
{
    KsWriteRecordQuery(Handler, "IsInPassiveTimerange", SessionID, PassiveTimerangeRequestFields(), Request);
}

void TKsGatewayStack::WriteCanSchedulePassiveBackupRequest(TKsConnection& Handler, int64_t SessionID,
                                                           const TKsCanSchedulePassiveBackupRequest& Request)
{
    KsWriteRecordQuery(Handler, "CanSchedulePassiveBackup", SessionID, CanSchedulePassiveBackupRequestFields(),
                       Request);
}

// ---- Groups, user lists, associations, quota clearing -------------------------------------

void TKsAdminStack::EncodeGroupStruct(const TKsGroupStruct& Group, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(GroupFields(), Group, Message, Index);
}

void TKsAdminStack::DecodeGroupStruct(const TKsMessage& Message, int32_t Index, TKsGroupStruct& Group)
{
    Group = {};
    DecodeRecord(GroupFields(), Message, Index, Group);
}

void TKsAdminStack::EncodeUserBackupAssociationStruct(const TKsUserBackupAssociationStruct& Association,
                                                      TKsMessage& Message, int32_t Index)
{
    EncodeRecord(UserBackupAssociationFields(), Association, Message, Index);
}

void TKsAdminStack::DecodeUserBackupAssociationStruct(const TKsMessage& Message, int32_t Index,
                                                      TKsUserBackupAssociationStruct& Association)
{
    Association = {};
    DecodeRecord(UserBackupAssociationFields(), Message, Index, Association);
}

void TKsAdminStack::ReadGetUsersListRequest(TKsConnection& Handler, int64_t& GroupID)
{
    GroupID = KsReadSingleKeyRequest(Handler, GroupIDFields());
}

void TKsAdminStack::WriteGetUsersListResponse(TKsConnection& Handler, const TKsUserStructs& Users)
{
    // Each list entry is written with the full field set of UserFields, as in the single-user
    // response, not with a shortened one.
    WriteListResponse(Handler, UserFields(), Users);
}

void TKsAdminStack::ReadGetGroupsListRequest(TKsConnection& Handler)
{
    // The command's parameters, if any, are not looked at, so the message is thrown away. The read
    // still has to happen: it takes the request off the connection and lets a read error reach the
    // caller.
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteGetGroupsListResponse(TKsConnection& Handler, const TKsGroupStructs& Groups)
{
    WriteListResponse(Handler, GroupFields(), Groups);
}

void TKsAdminStack::ReadGetGroupInfosRequest(TKsConnection& Handler, int64_t& GroupID)
{
    GroupID = KsReadSingleKeyRequest(Handler, GroupIDFields());
}

void TKsAdminStack::WriteGetGroupInfosResponse(TKsConnection& Handler, const TKsGroupStruct& Group)
{
    WriteRecordResponse(Handler, GroupFields(), Group);
}

void TKsAdminStack::ReadUpdateGroupRequest(TKsConnection& Handler, TKsGroupStruct& Group, TKsLongText* LongText)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    DecodeGroupStruct(message, -1, Group);
    // The same optional second step as in ReadUpdateUserRequest, on the message already decoded.
    // Here the list names both text fields of GroupFields, so a new text field in that table has
    // to be added by hand to be searched.
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(GroupFields(), message, {"Description", "GroupDomain"});
    }
}

void TKsAdminStack::WriteUpdateGroupResponse(TKsConnection& Handler, int64_t GroupID)
{
    KsWriteSingleKeyResponse(Handler, GroupIDFields(), GroupID);
}

void TKsAdminStack::ReadDeleteGroupRequest(TKsConnection& Handler, int64_t& GroupID)
{
    GroupID = KsReadSingleKeyRequest(Handler, GroupIDFields());
}

void TKsAdminStack::ReadGetBackupUsersAssociatedRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsAdminStack::WriteGetBackupUsersAssociatedResponse(TKsConnection& Handler,
                                                          const TKsUsersBackupsAssociations& Associations)
{
    WriteListResponse(Handler, UserBackupAssociationFields(), Associations);
}

void TKsAdminStack::ReadUpdateUserBackupAssociationRequest(TKsConnection& Handler,
                                                           TKsUserBackupAssociationStruct& Association)
{
    DecodeUserBackupAssociationStruct(ReadRequestMessage(Handler), -1, Association);
}

void TKsAdminStack::WriteUpdateUserBackupAssociationResponse(TKsConnection& Handler, int64_t AssocID)
{
    KsWriteSingleKeyResponse(Handler, AssocIDFields(), AssocID);
}

void TKsAdminStack::ReadDeleteUserBackupAssociationRequest(TKsConnection& Handler, int64_t& AssocID)
{
    AssocID = KsReadSingleKeyRequest(Handler, AssocIDFields());
}

void TKsAdminStack::ReadClearQuotasRequest(TKsConnection& Handler, int64_t& UserID, bool& ForcePurge)
{
    TKsClearQuotasRequest request;
    KsReadRecordRequest(Handler, ClearQuotasRequestFields(), request);
    UserID = request.UserID;
    ForcePurge = request.ForcePurge;
}

void TKsAdminStack::WriteClearQuotasResponse(TKsConnection& Handler, int64_t VersionsCount, int64_t Amount)
{
    // This reply has no record struct and no field table: the two properties are added by hand.
    // Their names and types are therefore set here, and whoever reads the reply must use the same
    // ones.
    TKsMessage message;
    TKsStackBase::AddInt64Property(message, "VersionsCount", VersionsCount);
    TKsStackBase::AddInt64Property(message, "Amount", Amount);
    TKsStackBase::WriteResponse(Handler, message);
}

void TKsAdminStack::ReadGetUsersListResponse(TKsConnection& Handler, TKsUserStructs& Users)
{
    // UserFields is also what WriteGetUsersListResponse encodes with, so both ends of the list
    // agree. Users is emptied first and stays empty if the read throws.
    Users.clear();
    DecodeRecordList(UserFields(), ReadResponseMessage(Handler), Users);
}

void TKsAdminStack::ReadGetGroupsListResponse(TKsConnection& Handler, TKsGroupStructs& Groups)
{
    Groups.clear();
    DecodeRecordList(GroupFields(), ReadResponseMessage(Handler), Groups);
}

void TKsAdminStack::ReadGetBackupUsersAssociatedResponse(TKsConnection& Handler,
                                                         TKsUsersBackupsAssociations& Associations)
{
    // Emptied before the read, as in the two list readers above, so associations of a backup asked
    // for earlier can't remain in the result.
    Associations.clear();
    DecodeRecordList(UserBackupAssociationFields(), ReadResponseMessage(Handler), Associations);
}
