// The server killed with SIGKILL in the middle of a backup (while it lists the versions,
// inside a block, before the commit's answer), then started again on the same home and port:
// the run ends with 2 instead of waiting, the next run completes, and a restore equals the
// source. The relay holds the run at its point, so the kill finds it there on any machine.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

class KilledServer : public KernelFault {};

} // namespace

TEST_F(KilledServer, ARunWhoseServerIsKilledEndsAndTheNextOneAfterTheRestartStoresEveryFile)
{
    const std::string tree = MakeFaultTree(300, 2, 2 * kMiB);
    // The server holds versions to list, and each run has blocks to send.
    const TBackupOf made = NewBackup("Killed", tree);
    const THostRun first = Backup(made.Backup);
    ASSERT_EQ(first.ExitCode, 0) << first.Output;
    uint32_t step = 0;
    for (const TFaultPoint& point : kFaultPoints) {
        SCOPED_TRACE(point.Name);
        ChangeFaultTree(300, 2, 2 * kMiB, step++);
        auto relay = std::make_unique<TKsRecordingRelay>(FSite->Port());
        relay->ArmFault(TKsRelayFault::Stall, point.Marker, point.Side, point.Bytes);
        std::unique_ptr<TKsHostProcess> run = StartBackup(made.Backup, relay->Port());
        ASSERT_TRUE(WaitUntil([&] { return relay->FaultHit(); }, std::chrono::seconds(120)));

        FSite->Server().Kill();
        const THostRun ended = run->Finish();
        EXPECT_EQ(ended.ExitCode, 2) << ended.Output;
        relay.reset();
        ASSERT_TRUE(FSite->Server().Start());

        ExpectCleanRunRestoresTree(made.Backup, made.Root, tree);
    }
}
