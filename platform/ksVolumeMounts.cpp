/*
 * Attaches a volume to a folder and detaches it again, using the mount system calls for a local
 * source and the mount.cifs program for a share. Mount first makes sure that the mount point is a
 * folder, then lets ShareName pick the route: an empty result means a bind mount, a non-empty one
 * a run of mount.cifs. The credentials file belongs to a local object of Mount, so it must outlive
 * the child process, which RunMountCifs waits for. Failures come back as false with a text in
 * Error.
 */
#include "ksVolumeMounts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// An existing folder keeps its mode; only one made here gets 0755. The call to mkdir makes a
// single level, so a missing parent fails with the system's message. EEXIST is accepted because
// another process may create the folder between stat and mkdir.
bool EnsureMountPoint(const std::string& MountPoint, std::string& Error)
{
    struct stat info {};
    if (::stat(MountPoint.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return true;
        }
        Error = "the mount point is not a folder";
        return false;
    }
    if (::mkdir(MountPoint.c_str(), 0755) != 0 && errno != EEXIST) {
        Error = std::strerror(errno);
        return false;
    }
    // The mode asked for, whatever the process's umask.
    ::chmod(MountPoint.c_str(), 0755);
    return true;
}

// A credentials file that only this user can read, removed when the object goes.
class TCredentialsFile {
public:
    bool Write(const std::string& UserName, const std::string& Password, std::string& Error)
    {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkstemp replaces the six X's in place, hence the
        // writable, null-terminated copy of the pattern.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vault-cifs-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int handle = ::mkstemp(name.data()); // mode 0600
        if (handle < 0) {
            Error = std::strerror(errno);
            return false;
        }
        // Kept before anything is written, so that the destructor also deletes the file when the
        // write fails.
        FPath = name.data();
        ::fchmod(handle, 0600);
        const std::string text = "username=" + UserName + "\npassword=" + Password + "\n";
        // A short write counts as a failure, since mount.cifs would read a truncated password.
        const bool written = ::write(handle, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(handle);
        if (!written) {
            Error = "cannot write the credentials file";
        }
        return written;
    }
    ~TCredentialsFile()
    {
        // The path is still empty when Write was not called, as for a guest mount, or when mkstemp
        // failed.
        if (!FPath.empty()) {
            ::unlink(FPath.c_str());
        }
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

bool RunMountCifs(const std::string& Share, const std::string& MountPoint, const std::string& Options,
                  std::string& Error)
{
    std::vector<std::string> args = {"mount.cifs", Share, MountPoint, "-o", Options};
    // The pointers lead into the strings of args, which must stay unchanged until the spawn. No
    // shell is involved, so a blank in a path does not split an argument.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp looks the program up in PATH and returns the error number itself, which is why
    // strerror gets its result and not errno.
    const int spawned = ::posix_spawnp(&child, "mount.cifs", nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        Error = std::string("cannot run mount.cifs: ") + std::strerror(spawned);
        return false;
    }
    int status = 0;
    // A signal may interrupt the wait. Giving up then would leave the child running while the
    // caller deletes its credentials file.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            Error = std::strerror(errno);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    Error = WIFEXITED(status) ? "mount.cifs failed with exit code " + std::to_string(WEXITSTATUS(status))
                              : std::string("mount.cifs ended abnormally");
    return false;
}

} // namespace

// Both leading characters must be the same slash: "\\host\share" gives "//host/share", while
// "/srv/data" and a bare "//" give "".
std::string TKsLinuxVolumeMounter::ShareName(const std::string& Source)
{
    if (Source.size() < 3) {
        return "";
    }
    if (Source.compare(0, 2, "//") != 0 && Source.compare(0, 2, "\\\\") != 0) {
        return "";
    }
    std::string share = Source;
    for (char& c : share) {
        if (c == '\\') {
            c = '/';
        }
    }
    return share;
}

bool TKsLinuxVolumeMounter::Mount(const std::string& Source, const std::string& MountPoint, const std::string& UserName,
                                  const std::string& Password, std::string& Error)
{
    Error.clear();
    if (!EnsureMountPoint(MountPoint, Error)) {
        return false;
    }
    const std::string share = ShareName(Source);
    if (share.empty()) {
        // A bind mount needs no file system type or data; the user name and password are not used
        // on this route.
        if (::mount(Source.c_str(), MountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            Error = std::strerror(errno);
            return false;
        }
        return true;
    }
    std::string options = "guest";
    // Declared outside the block below so that the file is still there while mount.cifs reads it.
    // Either a name or a password alone is enough to replace "guest".
    TCredentialsFile credentials;
    if (!UserName.empty() || !Password.empty()) {
        if (!credentials.Write(UserName, Password, Error)) {
            return false;
        }
        options = "credentials=" + credentials.Path();
    }
    return RunMountCifs(share, MountPoint, options, Error);
}

bool TKsLinuxVolumeMounter::Unmount(const std::string& MountPoint, std::string& Error)
{
    Error.clear();
    // Success means that the volume has left the folder tree, not that its files are closed. The
    // mount point folder itself stays.
    if (::umount2(MountPoint.c_str(), MNT_DETACH) != 0) {
        Error = std::strerror(errno);
        return false;
    }
    return true;
}
