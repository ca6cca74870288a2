/*
 * Turns the paths that the server and its clients use into keys made of a root id and a slashed
 * path, and looks them up in two hash sets. FRelative holds files by relative path, FFullTails the
 * trailing parts of full paths that lie outside their root's folder. Noting first asks whether
 * either set knows the file, then stores the text through Kept and inserts views of it. A key that
 * goes into a set must therefore view FPaths, not a local string.
 */
#include "ksRunFiles.h"

#include <algorithm>
#include <cctype>

namespace {

// The result views the caller's text: SlashedRelative copies it into a string before the temporary
// behind it is gone.
std::string_view WithoutLeadingSlashes(std::string_view Path)
{
    const size_t first = Path.find_first_not_of('/');
    return first == std::string_view::npos ? std::string_view() : Path.substr(first);
}

} // namespace

std::string TKsRunFiles::Slashed(std::string Path)
{
    std::replace(Path.begin(), Path.end(), '\\', '/');
    return Path;
}

std::string TKsRunFiles::SlashedRelative(const std::string& RelativePath)
{
    return std::string(WithoutLeadingSlashes(Slashed(RelativePath)));
}

bool TKsRunFiles::IsFullPath(const std::string& Path)
{
    if (!Path.empty() && (Path[0] == '/' || Path[0] == '\\')) {
        return true;
    }
    // "C:/data" is a full path, "C:data" is not.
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
    // With root "/data" the separator test refuses "/database/a.txt", which merely starts with the
    // same letters. A root made of separators alone is empty by now and has nothing below it.
    if (root.empty() || full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 ||
        full[root.size()] != '/') {
        return {};
    }
    // The separators are replaced one for one: the tail of the slashed path is FullPath's.
    const std::string_view below = WithoutLeadingSlashes(std::string_view(full).substr(root.size()));
    return FullPath.substr(FullPath.size() - below.size());
}

std::string TKsRunFiles::RelativeOf(const std::string& RootPath, const std::string& Path)
{
    return Slashed(IsFullPath(Path) ? BelowRoot(RootPath, Path) : Path);
}

bool TKsRunFiles::KnownFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath) const
{
    const auto noted = [&](std::string_view Relative) { return FRelative.count({RootId, Relative}) != 0; };
    if (FindNamed(RootPath, FullPath, noted)) {
        return true;
    }
    // A file noted by a full path outside its root's folder: named by that path or a trailing
    // part of it.
    const std::string relative = RelativeOf(RootPath, FullPath);
    const std::string_view named = relative.empty() ? WithoutLeadingSlashes(FullPath) : std::string_view(relative);
    return FFullTails.count({RootId, named}) != 0 || FRelative.count({RootId, named}) != 0;
}

std::string_view TKsRunFiles::Kept(std::string Path)
{
    return FPaths.emplace_back(std::move(Path));
}

size_t TKsRunFiles::TKeyHash::operator()(const TKey& Key) const noexcept
{
    return std::hash<std::string_view>{}(Key.Path) ^ (static_cast<size_t>(Key.RootId) * 0x9E3779B97F4A7C15ULL);
}

bool TKsRunFiles::NoteRelative(int64_t RootId, const std::string& RelativePath)
{
    const std::string relative = SlashedRelative(RelativePath);
    // After "/tmp/out/a.txt" was noted as a full path outside the root's folder, "a.txt" is found
    // among its tails and not counted again.
    if (FFullTails.count({RootId, relative}) != 0 || FRelative.count({RootId, relative}) != 0) {
        return false;
    }
    FRelative.insert({RootId, Kept(relative)});
    return true;
}

bool TKsRunFiles::NoteFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath)
{
    std::string full = Slashed(FullPath);
    if (KnownFull(RootId, RootPath, full)) {
        return false;
    }
    const std::string below = RelativeOf(RootPath, full);
    if (!below.empty()) {
        FRelative.insert({RootId, Kept(below)});
        return true;
    }
    // Every tail is a part of the full path: kept once, each seen through.
    const std::string_view kept = Kept(std::move(full));
    FFullTails.insert({RootId, WithoutLeadingSlashes(kept)});
    // "/tmp/out/a.txt" gives "tmp/out/a.txt", "out/a.txt" and "a.txt"; the first is in the set
    // already, which ignores the repeat. A separator at the very end gives no tail.
    for (size_t at = kept.find('/'); at != std::string_view::npos; at = kept.find('/', at + 1)) {
        if (at + 1 < kept.size()) {
            FFullTails.insert({RootId, kept.substr(at + 1)});
        }
    }
    return true;
}

bool TKsRunFiles::ContainsFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath) const
{
    return KnownFull(RootId, RootPath, Slashed(FullPath));
}

bool TKsRunFiles::ForgetRelative(int64_t RootId, const std::string& RelativePath)
{
    // The path's text stays in FPaths until Clear: a forgotten file is rare.
    return FRelative.erase({RootId, SlashedRelative(RelativePath)}) != 0;
}

void TKsRunFiles::Clear()
{
    // The keys go before the text they view, so that no set holds a view of freed text.
    FRelative.clear();
    FFullTails.clear();
    FPaths.clear();
}
