// The list maker's walk of a real tree: what reaches the local queue, in which order and with
// which metadata, what is passed over, and what counts as a failure.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupSettings.h"
#include "ksClientEvents.h"
#include "ksDeepFolder.h"
#include "ksEngineThreads.h"
#include "ksFileTimes.h"
#include "ksKernelTestSupport.h"
#include "ksProfileHelpers.h"
#include "ksRoots.h"
#include "ksScriptedPeer.h"
#include "ksSharedBackupItemsList.h"

namespace {

template <size_t N>
void SetText(char (&Array)[N], const std::string& Text)
{
    std::memset(Array, 0, N);
    std::memcpy(Array, Text.data(), std::min(Text.size(), N - 1));
}

std::string PropertyOf(const TKsPeerRequest& Request, const std::string& Name)
{
    for (const TKsPartView part : Request.Message.Parts) {
        if (part.Name == Name) {
            return std::string(part.Value);
        }
    }
    return "";
}

// 2021-03-04 05:06:07 UTC, a time a test sets on a file.
constexpr time_t kSetTime = 1614834367;

// A Unix socket's file at Path, left behind by a socket bound there and closed.
void MakeSocketFile(const std::string& Path)
{
    const std::filesystem::path path(Path);
    // Through the folder's handle: a temporary folder's path may not fit in sun_path.
    const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0) << Path;
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(handle, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string bound = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
    ASSERT_LT(bound.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    const int result = ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(handle);
    ::close(folder);
    ASSERT_EQ(result, 0) << std::strerror(error);
}

// The text the host is told for an entry the walk does not store.
std::string NotBackedUp(const std::string& Path, const std::string& Kind)
{
    return "\"" + Path + "\" (" + Kind + "): not backed up";
}

// The text the host is told for a file whose name the server cannot take.
std::string Refused(const std::string& Path, const std::string& Reason)
{
    return "\"" + Path + "\" not backed up: " + Reason;
}

const std::string kCannotTravel = "name holding a tab, a carriage return or a line feed, which cannot be stored";
const std::string kFoldedLikeCase = "the catalog cannot tell its name from \"Case.txt\", backed up already";

void MakeFile(const std::string& Path, const std::string& Bytes, mode_t Mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    WriteTextFile(Path, Bytes);
    ASSERT_EQ(::chmod(Path.c_str(), Mode), 0) << Path;
    const timespec times[2] = {{kSetTime, 0}, {kSetTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0) << Path;
}

// What one walk gave.
struct TWalk {
    std::vector<std::string> Added;                   // OnSourceAdded, in order
    std::map<std::string, TKsFileVersionItem> Queued; // what the local queue holds
    std::vector<std::string> Folders;                 // OnFolderEntered, in order
    std::set<std::string> Failed;                     // the root's failed list
    std::vector<std::string> FileErrors;              // client events 6, in order
    std::vector<std::string> Unstorable;              // client events 30, in order
    std::vector<std::string> HostErrors;              // OnFileError, in order
    std::set<std::string> Excluded;                   // client events 14
    std::set<std::string> EmptyLeftOut;               // client events 29
    std::set<dev_t> WrittenBack;                      // the devices the walk wrote back
    int64_t Seen = 0;
    int64_t Failures = 0;
    bool Closed = false;
    int32_t ReturnValue = -1;
};

class LocalListMakerTest : public KernelTest {
protected:
    LocalListMakerTest()
    {
        SetText(FSettings->ConnectionSettings.Host, "127.0.0.1");
        FSettings->ConnectionSettings.Port = FPeer.Port();
        FSettings->Params.ReportEvents = true;
    }

    // The tree every walk here looks at, under Tree().
    void MakeTree()
    {
        MakeFile(Tree("a.txt"), "alpha");
        MakeFile(Tree("empty.txt"), "");
        MakeFile(Tree(".hidden"), "hid");
        MakeFile(Tree("Case.txt"), "upper");
        MakeFile(Tree("case.txt"), "lower");
        MakeFile(Tree("line\nfeed"), "lf");
        MakeFile(Tree("tab\tname"), "tab");
        MakeFile(Tree("sub/b.bin"), "bravo", 04755);
        MakeFile(Tree("sub/deep/c.txt"), "charlie", 0600);
        MakeFile(Tree("zeta/z.txt"), "zulu");
        MakeFile(Tree("skipped/s.txt"), "sierra");
        ASSERT_EQ(::mkfifo(Tree("fifo").c_str(), 0600), 0);
        MakeSocketFile(Tree("socket"));
        ASSERT_EQ(::symlink("a.txt", Tree("link_file").c_str()), 0);
        ASSERT_EQ(::symlink("sub", Tree("link_dir").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", Tree("dangling").c_str()), 0);
        // Back up to the root: a walk that follows links must not go round for ever.
        ASSERT_EQ(::symlink("../..", Tree("sub/deep/up").c_str()), 0);
        WriteTextFile(GetEtcDir() + "/excludedfiles.ksconf", "[Folders]\n" + Tree("skipped") + "=1\n");
    }

    std::string Tree(const std::string& Name = "") const { return FFolder.File("tree/") + Name; }

    // RaisingFor: the relative path of a file whose OnSourceAdded raises.
    TWalk Walk(TKsRootOfBackup& Root, uint8_t Mode = 1, const std::string& RaisingFor = "")
    {
        TWalk walk;
        std::mutex lock;
        const size_t requestsBefore = FPeer.Requests().size();
        {
            TKsLocalListMakerThread thread(*FSettings, 77, &Root, Mode);
            thread.OnSourceAdded = [&](auto&, TKsRootOfBackup*, TKsBackupSource& Source, uint8_t) {
                std::lock_guard<std::mutex> guard(lock);
                if (Source.Item.RelativePath == RaisingFor) {
                    throw std::runtime_error("no room for " + RaisingFor);
                }
                walk.Added.push_back(Source.Item.RelativePath);
            };
            thread.OnFolderEntered = [&](auto&, TKsRootOfBackup*, const std::string& Folder, uint8_t) {
                std::lock_guard<std::mutex> guard(lock);
                walk.Folders.push_back(Folder);
            };
            thread.OnFileError = [&](auto&, TKsRootOfBackup*, const std::string& Text, uint8_t) {
                std::lock_guard<std::mutex> guard(lock);
                walk.HostErrors.push_back(Text);
            };
            thread.Start();
            walk.ReturnValue = thread.WaitFor();
            walk.WrittenBack = thread.WrittenBack();
        }
        walk.Closed = Root.LocalSources.Closed();
        std::optional<TKsBackupSource> source;
        while (Root.LocalSources.TakeFirst(0, source) == TKsTakeResult::trTaken && source) {
            walk.Queued.emplace(source->Item.RelativePath, source->Item);
        }
        const std::vector<std::string> failed = Root.FailedItems.Names();
        walk.Failed.insert(failed.begin(), failed.end());
        walk.Seen = Root.Counter(rcFilesSeen);
        walk.Failures = Root.Counter(rcFailures);
        const std::vector<TKsPeerRequest> requests = FPeer.Requests();
        for (size_t index = requestsBefore; index < requests.size(); ++index) {
            const TKsPeerRequest& request = requests[index];
            if (request.Status.Text != "NotifyClientEvent") {
                continue;
            }
            const std::string kind = PropertyOf(request, "Class");
            if (kind == "6") {
                walk.FileErrors.push_back(PropertyOf(request, "Content"));
            } else if (kind == "30") {
                walk.Unstorable.push_back(PropertyOf(request, "Content"));
            } else if (kind == "14") {
                walk.Excluded.insert(PropertyOf(request, "Content"));
            } else if (kind == "29") {
                walk.EmptyLeftOut.insert(PropertyOf(request, "Content"));
            }
        }
        return walk;
    }

    static std::set<std::string> Keys(const std::map<std::string, TKsFileVersionItem>& Map)
    {
        std::set<std::string> keys;
        for (const auto& [key, value] : Map) {
            keys.insert(key);
        }
        return keys;
    }

    TKsScriptedPeer FPeer{[](const TKsPeerRequest&) { return TKsPeerReply::Ok(); }};
    std::unique_ptr<TKsBackupSettings> FSettings = std::make_unique<TKsBackupSettings>();
};

TEST_F(LocalListMakerTest, AWalkQueuesOrdinaryFilesAndPassesOverLinksSpecialFilesAndBadNames)
{
    MakeTree();
    TKsRootOfBackup root;
    root.SetLocalPath(Tree());
    root.SetRecursive(true);
    const TWalk walk = Walk(root);

    EXPECT_EQ(walk.ReturnValue, 0);
    EXPECT_TRUE(walk.Closed);
    // Files in byte order of their names, each folder's own before its subfolders, and the
    // subfolders last found walked first.
    EXPECT_EQ(walk.Added,
              (std::vector<std::string>{".hidden", "Case.txt", "a.txt", "zeta/z.txt", "sub/b.bin", "sub/deep/c.txt"}));
    EXPECT_EQ(walk.Folders, (std::vector<std::string>{"", "zeta/", "sub/", "sub/deep/"}));
    EXPECT_EQ(Keys(walk.Queued),
              (std::set<std::string>{".hidden", "Case.txt", "a.txt", "sub/b.bin", "sub/deep/c.txt", "zeta/z.txt"}));
    // The second of two names the catalog folds to one, the names that cannot travel, and
    // the links and special files, a link to a folder with its "/" so that mirroring keeps
    // what the server may hold below it.
    EXPECT_EQ(walk.Failed, (std::set<std::string>{"case.txt", "line\nfeed", "tab\tname", "dangling", "fifo",
                                                  "link_dir/", "link_file", "socket", "sub/deep/up/"}));
    // Links and special files are no failure: the walk leaves them out as a filter would. A
    // name that cannot travel is one: the user chose it, and no run stores it.
    EXPECT_EQ(walk.Failures, 3);
    // Every regular file of the walk was seen, the refused empty one too, and every link and
    // special file.
    EXPECT_EQ(walk.Seen, 6 + 1 + 3 + 6);
    // The server is told of each by its path within the root, as every list of a report names
    // files.
    // A name that cannot travel goes in the form reports show names, its control characters
    // written out, first under its own class and then as the file error of any server.
    EXPECT_EQ(walk.FileErrors, (std::vector<std::string>{"case.txt", "line\\x0Afeed", "tab\\x09name"}));
    EXPECT_EQ(walk.Unstorable, (std::vector<std::string>{"line\\x0Afeed", "tab\\x09name"}));
    EXPECT_EQ(walk.Excluded, (std::set<std::string>{"skipped", "dangling", "fifo", "link_dir", "link_file", "socket",
                                                    "sub/deep/up"}));
    // The empty file, which no filter left out, apart.
    EXPECT_EQ(walk.EmptyLeftOut, (std::set<std::string>{"empty.txt"}));
    // The host hears of each file it will not find in the backup once, in the walk's order: a
    // file that could not be read by its path, an entry never stored by its path and kind.
    EXPECT_EQ(walk.HostErrors,
              (std::vector<std::string>{
                  Refused(Tree("case.txt"), kFoldedLikeCase), NotBackedUp(Tree("dangling"), "symbolic link"),
                  NotBackedUp(Tree("empty.txt"), "empty file"), NotBackedUp(Tree("fifo"), "FIFO"),
                  Refused(Tree("line\nfeed"), kCannotTravel),
                  NotBackedUp(Tree("link_dir"), "symbolic link"), NotBackedUp(Tree("link_file"), "symbolic link"),
                  NotBackedUp(Tree("socket"), "socket"), Refused(Tree("tab\tname"), kCannotTravel),
                  NotBackedUp(Tree("sub/deep/up"), "symbolic link")}));
}

// Below a folder whose name cannot travel, every entry fails by its own name, whatever it is:
// the report names each file the run could not store, and no filter or kind hides one.
TEST_F(LocalListMakerTest, EverythingBelowAFolderWhoseNameCannotTravelFailsByItsName)
{
    MakeFile(Tree("kept.txt"), "kept");
    MakeFile(Tree("tab\tfolder/x.txt"), "x");
    MakeFile(Tree("tab\tfolder/deep/y.txt"), "y");
    MakeFile(Tree("tab\tfolder/empty.txt"), "");
    ASSERT_EQ(::symlink("x.txt", Tree("tab\tfolder/link").c_str()), 0);
    MakeFile(Tree("cr\rfolder/excluded/z.txt"), "z");
    // A pattern: no line of the list can hold the CR itself.
    WriteTextFile(GetEtcDir() + "/excludedfiles.ksconf", "[Folders]\n" + Tree("cr*folder/excluded") + "=1\n");
    TKsRootOfBackup root;
    root.SetLocalPath(Tree());
    root.SetRecursive(true);
    const TWalk walk = Walk(root);

    EXPECT_EQ(walk.ReturnValue, 0);
    EXPECT_EQ(Keys(walk.Queued), (std::set<std::string>{"kept.txt"}));
    // In the walk's order: the folder last found is walked first.
    const std::vector<std::string> shown = {"tab\\x09folder/empty.txt", "tab\\x09folder/link",
                                            "tab\\x09folder/x.txt", "tab\\x09folder/deep/y.txt",
                                            "cr\\x0Dfolder/excluded"};
    EXPECT_EQ(walk.Unstorable, shown);
    EXPECT_EQ(walk.FileErrors, shown);
    EXPECT_TRUE(walk.Excluded.empty());
    EXPECT_EQ(walk.Failures, 5);
    EXPECT_EQ(walk.Failed, (std::set<std::string>{"cr\rfolder/excluded", "tab\tfolder/empty.txt", "tab\tfolder/link",
                                                  "tab\tfolder/x.txt", "tab\tfolder/deep/y.txt"}));
    EXPECT_EQ(walk.HostErrors,
              (std::vector<std::string>{
                  Refused(Tree("tab\tfolder/empty.txt"), "empty file, " + kCannotTravel),
                  Refused(Tree("tab\tfolder/link"), "symbolic link, " + kCannotTravel),
                  Refused(Tree("tab\tfolder/x.txt"), kCannotTravel),
                  Refused(Tree("tab\tfolder/deep/y.txt"), kCannotTravel),
                  Refused(Tree("cr\rfolder/excluded"), kCannotTravel)}));
}

// A file system mounted below a root is written back as the root's own is, before any file of
// it is read: here a folder of another file system reached through a followed link.
TEST_F(LocalListMakerTest, ABackupWalkWritesBackEachFileSystemItEntersOnce)
{
    MakeFile(Tree("a/x.txt"), "x");
    MakeFile(Tree("b/y.txt"), "y");
    struct stat tree {};
    ASSERT_EQ(::stat(Tree().c_str(), &tree), 0);
    std::string elsewhere;
    for (const char* base : {"/dev/shm", "/run", "/tmp", "/var/tmp"}) {
        struct stat status {};
        if (::stat(base, &status) == 0 && status.st_dev != tree.st_dev && ::access(base, W_OK) == 0) {
            std::string pattern = std::string(base) + "/kswalk-XXXXXX";
            if (::mkdtemp(pattern.data()) != nullptr) {
                elsewhere = pattern;
                break;
            }
        }
    }
    if (elsewhere.empty()) {
        GTEST_SKIP() << "no writable folder on another file system than " << Tree();
    }
    struct TRemove {
        std::string Path;
        ~TRemove() { std::filesystem::remove_all(Path); }
    } remove{elsewhere};
    MakeFile(elsewhere + "/z.txt", "z");
    ASSERT_EQ(::symlink(elsewhere.c_str(), Tree("elsewhere").c_str()), 0);
    struct stat other {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &other), 0);
    FSettings->Params.FollowJunctions = true;

    struct TCase {
        const char* Name;
        uint8_t Mode;
        std::set<dev_t> WrittenBack;
    };
    for (const TCase& test : {TCase{"a backup", 1, {tree.st_dev, other.st_dev}}, TCase{"a restore", 3, {}}}) {
        SCOPED_TRACE(test.Name);
        TKsRootOfBackup root;
        root.SetLocalPath(Tree());
        root.SetRecursive(true);
        const TWalk walk = Walk(root, test.Mode);
        EXPECT_EQ(walk.ReturnValue, 0);
        EXPECT_EQ(Keys(walk.Queued), (std::set<std::string>{"a/x.txt", "b/y.txt", "elsewhere/z.txt"}));
        EXPECT_EQ(walk.WrittenBack, test.WrittenBack);
    }
}

TEST_F(LocalListMakerTest, AnItemCarriesTheMetadataOfTheUnixPlatform)
{
    MakeTree();
    TKsRootOfBackup root;
    root.SetLocalPath(Tree());
    root.SetRecursive(true);
    const TWalk walk = Walk(root);
    const TDateTime set = LocalSecondsToDateTime(FileTimeToLocalSeconds(kSetTime));
    struct TCase {
        const char* Path;
        int64_t Size;
        uint32_t Rights;
    };
    for (const TCase& expected :
         {TCase{"a.txt", 5, 0644}, TCase{"sub/b.bin", 5, 04755}, TCase{"sub/deep/c.txt", 7, 0600}}) {
        ASSERT_EQ(walk.Queued.count(expected.Path), 1u) << expected.Path;
        const TKsFileVersionItem& item = walk.Queued.at(expected.Path);
        EXPECT_EQ(item.Size, expected.Size) << expected.Path;
        EXPECT_EQ(item.Rights, expected.Rights) << expected.Path;
        EXPECT_EQ(item.UID, ::getuid()) << expected.Path;
        EXPECT_EQ(item.GID, ::getgid()) << expected.Path;
        EXPECT_DOUBLE_EQ(item.Modification, set) << expected.Path;
        EXPECT_DOUBLE_EQ(item.LastAccess, set) << expected.Path;
        EXPECT_EQ(item.Creation, 0) << expected.Path;
        EXPECT_EQ(item.Attributes, 0u) << expected.Path;
        EXPECT_TRUE(item.FileHash.empty()) << expected.Path;
    }
}

TEST_F(LocalListMakerTest, FollowedLinksAreWalkedOnceAndEmptyFilesComeWhenAskedFor)
{
    MakeTree();
    FSettings->Params.FollowJunctions = true;
    FSettings->Params.IncludeEmptyFiles = true;
    WriteTextFile(GetEtcDir() + "/excludedfiles.ksconf",
                  "[Junctions]\n" + Tree("link_d*") + "=0\n[Folders]\n" + Tree("skipped") + "=1\n");
    TKsRootOfBackup root;
    root.SetLocalPath(Tree());
    root.SetRecursive(true);
    TWalk walk = Walk(root);

    EXPECT_EQ(walk.ReturnValue, 0);
    EXPECT_EQ(Keys(walk.Queued),
              (std::set<std::string>{".hidden", "Case.txt", "a.txt", "empty.txt", "link_file", "link_dir/b.bin",
                                     "link_dir/deep/c.txt", "sub/b.bin", "sub/deep/c.txt", "zeta/z.txt"}));
    // A followed link to a file carries its target's metadata.
    EXPECT_EQ(walk.Queued.at("link_file").Size, 5);
    // The link to nothing is a file that cannot be read; a link back up the walk's own path
    // is not entered, by whichever name it is reached, and special files stay out.
    EXPECT_EQ(walk.Failed, (std::set<std::string>{"case.txt", "dangling", "line\nfeed", "tab\tname", "fifo", "socket",
                                                  "link_dir/deep/up/", "sub/deep/up/"}));
    EXPECT_TRUE(walk.Excluded.count("skipped"));
    EXPECT_TRUE(walk.EmptyLeftOut.empty()) << "empty files are in";
    std::multiset<std::string> told(walk.HostErrors.begin(), walk.HostErrors.end());
    EXPECT_EQ(told, (std::multiset<std::string>{
                        Refused(Tree("case.txt"), kFoldedLikeCase), Tree("dangling"),
                        Refused(Tree("line\nfeed"), kCannotTravel), Refused(Tree("tab\tname"), kCannotTravel),
                        NotBackedUp(Tree("fifo"), "FIFO"), NotBackedUp(Tree("socket"), "socket"),
                        NotBackedUp(Tree("link_dir/deep/up"), "symbolic link to a folder it is in"),
                        NotBackedUp(Tree("sub/deep/up"), "symbolic link to a folder it is in")}));

    // An excluded junction keeps its folder out, while the same folder by its own name is
    // walked.
    WriteTextFile(GetEtcDir() + "/excludedfiles.ksconf", "[Junctions]\n" + Tree("link_d*") + "=1\n");
    TKsRootOfBackup second;
    second.SetLocalPath(Tree());
    second.SetRecursive(true);
    walk = Walk(second);
    EXPECT_FALSE(walk.Queued.count("link_dir/b.bin"));
    EXPECT_TRUE(walk.Queued.count("sub/b.bin"));
    EXPECT_TRUE(walk.Queued.count("skipped/s.txt"));
    EXPECT_TRUE(walk.Excluded.count("link_dir"));
}

TEST_F(LocalListMakerTest, AFolderThatCannotBeListedIsAFailureKeptForMirroring)
{
    MakeFile(Tree("open/o.txt"), "open");
    ASSERT_TRUE(MakeDeepFolder(Tree()));
    struct TCleanUp {
        std::string Base;
        ~TCleanUp() { RemoveDeepFolder(Base); }
    } cleanUp{Tree()};
    TKsRootOfBackup root;
    root.SetLocalPath(Tree());
    root.SetRecursive(true);
    const TWalk walk = Walk(root);
    const std::string tooDeep = FirstTooDeepLevel(Tree());
    EXPECT_EQ(walk.ReturnValue, 0);
    EXPECT_EQ(Keys(walk.Queued), (std::set<std::string>{"open/o.txt"}));
    EXPECT_EQ(walk.Failed, (std::set<std::string>{tooDeep}));
    EXPECT_EQ(walk.Failures, 1);
    EXPECT_EQ(walk.FileErrors, (std::vector<std::string>{tooDeep}));
}

TEST_F(LocalListMakerTest, NarrowRoots)
{
    MakeTree();
    FSettings->Params.ReportEvents = false;
    struct TCase {
        const char* Name;
        std::string Path;
        bool Recursive;
        uint8_t IsFile;
        std::set<std::string> Queued;
        std::vector<std::string> NotStored; // what the host is told is not backed up
    };
    const TCase cases[] = {
        {"one folder",
         Tree(),
         false,
         0,
         {".hidden", "Case.txt", "a.txt"},
         {NotBackedUp(Tree("dangling"), "symbolic link"), NotBackedUp(Tree("empty.txt"), "empty file"),
          NotBackedUp(Tree("fifo"), "FIFO"), NotBackedUp(Tree("link_dir"), "symbolic link"),
          NotBackedUp(Tree("link_file"), "symbolic link"), NotBackedUp(Tree("socket"), "socket")}},
        {"one file", Tree("sub/b.bin"), false, 1, {"b.bin"}, {}},
        {"a file that is a link", Tree("link_file"), false, 1, {}, {NotBackedUp(Tree("link_file"), "symbolic link")}},
        {"a file that is a FIFO", Tree("fifo"), false, 1, {}, {NotBackedUp(Tree("fifo"), "FIFO")}},
        {"a folder that is gone", Tree("gone"), true, 0, {}, {}},
    };
    for (const TCase& test : cases) {
        TKsRootOfBackup root;
        root.IsFile = test.IsFile;
        root.SetLocalPath(test.Path);
        root.SetRecursive(test.Recursive);
        const TWalk walk = Walk(root);
        EXPECT_EQ(walk.ReturnValue, 0) << test.Name;
        EXPECT_TRUE(walk.Closed) << test.Name;
        EXPECT_EQ(Keys(walk.Queued), test.Queued) << test.Name;
        std::vector<std::string> notStored;
        for (const std::string& text : walk.HostErrors) {
            if (text.ends_with("): not backed up")) {
                notStored.push_back(text);
            }
        }
        EXPECT_EQ(notStored, test.NotStored) << test.Name;
        // What is left out is told, not counted as failed; client events say so whatever the
        // backup's event option.
        EXPECT_EQ(walk.Failures, static_cast<int64_t>(walk.HostErrors.size() - notStored.size())) << test.Name;
        EXPECT_EQ(walk.Excluded.size() + walk.EmptyLeftOut.size(), notStored.size()) << test.Name;
        if (test.IsFile != 0 && !test.Queued.empty()) {
            // A single file is read from the root's own path.
            EXPECT_EQ(root.GetFullPath("b.bin"), test.Path) << test.Name;
        }
    }
}

TEST_F(LocalListMakerTest, SelectionValidatorsAndModeDecideOnEmptyFiles)
{
    MakeTree();
    FSettings->Params.ReportEvents = false;
    struct TCase {
        const char* Name;
        uint8_t Mode;
        bool IncludeEmpty;
        const char* Pattern; // a name filter of the root's selection, or none
        std::set<std::string> Queued;
    };
    const TCase cases[] = {
        {"backup without empty files", 1, false, nullptr, {".hidden", "Case.txt", "a.txt"}},
        {"backup with empty files", 1, true, nullptr, {".hidden", "Case.txt", "a.txt", "empty.txt"}},
        {"a selection by name", 1, false, "NID|*.txt", {"Case.txt", "a.txt"}},
    };
    for (const TCase& test : cases) {
        FSettings->Params.IncludeEmptyFiles = test.IncludeEmpty;
        TKsRootOfBackup root;
        root.SetLocalPath(Tree());
        if (test.Pattern != nullptr) {
            root.SelectValidators.Add().Names.AddCriteria(test.Pattern, false);
        }
        const TWalk walk = Walk(root, test.Mode);
        EXPECT_EQ(Keys(walk.Queued), test.Queued) << test.Name;
    }
}

// A file whose listing fails half-way is still there: it is listed as failed, so that
// mirroring keeps its server version, and the host hears why; the walk goes on.
TEST_F(LocalListMakerTest, AFileWhoseListingFailsIsKeptAsFailedAndToldWithTheCause)
{
    MakeTree();
    FSettings->Params.ReportEvents = false;
    TKsRootOfBackup root;
    root.SetLocalPath(Tree());
    root.SetRecursive(true);
    const TWalk walk = Walk(root, 1, "a.txt");
    EXPECT_EQ(walk.ReturnValue, 0);
    EXPECT_EQ(walk.Queued.count("a.txt"), 0u);
    EXPECT_EQ(walk.Queued.count("Case.txt"), 1u) << "the walk goes on";
    EXPECT_EQ(walk.Failed.count("a.txt"), 1u);
    EXPECT_NE(std::find(walk.HostErrors.begin(), walk.HostErrors.end(),
                        "\"" + Tree("a.txt") + "\" not backed up: no room for a.txt"),
              walk.HostErrors.end());
    EXPECT_EQ(walk.Failures, static_cast<int64_t>(std::count_if(
                                 walk.HostErrors.begin(), walk.HostErrors.end(),
                                 [](const std::string& Text) { return !Text.ends_with("): not backed up"); })));
}

} // namespace
