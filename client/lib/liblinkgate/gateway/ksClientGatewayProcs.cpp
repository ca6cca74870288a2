/*
 * Turns each client-side call on backups, roots, validators, users, events and the catalog into
 * one exchange with the server. An export passes its connection settings, session and output
 * pointers to a KsRun helper, along with a lambda that writes the request and, where data comes
 * back, one that reads the matching response. The helper chosen sets the shape of the answer: a
 * record or single value, a list, a new ID for an updated record, or a bare acknowledgement. The
 * downloaded report goes through KsRunRequest instead, with its own file object. Writers capture
 * the arguments by reference, so they must run before the export returns. There is no state shared
 * between calls here; the session is handed in every time.
 */
#include "ksClientGatewayProcs.h"
#include "linkgate.h"

#include <cstddef>
#include <memory>
#include <string>

#include "ksBackupRecords.h"
#include "ksBrowseRecords.h"
#include "ksCommandCodec.h"
#include "ksEventRecords.h"
#include "ksGatewayDownload.h"
#include "ksGatewayRequest.h"
#include "ksGatewayStack.h"
#include "ksUserRecords.h"
#include "ksValidatorRecords.h"

namespace {

// Makes a caller's C string fit for a request field or a file name. The result is a copy, so it no
// longer depends on the caller's buffer, and the copying may throw when memory runs out. That is
// why the exports call it inside KsGuardExport or a try block.
std::string TextArgument(const char* Text)
{
    // Constructing a std::string from a null pointer is undefined behaviour, so null is turned
    // into an empty string first. After this a null argument and an empty one can no longer be
    // told apart.
    return Text != nullptr ? Text : "";
}

} // namespace

// ---- Network, backups ---------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetNetworkInformation(TKsConnectionSettings Settings, int64_t Session,
                                                      TKsNetworkInfosStruct* Info)
{
    // The output pointer goes to the helper untested, as in the other exports here. The reader
    // captures nothing, so it depends only on the connection and the record it is told to fill.
    return KsRunRecordRequest(
        Settings, Session, Info, [&](TKsConnection& H) { TKsGatewayStack::WriteGetNetworkInfosRequest(H, Session); },
        [](TKsConnection& H, TKsNetworkInfosStruct& Out) { TKsGatewayStack::ReadGetNetworkInfosResponse(H, Out); });
}

// Sends a whole backup record and obtains the ID the server answers with. The writer takes its
// data from the Record the helper hands it, not from the Backup pointer, and the reader returns
// the ID rather than filling a structure. The new ID and the caller's record are both given to
// KsRunWriteBackRequest, so this function does no storing of its own.
KSB_EXPORT uint32_t KSB_CALL ksbUpdateBackupSettings(TKsConnectionSettings Settings, int64_t Session,
                                                     TKsBackupStruct* Backup, int64_t UserCreatorID,
                                                     uint8_t AutolinkWithCurrentUser, int64_t* NewBackupID)
{
    return KsRunWriteBackRequest(
        Settings, Session, Backup, NewBackupID,
        [&](TKsConnection& H, const TKsBackupStruct& Record) {
            // The link options travel beside the record, not in it: any nonzero
            // AutolinkWithCurrentUser, say 1 or 255, becomes true. KsTakeRecord is told by offset
            // which five fields of the struct to treat specially. Using offsetof keeps the list
            // right when members are moved, and a renamed member stops the build.
            TKsGatewayStack::WriteUpdateBackupInfosRequest(
                H, Session, {AutolinkWithCurrentUser != 0, UserCreatorID},
                KsTakeRecord(Record, {offsetof(TKsBackupStruct, Cleared), offsetof(TKsBackupStruct, Multiple),
                                      offsetof(TKsBackupStruct, BackupSucceeded), offsetof(TKsBackupStruct, Mirror),
                                      offsetof(TKsBackupStruct, ReadOnly)}));
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadUpdateBackupInfosResponse(H); });
}

// Session is the last parameter here but the second in ksbGetBackupsListForUser's neighbour
// ksbUpdateBackupSettings, and the position varies among the exports. IDs and sessions are both
// int64_t, so the compiler accepts a call with the two swapped.
KSB_EXPORT uint32_t KSB_CALL ksbGetBackupsListForUser(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                      TKsBackupStruct** Items, int32_t* Count, int64_t UserID,
                                                      int64_t Session)
{
    // The reader only fills List and knows nothing of the caller's array. Mem, Items and Count are
    // handled by KsRunListRequest alone, so the response parsing stays apart from how the result
    // is handed over.
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetBackupListForUserRequest(H, Session, UserID); },
        [](TKsConnection& H, TKsBackupStructs& List) { TKsGatewayStack::ReadGetBackupListForUserResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetBackupInformation(TKsConnectionSettings Settings, int64_t BackupID,
                                                     TKsBackupStruct* Backup, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Backup,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetBackupInfosRequest(H, Session, BackupID); },
        [](TKsConnection& H, TKsBackupStruct& Out) { TKsGatewayStack::ReadGetBackupInfosResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetBackupInformationEx(TKsConnectionSettings Settings, int64_t UserID, int64_t BackupID,
                                                       TKsBackupExStruct* Info, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Info,
        [&](TKsConnection& H) {
            // The request takes the backup first and the user second, the reverse of this
            // function's parameters. Both are int64_t, so exchanging them would still compile and
            // ask about the wrong pair: user 7 and backup 42 must go out as {42, 7}.
            TKsGatewayStack::WriteGetBackupInfosExtRequest(H, Session, {BackupID, UserID});
        },
        [](TKsConnection& H, TKsBackupExStruct& Out) { TKsGatewayStack::ReadGetBackupInfosExtResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetBackupFlags(TKsConnectionSettings Settings, int64_t BackupID, uint32_t* Flags,
                                               int64_t Session)
{
    // Here the reader returns the value instead of filling an Out parameter as the record readers
    // do. KsRunRecordRequest accepts both forms, and the result is meant for Flags; the function's
    // own return value is the status of the call.
    return KsRunRecordRequest(
        Settings, Session, Flags,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetBackupFlagsRequest(H, Session, BackupID); },
        [](TKsConnection& H) { return TKsGatewayStack::ReadGetBackupFlagsResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbSetBackupFlags(TKsConnectionSettings Settings, int64_t BackupID, uint32_t NewFlags,
                                               int64_t Session)
{
    // An acknowledged request needs only a writer, since there is no data for this function to
    // read back. The helper deals with the reply and gives the status that is returned.
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        // NewFlags goes out exactly as given, and nothing here merges it with the present flags. A
        // caller that wants to change one bit reads the value with ksbGetBackupFlags, alters it
        // and sends it back, which makes two separate requests.
        TKsGatewayStack::WriteSetBackupFlagsRequest(H, Session, {BackupID, NewFlags});
    });
}

// One export serves both directions: a Lock of 0 sends false and any other value sends true. There
// is no separate unlock call in this group.
KSB_EXPORT uint32_t KSB_CALL ksbLockBackup(TKsConnectionSettings Settings, int64_t BackupID, int64_t UserID,
                                           uint32_t Options, uint8_t Lock, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        // BackupID and UserID are of the same type, so only their order in the braces tells them
        // apart. Options is passed on without being examined.
        TKsGatewayStack::WriteLockBackupRequest(H, Session, {BackupID, UserID, Options, Lock != 0});
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteBackup(TKsConnectionSettings Settings, int64_t BackupID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        // Deleting and detaching share one request and differ only in its second field. For backup
        // 42 this sends {42, false}, while ksbDetachBackup sends {42, true}, so a changed flag
        // here would turn one operation into the other.
        TKsGatewayStack::WriteDeleteBackupRequest(H, Session, {BackupID, false});
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbDetachBackup(TKsConnectionSettings Settings, int64_t BackupID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        // The true is all that marks this as a detach; with false the same message is the one
        // ksbDeleteBackup sends.
        TKsGatewayStack::WriteDeleteBackupRequest(H, Session, {BackupID, true});
    });
}

// Lists versions by backup. ksbGetVersionsForFile lists them by file and yields a different item
// structure, so the two arrays are not interchangeable.
KSB_EXPORT uint32_t KSB_CALL ksbGetBackupVersionsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                      int64_t BackupID, TKsBackupVersionStruct** Items, int32_t* Count,
                                                      int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetBackupVersionsListRequest(H, Session, BackupID); },
        [](TKsConnection& H, TKsBackupVersionStructs& List) {
            TKsGatewayStack::ReadGetBackupVersionsListResponse(H, List);
        });
}

// ---- Roots --------------------------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetRootsListForBackup(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                      int64_t BackupID, TKsRootOfBackupStruct** Items, int32_t* Count,
                                                      int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetRootsListForBackupRequest(H, Session, BackupID); },
        [](TKsConnection& H, TKsRootsOfBackupStructs& List) {
            TKsGatewayStack::ReadGetRootsListForBackupResponse(H, List);
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateRoot(TKsConnectionSettings Settings, TKsRootOfBackupStruct* Root, int64_t* NewID,
                                           int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, Root, NewID,
        [&](TKsConnection& H, const TKsRootOfBackupStruct& Record) {
            // The root record goes through KsTakeRecord with the offset of its single listed
            // field, Recursive, before it is written, in the same way as the five fields of a
            // backup record.
            TKsGatewayStack::WriteUpdateRootRequest(H, Session,
                                                    KsTakeRecord(Record, {offsetof(TKsRootOfBackupStruct, Recursive)}));
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadUpdateRootResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetRootOfBackupInformation(TKsConnectionSettings Settings, int64_t RootID,
                                                           TKsRootOfBackupStruct* Root, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Root,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetBackupRootInfosRequest(H, Session, RootID); },
        [](TKsConnection& H, TKsRootOfBackupStruct& Out) { TKsGatewayStack::ReadGetBackupRootInfosResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetRootStats(TKsConnectionSettings Settings, int64_t RootID, TKsRootStatStruct* Stat,
                                             int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Stat,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetRootStatRequest(H, Session, RootID); },
        [](TKsConnection& H, TKsRootStatStruct& Out) { TKsGatewayStack::ReadGetRootStatResponse(H, Out); }, true);
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteBackupRoot(TKsConnectionSettings Settings, int64_t RootID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session,
                           [&](TKsConnection& H) { TKsGatewayStack::WriteDeleteRootRequest(H, Session, RootID); });
}

// ---- Validators, filters, programs --------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetValidatorsList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                  int64_t BackupID, TKsValidatorStruct** Items, int32_t* Count,
                                                  int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetValidatorsListRequest(H, Session, BackupID); },
        [](TKsConnection& H, TKsValidatorStructs& List) { TKsGatewayStack::ReadGetValidatorsListResponse(H, List); });
}

// The filters are looked up by validator, not by backup. To reach them from a backup, a caller
// first gets the validators with ksbGetValidatorsList and then makes one call here for each
// validator ID of interest.
KSB_EXPORT uint32_t KSB_CALL ksbGetValidatorFiltersList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                        int64_t ValidatorID, TKsValidatorFilterStruct** Items,
                                                        int32_t* Count, int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetValidatorsFiltersListRequest(H, Session, ValidatorID); },
        [](TKsConnection& H, TKsValidatorFilterStructs& List) {
            TKsGatewayStack::ReadGetValidatorsFiltersListResponse(H, List);
        });
}

// Sends the validator's own record only. Its filters are separate records, sent one at a time
// through ksbUpdateFilter.
KSB_EXPORT uint32_t KSB_CALL ksbUpdateValidator(TKsConnectionSettings Settings, TKsValidatorStruct* Validator,
                                                int64_t* NewID, int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, Validator, NewID,
        [&](TKsConnection& H, const TKsValidatorStruct& Record) {
            TKsGatewayStack::WriteUpdateValidatorRequest(H, Session,
                                                         KsTakeRecord(Record, {offsetof(TKsValidatorStruct, IsWeak)}));
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadUpdateValidatorResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateFilter(TKsConnectionSettings Settings, TKsValidatorFilterStruct* Filter,
                                             int64_t* NewID, int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, Filter, NewID,
        [&](TKsConnection& H, const TKsValidatorFilterStruct& Record) {
            // This record is written just as the helper hands it over, with no field offsets
            // named, unlike the validator's record above. Programs and time ranges are sent the
            // same way.
            TKsGatewayStack::WriteUpdateFilterRequest(H, Session, Record);
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadUpdateFilterResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteValidator(TKsConnectionSettings Settings, int64_t ValidatorID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsGatewayStack::WriteDeleteValidatorRequest(H, Session, ValidatorID);
    });
}

// Filter and validator IDs are both plain int64_t values, and only the request chosen says which
// kind is meant. A validator's ID passed here compiles and is sent as a filter's ID.
KSB_EXPORT uint32_t KSB_CALL ksbDeleteFilter(TKsConnectionSettings Settings, int64_t FilterID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsGatewayStack::WriteDeleteValidatorFilterRequest(H, Session, FilterID);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateBackupProgram(TKsConnectionSettings Settings, TKsBackupProgramStruct* Program,
                                                    int64_t* NewID, int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, Program, NewID,
        [&](TKsConnection& H, const TKsBackupProgramStruct& Record) {
            TKsGatewayStack::WriteUpdateBackupProgramRequest(H, Session, Record);
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadUpdateBackupProgramResponse(H); });
}

// ---- Users, quotas, time ranges, passive backups ------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetUserInformation(TKsConnectionSettings Settings, TKsUserStruct* User, int64_t UserID,
                                                   int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, User,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetUserInfosRequest(H, Session, UserID); },
        [](TKsConnection& H, TKsUserStruct& Out) { TKsGatewayStack::ReadGetUserInfosResponse(H, Out); }, true);
}

KSB_EXPORT uint32_t KSB_CALL ksbGetUserQuotas(TKsConnectionSettings Settings, TKsUserQuotasStruct* Quotas,
                                              int64_t UserID, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Quotas,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetUserQuotasRequest(H, Session, UserID); },
        [](TKsConnection& H, TKsUserQuotasStruct& Out) { TKsGatewayStack::ReadGetUserQuotasResponse(H, Out); }, true);
}

KSB_EXPORT uint32_t KSB_CALL ksbGetTimeRangesList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                  int64_t UserID, TKsTimeRangeStruct** Items, int32_t* Count,
                                                  int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetTimeRangesListRequest(H, Session, UserID); },
        [](TKsConnection& H, TKsTimeRangeStructs& List) { TKsGatewayStack::ReadGetTimeRangesListResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbUpdateTimeRange(TKsConnectionSettings Settings, TKsTimeRangeStruct* Range,
                                                int64_t* NewID, int64_t Session)
{
    return KsRunWriteBackRequest(
        Settings, Session, Range, NewID,
        [&](TKsConnection& H, const TKsTimeRangeStruct& Record) {
            TKsGatewayStack::WriteUpdateTimeRangeRequest(H, Session, Record);
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadUpdateTimeRangeResponse(H); });
}

KSB_EXPORT uint32_t KSB_CALL ksbDeleteTimeRange(TKsConnectionSettings Settings, int64_t TimeRangeID, int64_t Session)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsGatewayStack::WriteDeleteTimeRangeRequest(H, Session, TimeRangeID);
    });
}

// Asks the server a yes or no question about a user and a moment. The return value reports how the
// call went and the answer itself is in InRange, so a caller must check the status before looking
// at the answer.
KSB_EXPORT uint32_t KSB_CALL ksbIsInPassiveTimerange(TKsConnectionSettings Settings, int64_t UserID, int64_t DateTime,
                                                     int64_t Session, uint8_t* InRange)
{
    return KsRunRecordRequest(
        Settings, Session, InRange,
        [&](TKsConnection& H) {
            // DateTime is passed on as received, without the LocalSecondsToDateTime step that
            // ksbGetUserEventsHistory and ksbGetRootFileList apply to their dates. The conversion
            // must not be added or dropped in just one place on the assumption that all dates here
            // are alike.
            TKsGatewayStack::WriteIsInPassiveTimerangeRequest(H, Session, {UserID, DateTime});
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadIsInPassiveTimerangeResponse(H) ? 1 : 0; }, true);
}

KSB_EXPORT uint32_t KSB_CALL ksbCanScheduleBackup(TKsConnectionSettings Settings, int64_t UserID, int64_t BackupID,
                                                  int64_t DateTime, int64_t Session, uint8_t* Possible)
{
    return KsRunRecordRequest(
        Settings, Session, Possible,
        [&](TKsConnection& H) {
            // The order is user, moment, backup, although the parameters come as user, backup,
            // moment. All three are int64_t, so putting them in parameter order would compile and
            // send the backup ID as the time.
            TKsGatewayStack::WriteCanSchedulePassiveBackupRequest(H, Session, {UserID, DateTime, BackupID});
        },
        [](TKsConnection& H) { return TKsGatewayStack::ReadCanSchedulePassiveBackupResponse(H) ? 1 : 0; }, true);
}

// ---- Events, history, reports -------------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbBroadcastClientSettings(TKsConnectionSettings Settings, int64_t Session,
                                                        int32_t UserSrvCmdPort)
{
    return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
        TKsGatewayStack::WriteBroadcastClientSettingsRequest(H, Session, UserSrvCmdPort);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbFlushEventLog(TKsConnectionSettings Settings, int64_t Session, int64_t BackupID,
                                              const char* BackupName, int32_t OriginalTransactionClass)
{
    // The text copy below can throw before KsRunAckRequest is entered. The whole body therefore
    // runs inside KsGuardExport, whose result is returned, so that building the request is covered
    // as well as the exchange.
    return KsGuardExport([&] {
        // Built once ahead of the exchange and captured by reference. The object lives in the
        // enclosing lambda, so it outlasts the nested call that uses it.
        const TKsFlushEventLogRequest request{BackupID, TextArgument(BackupName), OriginalTransactionClass};
        return KsRunAckRequest(Settings, Session, [&](TKsConnection& H) {
            TKsGatewayStack::WriteFlushEventLogRequest(H, Session, request);
        });
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbFetchPendingEvents(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                   int64_t UserID, uint8_t RemoveFetched, TKsPendingEventStruct** Items,
                                                   int32_t* Count, int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) {
            // The wish to remove the events travels in the same message as the fetch. Nothing
            // further is sent from here once the list has been read, so a caller that wants to
            // keep the events on the server must pass 0 from the start.
            TKsGatewayStack::WriteGetPendingEventsRequest(H, Session, {UserID, RemoveFetched != 0});
        },
        [](TKsConnection& H, TKsPendingEventStructs& List) { TKsGatewayStack::ReadGetPendingEventsResponse(H, List); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetUserEventsHistory(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                     int64_t UserID, int64_t StartDate, TKsActionsHistoryStruct** Items,
                                                     int32_t* Count, int32_t Options, int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) {
            // StartDate comes in as a count of seconds and is converted to the request's date form
            // while the request is being written. The field order is user, options, date, not that
            // of the parameters.
            TKsGatewayStack::WriteGetUserEventsHistoryRequest(H, Session,
                                                              {UserID, Options, LocalSecondsToDateTime(StartDate)});
        },
        [](TKsConnection& H, TKsActionsHistoryStructs& List) {
            TKsGatewayStack::ReadGetUserEventsHistoryResponse(H, List);
        });
}

// The report of an operation into FileName, replaced only once the whole report arrived. A
// file that cannot be made there gives 1000 with nothing sent, as when no connection could
// be had: the caller sees no exchange took place.
KSB_EXPORT uint32_t KSB_CALL ksbGetReportForOperation(TKsConnectionSettings Settings, int64_t EventID,
                                                      const char* FileName, int64_t Session)
{
    // Declared outside the try block because both lambdas further down use it. It owns the
    // download file until the function returns, on success and on failure alike.
    std::unique_ptr<TKsDownloadFile> target;
    // The file is made before any request goes out, so a bad path costs no exchange. The handler
    // takes every exception, including a failed allocation while copying the name, and answers
    // them all with the same code.
    try {
        target = std::make_unique<TKsDownloadFile>(TextArgument(FileName));
    } catch (...) {
        // The returned code does not say what went wrong with the file, so the text of the
        // exception is recorded first. std::current_exception gives the exception only while it is
        // being handled, so this call has to stay inside the catch block.
        KsSetLastFailure(FailureText(std::current_exception()));
        return MakeError(KSB_NO_CONNECTION);
    }
    return KsRunRequest(
        Settings, Session,
        [&](TKsConnection& H) {
            // One lambda holds the whole exchange, in the order the data passes over the
            // connection: the request, the check of the reply, then the file's content. An
            // exception from one step skips those after it.
            TKsGatewayStack::WriteGetOperationReportRequest(H, Session, EventID);
            // This check must stand between the request and Receive, so that the reply's status is
            // dealt with before what follows is taken as the report's content.
            TKsStackBase::ExpectOk(H);
            target->Receive(H);
        },
        [&] { target->Commit(); });
}

// ---- Catalog browsing and search ----------------------------------------------------------

KSB_EXPORT uint32_t KSB_CALL ksbGetRootFileList(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                int64_t RootID, TKsBackupFileStruct** Items, int32_t* Count,
                                                uint8_t AtDate, int64_t Date, uint8_t IncludePVs, int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) {
            // Both byte flags become true for any nonzero value. Date is converted and sent even
            // when AtDate is 0, so the server gets the flag and the date together, and the flag is
            // what tells whether a date was asked for.
            TKsGatewayStack::WriteGetRootFileListRequest(
                H, Session, {RootID, AtDate != 0, LocalSecondsToDateTime(Date), IncludePVs != 0});
        },
        [](TKsConnection& H, TKsChunkList<TKsBackupFileStruct>& List) {
            TKsGatewayStack::ReadGetRootFileListResponse(H, List);
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetBackupFileInformation(TKsConnectionSettings Settings, int64_t FileID,
                                                         TKsBackupFileStruct* FileInfo, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, FileInfo,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetFileInfosRequest(H, Session, FileID); },
        [](TKsConnection& H, TKsBackupFileStruct& Out) { TKsGatewayStack::ReadGetFileInfosResponse(H, Out); });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetVersionsForFile(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                   int64_t FileID, TKsBackupVersionItemStruct** Items, int32_t* Count,
                                                   int64_t Session)
{
    return KsRunListRequest(
        Settings, Session, Mem, Items, Count,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetFileVersionsRequest(H, Session, FileID); },
        [](TKsConnection& H, TKsBackupVersionItemStructs& List) {
            TKsGatewayStack::ReadGetFileVersionsResponse(H, List);
        });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetFileVersionInformation(TKsConnectionSettings Settings, int64_t VerID,
                                                          TKsBackupVersionItemStruct* Version, int64_t Session)
{
    return KsRunRecordRequest(
        Settings, Session, Version,
        [&](TKsConnection& H) { TKsGatewayStack::WriteGetVersionInfosRequest(H, Session, VerID); },
        [](TKsConnection& H, TKsBackupVersionItemStruct& Out) {
            TKsGatewayStack::ReadGetVersionInfosResponse(H, Out);
        });
}

// Runs a text search in one backup and returns the matches as a list. SearchWhat and SearchOptions
// are passed on as given, with no check here of the bits they hold. A null QueryString is sent as
// an empty text and is not refused at this point.
KSB_EXPORT uint32_t KSB_CALL ksbSearchForObject(TKsConnectionSettings Settings, TKsSharedMallocFunctions Mem,
                                                TKsSearchResult** Items, int32_t* Count, int64_t BackupID,
                                                const char* QueryString, uint32_t SearchWhat, uint32_t SearchOptions,
                                                int64_t Session)
{
    return KsGuardExport([&] {
        // SearchWhat and SearchOptions are both uint32_t and sit side by side, so swapping them
        // would go unnoticed by the compiler. The query is copied here, inside the guard, because
        // that copy can throw.
        const TKsSearchRequest request{BackupID, TextArgument(QueryString), SearchWhat, SearchOptions};
        return KsRunListRequest(
            Settings, Session, Mem, Items, Count,
            [&](TKsConnection& H) { TKsGatewayStack::WriteSearchForObjectRequest(H, Session, request); },
            [](TKsConnection& H, TKsSearchResults& List) { TKsGatewayStack::ReadSearchForObjectResponse(H, List); });
    });
}
