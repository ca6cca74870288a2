#include "ksFbLockFolderClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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
// The folder bytes of the database file: far past any page the engine could write, and a
// range wide enough that two folders meet on one byte only by a hash collision.
constexpr off_t kFirstFolderByte = off_t(1) << 62;
constexpr uint64_t kFolderBytes = uint64_t(1) << 60;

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

// Whether another open file holds a lock on a byte of [First, First + Count) of Fd's file.
bool LockedByAnother(int Fd, off_t First, off_t Count)
{
    if (Count <= 0) {
        return false;
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = First;
    probe.l_len = Count;
    return ::fcntl(Fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// The folder byte that stands for the lock folder of which Folder is the stat: picked by its
// device and file numbers (FNV-1a), which every name of the folder shares and two folders that
// carry one name in two mount namespaces do not.
off_t FolderByte(const struct stat& Folder)
{
    const uint64_t numbers[2] = {static_cast<uint64_t>(Folder.st_dev), static_cast<uint64_t>(Folder.st_ino)};
    unsigned char bytes[sizeof(numbers)];
    std::memcpy(bytes, numbers, sizeof(bytes));
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return kFirstFolderByte + static_cast<off_t>(hash % kFolderBytes);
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

// The open claim file of one database file in this process, and the database file opened for
// its folder byte; closing them drops their locks.
class TKsLockFolderClaim {
public:
    explicit TKsLockFolderClaim(int Fd) : FFd(Fd) {}
    ~TKsLockFolderClaim()
    {
        if (FDatabaseFd >= 0) {
            ::close(FDatabaseFd);
        }
        ::close(FFd);
    }
    TKsLockFolderClaim(const TKsLockFolderClaim&) = delete;
    TKsLockFolderClaim& operator=(const TKsLockFolderClaim&) = delete;

    // The database file, opened to hold the folder byte on it; closed with the claim.
    void SetDatabaseFd(int Fd) { FDatabaseFd = Fd; }

private:
    const int FFd;
    int FDatabaseFd = -1;
};

namespace {

TKsMutex gClaimsMutex; // guards gClaims and the taking of every claim
// The claims this process holds, by canonical database file name and the file's device and
// file numbers (a file put in the name's place since is another file, with a claim of its own).
std::map<std::string, std::weak_ptr<TKsLockFolderClaim>> gClaims KS_GUARDED_BY(gClaimsMutex);

// The refusal of a claim through Folder beside programs whose engine keeps its locks in
// Holders. OpenWhere begins it ("it is open"), Note follows the folders.
std::string AnotherFolderRefusal(const std::string& Refused, const std::string& OpenWhere, const std::string& Holders,
                                 const std::string& Folder, const std::string& Note)
{
    return Refused + Format("%s in a program whose database engine keeps its locks in \"%s\", and this program's "
                            "engine keeps them in \"%s\"%s. Two engines with separate lock folders damage the "
                            "database they share: start this program with the Firebird root (VAULT_FIREBIRD_ROOT) of "
                            "the programs that use the database, or stop them first.",
                            OpenWhere, Holders, Folder, Note);
}

// The lock folder, other than Folder, of the programs that hold a folder byte of Database: as
// their engines' areas of the file show it.
std::string FolderOfOtherHolders(const std::string& Database, const std::string& Folder)
{
    for (const std::string& found : EngineLockFoldersOfDatabase(Database)) {
        if (found != Folder) {
            return found;
        }
    }
    return "(a folder that this program cannot see)";
}

// Holds the folder byte of the lock folder FolderInfo (named Folder) on the database file
// itself, which every name of the file meets, and refuses when the byte of another folder is
// held: a program reached the file by another name (a hard link, a bind mount) through another
// lock folder. Nothing for a file not made yet, which no program has open by any name. Each
// newcomer holds its byte before it looks, so two through two folders and two names at once
// may both be refused, never both let in.
void HoldFolderByte(TKsLockFolderClaim& Claim, const std::string& Database, const struct stat& FolderInfo,
                    const std::string& Folder, const std::string& Refused)
{
    const int fd = ::open(Database.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        EKsDatabaseError::RaiseIf(errno != ENOENT,
                                  Refused + Format("the file cannot be opened to lock it: %s.", ErrorText(errno)));
        return;
    }
    Claim.SetDatabaseFd(fd);
    const off_t own = FolderByte(FolderInfo);
    if (!SetByteLock(fd, own, F_RDLCK)) {
        EKsDatabaseError::RaiseMessage(Refused + Format("the file cannot be locked: %s.", ErrorText(errno)));
    }
    const off_t end = kFirstFolderByte + static_cast<off_t>(kFolderBytes);
    if (LockedByAnother(fd, kFirstFolderByte, own - kFirstFolderByte) || LockedByAnother(fd, own + 1, end - own - 1)) {
        // Most often another name; this one too when its claim file was removed under its holders.
        EKsDatabaseError::RaiseMessage(
            AnotherFolderRefusal(Refused, "the same file is open, by this name or another (a hard link, a mount),",
                                 FolderOfOtherHolders(Database, Folder), Folder, ""));
    }
}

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
    std::string folder;
    if (const int fd = ::open(LockFolderClaimFile(DatabaseName).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        if (LockedByAnother(fd, kHoldersByte, 1)) {
            folder = ReadFolder(fd);
        }
        ::close(fd);
    }
    if (!folder.empty()) {
        return folder;
    }
    // Holders that came by another name of the file left no record beside this one.
    if (const int fd = ::open(DatabaseName.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        if (LockedByAnother(fd, kFirstFolderByte, static_cast<off_t>(kFolderBytes))) {
            folder = FolderOfOtherHolders(DatabaseName, "");
        }
        ::close(fd);
    }
    return folder;
}

std::shared_ptr<TKsLockFolderClaim> TakeLockFolderClaim(const std::string& DatabaseName,
                                                        const std::string& LockFolder)
{
    const std::string claimFile = LockFolderClaimFile(DatabaseName);
    const std::string folder = CanonicalName(LockFolder);
    const std::string refused = Format("Cannot connect to the database \"%s\": ", DatabaseName);
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0) {
        EKsDatabaseError::RaiseMessage(
            refused + Format("the engine's lock folder \"%s\" cannot be read: %s.", folder, ErrorText(errno)));
    }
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
        EKsDatabaseError::RaiseIf(recorded != folder,
                                  AnotherFolderRefusal(refused, "it is open",
                                                       recorded.empty() ? std::string("(none recorded)") : recorded,
                                                       folder, Format(" (recorded in \"%s\")", claimFile)));
    }
    HoldFolderByte(*claim, DatabaseName, folderInfo, folder, refused);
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
    std::string key = CanonicalName(DatabaseName);
    struct stat file {};
    if (::stat(DatabaseName.c_str(), &file) == 0) {
        key += Format("|%llu:%llu", static_cast<unsigned long long>(file.st_dev),
                      static_cast<unsigned long long>(file.st_ino));
    }
    TKsMutexLock guard(gClaimsMutex);
    if (auto held = gClaims[key].lock()) {
        return held;
    }
    std::shared_ptr<TKsLockFolderClaim> claim = TakeLockFolderClaim(DatabaseName, EngineLockFolder());
    gClaims[key] = claim;
    return claim;
}
