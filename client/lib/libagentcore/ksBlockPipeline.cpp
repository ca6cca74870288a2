#include "ksBlockPipeline.h"

#include <algorithm>

namespace {

// Room a cipher's padding may add to a stored block.
constexpr size_t kCipherSlack = 64;

bool HashInto(TKsModuleWorkspace& Work, const TKsBlockBuffer& Block, size_t Size, std::string& Hash)
{
    try {
        TKsMd5Hasher& hasher = Work.Hasher();
        hasher.Restart();
        hasher.Add(Block.Data(), Size);
        Hash = hasher.FinishHex();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

bool KsStoreBlock(TKsModuleWorkspace& Work, const TKsBlockModules& Modules, TKsBlockBuffer& Block, size_t& Size,
                  std::string* Hash)
{
    if (Modules.Compress != nullptr && !Modules.Compress->Compress(Work, Block, Size)) {
        return false;
    }
    if (Modules.Encrypt != nullptr &&
        (Modules.PassPhrase == nullptr || !Modules.Encrypt->Encrypt(Work, Block, Size, *Modules.PassPhrase))) {
        return false;
    }
    return Hash == nullptr || HashInto(Work, Block, Size, *Hash);
}

bool KsRestoreBlock(TKsModuleWorkspace& Work, const TKsBlockModules& Modules, TKsBlockBuffer& Block, size_t& Size,
                    size_t Limit, std::string* Hash)
{
    Work.SetOutputPastLimit(false);
    if (Hash != nullptr && !HashInto(Work, Block, Size, *Hash)) {
        return false;
    }
    if (Modules.Encrypt != nullptr &&
        (Modules.PassPhrase == nullptr || !Modules.Encrypt->Decrypt(Work, Block, Size, *Modules.PassPhrase))) {
        return false;
    }
    if (Modules.Compress != nullptr) {
        return Modules.Compress->Decompress(Work, Block, Size, Limit);
    }
    Work.SetOutputPastLimit(Size > Limit);
    return Size <= Limit;
}

size_t KsStoredBlockLimit(const TKsBlockModules& Modules, size_t PlainLimit)
{
    return (Modules.Compress != nullptr ? Modules.Compress->MaxStoredSize(PlainLimit) : PlainLimit) +
           (Modules.Encrypt != nullptr ? kCipherSlack : 0);
}

size_t KsPlainBlockLimit(int32_t BlockSize)
{
    return std::max(kKsDefaultPlainBlockLimit, static_cast<size_t>(std::max(BlockSize, 0)));
}
