/*
 * Carries a file's owner and mode over to its replacement, copies file bytes, and searches /proc
 * for other processes that have a file open. FileIdentity has to run before the old file is
 * replaced, since afterwards stat would describe the new one; ApplyIdentity then takes that
 * result. The search compares device and inode instead of paths, and IsFileOpenElsewhere only asks
 * whether its list is empty.
 */
#include "ksFileIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Files that hold the catalog or the configuration hold secrets.
constexpr mode_t kPrivateFileMode = 0600;

} // namespace

std::optional<struct stat> FileIdentity(const std::string& FileName)
{
    struct stat info {};
    if (::stat(FileName.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info;
}

void ApplyIdentity(const std::string& FileName, const std::optional<struct stat>& Identity)
{
    if (!Identity) {
        ::chmod(FileName.c_str(), kPrivateFileMode);
        return;
    }
    // Ownership goes first because chown can clear the set-user-ID and set-group-ID bits, which
    // the chmod after it puts back.
    if (::chown(FileName.c_str(), Identity->st_uid, Identity->st_gid) != 0) {
        // Not permitted: the file stays ours, which is the old owner when we are not root.
    }
    ::chmod(FileName.c_str(), Identity->st_mode & 07777);
}

bool CopyFileContent(const std::string& Source, const std::string& Target)
{
    const int in = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    const int out = ::open(Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (out < 0) {
        // close may overwrite errno, so the cause of the failed open is saved around it.
        const int error = errno;
        ::close(in);
        errno = error;
        return false;
    }
    // The mode given to open counts only for a newly created file; this narrows an existing target
    // to 0600 before any content is written.
    bool ok = ::fchmod(out, kPrivateFileMode) == 0;
    char buffer[65536];
    while (ok) {
        const ssize_t count = ::read(in, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        // write may accept only part of the block: if 4096 of 65536 bytes go out, the next call
        // starts at buffer + 4096 with 61440 left.
        for (ssize_t done = 0; ok && done < count;) {
            const ssize_t written = ::write(out, buffer + done, static_cast<size_t>(count - done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            ok = written > 0;
            done += written > 0 ? written : 0;
        }
    }
    int error = ok ? 0 : errno;
    // close can report a delayed write error, so it may still turn success into failure; an
    // earlier error keeps its own errno.
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    ::close(in);
    errno = error;
    return ok;
}

std::string DescribeProcess(int Pid)
{
    std::string name;
    if (FILE* comm = std::fopen(("/proc/" + std::to_string(Pid) + "/comm").c_str(), "r")) {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, comm) != nullptr) {
            name = buffer;
        }
        std::fclose(comm);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
        name.pop_back();
    }
    return std::to_string(Pid) + " (" + name + ")";
}

std::vector<std::string> ProcessesHoldingFile(const std::string& FileName)
{
    std::vector<std::string> holders;
    struct stat target {};
    if (::stat(FileName.c_str(), &target) != 0) {
        return holders;
    }
    const std::string self = std::to_string(::getpid());
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return holders;
    }
    while (const dirent* process = ::readdir(processes)) {
        const std::string pid = process->d_name;
        // Only all-digit entries of /proc are processes, and this one is left out.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        const std::string fdFolder = "/proc/" + pid + "/fd";
        DIR* descriptors = ::opendir(fdFolder.c_str());
        if (descriptors == nullptr) {
            continue; // gone, or not ours to look at
        }
        bool found = false;
        while (const dirent* fd = ::readdir(descriptors)) {
            if (fd->d_name[0] == '.') {
                continue;
            }
            struct stat info {};
            const std::string link = fdFolder + "/" + fd->d_name;
            // stat follows the descriptor's link to the open file itself, so a match is found even
            // when it was opened through another hard link or path.
            if (::stat(link.c_str(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino) {
                found = true;
                break;
            }
        }
        ::closedir(descriptors);
        if (found) {
            holders.push_back(DescribeProcess(std::stoi(pid)));
        }
    }
    ::closedir(processes);
    return holders;
}

bool IsFileOpenElsewhere(const std::string& FileName)
{
    return !ProcessesHoldingFile(FileName).empty();
}
