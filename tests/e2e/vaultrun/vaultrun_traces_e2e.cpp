// vaultrun's trace lines against the real program: a committed backup and a closed session
// show their lines, as they are (no date), when the log threshold is the detail level, and
// none of them above it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ksProgramRun.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace {

constexpr uint32_t kSuccess = 0x80000000u;

// Each of Lines, whole, on a line of its own of Output, in that order.
void ExpectLinesInOrder(const std::string& Output, const std::vector<std::string>& Lines)
{
    std::vector<std::string> parts;
    for (const std::string& line : Lines) {
        EXPECT_NE(Output.find("\n" + line + "\n"), std::string::npos) << "not a line of its own: " << line;
        parts.push_back(line + "\n");
    }
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(Output, parts, missing)) << "missing or out of order: " << missing << "\n" << Output;
}

TEST(VaultrunTraces, CommitAndSessionRemovalShowAtTheDetailLevelOnly)
{
    struct TCase {
        int LogLevel; // the configuration's: 4 is the detail threshold (0), 3 the information one (1)
        bool Shown;
    };
    for (const TCase& test : {TCase{4, true}, TCase{3, false}}) {
        SCOPED_TRACE(test.LogLevel);
        TKsVaultrunConfig config;
        config.LogLevel = test.LogLevel;
        TKsVaultrunSite site(config);
        ASSERT_TRUE(site.Ready());
        const int64_t backup = site.CreateBackup("Traces");
        const int64_t root = site.AddRoot(backup, "/home/ann");
        // A backup that keeps its last three versions: the commit's clean-up of old versions runs.
        ASSERT_TRUE(site.EditBackup(backup, [](TKsBackupStruct& Backup) {
            Backup.Multiple = true;
            Backup.TTLTimes = 3;
        }));
        site.UploadFiles(backup, root, 2);

        TKsConnectionSettings settings = site.Settings();
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, -1, 0);
        int64_t session = -1;
        ASSERT_EQ(ksbOpenSession(&settings, login, &session), kSuccess);
        ASSERT_EQ(ksbCloseSession(settings, session), kSuccess);
        ksbGracefullyDisconnectSockets(settings, session);
        // Everything it wrote is in once it ended.
        ASSERT_GE(site.Server().Stop(), 0);

        const std::string output = site.Server().Output();
        const std::string commit = "debug(" + std::to_string(backup) + "): Commit: ";
        const std::vector<std::string> lines = {
            commit + "ClearExpiredTTLMinutes()/ClearExpiredTTLTimes()",
            commit + "WriteHistoryMakeStream()/WriteHistory()",
            commit + "FBackupStorageManager.InitCommitStreams()",
            commit + "DbDriver.Commit()",
            commit + "FBackupStorageManager.Commit()",
            commit + "FBackupStorageManager.CloseBackup()",
            "Session #" + std::to_string(session) +
                " closed by the server => set nil to context for corresponding context",
        };
        if (test.Shown) {
            ExpectLinesInOrder(output, lines);
        } else {
            for (const std::string& line : lines) {
                EXPECT_EQ(output.find(line), std::string::npos) << line << "\n" << output;
            }
            EXPECT_EQ(output.find("debug("), std::string::npos) << output;
        }
    }
}

} // namespace
