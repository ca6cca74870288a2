/*
 * Derives one path from the environment and the effective user, then makes and checks that folder
 * on every Ensure call. Nothing is remembered between calls, so a folder whose owner or mode has
 * changed is noticed at the next one. The subfolder call goes through the parent's check first,
 * since whoever may write into the parent could swap the subfolder.
 */
#include "ksRuntimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "ksExceptions.h"
#include "ksText.h"

namespace {

std::string Environment(const char* Name)
{
    const char* value = std::getenv(Name);
    return value != nullptr ? value : "";
}

std::string WithoutTrailingSlashes(std::string Path)
{
    // A lone "/" survives: "/run/x//" becomes "/run/x", but "//" becomes "/" and not an empty
    // path.
    while (Path.size() > 1 && Path.back() == '/') {
        Path.pop_back();
    }
    return Path;
}

// Makes Path (mode 0755) when missing and checks that it is a folder of ours that nobody
// else may write into.
std::string EnsurePrivateFolder(const std::string& Path)
{
    // An entry that exists already, of whatever type, is left to the checks below.
    if (::mkdir(Path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw EKsException(Format("Cannot create the kernel's runtime folder \"%s\": %s", Path, std::strerror(errno)));
    }
    struct stat status {};
    // lstat looks at a link itself, so even a link to a proper folder fails the S_ISDIR test.
    if (::lstat(Path.c_str(), &status) != 0) {
        throw EKsException(Format("Cannot read the kernel's runtime folder \"%s\": %s", Path, std::strerror(errno)));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw EKsException(Format("The kernel's runtime folder \"%s\" is not a folder.", Path));
    }
    // Mode 0755 passes, 0775 does not.
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw EKsException(Format("The kernel's runtime folder \"%s\" is open to other users "
                                  "(owner %d, mode %o).",
                                  Path, static_cast<int>(status.st_uid), static_cast<int>(status.st_mode & 07777)));
    }
    return Path;
}

} // namespace

std::string KernelRuntimeDir()
{
    const std::string chosen = Environment("AGENTCORE_RUNTIME_DIR");
    if (!chosen.empty()) {
        return WithoutTrailingSlashes(chosen);
    }
    if (::geteuid() == 0) {
        return "/run/agentcore";
    }
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        return WithoutTrailingSlashes(runtime) + "/agentcore";
    }
    return "/tmp/agentcore-" + std::to_string(::geteuid());
}

std::string EnsureKernelRuntimeDir()
{
    return EnsurePrivateFolder(KernelRuntimeDir());
}

std::string EnsureKernelRuntimeSubDir(const std::string& Name)
{
    return EnsurePrivateFolder(EnsureKernelRuntimeDir() + "/" + Name);
}
