/*
 * Encodes and decodes the messages around a block transfer and moves the raw block bytes. Static
 * field tables pair record members with wire keys, and the writing and reading sides share them so
 * that the keys agree. The block header and raw data routines turn exceptions into a false answer
 * through Handler.NoteFailure, while the file header, the go-ahead and the GetFile reply let them
 * reach the caller. The caller must keep the order of header, go-ahead and bytes for each block,
 * since nothing here records how far a transfer has come.
 */
#include "ksBlockStack.h"

#include <algorithm>

#include "ksText.h"

namespace {

// The query that opens the blocks of an upload.
constexpr const char* kFileHeaderCommand = "FileHeader";

KS_SINGLE_KEY(BlockSizeChoosedFields, int32_t, "BlockSizeChoosed", wtInteger)

const TKsRecordFields<TKsGetFileResponse>& GetFileHeadFields()
{
    using R = TKsGetFileResponse;
    // Algo is left out because its keys go through EncodeAlgoSettings and DecodeAlgoSettings,
    // which decide which names are present.
    static const TKsRecordFields<R> fields = {KS_FIELD(R, BlocksCount, wtInteger)};
    return fields;
}

const TKsRecordFields<TKsAlgoSettings>& AlgoFlagsFields(bool Required)
{
    using R = TKsAlgoSettings;
    static const TKsRecordFields<R> required = {
        KS_FIELD(R, UseCustomCompressAlgo, wtBoolean),
        KS_FIELD(R, UseCustomEncryptAlgo, wtBoolean),
    };
    // The same keys, each false when missing.
    static const TKsRecordFields<R> optional = [] {
        // The required table is initialised just above, so the copy has its keys, and a flag added
        // there reaches this table too.
        TKsRecordFields<R> fields = required;
        for (TKsRecordField<R>& field : fields) {
            field.Required = false;
        }
        return fields;
    }();
    return Required ? required : optional;
}

const TKsRecordFields<TKsAlgoSettings>& CompressAlgoNameFields()
{
    using R = TKsAlgoSettings;
    static const TKsRecordFields<R> fields = {KS_FIELD(R, CustomCompressAlgoName, wtText)};
    return fields;
}

const TKsRecordFields<TKsAlgoSettings>& EncryptAlgoNameFields()
{
    using R = TKsAlgoSettings;
    static const TKsRecordFields<R> fields = {KS_FIELD(R, CustomEncryptAlgoName, wtText)};
    return fields;
}

} // namespace

void TKsBlockStack::EncodeAlgoSettings(const TKsAlgoSettings& Algo, TKsMessage& Message)
{
    // Both flags are written whatever their values, so a reader that requires them finds them. The
    // names follow only when a reader would ask for them.
    EncodeRecord(AlgoFlagsFields(true), Algo, Message, -1);
    if (Algo.UseCustomCompressAlgo) {
        EncodeRecord(CompressAlgoNameFields(), Algo, Message, -1);
    }
    if (Algo.UseCustomEncryptAlgo) {
        EncodeRecord(EncryptAlgoNameFields(), Algo, Message, -1);
    }
}

// The flags, then each module name whose flag is set; Decode reads one table into Algo.
template <typename TDecode>
void DecodeAlgoSettingsWith(bool FlagsRequired, TKsAlgoSettings& Algo, TDecode&& Decode)
{
    // Cleared before the flags are read, so a name whose flag is false ends up empty instead of
    // keeping the one from an earlier decode. The flags must be decoded first because they select
    // the tables read next.
    Algo = {};
    Decode(AlgoFlagsFields(FlagsRequired));
    if (Algo.UseCustomCompressAlgo) {
        Decode(CompressAlgoNameFields());
    }
    if (Algo.UseCustomEncryptAlgo) {
        Decode(EncryptAlgoNameFields());
    }
}

void TKsBlockStack::DecodeAlgoSettings(const TKsPropertyLookup& Lookup, bool FlagsRequired, TKsAlgoSettings& Algo)
{
    DecodeAlgoSettingsWith(FlagsRequired, Algo,
                           [&](const TKsRecordFields<TKsAlgoSettings>& Fields) { DecodeRecord(Fields, Lookup, -1, Algo); });
}

void TKsBlockStack::DecodeAlgoSettings(const TKsPartKeys& Parts, bool FlagsRequired, TKsAlgoSettings& Algo)
{
    DecodeAlgoSettingsWith(FlagsRequired, Algo,
                           [&](const TKsRecordFields<TKsAlgoSettings>& Fields) { DecodeRecord(Fields, Parts, Algo); });
}

uint8_t* TKsBlockBuffer::Reserve(size_t Size)
{
    // A smaller request keeps the block: after 4096, asking for 1000 returns the same pointer.
    // Growth invalidates every pointer handed out before, and a first call with Size 0 returns
    // null.
    if (Size > FCapacity) {
        // The old block is freed before the new one is allocated, so the two never take memory
        // together. FCapacity is 0 in between: if the allocation throws, the buffer counts as
        // empty instead of claiming freed room.
        FData.reset();
        FCapacity = 0;
        FData = std::make_unique_for_overwrite<uint8_t[]>(Size);
        FCapacity = Size;
    }
    return FData.get();
}

const TKsRecordFields<TKsBlockHeader>& TKsBlockStack::BlockHeaderFields()
{
    using R = TKsBlockHeader;
    // The fallback of OriginalBlockSize copies BlockSize, so it needs that member filled in when
    // it runs. A header with BlockSize 5000 and no OriginalBlockSize reads as 5000 for both.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BlockSize, wtInteger),
        KS_FIELD(R, OriginalBlockSize, wtInteger).OptionalBy([](R& r) { r.OriginalBlockSize = r.BlockSize; }),
        KS_FIELD(R, BlockHash, wtText),
        KS_FIELD(R, LastBlock, wtBoolean),
    };
    return fields;
}

void TKsBlockStack::WriteFileHeader(TKsConnection& Handler, int32_t BlockSize, int64_t SessionID)
{
    KsWriteSingleKeyQuery(Handler, kFileHeaderCommand, SessionID, BlockSizeChoosedFields(), BlockSize);
}

int32_t TKsBlockStack::ReadFileHeader(TKsConnection& Handler)
{
    TKsStatus status;
    TKsStackBase::ReadStatusExpecting(Handler, {stQuery}, status);
    if (!SameText(status.Text, kFileHeaderCommand)) {
        return 0;
    }
    return KsReadSingleKeyRequest(Handler, BlockSizeChoosedFields());
}

bool TKsBlockStack::WriteBlockHeader(TKsConnection& Handler, int32_t BlockSize, bool LastBlock,
                                     const std::string& BlockHash, int32_t OriginalBlockSize)
{
    try {
        // The values follow the member order of TKsBlockHeader, not the parameter order above.
        // Both sizes are int32_t, so swapping them would still compile.
        const TKsBlockHeader header{BlockSize, OriginalBlockSize, BlockHash, LastBlock};
        TKsMessage message;
        EncodeRecord(BlockHeaderFields(), header, message, -1);
        std::string line;
        TKsStackBase::FormatResponseLine(false, line);
        return TKsStackBase::WritePropertyBlock(Handler, message, line, true);
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

bool TKsBlockStack::ReadBlockHeader(TKsConnection& Handler, std::string& BlockHash, int32_t& OriginalBlockSize,
                                    int32_t& BlockSize, bool& LastBlock)
{
    BlockHash.clear();
    try {
        TKsBlockHeader header;
        DecodeRecord(BlockHeaderFields(), ReadResponseMessage(Handler), -1, header);
        // The sizes are signed, and a negative one converted to size_t would become a huge length.
        // Zero is accepted.
        if (header.BlockSize < 0 || header.OriginalBlockSize < 0) {
            return Handler.NoteFailure(
                Format("Negative block size in a block header (BlockSize %d, OriginalBlockSize %d)", header.BlockSize,
                       header.OriginalBlockSize));
        }
        // The outputs are set only once the whole header has passed, so on false the sizes and the
        // flag keep the caller's values and only BlockHash has changed.
        BlockHash = header.BlockHash;
        OriginalBlockSize = header.OriginalBlockSize;
        BlockSize = header.BlockSize;
        LastBlock = header.LastBlock;
        return true;
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

void TKsBlockStack::WriteGoAhead(TKsConnection& Handler)
{
    TKsStackBase::SendNotification(Handler, kKsGoAheadCode, kKsGoAheadText);
}

void TKsBlockStack::ReadGoAhead(TKsConnection& Handler)
{
    // Only the code is given for matching, so the wording of the go-ahead text plays no part in
    // this call.
    TKsStackBase::ReadNotificationExpecting(Handler, {kKsGoAheadCode});
}

bool TKsBlockStack::SendBlockData(TKsConnection& Handler, const void* Buffer, size_t Size)
{
    try {
        // A failure here does not tell how many bytes went out, unlike ReceiveBlockData, which
        // reports its count through Size.
        Handler.Write(Buffer, Size);
        return true;
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

bool TKsBlockStack::ReceiveBlockData(TKsConnection& Handler, void* Buffer, size_t& Size, TKsMd5Hasher* Hasher)
{
    auto* target = static_cast<uint8_t*>(Buffer);
    size_t received = 0;
    try {
        // Declared inside the try, so the previous time-out is back before the catch block runs.
        TKsReadTimeoutScope timeout(Handler, kKsBlockReadTimeout);
        // Each read is limited to what is left, so bytes after this block are not requested. With
        // Size 1000 and 600 bytes in the first read, the next asks for at most 400 at offset 600.
        // Size 0 returns true without reading.
        while (received < Size) {
            // Each read takes what has come, so the count of bytes that arrived stays exact
            // when the peer stops.
            const size_t got = Handler.ReadSome(target + received, Size - received);
            if (Hasher != nullptr) {
                Hasher->Add(target + received, got);
            }
            received += got;
        }
        return true;
    } catch (...) {
        // Size changes only on failure: if the connection breaks after 600 of 1000 bytes, it
        // becomes 600.
        Size = received;
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

void TKsBlockStack::WriteGetFileResponse(TKsConnection& Handler, const TKsGetFileResponse& Response)
{
    TKsMessage message;
    EncodeRecord(GetFileHeadFields(), Response, message, -1);
    EncodeAlgoSettings(Response.Algo, message);
    TKsStackBase::WriteResponse(Handler, message);
}

void TKsBlockStack::ReadGetFileResponse(TKsConnection& Handler, TKsGetFileResponse& Response)
{
    Response = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    const TKsPartKeys parts(message);
    DecodeRecord(GetFileHeadFields(), parts, Response);
    // The flags can be required here because WriteGetFileResponse sends both even when they are
    // false.
    DecodeAlgoSettings(parts, true, Response.Algo);
}
