#pragma once
// The allocator callbacks through which linkgate's list exports hand back their lists: blocks
// of this program's own heap, zero-filled, and nil instead of an error. A caller fills a
// TKsSharedMallocFunctions record with InitSharedMalloc for each call, copies the returned
// list and frees the block with FreeSharedMemory through the same record. Any thread.

#include <cstdint>

#include "ksGatewayRecords.h"

// Size zero-filled bytes; nil when Size is not positive or the heap is exhausted.
void* KSB_CALL SharedMallocAlloc(int32_t Size);
// P resized to NewSize bytes (the added bytes are not cleared); P nil allocates. NewSize not
// positive frees P and gives nil. Nil when the heap is exhausted, P then left as it was.
void* KSB_CALL SharedMallocRealloc(void* P, int32_t NewSize);
// Frees P; nil is no error.
void KSB_CALL SharedMallocFree(void* P);

// Functions := the three callbacks above.
void InitSharedMalloc(TKsSharedMallocFunctions& Functions);
// Frees P through the record's third callback; a nil P or a record without one does nothing.
void FreeSharedMemory(const TKsSharedMallocFunctions& Functions, void* P);
