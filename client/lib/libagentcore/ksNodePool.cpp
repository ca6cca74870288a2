/*
 * Allocation takes a returned block first, then the unused tail of the last slab, and adds a slab
 * only when both are exhausted. Returned blocks hold the free list's links themselves.
 */
#include "ksNodePool.h"

namespace {

constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

size_t RoundedBlockSize(size_t Size)
{
    const size_t size = Size < sizeof(void*) ? sizeof(void*) : Size;
    // Rounds up to the alignment: with 16, a size of 40 gives 55 / 16 * 16 = 48.
    return (size + kAlign - 1) / kAlign * kAlign;
}

} // namespace

void* TKsNodePool::Allocate(size_t Size)
{
    const size_t blockSize = RoundedBlockSize(Size);
    if (FBlockSize == 0) {
        FBlockSize = blockSize;
    } else if (blockSize != FBlockSize) {
        return ::operator new(Size);
    }
    if (FFree != nullptr) {
        TFreeBlock* block = FFree;
        FFree = block->Next;
        return block;
    }
    if (FUnused == FUnusedEnd) {
        FSlabs.push_back(std::make_unique_for_overwrite<std::byte[]>(FBlockSize * kBlocksPerSlab));
        FUnused = FSlabs.back().get();
        FUnusedEnd = FUnused + FBlockSize * kBlocksPerSlab;
    }
    void* block = FUnused;
    FUnused += FBlockSize;
    return block;
}

void TKsNodePool::Deallocate(void* Block, size_t Size) noexcept
{
    if (RoundedBlockSize(Size) != FBlockSize) {
        ::operator delete(Block);
        return;
    }
    FFree = new (Block) TFreeBlock{FFree};
}

void TKsNodePool::Reset() noexcept
{
    if (FSlabs.empty()) {
        return;
    }
    FSlabs.resize(1);
    // Free blocks may lie in the slabs just released, so the list is dropped and the first slab
    // handed out from its start again.
    FFree = nullptr;
    FUnused = FSlabs.front().get();
    FUnusedEnd = FUnused + FBlockSize * kBlocksPerSlab;
}
