#pragma once
// A snapshot provider for tests, installed while it lives in place of the system's.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ksSnapshots.h"

// Snapshots as prepared copies: each volume root it knows has a copy folder, and an opened set
// translates the paths of the volumes its request named into their copies.
class TCopySnapshots : public TKsSnapshotProvider {
public:
    explicit TCopySnapshots(std::map<std::string, std::string> Copies)
        : FCopies(std::move(Copies)), FPrevious(InstallSnapshotProvider(this))
    {
    }
    ~TCopySnapshots() override { InstallSnapshotProvider(FPrevious); }

    bool Available() const override { return true; }
    uint32_t Open(const TKsSnapshotRequest& Request, int64_t& SetID) override
    {
        for (int index = 0; index < Request.VolumeCount; ++index) {
            const std::string volume(Request.Volumes[index], strnlen(Request.Volumes[index], 16));
            if (FCopies.count(volume) == 0) {
                return kKsSnapshotFailed;
            }
            FSnapshotted.push_back(volume);
        }
        SetID = 42;
        return kKsSnapshotOk;
    }
    uint32_t Close(int64_t SetID) override
    {
        Closed.push_back(SetID);
        return kKsSnapshotOk;
    }
    bool Translate(int64_t SetID, const std::string& OriginalPath, std::string& SnapshotPath) override
    {
        const std::string volume = VolumeRootOf(OriginalPath);
        if (SetID != 42 || std::find(FSnapshotted.begin(), FSnapshotted.end(), volume) == FSnapshotted.end()) {
            return false;
        }
        SnapshotPath = FCopies.at(volume) + (volume == "/" ? OriginalPath : OriginalPath.substr(volume.size()));
        return true;
    }
    std::vector<int64_t> Closed;

private:
    std::map<std::string, std::string> FCopies;
    std::vector<std::string> FSnapshotted;
    TKsSnapshotProvider* FPrevious;
};
