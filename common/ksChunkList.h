#pragma once
// A list of records of fixed layout that grows without ever moving what it holds: records
// live in chunks of 2 MiB, each asked of the kernel as one huge page (MADV_HUGEPAGE). A
// reply of 100,000 stored files is some 50 MB; grown in a vector by doubling it is copied
// about once more and takes twice its size in fresh pages, and on a virtual machine each
// fresh 4 KiB page costs a fault of several microseconds (about 180 ms for 50 MB where one
// fault per 2 MiB costs some 15 ms). The list is filled once, then read chunk by chunk
// (ForEachChunk) into the block its reader keeps.
//
// Not thread-safe: one thread fills and reads a list.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

// Advises the kernel to back the whole 2 MiB pages inside [Data, Data + Bytes) with huge
// pages. A hint only: nothing fails when the kernel does not take it.
void KsAdviseHugePages(void* Data, size_t Bytes) noexcept;

inline constexpr size_t kKsChunkListChunkBytes = size_t{2} << 20;

template <typename T>
class TKsChunkList {
    static_assert(std::is_trivially_copyable_v<T>, "chunks are copied out byte for byte");

public:
    using value_type = T;
    // Records a chunk holds; a record larger than a chunk has a chunk of its own size.
    static constexpr size_t kPerChunk = std::max<size_t>(1, kKsChunkListChunkBytes / sizeof(T));

    TKsChunkList() = default;
    TKsChunkList(const TKsChunkList&) = delete;
    TKsChunkList& operator=(const TKsChunkList&) = delete;

    size_t size() const { return FSize; }
    bool empty() const { return FSize == 0; }

    T& operator[](size_t Index) { return FChunks[Index / kPerChunk].get()[Index % kPerChunk]; }
    const T& operator[](size_t Index) const { return FChunks[Index / kPerChunk].get()[Index % kPerChunk]; }

    // Appends a value-initialised record; std::bad_alloc when no chunk can be had.
    T& emplace_back()
    {
        if (FSize == FChunks.size() * kPerChunk) {
            AddChunk();
        }
        T* place = &(*this)[FSize];
        ::new (static_cast<void*>(place)) T{};
        ++FSize;
        return *place;
    }

    // Shortens the list to Count records (a failed decode takes back what it appended), or
    // appends value-initialised records up to Count. Chunks are kept until clear().
    void resize(size_t Count)
    {
        while (FSize < Count) {
            emplace_back();
        }
        FSize = Count;
    }

    void clear()
    {
        FChunks.clear();
        FSize = 0;
    }

    // Calls Visit(const T* First, size_t Count) for each run of records, in list order.
    template <typename TVisit>
    void ForEachChunk(TVisit&& Visit) const
    {
        size_t left = FSize;
        for (const auto& chunk : FChunks) {
            if (left == 0) {
                break;
            }
            const size_t count = std::min(left, kPerChunk);
            Visit(static_cast<const T*>(chunk.get()), count);
            left -= count;
        }
    }

private:
    struct TFree {
        void operator()(T* Chunk) const { std::free(Chunk); }
    };
    static constexpr size_t kChunkBytes =
        (kPerChunk * sizeof(T) + kKsChunkListChunkBytes - 1) / kKsChunkListChunkBytes * kKsChunkListChunkBytes;

    void AddChunk()
    {
        FChunks.reserve(FChunks.size() + 1);
        void* chunk = std::aligned_alloc(kKsChunkListChunkBytes, kChunkBytes);
        if (chunk == nullptr) {
            throw std::bad_alloc();
        }
        KsAdviseHugePages(chunk, kChunkBytes);
        FChunks.emplace_back(static_cast<T*>(chunk));
    }

    std::vector<std::unique_ptr<T, TFree>> FChunks;
    size_t FSize = 0;
};
