#pragma once
// The kernel's two lists of the gateway library that it reads into arrays of its own: the
// programs of a backup and the filters of a validator. Each asks the export with the kernel's
// allocator, copies the returned block and frees it, also when the copy fails. Any thread;
// no routine raises.

#include <cstdint>
#include <new>
#include <vector>

#include "ksDebugTrace.h"
#include "ksSharedMalloc.h"
#include "linkgate.h"

// Calls Export(Memory, &Items, &Count) of the gateway function Name with the kernel's
// allocator and copies the returned items into List (emptied first); the block is freed
// whatever happens after the call. The number of items; 0 when the result code lacks the
// success bit.
template <typename T, typename TExport>
int32_t ReadGatewayList(std::vector<T>& List, const char* Name, TExport&& Export)
{
    List.clear();
    TKsSharedMallocFunctions memory{};
    InitSharedMalloc(memory);
    T* items = nullptr;
    int32_t count = 0;
    TraceExternal("liblinkgate.so", Name);
    const uint32_t result = Export(memory, &items, &count);
    try {
        if ((result & KSB_SUCCESS) != 0 && items != nullptr && count > 0) {
            List.assign(items, items + count);
        }
    } catch (const std::bad_alloc&) {
        List.clear();
    }
    FreeSharedMemory(memory, items);
    return static_cast<int32_t>(List.size());
}

// The programs of BackupID into Programs (emptied first); their count, 0 when the export
// fails.
int32_t GetBackupProgramsList(const TKsConnectionSettings& Settings, std::vector<TKsBackupProgramStruct>& Programs,
                              int64_t BackupID, int64_t SessionID);
// The filters of ValidatorID into Filters (emptied first); their count, 0 when the export
// fails.
int32_t GetValidatorFiltersList(const TKsConnectionSettings& Settings, std::vector<TKsValidatorFilterStruct>& Filters,
                                int64_t ValidatorID, int64_t SessionID);
