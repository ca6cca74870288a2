#include "ksFbLockFolderClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "ksFbClient.h"
#include "ksFbLockCheck.h"
#include "ksMutex.h"
#include "ksText.h"

namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHoldersByte = 1;
constexpr auto kGatePause = std::chrono::milliseconds(20);

std::string CanonicalName(const std::string& Path)
{
    std::error_code failure;
    const std::filesystem::path path(Path);
    // A file about to be created has no canonical name yet: its folder has.
    const std::filesystem::path canonical = std::filesystem::exists(path, failure)
                                                ? std::filesystem::canonical(path, failure)
                                                : std::filesystem::weakly_canonical(path, failure);
    return failure ? Path : canonical.string();
}

std::string ErrorText(int Error)
{
    return std::strerror(Error);
}

// One lock of the kernel on one byte of the open file Fd: F_RDLCK, F_WRLCK or F_UNLCK. True
// when set; false when another open file holds a conflicting lock.
bool SetByteLock(int Fd, off_t Byte, short Type)
{
    struct flock lock {};
    lock.l_type = Type;
    lock.l_whence = SEEK_SET;
    lock.l_start = Byte;
    lock.l_len = 1;
    return ::fcntl(Fd, F_OFD_SETLK, &lock) == 0;
}

std::string ReadFolder(int Fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(Fd, buffer, sizeof(buffer), at);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A claim file that root made (a tool run by an administrator) belongs to the owner of the
// database file, or of its folder before the file exists: the server, run as that owner, must
// open it for writing too.
void GiveToTheDatabasesOwner(int Fd, const std::string& DatabaseFile)
{
    if (::geteuid() != 0) {
        return;
    }
    struct stat owner {};
    if (::stat(DatabaseFile.c_str(), &owner) != 0 &&
        ::stat(std::filesystem::path(DatabaseFile).parent_path().c_str(), &owner) != 0) {
        return;
    }
    struct stat claim {};
    if (::fstat(Fd, &claim) == 0 && (claim.st_uid != owner.st_uid || claim.st_gid != owner.st_gid)) {
        // Best effort: a claim file that stays root's is refused to the server with the reason.
        [[maybe_unused]] const int ignored = ::fchown(Fd, owner.st_uid, owner.st_gid);
    }
}

bool WriteFolder(int Fd, const std::string& Folder)
{
    const std::string text = Folder + "\n";
    if (::ftruncate(Fd, 0) != 0) {
        return false;
    }
    return ::pwrite(Fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

} // namespace

// The open claim file of one database file in this process; closing it drops its locks.
class TKsLockFolderClaim {
public:
    explicit TKsLockFolderClaim(int Fd) : FFd(Fd) {}
    ~TKsLockFolderClaim() { ::close(FFd); }
    TKsLockFolderClaim(const TKsLockFolderClaim&) = delete;
    TKsLockFolderClaim& operator=(const TKsLockFolderClaim&) = delete;

private:
    const int FFd;
};

namespace {

TKsMutex gClaimsMutex; // guards gClaims and the taking of every claim
// The claims this process holds, by canonical database file name.
std::map<std::string, std::weak_ptr<TKsLockFolderClaim>> gClaims KS_GUARDED_BY(gClaimsMutex);

// Takes the gate of Fd, waiting while another process has it; false after the bound.
bool TakeGate(int Fd)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kKsLockFolderGateSeconds);
    while (!SetByteLock(Fd, kGateByte, F_WRLCK)) {
        if (errno != EAGAIN && errno != EACCES) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= limit) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(kGatePause);
    }
    return true;
}

} // namespace

bool IsLocalDatabaseName(const std::string& DatabaseName)
{
    return !DatabaseName.empty() && (DatabaseName[0] == '/' || DatabaseName.find(':') == std::string::npos);
}

std::string EngineDatabaseName(const std::string& DatabaseName)
{
    if (!IsLocalDatabaseName(DatabaseName) || DatabaseName[0] == '/') {
        return DatabaseName;
    }
    std::error_code failure;
    const std::filesystem::path absolute = std::filesystem::absolute(DatabaseName, failure);
    // Without a working folder nothing names the file: the engine says so with the name.
    return failure ? DatabaseName : absolute.string();
}

std::string LockFolderClaimFile(const std::string& DatabaseName)
{
    return CanonicalName(DatabaseName) + kKsLockFolderClaimSuffix;
}

std::string LockFolderInUse(const std::string& DatabaseName)
{
    if (!IsLocalDatabaseName(DatabaseName)) {
        return "";
    }
    const int fd = ::open(LockFolderClaimFile(DatabaseName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kHoldersByte;
    probe.l_len = 1;
    std::string folder;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        folder = ReadFolder(fd);
    }
    ::close(fd);
    return folder;
}

std::shared_ptr<TKsLockFolderClaim> TakeLockFolderClaim(const std::string& DatabaseName,
                                                        const std::string& LockFolder)
{
    const std::string claimFile = LockFolderClaimFile(DatabaseName);
    const std::string folder = CanonicalName(LockFolder);
    const std::string refused = Format("Cannot connect to the database \"%s\": ", DatabaseName);
    const int fd = ::open(claimFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    EKsDatabaseError::RaiseIf(fd < 0, refused + Format("the file \"%s\" that records the engine's lock folder serving "
                                                       "it cannot be opened: %s.",
                                                       claimFile, ErrorText(errno)));
    auto claim = std::make_shared<TKsLockFolderClaim>(fd);
    GiveToTheDatabasesOwner(fd, CanonicalName(DatabaseName));
    if (!TakeGate(fd)) {
        EKsDatabaseError::RaiseMessage(
            refused + Format("the file \"%s\" that records the engine's lock folder serving it stays locked: %s.",
                             claimFile, ErrorText(errno)));
    }
    // The gate goes with the claim's file when this is left by an error.
    if (SetByteLock(fd, kHoldersByte, F_WRLCK)) {
        // No live process holds the claim: whatever the file says is from programs that ended.
        EKsDatabaseError::RaiseIfNot(WriteFolder(fd, folder),
                                     refused + Format("cannot write the engine's lock folder into \"%s\": %s.",
                                                      claimFile, ErrorText(errno)));
    } else {
        const std::string recorded = ReadFolder(fd);
        EKsDatabaseError::RaiseIf(
            recorded != folder,
            refused +
                Format("it is open in a program whose database engine keeps its locks in \"%s\", and this program's "
                       "engine keeps them in \"%s\" (recorded in \"%s\"). Two engines with separate lock folders "
                       "damage the database they share: start this program with the Firebird root "
                       "(VAULT_FIREBIRD_ROOT) of the programs that use the database, or stop them first.",
                       recorded.empty() ? std::string("(none recorded)") : recorded, folder, claimFile));
    }
    // Shared from here: a holder that wrote the folder turns its lock into a shared one, which
    // the kernel does in one step for the same open file.
    const bool shared = SetByteLock(fd, kHoldersByte, F_RDLCK);
    EKsDatabaseError::RaiseIfNot(
        shared, refused + Format("cannot lock the file \"%s\" that records the engine's lock folder serving it: %s.",
                                 claimFile, ErrorText(errno)));
    SetByteLock(fd, kGateByte, F_UNLCK);
    return claim;
}

std::shared_ptr<TKsLockFolderClaim> ClaimLockFolder(const std::string& DatabaseName)
{
    if (!IsLocalDatabaseName(DatabaseName)) {
        return nullptr;
    }
    const std::string database = CanonicalName(DatabaseName);
    TKsMutexLock guard(gClaimsMutex);
    if (auto held = gClaims[database].lock()) {
        return held;
    }
    std::shared_ptr<TKsLockFolderClaim> claim = TakeLockFolderClaim(DatabaseName, EngineLockFolder());
    gClaims[database] = claim;
    return claim;
}
