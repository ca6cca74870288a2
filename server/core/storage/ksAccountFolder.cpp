#include "ksAccountFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "ksExceptions.h"
#include "ksServerPaths.h"
#include "ksStoragePaths.h"
#include "ksText.h"
#include "ksUtils.h"
#include "ksVaultHome.h"

namespace {

namespace fs = std::filesystem;

// Absolute, links followed as far as the path exists, without a trailing "/".
std::string ComparablePath(const std::string& Path)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(Path, error), error);
    if (error) {
        resolved = fs::absolute(Path).lexically_normal();
    }
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The server's own folder that holds Folder, "" when none does. A folder the server-paths
// library cannot give is left out: it holds nothing to protect.
std::string OwnFolderHolding(const std::string& Folder)
{
    const std::string home = VaultHomeFolder().empty() ? std::string() : ComparablePath(VaultHomeFolder());
    if (!home.empty() && home == Folder) {
        return home;
    }
    for (std::string (*query)() :
         {QueryServerEtcDir, QueryServerLogDir, QueryServerDatabaseDir, QueryServerBinDir}) {
        try {
            const std::string own = ComparablePath(query());
            // A program folder that holds the home (an installation kept in one folder) holds
            // the default account too: the home's own folders are the ones to keep apart.
            if (query == QueryServerBinDir && !home.empty() && IsPathInside(home, own)) {
                continue;
            }
            if (IsPathInside(Folder, own)) {
                return own;
            }
        } catch (const EKsException&) {
        }
    }
    return "";
}

// A file made and removed again: write permission bits say nothing to root, a read-only
// mount or a full inode table do.
std::string WriteProblem(const std::string& Folder)
{
    std::string probe = Folder + "/.ksprobeXXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

} // namespace

std::string AccountFolderProblem(const std::string& AccessString)
{
    std::string path;
    if (!ResolveAccountPath(AccessString, path)) {
        return Format("Storage location \"%s\" names no folder of this server.", AccessString);
    }
    // A relative folder would lie in whatever folder the server was started from: another one
    // when it runs as a service.
    if (path.front() != '/') {
        return Format("Storage folder \"%s\" is relative: give the whole folder, from \"/\".", path);
    }
    const std::string folder = ComparablePath(path);
    if (const std::string own = OwnFolderHolding(folder); !own.empty()) {
        return Format("Storage folder \"%s\" lies in the server's own folder \"%s\": choose a folder apart.", folder,
                      own);
    }
    std::error_code error;
    if (!fs::exists(folder, error)) {
        if (!fs::create_directories(folder, error) && error) {
            return Format("Storage folder \"%s\" does not exist and cannot be created: %s.", folder,
                          error.message());
        }
    }
    if (!fs::is_directory(folder, error)) {
        return Format("Storage folder \"%s\" is not a folder.", folder);
    }
    if (const std::string problem = WriteProblem(folder); !problem.empty()) {
        return Format("Storage folder \"%s\" is not writable: %s.", folder, problem);
    }
    return "";
}

bool AccountFoldersOverlap(const std::string& AccessString, const std::string& Other)
{
    std::string path;
    std::string otherPath;
    if (!ResolveAccountPath(AccessString, path) || !ResolveAccountPath(Other, otherPath) || path.front() != '/' ||
        otherPath.front() != '/') {
        return false;
    }
    const std::string folder = ComparablePath(path);
    const std::string otherFolder = ComparablePath(otherPath);
    return IsPathInside(folder, otherFolder) || IsPathInside(otherFolder, folder);
}
