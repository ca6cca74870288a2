#include "ksRunFiles.h"

#include <algorithm>
#include <cctype>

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

bool TKsRunFiles::IsFullPath(const std::string& Path)
{
    if (!Path.empty() && (Path[0] == '/' || Path[0] == '\\')) {
        return true;
    }
    return Path.size() >= 3 && std::isalpha(static_cast<unsigned char>(Path[0])) != 0 && Path[1] == ':' &&
           (Path[2] == '\\' || Path[2] == '/');
}

std::string TKsRunFiles::BelowRoot(const std::string& RootPath, const std::string& FullPath)
{
    std::string root = Slashed(RootPath);
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    const std::string full = Slashed(FullPath);
    if (root.empty() || full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 ||
        full[root.size()] != '/') {
        return {};
    }
    // The separators are replaced one for one: the tail of the slashed path is FullPath's.
    const std::string below = WithoutLeadingSlashes(full.substr(root.size()));
    return FullPath.substr(FullPath.size() - below.size());
}

std::string TKsRunFiles::RelativeOf(const std::string& RootPath, const std::string& Path)
{
    return Slashed(IsFullPath(Path) ? BelowRoot(RootPath, Path) : Path);
}

bool TKsRunFiles::KnownFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath) const
{
    const std::string below = RelativeOf(RootPath, FullPath);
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
    const std::string below = RelativeOf(RootPath, full);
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
