#pragma once
// The block container: one file holding the blocks of one backed-up file exactly as the
// client sent them (compressed and enciphered on the client), each with its hash, after a
// record that describes the backed-up file. Every stored, validated and incoming file of a
// backup is one. Layout (version 2, written here; integers little-endian):
//
//   0     1     version byte, 2
//   1     1146  file info record (TKsStoredFileInfo)
//   1147  32    algorithm field (TKsAlgorithmField)
//   1179  4     block count, signed 32-bit
//   1183  ...   blocks: size (signed 32-bit), hash (64 bytes of text, NUL-padded), data
//
// Version 1 (read only): version byte 1, block count at 1, blocks from 5, no records.
// The server never looks inside a block.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksAccessStrings.h"
#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksStreams.h"

static_assert(std::endian::native == std::endian::little, "containers are written in the machine's byte order");

#pragma pack(push, 1)
// What the container holds: the backed-up file as the client described it. Texts are
// NUL-terminated and NUL-padded; times are local-clock Unix seconds.
struct TKsStoredFileInfo {
    int64_t RootId;
    uint8_t RootClass;
    char RootPath[512];
    char RelativePath[512];
    char FileHash[64];
    uint32_t Attributes;
    int64_t Size;
    int64_t Modification;
    int64_t Creation;
    int64_t LastAccess;
    uint32_t Rights;
    uint32_t UID;
    uint32_t GID;
    uint8_t Reserved;
};

// The compression and encryption module names of the upload (at most 15 characters each,
// NUL-padded); a name is empty when the upload did not ask for that module.
struct TKsAlgorithmField {
    char CompressionName[16];
    char EncryptionName[16];
};
#pragma pack(pop)

static_assert(sizeof(TKsStoredFileInfo) == 1146);
static_assert(offsetof(TKsStoredFileInfo, RootClass) == 8);
static_assert(offsetof(TKsStoredFileInfo, RootPath) == 9);
static_assert(offsetof(TKsStoredFileInfo, RelativePath) == 521);
static_assert(offsetof(TKsStoredFileInfo, FileHash) == 1033);
static_assert(offsetof(TKsStoredFileInfo, Attributes) == 1097);
static_assert(offsetof(TKsStoredFileInfo, Size) == 1101);
static_assert(offsetof(TKsStoredFileInfo, Modification) == 1109);
static_assert(offsetof(TKsStoredFileInfo, Creation) == 1117);
static_assert(offsetof(TKsStoredFileInfo, LastAccess) == 1125);
static_assert(offsetof(TKsStoredFileInfo, Rights) == 1133);
static_assert(offsetof(TKsStoredFileInfo, UID) == 1137);
static_assert(offsetof(TKsStoredFileInfo, GID) == 1141);
static_assert(offsetof(TKsStoredFileInfo, Reserved) == 1145);
static_assert(sizeof(TKsAlgorithmField) == 32);

// The empty records (every byte 0).
TKsStoredFileInfo EmptyStoredFileInfo();
TKsAlgorithmField EmptyAlgorithmField();
// The field of two module names, each cut to 15 characters.
TKsAlgorithmField MakeAlgorithmField(const std::string& CompressionName, const std::string& EncryptionName);

// The file info of a container: root id, class and path from the selected root; relative
// path, hash, attributes, size, the three times (as local-clock Unix seconds), rights, owner
// and group from the version; reserved byte 0. Texts are cut to 511 and 63 characters.
void BuildStoredFileInfo(const TKsRootOfBackupStruct& Root, const TKsPutFileInfos& PutFileInfos,
                         TKsStoredFileInfo& FileInfo);
void BuildStoredFileInfoFromVersion(const TKsRootOfBackupStruct& Root, const TKsFileVersionItem& FileVersionItem,
                                    TKsStoredFileInfo& FileInfo);

// Copies Count bytes from Source's position to Dest (Count 0: the whole of Source, from its
// start) through one buffer of a fifth of the transfer, never under 100 KiB nor over 15 MiB.
// Returns the count; EStreamError when Source runs short or Dest refuses.
int64_t CopyStreamData(TKsStream& Dest, TKsStream& Source, int64_t Count);

enum class TKsBlockStreamMode : int8_t { Read = 0, Write = 1 };

// One container over a file stream that it owns. Not shared between threads.
// In write mode the header (count, records, version) reaches the file only by FlushHeader,
// which the destructor calls when something changed since the last flush; callers that must
// know whether the container is complete call FlushHeader themselves.
class TKsBlockFileStream : public TKsInterfacedStream {
public:
    static constexpr int64_t kVersion2DataStart = 1183;
    static constexpr int64_t kVersion1DataStart = 5;
    static constexpr int64_t kBlockHeaderSize = 68;
    static constexpr size_t kHashSize = 64;
    // Blocks of at least this many bytes start their writeback to the disk once written.
    static constexpr int32_t kWritebackFrom = 128 << 10;

    TKsBlockFileStream(std::unique_ptr<TKsStream> FileStream, TKsBlockStreamMode Mode,
                       const TKsStoredFileInfo& FileInfo, const TKsAlgorithmField& AlgorithmField);
    ~TKsBlockFileStream() override;

    // Write mode: a new container (InitNewFile). Read mode: a non-empty file is indexed, an
    // empty one is a new container. The current block becomes 0.
    void Open(TKsBlockStreamMode Mode, const TKsAlgorithmField& AlgorithmField, const TKsStoredFileInfo& FileInfo);
    void InitNewFile(const TKsAlgorithmField& AlgorithmField, const TKsStoredFileInfo& FileInfo);
    // Reads version, records and block headers. The index is never sized from the count in
    // the file: it stops at the end of the file, at a negative size or at a block that runs
    // past the end, and the container then holds the blocks indexed so far. An unknown
    // version byte or a short header leaves no blocks and marks the container damaged.
    void LoadIndex();
    int64_t GetBlockOffset(int32_t Index) const;

    // Appends one block at the current block from Source: the whole of Source when MaxBytes is
    // negative (Finished true), else the rest from Source's position cut to MaxBytes
    // (Finished true when the rest fits). A Source of 0 bytes writes nothing (true, Finished
    // false). Hash is stored cut to 63 characters. False on any failure.
    bool WriteBlock(TKsStream& Source, const std::string& Hash, int64_t MaxBytes, bool& Finished);
    // Copies the current block into Dest and gives its hash; Finished when it was the last.
    // No blocks: true and Finished at once. False past the last block, on a damaged
    // container and on any read failure.
    bool ReadBlock(TKsStream& Dest, std::string& Hash, bool& Finished);
    // The same two for a block held in memory, without a stream between: Size bytes of Data
    // appended at the current block (Size 0 writes nothing and gives true), and the current
    // block read into Buffer, grown as needed, with its size in Size (0 when there are no
    // blocks). The block path of uploads and downloads runs through these. Over a file
    // stream, WriteBlockData writes a block with one positioned write (the first block with
    // the header in front, counting it), leaving the file's position alone.
    bool WriteBlockData(const void* Data, int32_t Size, const std::string& Hash);
    bool ReadBlockData(TKsBlockBuffer& Buffer, int32_t& Size, std::string& Hash, bool& Finished);
    void SetCurrentBlock(int32_t Index) { FCurrentBlock = Index; }

    // Reads every block of a container opened for reading and compares its bytes with the
    // hash stored beside them (a block stored without a hash is only read); Buffer holds one
    // block at a time. False, with the cause in LastError, when the file is empty or damaged,
    // holds fewer whole blocks than its header counts (cut short), or a block cannot be read
    // or does not match its hash. The current block is left past the last one read.
    bool VerifyBlocks(TKsBlockBuffer& Buffer);

    // Writes the block count, the records (version 2) and the version byte, keeping the
    // position. Raises EStreamError when the file refuses. Over a file stream, a version 2
    // header already on the file as it stands (written with the first block by
    // WriteBlockData, see there) is not written again.
    void FlushHeader();

    // Why the last of WriteBlock, WriteBlockData, ReadBlock and ReadBlockData that answered
    // false failed, and why LoadIndex found the container damaged: the system's text with the
    // file and the place, for the log beside the fixed texts a client gets. Empty before any
    // failure; not cleared by a later success.
    const std::string& LastError() const { return FLastError; }
    // Whether the last WriteBlockData that answered false found the file system full (no
    // space, or the owner's disk quota spent): no later block can go either.
    bool NoSpaceLeft() const { return FNoSpaceLeft; }
    uint8_t Version() const { return FVersion; }
    int32_t BlockCount() const { return FBlockCount; }
    int32_t CurrentBlock() const { return FCurrentBlock; }
    bool IsDamaged() const { return FDamaged; }
    const TKsStoredFileInfo& FileInfo() const { return FFileInfo; }
    const TKsAlgorithmField& AlgorithmField() const { return FAlgorithmField; }
    int32_t BlockSize(int32_t Index) const { return FIndex.at(static_cast<size_t>(Index)).Size; }
    const std::string& BlockHash(int32_t Index) const { return FIndex.at(static_cast<size_t>(Index)).Hash; }

private:
#pragma pack(push, 1)
    // The fixed head of a version 2 container and of each block, as they lie in the file.
    struct THeader {
        uint8_t Version;
        TKsStoredFileInfo FileInfo;
        TKsAlgorithmField AlgorithmField;
        int32_t BlockCount;
    };
    struct TBlockHead {
        int32_t Size;
        char Hash[kHashSize];
    };
#pragma pack(pop)
    static_assert(sizeof(THeader) == kVersion2DataStart);
    static_assert(sizeof(TBlockHead) == kBlockHeaderSize);

    struct TBlockEntry {
        int32_t Size = 0;
        int64_t Offset = 0; // where the block's size field lies
        std::string Hash;
    };

    int64_t DataStart() const
    {
        return FVersion == 1 ? kVersion1DataStart : kVersion2DataStart;
    }
    // Writes the size and hash of a block at the current block, where its Size bytes follow;
    // AddBlock records it once they are written.
    TBlockEntry BeginBlock(int32_t Size, const std::string& Hash);
    // WriteBlockData over FFile. Raises EStreamError.
    void WriteBlockDataAt(const void* Data, int32_t Size, const std::string& Hash);
    void FillHeader(THeader& Header, int32_t BlockCount) const;
    void AddBlock(TBlockEntry Entry);
    // Checks the current block's size field and leaves the position at its data; raises on a
    // damaged block.
    const TBlockEntry& SeekCurrentBlockData();
    // Keeps the cause of a failure that is answered by false; answers false.
    bool Failed(std::string Cause);
    // The file's name for the texts of failures, and two of those texts.
    std::string Name() const;
    std::string NotWritableText() const;
    std::string DamagedText() const;
    void WriteBlockCount();
    void WriteFileInfo();
    void WriteVersion();

    TKsBlockStreamMode FMode = TKsBlockStreamMode::Read;
    uint8_t FVersion = 2;
    TKsStoredFileInfo FFileInfo;
    TKsAlgorithmField FAlgorithmField;
    int32_t FBlockCount = 0;
    int32_t FCountedBlocks = 0; // the block count the header of a loaded container gives
    std::vector<TBlockEntry> FIndex;
    int32_t FCurrentBlock = 0;
    bool FDamaged = false;
    bool FHeaderDirty = false;
    // The wrapped stream when it is a file: blocks and header then go with positioned writes.
    TKsFileStream* FFile = nullptr;
    std::string FLastError;
    bool FNoSpaceLeft = false;
    std::string FDamageCause; // why LoadIndex found the container damaged
};
