#include "ksRunFiles.h"

#include <algorithm>

namespace {

std::string Slashed(std::string Path)
{
    std::replace(Path.begin(), Path.end(), '\\', '/');
    return Path;
}

std::string WithoutLeadingSlashes(const std::string& Path)
{
    const size_t first = Path.find_first_not_of('/');
    return first == std::string::npos ? std::string() : Path.substr(first);
}

} // namespace

std::string TKsRunFiles::BelowRoot(const std::string& RootPath, const std::string& FullPath)
{
    std::string root = Slashed(RootPath);
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    if (root.empty() || FullPath.size() <= root.size() + 1 || FullPath.compare(0, root.size(), root) != 0 ||
        FullPath[root.size()] != '/') {
        return {};
    }
    return WithoutLeadingSlashes(FullPath.substr(root.size()));
}

bool TKsRunFiles::KnownFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath) const
{
    const std::string below = BelowRoot(RootPath, FullPath);
    if (!below.empty()) {
        return FRelative.count({RootId, below}) != 0 || FFullTails.count({RootId, below}) != 0;
    }
    for (size_t at = FullPath.find('/'); at != std::string::npos; at = FullPath.find('/', at + 1)) {
        const std::string tail = FullPath.substr(at + 1);
        if (!tail.empty() && FRelative.count({RootId, tail}) != 0) {
            return true;
        }
    }
    return FRelative.count({RootId, WithoutLeadingSlashes(FullPath)}) != 0 ||
           FFullTails.count({RootId, WithoutLeadingSlashes(FullPath)}) != 0;
}

bool TKsRunFiles::NoteRelative(int64_t RootId, const std::string& RelativePath)
{
    const std::string relative = WithoutLeadingSlashes(Slashed(RelativePath));
    TKsMutexLock guard(FLock);
    if (FFullTails.count({RootId, relative}) != 0) {
        return false;
    }
    return FRelative.insert({RootId, relative}).second;
}

bool TKsRunFiles::NoteFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath)
{
    const std::string full = Slashed(FullPath);
    TKsMutexLock guard(FLock);
    if (KnownFull(RootId, RootPath, full)) {
        return false;
    }
    const std::string below = BelowRoot(RootPath, full);
    if (!below.empty()) {
        FRelative.insert({RootId, below});
        return true;
    }
    FFullTails.insert({RootId, WithoutLeadingSlashes(full)});
    for (size_t at = full.find('/'); at != std::string::npos; at = full.find('/', at + 1)) {
        if (at + 1 < full.size()) {
            FFullTails.insert({RootId, full.substr(at + 1)});
        }
    }
    return true;
}

bool TKsRunFiles::ContainsFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath)
{
    const std::string full = Slashed(FullPath);
    TKsMutexLock guard(FLock);
    return KnownFull(RootId, RootPath, full);
}

void TKsRunFiles::Clear()
{
    TKsMutexLock guard(FLock);
    FRelative.clear();
    FFullTails.clear();
}
