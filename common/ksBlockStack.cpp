#include "ksBlockStack.h"

#include <algorithm>

namespace {

// Restores a connection's read time-out however the read ends.
class TTimeoutKeeper {
public:
    TTimeoutKeeper(TKsConnection& Handler, int Timeout) : FHandler(Handler), FSaved(Handler.ReadTimeout())
    {
        Handler.SetReadTimeout(Timeout);
    }
    ~TTimeoutKeeper() { FHandler.SetReadTimeout(FSaved); }

private:
    TKsConnection& FHandler;
    int FSaved;
};

} // namespace

uint8_t* TKsBlockBuffer::Reserve(size_t Size)
{
    if (Size > FCapacity) {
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
    TKsMessage message;
    TKsStackBase::AddIntegerProperty(message, "BlockSizeChoosed", BlockSize);
    WriteQuery(Handler, "FileHeader", message, true, SessionID);
}

int32_t TKsBlockStack::ReadFileHeader(TKsConnection& Handler)
{
    TKsStatus status;
    TKsStackBase::ReadStatusExpecting(Handler, {stQuery}, status);
    if (!SameText(status.Text, "FileHeader")) {
        return 0;
    }
    const TKsMessage message = ReadRequestMessage(Handler);
    return TKsStackBase::GetIntegerProperty(message, "BlockSizeChoosed", 0, true);
}

bool TKsBlockStack::WriteBlockHeader(TKsConnection& Handler, int32_t BlockSize, bool LastBlock,
                                     const std::string& BlockHash, int32_t OriginalBlockSize)
{
    try {
        const TKsBlockHeader header{BlockSize, OriginalBlockSize, BlockHash, LastBlock};
        TKsMessage message;
        EncodeRecord(BlockHeaderFields(), header, message, -1);
        std::string line;
        TKsStackBase::FormatResponseLine(false, line);
        return TKsStackBase::WritePropertyBlock(Handler, message, line, true);
    } catch (...) {
        return false;
    }
}

bool TKsBlockStack::ReadBlockHeader(TKsConnection& Handler, std::string& BlockHash, int32_t& OriginalBlockSize,
                                    int32_t& BlockSize, bool& LastBlock)
{
    BlockHash.clear();
    try {
        TKsBlockHeader header;
        DecodeRecord(BlockHeaderFields(), ReadResponseMessage(Handler), -1, header);
        if (header.BlockSize < 0 || header.OriginalBlockSize < 0) {
            return false;
        }
        BlockHash = header.BlockHash;
        OriginalBlockSize = header.OriginalBlockSize;
        BlockSize = header.BlockSize;
        LastBlock = header.LastBlock;
        return true;
    } catch (...) {
        return false;
    }
}

void TKsBlockStack::WriteGoAhead(TKsConnection& Handler)
{
    TKsStackBase::SendNotification(Handler, kKsGoAheadCode, kKsGoAheadText);
}

void TKsBlockStack::ReadGoAhead(TKsConnection& Handler)
{
    TKsStackBase::ReadNotificationExpecting(Handler, {kKsGoAheadCode});
}

bool TKsBlockStack::SendBlockData(TKsConnection& Handler, const void* Buffer, size_t Size)
{
    try {
        Handler.Write(Buffer, Size);
        return true;
    } catch (...) {
        return false;
    }
}

bool TKsBlockStack::ReceiveBlockData(TKsConnection& Handler, void* Buffer, size_t& Size, TKsMd5Hasher* Hasher)
{
    auto* target = static_cast<uint8_t*>(Buffer);
    size_t received = 0;
    try {
        TTimeoutKeeper timeout(Handler, kKsBlockReadTimeout);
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
        Size = received;
        return false;
    }
}

void TKsBlockStack::WriteGetFileResponse(TKsConnection& Handler, const TKsGetFileResponse& Response)
{
    TKsMessage message;
    TKsStackBase::AddIntegerProperty(message, "BlocksCount", Response.BlocksCount);
    TKsStackBase::AddBoolProperty(message, "UseCustomCompressAlgo", Response.Algo.UseCustomCompressAlgo);
    TKsStackBase::AddBoolProperty(message, "UseCustomEncryptAlgo", Response.Algo.UseCustomEncryptAlgo);
    if (Response.Algo.UseCustomCompressAlgo) {
        TKsStackBase::AddStringProperty(message, "CustomCompressAlgoName", Response.Algo.CustomCompressAlgoName);
    }
    if (Response.Algo.UseCustomEncryptAlgo) {
        TKsStackBase::AddStringProperty(message, "CustomEncryptAlgoName", Response.Algo.CustomEncryptAlgoName);
    }
    TKsStackBase::WriteResponse(Handler, message);
}

void TKsBlockStack::ReadGetFileResponse(TKsConnection& Handler, TKsGetFileResponse& Response)
{
    Response = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    Response.BlocksCount = TKsStackBase::GetIntegerProperty(message, "BlocksCount", 0, true);
    TKsAlgoSettings& algo = Response.Algo;
    algo.UseCustomCompressAlgo = TKsStackBase::GetBoolProperty(message, "UseCustomCompressAlgo", false, true);
    algo.UseCustomEncryptAlgo = TKsStackBase::GetBoolProperty(message, "UseCustomEncryptAlgo", false, true);
    if (algo.UseCustomCompressAlgo) {
        algo.CustomCompressAlgoName = TKsStackBase::GetStringProperty(message, "CustomCompressAlgoName", "", true);
    }
    if (algo.UseCustomEncryptAlgo) {
        algo.CustomEncryptAlgoName = TKsStackBase::GetStringProperty(message, "CustomEncryptAlgoName", "", true);
    }
}
