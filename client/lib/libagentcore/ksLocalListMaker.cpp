// The list maker's walk of a root (see ksEngineThreads.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "ksBackupSettings.h"
#include "ksClientEvents.h"
#include "ksCoreEngine.h"
#include "ksDebugTrace.h"
#include "ksEngineThreads.h"
#include "ksExcludedItems.h"
#include "ksFileHelpers.h"
#include "ksFileTimes.h"
#include "ksKernelNotices.h"
#include "ksPlatforms.h"
#include "ksProfileHelpers.h"
#include "ksReportNames.h"
#include "ksRoots.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksSnapshots.h"
#include "ksText.h"

namespace {

constexpr const char* kThreadName = "TKsLocalListMakerThread";
constexpr uint8_t kListMakerPriority = 0; // its index in the execute record's priority arrays

std::string WithDelimiter(const std::string& Path)
{
    return IncludeTrailingPathDelimiter(Path);
}

// Matches Path against the entries (wildcards, exact case; "*" matches everything).
bool MatchesAny(const std::vector<std::string>& Entries, const std::string& Path)
{
    for (const std::string& entry : Entries) {
        if (WildcardMatch(entry, Path)) {
            return true;
        }
    }
    return false;
}

// Why an entry whose name does not travel is not backed up. The user chose it and no run can
// store it: a failed file, never a silent exclusion.
constexpr char kNameDoesNotTravel[] =
    "name holding a tab, a carriage return or a line feed, which cannot be stored";

// What the host is told an entry the walk cannot store is.
const char* SkippedKind(mode_t Mode)
{
    if (S_ISLNK(Mode)) {
        return "symbolic link";
    }
    if (S_ISFIFO(Mode)) {
        return "FIFO";
    }
    if (S_ISSOCK(Mode)) {
        return "socket";
    }
    if (S_ISCHR(Mode)) {
        return "character device";
    }
    if (S_ISBLK(Mode)) {
        return "block device";
    }
    return "special file";
}

TDateTime DateOf(const timespec& Time)
{
    return FileTimeToDateTime(Time.tv_sec);
}

// The item of a file: the metadata the kernel's platform carries, the others 0.
TKsFileVersionItem ItemOf(const std::string& Relative, const struct stat& Status)
{
    struct TFeatures {
        bool Owners = BothFeatures(pfUID, pfGID);
        bool Rights = PlatformHasFeature(pfRights, kKsKernelPlatform);
        bool Modification = PlatformHasFeature(pfModification, kKsKernelPlatform);
        bool LastAccess = PlatformHasFeature(pfLastAccess, kKsKernelPlatform);
        static bool BothFeatures(uint8_t A, uint8_t B)
        {
            return PlatformHasFeature(A, kKsKernelPlatform) && PlatformHasFeature(B, kKsKernelPlatform);
        }
    };
    static const TFeatures features;
    TKsFileVersionItem item;
    item.RelativePath = Relative;
    item.Size = Status.st_size;
    if (features.Owners) {
        item.UID = Status.st_uid;
        item.GID = Status.st_gid;
    }
    if (features.Rights) {
        item.Rights = Status.st_mode & 07777;
    }
    if (features.Modification) {
        item.Modification = DateOf(Status.st_mtim);
    }
    if (features.LastAccess) {
        item.LastAccess = DateOf(Status.st_atim);
    }
    return item;
}

// Closes a directory stream when the scope ends.
struct TDirCloser {
    void operator()(DIR* Dir) const { ::closedir(Dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

} // namespace

// A folder's place on the walk's path: its device and inode, and its parent's place.
struct TKsLocalListMakerThread::TFolderLink {
    dev_t Device;
    ino_t Inode;
    std::shared_ptr<const TFolderLink> Parent;
};

// A folder waiting on the stack: its relative path (empty for the root, else with a trailing
// "/"), whether it was reached through a symbolic link, and its place on the walk's path (the
// chain holds the folder itself once it is entered).
struct TKsLocalListMakerThread::TWalkFolder {
    std::string Relative;
    bool ThroughLink = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    std::shared_ptr<const TFolderLink> Parent;
};

TKsLocalListMakerThread::TKsLocalListMakerThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                 TKsRootOfBackup* Root, uint8_t Mode)
    : TKsRootThread(Settings, SessionID, Root, Mode)
{
    const TKsExecuteParams& params = Settings.ExecuteParams;
    if (params.UseThreadPriority[kListMakerPriority] != 0) {
        SetPriorityLevel(params.ThreadPriorities[kListMakerPriority]);
    }
}

bool TKsLocalListMakerThread::CanAddItem(const TKsRootOfBackup& Root, const TKsFileVersionItem& Item) const
{
    if (IsBackupMode(EngineMode()) && Item.Size == 0 && !Settings().Params.IncludeEmptyFiles) {
        return false;
    }
    return Root.SelectValidators.Find(Item, Root.LocalPath(), true);
}

void TKsLocalListMakerThread::Work()
{
    TraceThread(kThreadName, "Starting thread");
    TKsRootOfBackup* root = Root();
    if (root == nullptr) {
        TraceThread(kThreadName, "Stopping thread");
        throw EKsException("TKsLocalListMakerThread: no root to walk");
    }
    TScopeExit finish([&] {
        // Whatever ended the walk, the remote thread must not wait for more.
        root->LocalSources.Close();
        Disconnect();
        TraceThread(kThreadName, "Stopping thread");
    });
    MapToSnapshot();
    LoadExcludedItems();
    if (!root->LocalExists()) {
        return;
    }
    if (root->IsFile == 0) {
        OnWalkStart.Fire(*this, root, Mode());
        TScopeExit walkEnd([&] { OnWalkEnd.Fire(*this, root, Mode()); });
        BrowseFolder();
        return;
    }
    const std::string readPath = ReadPath("");
    struct stat status {};
    const bool follow = Settings().Params.FollowJunctions;
    if ((follow ? ::stat(readPath.c_str(), &status) : ::lstat(readPath.c_str(), &status)) != 0) {
        return;
    }
    if (S_ISREG(status.st_mode) && IsBackupMode(EngineMode())) {
        // Never blocks, never becomes a controlling terminal: only the handle counts.
        const int handle = ::open(readPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (handle >= 0) {
            WriteBack(handle, status.st_dev, readPath);
            ::close(handle);
        } else {
            TraceThread(kThreadName, FormatSystemError(Format("WriteBackFileSystem \"%s\"", readPath), errno));
        }
    }
    if (!S_ISREG(status.st_mode)) {
        // Mirroring never runs on a single file, so its failed-list name matters to no one.
        Skipped(root->LocalPath(), root->LocalPath(), SkippedKind(status.st_mode));
        return;
    }
    const size_t slash = root->LocalPath().rfind('/');
    ProcessFile(slash == std::string::npos ? root->LocalPath() : root->LocalPath().substr(slash + 1), &status);
}

void TKsLocalListMakerThread::MapToSnapshot()
{
    FSnapshotRootPath.clear();
    const TKsBackupSettings& settings = Settings();
    if (!settings.SnapshotsActive || settings.Params.SnapshotSetID < 0) {
        return;
    }
    const TKsSnapshotSetHandle handle{&CurrentSnapshotProvider(), settings.Params.SnapshotSetID};
    std::string translated;
    if (TranslateToSnapshot(handle, Root()->LocalPath(), translated) && !translated.empty()) {
        FSnapshotRootPath = Root()->IsFile == 0 ? WithDelimiter(translated) : translated;
    }
}

void TKsLocalListMakerThread::LoadExcludedItems()
{
    FExcludedFiles.clear();
    FExcludedFolders.clear();
    FExcludedJunctions.clear();
    TKsExcludedItems items;
    if (!ReadExcludedItemsFile(items)) {
        return;
    }
    const auto load = [](const std::vector<std::string>& From, std::vector<std::string>& To, bool Folders) {
        for (const std::string& entry : From) {
            const std::string expanded = ExpandText(entry);
            if (!expanded.empty()) {
                To.push_back(Folders ? WithDelimiter(expanded) : expanded);
            }
        }
    };
    load(items.ExcludedFiles, FExcludedFiles, false);
    load(items.ExcludedFolders, FExcludedFolders, true);
    load(items.ExcludedJunctions, FExcludedJunctions, true);
}

std::string TKsLocalListMakerThread::ReadPath(const std::string& Relative) const
{
    const std::string& base = FSnapshotRootPath.empty() ? Root()->LocalPath() : FSnapshotRootPath;
    return Root()->IsFile != 0 ? base : base + Relative;
}

void TKsLocalListMakerThread::BrowseFolder()
{
    std::vector<TWalkFolder> stack;
    struct stat rootStatus {};
    const std::string rootPath = ReadPath("");
    if (::stat(rootPath.c_str(), &rootStatus) != 0) {
        Failed("", rootPath);
        return;
    }
    stack.push_back(TWalkFolder{"", false, rootStatus.st_dev, rootStatus.st_ino, nullptr});
    while (!stack.empty() && !StopRequested()) {
        const TWalkFolder folder = std::move(stack.back());
        stack.pop_back();
        if (MayEnter(folder)) {
            ListFolder(folder, stack);
        }
    }
}

bool TKsLocalListMakerThread::MayEnter(const TWalkFolder& Folder)
{
    for (const TFolderLink* link = Folder.Parent.get(); link != nullptr; link = link->Parent.get()) {
        if (link->Device == Folder.Device && link->Inode == Folder.Inode) {
            // A link back up the walk's own path: entering it would never end, and what it
            // leads to is stored under its own name already.
            const std::string& relative = Folder.Relative;
            Skipped(relative, Root()->LocalPath() + relative.substr(0, relative.size() - 1),
                    Folder.ThroughLink ? "symbolic link to a folder it is in" : "folder repeating a folder it is in");
            return false;
        }
    }
    // Matched with a trailing "/", as the lists keep their folders.
    const std::string fullPath = Root()->LocalPath() + Folder.Relative;
    const bool excluded =
        Folder.ThroughLink ? MatchesAny(FExcludedJunctions, fullPath) : MatchesAny(FExcludedFolders, fullPath);
    if (excluded) {
        const std::string& relative = Folder.Relative;
        ReportExcluded(relative.empty() ? relative : relative.substr(0, relative.size() - 1));
        return false;
    }
    return true;
}

void TKsLocalListMakerThread::ListFolder(const TWalkFolder& Folder, std::vector<TWalkFolder>& Stack)
{
    TKsRootOfBackup* root = Root();
    const bool follow = Settings().Params.FollowJunctions;
    OnFolderEntered.Fire(*this, root, Folder.Relative, Mode());
    const std::string readPath = ReadPath(Folder.Relative);
    // The root may be a link its owner chose; below it, a folder that became a link since it
    // was seen is not entered unless links are followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | ((Folder.Relative.empty() || follow) ? 0 : O_NOFOLLOW);
    const int handle = ::open(readPath.c_str(), flags);
    TDirHandle dir(handle >= 0 ? ::fdopendir(handle) : nullptr);
    if (!dir) {
        if (handle >= 0) {
            ::close(handle);
        }
        Failed(Folder.Relative, readPath);
        return;
    }
    if (IsBackupMode(EngineMode())) {
        WriteBack(handle, Folder.Device, readPath);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            names.emplace_back(name);
        }
    }
    if (errno != 0) {
        // What was listed is still walked; the rest of the folder is kept on the server.
        Failed(Folder.Relative, readPath);
    }
    std::sort(names.begin(), names.end());

    const auto self = std::make_shared<const TFolderLink>(TFolderLink{Folder.Device, Folder.Inode, Folder.Parent});
    const int dirHandle = ::dirfd(dir.get());
    std::unordered_map<std::string, std::string> taken; // the names taken so far, by the catalog's key
    for (const std::string& name : names) {
        if (StopRequested()) {
            return;
        }
        const std::string relative = Folder.Relative + name;
        struct stat status {};
        if (::fstatat(dirHandle, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since the listing, or unreadable: a file that could not be read.
            ProcessFile(relative, nullptr);
            continue;
        }
        bool throughLink = false;
        if (S_ISLNK(status.st_mode)) {
            if (!follow) {
                // What a link to a folder stood for, when links were followed before, stays
                // on the server: the failed list keeps everything below a name with a "/".
                struct stat target {};
                const bool toFolder = ::fstatat(dirHandle, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
                Skipped(toFolder ? relative + "/" : relative, root->LocalPath() + relative,
                        SkippedKind(status.st_mode));
                continue;
            }
            throughLink = true;
            if (::fstatat(dirHandle, name.c_str(), &status, 0) != 0) {
                // A link to nothing: its file cannot be read.
                ProcessFile(relative, nullptr);
                continue;
            }
        }
        const bool isFolder = S_ISDIR(status.st_mode);
        if (!isFolder && !S_ISREG(status.st_mode)) {
            // Reading a FIFO or a device can block for ever, and a socket has nothing to read.
            Skipped(relative, root->LocalPath() + relative, SkippedKind(status.st_mode));
            continue;
        }
        if (isFolder && !root->IsRecursive()) {
            continue;
        }
        // In a backup, a folder whose name does not travel is walked all the same: each file
        // below it fails by its own name (ProcessFile), so the report names what the run could
        // not store. Any other run leaves such an entry alone, as it leaves a link.
        const std::string shown = isFolder ? relative + "/" : relative;
        if (!NameTravels(name) && !IsBackupMode(EngineMode())) {
            Skipped(shown, root->LocalPath() + relative, kNameDoesNotTravel);
            continue;
        }
        std::string refused;
        if (const auto [first, isNew] = taken.emplace(root->PathKey(name), name); !isNew) {
            refused = Format("the catalog cannot tell its name from \"%s\", backed up already", first->second);
        }
        if (!refused.empty()) {
            if (!isFolder) {
                Count(rcFilesSeen);
            }
            Failed(shown, readPath + name, refused);
            continue;
        }
        if (isFolder) {
            Stack.push_back(TWalkFolder{shown, throughLink, status.st_dev, status.st_ino, self});
        } else {
            ProcessFile(relative, &status);
        }
    }
}

void TKsLocalListMakerThread::ProcessFile(const std::string& Relative, const struct stat* Status)
{
    try {
        TKsRootOfBackup* root = Root();
        const bool single = root->IsFile != 0;
        Count(rcFilesSeen);
        if (Status == nullptr) {
            Failed(single ? root->LocalPath() : Relative, ReadPath(Relative));
            return;
        }
        TKsFileVersionItem item = ItemOf(Relative, *Status);
        const std::string fullPath = root->GetFullPath(Relative);
        if (IsBackupMode(EngineMode()) && item.Size == 0 && !Settings().Params.IncludeEmptyFiles) {
            // Not kept from mirroring: the backup's options left it out, not a failure to read it.
            LeftOut(Relative, fullPath, "empty file", ceEmptyFileLeftOut);
            return;
        }
        if (MatchesAny(FExcludedFiles, fullPath) || !CanAddItem(*root, item)) {
            ReportExcluded(Relative);
            return;
        }
        if (!NameTravels(Relative) && IsBackupMode(EngineMode())) {
            Failed(single ? root->LocalPath() : Relative, ReadPath(Relative), kNameDoesNotTravel);
            return;
        }
        TKsBackupSource source(std::move(item), FSnapshotRootPath.empty() ? std::string() : ReadPath(Relative), single,
                               root->LocalPath());
        source.ModifiedAt = Status->st_mtim.tv_sec;
        source.ChangedAt = Status->st_ctim.tv_sec;
        OnSourceAdded.Fire(*this, root, source, Mode());
        root->LocalSources.Add(std::move(source));
    } catch (...) {
        // One file's trouble never stops the walk. The file is still here: it is listed as
        // failed, so that mirroring keeps its server version, and the host hears why.
        try {
            TKsRootOfBackup* root = Root();
            root->FailedItems.Add(Relative);
            root->UntoldFailures.Add(root->ReportPath(Relative));
            const std::string told = Format("\"%s\" not backed up: %s", ReadPath(Relative), CurrentExceptionText());
            TraceThread(kThreadName, told);
            OnFileError.Fire(*this, root, told, Mode());
            TKsFileVersionItem item;
            item.RelativePath = Relative;
            OnFileFailed.Fire(*this, item, root, Mode());
            Count(rcFailures);
        } catch (...) {
            // Nothing more can be told of this file.
        }
    }
}

void TKsLocalListMakerThread::Failed(const std::string& Relative, const std::string& ReadPath,
                                     const std::string& Reason)
{
    TKsRootOfBackup* root = Root();
    // Listed first: whatever happens next, mirroring must keep this file's server version.
    root->FailedItems.Add(Relative);
    const std::string reportPath = root->ReportPath(Relative);
    try {
        if (NameTravels(reportPath)) {
            SendFileErrorEvent(reportPath);
        } else {
            // The name itself cannot travel: both notices carry it as reports show names, the
            // first so that the report lists it under its own heading, the second so that a
            // server that does not know the first still counts the file as failed.
            const std::string shown = NameForReport(reportPath);
            if (!SendClientEvent(ceNameNotStorable, shown)) {
                throw EKsException("the notice of a name that cannot be stored was not sent");
            }
            SendFileErrorEvent(shown);
        }
    } catch (...) {
        // The failure is counted all the same, and told once the root's workers ended; a lost
        // connection shows at the next exchange.
        TraceFailure("TKsLocalListMakerThread.SendFileErrorEvent");
        root->UntoldFailures.Add(reportPath);
    }
    const std::string told = Reason.empty() ? ReadPath : Format("\"%s\" not backed up: %s", ReadPath, Reason);
    // The trace tells each failed file as the host hears it.
    TraceThread(kThreadName, Reason.empty() ? Format("\"%s\" could not be read: not backed up", ReadPath) : told);
    OnFileError.Fire(*this, root, told, Mode());
    TKsFileVersionItem item;
    item.RelativePath = Relative;
    OnFileFailed.Fire(*this, item, root, Mode());
    Count(rcFailures);
}

void TKsLocalListMakerThread::Skipped(const std::string& Relative, const std::string& FullPath, const char* Kind)
{
    TKsRootOfBackup* root = Root();
    // Listed so that mirroring keeps what the server holds under this name: the item still
    // exists here, it is only not in this backup.
    root->FailedItems.Add(Relative);
    Count(rcFilesSeen);
    // A folder's failed-list name ends with "/"; the report names it as it names a file.
    LeftOut(!Relative.empty() && Relative.back() == '/' ? Relative.substr(0, Relative.size() - 1) : Relative, FullPath,
            Kind, ceExcluded);
}

void TKsLocalListMakerThread::LeftOut(const std::string& Relative, const std::string& FullPath, const char* Kind,
                                      int32_t Class)
{
    if (!NameTravels(Relative) && IsBackupMode(EngineMode())) {
        // Whatever else it is, no report could name it as left out: it fails for its name.
        Failed(Relative, FullPath, Format("%s, %s", Kind, kNameDoesNotTravel));
        return;
    }
    // Nothing failed: the walk leaves such an entry out as it leaves out what a filter
    // excludes, and a run whose only such entries are these is a whole one. Told whatever the
    // backup's event option says, so that the report counts them alike in every backup.
    try {
        SendClientEvent(Class, Root()->ReportPath(Relative));
    } catch (...) {
        // A lost connection shows at the next exchange.
        TraceFailure("TKsLocalListMakerThread.SendClientEvent");
    }
    OnFileError.Fire(*this, Root(), Format("\"%s\" (%s): not backed up", FullPath, Kind), Mode());
}

void TKsLocalListMakerThread::WriteBack(int Handle, dev_t Device, const std::string& Path)
{
    if (!FWrittenBack.insert(Device).second) {
        return;
    }
    if (::syncfs(Handle) != 0) {
        TraceThread(kThreadName, FormatSystemError(Format("WriteBackFileSystem \"%s\"", Path), errno));
        return;
    }
    TraceThread(kThreadName,
                Format("Wrote back the file system of device %d:%d (\"%s\")", major(Device), minor(Device), Path));
}

void TKsLocalListMakerThread::Count(uint8_t Kind)
{
    Root()->AddToCounter(Kind, 1);
    OnCounter.Fire(*this, Root(), Mode(), Kind, 1);
}

void TKsLocalListMakerThread::ReportExcluded(const std::string& Relative)
{
    if (!NameTravels(Relative) && IsBackupMode(EngineMode())) {
        // A filter left it out, but no report could name it so: it fails for its name.
        Failed(Relative, ReadPath(Relative), kNameDoesNotTravel);
        return;
    }
    if (Settings().Params.ReportEvents) {
        SendClientEvent(ceExcluded, Root()->ReportPath(Relative));
    }
}
