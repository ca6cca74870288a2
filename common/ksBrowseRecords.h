#pragma once
// Records of catalog browsing: the files of a root, the versions of a file, search hits and
// the stored versions whose file is missing from the storage, with the codecs of the
// commands that carry them (GetRootFileList, GetFileInfos, GetFileVersions,
// GetVersionInfos, SearchForObject, and CheckBackupFilesAvaibility of the administration).
//
// Two replies come in packets, each packet a Response with its own element count, its
// last-packet flag and its elements indexed from 0:
//   GetRootFileList             PacketCount, LastPacket,   at most 100 files a packet
//   CheckBackupFilesAvaibility  PacketCount, IsLastPacket, the missing versions of one round
//                               of at most 1000 catalog rows (so a packet may be empty)
// The client reads packets until the flag is 1; both header keys are required.
//
// Flat packed records: their field order, widths and sizes are an interface (the gateway
// library copies them into memory of its callers), hence the asserts below. A character
// array of N bytes holds at most N - 1 characters and a terminating NUL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ksAdminStack.h"
#include "ksChunkList.h"
#include "ksGatewayRecords.h"

using TKsBackupFileStructs = std::vector<TKsBackupFileStruct>;
using TKsBackupVersionItemStructs = std::vector<TKsBackupVersionItemStruct>;
using TKsSearchResults = std::vector<TKsSearchResult>;
using TKsUnavailableStoredVersionStructs = std::vector<TKsUnavailableStoredVersionStruct>;

// How many records one packet of a root's file listing holds at most, and how many catalog
// rows one round of the storage check examines.
inline constexpr int32_t kKsRootFileListPacketSize = 100;
inline constexpr int32_t kKsStorageCheckRoundSize = 1000;

// A GetRootFileList request: the files as they were at Date (AtDate) or in their latest
// state, partial versions included or not.
struct TKsRootFileListRequest {
    int64_t RootID = -1;
    bool AtDate = false;
    TDateTime Date = 0;
    bool IncludePVs = false;
};

// A SearchForObject request. BackupID -2 searches every backup, -1 the user's own.
// SearchWhat bits: 3 backup names, 1 root paths, 0 file paths. SearchOptions bits: 0 wildcard
// match instead of substring, 1 case-sensitive, 2 the full path instead of its last element.
struct TKsSearchRequest {
    int64_t BackupID = -1;
    std::string QueryString;
    uint32_t SearchWhat = 0;
    uint32_t SearchOptions = 0;
};

namespace TKsGatewayStack {

// The wire forms. Every key is required on reading, but a version's IsOverrided,
// IsEncrypted, IsCompressed, CreationDate and StorageOptions (false, 0).
const TKsRecordFields<TKsBackupFileStruct>& BackupFileFields();
const TKsRecordFields<TKsBackupVersionItemStruct>& BackupVersionItemFields();
const TKsRecordFields<TKsSearchResult>& SearchResultFields();
const TKsRecordFields<TKsRootFileListRequest>& RootFileListRequestFields();
const TKsRecordFields<TKsSearchRequest>& SearchRequestFields();

// Index -1: bare keys; i >= 0: Key[i].
void EncodeBackupFileStruct(const TKsBackupFileStruct& Record, TKsMessage& Message, int32_t Index);
void DecodeBackupFileStruct(const TKsMessage& Message, int32_t Index, TKsBackupFileStruct& Record);
void EncodeBackupVersionItemStruct(const TKsBackupVersionItemStruct& Record, TKsMessage& Message, int32_t Index);
void DecodeBackupVersionItemStruct(const TKsMessage& Message, int32_t Index, TKsBackupVersionItemStruct& Record);
void EncodeSearchResult(const TKsSearchResult& Record, TKsMessage& Message, int32_t Index);
void DecodeSearchResult(const TKsMessage& Message, int32_t Index, TKsSearchResult& Record);

// GetRootFileList: AtDate, Date, RootID, IncludePVs; the reply in packets.
void ReadGetRootFileListRequest(TKsConnection& Handler, TKsRootFileListRequest& Request);
void WriteGetRootFileListRequest(TKsConnection& Handler, int64_t SessionID, const TKsRootFileListRequest& Request);
// One packet holding all of Files (at most kKsRootFileListPacketSize of them).
void WriteGetRootFileListPacket(TKsConnection& Handler, const TKsBackupFileStructs& Files, bool LastPacket);
// Files cut into packets of PacketSize: the packet that holds the last file carries the
// flag, no empty packet follows a full one, and no files at all give one empty last packet.
void WriteGetRootFileListPackets(TKsConnection& Handler, const TKsBackupFileStructs& Files,
                                 size_t PacketSize = kKsRootFileListPacketSize);
// The files of every packet, in arrival order, in place of Files.
void ReadGetRootFileListResponse(TKsConnection& Handler, TKsBackupFileStructs& Files);
// The same into a list whose records never move while the packets arrive (a long reply).
void ReadGetRootFileListResponse(TKsConnection& Handler, TKsChunkList<TKsBackupFileStruct>& Files);

// GetFileInfos: FileID; one file record under the bare keys.
int64_t ReadGetFileInfosRequest(TKsConnection& Handler);
void WriteGetFileInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t FileID);
void WriteGetFileInfosResponse(TKsConnection& Handler, const TKsBackupFileStruct& File);
void ReadGetFileInfosResponse(TKsConnection& Handler, TKsBackupFileStruct& File);

// GetFileVersions: FileID; a list of file versions.
int64_t ReadGetFileVersionsRequest(TKsConnection& Handler);
void WriteGetFileVersionsRequest(TKsConnection& Handler, int64_t SessionID, int64_t FileID);
void WriteGetFileVersionsResponse(TKsConnection& Handler, const TKsBackupVersionItemStructs& Versions);
void ReadGetFileVersionsResponse(TKsConnection& Handler, TKsBackupVersionItemStructs& Versions);

// GetVersionInfos: VerID; one file version under the bare keys.
int64_t ReadGetVersionInfosRequest(TKsConnection& Handler);
void WriteGetVersionInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t VerID);
void WriteGetVersionInfosResponse(TKsConnection& Handler, const TKsBackupVersionItemStruct& Version);
void ReadGetVersionInfosResponse(TKsConnection& Handler, TKsBackupVersionItemStruct& Version);

// SearchForObject: BackupID, QueryString, SearchWhat, SearchOptions; a list of hits.
void ReadSearchForObjectRequest(TKsConnection& Handler, TKsSearchRequest& Request);
void WriteSearchForObjectRequest(TKsConnection& Handler, int64_t SessionID, const TKsSearchRequest& Request);
void WriteSearchForObjectResponse(TKsConnection& Handler, const TKsSearchResults& Results);
void ReadSearchForObjectResponse(TKsConnection& Handler, TKsSearchResults& Results);

} // namespace TKsGatewayStack

namespace TKsAdminStack {

// VID, FID, RID, RootPath, RelativeFilePath; StorageID does not travel (0 when read).
const TKsRecordFields<TKsUnavailableStoredVersionStruct>& UnavailableStoredVersionFields();
void EncodeUnavailableStoredVersionStruct(const TKsUnavailableStoredVersionStruct& Record, TKsMessage& Message,
                                          int32_t Index);
void DecodeUnavailableStoredVersionStruct(const TKsMessage& Message, int32_t Index,
                                          TKsUnavailableStoredVersionStruct& Record);

// CheckBackupFilesAvaibility: BackupID; the missing versions of each round in one packet.
int64_t ReadCheckBackupFilesAvaibilityRequest(TKsConnection& Handler);
void WriteCheckBackupFilesAvaibilityRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID);
// One packet holding all of Versions, possibly none.
void WriteCheckBackupFilesAvaibilityPacket(TKsConnection& Handler, const TKsUnavailableStoredVersionStructs& Versions,
                                           bool IsLastPacket);
// The missing versions of every packet, in arrival order, in place of Versions.
void ReadCheckBackupFilesAvaibilityResponse(TKsConnection& Handler, TKsUnavailableStoredVersionStructs& Versions);

} // namespace TKsAdminStack
