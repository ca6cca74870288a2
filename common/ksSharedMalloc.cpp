/*
 * Backs the callback record with the C heap, and releases a block through whatever function the
 * record holds.
 */
#include "ksSharedMalloc.h"

#include <cstdlib>

void* KSB_CALL SharedMallocAlloc(int32_t Size)
{
    return Size > 0 ? std::calloc(static_cast<size_t>(Size), 1) : nullptr;
}

void* KSB_CALL SharedMallocRealloc(void* P, int32_t NewSize)
{
    // What realloc does with size 0 differs between C libraries, so that case is settled before
    // the call.
    if (NewSize <= 0) {
        std::free(P);
        return nullptr;
    }
    return std::realloc(P, static_cast<size_t>(NewSize));
}

void KSB_CALL SharedMallocFree(void* P)
{
    std::free(P);
}

void InitSharedMalloc(TKsSharedMallocFunctions& Functions)
{
    Functions.SharedMallocAlloc = &SharedMallocAlloc;
    Functions.SharedMallocRealloc = &SharedMallocRealloc;
    Functions.SharedMallocFree = &SharedMallocFree;
}

void FreeSharedMemory(const TKsSharedMallocFunctions& Functions, void* P)
{
    if (P && Functions.SharedMallocFree) {
        Functions.SharedMallocFree(P);
    }
}
