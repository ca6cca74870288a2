/*
 * Maps the catalog browsing records to wire keys and builds the request and reply codecs of each
 * command from those maps. One table per record serves both directions, so a key changed in a
 * table changes for writer and reader together. Requests are a single key or a whole record;
 * replies are a single record, a list or a run of packets. The routines keep no state between
 * calls, and the caller must pair each reply reader with the request it sent, because the reader
 * is not told which command is being answered.
 */
#include "ksBrowseRecords.h"

#include "ksCommandCodec.h"

namespace {

using RFile = TKsBackupFileStruct;
using RVersion = TKsBackupVersionItemStruct;
using RHit = TKsSearchResult;
using RMissing = TKsUnavailableStoredVersionStruct;
using RList = TKsRootFileListRequest;
using RSearch = TKsSearchRequest;

// A 64-bit value of which the low 32 bits count the packet's elements.
constexpr const char* kPacketCountKey = "PacketCount";
// The two packeted replies name their last-packet key differently, so each has its own set. The
// writer and the reader of a reply use the same constant and cannot drift apart.
const TKsPacketKeys kRootFileListPacket{kPacketCountKey, "LastPacket", false, wtInt64};
const TKsPacketKeys kStorageCheckPacket{kPacketCountKey, "IsLastPacket", false, wtInt64};

// The keys of the requests that carry one value. FileID serves both GetFileInfos and
// GetFileVersions, so renaming it alters both commands.
KS_SINGLE_KEY(FileIDFields, int64_t, "FileID", wtInt64)
KS_SINGLE_KEY(VerIDFields, int64_t, "VerID", wtInt64)
KS_SINGLE_KEY(BackupIDFields, int64_t, "BackupID", wtInt64)

} // namespace

// ---- Records ------------------------------------------------------------------------------

const TKsRecordFields<TKsBackupFileStruct>& TKsGatewayStack::BackupFileFields()
{
    // Built on the first call and shared afterwards. C++ runs this initialisation once even when
    // several threads arrive together, and callers may keep the returned reference, since the
    // table lives until the program ends.
    static const TKsRecordFields<RFile> fields = {
        KS_FIELD(RFile, RootID, wtInt64), KS_FIELD(RFile, FileID, wtInt64), KS_FIELD(RFile, FilePath, wtText),
        KS_FIELD(RFile, FVP, wtBoolean),  KS_FIELD(RFile, EAD, wtBoolean),
    };
    return fields;
}

const TKsRecordFields<TKsBackupVersionItemStruct>& TKsGatewayStack::BackupVersionItemFields()
{
    // OverrideDate has no default although IsOverrided and CreationDate do, so a reply must carry
    // it even for a version that was not overridden. Both dates travel as wtInt64, whereas the
    // Date of a listing request is a wtDate; all three are marked SessionDate.
    static const TKsRecordFields<RVersion> fields = {
        KS_FIELD(RVersion, VersionID, wtInt64),
        KS_FIELD(RVersion, FileID, wtInt64),
        KS_FIELD(RVersion, IsOverrided, wtBoolean).Optional(0),
        KS_FIELD(RVersion, CreationDate, wtInt64).Optional(0).SessionDate(),
        KS_FIELD(RVersion, OverrideDate, wtInt64).SessionDate(),
        KS_FIELD(RVersion, PartialVersion, wtBoolean),
        KS_FIELD(RVersion, IsEncrypted, wtBoolean).Optional(0),
        KS_FIELD(RVersion, IsCompressed, wtBoolean).Optional(0),
        KS_FIELD(RVersion, FileSize, wtInt64),
        KS_FIELD(RVersion, StoredSize, wtInt64),
        KS_FIELD(RVersion, StorageOptions, wtByte).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsSearchResult>& TKsGatewayStack::SearchResultFields()
{
    static const TKsRecordFields<RHit> fields = {
        KS_FIELD(RHit, BID, wtInt64),      KS_FIELD(RHit, OID, wtInt64),  KS_FIELD(RHit, PID, wtInt64),
        KS_FIELD(RHit, OKind, wtCardinal), KS_FIELD(RHit, OName, wtText),
    };
    return fields;
}

const TKsRecordFields<TKsRootFileListRequest>& TKsGatewayStack::RootFileListRequestFields()
{
    // Date has no default, so it must be on the wire even when AtDate is false and the latest
    // state is wanted. KS_FIELD names its member, which is why this order may differ from that of
    // the struct.
    static const TKsRecordFields<RList> fields = {
        KS_FIELD(RList, AtDate, wtBoolean),
        KS_FIELD(RList, Date, wtDate).SessionDate(),
        KS_FIELD(RList, RootID, wtInt64),
        KS_FIELD(RList, IncludePVs, wtBoolean),
    };
    return fields;
}

const TKsRecordFields<TKsSearchRequest>& TKsGatewayStack::SearchRequestFields()
{
    // SearchWhat and SearchOptions are bit sets sent as plain unsigned numbers. Searching backup
    // names (bit 3) and file paths (bit 0) gives a SearchWhat of 8 + 1 = 9.
    static const TKsRecordFields<RSearch> fields = {
        KS_FIELD(RSearch, BackupID, wtInt64),
        KS_FIELD(RSearch, QueryString, wtText),
        KS_FIELD(RSearch, SearchWhat, wtCardinal),
        KS_FIELD(RSearch, SearchOptions, wtCardinal),
    };
    return fields;
}

const TKsRecordFields<TKsUnavailableStoredVersionStruct>& TKsAdminStack::UnavailableStoredVersionFields()
{
    static const TKsRecordFields<RMissing> fields = {
        KS_FIELD(RMissing, VID, wtInt64),
        KS_FIELD(RMissing, FID, wtInt64),
        KS_FIELD(RMissing, RID, wtInt64),
        KS_FIELD(RMissing, RootPath, wtText),
        KS_FIELD(RMissing, RelativeFilePath, wtText),
    };
    return fields;
}

void TKsGatewayStack::EncodeBackupFileStruct(const TKsBackupFileStruct& Record, TKsMessage& Message, int32_t Index)
{
    // Adds to Message, so several records can share one message if each has its own index. With
    // Index 2 the keys are RootID[2], FileID[2] and so on.
    EncodeRecord(BackupFileFields(), Record, Message, Index);
}

void TKsGatewayStack::DecodeBackupFileStruct(const TKsMessage& Message, int32_t Index, TKsBackupFileStruct& Record)
{
    // Wipes whatever a reused record held. If decoding then throws, for instance on a missing
    // required key, the caller's earlier contents are already gone.
    Record = {};
    DecodeRecord(BackupFileFields(), Message, Index, Record);
}

void TKsGatewayStack::EncodeBackupVersionItemStruct(const TKsBackupVersionItemStruct& Record, TKsMessage& Message,
                                                    int32_t Index)
{
    EncodeRecord(BackupVersionItemFields(), Record, Message, Index);
}

void TKsGatewayStack::DecodeBackupVersionItemStruct(const TKsMessage& Message, int32_t Index,
                                                    TKsBackupVersionItemStruct& Record)
{
    Record = {};
    DecodeRecord(BackupVersionItemFields(), Message, Index, Record);
}

void TKsGatewayStack::EncodeSearchResult(const TKsSearchResult& Record, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(SearchResultFields(), Record, Message, Index);
}

void TKsGatewayStack::DecodeSearchResult(const TKsMessage& Message, int32_t Index, TKsSearchResult& Record)
{
    Record = {};
    DecodeRecord(SearchResultFields(), Message, Index, Record);
}

void TKsAdminStack::EncodeUnavailableStoredVersionStruct(const TKsUnavailableStoredVersionStruct& Record,
                                                         TKsMessage& Message, int32_t Index)
{
    EncodeRecord(UnavailableStoredVersionFields(), Record, Message, Index);
}

void TKsAdminStack::DecodeUnavailableStoredVersionStruct(const TKsMessage& Message, int32_t Index,
                                                         TKsUnavailableStoredVersionStruct& Record)
{
    // This is also what gives StorageID its 0, since the table has no key for it.
    Record = {};
    DecodeRecord(UnavailableStoredVersionFields(), Message, Index, Record);
}

// ---- GetRootFileList ----------------------------------------------------------------------

void TKsGatewayStack::ReadGetRootFileListRequest(TKsConnection& Handler, TKsRootFileListRequest& Request)
{
    KsReadRecordRequest(Handler, RootFileListRequestFields(), Request);
}

void TKsGatewayStack::WriteGetRootFileListRequest(TKsConnection& Handler, int64_t SessionID,
                                                  const TKsRootFileListRequest& Request)
{
    // The command name appears only on the writing side. ReadGetRootFileListRequest reads just the
    // fields, so the field table is what the two have in common.
    KsWriteRecordQuery(Handler, "GetRootFileList", SessionID, RootFileListRequestFields(), Request);
}

void TKsGatewayStack::WriteGetRootFileListPacket(TKsConnection& Handler, const TKsBackupFileStructs& Files,
                                                 bool LastPacket)
{
    // The whole vector becomes one packet, and its size is not compared with
    // kKsRootFileListPacketSize here, so the caller keeps to the limit. The caller must also set
    // LastPacket on its final call, because the client goes on reading until it sees the flag.
    WriteRecordPacket(Handler, BackupFileFields(), kRootFileListPacket, Files, 0, Files.size(), LastPacket);
}

void TKsGatewayStack::WriteGetRootFileListPackets(TKsConnection& Handler, const TKsBackupFileStructs& Files,
                                                  size_t PacketSize)
{
    // WriteInPackets chooses the ranges and the lambda sends each one out of Files, without
    // building a smaller vector first. At the default size, 250 files go out as 0 to 99, 100 to
    // 199 and 200 to 249, with the flag on the third.
    WriteInPackets(Files.size(), PacketSize, [&](size_t First, size_t Count, bool Last) {
        WriteRecordPacket(Handler, BackupFileFields(), kRootFileListPacket, Files, First, Count, Last);
    });
}

void TKsGatewayStack::ReadGetRootFileListResponse(TKsConnection& Handler, TKsBackupFileStructs& Files)
{
    // Cleared once, ahead of the first packet, because the files of all packets collect in the
    // same list.
    Files.clear();
    ReadRecordPackets(Handler, BackupFileFields(), kRootFileListPacket, Files);
}

void TKsGatewayStack::ReadGetRootFileListResponse(TKsConnection& Handler, TKsChunkList<TKsBackupFileStruct>& Files)
{
    Files.clear();
    // Uses the same table and packet keys as the vector form, so both accept the same replies and
    // differ only in the container.
    ReadRecordPackets(Handler, BackupFileFields(), kRootFileListPacket, Files);
}

// ---- GetFileInfos, GetFileVersions, GetVersionInfos ---------------------------------------

int64_t TKsGatewayStack::ReadGetFileInfosRequest(TKsConnection& Handler)
{
    // Takes only the property block. The status line that names the command has to be read before,
    // as TKsBlockStack::ReadFileHeader does ahead of the same helper.
    return KsReadSingleKeyRequest(Handler, FileIDFields());
}

void TKsGatewayStack::WriteGetFileInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t FileID)
{
    KsWriteSingleKeyQuery(Handler, "GetFileInfos", SessionID, FileIDFields(), FileID);
}

void TKsGatewayStack::WriteGetFileInfosResponse(TKsConnection& Handler, const TKsBackupFileStruct& File)
{
    // The table is the one the root listing uses, so a file added to or dropped from neither reply
    // alone: a change of its keys affects both.
    WriteRecordResponse(Handler, BackupFileFields(), File);
}

void TKsGatewayStack::ReadGetFileInfosResponse(TKsConnection& Handler, TKsBackupFileStruct& File)
{
    KsReadRecordResponse(Handler, BackupFileFields(), File);
}

int64_t TKsGatewayStack::ReadGetFileVersionsRequest(TKsConnection& Handler)
{
    // The property block looks just like that of GetFileInfos, a single FileID. Only the command
    // name tells the two apart, so the choice of reader has to be made from it.
    return KsReadSingleKeyRequest(Handler, FileIDFields());
}

void TKsGatewayStack::WriteGetFileVersionsRequest(TKsConnection& Handler, int64_t SessionID, int64_t FileID)
{
    KsWriteSingleKeyQuery(Handler, "GetFileVersions", SessionID, FileIDFields(), FileID);
}

void TKsGatewayStack::WriteGetFileVersionsResponse(TKsConnection& Handler, const TKsBackupVersionItemStructs& Versions)
{
    // All versions go into one reply, not into packets, so the message grows with the number of
    // versions.
    WriteListResponse(Handler, BackupVersionItemFields(), Versions);
}

void TKsGatewayStack::ReadGetFileVersionsResponse(TKsConnection& Handler, TKsBackupVersionItemStructs& Versions)
{
    KsReadListResponse(Handler, BackupVersionItemFields(), Versions);
}

int64_t TKsGatewayStack::ReadGetVersionInfosRequest(TKsConnection& Handler)
{
    return KsReadSingleKeyRequest(Handler, VerIDFields());
}

void TKsGatewayStack::WriteGetVersionInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t VerID)
{
    // The request calls the version VerID, while the record that comes back calls it VersionID.
    // The two keys are not interchangeable.
    KsWriteSingleKeyQuery(Handler, "GetVersionInfos", SessionID, VerIDFields(), VerID);
}

void TKsGatewayStack::WriteGetVersionInfosResponse(TKsConnection& Handler, const TKsBackupVersionItemStruct& Version)
{
    // Shares its table with GetFileVersions, so both replies describe a version with the same keys
    // and the same optional fields.
    WriteRecordResponse(Handler, BackupVersionItemFields(), Version);
}

void TKsGatewayStack::ReadGetVersionInfosResponse(TKsConnection& Handler, TKsBackupVersionItemStruct& Version)
{
    KsReadRecordResponse(Handler, BackupVersionItemFields(), Version);
}

// ---- SearchForObject ----------------------------------------------------------------------

void TKsGatewayStack::ReadSearchForObjectRequest(TKsConnection& Handler, TKsSearchRequest& Request)
{
    KsReadRecordRequest(Handler, SearchRequestFields(), Request);
}

void TKsGatewayStack::WriteSearchForObjectRequest(TKsConnection& Handler, int64_t SessionID,
                                                  const TKsSearchRequest& Request)
{
    KsWriteRecordQuery(Handler, "SearchForObject", SessionID, SearchRequestFields(), Request);
}

void TKsGatewayStack::WriteSearchForObjectResponse(TKsConnection& Handler, const TKsSearchResults& Results)
{
    // All hits travel in one reply, however many there are; Results must therefore be complete
    // before this call.
    WriteListResponse(Handler, SearchResultFields(), Results);
}

void TKsGatewayStack::ReadSearchForObjectResponse(TKsConnection& Handler, TKsSearchResults& Results)
{
    KsReadListResponse(Handler, SearchResultFields(), Results);
}

// ---- CheckBackupFilesAvaibility -----------------------------------------------------------

int64_t TKsAdminStack::ReadCheckBackupFilesAvaibilityRequest(TKsConnection& Handler)
{
    return KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID)
{
    // This spelling of the command is what goes on the wire, so changing it here alone would break
    // the agreement with the server.
    KsWriteSingleKeyQuery(Handler, "CheckBackupFilesAvaibility", SessionID, BackupIDFields(), BackupID);
}

void TKsAdminStack::WriteCheckBackupFilesAvaibilityPacket(TKsConnection& Handler,
                                                          const TKsUnavailableStoredVersionStructs& Versions,
                                                          bool IsLastPacket)
{
    // A round that finds nothing missing is still sent, with no elements, so that the client gets
    // its flag. With 2500 catalog rows, rounds of 1000, 1000 and 500 make three packets, however
    // many missing versions each one holds.
    WriteRecordPacket(Handler, UnavailableStoredVersionFields(), kStorageCheckPacket, Versions, 0, Versions.size(),
                      IsLastPacket);
}

void TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(TKsConnection& Handler,
                                                           TKsUnavailableStoredVersionStructs& Versions)
{
    Versions.clear();
    // Reading stops at the flag and not at an empty packet, so a round without missing versions in
    // the middle does not cut the reply short.
    ReadRecordPackets(Handler, UnavailableStoredVersionFields(), kStorageCheckPacket, Versions);
}
