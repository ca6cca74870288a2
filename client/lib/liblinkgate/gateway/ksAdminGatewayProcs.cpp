/*
 * Exports the C functions with which a program administers a backup server: state, statistics,
 * accounts, groups, users, rights, events, catalog and whole files. An export mostly hands its
 * settings, session and output pointers to a shared runner, along with one lambda that writes the
 * query and, where data comes back, another that reads the reply. The lambdas capture arguments by
 * reference, so they are valid only until the export returns. Exports that send local files
 * prepare them before the runner is called, so a bad path is reported without an exchange.
 */
#include "ksAdminGatewayProcs.h"

#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <sys/stat.h>

#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksBrowseRecords.h"
#include "ksCommandCodec.h"
#include "ksEventRecords.h"
#include "ksGatewayDownload.h"
#include "ksGatewayRequest.h"
#include "ksGatewayUpload.h"
#include "ksText.h"
#include "ksUserRecords.h"
#include "ksValidatorRecords.h"

namespace {

// The table is a function-local static: built once on first use, even with several threads
// calling, and then shared by reference. It describes the reply of ksbClearQuotasForUser, so a
// field added to the struct is not read from the reply until it is listed here too.
const TKsRecordFields<TKsClearedQuotasStruct>& ClearedQuotasFields()
{
    using R = TKsClearedQuotasStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, VersionsCount, wtInt64),
        KS_FIELD(R, Amount, wtInt64),
    };
    return fields;
}

// Lists the single text field that ksbGetBackupStorageInformation reads from its reply.
const TKsRecordFields<TKsBackupStorageInfosStruct>& BackupStorageInfosFields()
{
    using R = TKsBackupStorageInfosStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ShellLocation, wtText),
    };
    return fields;
}

} // namespace

// ---- Server state and statistics ----------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbChangeServerState(TKsConnectionSettings Settings, int64_t Session, int32_t NewState)
{
    // NewState goes into the query exactly as given; no list of valid states is kept here, so a
    // new state needs no change in this function.
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsAdminStack::WriteChangeServerStateRequest(H, Session, NewState);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetServerState(TKsConnectionSettings Settings, int64_t Session, int32_t* State)
{
    // This reader returns the value itself, while the struct exports below fill an Out record
    // passed to them. KsRunRecordRequest is used with both shapes, so a single number needs no
    // record type of its own.
    return KsRunRecordRequest(
        Settings, Session, State, [&](TKsConnection& H) { TKsAdminStack::WriteGetServerStateRequest(H, Session); },
        [](TKsConnection& H) { return TKsAdminStack::ReadGetServerStateResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbCancelDisabling(TKsConnectionSettings Settings, int64_t Session)
{
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteCancelDisablingRequest(H, Session); });
}

// The output pointer stands before Session here and after it in ksbGetServerState. The order is
// part of the binary interface, so evening it out would break programs already built against the
// library.
KSB_EXPORT uint32_t KSB_CALL ksbGetServerStats(TKsConnectionSettings Settings, TKsServerStatsStruct* Stats,
                                               int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Stats, [&](TKsConnection& H) { TKsAdminStack::WriteGetServerStatsRequest(H, Session); },
        [](TKsConnection& H, TKsServerStatsStruct& Out) { TKsAdminStack::ReadGetServerStatsResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbExecuteServerAction(TKsConnectionSettings Settings, int32_t ActionCode, int64_t Session)
{
    // The writer takes Session before ActionCode, the reverse of this export's own parameters.
    // Both are plain integers, so the compiler may not notice if they are swapped.
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteExecActionRequest(H, Session, ActionCode); });
}

// LogID is a single byte, 0 to 255, and is passed on as given; ksbReadServerLog takes its log
// number in the same form.
KSB_EXPORT uint32_t KSB_CALL ksbClearServerLog(TKsConnectionSettings Settings, uint8_t LogID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteClearServerLogRequest(H, Session, LogID); });
}

// ---- Storage accounts ---------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetStorageAccountsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                       TKsStorageAccountStruct** Items, int32_t* Count, int64_t Session)
{
    // The reader captures nothing and sees only the connection and the List it fills. Items, Count
    // and the caller's memory functions in Mem stay with KsRunListRequest, so a change to how
    // lists reach the caller does not belong in these lambdas.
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
    // The writer works from the Record handed to it and does not touch the Account pointer, which
    // leaves a null Account to KsRunWriteBackRequest. The id returned by the reader is the value
    // meant for NewID. New write-back exports should keep to this split.
    return KsRunWriteBackRequest(
        Settings, Session, Account, NewID,
        [&](TKsConnection& H, const TKsStorageAccountStruct& Record) {
            TKsAdminStack::WriteUpdateStorageAccountRequest(H, Session, Record);
        },
        [](TKsConnection& H) { return TKsAdminStack::ReadUpdateStorageAccountResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteStorageAccount(TKsConnectionSettings Settings, int64_t AccountID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteDeleteAccountRequest(H, Session, AccountID); });
}

// ---- Groups and users ---------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetGroupsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                              TKsGroupStruct** Items, int32_t* Count, int64_t Session)
{
    // The query name is a string of the protocol and is independent of the export's name. Renaming
    // one must not drag the other along.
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
        [&](TKsConnection& H) {
            // The query is called GetUsersList although the export's name ends in ForGroup; the
            // group id sent with it is what narrows the list. Search for the string, not the
            // export, when following this call to the server.
            KsWriteSingleKeyQuery(H, "GetUsersList", Session, TKsAdminStack::GroupIDFields(), GroupID);
        },
        [](TKsConnection& H, TKsUserStructs& List) { TKsAdminStack::ReadGetUsersListResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetGroupInformation(TKsConnectionSettings Settings, int64_t GroupID,
                                                    TKsGroupStruct* Group, int64_t Session)
{
    // GroupFields serves both directions: it reads the record here and writes it in
    // ksbUpdateGroup. A field added to or removed from that table therefore changes the reply
    // expected here and the query sent there at once.
    return KsRunRecordRequest(
        Settings, Session, Group,
        [&](TKsConnection& H) {
            KsWriteSingleKeyQuery(H, "GetGroupInfos", Session, TKsAdminStack::GroupIDFields(), GroupID);
        },
        [](TKsConnection& H, TKsGroupStruct& Out) { KsReadRecordResponse(H, TKsAdminStack::GroupFields(), Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateGroup(TKsConnectionSettings Settings, TKsGroupStruct* Group, int64_t* NewID,
                                            int64_t Session)
{
    // The new id comes back through the same GroupIDFields table that names the key in queries. It
    // is read with KsReadSingleKeyResponse, whereas associations and events use
    // KsReadSingleKeyBlock, so a copied export must take the reader that fits its own reply.
    return KsRunWriteBackRequest(
        Settings, Session, Group, NewID,
        [&](TKsConnection& H, const TKsGroupStruct& Record) {
            KsWriteRecordQuery(H, "UpdateGroup", Session, TKsAdminStack::GroupFields(), Record);
        },
        [](TKsConnection& H) { return KsReadSingleKeyResponse(H, TKsAdminStack::GroupIDFields()); });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteGroup(TKsConnectionSettings Settings, int64_t GroupID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        KsWriteSingleKeyQuery(H, "DeleteGroup", Session, TKsAdminStack::GroupIDFields(), GroupID);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteUser(TKsConnectionSettings Settings, int64_t UserID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        KsWriteSingleKeyQuery(H, "DeleteUser", Session, TKsGatewayStack::UserIDFields(), UserID);
    });
}

// ---- Stored files -------------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbCheckBackupFilesAvaibility(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                           int64_t BackupID, TKsUnavailableStoredVersionStruct** Items,
                                                           int32_t* Count, int64_t Session)
{
    // The spelling Avaibility is part of the exported symbol that callers link to, so it has to
    // stay as it is.
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(H, Session, BackupID); },
        [](TKsConnection& H, TKsUnavailableStoredVersionStructs& List) {
            TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(H, List);
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateUser(TKsConnectionSettings Settings, TKsUserStruct* User, int64_t* NewID,
                                           int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, User, NewID,
        [&](TKsConnection& H, const TKsUserStruct& Record) {
            KsWriteRecordQuery(H, "UpdateUser", Session, TKsAdminStack::UserFields(), Record);
        },
        [](TKsConnection& H) {
            // This reply is a whole record rather than a lone key, so it is read into a local and
            // only UserID is passed on. Anything else the record carries is dropped when the local
            // goes out of scope.
            TKsUpdateUserReply reply;
            KsReadRecordBlock(H, TKsGatewayStack::UpdateUserReplyFields(), reply);
            return reply.UserID;
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbClearQuotasForUser(TKsConnectionSettings Settings, TKsClearedQuotasStruct* Cleared,
                                                   uint8_t ForcePurge, int64_t UserID, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Cleared,
        [&](TKsConnection& H) {
            // The byte ForcePurge becomes a bool here: 0 is false, and 1 or 255 are both true.
            // Callers from other languages can therefore pass their own form of true.
            KsWriteRecordQuery(H, "ClearQuotas", Session, TKsAdminStack::ClearQuotasRequestFields(),
                               TKsClearQuotasRequest{UserID, ForcePurge != 0});
        },
        [](TKsConnection& H, TKsClearedQuotasStruct& Out) { KsReadRecordBlock(H, ClearedQuotasFields(), Out); }, true);
}

// ---- User rights on backups ---------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetUsersAssociatedForBackup(TKsConnectionSettings Settings,
                                                            TKsSharedMallocFunctions Mem,
                                                            TKsUserBackupAssociationStruct** Items, int32_t* Count,
                                                            int64_t BackupID, int64_t Session)
{
    // Asks by backup id, so the list holds associations from the backup's side. The key table
    // comes from TKsGatewayStack and the list reader from TKsAdminStack; a change to this exchange
    // may touch both classes.
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) {
            KsWriteSingleKeyQuery(H, "GetBackupUsersAssociated", Session, TKsGatewayStack::BackupIDFields(), BackupID);
        },
        [](TKsConnection& H, TKsUsersBackupsAssociations& List) {
            TKsAdminStack::ReadGetBackupUsersAssociatedResponse(H, List);
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateUserBackupAssociation(TKsConnectionSettings Settings,
                                                            TKsUserBackupAssociationStruct* Assoc, int64_t* NewID,
                                                            int64_t Session)
{
    // The id handed back for NewID is read with AssocIDFields, the same table with which
    // ksbDeleteUserBackupAssociation writes its key. That id is therefore the one to keep for a
    // later delete.
    return KsRunWriteBackRequest(
        Settings, Session, Assoc, NewID,
        [&](TKsConnection& H, const TKsUserBackupAssociationStruct& Record) {
            KsWriteRecordQuery(H, "UpdateUserBackupAssociation", Session, TKsAdminStack::UserBackupAssociationFields(),
                               Record);
        },
        [](TKsConnection& H) { return KsReadSingleKeyBlock(H, TKsAdminStack::AssocIDFields()); });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteUserBackupAssociation(TKsConnectionSettings Settings, int64_t AssocID,
                                                            int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        KsWriteSingleKeyQuery(H, "DeleteUserBackupAssociation", Session, TKsAdminStack::AssocIDFields(), AssocID);
    });
}

// ---- Pending events -----------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbRegisterPendingEvent(TKsConnectionSettings Settings, TKsPendingEventStruct* Event,
                                                     int64_t Session, int64_t* NewEventID)
{
    // Session comes before the output pointer in this export, unlike ksbUpdateUser and the other
    // write-back exports, where the pointer comes first. The call to the runner still uses the
    // common order.
    return KsRunWriteBackRequest(
        Settings, Session, Event, NewEventID,
        [&](TKsConnection& H, const TKsPendingEventStruct& Record) {
            TKsAdminStack::WriteRegisterPendingEventForUserRequest(H, Session, Record);
        },
        [](TKsConnection& H) { return KsReadSingleKeyBlock(H, TKsGatewayStack::EventIDFields()); });
}

KSB_EXPORT uint32_t KSB_CALL ksbUnregisterPendingEvent(TKsConnectionSettings Settings, int64_t EventID, int64_t UserID,
                                                       int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        // The request is filled by position, EventID first and UserID second. Both are 64-bit
        // integers, so swapping them here, or reordering the struct's members, would compile and
        // send the wrong ids.
        TKsAdminStack::WriteUnregisterPendingEventForUserRequest(H, Session,
                                                                 TKsUnregisterPendingEventRequest{EventID, UserID});
    });
}

// ---- Catalog lists and backup programs ----------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetFullBackupsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                   TKsBackupStruct** Items, int32_t* Count, int64_t Session)
{
    // The word Full appears only in the export's name; the query sent is GetBackupList and carries
    // no key besides the session.
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count, [&](TKsConnection& H) { KsWriteEmptyQuery(H, "GetBackupList", Session); },
        [](TKsConnection& H, TKsBackupStructs& List) { TKsAdminStack::ReadBackupListResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetRootsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                             TKsRootOfBackupStruct** Items, int32_t* Count, int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count, [&](TKsConnection& H) { KsWriteEmptyQuery(H, "GetRootsList", Session); },
        [](TKsConnection& H, TKsRootsOfBackupStructs& List) { TKsAdminStack::ReadRootListResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetBackupProgramsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                      int64_t BackupID, TKsBackupProgramStruct** Items, int32_t* Count,
                                                      int64_t Session)
{
    // TKsGatewayStack writes this query while TKsAdminStack reads the answer, so the two halves of
    // the exchange have to be kept in step across two classes.
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetBackupProgramsListRequest(H, Session, BackupID); },
        [](TKsConnection& H, TKsBackupProgramStructs& List) {
            TKsAdminStack::ReadGetBackupProgramsListResponse(H, List);
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteBackupProgram(TKsConnectionSettings Settings, int64_t ProgramID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsGatewayStack::WriteDeleteBackupProgramRequest(H, Session, ProgramID);
    });
}

// ---- Observers ----------------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbRegisterObserver(TKsConnectionSettings Settings, const char* Host, int32_t Port,
                                                 int64_t Session)
{
    // Building the request copies Host into a string, which can throw before KsRunAckRequest is
    // even called. The whole body therefore runs inside KsGuardExport, while exports that build
    // nothing beforehand call their runner directly.
    return KsGuardExport([&] {
        TKsObserverRequest request;
        // A std::string must not be constructed from a null pointer, so a null Host is sent as an
        // empty name.
        request.Host = Host != nullptr ? Host : "";
        // The cast keeps ordinary ports, 8080 stays 8080, but a negative number wraps: -1 becomes
        // 4294967295.
        request.Port = static_cast<uint32_t>(Port);
        return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
            TKsAdminStack::WriteRegisterObserverRequest(H, Session, request);
        });
    });
}

// ---- Catalog database, server objects, backup storage -------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbBackupDatabase(TKsConnectionSettings Settings, TKsDatabaseBackupRequest Request,
                                               int64_t Session)
{
    // The lambda must use the lower-case request, the result of KsTakeRecord, and not the raw
    // parameter Request. The names differ only in case, so a slip between them would be easy to
    // miss.
    const TKsDatabaseBackupRequest request = KsTakeRecord(Request);
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteBackupDatabaseRequest(H, Session, request); });
}

KSB_EXPORT uint32_t KSB_CALL ksbRestoreDatabase(TKsConnectionSettings Settings, TKsDatabaseRestoreRequest Request,
                                                int64_t Session)
{
    // The extra argument points out the DeleteOldBackup member by its byte offset. Because
    // offsetof computes it, it follows the member when the struct's layout changes; a number
    // written by hand would not.
    const TKsDatabaseRestoreRequest request =
        KsTakeRecord(Request, {offsetof(TKsDatabaseRestoreRequest, DeleteOldBackup)});
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteRestoreDatabaseRequest(H, Session, request); });
}

KSB_EXPORT uint32_t KSB_CALL ksbTestServerObject(TKsConnectionSettings Settings, TKsServerObjectTest Test,
                                                 int64_t Session)
{
    // As with the database exports, the record passes through KsTakeRecord first and the query is
    // written from its result, not from Test.
    const TKsServerObjectTest request = KsTakeRecord(Test);
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsAdminStack::WriteTestServerObjectRequest(H, Session, request); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetBackupStorageInformation(TKsConnectionSettings Settings, int64_t BackupID,
                                                            TKsBackupStorageInfosStruct* Info, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Info,
        [&](TKsConnection& H) {
            KsWriteSingleKeyQuery(H, "GetBackupStorageInfo", Session, TKsGatewayStack::BackupIDFields(), BackupID);
        },
        [](TKsConnection& H, TKsBackupStorageInfosStruct& Out) {
            KsReadRecordBlock(H, BackupStorageInfosFields(), Out);
        });
}

// ---- Whole files to and from the server ---------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbSetServerConfig(TKsConnectionSettings Settings, const char* FileName, int64_t Session)
{
    return KsGuardExport([&] {
        // A null FileName turns into an empty one, so the test below handles both cases in the
        // same way.
        const std::string name = FileName != nullptr ? FileName : "";
        struct stat info {};
        // The order of the tests matters: info is filled only when stat succeeds, and only then is
        // its mode looked at. stat follows symbolic links, so a link to a directory is refused
        // like the directory itself, and a dangling link counts as no file.
        if (name.empty() || ::stat(name.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
            return MakeError(KSB_NO_LOCAL_FILE);
        }
        std::unique_ptr<TKsUploadFiles> upload;
        try {
            // Made before the runner is called, so a failure to prepare the file returns
            // KSB_EXCHANGE_FAILED without anything being sent.
            upload = std::make_unique<TKsUploadFiles>(std::vector<std::string>{name});
        } catch (...) {
            return MakeError(KSB_EXCHANGE_FAILED);
        }
        return KsRunRequest(Settings, Session, [&](TKsConnection& H) {
            // The order on the wire is query, file, Echo. The Echo must come last, since its
            // acknowledgement is what shows that the server has finished with the file.
            TKsStackBase::SendBareQuery(H, "SetServerConfig", Session);
            upload->Send(H);
            // The server answers nothing when it takes the file and an Error reply when it
            // refuses it: an Echo after the file tells the two apart without waiting.
            TKsStackBase::SendQueryLine(H, "Echo", false, false, -1);
            try {
                // When the file is taken, the first reply is already the Echo's acknowledgement
                // and the exchange is over after one read. When it is refused, the first reply is
                // the error and a second one is still on its way.
                TKsStackBase::ExpectOk(H);
            } catch (const EKsProtocolError&) {
                // The refusal is the result; the Echo's acknowledgement follows it.
                const std::exception_ptr refusal = std::current_exception();
                // Reads that second reply, so that it does not stay in the connection. Connections
                // are used for further requests, and a leftover acknowledgement would be taken as
                // the answer to the next one.
                try {
                    TKsStackBase::ExpectOk(H);
                } catch (...) {
                    // If the second reply cannot be read, it is unknown where the stream stands,
                    // so the connection is closed rather than used again.
                    H.Close();
                }
                // The caller gets the server's refusal whatever became of the second read.
                // Exceptions other than EKsProtocolError, such as a lost connection, are not
                // caught here and leave the lambda directly.
                std::rethrow_exception(refusal);
            }
        });
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetServerConfig(TKsConnectionSettings Settings, const char* FileName, int64_t Session)
{
    // FileName is handed on unexamined, null included; the checks made in ksbSetServerConfig
    // concern a file that must already exist, while this one receives the server's data.
    return KsRunDownloadRequest(Settings, Session, FileName, false,
                                [&](TKsConnection& H) { TKsStackBase::SendBareQuery(H, "GetServerConfig", Session); });
}

KSB_EXPORT uint32_t KSB_CALL ksbReadServerLog(TKsConnectionSettings Settings, const char* FileName, uint8_t LogID,
                                              int64_t Session)
{
    return KsRunDownloadRequest(Settings, Session, FileName, false,
                                [&](TKsConnection& H) { TKsAdminStack::WriteReadServerLogRequest(H, Session, LogID); });
}

KSB_EXPORT uint32_t KSB_CALL ksbExportBackup(TKsConnectionSettings Settings, int64_t BackupID, const char* FileName,
                                             uint32_t Options, int64_t Session)
{
    // The Options bits travel to the server unchanged and are not interpreted on the way. BackupID
    // and Options fill the request by position, so their order has to follow the struct.
    return KsRunDownloadRequest(Settings, Session, FileName, true, [&](TKsConnection& H) {
        TKsAdminStack::WriteExportBackupRequest(H, Session, TKsExportBackupRequest{BackupID, Options});
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbImportBackup(TKsConnectionSettings Settings, const char* FirstFile,
                                             const char* SecondFile, const char* ResultFile, int64_t ParentUserID,
                                             TKsImportBackupOptions Options, int64_t* NewBackupID, int64_t Session)
{
    // Tested before anything else, because the id is stored only after the server has done the
    // import. Finding a null pointer at that point would be too late to refuse the call.
    if (NewBackupID == nullptr) {
        return MakeError(KSB_NIL_ARGUMENT);
    }
    return KsGuardExport([&] {
        TKsImportBackupRequest request;
        request.ParentUserID = ParentUserID;
        request.AutoLink = Options.AutoLink != 0;
        // The same bits are sent to the server and used below to choose the files, so what the
        // request announces and what is uploaded agree.
        request.Options = Options.Options;
        request.NewAccessStrKeys = CharArrayToString(Options.NewAccessStrKeys);
        request.ReadOnly = Options.ReadOnly != 0;
        std::vector<std::string> files;
        // The two bits are independent: both set give the first file and then the second, only the
        // second set gives a list of one, and neither gives an empty list. A set bit with a null
        // name still adds an entry, an empty one, so the number of entries follows the bits.
        if (Options.Options & KSB_IMPORT_FIRST_FILE) {
            files.emplace_back(FirstFile != nullptr ? FirstFile : "");
        }
        if (Options.Options & KSB_IMPORT_SECOND_FILE) {
            files.emplace_back(SecondFile != nullptr ? SecondFile : "");
        }
        std::unique_ptr<TKsUploadFiles> upload;
        std::unique_ptr<TKsDownloadFile> result;
        try {
            // Both local ends are prepared before the request, the files to send and the file to
            // receive. If the second cannot be made, the first is released by its unique_ptr and
            // the server hears nothing of the import.
            upload = std::make_unique<TKsUploadFiles>(files);
            result = std::make_unique<TKsDownloadFile>(ResultFile != nullptr ? ResultFile : "");
        } catch (...) {
            return MakeError(KSB_EXCHANGE_FAILED);
        }
        // Holds the id between the exchange and the final step; the caller's variable is not
        // touched while the exchange is running.
        int64_t id = -1;
        return KsRunRequest(
            Settings, Session,
            [&](TKsConnection& H) {
                // The steps follow the order of the stream: request, uploaded files, then the
                // reply with the new id, then the result file. Reading the file before the id
                // would take the reply's bytes for file content.
                TKsAdminStack::WriteImportBackupRequest(H, Session, request);
                upload->Send(H);
                id = TKsAdminStack::ReadImportBackupResponse(H);
                result->Receive(H);
            },
            [&] {
                // Commit comes before the id is stored, so if it throws, *NewBackupID keeps its
                // old value and the caller does not see an id beside a failed call.
                result->Commit();
                *NewBackupID = id;
            });
    });
}
