#pragma once
// The transaction and file codecs. A backup codec is a block codec too: every TKsBlockStack
// operation is reached as TKsBackupStack::... as well. See ksRecordCodec.h for the scheme.
//
// Server side: Read...Request reads the property block of a query whose status line the
// dispatch has read; Write...Response writes the reply. Client side (the backup kernel):
// Write...Request writes the query with the session id, Read...Response reads the reply.
//
// "Platforms" are the two platform indexes of a transaction: the client's (ClientPlatform of
// StartTransaction) and the backup's original one (OriginalPlatform of the greeting). A file
// version travels with exactly the metadata both platforms have (ksPlatforms.h).

#include <cstdint>
#include <string>
#include <vector>

#include "ksBlockStack.h"
#include "ksClock.h"

// ---- PutFile reply ------------------------------------------------------------------------

// The server's decision on a PutFile request. The values are the put types both ends name;
// the wire carries another numbering (PutTypeToWire).
enum class TKsPutType : uint8_t {
    SendFile = 0,      // the client sends the file header and the blocks
    RefusedNoWire = 1, // a refusal without a wire value of its own (sent as 255)
    NothingToSend = 2, // the client counts the file as done without sending data
    SoftQuota = 3,     // send the file; the soft quota is exceeded, the client shows a notice
    HardQuota = 4,     // refused: the hard quota is exceeded; no data follows
    Refused = 5,       // refused
    RetryLater = 6,    // the file is to be tried again later
};

struct TKsPutFileReply {
    TKsPutType PutType = TKsPutType::SendFile;
    int32_t BlocksSize = 0;
    int64_t StartOffset = 0;
    int32_t BlocksMaxSize = 0; // the largest block the server accepts, in bytes
};

// PutType on the wire: put types 0, 2, 3, 4, 5, 6 as 0 to 5, anything else as 255.
uint8_t PutTypeToWire(TKsPutType PutType);
// Wire values 0 to 5 back to their put types; false for any other value.
bool PutTypeFromWire(int32_t Wire, TKsPutType& PutType);

// ---- Transaction and file records ---------------------------------------------------------

// One version of one file.
struct TKsFileVersionItem {
    std::string RelativePath;
    std::string FileHash;
    uint32_t Attributes = 0;
    int64_t Size = 0;
    int64_t StoredSize = 0;
    TDateTime Modification = 0;
    TDateTime Creation = 0;
    TDateTime LastAccess = 0;
    int64_t FileID = 0;
    int64_t VersionID = 0;
    uint32_t Rights = 0;
    uint32_t UID = 0;
    uint32_t GID = 0;
    int64_t StorageID = 0;
    // The start of the run that stored this version's content on the client's clock, as a
    // root's version listing gives it (never later than that start, whatever either clock did
    // since): a local file changed at or after it may have changed after it was read, even
    // with its size and modification second unchanged. 0 when not known.
    TDateTime RunStart = 0;
};
using TKsFileVersionItems = std::vector<TKsFileVersionItem>;

struct TKsPutFileInfos {
    TKsFileVersionItem Item;
    TKsAlgoSettings Algo;
};

struct TKsFileToDelete {
    int64_t FileID = 0;
    std::string FilePath;
};
using TKsFileToDeleteArray = std::vector<TKsFileToDelete>;

struct TKsVersionsListParams {
    TDateTime Date = 0;
    bool GetPV = false;
    uint8_t RestrictPathMode = 0;
    std::string RestrictPathValue;
    std::string RestrictPathDelim = "\\";
};

struct TKsAlgoInfos {
    std::string Name;
};
using TKsAlgoInfosArray = std::vector<TKsAlgoInfos>;

// Transaction kinds.
enum TKsTransactionKind : uint8_t {
    tkBackup = 0,
    tkRestore = 1,
    tkReinitialise = 2,
    tkDelete = 3,
};

// The name of transaction kind Kind as the logs and the refusals write it ("backup", "restore",
// "clear", "delete"); nullptr for a value outside TKsTransactionKind.
const char* TransactionKindName(uint8_t Kind);

struct TKsTransactionRequest {
    int64_t BackupID = -1;
    TKsTransactionKind Kind = tkBackup;
    int32_t Options = 0;
    uint8_t ClientPlatform = 0; // index in the platform table
};

// The most records one GetRootVersions packet holds.
inline constexpr size_t kKsRootVersionsPacketSize = 700;
// The largest greetings text a client accepts after the StartTransaction reply.
inline constexpr int64_t kKsMaxGreetingsLength = kKsMaxMemoryTransferSize;

namespace TKsBackupStack {

using namespace TKsBlockStack;

const TKsRecordFields<TKsFileVersionItem>& FileVersionItemFields();
// A version as a root's listing carries it: the file version record and RunStart (optional,
// the zero date-time).
const TKsRecordFields<TKsFileVersionItem>& RootVersionItemFields();

// StartBlock 0, BlocksMaxSize, StartOffset, BlocksSize, PutType (wire value).
void WritePutFileResponse(TKsConnection& Handler, const TKsPutFileReply& Reply);
// BlocksMaxSize, BlocksSize and PutType required, StartOffset optional (0). A wire value
// outside 0 to 5 reads as TKsPutType::RefusedNoWire: nothing is sent for it.
void ReadPutFileResponse(TKsConnection& Handler, TKsPutFileReply& Reply);

// The file version record under Index, keys gated by the features both platforms have.
void EncodeFileVersionItem(const TKsFileVersionItem& Item, TKsMessage& Message, int32_t Index, uint8_t ClientPlatform,
                           uint8_t OriginalPlatform);
// Every key is read whatever the platforms; a key left out takes its default (StorageID:
// VersionID; dates: the zero date-time).
void DecodeFileVersionItem(const TKsMessage& Message, int32_t Index, TKsFileVersionItem& Item);

// StartTransaction: BackupID, ClientPlatform, SessionType (1 to 4 for the kinds 0 to 3),
// Options (optional, 0). A SessionType outside 1 to 4 raises EKsPropertyBadType.
void ReadStartTransactionRequest(TKsConnection& Handler, TKsTransactionRequest& Request);
void WriteStartTransactionRequest(TKsConnection& Handler, int64_t SessionID, const TKsTransactionRequest& Request);
// BackupCleared, OriginalPlatform, GreetingsStreamLength, then exactly that many raw bytes of
// greetings text (no size line).
void WriteStartTransactionResponse(TKsConnection& Handler, bool BackupCleared, uint8_t OriginalPlatform,
                                   const std::string& Greetings);
// A length that is negative or above kKsMaxGreetingsLength raises EKsPropertyBadType before
// anything is read for it.
void ReadStartTransactionResponse(TKsConnection& Handler, bool& BackupCleared, uint8_t& OriginalPlatform,
                                  std::string& Greetings);

void ReadSetCurrentRootRequest(TKsConnection& Handler, int64_t& RootID);
void WriteSetCurrentRootRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID);

// PutFile: the file version record, then RootID (optional, -1), UseCustomCompressAlgo,
// UseCustomEncryptAlgo (optional, 0), each module name (required when its flag is set, not
// read otherwise), TryResume (optional, 0).
void ReadPutFileRequest(TKsConnection& Handler, uint8_t ClientPlatform, uint8_t OriginalPlatform,
                        TKsPutFileInfos& Infos, int64_t& RootID, bool& TryResume);
void WritePutFileRequest(TKsConnection& Handler, int64_t SessionID, uint8_t ClientPlatform, uint8_t OriginalPlatform,
                         const TKsPutFileInfos& Infos, int64_t RootID, bool TryResume);

// SetProperties and UpdateFileMetadatas: the file version record.
void ReadFileMetadataRequest(TKsConnection& Handler, uint8_t ClientPlatform, uint8_t OriginalPlatform,
                             TKsFileVersionItem& Item);
void WriteFileMetadataRequest(TKsConnection& Handler, int64_t SessionID, uint8_t ClientPlatform,
                              uint8_t OriginalPlatform, const TKsFileVersionItem& Item);

// DeleteFile: Count, FileID[i] (required), FilePath[i] (optional; a missing one reads as
// "Unresolved file reference. FileID: %d").
void ReadDeleteFileRequest(TKsConnection& Handler, TKsFileToDeleteArray& Files);
void WriteDeleteFileRequest(TKsConnection& Handler, int64_t SessionID, const TKsFileToDeleteArray& Files);

void ReadDownloadFileMetadatasRequest(TKsConnection& Handler, int64_t& VersionID);
void WriteDownloadFileMetadatasRequest(TKsConnection& Handler, int64_t SessionID, int64_t VersionID);
void WriteDownloadFileMetadatasResponse(TKsConnection& Handler, const TKsFileVersionItem& Item, uint8_t ClientPlatform,
                                        uint8_t OriginalPlatform);
void ReadDownloadFileMetadatasResponse(TKsConnection& Handler, TKsFileVersionItem& Item);

void ReadGetFileRequest(TKsConnection& Handler, int64_t& VersionID, int64_t& StartOffset);
void WriteGetFileRequest(TKsConnection& Handler, int64_t SessionID, int64_t VersionID, int64_t StartOffset);

// GetPV, Date (required), RestrictPathMode (0), RestrictPathValue (empty), RestrictPathDelim
// (a backslash).
void ReadGetRootVersionsRequest(TKsConnection& Handler, TKsVersionsListParams& Params);
void WriteGetRootVersionsRequest(TKsConnection& Handler, int64_t SessionID, const TKsVersionsListParams& Params);
// One packet: LastPacket, PacketFileCount, then Items[First .. First + Count - 1] indexed
// from 0, each as RootVersionItemFields. Cut a listing with WriteInPackets(Items.size(),
// kKsRootVersionsPacketSize, ...).
void WriteGetRootVersionsPacket(TKsConnection& Handler, uint8_t ClientPlatform, uint8_t OriginalPlatform,
                                const TKsFileVersionItems& Items, size_t First, size_t Count, bool LastPacket);
// A whole listing: every packet, in packets of kKsRootVersionsPacketSize.
void WriteGetRootVersionsResponse(TKsConnection& Handler, uint8_t ClientPlatform, uint8_t OriginalPlatform,
                                  const TKsFileVersionItems& Items);
// Reads packets until LastPacket, appending their records to Items.
void ReadGetRootVersionsResponse(TKsConnection& Handler, TKsFileVersionItems& Items);
// GetRootPrunedFiles: the request and the reply of GetRootVersions; the reply's records name
// only their RelativePath.
void WriteGetRootPrunedFilesRequest(TKsConnection& Handler, int64_t SessionID, const TKsVersionsListParams& Params);

// GetAlgoList: AlgoClass (0 compression, 1 encryption), BackupID; reply Count and Algo[i].
void ReadGetAlgoListRequest(TKsConnection& Handler, int32_t& AlgoClass, int64_t& BackupID);
void WriteGetAlgoListRequest(TKsConnection& Handler, int64_t SessionID, int32_t AlgoClass, int64_t BackupID);
void WriteGetAlgoListResponse(TKsConnection& Handler, const TKsAlgoInfosArray& Algos);
void ReadGetAlgoListResponse(TKsConnection& Handler, TKsAlgoInfosArray& Algos);

void ReadRollbackTransactionRequest(TKsConnection& Handler, bool& TryCommitPartial);
void WriteRollbackTransactionRequest(TKsConnection& Handler, int64_t SessionID, bool TryCommitPartial);
void ReadCheckTransactionContextRequest(TKsConnection& Handler, int32_t& Options);
void WriteCheckTransactionContextRequest(TKsConnection& Handler, int64_t SessionID, int32_t Options);

// CommitTransaction, TerminateTransaction and InitBackup carry no properties.
void ReadCommitTransactionRequest(TKsConnection& Handler);
void ReadTerminateTransactionRequest(TKsConnection& Handler);
void ReadInitBackupRequest(TKsConnection& Handler);

} // namespace TKsBackupStack
