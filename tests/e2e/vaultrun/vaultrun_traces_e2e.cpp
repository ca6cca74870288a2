// vaultrun's trace lines against the real program: a committed backup and a closed session
// show their lines, as they are (no date), at the debug threshold only; the closed session is
// named by its digest, as the log names it, never by its id.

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

// The digest a line "<login:digest> ..." of Output gives Login's session, "" when none does.
std::string DigestInLog(const std::string& Output, const std::string& Login)
{
    const std::string mark = "<" + Login + ":";
    const size_t at = Output.find(mark);
    return at == std::string::npos ? std::string() : Output.substr(at + mark.size(), 8);
}

TEST(VaultrunTraces, CommitAndSessionRemovalShowOnlyAtTheDebugThreshold)
{
    struct TCase {
        int LogLevel; // the configuration's: 4 is the detail threshold (0), 2 the warning one (2)
        bool LogShown; // the session's log lines, and the trace lines, on the console
    };
    for (const TCase& test : {TCase{4, true}, TCase{2, false}}) {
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
        const std::string removal = " closed by the server => set nil to context for corresponding context\n";
        if (!test.LogShown) {
            EXPECT_EQ(output.find("debug("), std::string::npos) << output;
            EXPECT_EQ(output.find(removal), std::string::npos) << output;
            EXPECT_EQ(output.find("TKsBackupServer."), std::string::npos) << output;
            continue;
        }
        const std::string commit = "debug(" + std::to_string(backup) + "): Commit: ";
        ExpectLinesInOrder(output, {
                                       commit + "ClearExpiredTTLMinutes()/ClearExpiredTTLTimes()",
                                       commit + "WriteHistoryMakeStream()/WriteHistory()",
                                       commit + "FBackupStorageManager.InitCommitStreams()",
                                       commit + "DbDriver.Commit()",
                                       commit + "FBackupStorageManager.Commit()",
                                       commit + "FBackupStorageManager.CloseBackup()",
                                   });
        EXPECT_EQ(output.find("Session #" + std::to_string(session) + removal), std::string::npos) << output;
        const size_t end = output.rfind(removal);
        ASSERT_NE(end, std::string::npos) << output;
        const size_t start = output.rfind("\nSession #", end);
        ASSERT_NE(start, std::string::npos) << output;
        const std::string digest = output.substr(start + 10, end - start - 10);
        EXPECT_EQ(digest.size(), 8u) << digest;
        EXPECT_EQ(digest.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << digest;
        // The removal names the session the log named at its login.
        const std::string logged = DigestInLog(output, TKsVaultrunSite::kUserLogin);
        EXPECT_NE(output.find("<" + std::string(TKsVaultrunSite::kUserLogin) + ":" + digest + ">"), std::string::npos)
            << "digest " << digest << ", the log's " << logged << "\n"
            << output;
    }
}

} // namespace
