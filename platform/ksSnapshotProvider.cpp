/*
 * Keeps one process-wide pointer to the snapshot provider in use and falls back to a built-in
 * provider that refuses every request while the pointer is null. Apart from that, VolumeRootOf
 * scans the kernel's mount table and picks the deepest mount point that holds a path.
 */
#include "ksSnapshotProvider.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

std::atomic<TKsSnapshotProvider*> installed{nullptr};

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, new lines and backslashes as
// three-digit octal escapes.
std::string Unescaped(const std::string& Field)
{
    std::string text;
    for (size_t index = 0; index < Field.size(); ++index) {
        // Needs a backslash and three octal digits: "\040" becomes character 32, a blank. The
        // length test matters because find_first_not_of gives npos, which passes the second test,
        // when a cut-off tail such as "\04" ends the field.
        const bool escape = Field[index] == '\\' && index + 4 <= Field.size() &&
                            Field.find_first_not_of("01234567", index + 1) >= index + 4;
        if (escape) {
            text += static_cast<char>(std::stoi(Field.substr(index + 1, 3), nullptr, 8));
            index += 3;
        } else {
            text += Field[index];
        }
    }
    return text;
}

bool IsUnder(const std::string& Path, const std::string& Root)
{
    if (Root == "/") {
        return !Path.empty() && Path[0] == '/';
    }
    // The character after the root must be a slash, so "/data" holds "/data/x" but not
    // "/database".
    return Path.compare(0, Root.size(), Root) == 0 && (Path.size() == Root.size() || Path[Root.size()] == '/');
}

} // namespace

uint32_t TKsNoSnapshotProvider::Open(const TKsSnapshotRequest& /*Request*/, int64_t& /*SetID*/)
{
    return kKsSnapshotFailed;
}

uint32_t TKsNoSnapshotProvider::Close(int64_t /*SetID*/)
{
    return kKsSnapshotFailed;
}

bool TKsNoSnapshotProvider::Translate(int64_t /*SetID*/, const std::string& /*OriginalPath*/,
                                      std::string& /*SnapshotPath*/)
{
    return false;
}

TKsSnapshotProvider& CurrentSnapshotProvider()
{
    static TKsNoSnapshotProvider system;
    TKsSnapshotProvider* provider = installed.load();
    return provider != nullptr ? *provider : system;
}

TKsSnapshotProvider* InstallSnapshotProvider(TKsSnapshotProvider* Provider)
{
    return installed.exchange(Provider);
}

std::string VolumeRootOf(const std::string& Path)
{
    std::string root = "/";
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // The fifth field is the mount point.
        std::istringstream fields(line);
        std::string field;
        for (int index = 0; index < 5 && fields >> field; ++index) {
        }
        // Unescaping follows the split at blanks, since a blank within a mount point is still
        // escaped there.
        const std::string mountPoint = Unescaped(field);
        if (mountPoint.size() > root.size() && IsUnder(Path, mountPoint)) {
            root = mountPoint;
        }
    }
    return root;
}
