/*
 * Turns a block into its stored form and back within one buffer: a module rewrites the bytes and
 * Size that the step before it left. Storing hashes last and restoring hashes first, so both
 * digests cover the stored bytes. The step recorder stands in for the real watcher while a block
 * is stored, and later replays the calls to it.
 */
#include "ksBlockPipeline.h"

#include <algorithm>

namespace {

// Room a cipher's padding may add to a stored block.
constexpr size_t kCipherSlack = 64;

// Hash is assigned only once the digest is finished, so a failure leaves its earlier text.
// Exceptions end here as false, which KsRestoreBlock needs to keep from raising.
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

// Runs one module over the block between the watcher's two calls; true when the block goes on.
template <typename TStep>
bool Transform(TKsStoreBlockWatcher* Watcher, uint8_t Kind, const std::string& Name, const size_t& Size, TStep Step)
{
    if (Watcher != nullptr) {
        Watcher->TransformStart(Kind, Name, Size);
    }
    const bool ok = Step();
    // Size refers to the caller's length, which the step may have changed by now: 1000 bytes
    // compressed to 400 are told as 1000 at the start and 400 here. A step that answered false
    // still gets this call.
    const bool goOn = Watcher == nullptr || Watcher->TransformDone(Kind, Name, Size, ok);
    return ok && goOn;
}

} // namespace

void TKsStoreBlockSteps::TransformStart(uint8_t Kind, const std::string& Name, size_t Size)
{
    FSteps.push_back({TCall::TransformStart, Kind, &Name, Size, true});
}

bool TKsStoreBlockSteps::TransformDone(uint8_t Kind, const std::string& Name, size_t Size, bool Ok)
{
    FSteps.push_back({TCall::TransformDone, Kind, &Name, Size, Ok});
    return !FEnded;
}

void TKsStoreBlockSteps::Ready(size_t Size)
{
    FSteps.push_back({TCall::Ready, 0, nullptr, Size, true});
}

void TKsStoreBlockSteps::HashStart(size_t Size)
{
    FSteps.push_back({TCall::HashStart, 0, nullptr, Size, true});
}

void TKsStoreBlockSteps::HashDone(size_t Size)
{
    FSteps.push_back({TCall::HashDone, 0, nullptr, Size, true});
}

bool TKsStoreBlockSteps::TellTo(TKsStoreBlockWatcher& Watcher) const
{
    for (const TStep& step : FSteps) {
        switch (step.Call) {
        case TCall::TransformStart:
            Watcher.TransformStart(step.Kind, *step.Name, step.Size);
            break;
        case TCall::TransformDone:
            if (!Watcher.TransformDone(step.Kind, *step.Name, step.Size, step.Ok)) {
                return false;
            }
            break;
        case TCall::Ready:
            Watcher.Ready(step.Size);
            break;
        case TCall::HashStart:
            Watcher.HashStart(step.Size);
            break;
        case TCall::HashDone:
            Watcher.HashDone(step.Size);
            break;
        }
    }
    return true;
}

bool KsStoreBlock(TKsModuleWorkspace& Work, const TKsBlockModules& Modules, TKsBlockBuffer& Block, size_t& Size,
                  std::string* Hash, TKsStoreBlockWatcher* Watcher)
{
    if (Modules.Compress != nullptr && !Transform(Watcher, kKsCompressKind, Modules.Compress->Name(), Size,
                                                  [&] { return Modules.Compress->Compress(Work, Block, Size); })) {
        return false;
    }
    // The pass phrase is tested inside the step, so a watcher still sees the encryption start and
    // fail when there is none.
    if (Modules.Encrypt != nullptr && !Transform(Watcher, kKsEncryptKind, Modules.Encrypt->Name(), Size, [&] {
            return Modules.PassPhrase != nullptr && Modules.Encrypt->Encrypt(Work, Block, Size, *Modules.PassPhrase);
        })) {
        return false;
    }
    if (Watcher != nullptr) {
        Watcher->Ready(Size);
    }
    if (Hash == nullptr) {
        return true;
    }
    if (Watcher != nullptr) {
        Watcher->HashStart(Size);
    }
    const bool hashed = HashInto(Work, Block, Size, *Hash);
    if (Watcher != nullptr) {
        Watcher->HashDone(Size);
    }
    return hashed;
}

bool KsRestoreBlock(TKsModuleWorkspace& Work, const TKsBlockModules& Modules, TKsBlockBuffer& Block, size_t& Size,
                    size_t Limit, std::string* Hash)
{
    // Work may serve many blocks, so an earlier block's mark is cleared before any early return.
    Work.SetOutputPastLimit(false);
    // Decrypting overwrites Block, so the received bytes must be hashed before it.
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
    // Nothing was inflated, so the limit is held against the bytes as they are: with Limit 100,
    // 100 bytes pass and 101 fail.
    Work.SetOutputPastLimit(Size > Limit);
    return Size <= Limit;
}

size_t KsStoredBlockLimit(const TKsBlockModules& Modules, size_t PlainLimit)
{
    // With encryption alone a PlainLimit of 1000 gives 1064; with no module it stays 1000.
    return (Modules.Compress != nullptr ? Modules.Compress->MaxStoredSize(PlainLimit) : PlainLimit) +
           (Modules.Encrypt != nullptr ? kCipherSlack : 0);
}

size_t KsPlainBlockLimit(int32_t BlockSize)
{
    // A negative BlockSize counts as 0 before the cast, which would otherwise make it huge. 4 MiB
    // gives 10 MiB, 16 MiB gives 16 MiB.
    return std::max(kKsDefaultPlainBlockLimit, static_cast<size_t>(std::max(BlockSize, 0)));
}
