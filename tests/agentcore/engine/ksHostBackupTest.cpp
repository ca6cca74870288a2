// Backups as a client program runs them: kshost (tests/support/kshost) runs the kernel against
// vaultrun on a real tree, through a recording relay that shows what the kernel asked of the
// server; what the server stored is read back over the protocol.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"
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

    // A backup run of kshost reaching the server at Port; its exit code, its output in Output.
    int RunBackup(uint16_t Port, std::string& Output)
    {
        const THostRun run = RunKshost({"--op", "backup", "--server", "127.0.0.1:" + std::to_string(Port), "--user",
                                        TKsVaultrunSite::kUserLogin, "--password", TKsVaultrunSite::kUserPassword,
                                        "--backup-id", std::to_string(FBackup)},
                                       FFolder.Path(), ConfigHome(), RuntimeDir());
        Output = run.Output;
        return run.ExitCode;
    }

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
