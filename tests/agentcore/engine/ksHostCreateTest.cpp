// A first backup made from the shell, as the README leads a newcomer through it: kshost makes
// the backup of its user against vaultrun ("--op create"), then backs it up and restores it by
// the ids it printed; a restore whose pattern matches no file says so. A command line that
// cannot make what it asks makes nothing, and a refusal of the server is told with its reason.

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksScopedEnvironment.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

class HostCreate : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // kshost run with Options as the site's user, against the site's server.
    THostRun Host(const std::vector<std::string>& Options, const std::string& Password = TKsVaultrunSite::kUserPassword)
    {
        std::vector<std::string> options = {"--server",   "127.0.0.1:" + std::to_string(FSite->Port()),
                                            "--user",     TKsVaultrunSite::kUserLogin,
                                            "--password", Password};
        options.insert(options.end(), Options.begin(), Options.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

// The ids "--op create" printed: "BackupID <id>", then "RootID <id> <folder>" per root.
struct TCreated {
    int64_t BackupID = -1;
    std::map<std::string, int64_t> Roots; // by folder
};

TCreated ParseCreated(const std::string& Output)
{
    TCreated created;
    std::istringstream lines(Output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        int64_t id = -1;
        words >> key >> id;
        if (key == "BackupID") {
            created.BackupID = id;
        } else if (key == "RootID") {
            std::string folder;
            std::getline(words >> std::ws, folder);
            created.Roots[folder] = id;
        }
    }
    return created;
}

} // namespace

TEST_F(HostCreate, TheBackupMadeFromTheShellBacksUpAndRestoresByItsPrintedIds)
{
    const std::string documents = FFolder.File("documents");
    const std::string projects = FFolder.File("projects");
    fs::create_directories(documents + "/letters");
    fs::create_directories(projects);
    WriteTextFile(documents + "/letters/to anne.txt", "Dear Anne,\n");
    WriteTextFile(documents + "/notes.txt", std::string(50000, 'n'));
    WriteTextFile(projects + "/plan.txt", "the plan\n");

    const THostRun made =
        Host({"--op", "create", "--name", "Documents", "--root", documents, "--root", projects, "--multiple", "1",
              "--keep-versions", "3", "--report-options", "1", "--compress", "deflate", "--encrypt", "rijndael"});
    ASSERT_EQ(made.ExitCode, 0) << made.Output << made.ErrorOutput;
    const TCreated created = ParseCreated(made.Output);
    ASSERT_GT(created.BackupID, 0) << made.Output;
    ASSERT_EQ(created.Roots.size(), 2u) << made.Output;
    EXPECT_TRUE(made.Output.starts_with("BackupID " + std::to_string(created.BackupID) + "\n")) << made.Output;

    // The user's own backup, with the record the command line asked for.
    const std::vector<int64_t> owned = FSite->BackupIDs();
    EXPECT_NE(std::find(owned.begin(), owned.end(), created.BackupID), owned.end());
    TKsBackupStruct record{};
    ASSERT_TRUE(FSite->BackupInformation(created.BackupID, record));
    EXPECT_EQ(std::string(record.Name), "Documents");
    EXPECT_TRUE(+record.Multiple);
    EXPECT_FALSE(+record.Mirror);
    EXPECT_EQ(+record.TTLTimes, 3u);
    EXPECT_EQ(+record.TTLMinutes, 0u);
    EXPECT_EQ(+record.ReportOptions, 1u);

    // The README's next steps, with the printed ids.
    const std::vector<std::string> login = {"--passphrase", "first day", "--backup-id",
                                            std::to_string(created.BackupID)};
    std::vector<std::string> backup = {"--op", "backup"};
    backup.insert(backup.end(), login.begin(), login.end());
    const THostRun backedUp = Host(backup);
    ASSERT_EQ(backedUp.ExitCode, 0) << backedUp.Output << backedUp.ErrorOutput;
    EXPECT_EQ(backedUp.LinesOf("OnFileDone").size(), 3u);

    const std::string restored = FFolder.File("restored");
    std::vector<std::string> restore = {"--op", "restore", "--target",
                                        std::to_string(created.Roots.at(documents)) + ":" + restored};
    restore.insert(restore.end(), login.begin(), login.end());
    const THostRun back = Host(restore);
    ASSERT_EQ(back.ExitCode, 0) << back.Output << back.ErrorOutput;
    EXPECT_EQ(ReadTextFile(restored + "/letters/to anne.txt"), "Dear Anne,\n");
    EXPECT_EQ(ReadTextFile(restored + "/notes.txt"), std::string(50000, 'n'));
    EXPECT_EQ(back.Output.find("no file matched"), std::string::npos) << back.Output;

    // A pattern without a wildcard names a whole path below the root: it matches no file
    // deeper down, and the run says so, although the other root went back to its own folder;
    // with a wildcard it finds the file in its folder.
    const std::string only = FFolder.File("only");
    std::vector<std::string> nothing = {"--op",     "restore",
                                        "--target", std::to_string(created.Roots.at(documents)) + ":" + only,
                                        "--match",  "to anne.txt"};
    nothing.insert(nothing.end(), login.begin(), login.end());
    const THostRun none = Host(nothing);
    EXPECT_EQ(none.ExitCode, 0) << none.Output << none.ErrorOutput;
    EXPECT_NE(none.Output.find("kshost: no file matched --match \"to anne.txt\": nothing was restored"),
              std::string::npos)
        << none.Output;
    EXPECT_FALSE(fs::exists(only + "/letters/to anne.txt"));
    nothing[nothing.size() - login.size() - 1] = "*to anne.txt";
    const THostRun one = Host(nothing);
    EXPECT_EQ(one.ExitCode, 0) << one.Output << one.ErrorOutput;
    EXPECT_EQ(one.Output.find("no file matched"), std::string::npos) << one.Output;
    EXPECT_EQ(ReadTextFile(only + "/letters/to anne.txt"), "Dear Anne,\n");
    EXPECT_FALSE(fs::exists(only + "/notes.txt"));
}

TEST_F(HostCreate, ACommandLineThatCannotBeMadeMakesNothingAndARefusalSaysWhy)
{
    const std::string folder = FFolder.File("data");
    fs::create_directories(folder);
    const std::vector<int64_t> before = FSite->BackupIDs();
    const struct {
        std::vector<std::string> Options;
        const char* Problem;
    } cases[] = {
        {{"--op", "create", "--name", "No root"}, "at least one --root FOLDER"},
        {{"--op", "create", "--root", folder}, "create needs --name"},
        {{"--op", "create", "--name", "Relative", "--root", "data"}, "a root is an absolute path"},
        {{"--op", "create", "--name", "Both", "--root", folder, "--keep-versions", "2", "--keep-minutes", "600"},
         "exclude each other"},
        {{"--op", "create", "--name", "Zip", "--root", folder, "--compress", "zip"},
         "unknown compression module zip (deflate, fastdeflate, maxdeflate)"},
        {{"--op", "create", "--name", "Mirror", "--root", folder, "--mirror", "yes"}, "--mirror takes 0 or 1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Problem);
        const THostRun run = Host(test.Options);
        EXPECT_EQ(run.ExitCode, 64);
        EXPECT_NE(run.ErrorOutput.find(test.Problem), std::string::npos) << run.ErrorOutput;
        EXPECT_EQ(run.Output.find("BackupID"), std::string::npos) << run.Output;
    }

    // The password from the environment instead of the command line.
    {
        TKsScopedEnvironment password("KSHOST_PASSWORD", TKsVaultrunSite::kUserPassword);
        std::vector<std::string> options = {"--server", "127.0.0.1:" + std::to_string(FSite->Port()),
                                            "--user",   TKsVaultrunSite::kUserLogin,
                                            "--op",     "create",
                                            "--name",   "From the shell",
                                            "--root",   folder};
        const THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        EXPECT_EQ(run.ExitCode, 0) << run.Output << run.ErrorOutput;
        const int64_t made = ParseCreated(run.Output).BackupID;
        ASSERT_GT(made, 0) << run.Output;
        TKsBackupStruct record{};
        ASSERT_TRUE(FSite->BackupInformation(made, record));
        EXPECT_EQ(std::string(record.Name), "From the shell");
        TKsConnectionSettings settings = FSite->Settings();
        EXPECT_EQ(ksbDeleteBackup(settings, made, FSite->Session()), 0x80000000u);
    }

    // The server's refusal, with its reason and code.
    const THostRun refused = Host({"--op", "create", "--name", "Refused", "--root", folder}, "not the password");
    EXPECT_EQ(refused.ExitCode, 2);
    EXPECT_NE(refused.ErrorOutput.find("kshost: the login of ann@corp was refused: "), std::string::npos)
        << refused.ErrorOutput;
    EXPECT_NE(refused.ErrorOutput.find("(52"), std::string::npos) << refused.ErrorOutput;

    EXPECT_EQ(FSite->BackupIDs(), before);
}
