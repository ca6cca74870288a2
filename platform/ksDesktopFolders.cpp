/*
 * Works out the user's base folders from the environment and prepares private folders. The lookups
 * touch no disk, and their empty "no place" result is refused by MakePrivateFolder.
 */
#include "ksDesktopFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string FolderOf(const char* Variable, const char* UnderHome)
{
    const char* xdg = std::getenv(Variable);
    if (xdg != nullptr && xdg[0] != '\0') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return "";
    }
    return std::string(home) + UnderHome;
}

} // namespace

std::string UserConfigFolder()
{
    return FolderOf("XDG_CONFIG_HOME", "/.config");
}

std::string UserCacheFolder()
{
    return FolderOf("XDG_CACHE_HOME", "/.cache");
}

bool MakePrivateFolder(const std::string& Path)
{
    if (Path.empty()) {
        return false;
    }
    // Results of mkdir are ignored because an existing folder fails too; the lstat below decides.
    // For "/a/b/c" the loop makes "/a" and "/a/b".
    for (size_t slash = Path.find('/', 1); slash != std::string::npos; slash = Path.find('/', slash + 1)) {
        ::mkdir(Path.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(Path.c_str(), 0700);
    struct stat info {};
    if (::lstat(Path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        return false;
    }
    // Mode 0755, for example, becomes 0700.
    return (info.st_mode & 077) == 0 || ::chmod(Path.c_str(), info.st_mode & 0700) == 0;
}
