/*
 * Converts backup, root and backup version records to and from message properties, for both ends
 * of each command. Field tables in the first part fix each record's keys, wire types and defaults;
 * encoders and decoders share a table, so an edit there reaches both directions at once. The
 * server reads a request and writes its reply, while the gateway functions further down write the
 * same request and read the same reply. A lone record goes under index -1, and the two counters
 * blocks go under fixed indexes 1 and 2. The functions keep no state between calls apart from the
 * constant tables.
 */
#include "ksBackupRecords.h"

#include "ksCommandCodec.h"

namespace {

using namespace TKsGatewayStack;

// These one-key tables are private to this unit. RootID is both the key of the requests about one
// root and the key of the UpdateRoot reply, so a change to it touches both directions.
KS_SINGLE_KEY(UserIDFields, int64_t, "UserID", wtInt64)
KS_SINGLE_KEY(RootIDFields, int64_t, "RootID", wtInt64)
KS_SINGLE_KEY(CurrentFlagsFields, uint32_t, "CurrentFlags", wtCardinal)
KS_SINGLE_KEY(ShellLocationFields, std::string, "ShellLocation", wtText)

// The keys of an extended backup record around its two counters blocks.
const TKsRecordFields<TKsBackupExStruct>& BackupExHeadFields()
{
    using R = TKsBackupExStruct;
    // Built on the first call and then shared: initialization of a local static is thread-safe,
    // and the returned reference stays valid while the program runs. The same pattern is used for
    // the tables below. A key without Optional is required from the sender.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, CanBackup, wtBoolean),
        KS_FIELD(R, CanRestore, wtBoolean),
        KS_FIELD(R, CanClear, wtBoolean),
        KS_FIELD(R, BackupDate, wtInt64),
    };
    return fields;
}

// Kept apart from the head because the counters blocks are written between the two. The three keys
// are optional, so a reply without them still decodes, with the flags read as 0.
const TKsRecordFields<TKsBackupExStruct>& BackupExTailFields()
{
    using R = TKsBackupExStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, HasCompressedFiles, wtBoolean).Optional(0),
        KS_FIELD(R, HasEncryptedFiles, wtBoolean).Optional(0),
        KS_FIELD(R, InUse, wtBoolean).Optional(0),
    };
    return fields;
}

} // namespace

// Defined outside the unnamed namespace because the header declares it for other units. It names
// the backup in the one-backup requests and also carries the identifier returned by
// UpdateBackupInfos.
KS_SINGLE_KEY(TKsGatewayStack::BackupIDFields, int64_t, "BackupID", wtInt64)

const TKsRecordFields<TKsBackupStruct>& TKsGatewayStack::BackupFields()
{
    using R = TKsBackupStruct;
    // One table serves the backup lists, the GetBackupInfos reply and the UpdateBackupInfos
    // request, so a new required key here becomes required in all of them. Give it Optional if
    // some sender may leave it out, as StorageOptions, ReportOptions, ProviderStorageOptions and
    // ReadOnly do with 0. Delay is the one field that names a separate type for reading.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, Name, wtText),
        KS_FIELD(R, CategoryName, wtText).Optional(),
        KS_FIELD(R, CreatorUserName, wtText).Optional(),
        KS_FIELD(R, Multiple, wtBoolean),
        KS_FIELD(R, TTLTimes, wtCardinal),
        KS_FIELD(R, TTLMinutes, wtCardinal),
        KS_FIELD(R, ID, wtInt64),
        KS_FIELD(R, Delay, wtInt64).ReadAs(wtCardinal),
        KS_FIELD(R, AccountID, wtInt64),
        KS_FIELD(R, BackupSucceeded, wtBoolean),
        KS_FIELD(R, Cleared, wtBoolean),
        KS_FIELD(R, Mirror, wtBoolean),
        KS_FIELD(R, CompareCriteria, wtByte),
        KS_FIELD(R, Options, wtCardinal),
        KS_FIELD(R, StorageOptions, wtCardinal).Optional(0),
        KS_FIELD(R, ReportOptions, wtCardinal).Optional(0),
        KS_FIELD(R, Platform, wtByte),
        KS_FIELD(R, ProviderStorageOptions, wtByte).Optional(0),
        KS_FIELD(R, ReadOnly, wtBoolean).Optional(0),
    };
    return fields;
}

// Written FileCount, VersionCount, TotalSize, StoredSize; the gateway reads StoredSize as
// optional (0).
const TKsRecordFields<TKsContentCounters>& TKsGatewayStack::ContentCountersFields()
{
    using R = TKsContentCounters;
    // These key names occur twice in a message that holds both complete and partial counters, so
    // only the index tells the blocks apart: FileCount under 1 is the complete count, FileCount
    // under 2 the partial one.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, FileCount, wtInt64),
        KS_FIELD(R, VersionCount, wtInt64),
        KS_FIELD(R, TotalSize, wtInt64),
        KS_FIELD(R, StoredSize, wtInt64).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsRootOfBackupStruct>& TKsGatewayStack::RootOfBackupFields()
{
    using R = TKsRootOfBackupStruct;
    // Used for the root lists, the GetBackupRootInfos reply and the UpdateRoot request alike. Only
    // Class may be left out and then reads as 0; ID, BackupID, LocalPath and Recursive must be
    // sent, also when a root is updated.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),
        KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, LocalPath, wtText),
        KS_FIELD(R, Recursive, wtBoolean),
        KS_FIELD(R, Class, wtInteger).Optional(0),
    };
    return fields;
}

// The 32-bit dates travel as Int64, zero-extended.
const TKsRecordFields<TKsBackupVersionStruct>& TKsGatewayStack::BackupVersionFields()
{
    using R = TKsBackupVersionStruct;
    // Zero extension matters from 0x80000000 upwards: that date travels as 2147483648, whereas
    // sign extension would send -2147483648. The four counts need no such treatment and go as
    // plain Int64.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),
        KS_FIELD(R, ClientStartDate, wtInt64).SessionDate(),
        KS_FIELD(R, ClientEndDate, wtInt64).SessionDate(),
        KS_FIELD(R, CountAddedFiles, wtInt64),
        KS_FIELD(R, CountRemovedFiles, wtInt64),
        KS_FIELD(R, CountAddedAmount, wtInt64),
        KS_FIELD(R, CountRemovedAmount, wtInt64),
    };
    return fields;
}

const TKsRecordFields<TKsUpdateBackupInfosHead>& TKsGatewayStack::UpdateBackupInfosHeadFields()
{
    using R = TKsUpdateBackupInfosHead;
    // The defaults repeat the initializers of TKsUpdateBackupInfosHead and have to stay in step
    // with them. These keys share index -1 and one message with BackupFields, so no name may
    // appear in both tables.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, AutolinkWithCurrentUser, wtBoolean).Optional(1),
        KS_FIELD(R, UserCreatorID, wtInt64).Optional(-1),
    };
    return fields;
}

const TKsRecordFields<TKsBackupInfosExtRequest>& TKsGatewayStack::BackupInfosExtRequestFields()
{
    using R = TKsBackupInfosExtRequest;
    // A request that carries only BackupID 7 decodes to BackupID 7 and UserID -1, the value that
    // stands for the session's own user.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, UserID, wtInt64).Optional(-1),
    };
    return fields;
}

const TKsRecordFields<TKsDeleteBackupRequest>& TKsGatewayStack::DeleteBackupRequestFields()
{
    using R = TKsDeleteBackupRequest;
    // Detach left out reads as false, so a sender has to ask explicitly for the stored files to be
    // left in place.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, Detach, wtBoolean).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsSetBackupFlagsRequest>& TKsGatewayStack::SetBackupFlagsRequestFields()
{
    using R = TKsSetBackupFlagsRequest;
    // NewFlags has no default on purpose of the format: 0 is itself a possible flags value, so an
    // absent key must not pass for a request to set 0.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, NewFlags, wtCardinal),
    };
    return fields;
}

const TKsRecordFields<TKsLockBackupRequest>& TKsGatewayStack::LockBackupRequestFields()
{
    using R = TKsLockBackupRequest;
    // All four keys are required. Options is a combination of the kLockBackup bits, for example
    // 0x1 | 0x4 = 0x5 for one backup with the administrator condition; the codec carries the value
    // unchanged and leaves acting on the bits to the caller.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, UserID, wtInt64),
        KS_FIELD(R, Options, wtCardinal),
        KS_FIELD(R, Lock, wtBoolean),
    };
    return fields;
}

// ---- Records ------------------------------------------------------------------------------

void TKsGatewayStack::EncodeBackupStruct(const TKsBackupStruct& Backup, TKsMessage& Message, int32_t Index)
{
    // Adds to whatever Message already holds, so several records can share one message as long as
    // their indexes or key names differ.
    EncodeRecord(BackupFields(), Backup, Message, Index);
}

void TKsGatewayStack::DecodeBackupStruct(const TKsMessage& Message, int32_t Index, TKsBackupStruct& Backup)
{
    // Reset first, so that nothing from an earlier use of the caller's object survives next to the
    // decoded fields.
    Backup = {};
    DecodeRecord(BackupFields(), Message, Index, Backup);
}

// Writes the head, both counters blocks, the tail and ServerWatched, in that order. Index applies
// to the record's own keys only: with Index 5, CanBackup goes under 5 while the counters still go
// under 1 and 2. A second extended record in the same message would therefore repeat the counters
// keys, so put one in each message.
void TKsGatewayStack::EncodeBackupExStruct(const TKsBackupExStruct& Backup, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(BackupExHeadFields(), Backup, Message, Index);
    EncodeContentCounters(Backup.Complete, Message, kKsCompleteCountersIndex);
    EncodeContentCounters(Backup.Partial, Message, kKsPartialCountersIndex);
    EncodeRecord(BackupExTailFields(), Backup, Message, Index);
    // ServerWatched is a constant of the reply and has no entry in the tail table, hence the name
    // is indexed by hand here. ReadGetBackupInfosExtResponse does not decode it.
    TKsStackBase::AddBoolProperty(Message, TKsStackBase::IndexedName("ServerWatched", Index), true);
}

void TKsGatewayStack::EncodeContentCounters(const TKsContentCounters& Counters, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(ContentCountersFields(), Counters, Message, Index);
}

void TKsGatewayStack::EncodeRootOfBackupStruct(const TKsRootOfBackupStruct& Root, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(RootOfBackupFields(), Root, Message, Index);
}

void TKsGatewayStack::DecodeRootOfBackupStruct(const TKsMessage& Message, int32_t Index, TKsRootOfBackupStruct& Root)
{
    // ReadUpdateRootRequest relies on this reset, as it passes the caller's Root straight through.
    Root = {};
    DecodeRecord(RootOfBackupFields(), Message, Index, Root);
}

void TKsGatewayStack::EncodeBackupVersionStruct(const TKsBackupVersionStruct& Version, TKsMessage& Message,
                                                int32_t Index)
{
    EncodeRecord(BackupVersionFields(), Version, Message, Index);
}

// ---- Commands -----------------------------------------------------------------------------

void TKsGatewayStack::ReadGetBackupListForUserRequest(TKsConnection& Handler, int64_t& UserID)
{
    UserID = KsReadSingleKeyRequest(Handler, UserIDFields());
}

void TKsGatewayStack::WriteGetBackupListForUserResponse(TKsConnection& Handler, const TKsBackupStructs& Backups)
{
    // Each entry is written with the complete BackupFields table, which is why
    // ReadBackupListResponse can read this reply and the administrator's list of all backups with
    // the same code.
    WriteListResponse(Handler, BackupFields(), Backups);
}

void TKsGatewayStack::ReadGetBackupInfosRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsGatewayStack::WriteGetBackupInfosResponse(TKsConnection& Handler, const TKsBackupStruct& Backup)
{
    WriteRecordResponse(Handler, BackupFields(), Backup);
}

void TKsGatewayStack::ReadGetBackupInfosExtRequest(TKsConnection& Handler, int64_t& BackupID, int64_t& UserID)
{
    // The request starts from the struct's defaults, and the output arguments are assigned only
    // after the whole request has been read. The other requests with several keys follow the same
    // pattern.
    TKsBackupInfosExtRequest request;
    KsReadRecordRequest(Handler, BackupInfosExtRequestFields(), request);
    BackupID = request.BackupID;
    UserID = request.UserID;
}

void TKsGatewayStack::WriteGetBackupInfosExtResponse(TKsConnection& Handler, const TKsBackupExStruct& Backup)
{
    TKsMessage message;
    // The reply adds 16 properties: 4 from the head, 2 x 4 counters, 3 from the tail and
    // ServerWatched. Raise the number if the tables grow beyond 20.
    message.GrowBy = 20;
    EncodeBackupExStruct(Backup, message, -1);
    TKsStackBase::WriteResponse(Handler, message);
}

void TKsGatewayStack::ReadUpdateBackupInfosRequest(TKsConnection& Handler, bool& AutolinkWithCurrentUser,
                                                   int64_t& UserCreatorID, TKsBackupStruct& Backup,
                                                   TKsLongText* LongText)
{
    const TKsMessage message = ReadRequestMessage(Handler, 30);
    // One lookup serves both decodes below, since the head and the backup record lie in the same
    // message under index -1. The message is declared first and so outlives the lookup.
    const TKsPropertyLookup lookup(message);
    TKsUpdateBackupInfosHead head;
    DecodeRecord(UpdateBackupInfosHeadFields(), lookup, -1, head);
    AutolinkWithCurrentUser = head.AutolinkWithCurrentUser;
    UserCreatorID = head.UserCreatorID;
    // The local head is fresh, but Backup belongs to the caller and may hold old values, so it is
    // reset before decoding.
    Backup = {};
    DecodeRecord(BackupFields(), lookup, -1, Backup);
    // The check reads the message and not Backup, because the decoded record holds only as much
    // text as it keeps and no longer shows that something was cut. The order of the names decides
    // what is reported: if both Name and CategoryName are too long, LongText receives Name. The
    // names must match keys of BackupFields.
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(BackupFields(), message, {"Name", "CategoryName", "CreatorUserName"});
    }
}

void TKsGatewayStack::WriteUpdateBackupInfosResponse(TKsConnection& Handler, int64_t BackupID)
{
    // The identifier goes out under BackupID, not under the record's own key ID;
    // ReadUpdateBackupInfosResponse expects it there.
    KsWriteSingleKeyResponse(Handler, BackupIDFields(), BackupID);
}

void TKsGatewayStack::ReadDeleteBackupRequest(TKsConnection& Handler, int64_t& BackupID, bool& Detach)
{
    TKsDeleteBackupRequest request;
    KsReadRecordRequest(Handler, DeleteBackupRequestFields(), request);
    BackupID = request.BackupID;
    Detach = request.Detach;
}

void TKsGatewayStack::ReadSetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID, uint32_t& NewFlags)
{
    TKsSetBackupFlagsRequest request;
    KsReadRecordRequest(Handler, SetBackupFlagsRequestFields(), request);
    BackupID = request.BackupID;
    NewFlags = request.NewFlags;
}

void TKsGatewayStack::ReadGetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsGatewayStack::WriteGetBackupFlagsResponse(TKsConnection& Handler, uint32_t CurrentFlags)
{
    // The reply uses CurrentFlags while SetBackupFlags sends NewFlags, so the two commands cannot
    // share a table.
    KsWriteSingleKeyResponse(Handler, CurrentFlagsFields(), CurrentFlags);
}

void TKsGatewayStack::ReadLockBackupRequest(TKsConnection& Handler, int64_t& BackupID, int64_t& UserID,
                                            uint32_t& Options, bool& Lock)
{
    // Only transfers the four values; the meaning of Options, and so whether BackupID or UserID
    // selects the backups, is applied by the caller.
    TKsLockBackupRequest request;
    KsReadRecordRequest(Handler, LockBackupRequestFields(), request);
    BackupID = request.BackupID;
    UserID = request.UserID;
    Options = request.Options;
    Lock = request.Lock;
}

void TKsGatewayStack::ReadGetBackupStorageInfoRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsGatewayStack::WriteGetBackupStorageInfoResponse(TKsConnection& Handler, const std::string& ShellLocation)
{
    KsWriteSingleKeyResponse(Handler, ShellLocationFields(), ShellLocation);
}

void TKsGatewayStack::ReadGetBackupVersionsListRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsGatewayStack::WriteGetBackupVersionsListResponse(TKsConnection& Handler,
                                                         const TKsBackupVersionStructs& Versions)
{
    WriteListResponse(Handler, BackupVersionFields(), Versions);
}

void TKsGatewayStack::ReadGetRootsListForBackupRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsGatewayStack::WriteGetRootsListForBackupResponse(TKsConnection& Handler, const TKsRootsOfBackupStructs& Roots)
{
    WriteListResponse(Handler, RootOfBackupFields(), Roots);
}

void TKsGatewayStack::ReadGetBackupRootInfosRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = KsReadSingleKeyRequest(Handler, RootIDFields());
}

void TKsGatewayStack::WriteGetBackupRootInfosResponse(TKsConnection& Handler, const TKsRootOfBackupStruct& Root)
{
    WriteRecordResponse(Handler, RootOfBackupFields(), Root);
}

void TKsGatewayStack::ReadUpdateRootRequest(TKsConnection& Handler, TKsRootOfBackupStruct& Root,
                                            TKsLongText* LongText)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    // Goes through the record decoder so that Root is reset before its fields are filled.
    DecodeRootOfBackupStruct(message, -1, Root);
    // Tested against the message for the same reason as in ReadUpdateBackupInfosRequest: after
    // decoding, a shortened LocalPath looks like any other folder. A caller that passes null gets
    // no sign of the cut.
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(RootOfBackupFields(), message, {"LocalPath"});
    }
}

void TKsGatewayStack::WriteUpdateRootResponse(TKsConnection& Handler, int64_t RootID)
{
    KsWriteSingleKeyResponse(Handler, RootIDFields(), RootID);
}

void TKsGatewayStack::ReadDeleteRootRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = KsReadSingleKeyRequest(Handler, RootIDFields());
}

void TKsGatewayStack::ReadGetRootStatRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = KsReadSingleKeyRequest(Handler, RootIDFields());
}

void TKsGatewayStack::WriteGetRootStatResponse(TKsConnection& Handler, const TKsRootStatStruct& Stat)
{
    TKsMessage message;
    // Eight properties are added, four for each block, which stays within 10. Nothing is written
    // under index -1, so the reply consists of the two counters blocks alone.
    message.GrowBy = 10;
    EncodeContentCounters(Stat.Complete, message, kKsCompleteCountersIndex);
    EncodeContentCounters(Stat.Partial, message, kKsPartialCountersIndex);
    TKsStackBase::WriteResponse(Handler, message);
}

// ---- Gateway side -------------------------------------------------------------------------

void TKsGatewayStack::ReadGetBackupInfosExtResponse(TKsConnection& Handler, TKsBackupExStruct& Backup)
{
    // Reset before the reply is read: if reading throws, the caller is left with a default record
    // and not with the values of an earlier backup.
    Backup = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    // The four decodes share this lookup. Their indexes mirror EncodeBackupExStruct called with
    // -1: head and tail under -1, complete counters under 1, partial counters under 2. Changing an
    // index on one side breaks the other.
    const TKsPropertyLookup lookup(message);
    DecodeRecord(BackupExHeadFields(), lookup, -1, Backup);
    DecodeRecord(ContentCountersFields(), lookup, kKsCompleteCountersIndex, Backup.Complete);
    DecodeRecord(ContentCountersFields(), lookup, kKsPartialCountersIndex, Backup.Partial);
    DecodeRecord(BackupExTailFields(), lookup, -1, Backup);
}

void TKsGatewayStack::ReadGetRootStatResponse(TKsConnection& Handler, TKsRootStatStruct& Stat)
{
    Stat = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    // Swapping the two indexes would still decode without complaint, as both blocks have the same
    // keys and types, but complete and partial figures would change places.
    DecodeRecord(ContentCountersFields(), message, kKsCompleteCountersIndex, Stat.Complete);
    DecodeRecord(ContentCountersFields(), message, kKsPartialCountersIndex, Stat.Partial);
}

void TKsGatewayStack::ReadBackupListResponse(TKsConnection& Handler, TKsBackupStructs& Backups)
{
    // Emptied before the reply is read, so entries of an earlier call can neither mix with the new
    // ones nor remain if reading throws. The root and version lists do the same.
    Backups.clear();
    // The temporary message lives until the end of this full expression, so it is still there
    // while the list is decoded from it.
    DecodeRecordList(BackupFields(), ReadResponseMessage(Handler), Backups);
}

void TKsGatewayStack::ReadRootListResponse(TKsConnection& Handler, TKsRootsOfBackupStructs& Roots)
{
    Roots.clear();
    DecodeRecordList(RootOfBackupFields(), ReadResponseMessage(Handler), Roots);
}

void TKsGatewayStack::ReadGetBackupVersionsListResponse(TKsConnection& Handler, TKsBackupVersionStructs& Versions)
{
    Versions.clear();
    DecodeRecordList(BackupVersionFields(), ReadResponseMessage(Handler), Versions);
}

void TKsGatewayStack::ReadGetBackupListForUserResponse(TKsConnection& Handler, TKsBackupStructs& Backups)
{
    // Both backup list replies are written from BackupFields, so the common reader does the work;
    // a field specific to one of the lists would end that sharing.
    ReadBackupListResponse(Handler, Backups);
}

void TKsGatewayStack::ReadGetRootsListForBackupResponse(TKsConnection& Handler, TKsRootsOfBackupStructs& Roots)
{
    ReadRootListResponse(Handler, Roots);
}

void TKsGatewayStack::ReadGetBackupInfosResponse(TKsConnection& Handler, TKsBackupStruct& Backup)
{
    KsReadRecordResponse(Handler, BackupFields(), Backup);
}

void TKsGatewayStack::ReadGetBackupRootInfosResponse(TKsConnection& Handler, TKsRootOfBackupStruct& Root)
{
    KsReadRecordResponse(Handler, RootOfBackupFields(), Root);
}

int64_t TKsGatewayStack::ReadUpdateBackupInfosResponse(TKsConnection& Handler)
{
    // For a newly created backup this is how the gateway learns its identifier.
    return KsReadSingleKeyResponse(Handler, BackupIDFields());
}

int64_t TKsGatewayStack::ReadUpdateRootResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, RootIDFields());
}

uint32_t TKsGatewayStack::ReadGetBackupFlagsResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, CurrentFlagsFields());
}

void TKsGatewayStack::WriteUpdateBackupInfosRequest(TKsConnection& Handler, int64_t SessionID,
                                                    const TKsUpdateBackupInfosHead& Head, const TKsBackupStruct& Backup)
{
    TKsMessage message;
    // Room for 21 properties from the tables, 2 from the head and 19 from the backup record,
    // before the session's own is added.
    message.GrowBy = 30;
    EncodeRecord(UpdateBackupInfosHeadFields(), Head, message, -1);
    EncodeRecord(BackupFields(), Backup, message, -1);
    // Calls WriteQuery directly because two tables feed this message, while KsWriteRecordQuery
    // takes a single table and record. The command name has to match the one the server dispatches
    // on.
    WriteQuery(Handler, "UpdateBackupInfos", message, true, SessionID);
}

void TKsGatewayStack::WriteGetBackupListForUserRequest(TKsConnection& Handler, int64_t SessionID, int64_t UserID)
{
    KsWriteSingleKeyQuery(Handler, "GetBackupListForUser", SessionID, UserIDFields(), UserID);
}

void TKsGatewayStack::WriteGetBackupVersionsListRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID)
{
    KsWriteSingleKeyQuery(Handler, "GetBackupVersionsList", SessionID, BackupIDFields(), BackupID);
}

void TKsGatewayStack::WriteGetRootsListForBackupRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID)
{
    KsWriteSingleKeyQuery(Handler, "GetRootsListForBackup", SessionID, BackupIDFields(), BackupID);
}

void TKsGatewayStack::WriteUpdateRootRequest(TKsConnection& Handler, int64_t SessionID,
                                             const TKsRootOfBackupStruct& Root)
{
    // Sends the root through the table that ReadUpdateRootRequest decodes with, so the required
    // keys ID and BackupID go along with the folder.
    KsWriteRecordQuery(Handler, "UpdateRoot", SessionID, RootOfBackupFields(), Root);
}

void TKsGatewayStack::WriteGetBackupInfosExtRequest(TKsConnection& Handler, int64_t SessionID,
                                                    const TKsBackupInfosExtRequest& Request)
{
    // A UserID of -1 in Request means the same to the server as leaving the key out.
    KsWriteRecordQuery(Handler, "GetBackupInfosExt", SessionID, BackupInfosExtRequestFields(), Request);
}

void TKsGatewayStack::WriteGetBackupInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID)
{
    KsWriteSingleKeyQuery(Handler, "GetBackupInfos", SessionID, BackupIDFields(), BackupID);
}

void TKsGatewayStack::WriteGetRootStatRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID)
{
    KsWriteSingleKeyQuery(Handler, "GetRootStat", SessionID, RootIDFields(), RootID);
}

void TKsGatewayStack::WriteDeleteRootRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID)
{
    KsWriteSingleKeyQuery(Handler, "DeleteRoot", SessionID, RootIDFields(), RootID);
}

void TKsGatewayStack::WriteDeleteBackupRequest(TKsConnection& Handler, int64_t SessionID,
                                               const TKsDeleteBackupRequest& Request)
{
    KsWriteRecordQuery(Handler, "DeleteBackup", SessionID, DeleteBackupRequestFields(), Request);
}

void TKsGatewayStack::WriteSetBackupFlagsRequest(TKsConnection& Handler, int64_t SessionID,
                                                 const TKsSetBackupFlagsRequest& Request)
{
    KsWriteRecordQuery(Handler, "SetBackupFlags", SessionID, SetBackupFlagsRequestFields(), Request);
}

void TKsGatewayStack::WriteGetBackupFlagsRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID)
{
    KsWriteSingleKeyQuery(Handler, "GetBackupFlags", SessionID, BackupIDFields(), BackupID);
}

void TKsGatewayStack::WriteLockBackupRequest(TKsConnection& Handler, int64_t SessionID,
                                             const TKsLockBackupRequest& Request)
{
    KsWriteRecordQuery(Handler, "LockBackup", SessionID, LockBackupRequestFields(), Request);
}

void TKsGatewayStack::WriteGetBackupRootInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID)
{
    KsWriteSingleKeyQuery(Handler, "GetBackupRootInfos", SessionID, RootIDFields(), RootID);
}

// ---- Administration lists -----------------------------------------------------------------

void TKsAdminStack::ReadGetBackupListRequest(TKsConnection& Handler)
{
    // The command has no keys to hand on, so the returned message is dropped. The call is still
    // needed: it takes the property block off the connection before the reply is written.
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteGetBackupListResponse(TKsConnection& Handler, const TKsBackupStructs& Backups)
{
    // WriteListResponse and BackupFields are found through the using directive that brings the
    // gateway namespace into TKsAdminStack.
    WriteListResponse(Handler, BackupFields(), Backups);
}

void TKsAdminStack::ReadGetRootsListRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteGetRootsListResponse(TKsConnection& Handler, const TKsRootsOfBackupStructs& Roots)
{
    // Same layout as the reply for a single backup's roots; entries from different backups are
    // told apart by their BackupID field.
    WriteListResponse(Handler, RootOfBackupFields(), Roots);
}
