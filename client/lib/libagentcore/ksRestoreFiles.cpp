#include "ksRestoreFiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "ksClock.h"
#include "ksExceptions.h"
#include "ksFileTimes.h"
#include "ksMd5.h"
#include "ksPlatforms.h"
#include "ksScopeExit.h"
#include "ksText.h"

namespace {

constexpr uint8_t kThisPlatform = 2;
constexpr size_t kMd5ReadSize = 1 << 20;
// The most one write call hands the system. The file system sizes the page-cache pages it takes
// for a write after the write: a block's 10 MiB at once asks for pages of up to 2 MiB, which a
// machine whose memory is full of cache finds only by compacting memory first, and that cost a
// restore more than the copy itself. Pieces of 64 KiB take small pages, found even then.
constexpr size_t kWritePiece = 64 << 10;

// Closes a handle when the scope ends unless released.
class THandle {
public:
    explicit THandle(int Handle = -1) : FHandle(Handle) {}
    ~THandle()
    {
        if (FHandle >= 0) {
            ::close(FHandle);
        }
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    int Get() const { return FHandle; }
    int Release()
    {
        const int handle = FHandle;
        FHandle = -1;
        return handle;
    }
    void Reset(int Handle)
    {
        if (FHandle >= 0) {
            ::close(FHandle);
        }
        FHandle = Handle;
    }

private:
    int FHandle;
};

// A folder handle good for the *at calls, of the entry Name below Folder itself: a link or
// anything but a folder gives -1 (ENOTDIR or ELOOP).
int OpenChildFolder(int Folder, const char* Name)
{
    const int handle = ::openat(Folder, Name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(handle, &status) != 0 || !S_ISDIR(status.st_mode)) {
        ::close(handle);
        errno = ENOTDIR;
        return -1;
    }
    return handle;
}

std::string JoinPath(const std::string& Destination, const std::string& RelativePath)
{
    if (Destination.empty() || Destination.back() == '/') {
        return Destination + RelativePath;
    }
    return Destination + "/" + RelativePath;
}

// Names tried for a temporary file before a refusal other than EEXIST, or EEXIST every time,
// is taken for the system's answer.
constexpr int kTemporaryNameAttempts = 100;

// The longest name the folder of Folder (a handle) holds: its file system's, which may be
// shorter than NAME_MAX.
size_t LongestName(int Folder)
{
    const long longest = ::fpathconf(Folder, _PC_NAME_MAX);
    return longest > 0 && longest < NAME_MAX ? static_cast<size_t>(longest) : NAME_MAX;
}

constexpr char kUniqueDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kUniqueLength = 8;

// What comes before the unique part in the name of the temporary file of the entry Name of a
// folder whose names hold at most Longest bytes: Name, cut short when the whole would be
// longer, and ".~tmp".
std::string TemporaryPrefix(const std::string& Name, size_t Longest)
{
    const size_t marks = sizeof kKsRestoreTempSuffix - 1 + kUniqueLength;
    return Name.substr(0, Longest > marks ? Longest - marks : 0) + kKsRestoreTempSuffix;
}

// A name for that temporary file: the prefix and eight characters drawn at random.
std::string TemporaryName(const std::string& Name, size_t Longest)
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string unique(kUniqueLength, '0');
    for (char& digit : unique) {
        digit = kUniqueDigits[random() % (sizeof kUniqueDigits - 1)];
    }
    return TemporaryPrefix(Name, Longest) + unique;
}

// Whether the system can give a name to an unnamed file: through its handle's link in /proc,
// which an unprivileged process may use.
bool CanNameUnnamedFiles()
{
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

[[noreturn]] void RaiseErrno(const std::string& What, const std::string& Path)
{
    EKsLocalException::RaiseMessage(Format("%s \"%s\": %s", What, Path, std::strerror(errno)));
}

} // namespace

bool IsSafeRelativePath(const std::string& Path)
{
    if (Path.empty() || Path.front() == '/' || Path.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = Path.find('/', start);
        const size_t end = slash == std::string::npos ? Path.size() : slash;
        const std::string_view part(Path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::string TranslateRelativePath(const std::string& RelativePath, uint8_t OriginalPlatform)
{
    std::string path = RelativePath;
    if (OriginalPlatform != kThisPlatform && GetPlatform(OriginalPlatform).PathDelimiter == '\\') {
        for (char& c : path) {
            if (c == '\\') {
                c = '/';
            }
        }
    }
    return path;
}

void SplitFolderAndName(const std::string& Path, std::string& Folder, std::string& Name)
{
    const size_t slash = Path.find_last_of('/');
    if (slash == std::string::npos) {
        Folder.clear();
        Name = Path;
    } else {
        Folder = Path.substr(0, slash);
        Name = Path.substr(slash + 1);
    }
}

int OpenFolderBeneath(const std::string& Destination, const std::string& RelativeFolder, bool Create,
                      TKsFoldersMade* Made)
{
    if (Destination.empty()) {
        errno = ENOENT;
        return -1;
    }
    THandle folder(::open(Destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0 && errno == ENOENT && Create) {
        // What is missing from the destination upwards, listed before it is made.
        std::vector<std::string> missing;
        std::error_code error;
        for (std::filesystem::path path = std::filesystem::path(Destination).lexically_normal();
             !path.empty() && !std::filesystem::exists(std::filesystem::symlink_status(path, error));
             path = path.parent_path()) {
            missing.push_back(path.string());
            if (path == path.parent_path()) {
                break;
            }
        }
        std::filesystem::create_directories(Destination, error);
        folder.Reset(::open(Destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (Made != nullptr && folder.Get() >= 0) {
            Made->Above.insert(Made->Above.end(), missing.begin(), missing.end());
        }
    }
    if (folder.Get() < 0) {
        return -1;
    }
    size_t start = 0;
    while (start < RelativeFolder.size()) {
        const size_t slash = RelativeFolder.find('/', start);
        const size_t end = slash == std::string::npos ? RelativeFolder.size() : slash;
        const std::string part = RelativeFolder.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
        int child = OpenChildFolder(folder.Get(), part.c_str());
        if (child < 0 && errno == ENOENT && Create) {
            const bool made = ::mkdirat(folder.Get(), part.c_str(), 0777) == 0;
            if (!made && errno != EEXIST) {
                return -1;
            }
            child = OpenChildFolder(folder.Get(), part.c_str());
            if (made && Made != nullptr) {
                Made->Below.push_back(RelativeFolder.substr(0, end));
            }
        }
        if (child < 0) {
            return -1;
        }
        folder.Reset(child);
        start = end + 1;
    }
    return folder.Release();
}

mode_t NewFileMode()
{
    // umask() cannot be read without setting it, which would race with the host's threads;
    // the process's status says it.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
            break;
        }
    }
    return 0666 & ~mask;
}

bool ReadLocalItem(int FolderHandle, const std::string& Name, TKsFileVersionItem& Item)
{
    struct stat status {};
    if (::fstatat(FolderHandle, Name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    Item.Size = static_cast<int64_t>(status.st_size);
    Item.Rights = status.st_mode & 07777;
    Item.UID = status.st_uid;
    Item.GID = status.st_gid;
    Item.Modification = FileTimeToDateTime(status.st_mtime);
    Item.LastAccess = FileTimeToDateTime(status.st_atime);
    Item.Creation = 0;
    Item.Attributes = 0;
    return true;
}

std::string LocalFileMd5(int FolderHandle, const std::string& Name)
{
    THandle file(::openat(FolderHandle, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0) {
        return "";
    }
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMd5ReadSize]);
    try {
        TKsMd5Hasher hasher;
        for (;;) {
            const ssize_t got = ::read(file.Get(), buffer.get(), kMd5ReadSize);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return "";
            }
            if (got == 0) {
                return hasher.FinishHex();
            }
            hasher.Add(buffer.get(), static_cast<size_t>(got));
        }
    } catch (const std::exception&) {
        return "";
    }
}

bool SameRestoredMetadata(const TKsFileVersionItem& Local, const TKsFileVersionItem& Version, bool CompareRights,
                          bool CompareOwners)
{
    if (Local.Size != Version.Size ||
        DateTimeToLocalSeconds(Local.Modification) != DateTimeToLocalSeconds(Version.Modification)) {
        return false;
    }
    if (CompareRights && (Local.Rights & 07777) != (Version.Rights & 07777)) {
        return false;
    }
    return !CompareOwners || (Local.UID == Version.UID && Local.GID == Version.GID);
}

uint8_t EffectiveRestoreFlags(uint8_t Flags, uint8_t OriginalPlatform)
{
    const auto shared = [&](TKsPlatformFeature Feature) {
        return BothPlatformsHaveFeature(Feature, OriginalPlatform, kThisPlatform);
    };
    uint8_t effective = 0;
    if ((Flags & kKsRestoreDates) != 0 && (shared(pfModification) || shared(pfLastAccess))) {
        effective |= kKsRestoreDates;
    }
    if ((Flags & kKsRestoreOwner) != 0 && shared(pfUID) && shared(pfGID)) {
        effective |= kKsRestoreOwner;
    }
    if ((Flags & kKsRestoreRights) != 0 && shared(pfRights)) {
        effective |= kKsRestoreRights;
    }
    return effective;
}

bool RestoreItemProperties(int FolderHandle, const std::string& Name, const TKsFileVersionItem& Item, uint8_t Flags)
{
    bool done = true;
    if ((Flags & kKsRestoreDates) != 0) {
        timespec times[2];
        times[0] = Item.LastAccess != 0 ? DateTimeToFileTime(Item.LastAccess) : timespec{0, UTIME_OMIT};
        times[1] = Item.Modification != 0 ? DateTimeToFileTime(Item.Modification) : timespec{0, UTIME_OMIT};
        done = ::utimensat(FolderHandle, Name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 && done;
    }
    if ((Flags & kKsRestoreOwner) != 0) {
        // Only root may give a file away: a refusal leaves the runner as the owner.
        if (::fchownat(FolderHandle, Name.c_str(), Item.UID, Item.GID, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
            done = false;
        }
    }
    if ((Flags & kKsRestoreRights) != 0) {
        // Through a handle of the entry itself: fchmodat cannot refuse a link on every kernel.
        THandle entry(::openat(FolderHandle, Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (entry.Get() < 0 || ::fstat(entry.Get(), &status) != 0 || S_ISLNK(status.st_mode)) {
            done = false;
        } else {
            const std::string procPath = "/proc/self/fd/" + std::to_string(entry.Get());
            done = ::chmod(procPath.c_str(), Item.Rights & 07777) == 0 && done;
        }
    }
    return done;
}

bool IsRestoreTemporaryName(const std::string& Entry, const std::string& Name, size_t Longest)
{
    const std::string prefix = TemporaryPrefix(Name, Longest);
    if (Entry.size() != prefix.size() + kUniqueLength || Entry.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(Entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), Entry.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

void TKsRestoreLeftovers::RemoveFor(int FolderHandle, const std::string& Name)
{
    struct stat folder {};
    if (::fstat(FolderHandle, &folder) != 0) {
        return;
    }
    const size_t longest = LongestName(FolderHandle);
    TKsMutexLock lock(FLock);
    const auto [listed, isNew] = FFolders.try_emplace({folder.st_dev, folder.st_ino});
    std::vector<std::string>& names = listed->second;
    if (isNew) {
        const int handle = ::openat(FolderHandle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = handle >= 0 ? ::fdopendir(handle) : nullptr;
        if (dir == nullptr) {
            if (handle >= 0) {
                ::close(handle);
            }
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strstr(entry->d_name, kKsRestoreTempSuffix) != nullptr) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    for (auto name = names.begin(); name != names.end();) {
        if (!IsRestoreTemporaryName(*name, Name, longest)) {
            ++name;
            continue;
        }
        // Never a folder, a link or anything else that happens to bear such a name.
        struct stat status {};
        if (::fstatat(FolderHandle, name->c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
            ::unlinkat(FolderHandle, name->c_str(), 0);
        }
        name = names.erase(name);
    }
}

void TKsMadeFolders::Add(const std::string& Destination, const TKsFoldersMade& Made)
{
    TKsMutexLock lock(FLock);
    for (const std::string& folder : Made.Above) {
        FFolders.emplace(folder, std::string());
    }
    for (const std::string& folder : Made.Below) {
        FFolders.emplace(Destination, folder);
    }
}

void TKsMadeFolders::RemoveEmpty()
{
    std::set<std::pair<std::string, std::string>> folders;
    {
        TKsMutexLock lock(FLock);
        folders.swap(FFolders);
    }
    // The deepest first: a folder emptied of the folders made in it goes too.
    std::vector<std::pair<std::string, std::string>> order(folders.begin(), folders.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& A, const auto& B) {
        return A.first.size() + A.second.size() > B.first.size() + B.second.size();
    });
    for (const auto& [base, relative] : order) {
        if (relative.empty()) {
            ::rmdir(base.c_str());
            continue;
        }
        std::string parent;
        std::string name;
        SplitFolderAndName(relative, parent, name);
        THandle folder(OpenFolderBeneath(base, parent, false));
        if (folder.Get() >= 0) {
            // Refused (ENOTEMPTY) for a folder that holds anything.
            ::unlinkat(folder.Get(), name.c_str(), AT_REMOVEDIR);
        }
    }
}

TKsRestoreFile::TKsRestoreFile(const std::string& Destination, const std::string& RelativePath,
                               TKsRestoreLeftovers* Leftovers, bool Unnamed, TKsMadeFolders* Made)
    : FTargetPath(JoinPath(Destination, RelativePath))
{
    EKsLocalException::RaiseIf(!IsSafeRelativePath(RelativePath),
                               Format("Invalid relative path \"%s\".", RelativePath));
    std::string folder;
    SplitFolderAndName(RelativePath, folder, FName);
    TKsFoldersMade made;
    FFolder = OpenFolderBeneath(Destination, folder, true, Made != nullptr ? &made : nullptr);
    if (Made != nullptr) {
        Made->Add(Destination, made);
    }
    if (FFolder < 0) {
        RaiseErrno("Cannot open the folder of", FTargetPath);
    }
    // The destructor does not run for an object whose constructor raised: a temporary file
    // made already goes with the folder's handle.
    TScopeFailure undo([this] {
        if (FHandle >= 0) {
            ::close(FHandle);
            if (FNamed) {
                ::unlinkat(FFolder, FWriteName.c_str(), 0);
            }
            FHandle = -1;
        }
        ::close(FFolder);
        FFolder = -1;
    });
    struct stat status {};
    if (::fstatat(FFolder, FName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
        EKsLocalException::RaiseMessage(Format("\"%s\" is a folder.", FTargetPath));
    }
    if (Leftovers != nullptr) {
        Leftovers->RemoveFor(FFolder, FName);
    }
    FLongest = LongestName(FFolder);
    if (Unnamed && CanNameUnnamedFiles()) {
        // A file system without unnamed files refuses (EOPNOTSUPP, or EISDIR on old kernels):
        // the file is then named from the start.
        FHandle = ::openat(FFolder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (FHandle >= 0) {
            NameAgain();
        }
    }
    for (int attempt = 0; FHandle < 0; ++attempt) {
        NameAgain();
        FHandle = ::openat(FFolder, FWriteName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (FHandle < 0 && (errno != EEXIST || attempt >= kTemporaryNameAttempts)) {
            RaiseErrno("Cannot create a temporary file for", FTargetPath);
        }
        FNamed = FHandle >= 0;
    }
    // The umask may take rights away, never give: the file is 0600 whatever it says.
    ::fchmod(FHandle, 0600);
}

void TKsRestoreFile::NameAgain()
{
    FWriteName = TemporaryName(FName, FLongest);
    FWritePath = JoinPath(FTargetPath.substr(0, FTargetPath.size() - FName.size()), FWriteName);
}

TKsRestoreFile::~TKsRestoreFile()
{
    if (FHandle >= 0) {
        ::close(FHandle);
    }
    if (!FCommitted && FNamed && FFolder >= 0) {
        ::unlinkat(FFolder, FWriteName.c_str(), 0);
    }
    if (FFolder >= 0) {
        ::close(FFolder);
    }
}

void TKsRestoreFile::Rewind()
{
    EKsLocalException::RaiseIf(FHandle < 0, Format("\"%s\" is closed.", FWritePath));
    if (::ftruncate(FHandle, 0) != 0 || ::lseek(FHandle, 0, SEEK_SET) != 0) {
        RaiseErrno("Cannot empty", FWritePath);
    }
    FWritten = 0;
}

void TKsRestoreFile::Write(const void* Data, size_t Size)
{
    EKsLocalException::RaiseIf(FHandle < 0, Format("\"%s\" is closed.", FWritePath));
    const auto* bytes = static_cast<const uint8_t*>(Data);
    while (Size > 0) {
        const ssize_t written = ::write(FHandle, bytes, std::min(Size, kWritePiece));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            RaiseErrno("Cannot write", FWritePath);
        }
        bytes += written;
        Size -= static_cast<size_t>(written);
        FWritten += written;
    }
}

void TKsRestoreFile::Commit(mode_t Mode)
{
    EKsLocalException::RaiseIf(FHandle < 0, Format("\"%s\" is closed.", FWritePath));
    if (::fchmod(FHandle, Mode & 07777) != 0) {
        RaiseErrno("Cannot set the rights of", FWritePath);
    }
    // Named only now, for the rename: a name in use is never taken, another one is drawn.
    const std::string handlePath = "/proc/self/fd/" + std::to_string(FHandle);
    for (int attempt = 0; !FNamed; ++attempt) {
        if (::linkat(AT_FDCWD, handlePath.c_str(), FFolder, FWriteName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            FNamed = true;
        } else if (errno != EEXIST || attempt >= kTemporaryNameAttempts) {
            RaiseErrno("Cannot name the temporary file of", FTargetPath);
        } else {
            NameAgain();
        }
    }
    const int closed = ::close(FHandle);
    FHandle = -1;
    if (closed != 0) {
        RaiseErrno("Cannot close", FWritePath);
    }
    if (::renameat(FFolder, FWriteName.c_str(), FFolder, FName.c_str()) != 0) {
        RaiseErrno("Cannot replace", FTargetPath);
    }
    FCommitted = true;
}
