// The connection cut (both sides closed at a chosen byte) or stalled (nothing forwarded, nothing
// closed) under a backup: each run ends, failed or successful after its retries, no file is
// counted done that the server does not hold whole, and after a clean run the restore is
// complete. A stall ends when the host cancels: the engine shuts its workers' sockets down.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

class BrokenConnection : public KernelFault {};

} // namespace

TEST_F(BrokenConnection, ARunThroughACutConnectionEndsAndCountsDoneOnlyWhatIsStored)
{
    const std::string tree = MakeFaultTree(300, 2, 2 * kMiB);
    // The server holds versions to list, and each run has blocks to send.
    const TBackupOf made = NewBackup("Cut", tree);
    const THostRun first = Backup(made.Backup);
    ASSERT_EQ(first.ExitCode, 0) << first.Output;
    uint32_t step = 0;
    for (const TFaultPoint& point : kFaultPoints) {
        SCOPED_TRACE(point.Name);
        ChangeFaultTree(300, 2, 2 * kMiB, step++);
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Cut, point.Marker, point.Side, point.Bytes);
        const THostRun run = Backup(made.Backup, relay.Port());
        EXPECT_TRUE(relay.FaultHit());
        EXPECT_TRUE(run.ExitCode == 0 || run.ExitCode == 2) << run.Output;
        if (run.ExitCode == 0) {
            ExpectDoneFilesStored(run, made.Backup, made.Root);
        }
        ExpectCleanRunRestoresTree(made.Backup, made.Root, tree);
    }
}

TEST_F(BrokenConnection, ARunWhoseConnectionStallsEndsWhenTheHostCancels)
{
    const std::string tree = MakeFaultTree(40, 2, 2 * kMiB);
    const TBackupOf made = NewBackup("Stalled", tree);
    TKsRecordingRelay relay(FSite->Port());
    relay.ArmFault(TKsRelayFault::Stall, "<Query PutFile", TKsRelaySide::FromClient, 300 * 1024);
    // The host gives up only once the stall has begun (after a count of polls, a busy machine
    // cancelled the run before its first PutFile); its polls come every wait step of the run.
    const std::string cancel = Path("cancel");
    std::unique_ptr<TKsHostProcess> process = StartBackup(made.Backup, relay.Port(), {"--cancel-on-file", cancel});
    EXPECT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::seconds(120)));
    MakeFile(cancel, "");
    const THostRun run = process->Finish();
    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    const std::vector<std::string> polls = run.LinesOf("OnQueryContinue");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().substr(polls.back().rfind(' ') + 1), "0") << "the host's cancel ended the run";

    ExpectCleanRunRestoresTree(made.Backup, made.Root, tree);
}
