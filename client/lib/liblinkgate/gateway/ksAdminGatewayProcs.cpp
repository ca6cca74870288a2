#include "ksAdminGatewayProcs.h"

#include "ksAdminRecords.h"
#include "ksBrowseRecords.h"
#include "ksCommandCodec.h"
#include "ksGatewayRequest.h"
#include "ksUserRecords.h"

namespace {

const TKsSingleKeyFields<int64_t>& GroupIDFields()
{
    static const TKsSingleKeyFields<int64_t> fields{KsSingleKeyField<int64_t>("GroupID", wtInt64)};
    return fields;
}

const TKsSingleKeyFields<int64_t>& UserIDFields()
{
    static const TKsSingleKeyFields<int64_t> fields{KsSingleKeyField<int64_t>("UserID", wtInt64)};
    return fields;
}

const TKsSingleKeyFields<int64_t>& AccountIDFields()
{
    static const TKsSingleKeyFields<int64_t> fields{KsSingleKeyField<int64_t>("AccountID", wtInt64)};
    return fields;
}

} // namespace

// ---- Server state and statistics ----------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbChangeServerState(TKsConnectionSettings Settings, int64_t Session, int32_t NewState)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsAdminStack::WriteChangeServerStateRequest(H, Session, NewState);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetServerState(TKsConnectionSettings Settings, int64_t Session, int32_t* State)
{
    return KsRunRecordRequest(
        Settings, Session, State, [&](TKsConnection& H) { TKsAdminStack::WriteGetServerStateRequest(H, Session); },
        [](TKsConnection& H) { return TKsAdminStack::ReadGetServerStateResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbCancelDisabling(TKsConnectionSettings Settings, int64_t Session)
{
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteCancelDisablingRequest(H, Session); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetServerStats(TKsConnectionSettings Settings, TKsServerStatsStruct* Stats,
                                               int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Stats, [&](TKsConnection& H) { TKsAdminStack::WriteGetServerStatsRequest(H, Session); },
        [](TKsConnection& H, TKsServerStatsStruct& Out) { TKsAdminStack::ReadGetServerStatsResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbExecuteServerAction(TKsConnectionSettings Settings, int32_t ActionCode,
                                                    int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsAdminStack::WriteExecActionRequest(H, Session, ActionCode);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbClearServerLog(TKsConnectionSettings Settings, uint8_t LogID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteClearServerLogRequest(H, Session, LogID); });
}

// ---- Storage accounts ---------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetStorageAccountsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                       TKsStorageAccountStruct** Items, int32_t* Count,
                                                       int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsAdminStack::WriteGetAccountsListRequest(H, Session); },
        [](TKsConnection& H, TKsStorageAccountStructs& List) { TKsAdminStack::ReadGetAccountsListResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetStorageAccountInformation(TKsConnectionSettings Settings, int64_t AccountID,
                                                             TKsStorageAccountStruct* Account, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Account,
        [&](TKsConnection& H) { TKsAdminStack::WriteGetAccountInfosRequest(H, Session, AccountID); },
        [](TKsConnection& H, TKsStorageAccountStruct& Out) { TKsAdminStack::ReadGetAccountInfosResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetAccountStats(TKsConnectionSettings Settings, int64_t AccountID,
                                                TKsAccountStatsStruct* Stats, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Stats,
        [&](TKsConnection& H) { TKsAdminStack::WriteGetAccountStatsRequest(H, Session, AccountID); },
        [](TKsConnection& H, TKsAccountStatsStruct& Out) { TKsAdminStack::ReadGetAccountStatsResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateStorageAccount(TKsConnectionSettings Settings, TKsStorageAccountStruct* Account,
                                                     int64_t* NewID, int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, Account, NewID,
        [&](TKsConnection& H, const TKsStorageAccountStruct& Record) {
            TKsAdminStack::WriteUpdateStorageAccountRequest(H, Session, Record);
        },
        [](TKsConnection& H) { return TKsAdminStack::ReadUpdateStorageAccountResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteStorageAccount(TKsConnectionSettings Settings, int64_t AccountID,
                                                     int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        KsWriteSingleKeyQuery(H, "DeleteAccount", Session, AccountIDFields(), AccountID);
    });
}

// ---- Groups and users ---------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetGroupsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                              TKsGroupStruct** Items, int32_t* Count, int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count, [&](TKsConnection& H) { KsWriteEmptyQuery(H, "GetGroupsList", Session); },
        [](TKsConnection& H, TKsGroupStructs& List) { TKsAdminStack::ReadGetGroupsListResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetUsersListForGroup(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                     TKsUserStruct** Items, int32_t* Count, int64_t GroupID,
                                                     int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { KsWriteSingleKeyQuery(H, "GetUsersList", Session, GroupIDFields(), GroupID); },
        [](TKsConnection& H, TKsUserStructs& List) { TKsAdminStack::ReadGetUsersListResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetGroupInformation(TKsConnectionSettings Settings, int64_t GroupID,
                                                    TKsGroupStruct* Group, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Group,
        [&](TKsConnection& H) { KsWriteSingleKeyQuery(H, "GetGroupInfos", Session, GroupIDFields(), GroupID); },
        [](TKsConnection& H, TKsGroupStruct& Out) {
            KsReadRecordResponse(H, TKsAdminStack::GroupFields(), Out);
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateGroup(TKsConnectionSettings Settings, TKsGroupStruct* Group, int64_t* NewID,
                                            int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, Group, NewID,
        [&](TKsConnection& H, const TKsGroupStruct& Record) {
            KsWriteRecordQuery(H, "UpdateGroup", Session, TKsAdminStack::GroupFields(), Record);
        },
        [](TKsConnection& H) { return KsReadSingleKeyResponse(H, GroupIDFields()); });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteGroup(TKsConnectionSettings Settings, int64_t GroupID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        KsWriteSingleKeyQuery(H, "DeleteGroup", Session, GroupIDFields(), GroupID);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteUser(TKsConnectionSettings Settings, int64_t UserID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        KsWriteSingleKeyQuery(H, "DeleteUser", Session, UserIDFields(), UserID);
    });
}

// ---- Stored files -------------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbCheckBackupFilesAvaibility(TKsConnectionSettings Settings,
                                                           TKsSharedMallocFunctions Mem, int64_t BackupID,
                                                           TKsUnavailableStoredVersionStruct** Items, int32_t* Count,
                                                           int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(H, Session, BackupID); },
        [](TKsConnection& H, TKsUnavailableStoredVersionStructs& List) {
            TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(H, List);
        });
}
