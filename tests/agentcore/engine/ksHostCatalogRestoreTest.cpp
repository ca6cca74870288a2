// The catalog restored from an earlier catalog backup (catalogtool -backup, then -restore with
// the server stopped) no longer names the files stored after that backup, though they are still
// in the storage: the next run, as a client program (kshost) makes it against vaultrun, numbers
// its stored files above them and writes over none, the server's log says so, a restore gives
// the files of that run back, and storeaudit lists the files no version names.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksProgramRun.h"
#include "ksText.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

size_t CountOf(const std::string& Text, const std::string& Part)
{
    size_t count = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) {
        ++count;
    }
    return count;
}

class HostCatalogRestore : public KernelTest {
protected:
    void SetUp() override
    {
        FSite = std::make_unique<TKsVaultrunSite>();
        ASSERT_TRUE(FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        fs::create_directories(FTree);
        FBackup = FSite->CreateBackup("restored catalog");
        FRoot = FSite->AddRoot(FBackup, FTree);
    }

    THostRun Host(const std::vector<std::string>& More)
    {
        std::vector<std::string> options = KshostLogin(FSite->Port(), FBackup);
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // A maintenance tool run in the server's home; its exit code, its output in Output.
    int Tool(const std::string& Program, const std::vector<std::string>& Arguments, std::string& Output)
    {
        std::vector<std::string> all{Program};
        all.insert(all.end(), Arguments.begin(), Arguments.end());
        TKsProgramRun run(all, FSite->Server().Home());
        run.CloseInput();
        int code = -1;
        EXPECT_TRUE(run.WaitExit(code, std::chrono::seconds(120)));
        Output = run.Output();
        return code;
    }

    // Every stored file of the backup's folder and its bytes.
    std::map<std::string, std::string> StoredFiles() const
    {
        std::map<std::string, std::string> files;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(FSite->StoragePath())) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.size() > 5 && name[0] == 'S' &&
                name.compare(name.size() - 5, 5, ".part") == 0) {
                files[entry.path().string()] = ReadTextFile(entry.path().string());
            }
        }
        return files;
    }

    std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

} // namespace

TEST_F(HostCatalogRestore, FilesStoredAfterTheCatalogBackupAreNotWrittenOver)
{
    WriteTextFile(FTree + "a.txt", "stored before the catalog backup");
    {
        const THostRun run = Host({"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    const std::string catalogBackup = FFolder.File("catalog.fbk");
    std::string output;
    ASSERT_EQ(Tool(KS_CATALOGTOOL_PATH, {"-backup:" + catalogBackup}, output), 0) << output;

    // Stored after the catalog backup: only the storage keeps them once it is restored.
    WriteTextFile(FTree + "b.txt", "b as stored after the catalog backup");
    WriteTextFile(FTree + "c.txt", "c as stored after the catalog backup");
    {
        const THostRun run = Host({"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    const std::map<std::string, std::string> before = StoredFiles();
    ASSERT_EQ(before.size(), 3u);

    ASSERT_EQ(FSite->Server().Stop(), 0);
    ASSERT_EQ(Tool(KS_CATALOGTOOL_PATH, {"-restore", "-source:" + catalogBackup}, output), 0) << output;
    ASSERT_TRUE(FSite->Server().Start());

    // The restored catalog knows a.txt alone: b.txt and c.txt are stored as new files.
    WriteTextFile(FTree + "b.txt", "b as changed after the catalog restore");
    WriteTextFile(FTree + "d.txt", "d, new after the catalog restore");
    {
        const THostRun run = Host({"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    const std::map<std::string, std::string> after = StoredFiles();
    for (const auto& [path, bytes] : before) {
        ASSERT_EQ(after.count(path), 1u) << path;
        EXPECT_EQ(after.at(path), bytes) << path;
    }
    EXPECT_EQ(after.size(), before.size() + 3);
    EXPECT_NE(FSite->Server().Output().find("new stored files are numbered above them."), std::string::npos)
        << FSite->Server().Output();

    const std::string target = FFolder.File("restored");
    const THostRun restore = Host({"--op", "restore", "--target", std::to_string(FRoot) + ":" + target});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
        EXPECT_EQ(ReadTextFile(target + "/" + name), ReadTextFile(FTree + name)) << name;
    }

    // The two files of the run the restored catalog forgot are named by no version.
    const int code = Tool(KS_STOREAUDIT_PATH, {"-global-check"}, output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(CountOf(output, "is named by no version of the catalog."), 2u) << output;
    EXPECT_NE(output.find("Unnamed files: 2 stored file(s) named by no version"), std::string::npos) << output;
}
