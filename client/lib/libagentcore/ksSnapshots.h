#pragma once
// The kernel's use of volume snapshots (platform/ksSnapshotProvider.h): when a backup asks for
// them, the engine snapshots the volumes of its roots before the walk and reads the files
// through the snapshots. On Linux the provider answers that snapshots are not available, and
// the engine runs without them.
//
// Every routine may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "ksSnapshotProvider.h"

// The run's snapshot set: the provider that opened it (null at creation) and the set's
// identifier (-1 at creation).
struct TKsSnapshotSetHandle {
    TKsSnapshotProvider* Provider = nullptr;
    int64_t SetID = -1;
};

// Whether the current provider can make snapshots.
bool SnapshotsAvailable();

// The request for Volumes (volume roots, see VolumeRootOf), each once and in the order given.
// False, Request zeroed, when there are more than 68 of them or a root longer than 15
// characters: a root cut short would name another folder.
bool MakeSnapshotRequest(const std::vector<std::string>& Volumes, TKsSnapshotRequest& Request);

// Opens a set for Request with the current provider: its status; on success (bit 31 clear)
// the handle keeps the provider and the set's identifier.
uint32_t OpenSnapshotSet(const TKsSnapshotRequest& Request, TKsSnapshotSetHandle& Handle);
// Closes the set: the provider's status, kKsSnapshotFailed for a handle that holds no set.
uint32_t CloseSnapshotSet(const TKsSnapshotSetHandle& Handle);
// The path of OriginalPath inside the set; false for a handle that holds no set or when the
// provider cannot translate it.
bool TranslateToSnapshot(const TKsSnapshotSetHandle& Handle, const std::string& OriginalPath,
                         std::string& SnapshotPath);
