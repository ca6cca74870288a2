// Several runs at once: two hosts backing up two backups of one user both complete, and a
// second run on a backup another run holds waits for it, is refused by the server past its wait
// and touches nothing.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

class SeveralRuns : public KernelFault {};

} // namespace

TEST_F(SeveralRuns, TwoBackupsOfOneUserRunAtOnceAndBothComplete)
{
    struct TRun {
        std::string Tree;
        int64_t Backup = -1;
        int64_t Root = -1;
        std::unique_ptr<TKsHostProcess> Process;
    };
    TRun runs[2];
    for (uint32_t index = 0; index < 2; ++index) {
        TRun& run = runs[index];
        run.Tree = Path("tree" + std::to_string(index));
        MakeTree(run.Tree, index * 1000, 400);
        MakeFile(run.Tree + "/large", PatternBytes(6 * kMiB, index), 0600);
        const TBackupOf made = NewBackup("At once " + std::to_string(index), run.Tree);
        run.Backup = made.Backup;
        run.Root = made.Root;
    }
    // Each host has its own profile and runtime folders, as two machines of the user would.
    for (uint32_t index = 0; index < 2; ++index) {
        TRun& run = runs[index];
        const std::string folder = Path("host" + std::to_string(index));
        std::filesystem::create_directories(folder);
        std::vector<std::string> options = HostOptions("backup", run.Backup);
        run.Process = std::make_unique<TKsHostProcess>(options, folder, folder + "/config", folder + "/run");
    }
    for (uint32_t index = 0; index < 2; ++index) {
        SCOPED_TRACE("backup " + std::to_string(index));
        TRun& run = runs[index];
        const THostRun ended = run.Process->Finish();
        ASSERT_EQ(ended.ExitCode, 0) << ended.Output;
        const std::string restored = Path("restored" + std::to_string(index));
        const THostRun restore = Restore(run.Backup, run.Root, restored);
        ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
        EXPECT_EQ(TreeDifferences(ImageOf(run.Tree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
    }
}

TEST_F(SeveralRuns, ASecondRunOnABackupInUseIsRefusedAndTouchesNothing)
{
    const std::string tree = Path("tree");
    MakeTree(tree, 0, 200);
    MakeFile(tree + "/large", PatternBytes(3 * kMiB, 7), 0600);
    const auto [backup, root] = NewBackup("In use", tree);

    // The first run is held inside its transaction: its first file's query is held back
    // until the second run has ended.
    TKsRecordingRelay held(FSite->Port());
    held.ArmFault(TKsRelayFault::Stall, "<Query PutFile", TKsRelaySide::FromClient, 0);
    std::unique_ptr<TKsHostProcess> first = StartBackup(backup, held.Port());
    ASSERT_TRUE(WaitUntil([&] { return held.FaultHit(); }, std::chrono::seconds(120)));

    const std::string other = Path("second");
    std::filesystem::create_directories(other);
    TKsRecordingRelay relay(FSite->Port());
    // The second run waits for the backup, here 6 s, and fails when it is still in use.
    std::vector<std::string> options = HostOptions("backup", backup, relay.Port());
    options.insert(options.end(), {"--limit-wait", "6"});
    const THostRun second = RunKshost(options, other, other + "/config", other + "/run");
    EXPECT_EQ(second.ExitCode, 2) << second.Output;
    std::string answers;
    for (const std::string& bytes : relay.ServerBytes()) {
        answers += bytes;
    }
    EXPECT_NE(answers.find("550"), std::string::npos) << answers;
    EXPECT_NE(answers.find("Backup currently in use."), std::string::npos) << answers;
    // It asked again while it waited.
    EXPECT_GE(relay.QueriesOf("StartTransaction").size(), 2u);
    for (const char* command : {"PutFile", "SetProperties", "DeleteFile", "CommitTransaction"}) {
        EXPECT_TRUE(relay.QueriesOf(command).empty()) << command;
    }

    held.Resume();
    const THostRun firstEnded = first->Finish();
    ASSERT_EQ(firstEnded.ExitCode, 0) << firstEnded.Output;
    const std::string restored = Path("restored");
    const THostRun restore = Restore(backup, root, restored);
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    EXPECT_EQ(TreeDifferences(ImageOf(tree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
}
