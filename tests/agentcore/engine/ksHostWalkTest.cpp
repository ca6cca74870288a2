// Backups of real trees as a host runs them: kshost against vaultrun through a recording
// relay, what the server then holds read back over the protocol. The walk's cases that reach
// the server (names and paths it cannot keep, owners, empty files, links and special files),
// mirroring, and a cancel on two roots.
// The stored properties and a rescan are ksHostBackupTest's.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksEngineTestSupport.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"
#include "ksTempFolder.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuccess = 0x80000000u;

class HostBackupRuns : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    std::string Tree(const std::string& Name = "") const { return FFolder.File("tree/") + Name; }

    static void MakeFile(const std::string& Path, const std::string& Bytes, mode_t Mode = 0644)
    {
        fs::create_directories(fs::path(Path).parent_path());
        WriteTextFile(Path, Bytes);
        ASSERT_EQ(::chmod(Path.c_str(), Mode), 0) << Path;
    }

    // Changes the backup's record as the console would.
    static void EditBackup(int64_t BackupID, const std::function<void(TKsBackupStruct&)>& Edit)
    {
        TKsBackupStruct record{};
        ASSERT_TRUE(FSite->BackupInformation(BackupID, record));
        Edit(record);
        int64_t same = -1;
        ASSERT_EQ(ksbUpdateBackupSettings(FSite->Settings(), FSite->Session(), &record, -1, 0, &same), kSuccess);
    }

    // A backup run of BackupID by kshost through Relay.
    THostRun Backup(int64_t BackupID, const TKsRecordingRelay& Relay, const std::vector<std::string>& More = {})
    {
        std::vector<std::string> options = KshostLogin(Relay.Port(), BackupID);
        options.insert(options.end(), {"--op", "backup"});
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    static std::map<std::string, TKsFileVersionItem> Stored(int64_t BackupID, int64_t RootID)
    {
        return KsStoredVersions(FSite->Port(), FSite->Session(), BackupID, RootID);
    }

    // The regular files below Folder.
    static std::set<std::string> FilesBelow(const std::string& Folder)
    {
        std::set<std::string> files;
        std::error_code error;
        for (auto entry = fs::recursive_directory_iterator(Folder, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            if (entry->is_regular_file()) {
                files.insert(entry->path().string());
            }
        }
        return files;
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

TEST_F(HostBackupRuns, NamesTheServerCannotKeepFailAndEveryOwnerIsKept)
{
    MakeFile(Tree("docs/2024/report.txt"), "nested");
    MakeFile(Tree("empty.txt"), "");
    MakeFile(Tree("Case.txt"), "first in byte order");
    MakeFile(Tree("case.txt"), "its twin");
    MakeFile(Tree("line\nfeed"), "a name the protocol cannot carry");
    const bool root = ::geteuid() == 0;
    if (root) {
        MakeFile(Tree("owned"), "another owner", 0640);
        ASSERT_EQ(::chown(Tree("owned").c_str(), 4321, 4322), 0);
    }
    const int64_t backup = FSite->CreateBackup("Walked tree");
    const int64_t rootID = FSite->AddRoot(backup, Tree());
    const std::set<std::string> before = FilesBelow(FSite->StoragePath());

    TKsRecordingRelay relay(FSite->Port());
    const THostRun run = Backup(backup, relay);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;

    // A new backup's first run is the Unix client's: names that differ only in case are two files.
    std::set<std::string> expected = {"docs/2024/report.txt", "Case.txt", "case.txt"};
    if (root) {
        expected.insert("owned");
    }
    const auto stored = Stored(backup, rootID);
    std::set<std::string> paths;
    for (const auto& [path, item] : stored) {
        paths.insert(path);
    }
    EXPECT_EQ(paths, expected) << "neither the empty file nor the name with a line feed";
    if (root) {
        EXPECT_EQ(stored.at("owned").UID, 4321u);
        EXPECT_EQ(stored.at("owned").GID, 4322u);
        EXPECT_EQ(stored.at("owned").Rights, 0640u);
    }
    // The data went into block containers in the storage.
    EXPECT_GT(FilesBelow(FSite->StoragePath()).size(), before.size());
    // The name with a line feed cannot be stored: a failed file, told by its own client event
    // and then as a file error, its line feed written out as reports show names (paths within
    // the root). The empty file is left out by the backup's options, not by a filter.
    EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "1");
    EXPECT_EQ(RelayClientEvents(relay, 30), (std::vector<std::string>{"line\\x0Afeed"}));
    EXPECT_EQ(RelayClientEvents(relay, 6), (std::vector<std::string>{"line\\x0Afeed"}));
    EXPECT_EQ(RelayClientEvents(relay, 29), (std::vector<std::string>{"empty.txt"}));
    EXPECT_TRUE(RelayClientEvents(relay, 14).empty());

    // With IncludeEmptyFiles the empty file goes too.
    EditBackup(backup, [](TKsBackupStruct& Record) { Record.Options |= 0x4; });
    TKsRecordingRelay again(FSite->Port());
    ASSERT_EQ(Backup(backup, again).ExitCode, 0);
    const auto second = Stored(backup, rootID);
    ASSERT_EQ(second.count("empty.txt"), 1u);
    EXPECT_EQ(second.at("empty.txt").Size, 0);
}

TEST_F(HostBackupRuns, LinksAndSpecialFilesAreToldToTheHostAsLeftOutAndTheRunSucceeds)
{
    MakeFile(Tree("a.txt"), "alpha");
    MakeFile(Tree("sub/b.txt"), "bravo");
    ASSERT_EQ(::symlink("a.txt", Tree("link_file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", Tree("link_dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Tree("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(Tree("fifo").c_str(), 0600), 0);
    const int64_t backup = FSite->CreateBackup("Links");
    const int64_t rootID = FSite->AddRoot(backup, Tree());
    const auto notBackedUp = [this](const std::string& Name, const std::string& Kind) {
        return "\"" + Tree(Name) + "\" (" + Kind + "): not backed up";
    };
    const auto storedPaths = [&] {
        std::set<std::string> paths;
        for (const auto& [path, item] : Stored(backup, rootID)) {
            paths.insert(path);
        }
        return paths;
    };
    // Links followed or not, and mirroring on, as each run asks.
    const auto setOptions = [&](bool FollowLinks) {
        EditBackup(backup, [FollowLinks](TKsBackupStruct& Record) {
            Record.Mirror = 1;
            Record.Options = FollowLinks ? (Record.Options | 0x2) : (Record.Options & ~0x2);
        });
    };
    struct TCase {
        const char* Name;
        bool FollowLinks;
        std::multiset<std::string> Told; // each OnFileError text
        std::set<std::string> Stored;    // what the server holds afterwards
    };
    const TCase cases[] = {
        {"links not followed",
         false,
         {notBackedUp("link_file", "symbolic link"), notBackedUp("link_dir", "symbolic link"),
          notBackedUp("dangling", "symbolic link"), notBackedUp("fifo", "FIFO")},
         {"a.txt", "sub/b.txt"}},
        // The link to nothing is then a file that cannot be read.
        {"links followed",
         true,
         {Tree("dangling"), notBackedUp("fifo", "FIFO")},
         {"a.txt", "sub/b.txt", "link_file", "link_dir/b.txt"}},
        // Mirroring keeps what the links stood for while it exists here.
        {"links no longer followed",
         false,
         {notBackedUp("link_file", "symbolic link"), notBackedUp("link_dir", "symbolic link"),
          notBackedUp("dangling", "symbolic link"), notBackedUp("fifo", "FIFO")},
         {"a.txt", "sub/b.txt", "link_file", "link_dir/b.txt"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        setOptions(test.FollowLinks);
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Backup(backup, relay);
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(run.LinesOf("OnBackupSucceeded").size(), 1u);
        std::multiset<std::string> told;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            told.insert(EventPath(line));
        }
        EXPECT_EQ(told, test.Told);
        // The server hears of each entry left out as one the filters left out (client event
        // 14), and of a file that could not be read as a failure (client event 6); only the
        // latter counts as failed.
        const auto leftOut = static_cast<size_t>(std::count_if(test.Told.begin(), test.Told.end(), [](const auto& Text) {
            return Text.ends_with("): not backed up");
        }));
        EXPECT_EQ(RelayClientEvents(relay, 14).size(), leftOut);
        EXPECT_EQ(RelayClientEvents(relay, 6).size(), test.Told.size() - leftOut);
        const std::string done = run.LineOf("OnRootDone");
        EXPECT_EQ(HostEventField(done, "Failures"), std::to_string(test.Told.size() - leftOut));
        EXPECT_EQ(HostEventField(done, "Mirrored"), "0");
        EXPECT_EQ(storedPaths(), test.Stored);
    }
}

TEST_F(HostBackupRuns, APathLongerThanTheCatalogKeepsIsAFailureAndTheRunGoesOn)
{
    // Three folders of 200 bytes: a relative path of more than 600 bytes, each name within
    // the file system's own limit.
    const std::string longPath =
        std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/f.txt";
    MakeFile(Tree(longPath), "too deep for the catalog");
    MakeFile(Tree("short.txt"), "kept");
    const int64_t backup = FSite->CreateBackup("Long path");
    const int64_t rootID = FSite->AddRoot(backup, Tree());
    TKsRecordingRelay relay(FSite->Port());
    const THostRun run = Backup(backup, relay);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(run.LinesOf("OnBackupSucceeded").size(), 1u);
    EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "1");
    std::set<std::string> paths;
    for (const auto& [path, item] : Stored(backup, rootID)) {
        paths.insert(path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"short.txt"}));
    const std::vector<std::string> failed = run.LinesOf("OnFileFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(EventPath(failed[0]), longPath);
}

TEST_F(HostBackupRuns, MirroringDeletesWhatIsGoneInBatchesAndNothingWhenCancelled)
{
    for (int index = 0; index < 31; ++index) {
        MakeFile(Tree("old/" + std::to_string(100 + index) + ".txt"), "old " + std::to_string(index));
    }
    MakeFile(Tree("kept.txt"), "kept");
    MakeFile(Tree("ghost.txt"), "becomes a link to nothing");
    const int64_t backup = FSite->CreateBackup("Mirrored");
    const int64_t rootID = FSite->AddRoot(backup, Tree());
    // Mirroring on; links followed, so a link to nothing is a file that cannot be read.
    EditBackup(backup, [](TKsBackupStruct& Record) {
        Record.Mirror = 1;
        Record.Options |= 0x2;
    });
    {
        TKsRecordingRelay relay(FSite->Port());
        ASSERT_EQ(Backup(backup, relay).ExitCode, 0);
        ASSERT_EQ(Stored(backup, rootID).size(), 33u);
    }
    fs::remove_all(Tree("old"));
    fs::remove(Tree("ghost.txt"));
    ASSERT_EQ(::symlink("nowhere", Tree("ghost.txt").c_str()), 0);

    // Cancelled: nothing is deleted.
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Backup(backup, relay, {"--cancel-after", "0"});
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
        EXPECT_TRUE(relay.QueriesOf("DeleteFile").empty());
        EXPECT_EQ(Stored(backup, rootID).size(), 33u);
    }

    TKsRecordingRelay relay(FSite->Port());
    const THostRun run = Backup(backup, relay);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const auto deletions = relay.QueriesOf("DeleteFile");
    ASSERT_EQ(deletions.size(), 2u);
    EXPECT_EQ(deletions[0].Properties.at("Count"), "30");
    EXPECT_EQ(deletions[1].Properties.at("Count"), "1");
    EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Mirrored"), "31");
    // What could not be read keeps its server version.
    const auto stored = Stored(backup, rootID);
    std::set<std::string> paths;
    for (const auto& [path, item] : stored) {
        paths.insert(path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"ghost.txt", "kept.txt"}));
}

TEST_F(HostBackupRuns, ACancelEndsTheRunBeforeTheNextRoot)
{
    // Enough changed files that the first root outlasts the host's first answer.
    for (int index = 0; index < 600; ++index) {
        MakeFile(Tree("first/" + std::to_string(index) + ".txt"), std::to_string(index));
    }
    MakeFile(Tree("second/b.txt"), "bravo");
    const int64_t backup = FSite->CreateBackup("Two roots");
    FSite->AddRoot(backup, Tree("first"));
    const int64_t second = FSite->AddRoot(backup, Tree("second"));

    TKsRecordingRelay relay(FSite->Port());
    const THostRun run = Backup(backup, relay, {"--cancel-after", "1"});
    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    EXPECT_EQ(run.LinesOf("OnRootStart").size(), 1u) << "the second root never starts";
    EXPECT_EQ(RelayClientEvents(relay, 23).size(), 1u);
    EXPECT_EQ(relay.QueriesOf("RollbackTransaction").size(), 1u);
    EXPECT_EQ(relay.QueriesOf("TerminateSession").size(), 1u) << "the session is closed";
    EXPECT_TRUE(Stored(backup, second).empty());
}

} // namespace
