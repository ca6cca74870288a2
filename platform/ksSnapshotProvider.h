#pragma once
// Snapshots of volumes, in place of the volume shadow copy libraries: a provider opens a set of
// snapshots for the volumes of a request, closes it, and translates a path into the snapshot of
// its volume. Here a volume is known by its root, the mount point that holds a path.
//
// Linux gives no such service to the kernel: the system provider answers that snapshots are not
// available, and the engine runs without them. Tests install a fake.

#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)

// The volumes to snapshot: VolumeCount entries of 16 bytes, each a volume root of at most 15
// characters, NUL-terminated.
struct TKsSnapshotRequest {
    uint8_t VolumeCount;
    char Volumes[68][16];
};
static_assert(sizeof(TKsSnapshotRequest) == 1089);
static_assert(offsetof(TKsSnapshotRequest, Volumes) == 1);

#pragma pack(pop)

// A status with bit 31 set is a failure.
inline constexpr uint32_t kKsSnapshotOk = 0;
inline constexpr uint32_t kKsSnapshotFailed = 0x80004005;
inline bool SnapshotFailed(uint32_t Status)
{
    return (Status & 0x80000000u) != 0;
}

// Implementations may be called from any thread.
class TKsSnapshotProvider {
public:
    virtual ~TKsSnapshotProvider() = default;
    // Whether the provider can make snapshots at all.
    virtual bool Available() const = 0;
    // Snapshots the request's volumes as one set and gives its identifier in SetID.
    virtual uint32_t Open(const TKsSnapshotRequest& Request, int64_t& SetID) = 0;
    virtual uint32_t Close(int64_t SetID) = 0;
    // The path of OriginalPath inside the set's snapshot of its volume; false when the set has
    // no snapshot of that volume.
    virtual bool Translate(int64_t SetID, const std::string& OriginalPath, std::string& SnapshotPath) = 0;
};

// The system's: not available; every open and close fails, nothing translates.
class TKsNoSnapshotProvider : public TKsSnapshotProvider {
public:
    bool Available() const override { return false; }
    uint32_t Open(const TKsSnapshotRequest& Request, int64_t& SetID) override;
    uint32_t Close(int64_t SetID) override;
    bool Translate(int64_t SetID, const std::string& OriginalPath, std::string& SnapshotPath) override;
};

// The provider the kernel uses: the system's unless a test installed another.
// InstallSnapshotProvider returns the one it replaces (null: the system's); the caller keeps
// ownership and restores the previous one before destroying its own.
TKsSnapshotProvider& CurrentSnapshotProvider();
TKsSnapshotProvider* InstallSnapshotProvider(TKsSnapshotProvider* Provider);

// The root of the volume that holds Path: the longest mount point of this process's mount
// table that is Path or one of its folders ("/" at least). Path is taken as written (absolute,
// no "." or ".." resolved).
std::string VolumeRootOf(const std::string& Path);
