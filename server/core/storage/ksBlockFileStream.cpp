/*
 * Stores one file's data as a container: a header with version, file description and block count,
 * then blocks that each carry their size and hash before their data. Opening for reading builds an
 * index of the whole blocks in the file, and reads then follow that index; writing appends to the
 * index after the bytes are out. FCurrentBlock is the shared cursor of reads and writes. The
 * header's count can lag behind the blocks until FlushHeader runs, which the destructor does as a
 * last resort. Public operations answer false and leave the cause in FLastError, while the helpers
 * below them raise.
 */
#include "ksBlockFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/uio.h>

#include "ksClock.h"
#include "ksExceptions.h"
#include "ksMd5.h"
#include "ksText.h"

namespace {

// Bounds of the copy buffer in CopyStreamData: 100 KiB and 15 MiB.
constexpr int64_t kMinCopyBuffer = 102400;
constexpr int64_t kMaxCopyBuffer = 15728640;
// Positions in the header: the version is byte 0 and the next field starts at 1. In version 2 the
// file information and algorithm names fill bytes 1 to 1178, so the count comes at 1179; version 1
// has neither and its count follows the version directly.
constexpr int64_t kFileInfoOffset = 1;
constexpr int64_t kVersion2CountOffset = 1179;
constexpr int64_t kVersion1CountOffset = 1;

// Runs Write at Offset and puts the position back where it was.
template <typename Write>
void WriteAt(TKsStream& Stream, int64_t Offset, Write&& Body)
{
    const int64_t position = Stream.Position();
    Stream.SetPosition(Offset);
    Body();
    Stream.SetPosition(position);
}

// A write the file system refused for want of room.
class ENoSpaceLeft : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// Writes every byte of the pieces at Offset of the file in as few calls as the system allows,
// without moving the file's position. Raises EStreamError when the file refuses, ENoSpaceLeft
// when it found no room.
void WriteGatheredAt(TKsFileStream& File, int64_t Offset, iovec* Pieces, int Count)
{
    while (Count > 0) {
        const ssize_t written = ::pwritev(File.Handle(), Pieces, Count, static_cast<off_t>(Offset));
        // A signal interrupted the call before anything was written, so the same pieces are tried
        // again.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // An exhausted disk quota counts as a full disk. The separate exception type lets
        // WriteBlockData set FNoSpaceLeft.
        if (written < 0 && (errno == ENOSPC || errno == EDQUOT)) {
            throw ENoSpaceLeft(Format("Cannot write file \"%s\" at %d. %s", File.FileName(), Offset,
                                      std::strerror(errno)));
        }
        // Zero bytes written is an error too: repeating such a call could loop for ever.
        if (written <= 0) {
            throw EStreamError(Format("Cannot write file \"%s\" at %d. %s", File.FileName(), Offset,
                                      written < 0 ? std::strerror(errno) : "Nothing written."));
        }
        Offset += written;
        size_t left = static_cast<size_t>(written);
        // After a partial write, finished pieces are dropped and the first unfinished one is
        // shortened, which changes the caller's array. With pieces of 68 and 1000 bytes and 100
        // written, the first goes, 32 bytes are left over, and the second continues 32 bytes in
        // with 968 to write.
        while (Count > 0 && left >= Pieces->iov_len) {
            left -= Pieces->iov_len;
            ++Pieces;
            --Count;
        }
        if (Count > 0) {
            Pieces->iov_base = static_cast<uint8_t*>(Pieces->iov_base) + left;
            Pieces->iov_len -= left;
        }
    }
}

} // namespace

TKsStoredFileInfo EmptyStoredFileInfo()
{
    TKsStoredFileInfo info;
    // The record is written to the container byte for byte, so the unused tails of its text fields
    // must hold zeros and not leftover memory.
    std::memset(&info, 0, sizeof info);
    return info;
}

TKsAlgorithmField EmptyAlgorithmField()
{
    TKsAlgorithmField field;
    std::memset(&field, 0, sizeof field);
    return field;
}

TKsAlgorithmField MakeAlgorithmField(const std::string& CompressionName, const std::string& EncryptionName)
{
    TKsAlgorithmField field;
    CopyToCharArray(field.CompressionName, CompressionName);
    CopyToCharArray(field.EncryptionName, EncryptionName);
    return field;
}

void BuildStoredFileInfo(const TKsRootOfBackupStruct& Root, const TKsPutFileInfos& PutFileInfos,
                         TKsStoredFileInfo& FileInfo)
{
    BuildStoredFileInfoFromVersion(Root, PutFileInfos.Item, FileInfo);
}

void BuildStoredFileInfoFromVersion(const TKsRootOfBackupStruct& Root, const TKsFileVersionItem& FileVersionItem,
                                    TKsStoredFileInfo& FileInfo)
{
    // Starting from an empty record discards whatever the caller's FileInfo held before.
    FileInfo = EmptyStoredFileInfo();
    FileInfo.RootId = Root.ID;
    FileInfo.RootClass = Root.Class;
    CopyToCharArray(FileInfo.RootPath, CharArrayToString(Root.LocalPath));
    CopyToCharArray(FileInfo.RelativePath, FileVersionItem.RelativePath);
    CopyToCharArray(FileInfo.FileHash, FileVersionItem.FileHash);
    FileInfo.Attributes = FileVersionItem.Attributes;
    FileInfo.Size = FileVersionItem.Size;
    FileInfo.Modification = DateTimeToLocalSeconds(FileVersionItem.Modification);
    FileInfo.Creation = DateTimeToLocalSeconds(FileVersionItem.Creation);
    FileInfo.LastAccess = DateTimeToLocalSeconds(FileVersionItem.LastAccess);
    FileInfo.Rights = FileVersionItem.Rights;
    FileInfo.UID = FileVersionItem.UID;
    FileInfo.GID = FileVersionItem.GID;
    FileInfo.Reserved = 0;
}

// A Count of 0 means the whole source from its start, not "nothing"; any other Count begins at the
// source's current position. Callers whose length may be 0 must therefore test it first. A
// negative Count copies nothing and is returned unchanged.
int64_t CopyStreamData(TKsStream& Dest, TKsStream& Source, int64_t Count)
{
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    if (Count > 0) {
        // A fifth of the data, within the bounds: 1,000,000 bytes go in five rounds of 200,000,
        // while 200,000 bytes would give 40,000 and so use the minimum of 102,400, in two rounds.
        const int64_t bufferSize = std::clamp(Count / 5, kMinCopyBuffer, kMaxCopyBuffer);
        // Not zeroed: every byte is read before it is written out.
        const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bufferSize));
        int64_t left = Count;
        while (left > 0) {
            const int64_t chunk = std::min(left, bufferSize);
            Source.ReadBuffer(buffer.get(), chunk);
            Dest.WriteBuffer(buffer.get(), chunk);
            left -= chunk;
        }
    }
    return Count;
}

TKsBlockFileStream::TKsBlockFileStream(std::unique_ptr<TKsStream> FileStream, TKsBlockStreamMode Mode,
                                       const TKsStoredFileInfo& FileInfo, const TKsAlgorithmField& AlgorithmField)
    : TKsInterfacedStream(std::move(FileStream)), FFileInfo(FileInfo), FAlgorithmField(AlgorithmField)
{
    // Null when the wrapped stream is not a file. Blocks and header are then written through the
    // stream's own position instead of by gathered writes.
    FFile = dynamic_cast<TKsFileStream*>(Wrapped());
    Open(Mode, AlgorithmField, FileInfo);
}

TKsBlockFileStream::~TKsBlockFileStream()
{
    // An exception must not leave a destructor, so a failed flush is swallowed here and the header
    // on disk keeps its earlier state.
    if (FMode == TKsBlockStreamMode::Write && FHeaderDirty) {
        try {
            FlushHeader();
        } catch (const std::exception&) {
            // A destructor cannot report; callers that need to know flush first.
        }
    }
}

void TKsBlockFileStream::Open(TKsBlockStreamMode Mode, const TKsAlgorithmField& AlgorithmField,
                              const TKsStoredFileInfo& FileInfo)
{
    FMode = Mode;
    FDamaged = false;
    // Opening an empty stream for reading gives a container without blocks instead of an error;
    // VerifyBlocks refuses such a file by its size.
    if (Mode == TKsBlockStreamMode::Write || Size() <= 0) {
        InitNewFile(AlgorithmField, FileInfo);
        // Dirty from the start when writing, so that a container that never receives a block still
        // gets its header.
        FHeaderDirty = Mode == TKsBlockStreamMode::Write;
    } else {
        LoadIndex();
    }
    FCurrentBlock = 0;
}

void TKsBlockFileStream::InitNewFile(const TKsAlgorithmField& AlgorithmField, const TKsStoredFileInfo& FileInfo)
{
    FVersion = 2;
    FFileInfo = FileInfo;
    FAlgorithmField = AlgorithmField;
    FBlockCount = 0;
    FIndex.clear();
}

// Walks the blocks from head to head without reading their data. A block that does not fit in the
// file ends the walk, and the whole blocks before it stay readable. An exception marks the
// container damaged only when no block was indexed before it.
void TKsBlockFileStream::LoadIndex()
{
    FIndex.clear();
    FBlockCount = 0;
    FCountedBlocks = 0;
    FFileInfo = EmptyStoredFileInfo();
    FAlgorithmField = EmptyAlgorithmField();
    try {
        const int64_t fileSize = Size();
        SetPosition(0);
        ReadBuffer(&FVersion, 1);
        if (FVersion == 0 || FVersion > 2) {
            throw EKsLocalException("Unrecognized file stream.");
        }
        // Version 1 holds no description, so both records stay empty for it.
        if (FVersion == 2) {
            ReadBuffer(&FFileInfo, sizeof FFileInfo);
            ReadBuffer(&FAlgorithmField, sizeof FAlgorithmField);
        }
        int32_t count = 0;
        ReadBuffer(&count, sizeof count);
        // Kept apart from FBlockCount, which becomes the number of whole blocks found: the
        // difference is how VerifyBlocks notices a file that was cut short.
        FCountedBlocks = count;
        int64_t offset = DataStart();
        for (int32_t i = 0; i < count; ++i) {
            if (offset + kBlockHeaderSize > fileSize) {
                break;
            }
            TBlockEntry entry;
            char hash[kHashSize];
            SetPosition(offset);
            ReadBuffer(&entry.Size, sizeof entry.Size);
            ReadBuffer(hash, sizeof hash);
            // A negative size would send the walk backwards. A block at offset 2000 with 1000
            // bytes of data needs a file of at least 3068 bytes: 4 for the size, 64 for the hash,
            // then the data.
            if (entry.Size < 0 || offset + kBlockHeaderSize + entry.Size > fileSize) {
                break;
            }
            entry.Offset = offset;
            entry.Hash = CharArrayToString(hash).substr(0, kHashSize - 1); // a hash holds 63 characters at most
            FIndex.push_back(std::move(entry));
            offset += kBlockHeaderSize + FIndex.back().Size;
        }
    } catch (const std::exception& E) {
        if (FIndex.empty()) {
            FDamaged = true;
            FDamageCause = E.what();
            FLastError = FDamageCause;
        }
    }
    FBlockCount = static_cast<int32_t>(FIndex.size());
    try {
        SetPosition(0);
    } catch (const std::exception& E) {
        FDamaged = true;
        FDamageCause = E.what();
        FLastError = FDamageCause;
    }
}

int64_t TKsBlockFileStream::GetBlockOffset(int32_t Index) const
{
    // Also the way to place a new block: each one starts where the one before it ends. If block #1
    // is at 5000 with 300 bytes of data, block #2 starts at 5368. An Index beyond the last block
    // gives the end of the data.
    if (Index <= 0 || FIndex.empty()) {
        return DataStart();
    }
    const TBlockEntry& before = FIndex[static_cast<size_t>(std::min<int64_t>(Index, FIndex.size()) - 1)];
    return before.Offset + kBlockHeaderSize + before.Size;
}

// A negative MaxBytes takes the whole source as one block; otherwise one block of at most MaxBytes
// is taken from the source's position, and Finished says that the source is used up. A source of
// 250 bytes with MaxBytes 100 gives blocks of 100, 100 and 50, with Finished set on the third
// call. An empty source writes no block and leaves Finished false.
bool TKsBlockFileStream::WriteBlock(TKsStream& Source, const std::string& Hash, int64_t MaxBytes, bool& Finished)
{
    Finished = false;
    try {
        if (FMode != TKsBlockStreamMode::Write) {
            return Failed(NotWritableText());
        }
        if (Source.Size() == 0) {
            return true;
        }
        int64_t length = 0;
        if (MaxBytes < 0) {
            Source.SetPosition(0);
            length = Source.Size();
            Finished = true;
        } else {
            const int64_t rest = Source.Size() - Source.Position();
            length = std::min(rest, MaxBytes);
            Finished = rest <= MaxBytes;
        }
        // The size field of a block is a signed 32-bit number, so 2,147,483,647 bytes is the
        // limit.
        if (length > std::numeric_limits<int32_t>::max()) {
            Finished = false;
            return Failed(Format("Block of %d bytes too large for container \"%s\".", length, Name()));
        }
        TBlockEntry entry = BeginBlock(static_cast<int32_t>(length), Hash);
        // Needed because CopyStreamData would take a length of 0 as the whole source.
        if (length > 0) {
            CopyStreamData(*this, Source, length);
        }
        // The block enters the index only after its data is written. When the copy fails, index
        // and cursor are unchanged, and the next block starts at the same offset, over the partial
        // one.
        AddBlock(std::move(entry));
        return true;
    } catch (const std::exception& E) {
        Finished = false;
        return Failed(E.what());
    }
}

bool TKsBlockFileStream::WriteBlockData(const void* Data, int32_t Size, const std::string& Hash)
{
    try {
        if (FMode != TKsBlockStreamMode::Write) {
            return Failed(NotWritableText());
        }
        if (Size < 0) {
            return Failed(Format("Negative block size %d for container \"%s\".", Size, Name()));
        }
        // No block is added for empty data, yet the call succeeds.
        if (Size == 0) {
            return true;
        }
        // A real file takes head and data in one gathered write; other streams go through the
        // three steps below.
        if (FFile != nullptr) {
            WriteBlockDataAt(Data, Size, Hash);
            return true;
        }
        TBlockEntry entry = BeginBlock(Size, Hash);
        WriteBuffer(Data, Size);
        AddBlock(std::move(entry));
        return true;
    } catch (const ENoSpaceLeft& E) {
        FNoSpaceLeft = true;
        return Failed(E.what());
    } catch (const std::exception& E) {
        return Failed(E.what());
    }
}

// Needs FFile. The writes name their offsets, so the file's own position neither matters nor
// moves.
void TKsBlockFileStream::WriteBlockDataAt(const void* Data, int32_t Size, const std::string& Hash)
{
    TBlockEntry entry;
    entry.Size = Size;
    entry.Offset = GetBlockOffset(FCurrentBlock);
    entry.Hash = Hash.substr(0, kHashSize - 1);
    TBlockHead head;
    head.Size = Size;
    CopyToCharArray(head.Hash, entry.Hash);
    iovec pieces[3];
    int count = 0;
    int64_t offset = entry.Offset;
    THeader header;
    // The first block of a container takes the header along, counting itself: a container
    // of one block, the common case, is then written whole in one call and FlushHeader has
    // nothing left to do.
    const bool withHeader = offset == kVersion2DataStart;
    if (withHeader) {
        // The block is not in the index yet, hence the count of one more than the cursor.
        FillHeader(header, FCurrentBlock + 1);
        pieces[count++] = {&header, sizeof header};
        // The write now begins at the start of the file, and the header's length brings the
        // block's head to entry.Offset.
        offset = 0;
    }
    pieces[count++] = {&head, sizeof head};
    pieces[count++] = {const_cast<void*>(Data), static_cast<size_t>(Size)};
    WriteGatheredAt(*FFile, offset, pieces, count);
    if (Size >= kWritebackFrom) {
        // The commit syncs the storage's file system before the catalog names these files;
        // starting the writeback of a large block now lets the disk work while the next
        // blocks arrive, instead of all at once in the commit (a third of a 1 GiB backup's
        // time). Only a hint: a failure here leaves the bytes to that sync, which reports it.
        ::sync_file_range(FFile->Handle(), entry.Offset, static_cast<off_t>(sizeof head) + Size,
                          SYNC_FILE_RANGE_WRITE);
    }
    AddBlock(std::move(entry));
    // Must follow AddBlock, which always sets the flag. After a first block the header on disk is
    // already right; after a later one its count is behind until FlushHeader.
    FHeaderDirty = !withHeader;
}

void TKsBlockFileStream::FillHeader(THeader& Header, int32_t BlockCount) const
{
    Header.Version = FVersion;
    Header.FileInfo = FFileInfo;
    Header.AlgorithmField = FAlgorithmField;
    Header.BlockCount = BlockCount;
}

// Writes the head of a block at the cursor and leaves the position where its data belongs. The
// caller writes exactly Size bytes next and then passes the entry to AddBlock.
TKsBlockFileStream::TBlockEntry TKsBlockFileStream::BeginBlock(int32_t Size, const std::string& Hash)
{
    TBlockEntry entry;
    entry.Size = Size;
    entry.Offset = GetBlockOffset(FCurrentBlock);
    // Cut to 63 characters, as LoadIndex does, so the entry in memory equals the one read back
    // later.
    entry.Hash = Hash.substr(0, kHashSize - 1);
    char hash[kHashSize];
    CopyToCharArray(hash, entry.Hash);

    SetPosition(entry.Offset);
    WriteBuffer(&entry.Size, sizeof entry.Size);
    WriteBuffer(hash, sizeof hash);
    return entry;
}

// With five blocks and the cursor at 2, blocks #0 and #1 stay, the new one becomes #2 and the
// count drops to 3.
void TKsBlockFileStream::AddBlock(TBlockEntry Entry)
{
    // A block written in the middle replaces the blocks from there on.
    FIndex.resize(static_cast<size_t>(FCurrentBlock));
    FIndex.push_back(std::move(Entry));
    ++FCurrentBlock;
    FBlockCount = static_cast<int32_t>(FIndex.size());
    FHeaderDirty = true;
}

bool TKsBlockFileStream::Failed(std::string Cause)
{
    // Returns false in every case, so that callers can record the cause and answer in one
    // statement.
    FLastError = std::move(Cause);
    return false;
}

std::string TKsBlockFileStream::Name() const
{
    return FFile != nullptr ? FFile->FileName() : std::string("(not a file)");
}

std::string TKsBlockFileStream::NotWritableText() const
{
    return Format("Container \"%s\" is open for reading, not writing.", Name());
}

std::string TKsBlockFileStream::DamagedText() const
{
    return Format("Container \"%s\" is damaged. %s", Name(), FDamageCause);
}

// Appends the data of the current block to Dest and moves the cursor on; Finished comes with the
// last block. A container without blocks succeeds at once with Finished set and no data. A further
// call after the last block fails, because SeekCurrentBlockData refuses the cursor.
bool TKsBlockFileStream::ReadBlock(TKsStream& Dest, std::string& Hash, bool& Finished)
{
    Hash.clear();
    Finished = false;
    if (FDamaged) {
        return Failed(DamagedText());
    }
    if (FBlockCount <= 0) {
        Finished = true;
        return true;
    }
    try {
        const TBlockEntry& entry = SeekCurrentBlockData();
        // A count of 0 would make CopyStreamData rewind this container and copy all of it into
        // Dest.
        if (entry.Size > 0) {
            CopyStreamData(Dest, *this, entry.Size);
        }
        Hash = entry.Hash;
        // Moved only after a complete copy, so a failed read leaves the cursor on the same block,
        // though Dest may already hold part of it.
        ++FCurrentBlock;
        Finished = FCurrentBlock == FBlockCount;
        return true;
    } catch (const std::exception& E) {
        return Failed(E.what());
    }
}

bool TKsBlockFileStream::ReadBlockData(TKsBlockBuffer& Buffer, int32_t& Size, std::string& Hash, bool& Finished)
{
    Size = 0;
    Hash.clear();
    Finished = false;
    if (FDamaged) {
        return Failed(DamagedText());
    }
    if (FBlockCount <= 0) {
        Finished = true;
        return true;
    }
    try {
        const TBlockEntry& entry = SeekCurrentBlockData();
        // The size cannot be negative here: LoadIndex stops at such a block.
        ReadBuffer(Buffer.Reserve(static_cast<size_t>(entry.Size)), entry.Size);
        Size = entry.Size;
        Hash = entry.Hash;
        ++FCurrentBlock;
        Finished = FCurrentBlock == FBlockCount;
        return true;
    } catch (const std::exception& E) {
        Size = 0;
        return Failed(E.what());
    }
}

// Reads from the first block whatever the cursor was, and leaves the cursor after the last block
// it read.
bool TKsBlockFileStream::VerifyBlocks(TKsBlockBuffer& Buffer)
{
    if (FDamaged) {
        return Failed(DamagedText());
    }
    try {
        // Opening an empty file for reading makes a new container of it; stored, it is none.
        if (Size() <= 0) {
            return Failed(Format("Container \"%s\" is empty.", Name()));
        }
    } catch (const std::exception& E) {
        return Failed(E.what());
    }
    // A header that counts 5 blocks over a file with 3 whole ones fails here, although those 3
    // would read without an error.
    if (FCountedBlocks != FBlockCount) {
        return Failed(Format("Container \"%s\" is cut short: %d whole blocks of the %d its header counts.", Name(),
                             FBlockCount, FCountedBlocks));
    }
    TKsMd5Hasher hasher;
    FCurrentBlock = 0;
    for (int32_t i = 0; i < FBlockCount; ++i) {
        int32_t size = 0;
        std::string hash;
        bool finished = false;
        if (!ReadBlockData(Buffer, size, hash, finished)) {
            // ReadBlockData has already recorded the cause.
            return false;
        }
        // A block stored without a hash is only checked for being readable.
        if (!hash.empty()) {
            if (size > 0) {
                hasher.Add(Buffer.Data(), static_cast<size_t>(size));
            }
            // The single hasher serves all blocks, so this relies on FinishHex leaving it ready
            // for the next. Upper and lower case hex digits count as equal.
            if (!SameText(hasher.FinishHex(), hash)) {
                return Failed(Format("Block #%d of container \"%s\" does not match its hash %s.", i, Name(), hash));
            }
        }
    }
    return true;
}

// Leaves the position on the first data byte of the current block. The returned reference points
// into FIndex and holds only until the index changes.
const TKsBlockFileStream::TBlockEntry& TKsBlockFileStream::SeekCurrentBlockData()
{
    if (FCurrentBlock < 0 || FCurrentBlock >= FBlockCount) {
        throw EKsLocalException(Format("Invalid part read. Block #%d of %d in container \"%s\".", FCurrentBlock,
                                       FBlockCount, Name()));
    }
    const TBlockEntry& entry = FIndex[static_cast<size_t>(FCurrentBlock)];
    SetPosition(entry.Offset);
    int32_t size = 0;
    ReadBuffer(&size, sizeof size);
    // The size in the file is compared with the index, so a file changed since it was indexed is
    // refused instead of being read at wrong boundaries.
    if (size != entry.Size) {
        throw EKsLocalException(Format("Invalid part read. Block #%d of container \"%s\" holds %d bytes, not %d.",
                                       FCurrentBlock, Name(), size, entry.Size));
    }
    // Steps over the stored hash, which the callers take from the index.
    Seek(static_cast<int64_t>(kHashSize), TKsSeekOrigin::soCurrent);
    return entry;
}

void TKsBlockFileStream::FlushHeader()
{
    // The whole header goes out in one write at offset 0 without moving the position, and a clean
    // header costs nothing. Other streams get the fields one by one below.
    if (FFile != nullptr && FVersion == 2) {
        if (FHeaderDirty) {
            THeader header;
            FillHeader(header, FBlockCount);
            iovec piece{&header, sizeof header};
            WriteGatheredAt(*FFile, 0, &piece, 1);
            FHeaderDirty = false;
        }
        return;
    }
    WriteBlockCount();
    if (FVersion == 2) {
        WriteFileInfo();
    }
    // The version byte goes last, after the fields whose layout it announces.
    WriteVersion();
    FHeaderDirty = false;
}

void TKsBlockFileStream::WriteBlockCount()
{
    WriteAt(*this, FVersion == 1 ? kVersion1CountOffset : kVersion2CountOffset,
            [this] { WriteBuffer(&FBlockCount, sizeof FBlockCount); });
}

void TKsBlockFileStream::WriteFileInfo()
{
    // The two records lie next to each other, so the second write continues where the first ended.
    WriteAt(*this, kFileInfoOffset, [this] {
        WriteBuffer(&FFileInfo, sizeof FFileInfo);
        WriteBuffer(&FAlgorithmField, sizeof FAlgorithmField);
    });
}

void TKsBlockFileStream::WriteVersion()
{
    WriteAt(*this, 0, [this] { WriteBuffer(&FVersion, 1); });
}
