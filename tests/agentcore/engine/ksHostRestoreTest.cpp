// Restores as a client program runs them: a generated tree backed up by kshost
// (tests/support/kshost) against vaultrun, then restored by kshost into fresh folders and
// compared with the original: bytes, rights, owner and group, modification time and the last
// access time the backup recorded. The server's traffic goes through a recording relay where a
// case is about what the kernel asked. Files that cannot be restored (a wrong pass phrase, a
// damaged stored block) are tested here for what the host and the local copies see; hostile
// versions and a link planted in the target are the restore thread's own tests
// (ksRestoreThreadTest).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksClientEvents.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksRestoreFiles.h"
#include "ksRootWorkersRun.h"
#include "ksSharedBackupItemsList.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

// Owner and group given to some files, none of them the runner's.
constexpr uid_t kOtherUser = 4321;
constexpr gid_t kOtherGroup = 8765;

// One file of the generated tree.
struct TTreeFile {
    std::string Path;
    std::string Bytes;
    mode_t Mode = 0644;
    bool OtherOwner = false; // kOtherUser:kOtherGroup when the runner may give files away
};

std::string TextLike(size_t Size, unsigned Seed)
{
    std::mt19937 random(Seed);
    static const char* const kWords[] = {"restore", "the", "version", "of", "block", "root", "a", "server"};
    std::string text;
    while (text.size() < Size) {
        text += kWords[random() % 8];
        text += random() % 11 == 0 ? "\n" : " ";
    }
    text.resize(Size);
    return text;
}

std::string RandomBytes(size_t Size, unsigned Seed)
{
    std::mt19937 random(Seed);
    std::string bytes(Size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// Folders, text and random bytes, a file of more than one of the server's 10 MiB blocks, a
// set-user-id program of another owner, and a name with a blank and a byte above 127.
std::vector<TTreeFile> GeneratedTree()
{
    return {
        {"a.txt", TextLike(3000, 1), 0644, false},
        {"notes/b.txt", TextLike(5000, 2), 0600, true},
        {"notes/deep/c.txt", TextLike(100, 3), 0640, false},
        {"docs/Upper.TXT", TextLike(700, 4), 0640, false},
        {"bin/tool.sh", "#!/bin/sh\necho tool\n", 0755, false},
        {"bin/suid", RandomBytes(4096, 5), 04755, true},
        {"data/random.bin", RandomBytes(300000, 6), 0644, false},
        {"data/large.log", TextLike((10 << 20) + 17, 7), 0640, false},
        {"with blank/na\xEFve.txt", TextLike(1234, 8), 0644, true},
    };
}

bool IsTxt(const std::string& Path)
{
    return Path.size() >= 4 && Path.compare(Path.size() - 4, 4, ".txt") == 0;
}

// What HostRestore::ExpectRestored checks beside the bytes.
struct TExpect {
    // The rights, owner and group of the original; else those of a new file of the runner.
    bool Properties = true;
    // The last access time the backup recorded: only right after the files were written,
    // since reading a file (the comparison of the bytes) moves it.
    bool AccessTimes = true;
};

class HostRestore : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        FFiles = GeneratedTree();
        for (size_t index = 0; index < FFiles.size(); ++index) {
            const TTreeFile& file = FFiles[index];
            const std::string path = FTree + file.Path;
            fs::create_directories(fs::path(path).parent_path());
            WriteTextFile(path, file.Bytes);
            if (file.OtherOwner && Root()) {
                ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherGroup), 0) << path;
            }
            ASSERT_EQ(::chmod(path.c_str(), file.Mode), 0) << path;
            // Each file its own dates, the last access long before the modification.
            const timespec times[2] = {{1600000000 + static_cast<time_t>(index) * 1000, 0},
                                       {1650000000 + static_cast<time_t>(index) * 1000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        }
        FBackup = FSite->CreateBackup(::testing::UnitTest::GetInstance()->current_test_info()->name());
        FRoot = FSite->AddRoot(FBackup, FTree);
    }

    static bool Root() { return ::geteuid() == 0; }

    // kshost's run of Operation on the backup through the server's Port, with More options.
    THostRun Host(const std::string& Operation, uint16_t Port, const std::vector<std::string>& More = {})
    {
        std::vector<std::string> options = KshostLogin(Port, FBackup);
        options.insert(options.end(), {"--op", Operation});
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // A restore of the root into Folder through Port, with More options.
    THostRun Restore(const std::string& Folder, uint16_t Port, std::vector<std::string> More = {})
    {
        More.insert(More.end(), {"--target", std::to_string(FRoot) + ":" + Folder});
        return Host("restore", Port, More);
    }

    // The versions the server holds, as a restore lists them.
    std::map<std::string, TKsFileVersionItem> StoredVersions()
    {
        TKsConnectionSettings settings = FSite->Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, FBackup, 4);
        TKsOpenSessionResult session{};
        ksbOpenSessionEx(&session, &settings, request);
        EXPECT_EQ(session.Success, 1) << +session.ErrorCode;
        auto versions = KsStoredVersions(FSite->Port(), session.SessionID, FBackup, FRoot);
        ksbCloseSession(settings, session.SessionID);
        ksbGracefullyDisconnectSockets(settings, session.SessionID);
        return versions;
    }

    // The regular files below Folder, relative to it (none when there is no Folder).
    static std::set<std::string> FilesBelow(const std::string& Folder)
    {
        std::set<std::string> files;
        if (!fs::exists(Folder)) {
            return files;
        }
        for (const auto& entry : fs::recursive_directory_iterator(Folder)) {
            if (entry.is_regular_file()) {
                files.insert(fs::relative(entry.path(), Folder).string());
            }
        }
        return files;
    }

    // Every file of Wanted (by path) below Folder and nothing else, each equal to its original:
    // first its properties, read before anything reads the file, then its bytes.
    void ExpectRestored(const std::string& Folder, const std::function<bool(const TTreeFile&)>& Wanted,
                        TExpect Expect = {})
    {
        const auto stored = StoredVersions();
        std::set<std::string> expected;
        std::vector<const TTreeFile*> files;
        for (const TTreeFile& file : FFiles) {
            if (Wanted(file)) {
                expected.insert(file.Path);
                files.push_back(&file);
            }
        }
        ASSERT_EQ(FilesBelow(Folder), expected) << "the files restored, and nothing else (no \".~tmp\")";
        for (const TTreeFile* file : files) {
            SCOPED_TRACE(file->Path);
            const TKsFileVersionItem restored = KsLocalItem(Folder + "/", file->Path);
            const TKsFileVersionItem original = KsLocalItem(FTree, file->Path);
            ASSERT_EQ(stored.count(file->Path), 1u);
            EXPECT_TRUE(SameSecond(restored.Modification, original.Modification));
            if (Expect.AccessTimes) {
                EXPECT_TRUE(SameSecond(restored.LastAccess, stored.at(file->Path).LastAccess))
                    << "the last access time the backup recorded";
            }
            if (Expect.Properties) {
                EXPECT_EQ(restored.Rights, original.Rights);
                if (Root()) {
                    EXPECT_EQ(restored.UID, original.UID);
                    EXPECT_EQ(restored.GID, original.GID);
                }
            } else {
                EXPECT_EQ(restored.Rights, NewFileMode());
                EXPECT_EQ(restored.UID, ::geteuid());
                EXPECT_EQ(restored.GID, ::getegid());
            }
        }
        for (const TTreeFile* file : files) {
            EXPECT_TRUE(ReadTextFile(Folder + "/" + file->Path) == file->Bytes) << file->Path << " differs";
        }
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FTree;
    std::vector<TTreeFile> FFiles;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

const auto kEveryFile = [](const TTreeFile&) { return true; };

} // namespace

TEST_F(HostRestore, APlainBackupComesBackWholeAndAgainOnlyWhatDiffers)
{
    const size_t backupFrom = FSite->Server().Output().size();
    const THostRun backup = Host("backup", FSite->Port());
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    const std::string files = std::to_string(FFiles.size());

    // Default flags: owners and rights with the dates.
    const std::string target = FFolder.File("restored");
    const size_t restoreFrom = FSite->Server().Output().size();
    {
        const THostRun run = Restore(target, FSite->Port());
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(run.LinesOf("OnRestoreFileDone").size(), FFiles.size());
        ExpectRestored(target, kEveryFile);
    }
    // The log at the default level, one line per event: a backup and a restore that went well
    // have none to write.
    const std::pair<const char*, std::pair<size_t, size_t>> quiet[] = {
        {"the backup", {backupFrom, restoreFrom}},
        {"the restore", {restoreFrom, FSite->Server().Output().size()}},
    };
    for (const auto& [run, window] : quiet) {
        SCOPED_TRACE(run);
        std::string lines;
        for (const std::string& line : FSite->Server().OutputLines(window.first, window.second)) {
            lines += line + "\n";
        }
        EXPECT_EQ(lines, "");
    }
    // Nothing differs: nothing downloaded, every file unchanged.
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Restore(target, relay.Port());
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(relay.QueriesOf("GetFile").size(), 0u);
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Unchanged"), files);
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "0");
    }
    // One chmod: its rights come back without a download, and the server hears of it.
    {
        ASSERT_EQ(::chmod((target + "/bin/suid").c_str(), 0600), 0);
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Restore(target, relay.Port());
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(relay.QueriesOf("GetFile").size(), 0u);
        // Named by its path within the root, wherever the restore writes.
        EXPECT_EQ(RelayClientEvents(relay, 18), std::vector<std::string>{"bin/suid"});
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Unchanged"), files);
        ExpectRestored(target, kEveryFile, {.AccessTimes = false});
    }
    // Overwrite: every file downloaded again.
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Restore(target, relay.Port(), {"--overwrite"});
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(relay.QueriesOf("GetFile").size(), FFiles.size());
        ExpectRestored(target, kEveryFile);
    }
    // Without owners and rights: the runner's new files, with their dates.
    {
        const std::string bare = FFolder.File("bare");
        const THostRun run = Restore(bare, FSite->Port(), {"--restore-flags", "0"});
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        ExpectRestored(bare, kEveryFile, {.Properties = false});
    }
    // Selection: only, and all but, the files matching "*.txt" (case counts), and only those
    // matching a pattern no file matches. A file not chosen is neither restored nor counted.
    struct TSelection {
        const char* Option;
        const char* Pattern;
        std::function<bool(const TTreeFile&)> Chosen;
    };
    const TSelection selections[] = {
        {"--match", "*.txt", [](const TTreeFile& File) { return IsTxt(File.Path); }},
        {"--skip", "*.txt", [](const TTreeFile& File) { return !IsTxt(File.Path); }},
        {"--match", "*.none", [](const TTreeFile&) { return false; }},
    };
    int index = 0;
    for (const TSelection& selection : selections) {
        SCOPED_TRACE(std::string(selection.Option) + " " + selection.Pattern);
        const std::string chosen = FFolder.File("chosen" + std::to_string(++index));
        const THostRun run = Restore(chosen, FSite->Port(), {selection.Option, selection.Pattern});
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        ExpectRestored(chosen, selection.Chosen);
        const size_t count = static_cast<size_t>(std::count_if(FFiles.begin(), FFiles.end(), selection.Chosen));
        EXPECT_EQ(run.LinesOf("OnRestoreFileDone").size(), count);
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Unchanged"), "0");
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "0");
    }
}

TEST_F(HostRestore, ModulesAndAnotherProfilesPassPhraseDecodeEveryBlock)
{
    FSite->AddValidator(FBackup, FRoot, 2, "deflate", false, {{2, "NID|*"}});
    FSite->AddValidator(FBackup, FRoot, 1, "blowfish", false, {{2, "NID|*"}});
    const std::string passPhrase = "the first profile's pass phrase";
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun backup = Host("backup", relay.Port(), {"--passphrase", passPhrase});
        ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
        const auto puts = TrafficOf(relay).QueriesOf("PutFile");
        ASSERT_EQ(puts.size(), FFiles.size());
        for (const TKsRelayQuery& put : puts) {
            EXPECT_EQ(put.Properties.at("CustomCompressAlgoName"), "deflate");
            EXPECT_EQ(put.Properties.at("CustomEncryptAlgoName"), "blowfish");
        }
    }

    struct TCase {
        const char* Name;
        std::vector<std::string> Options;
        bool Decoded;
    };
    const TCase cases[] = {
        {"the backup's own pass phrase", {"--passphrase", passPhrase}, true},
        {"another profile's, with the backup's as the restore pass phrase",
         {"--passphrase", "another profile's phrase", "--restore-passphrase", passPhrase},
         true},
        {"another profile's alone", {"--passphrase", "another profile's phrase"}, false},
    };
    int index = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string target = FFolder.File("restored" + std::to_string(++index));
        std::filesystem::remove(ProfileFile("alerts/kshost.ksa"));
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Restore(target, relay.Port(), test.Options);
        // Each version fetched once: a block that arrived whole and did not decrypt would
        // arrive the same again.
        EXPECT_EQ(TrafficOf(relay).QueriesOf("GetFile").size(), FFiles.size());
        if (test.Decoded) {
            EXPECT_EQ(run.ExitCode, 0) << run.Output;
            ExpectRestored(target, kEveryFile);
        } else {
            // Not one file could be decoded: the restore failed, and the host learns of each
            // file and of the run's failure, and that the pass phrase may be wrong: with each
            // file and once for the run. Nothing is left where the files would have gone, not
            // even the folders made for them.
            EXPECT_EQ(run.ExitCode, 2) << run.Output;
            EXPECT_EQ(run.LinesOf("OnRestoreFailed").size(), 1u);
            EXPECT_TRUE(run.LinesOf("OnRestoreSucceeded").empty());
            EXPECT_EQ(run.LinesOf("OnRestoreFileFailed").size(), FFiles.size());
            EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), std::to_string(FFiles.size()));
            EXPECT_FALSE(fs::exists(target)) << "made for files that all failed";
            size_t perFile = 0;
            size_t forTheRun = 0;
            for (const std::string& line : run.LinesOf("OnFileError")) {
                const std::vector<std::string> texts = HostEventTexts(line);
                ASSERT_EQ(texts.size(), 1u) << line;
                if (texts[0].find("not restored: block 0 arrived whole but could not be decrypted: the pass "
                                  "phrase may be wrong") != std::string::npos) {
                    ++perFile;
                } else if (texts[0].rfind("Blocks that arrived whole could not be decrypted: the pass phrase may "
                                          "be wrong",
                                          0) == 0) {
                    ++forTheRun;
                }
            }
            EXPECT_EQ(perFile, FFiles.size()) << run.Output;
            EXPECT_EQ(forTheRun, 1u);
            const std::string alert = ReadTextFile(ProfileFile("alerts/kshost.ksa"));
            EXPECT_NE(alert.find("La phrase de passe est peut-\xEAtre erron\xE9"
                                 "e."),
                      std::string::npos);
        }
    }
}

// A restore that cannot restore some files fails, leaves each local copy of them as it was
// (bytes, mode, modification time), leaves no temporary file and still restores the others.
TEST_F(HostRestore, AFailedFileLeavesItsLocalCopyAsItWasAndTheRunFails)
{
    // Only the text files (".txt" in any case) are encrypted: a wrong pass phrase fails them
    // alone.
    FSite->AddValidator(FBackup, FRoot, 1, "blowfish", false, {{2, "NID|*.txt"}});
    const std::string passPhrase = "the backup's pass phrase";
    // Every block stored with its hash, and every version with its file's (the backup compares
    // contents).
    ASSERT_TRUE(FSite->EditBackup(FBackup, [](TKsBackupStruct& Record) { Record.CompareCriteria = 0x5; }));
    const THostRun backup = Host("backup", FSite->Port(), {"--passphrase", passPhrase, "--block-hash", "1"});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    const std::string damagedPath = "data/random.bin";
    ASSERT_FALSE(StoredVersions().at(damagedPath).FileHash.empty()) << "the version carries its file's hash";

    // A local copy of every file, unlike its version in bytes, mode and modification time.
    const auto localCopy = [](const TTreeFile& File) { return "local copy of " + File.Path; };
    const auto makeLocalCopies = [&](const std::string& Folder) {
        for (const TTreeFile& file : FFiles) {
            const std::string path = Folder + "/" + file.Path;
            fs::create_directories(fs::path(path).parent_path());
            WriteTextFile(path, localCopy(file));
            ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
            const timespec times[2] = {{1400000000, 0}, {1500000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    };
    struct TCase {
        const char* Name;
        bool Damage; // a block of damagedPath is damaged in the store first, for good
        std::vector<std::string> Options;
        std::function<bool(const TTreeFile&)> Fails;
    };
    const TCase cases[] = {
        {"another profile's pass phrase",
         false,
         {"--passphrase", "another profile's phrase"},
         [](const TTreeFile& File) { return IsTxt(LowerCase(File.Path)); }},
        {"a damaged stored block, the blocks' hashes checked",
         true,
         {"--passphrase", passPhrase, "--block-hash", "1"},
         [&](const TTreeFile& File) { return File.Path == damagedPath; }},
        {"a damaged stored block found by the file's hash alone",
         false,
         {"--passphrase", passPhrase, "--block-hash", "0"},
         [&](const TTreeFile& File) { return File.Path == damagedPath; }},
    };
    int index = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        if (test.Damage) {
            const TTreeFile& damaged = *std::find_if(FFiles.begin(), FFiles.end(),
                                                     [&](const TTreeFile& File) { return File.Path == damagedPath; });
            ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, damaged.Bytes.substr(100000, 64)));
        }
        const std::string target = FFolder.File("local" + std::to_string(++index));
        makeLocalCopies(target);

        const THostRun run = Restore(target, FSite->Port(), test.Options);
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
        EXPECT_EQ(run.LinesOf("OnRestoreFailed").size(), 1u);
        EXPECT_TRUE(run.LinesOf("OnRestoreSucceeded").empty());
        // Each file restored came through a temporary file beside it (target, temporary file).
        std::map<std::string, std::string> replaced;
        for (const std::string& line : run.LinesOf("OnReplaceFile")) {
            const std::vector<std::string> texts = HostEventTexts(line);
            ASSERT_EQ(texts.size(), 2u) << line;
            replaced[texts[1]] = texts[0];
        }
        size_t failing = 0;
        std::set<std::string> every;
        for (const TTreeFile& file : FFiles) {
            SCOPED_TRACE(file.Path);
            every.insert(file.Path);
            const std::string path = target + "/" + file.Path;
            struct stat status {};
            ASSERT_EQ(::lstat(path.c_str(), &status), 0);
            if (test.Fails(file)) {
                ++failing;
                EXPECT_EQ(replaced.count(path), 0u);
                EXPECT_EQ(status.st_mode & 07777, 0604u);
                EXPECT_EQ(status.st_mtime, 1500000000);
                EXPECT_EQ(ReadTextFile(path), localCopy(file));
            } else {
                struct stat original {};
                ASSERT_EQ(::lstat((FTree + file.Path).c_str(), &original), 0);
                EXPECT_EQ(status.st_mode & 07777, original.st_mode & 07777);
                EXPECT_EQ(status.st_mtime, original.st_mtime);
                EXPECT_TRUE(ReadTextFile(path) == file.Bytes) << "restored";
                ASSERT_EQ(replaced.count(path), 1u);
                EXPECT_EQ(replaced.at(path).rfind(path + kKsRestoreTempSuffix, 0), 0u) << replaced.at(path);
            }
        }
        EXPECT_EQ(run.LinesOf("OnRestoreFileFailed").size(), failing);
        EXPECT_EQ(FilesBelow(target), every) << "no temporary file left";
    }
}

// A file whose stored copy fails its hash check (a block's hash, or the plain file's alone) is
// reported as damaged in the store, not as a file locked on the client: the kernel tells the
// server so first, then sends the file error an older server files as it always did, and the
// server lists and counts the file once, under the damaged copies.
TEST_F(HostRestore, ADamagedStoredCopyIsReportedAsSuchNotAsALockedFile)
{
    ASSERT_TRUE(FSite->EditBackup(FBackup, [](TKsBackupStruct& Record) { Record.CompareCriteria = 0x5; }));
    const THostRun backup = Host("backup", FSite->Port(), {"--block-hash", "1"});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    const std::string damagedPath = "data/random.bin";
    const TTreeFile& damaged =
        *std::find_if(FFiles.begin(), FFiles.end(), [&](const TTreeFile& File) { return File.Path == damagedPath; });
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, damaged.Bytes.substr(100000, 64)));

    const struct {
        const char* Name;
        const char* BlockHash;
    } cases[] = {{"the blocks' hashes checked", "1"}, {"found by the file's hash alone", "0"}};
    int64_t previous = -1;
    int index = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string target = FFolder.File("damaged" + std::to_string(++index));
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Restore(target, relay.Port(), {"--block-hash", test.BlockHash});
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
        // Named by its path within the root, wherever the restore writes.
        const std::string& path = damagedPath;

        // The classes the kernel sent for the file, in their order.
        std::vector<std::string> classes;
        for (const TKsRelayQuery& query : relay.QueriesOf("NotifyClientEvent")) {
            const auto content = query.Properties.find("Content");
            if (content != query.Properties.end() &&
                (content->second == path || content->second == "\"" + path + "\"")) {
                classes.push_back(query.Properties.at("Class"));
            }
        }
        EXPECT_EQ(classes,
                  (std::vector<std::string>{std::to_string(ceStoredCopyDamaged), std::to_string(ceFileError)}));
        EXPECT_EQ(RelayClientEvents(relay, ceStoredCopyDamaged), std::vector<std::string>{path});

        TKsActionsHistoryStruct restore{};
        restore.ActionID = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == FBackup && action.ActionClass == 1 && action.ActionID > restore.ActionID) {
                restore = action;
            }
        }
        ASSERT_GT(+restore.ActionID, previous) << "the restore is in the history";
        previous = restore.ActionID;
        EXPECT_EQ(+restore.Erroneous, 1) << "one file, one error";
        const std::string report =
            FSite->OperationReport(restore.ActionID, FFolder.File("report" + std::to_string(index) + ".xml"));
        EXPECT_NE(
            report.find("<DamagedStoredFiles>\r\n        <File>" + path + "</File>\r\n      </DamagedStoredFiles>"),
            std::string::npos)
            << report;
        EXPECT_EQ(report.find("<LockedFiles>"), std::string::npos) << report;
        EXPECT_NE(report.find("<ErrorsFile>1</ErrorsFile>"), std::string::npos) << report;
        EXPECT_NE(report.find("GlobalSuccess=\"0\""), std::string::npos) << report;
    }
}

TEST_F(HostRestore, ChosenVersionsGoToAFileOrBelowAFolderAndAMissingOneIsReported)
{
    const THostRun backup = Host("backup", FSite->Port());
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    const auto stored = StoredVersions();
    ASSERT_EQ(stored.size(), FFiles.size());
    const auto id = [&](const std::string& Path) { return std::to_string(stored.at(Path).VersionID); };
    const std::string root = std::to_string(FRoot);
    const std::string single = FFolder.File("single/copy of b");
    const std::string folder = FFolder.File("several");
    // Version 2^32 + 5 does not exist; the host's slot takes 32 bits of it.
    const std::string missing = std::to_string((int64_t{1} << 32) + 5);

    const THostRun run =
        Host("manual", FSite->Port(),
             {"--manual", root + ":" + single + "::" + id("notes/b.txt"), "--manual",
              root + ":" + folder + ":notes:" + id("notes/deep/c.txt") + "," + id("bin/suid") + "," + missing});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(run.LinesOf("OnManualVersionAdded").size(), 3u);
    EXPECT_EQ(run.LinesOf("OnManualVersionMissing"),
              std::vector<std::string>{"OnManualVersionMissing " + std::to_string(FBackup) + " 5"});
    struct TCase {
        std::string Restored;
        std::string Original;
    };
    const TCase cases[] = {
        {single, "notes/b.txt"},
        {folder + "/deep/c.txt", "notes/deep/c.txt"}, // the part below the base path
        {folder + "/bin/suid", "bin/suid"},           // outside the base path: the whole path
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Restored);
        const size_t slash = test.Restored.rfind('/');
        const TKsFileVersionItem restored =
            KsLocalItem(test.Restored.substr(0, slash + 1), test.Restored.substr(slash + 1));
        const TKsFileVersionItem original = KsLocalItem(FTree, test.Original);
        // A manual restore always puts back owners and rights.
        EXPECT_EQ(restored.Rights, original.Rights);
        if (Root()) {
            EXPECT_EQ(restored.UID, original.UID);
            EXPECT_EQ(restored.GID, original.GID);
        }
        EXPECT_TRUE(SameSecond(restored.Modification, original.Modification));
        EXPECT_TRUE(ReadTextFile(test.Restored) == ReadTextFile(FTree + test.Original));
    }
    EXPECT_EQ(FilesBelow(folder), (std::set<std::string>{"deep/c.txt", "bin/suid"}));
}

TEST_F(HostRestore, ARestoreKilledInTheMiddleOfAFileLeavesNothingBehindOnceRestoredAgain)
{
    // Random bytes, which no module makes smaller: three of the server's blocks.
    const TTreeFile huge{"huge.dat", RandomBytes((25 << 20) + 3, 11), 0644, false};
    WriteTextFile(FTree + huge.Path, huge.Bytes);
    FFiles.push_back(huge);
    const THostRun backup = Host("backup", FSite->Port());
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    const std::string target = FFolder.File("restored");
    const auto isTemporary = [](const std::string& Path) { return Path.find(".~tmp") != std::string::npos; };
    const auto temporaryFiles = [&] {
        std::set<std::string> found;
        for (const std::string& path : FilesBelow(target)) {
            if (isTemporary(path)) {
                found.insert(path);
            }
        }
        return found;
    };
    fs::create_directories(target);
    WriteTextFile(target + "/huge.dat", "the local copy");

    // The server's answer stops flowing in the middle of the second block of the file; the
    // host is killed there, one block written.
    {
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Stall, "GetFile", TKsRelaySide::FromServer, 15 << 20);
        std::vector<std::string> options = KshostLogin(relay.Port(), FBackup);
        options.insert(options.end(), {"--op", "restore", "--overwrite", "--match", huge.Path, "--target",
                                       std::to_string(FRoot) + ":" + target});
        TKsHostProcess host(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        ASSERT_TRUE(
            WaitUntil([&] { return relay.FaultHit() && host.Count("OnBlockReceived") >= 1; }, std::chrono::minutes(5)))
            << "the first block never came";
        host.Signal(SIGKILL);
        const THostRun killed = host.Finish();
        EXPECT_NE(killed.ExitCode, 0);
        for (const std::string& line : killed.LinesOf("OnRestoreFileDone")) {
            EXPECT_NE(EventPath(line), huge.Path) << "killed before the file was whole";
        }
        relay.Resume();
    }
    EXPECT_EQ(ReadTextFile(target + "/huge.dat"), "the local copy");
    EXPECT_EQ(temporaryFiles(), std::set<std::string>{}) << "nothing named while the file was written";

    // What a kernel that named its temporary files from the start left, where the file
    // system had no unnamed file, goes when its file is restored; a file of the user's with a
    // name like it stays.
    fs::create_directories(target + "/notes");
    WriteTextFile(target + "/huge.dat.~tmp0a1b2c3d", "left by a killed restore");
    WriteTextFile(target + "/notes/b.txt.~tmp0a1b2c3d", "left by a killed restore");
    WriteTextFile(target + "/huge.dat.~tmpOURS", "the user's");
    const THostRun run = Restore(target, FSite->Port());
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(temporaryFiles(), std::set<std::string>{"huge.dat.~tmpOURS"});
    fs::remove(target + "/huge.dat.~tmpOURS");
    ExpectRestored(target, kEveryFile);
}
