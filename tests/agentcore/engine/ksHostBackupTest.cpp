// Backups as a client program runs them: kshost (tests/support/kshost) runs the kernel against
// vaultrun on a real tree, through a recording relay that shows what the kernel asked of the
// server; what the server stored is read back over the protocol.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ksCoreEngine.h"
#include "ksFileTimes.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksMd5.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"
#include "ksScopedEnvironment.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

class HostBackup : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        fs::create_directories(FTree);
        FBackup = FSite->CreateBackup(::testing::UnitTest::GetInstance()->current_test_info()->name());
        FRoot = FSite->AddRoot(FBackup, FTree);
    }

    void Write(const std::string& RelativePath, const std::string& Bytes, mode_t Mode = 0644)
    {
        const fs::path path = FTree + RelativePath;
        fs::create_directories(path.parent_path());
        WriteTextFile(path.string(), Bytes);
        ASSERT_EQ(::chmod(path.c_str(), Mode), 0);
    }

    // A backup run of kshost reaching the server at Port.
    THostRun Backup(uint16_t Port)
    {
        return RunKshost({"--op", "backup", "--server", "127.0.0.1:" + std::to_string(Port), "--user",
                          TKsVaultrunSite::kUserLogin, "--password", TKsVaultrunSite::kUserPassword, "--backup-id",
                          std::to_string(FBackup)},
                         FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // A backup run of kshost reaching the server at Port; its exit code, its output in Output.
    int RunBackup(uint16_t Port, std::string& Output)
    {
        const THostRun run = Backup(Port);
        Output = run.Output;
        return run.ExitCode;
    }

    // A restore of the root into Folder through the server; kshost's exit code.
    int RunRestore(const std::string& Folder, std::string& Output)
    {
        std::vector<std::string> options = KshostLogin(FSite->Port(), FBackup);
        options.insert(options.end(), {"--op", "restore", "--target", std::to_string(FRoot) + ":" + Folder});
        const THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        Output = run.Output;
        return run.ExitCode;
    }

    // Sets the modification time of the file at RelativePath to Seconds (UTC), to the second.
    void SetModified(const std::string& RelativePath, time_t Seconds)
    {
        const timespec times[2] = {{0, UTIME_OMIT}, {Seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (FTree + RelativePath).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    std::map<std::string, TKsFileVersionItem> StoredVersions() { return StoredVersions(*FSite); }
    std::map<std::string, TKsFileVersionItem> StoredVersions(TKsVaultrunSite& Site)
    {
        TKsConnectionSettings settings = Site.Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, FBackup, 4);
        TKsOpenSessionResult session{};
        ksbOpenSessionEx(&session, &settings, request);
        EXPECT_EQ(session.Success, 1) << +session.ErrorCode;
        auto versions = KsStoredVersions(Site.Port(), session.SessionID, FBackup, FRoot);
        ksbCloseSession(settings, session.SessionID);
        ksbGracefullyDisconnectSockets(settings, session.SessionID);
        return versions;
    }

    // A file at RelativePath below the root (on a file system that writes back), changed three
    // times through a shared mapping between backups: the server holds what the file holds
    // after each. Each write after a run lands on a page the previous write left dirty unless
    // the run wrote it back: only then does it move the file's dates for the next run to see.
    void MappedWritesAreStored(const std::string& RelativePath)
    {
        // The server's storage apart, on a file system of memory: its commit writes back its
        // own file system, which would clean the tree's pages too if they shared one, as they
        // do not when client and server are two machines.
        if (!fs::is_directory("/dev/shm")) {
            GTEST_SKIP() << "no /dev/shm to keep the server's storage apart from the tree";
        }
        std::unique_ptr<TKsVaultrunSite> site;
        {
            const TKsScopedEnvironment apart("TMPDIR", "/dev/shm");
            site = std::make_unique<TKsVaultrunSite>();
        }
        ASSERT_TRUE(site->Ready());
        FBackup = site->CreateBackup("Mapped");
        FRoot = site->AddRoot(FBackup, FTree);
        constexpr size_t kSize = 8192;
        Write(RelativePath, std::string(kSize, 'A'));
        const std::string path = FTree + RelativePath;
        const int handle = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(handle, 0);
        // Written back before the first run, as a file long on disk is.
        ASSERT_EQ(::fsync(handle), 0);
        void* mapping = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
        ::close(handle);
        ASSERT_NE(mapping, MAP_FAILED);
        struct TUnmap {
            void* Mapping;
            ~TUnmap() { ::munmap(Mapping, kSize); }
        } unmap{mapping};
        char* bytes = static_cast<char*>(mapping);
        const auto storedHash = [&] { return StoredVersions(*site).at(RelativePath).FileHash; };
        const auto localHash = [&] { return Md5OfBuffer(bytes, kSize); };

        ASSERT_EQ(Backup(site->Port()).ExitCode, 0);
        EXPECT_EQ(storedHash(), localHash());
        for (const char* change : {"BBBBB", "BBBBBCCCCC", "BBBBBCCCCCDDDDD"}) {
            SCOPED_TRACE(change);
            std::memcpy(bytes, change, std::strlen(change));
            const THostRun run = Backup(site->Port());
            ASSERT_EQ(run.ExitCode, 0) << run.Output;
            EXPECT_EQ(storedHash(), localHash()) << "the server holds what the file holds";
        }
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

} // namespace

TEST_F(HostBackup, ATreeIsStoredWithItsPropertiesAndARescanSendsOnlyWhatChanged)
{
    const std::map<std::string, mode_t> files = {
        {"a.txt", 0644},    {"sub/b.txt", 0600}, {"sub/deeper/tool.sh", 0755}, {"sub/deeper/suid", 04755},
        {".profile", 0644}, {"empty", 0644},
    };
    for (const auto& [path, mode] : files) {
        Write(path, path == "empty" ? "" : "the content of " + path, mode);
    }
    ASSERT_EQ(::mkfifo((FTree + "pipe").c_str(), 0644), 0);
    fs::create_directory_symlink(FTree + "sub", FTree + "folder-link");
    fs::create_symlink(FTree + "a.txt", FTree + "file-link");

    {
        TKsRecordingRelay relay(FSite->Port());
        std::string output;
        EXPECT_EQ(RunBackup(relay.Port(), output), 0) << output;
        EXPECT_EQ(relay.QueriesOf("GetRootVersions").size(), 1u);
    }
    const auto stored = StoredVersions();
    // The backup does not include empty files (the console's default).
    EXPECT_EQ(stored.size(), files.size() - 1) << "neither the FIFO, the links nor the empty file";
    EXPECT_EQ(stored.count("empty"), 0u);
    for (const auto& [path, mode] : files) {
        SCOPED_TRACE(path);
        if (path == "empty") {
            continue;
        }
        ASSERT_EQ(stored.count(path), 1u);
        const TKsFileVersionItem local = KsLocalItem(FTree, path);
        const TKsFileVersionItem& version = stored.at(path);
        EXPECT_EQ(version.Size, local.Size);
        EXPECT_EQ(version.Rights, static_cast<uint32_t>(mode));
        EXPECT_EQ(version.UID, local.UID);
        EXPECT_EQ(version.GID, local.GID);
        EXPECT_TRUE(SameSecond(version.Modification, local.Modification));
    }

    struct TCase {
        const char* Name;
        std::function<void()> Change;
        size_t PutFiles;
        size_t SetProperties;
    };
    const TCase cases[] = {
        {"nothing changed", [] {}, 0, 0},
        {"one chmod", [&] { ASSERT_EQ(::chmod((FTree + "a.txt").c_str(), 0640), 0); }, 0, 1},
        {"one rewrite",
         [&] {
             Write("sub/b.txt", "rewritten, and longer than before", 0600);
             const auto later = fs::last_write_time(FTree + "sub/b.txt") + std::chrono::seconds(10);
             fs::last_write_time(FTree + "sub/b.txt", later);
         },
         1, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        test.Change();
        TKsRecordingRelay relay(FSite->Port());
        std::string output;
        EXPECT_EQ(RunBackup(relay.Port(), output), 0) << output;
        const TClientTraffic traffic = TrafficOf(relay);
        EXPECT_EQ(traffic.QueriesOf("PutFile").size(), test.PutFiles);
        EXPECT_EQ(traffic.QueriesOf("SetProperties").size(), test.SetProperties);
    }
    const auto after = StoredVersions();
    EXPECT_EQ(after.at("a.txt").Rights, 0640u);
    EXPECT_EQ(after.at("sub/b.txt").Size, 33);
}

TEST_F(HostBackup, EveryChangeOfContentIsStoredEvenWithinTheSecondAndAChangeOfPropertiesGoesAlone)
{
    // Every file's modification time is this second of the past, which the changes keep (the
    // same second as the stored version's) or set back: only the content tells.
    constexpr time_t kModified = 1650000000;
    struct TCase {
        const char* Path;
        std::function<void()> Change; // empty: left as it is
        bool Content;                 // the change is one of content
    };
    const auto rewrite = [&](const std::string& Path, const std::string& Bytes, time_t Seconds) {
        Write(Path, Bytes);
        SetModified(Path, Seconds);
    };
    const TCase cases[] = {
        {"same-second-same-size", [&] { rewrite("same-second-same-size", std::string(100, 'b'), kModified); }, true},
        {"same-second-other-size", [&] { rewrite("same-second-other-size", std::string(200, 'b'), kModified); }, true},
        {"date-set-back", [&] { rewrite("date-set-back", std::string(100, 'b'), kModified - 3600); }, true},
        {"truncated-and-rewritten",
         [&] {
             const std::string path = FTree + "truncated-and-rewritten";
             ASSERT_EQ(::truncate(path.c_str(), 0), 0);
             rewrite("truncated-and-rewritten", std::string(100, 'b'), kModified);
         },
         true},
        {"renamed-over",
         [&] {
             rewrite("renamed-over.new", std::string(100, 'b'), kModified);
             fs::rename(FTree + "renamed-over.new", FTree + "renamed-over");
         },
         true},
        {"mode-changed", [&] { ASSERT_EQ(::chmod((FTree + "mode-changed").c_str(), 0600), 0); }, false},
        {"untouched", {}, false},
    };
    for (const TCase& test : cases) {
        Write(test.Path, std::string(100, 'a'));
        SetModified(test.Path, kModified);
    }
    std::string output;
    ASSERT_EQ(RunBackup(FSite->Port(), output), 0) << output;
    const auto first = StoredVersions();
    for (const TCase& test : cases) {
        ASSERT_EQ(first.count(test.Path), 1u) << test.Path;
        EXPECT_EQ(first.at(test.Path).FileHash, Md5OfBuffer(std::string(100, 'a').data(), 100))
            << test.Path << ": content is stored with its hash";
    }

    for (const TCase& test : cases) {
        if (test.Change) {
            test.Change();
        }
    }
    TKsRecordingRelay relay(FSite->Port());
    ASSERT_EQ(RunBackup(relay.Port(), output), 0) << output;
    const TClientTraffic traffic = TrafficOf(relay);
    std::set<std::string> sent;
    for (const TSentFile& file : traffic.Files) {
        sent.insert(file.Path());
    }
    std::set<std::string> updated;
    for (const TKsRelayQuery& query : traffic.QueriesOf("SetProperties")) {
        updated.insert(query.Properties.count("RelativePath") ? query.Properties.at("RelativePath") : "");
    }
    const auto second = StoredVersions();
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Path);
        EXPECT_EQ(sent.count(test.Path), test.Content ? 1u : 0u) << "sent with its content";
        EXPECT_EQ(updated.count(test.Path), std::string(test.Path) == "mode-changed" ? 1u : 0u)
            << "a properties update, which stands for the stored content";
        EXPECT_EQ(second.at(test.Path).Size, static_cast<int64_t>(fs::file_size(FTree + test.Path)));
    }
    EXPECT_EQ(second.at("mode-changed").Rights, 0600u);

    const std::string target = FFolder.File("restored");
    ASSERT_EQ(RunRestore(target, output), 0) << output;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Path);
        EXPECT_TRUE(ReadTextFile(target + "/" + test.Path) == ReadTextFile(FTree + test.Path)) << "restored whole";
    }
    EXPECT_EQ(KsLocalItem(target + "/", "mode-changed").Rights, 0600u);

    // Nothing changed since: a third run sends nothing, and the files that were just read again
    // are read again at most, never sent.
    TKsRecordingRelay quiet(FSite->Port());
    ASSERT_EQ(RunBackup(quiet.Port(), output), 0) << output;
    const TClientTraffic none = TrafficOf(quiet);
    EXPECT_TRUE(none.Files.empty());
    EXPECT_TRUE(none.QueriesOf("SetProperties").empty());
}

TEST_F(HostBackup, AFirstRunStoresTheFilesPropertiesWhateverPlatformTheRecordNames)
{
    Write("a.txt", "a", 0640);
    Write("tools/run.sh", "#!/bin/sh\n", 0755);
    for (const uint8_t platform : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(platform));
        FBackup = FSite->CreateBackup("first run on platform " + std::to_string(platform), platform);
        FRoot = FSite->AddRoot(FBackup, FTree);
        std::string output;
        ASSERT_EQ(RunBackup(FSite->Port(), output), 0) << output;
        const auto stored = StoredVersions();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored.at("a.txt").Rights, 0640u);
        EXPECT_EQ(stored.at("tools/run.sh").Rights, 0755u);
        EXPECT_EQ(stored.at("a.txt").UID, static_cast<uint32_t>(::getuid()));
        EXPECT_TRUE(SameSecond(stored.at("a.txt").Modification, KsLocalItem(FTree, "a.txt").Modification));

        // Nothing changed: nothing goes, not even properties.
        TKsRecordingRelay relay(FSite->Port());
        ASSERT_EQ(RunBackup(relay.Port(), output), 0) << output;
        const TClientTraffic traffic = TrafficOf(relay);
        EXPECT_TRUE(traffic.Files.empty());
        EXPECT_TRUE(traffic.QueriesOf("SetProperties").empty());
    }
}

TEST_F(HostBackup, FilesWhoseNamesDifferOnlyInCaseAreStoredApartInAUnixBackupAlone)
{
    const std::map<std::string, std::string> files = {
        {"Case.txt", "upper"}, {"case.txt", "lower, and longer"}, {"DIR/a", "in DIR"}, {"dir/a", "in dir, longer"}};
    for (const auto& [path, bytes] : files) {
        Write(path, bytes);
    }
    struct TCase {
        const char* Name;
        uint8_t Platform;
        bool Ran; // the backup ran before (so it is of the platform its record names)
        size_t Stored;
    };
    const TCase cases[] = {
        {"a first run (Unix)", 1, false, 4},
        {"Unix", 2, true, 4},
        {"Windows", 1, true, 2},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        FBackup = FSite->CreateBackup(std::string("case twins, ") + test.Name, test.Platform);
        FRoot = FSite->AddRoot(FBackup, FTree);
        if (test.Ran) {
            TKsBackupStruct record{};
            ASSERT_TRUE(FSite->BackupInformation(FBackup, record));
            record.StorageOptions &= ~kStorageOptionNeverRun;
            int64_t id = FBackup;
            ASSERT_EQ(ksbUpdateBackupSettings(FSite->Settings(), FSite->Session(), &record, -1, 0, &id), 0x80000000u);
        }
        const THostRun run = Backup(FSite->Port());
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(run.LinesOf("OnFileError").size(), files.size() - test.Stored) << run.Output;
        const auto stored = StoredVersions();
        EXPECT_EQ(stored.size(), test.Stored);
        for (const auto& [path, version] : stored) {
            SCOPED_TRACE(path);
            ASSERT_EQ(files.count(path), 1u);
            EXPECT_EQ(version.Size, static_cast<int64_t>(files.at(path).size())) << "stored with its own bytes";
        }

        const std::string target = FFolder.File(std::string("restored ") + test.Name);
        std::string output;
        ASSERT_EQ(RunRestore(target, output), 0) << output;
        size_t restored = 0;
        for (const auto& [path, bytes] : files) {
            if (fs::exists(target + "/" + path)) {
                ++restored;
                EXPECT_EQ(ReadTextFile(target + "/" + path), bytes) << path;
            }
        }
        EXPECT_EQ(restored, test.Stored);

        // Each file finds its own version again: nothing is sent twice.
        TKsRecordingRelay relay(FSite->Port());
        const THostRun again = Backup(relay.Port());
        ASSERT_EQ(again.ExitCode, 0) << again.Output;
        EXPECT_EQ(TrafficOf(relay).Files.size(), test.Ran && test.Platform == 1 ? 2u : 0u)
            << "a Windows backup becomes a Unix one after a run of this client, and stores the other twins then";
        EXPECT_EQ(StoredVersions().size(), files.size());
    }
}

TEST_F(HostBackup, TheHostIsToldWhyAFileIsNotBackedUp)
{
    // A name the line protocol cannot carry: a failed file, with its reason.
    Write("kept.txt", "kept");
    Write("tab\tname", "tab");
    Write("line\nfeed", "line feed");
    {
        const THostRun run = Backup(FSite->Port());
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        std::set<std::string> told;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            told.insert(HostEventTexts(line).at(0));
        }
        const std::string reason = "name holding a tab, a carriage return or a line feed, which cannot be stored";
        EXPECT_EQ(told, (std::set<std::string>{"\"" + FTree + "line\nfeed\" not backed up: " + reason,
                                               "\"" + FTree + "tab\tname\" not backed up: " + reason}));
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "2");
        EXPECT_EQ(StoredVersions().size(), 1u);
    }

    // A file whose reads fail: the attribute a loopback interface has no value for is a
    // regular file of 4096 bytes whose read the system refuses.
    std::error_code error;
    const std::string refused = fs::canonical("/sys/class/net/lo/speed", error).string();
    const int handle = error ? -1 : ::open(refused.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    const bool fails = handle >= 0 && ::pread(handle, &byte, 1, 0) < 0;
    const int readError = errno;
    if (handle >= 0) {
        ::close(handle);
    }
    if (!fails) {
        GTEST_SKIP() << "no file here whose read fails: /sys/class/net/lo/speed reads";
    }
    FBackup = FSite->CreateBackup("Unreadable");
    FRoot = FSite->AddRoot(FBackup, refused, true);
    const THostRun run = Backup(FSite->Port());
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    const std::vector<std::string> told = run.LinesOf("OnFileError");
    ASSERT_EQ(told.size(), 1u) << run.Output;
    EXPECT_EQ(HostEventTexts(told[0]).at(0),
              "\"" + refused + "\" not backed up: block 0 could not be read: " + std::strerror(readError));
    EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "1");
    EXPECT_TRUE(StoredVersions().empty());
}

TEST_F(HostBackup, AWriteThroughASharedMappingIsStoredByTheNextRun)
{
    // A file system that writes back is needed: tmpfs never cleans a page, and a write through
    // a mapping there moves no date after the first.
    struct statfs system {};
    ASSERT_EQ(::statfs(FTree.c_str(), &system), 0);
    if (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC) {
        GTEST_SKIP() << FTree << " is on a file system that writes nothing back (tmpfs, ramfs)";
    }
    MappedWritesAreStored("mapped.bin");
}

// The same below another file system mounted inside the root: an ext4 image on a loop device,
// which only root may mount.
TEST_F(HostBackup, AWriteThroughASharedMappingBelowAMountedFileSystemIsStoredByTheNextRun)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system image needs root";
    }
    const std::string image = FFolder.File("disk.img");
    const std::string mountPoint = FTree + "disk";
    fs::create_directories(mountPoint);
    {
        std::ofstream(image, std::ios::binary).close();
    }
    fs::resize_file(image, 8 << 20);
    const auto quiet = [](const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); };
    if (quiet("PATH=\"$PATH:/sbin:/usr/sbin\" mkfs.ext4 -q -F '" + image + "'") != 0) {
        GTEST_SKIP() << "no mkfs.ext4 to make the image";
    }
    if (quiet("mount -o loop '" + image + "' '" + mountPoint + "'") != 0) {
        GTEST_SKIP() << "mounting the image on a loop device was refused here";
    }
    struct TUnmount {
        std::string Point;
        ~TUnmount() { std::system(("umount -l '" + Point + "' >/dev/null 2>&1").c_str()); }
    } unmount{mountPoint};
    struct stat tree {};
    struct stat disk {};
    ASSERT_EQ(::stat(FTree.c_str(), &tree), 0);
    ASSERT_EQ(::stat(mountPoint.c_str(), &disk), 0);
    ASSERT_NE(tree.st_dev, disk.st_dev) << "the image is mounted";
    MappedWritesAreStored("disk/mapped.bin");
}

TEST_F(HostBackup, AChangeMadeWhileTheClockRepeatsItselfIsStoredAndWhatWasStoredStaysListed)
{
    // A zone of its own for the test's programs, vaultrun and kshost alike: summer time is
    // 40 seconds ahead of UTC and ends, the clock going back those 40 seconds, at End. The
    // clock reads the same in both passes of [End, End + 40) UTC.
    constexpr int64_t kShift = 40;
    const int64_t begun = std::time(nullptr);
    const int64_t end = begun + 30;
    const time_t endReading = static_cast<time_t>(end + kShift);
    std::tm endLocal{};
    ::gmtime_r(&endReading, &endLocal);
    if (endLocal.tm_yday == 0) {
        GTEST_SKIP() << "summer time cannot end on the first day of the year it began";
    }
    const std::string zone = Format("TST0TDT-0:00:%d,0/0,%d/%d:%02d:%02d", static_cast<int>(kShift), endLocal.tm_yday,
                                    endLocal.tm_hour, endLocal.tm_min, endLocal.tm_sec);
    // The process's own zone too, and the one it had back afterwards.
    struct TZone {
        std::optional<TKsScopedEnvironment> Variable;
        explicit TZone(const std::string& Rule)
        {
            Variable.emplace("TZ", Rule);
            ::tzset();
        }
        ~TZone()
        {
            Variable.reset();
            ::tzset();
        }
    };
    TZone inZone(zone);
    ASSERT_EQ(FileTimeToLocalSeconds(end - 1), end - 1 + kShift) << zone;
    ASSERT_EQ(FileTimeToLocalSeconds(end), end) << zone;

    TKsVaultrunSite site;
    ASSERT_TRUE(site.Ready());
    const int64_t backup = site.CreateBackup("Repeated");
    const int64_t root = site.AddRoot(backup, FTree);
    const auto options = [&](const std::string& Operation, std::vector<std::string> More) {
        std::vector<std::string> all = KshostLogin(site.Port(), backup);
        all.insert(all.end(), {"--op", Operation});
        all.insert(all.end(), More.begin(), More.end());
        return all;
    };
    const auto backupRun = [&] { return RunKshost(options("backup", {}), FFolder.Path(), ConfigHome(), RuntimeDir()); };
    const auto restoreRun = [&](const std::string& Target) {
        return RunKshost(options("restore", {"--target", std::to_string(root) + ":" + Target}), FFolder.Path(),
                         ConfigHome(), RuntimeDir());
    };
    const auto stored = [&] {
        TKsConnectionSettings settings = site.Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, backup, 4);
        TKsOpenSessionResult session{};
        ksbOpenSessionEx(&session, &settings, request);
        EXPECT_EQ(session.Success, 1) << +session.ErrorCode;
        auto versions = KsStoredVersions(site.Port(), session.SessionID, backup, root);
        ksbCloseSession(settings, session.SessionID);
        ksbGracefullyDisconnectSockets(settings, session.SessionID);
        return versions;
    };
    const auto now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    const auto waitFor = [&](int64_t Instant) {
        ASSERT_TRUE(WaitUntil([&] { return now() >= Instant; }, std::chrono::minutes(2)));
    };

    // The file keeps one modification time, long past, whatever its bytes.
    constexpr time_t kModified = 1650000000;
    Write("kept-date.txt", "AAAA");
    SetModified("kept-date.txt", kModified);
    // Run N: its start read in the first pass, late in it.
    waitFor(end - 15);
    const int64_t launched = now();
    {
        TKsHostProcess host(options("backup", {}), FFolder.Path(), ConfigHome(), RuntimeDir());
        ASSERT_TRUE(WaitUntil([&] { return host.Count("OnRootStart") >= 1; }, std::chrono::minutes(2)));
        const bool firstPass = now() < end;
        const THostRun run = host.Finish();
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        if (!firstPass) {
            GTEST_SKIP() << "the machine is too slow: the run began after the clock went back";
        }
    }
    // The file rewritten in the second pass, its size and modification time kept: the clock then
    // reads earlier than it did when run N began.
    waitFor(end);
    Write("kept-date.txt", "BBBB");
    SetModified("kept-date.txt", kModified);
    if (now() >= launched + kShift) {
        GTEST_SKIP() << "the machine is too slow: the second pass was over before the file was rewritten";
    }
    // While the clock repeats itself, a restore gives what run N stored.
    {
        const std::string target = FFolder.File("during");
        const THostRun run = restoreRun(target);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(ReadTextFile(target + "/kept-date.txt"), "AAAA");
    }

    // Run N+1, once the clock is past every reading it showed: the change is stored.
    waitFor(end + kShift + 1);
    {
        const THostRun run = backupRun();
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Unchanged"), "0");
    }
    const auto versions = stored();
    ASSERT_EQ(versions.count("kept-date.txt"), 1u);
    EXPECT_EQ(versions.at("kept-date.txt").FileHash, Md5OfBuffer("BBBB", 4));
    const std::string target = FFolder.File("after");
    const THostRun run = restoreRun(target);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(ReadTextFile(target + "/kept-date.txt"), "BBBB");
}
