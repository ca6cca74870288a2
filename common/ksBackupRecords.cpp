#include "ksBackupRecords.h"

namespace {

using namespace TKsGatewayStack;

// The keys of an extended backup record around its two counters blocks.
const TKsRecordFields<TKsBackupExStruct>& BackupExHeadFields()
{
    using R = TKsBackupExStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, CanBackup, wtBoolean),
        KS_FIELD(R, CanRestore, wtBoolean),
        KS_FIELD(R, CanClear, wtBoolean),
        KS_FIELD(R, BackupDate, wtInt64),
    };
    return fields;
}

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

const TKsRecordFields<TKsBackupStruct>& TKsGatewayStack::BackupFields()
{
    using R = TKsBackupStruct;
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
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),
        KS_FIELD(R, ClientStartDate, wtInt64),
        KS_FIELD(R, ClientEndDate, wtInt64),
        KS_FIELD(R, CountAddedFiles, wtInt64),
        KS_FIELD(R, CountRemovedFiles, wtInt64),
        KS_FIELD(R, CountAddedAmount, wtInt64),
        KS_FIELD(R, CountRemovedAmount, wtInt64),
    };
    return fields;
}

// ---- Records ------------------------------------------------------------------------------

void TKsGatewayStack::EncodeBackupStruct(const TKsBackupStruct& Backup, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(BackupFields(), Backup, Message, Index);
}

void TKsGatewayStack::DecodeBackupStruct(const TKsMessage& Message, int32_t Index, TKsBackupStruct& Backup)
{
    Backup = {};
    DecodeRecord(BackupFields(), Message, Index, Backup);
}

void TKsGatewayStack::EncodeBackupExStruct(const TKsBackupExStruct& Backup, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(BackupExHeadFields(), Backup, Message, Index);
    EncodeContentCounters(Backup.Complete, Message, kKsCompleteCountersIndex);
    EncodeContentCounters(Backup.Partial, Message, kKsPartialCountersIndex);
    EncodeRecord(BackupExTailFields(), Backup, Message, Index);
    TKsStackBase::AddBoolProperty(Message, TKsStackBase::IndexedName("ServerWatched", Index), true);
}

void TKsGatewayStack::EncodeContentCounters(const TKsContentCounters& Counters, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(ContentCountersFields(), Counters, Message, Index);
}

void TKsGatewayStack::EncodeRootOfBackupStruct(const TKsRootOfBackupStruct& Root, TKsMessage& Message,
                                               int32_t Index)
{
    EncodeRecord(RootOfBackupFields(), Root, Message, Index);
}

void TKsGatewayStack::DecodeRootOfBackupStruct(const TKsMessage& Message, int32_t Index, TKsRootOfBackupStruct& Root)
{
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
    UserID = ReadInt64Request(Handler, "UserID");
}

void TKsGatewayStack::WriteGetBackupListForUserResponse(TKsConnection& Handler, const TKsBackupStructs& Backups)
{
    WriteListResponse(Handler, BackupFields(), Backups);
}

void TKsGatewayStack::ReadGetBackupInfosRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = ReadInt64Request(Handler, "BackupID");
}

void TKsGatewayStack::WriteGetBackupInfosResponse(TKsConnection& Handler, const TKsBackupStruct& Backup)
{
    WriteRecordResponse(Handler, BackupFields(), Backup);
}

void TKsGatewayStack::ReadGetBackupInfosExtRequest(TKsConnection& Handler, int64_t& BackupID, int64_t& UserID)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    BackupID = TKsStackBase::GetInt64Property(message, "BackupID", -1, true);
    UserID = TKsStackBase::GetInt64Property(message, "UserID", -1, false);
}

void TKsGatewayStack::WriteGetBackupInfosExtResponse(TKsConnection& Handler, const TKsBackupExStruct& Backup)
{
    TKsMessage message;
    message.GrowBy = 20;
    EncodeBackupExStruct(Backup, message, -1);
    TKsStackBase::WriteResponse(Handler, message);
}

void TKsGatewayStack::ReadUpdateBackupInfosRequest(TKsConnection& Handler, bool& AutolinkWithCurrentUser,
                                                   int64_t& UserCreatorID, TKsBackupStruct& Backup)
{
    const TKsMessage message = ReadRequestMessage(Handler, 30);
    AutolinkWithCurrentUser = TKsStackBase::GetBoolProperty(message, "AutolinkWithCurrentUser", true, false);
    UserCreatorID = TKsStackBase::GetInt64Property(message, "UserCreatorID", -1, false);
    DecodeBackupStruct(message, -1, Backup);
}

void TKsGatewayStack::WriteUpdateBackupInfosResponse(TKsConnection& Handler, int64_t BackupID)
{
    WriteInt64Response(Handler, "BackupID", BackupID);
}

void TKsGatewayStack::ReadDeleteBackupRequest(TKsConnection& Handler, int64_t& BackupID, bool& Detach)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    BackupID = TKsStackBase::GetInt64Property(message, "BackupID", -1, true);
    Detach = TKsStackBase::GetBoolProperty(message, "Detach", false, false);
}

void TKsGatewayStack::ReadSetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID, uint32_t& NewFlags)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    BackupID = TKsStackBase::GetInt64Property(message, "BackupID", -1, true);
    NewFlags = TKsStackBase::GetCardinalProperty(message, "NewFlags", 0, true);
}

void TKsGatewayStack::ReadGetBackupFlagsRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = ReadInt64Request(Handler, "BackupID");
}

void TKsGatewayStack::WriteGetBackupFlagsResponse(TKsConnection& Handler, uint32_t CurrentFlags)
{
    WriteCardinalResponse(Handler, "CurrentFlags", CurrentFlags);
}

void TKsGatewayStack::ReadLockBackupRequest(TKsConnection& Handler, int64_t& BackupID, int64_t& UserID,
                                            uint32_t& Options, bool& Lock)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    BackupID = TKsStackBase::GetInt64Property(message, "BackupID", -1, true);
    UserID = TKsStackBase::GetInt64Property(message, "UserID", -1, true);
    Options = TKsStackBase::GetCardinalProperty(message, "Options", 0, true);
    Lock = TKsStackBase::GetBoolProperty(message, "Lock", false, true);
}

void TKsGatewayStack::ReadGetBackupStorageInfoRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = ReadInt64Request(Handler, "BackupID");
}

void TKsGatewayStack::WriteGetBackupStorageInfoResponse(TKsConnection& Handler, const std::string& ShellLocation)
{
    WriteTextResponse(Handler, "ShellLocation", ShellLocation);
}

void TKsGatewayStack::ReadGetBackupVersionsListRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = ReadInt64Request(Handler, "BackupID");
}

void TKsGatewayStack::WriteGetBackupVersionsListResponse(TKsConnection& Handler,
                                                         const TKsBackupVersionStructs& Versions)
{
    WriteListResponse(Handler, BackupVersionFields(), Versions);
}

void TKsGatewayStack::ReadGetRootsListForBackupRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = ReadInt64Request(Handler, "BackupID");
}

void TKsGatewayStack::WriteGetRootsListForBackupResponse(TKsConnection& Handler, const TKsRootsOfBackupStructs& Roots)
{
    WriteListResponse(Handler, RootOfBackupFields(), Roots);
}

void TKsGatewayStack::ReadGetBackupRootInfosRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = ReadInt64Request(Handler, "RootID");
}

void TKsGatewayStack::WriteGetBackupRootInfosResponse(TKsConnection& Handler, const TKsRootOfBackupStruct& Root)
{
    WriteRecordResponse(Handler, RootOfBackupFields(), Root);
}

void TKsGatewayStack::ReadUpdateRootRequest(TKsConnection& Handler, TKsRootOfBackupStruct& Root)
{
    DecodeRootOfBackupStruct(ReadRequestMessage(Handler), -1, Root);
}

void TKsGatewayStack::WriteUpdateRootResponse(TKsConnection& Handler, int64_t RootID)
{
    WriteInt64Response(Handler, "RootID", RootID);
}

void TKsGatewayStack::ReadDeleteRootRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = ReadInt64Request(Handler, "RootID");
}

void TKsGatewayStack::ReadGetRootStatRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = ReadInt64Request(Handler, "RootID");
}

void TKsGatewayStack::WriteGetRootStatResponse(TKsConnection& Handler, const TKsRootStatStruct& Stat)
{
    TKsMessage message;
    message.GrowBy = 10;
    EncodeContentCounters(Stat.Complete, message, kKsCompleteCountersIndex);
    EncodeContentCounters(Stat.Partial, message, kKsPartialCountersIndex);
    TKsStackBase::WriteResponse(Handler, message);
}

// ---- Gateway side -------------------------------------------------------------------------

void TKsGatewayStack::ReadGetBackupInfosExtResponse(TKsConnection& Handler, TKsBackupExStruct& Backup)
{
    Backup = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    DecodeRecord(BackupExHeadFields(), message, -1, Backup);
    DecodeRecord(BackupExTailFields(), message, -1, Backup);
}

void TKsGatewayStack::ReadGetRootStatResponse(TKsConnection& Handler, TKsRootStatStruct& Stat)
{
    Stat = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    DecodeRecord(ContentCountersFields(), message, kKsCompleteCountersIndex, Stat.Complete);
    DecodeRecord(ContentCountersFields(), message, kKsPartialCountersIndex, Stat.Partial);
}

void TKsGatewayStack::ReadBackupListResponse(TKsConnection& Handler, TKsBackupStructs& Backups)
{
    Backups.clear();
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

// ---- Administration lists -----------------------------------------------------------------

void TKsAdminStack::ReadGetBackupListRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteGetBackupListResponse(TKsConnection& Handler, const TKsBackupStructs& Backups)
{
    WriteListResponse(Handler, BackupFields(), Backups);
}

void TKsAdminStack::ReadGetRootsListRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteGetRootsListResponse(TKsConnection& Handler, const TKsRootsOfBackupStructs& Roots)
{
    WriteListResponse(Handler, RootOfBackupFields(), Roots);
}
