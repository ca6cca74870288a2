#include "ksChunkList.h"

#include <sys/mman.h>

#include <cstdint>

void KsAdviseHugePages(void* Data, size_t Bytes) noexcept
{
    const auto start = reinterpret_cast<uintptr_t>(Data);
    const uintptr_t first = (start + kKsChunkListChunkBytes - 1) & ~(uintptr_t{kKsChunkListChunkBytes} - 1);
    const uintptr_t end = (start + Bytes) & ~(uintptr_t{kKsChunkListChunkBytes} - 1);
    if (Data == nullptr || end <= first) {
        return;
    }
    // A kernel without transparent huge pages answers EINVAL: the pages stay small, which is
    // only slower.
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}
