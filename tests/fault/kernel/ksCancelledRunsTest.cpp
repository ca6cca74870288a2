// Runs cancelled by the host at several points of a backup (its poll answering "stop" from the
// N+1-th on, while a relay holds back the server's answer to the first file sent) and of a
// restore (at its first poll, or once a relay holds back the server's answer at a chosen
// point): either way the run cannot end before the host cancels, however fast the machine.
// The run returns 2 and closes its session, the server admits the next transaction on the
// backup at once, and the next run completes with every file.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
const char* const kPolls[] = {"0", "2", "6"};

// Where a restore is cancelled: at the host's first poll (no marker), or once the relay holds
// back the server's answer Bytes bytes after the client sent Marker, until the host has
// cancelled.
struct TRestoreCancelPoint {
    const char* Name;
    const char* Marker;
    size_t Bytes;
};
const TRestoreCancelPoint kRestoreCancelPoints[] = {
    {"at the first poll", nullptr, 0},
    {"while the versions are listed", "<Query GetRootVersions", 0},
    {"inside a block of a large file", "<Query GetFile", 2 * kMiB},
};

class CancelledRuns : public KernelFault {
protected:
    // A tree whose run spans several of the host's polls: many small files and a few large
    // ones, with the empty files in the backup.
    void SetUp() override
    {
        KernelFault::SetUp();
        FTree = Path("tree");
        MakeTree(FTree, 0, 1500);
        for (uint32_t index = 0; index < 4; ++index) {
            MakeFile(FTree + "/large/part " + std::to_string(index), PatternBytes(4 * kMiB, 100 + index), 0640);
        }
        const TBackupOf made = NewBackup("Cancelled", FTree);
        FBackup = made.Backup;
        FRoot = made.Root;
    }

    // The run was stopped by the host's answer, not ended on its own.
    static void ExpectCancelled(const THostRun& Run)
    {
        const std::vector<std::string> polls = Run.LinesOf("OnQueryContinue");
        ASSERT_FALSE(polls.empty());
        EXPECT_EQ(polls.back().substr(polls.back().rfind(' ') + 1), "0");
        EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
    }

    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

} // namespace

TEST_F(CancelledRuns, ACancelledBackupClosesItsSessionAndTheNextRunStoresEveryFile)
{
    for (const char* polls : kPolls) {
        SCOPED_TRACE(std::string("cancelled after ") + polls + " polls");
        TKsRecordingRelay relay(FSite->Port());
        // A fast machine would send every file and commit before the host's last poll: the
        // sender of the first file waits for an answer that comes only once the run is over,
        // and the host keeps polling meanwhile.
        relay.ArmFault(TKsRelayFault::Stall, "<Query PutFile", TKsRelaySide::FromServer, 0);
        const THostRun run = Backup(FBackup, relay.Port(), {"--cancel-after", polls});
        ExpectCancelled(run);
        EXPECT_EQ(relay.QueriesOf("TerminateSession").size(), 1u) << "the session is closed";
        EXPECT_TRUE(relay.QueriesOf("CommitTransaction").empty());
    }
    // Nothing of the cancelled runs was committed.
    EXPECT_TRUE(Stored(FBackup, FRoot).empty());

    const THostRun complete = Backup(FBackup);
    ASSERT_EQ(complete.ExitCode, 0) << complete.Output;
    const std::string restored = Path("restored");
    const THostRun restore = Restore(FBackup, FRoot, restored);
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    EXPECT_EQ(TreeDifferences(ImageOf(FTree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
}

TEST_F(CancelledRuns, ACancelledRestoreClosesItsSessionAndTheNextRestoreCompletesTheFolder)
{
    const THostRun backup = Backup(FBackup);
    ASSERT_EQ(backup.ExitCode, 0) << backup.Output;
    // Each point its own folder: a folder another cancelled run half filled might hold the
    // large files already, and no block of them would come to hold back.
    std::vector<std::string> folders;
    for (const TRestoreCancelPoint& point : kRestoreCancelPoints) {
        SCOPED_TRACE(std::string("cancelled ") + point.Name);
        const std::string restored = Path("restored " + std::to_string(folders.size()));
        const std::string cancel = Path("cancel " + std::to_string(folders.size()));
        folders.push_back(restored);
        TKsRecordingRelay relay(FSite->Port());
        std::vector<std::string> host = {"--cancel-after", "0"};
        if (point.Marker != nullptr) {
            relay.ArmFault(TKsRelayFault::Stall, point.Marker, TKsRelaySide::FromServer, point.Bytes);
            host = {"--cancel-on-file", cancel};
        }
        std::unique_ptr<TKsHostProcess> process = StartRestore(FBackup, FRoot, restored, relay.Port(), host);
        if (point.Marker != nullptr) {
            EXPECT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::seconds(120)));
            MakeFile(cancel, "");
        }
        const THostRun run = process->Finish();
        ExpectCancelled(run);
        // The run's session is closed, and so is the one in which kshost read the backup's
        // roots before the run.
        EXPECT_EQ(relay.QueriesOf("TerminateSession").size(), 2u) << "the session is closed";
    }
    // A backup transaction is admitted at once after the cancelled restores.
    const THostRun again = Backup(FBackup);
    EXPECT_EQ(again.ExitCode, 0) << again.Output;

    // The restore into each folder a cancelled one left completes it, with nothing else in it.
    for (const std::string& restored : folders) {
        SCOPED_TRACE(restored);
        const THostRun restore = Restore(FBackup, FRoot, restored);
        ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
        EXPECT_EQ(TreeDifferences(ImageOf(FTree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
    }
}
