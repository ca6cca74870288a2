#pragma once
// Blocks of one size for the nodes of a node-based container (a set, a map), reused through a
// free list: a container that takes out and puts in many entries pays the heap once per slab
// of blocks instead of twice per entry.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Not thread-safe: the owner of the container guards the pool with the container's lock. The
// pool must outlive every block it gave.
class TKsNodePool {
public:
    TKsNodePool() = default;
    TKsNodePool(const TKsNodePool&) = delete;
    TKsNodePool& operator=(const TKsNodePool&) = delete;

    // The first allocation fixes the block size; a block of another size (a container asking
    // for something else than its nodes) comes from the heap.
    void* Allocate(size_t Size);
    // Block must come from Allocate with the same Size.
    void Deallocate(void* Block, size_t Size) noexcept;
    // Only when every block given is back (the container is empty): keeps the first slab and
    // gives the others back to the heap, so a container that was large once does not hold
    // that memory while it is small.
    void Reset() noexcept;

private:
    struct TFreeBlock {
        TFreeBlock* Next;
    };
    static constexpr size_t kBlocksPerSlab = 256; // slabs stay under the heap's mmap threshold

    std::vector<std::unique_ptr<std::byte[]>> FSlabs;
    TFreeBlock* FFree = nullptr;  // blocks given back
    std::byte* FUnused = nullptr; // never given yet: from here to the end of the last slab
    std::byte* FUnusedEnd = nullptr;
    size_t FBlockSize = 0; // 0 until the first allocation
};

// The allocator a container is given to take its nodes from a TKsNodePool.
template <typename T>
class TKsNodeAllocator {
public:
    using value_type = T;

    explicit TKsNodeAllocator(TKsNodePool& Pool) noexcept : FPool(&Pool) {}
    template <typename U>
    TKsNodeAllocator(const TKsNodeAllocator<U>& Other) noexcept : FPool(Other.FPool)
    {
    }

    T* allocate(size_t Count)
    {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "a pooled node needs no over-alignment");
        if (Count != 1) {
            return std::allocator<T>().allocate(Count);
        }
        return static_cast<T*>(FPool->Allocate(sizeof(T)));
    }
    void deallocate(T* Block, size_t Count) noexcept
    {
        if (Count != 1) {
            std::allocator<T>().deallocate(Block, Count);
            return;
        }
        FPool->Deallocate(Block, sizeof(T));
    }

    template <typename U>
    bool operator==(const TKsNodeAllocator<U>& Other) const noexcept
    {
        return FPool == Other.FPool;
    }

private:
    template <typename U>
    friend class TKsNodeAllocator;
    TKsNodePool* FPool;
};
