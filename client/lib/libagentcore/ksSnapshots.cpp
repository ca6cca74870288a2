/*
 * Packs volume roots into a fixed-size request, opens a set with the current provider, and closes
 * it or translates paths through the handle. Those later calls go to the provider stored in the
 * handle, even if another one has become current since.
 */
#include "ksSnapshots.h"

#include <algorithm>
#include <cstring>

bool SnapshotsAvailable()
{
    return CurrentSnapshotProvider().Available();
}

bool MakeSnapshotRequest(const std::vector<std::string>& Volumes, TKsSnapshotRequest& Request)
{
    std::memset(&Request, 0, sizeof Request);
    std::vector<std::string> distinct;
    for (const std::string& volume : Volumes) {
        if (std::find(distinct.begin(), distinct.end(), volume) == distinct.end()) {
            distinct.push_back(volume);
        }
    }
    constexpr size_t capacity = sizeof Request.Volumes / sizeof Request.Volumes[0];
    constexpr size_t width = sizeof Request.Volumes[0];
    if (distinct.size() > capacity) {
        return false;
    }
    for (const std::string& volume : distinct) {
        // The field needs room for a closing NUL: in 16 bytes, 15 characters fit and 16 are
        // refused.
        if (volume.empty() || volume.size() >= width) {
            std::memset(&Request, 0, sizeof Request);
            return false;
        }
        // No NUL is copied; the zeroing at the top supplies it.
        std::memcpy(Request.Volumes[Request.VolumeCount++], volume.data(), volume.size());
    }
    return true;
}

uint32_t OpenSnapshotSet(const TKsSnapshotRequest& Request, TKsSnapshotSetHandle& Handle)
{
    TKsSnapshotProvider& provider = CurrentSnapshotProvider();
    // The provider works on a copy, so a failed open leaves the handle as it was.
    int64_t setID = Handle.SetID;
    const uint32_t status = provider.Open(Request, setID);
    if (!SnapshotFailed(status)) {
        Handle.Provider = &provider;
        Handle.SetID = setID;
    }
    return status;
}

uint32_t CloseSnapshotSet(const TKsSnapshotSetHandle& Handle)
{
    return Handle.Provider != nullptr ? Handle.Provider->Close(Handle.SetID) : kKsSnapshotFailed;
}

bool TranslateToSnapshot(const TKsSnapshotSetHandle& Handle, const std::string& OriginalPath, std::string& SnapshotPath)
{
    return Handle.Provider != nullptr && Handle.Provider->Translate(Handle.SetID, OriginalPath, SnapshotPath);
}
