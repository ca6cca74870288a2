#pragma once
// The block transfer codecs: the file header, the block header, the go-ahead, the raw block
// bytes and the GetFile reply. See ksRecordCodec.h for how codec namespaces are extended.
//
// Upload (PutFile): client query, server PutFile reply (ksBackupStack.h); with put type 0 or 3
// the client sends the file header, then for each block: client block header, server
// go-ahead (notification 101), client raw bytes; after the last block the server
// acknowledges. Download (GetFile): server GetFile reply, then for each block: server block
// header, client go-ahead, server raw bytes; the last block ends the command.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ksCommandCodec.h"
#include "ksMd5.h"

// Whether a stored version was compressed and encrypted with named modules, and their names.
struct TKsAlgoSettings {
    bool UseCustomEncryptAlgo = false;
    bool UseCustomCompressAlgo = false;
    std::string CustomEncryptAlgoName;
    std::string CustomCompressAlgoName;
};

struct TKsGetFileResponse {
    TKsAlgoSettings Algo;
    int32_t BlocksCount = 0;
};

// A block header: BlockSize raw bytes follow the go-ahead; OriginalBlockSize is the size
// before compression and encryption; BlockHash the MD5 of the raw bytes (32 upper-case hex).
struct TKsBlockHeader {
    int32_t BlockSize = 0;
    int32_t OriginalBlockSize = 0;
    std::string BlockHash;
    bool LastBlock = false;
};

// The bytes of one block, kept from block to block: it grows to the largest block seen and is
// never zero-filled, since every byte used is received or read before it is looked at.
class TKsBlockBuffer {
public:
    // Room for Size bytes; what was there is not kept when it grows.
    uint8_t* Reserve(size_t Size);
    uint8_t* Data() const { return FData.get(); }
    size_t Capacity() const { return FCapacity; }

private:
    std::unique_ptr<uint8_t[]> FData;
    size_t FCapacity = 0;
};

// The read time-out one block read runs with.
inline constexpr int kKsBlockReadTimeout = 60000;
// The go-ahead before block bytes.
inline constexpr int32_t kKsGoAheadCode = 101;
inline constexpr const char* kKsGoAheadText = "Starting binary transfert.";

namespace TKsBlockStack {

const TKsRecordFields<TKsBlockHeader>& BlockHeaderFields();

// The client's file header: Query "FileHeader" with its session id and BlockSizeChoosed.
void WriteFileHeader(TKsConnection& Handler, int32_t BlockSize, int64_t SessionID);
// Reads the next status line, which must be a Query (else EKsInvalidStatusType). For
// "FileHeader" (any case) reads its block and returns BlockSizeChoosed (required); for any
// other query returns 0 and leaves that query's property block unread.
int32_t ReadFileHeader(TKsConnection& Handler);

// The routines that answer false keep the cause in Handler.LastError().

// A Response with BlockSize, OriginalBlockSize, BlockHash, LastBlock. False on any failure.
bool WriteBlockHeader(TKsConnection& Handler, int32_t BlockSize, bool LastBlock, const std::string& BlockHash,
                      int32_t OriginalBlockSize);
// BlockHash is emptied first. OriginalBlockSize defaults to BlockSize. False on any failure:
// another status kind, an error reply, a missing or malformed key, a negative BlockSize, a
// broken connection.
bool ReadBlockHeader(TKsConnection& Handler, std::string& BlockHash, int32_t& OriginalBlockSize, int32_t& BlockSize,
                     bool& LastBlock);

// The receiver's go-ahead: notification 101 "Starting binary transfert.".
void WriteGoAhead(TKsConnection& Handler);
// Waits for exactly the go-ahead: another code raises EKsInvalidStatusCode, an error reply
// EKsProtocolError.
void ReadGoAhead(TKsConnection& Handler);

// The whole buffer as raw bytes; false on any failure.
bool SendBlockData(TKsConnection& Handler, const void* Buffer, size_t Size);
// Exactly Size bytes into Buffer, with the read time-out kKsBlockReadTimeout (the previous one
// restored whatever happens). On false Size holds the number of bytes that did arrive. The
// bytes go from the socket straight into Buffer; with a Hasher each chunk is added to it as
// it arrives, while it is still in the cache and while the peer goes on sending, so the
// digest is ready when the last byte is.
bool ReceiveBlockData(TKsConnection& Handler, void* Buffer, size_t& Size, TKsMd5Hasher* Hasher = nullptr);

// The module settings of a GetFile reply and of a PutFile request, under the bare keys:
// UseCustomCompressAlgo, UseCustomEncryptAlgo, then CustomCompressAlgoName and
// CustomEncryptAlgoName, each only when its flag is set.
void EncodeAlgoSettings(const TKsAlgoSettings& Algo, TKsMessage& Message);
// The flags required, or false when missing; a module name is required when its flag is set.
// Both forms read the same; the second straight from the parts.
void DecodeAlgoSettings(const TKsPropertyLookup& Lookup, bool FlagsRequired, TKsAlgoSettings& Algo);
void DecodeAlgoSettings(const TKsPartKeys& Parts, bool FlagsRequired, TKsAlgoSettings& Algo);

// BlocksCount, UseCustomCompressAlgo, UseCustomEncryptAlgo, then each module name only when
// its flag is set.
void WriteGetFileResponse(TKsConnection& Handler, const TKsGetFileResponse& Response);
// All required; a module name only when its flag is set.
void ReadGetFileResponse(TKsConnection& Handler, TKsGetFileResponse& Response);

} // namespace TKsBlockStack
