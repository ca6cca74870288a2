// Mirroring under faults: a run stopped by a cancel, a killed server or a cut connection never
// deletes on the server the version of a file that still exists here; a clean run then
// deletes what is gone, and the restore equals the source.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;

class MirrorUnderFaults : public KernelFault {
protected:
    void SetUp() override
    {
        KernelFault::SetUp();
        FTree = MakeFaultTree(200, 2, 2 * kMiB);
        const TBackupOf made = NewBackup("Mirrored", FTree);
        FBackup = made.Backup;
        FRoot = made.Root;
        EditBackup(FBackup, [](TKsBackupStruct& Record) { Record.Mirror = true; });
        const THostRun first = Backup(FBackup);
        ASSERT_EQ(first.ExitCode, 0) << first.Output;
        for (uint32_t index = 3; index < 200; index += 17) {
            fs::remove(FTree + "/" + TreePath(index));
        }
        MakeFile(FTree + "/added later", "a new file", 0644);
    }

    // Before each stopped run: a file goes and a large one changes, so the run has something
    // to delete and blocks to send.
    void Change(uint32_t Step)
    {
        fs::remove(FTree + "/" + TreePath(8 + Step * 17));
        MakeFile(FTree + "/large/part 0", PatternBytes(2 * kMiB, 1000 + Step), 0640);
        // A date of its own per step: two rewrites of the same size within one second would
        // otherwise look unchanged to the comparison, and the run would have nothing to send.
        SetModification(FTree + "/large/part 0", 1700000000 + static_cast<int64_t>(Step) * 3600);
    }

    // Every file that exists here and was stored before still has its version on the server.
    void ExpectNothingHereDeleted()
    {
        const auto stored = Stored(FBackup, FRoot);
        for (const auto& entry : ImageOf(FTree)) {
            if (entry.first != "added later") {
                EXPECT_EQ(stored.count(entry.first), 1u) << "deleted on the server: " << entry.first;
            }
        }
    }

    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

} // namespace

TEST_F(MirrorUnderFaults, NoStoppedRunDeletesAFileThatStillExists)
{
    uint32_t step = 0;
    {
        SCOPED_TRACE("cancelled");
        Change(step++);
        // Cancelled at its first poll: a run this small may end before a second one.
        const THostRun run = Backup(FBackup, 0, {"--cancel-after", "0"});
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
        ExpectNothingHereDeleted();
    }
    for (const TFaultPoint& point : kFaultPoints) {
        SCOPED_TRACE(std::string("connection cut ") + point.Name);
        Change(step++);
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Cut, point.Marker, point.Side, point.Bytes);
        const THostRun run = Backup(FBackup, relay.Port());
        EXPECT_TRUE(relay.FaultHit());
        if (run.ExitCode != 0) {
            ExpectNothingHereDeleted();
        }
    }
    {
        SCOPED_TRACE("server killed inside a block");
        Change(step++);
        const TFaultPoint& block = kFaultPoints[1];
        auto relay = std::make_unique<TKsRecordingRelay>(FSite->Port());
        relay->ArmFault(TKsRelayFault::Stall, block.Marker, block.Side, block.Bytes);
        std::unique_ptr<TKsHostProcess> run = StartBackup(FBackup, relay->Port());
        ASSERT_TRUE(WaitUntil([&] { return relay->FaultHit(); }, std::chrono::seconds(120)));
        FSite->Server().Kill();
        EXPECT_EQ(run->Finish().ExitCode, 2);
        relay.reset();
        ASSERT_TRUE(FSite->Server().Start());
        ExpectNothingHereDeleted();
    }
    // A clean run deletes what is gone; the restore holds exactly what is here.
    ExpectCleanRunRestoresTree(FBackup, FRoot, FTree);
}

TEST_F(MirrorUnderFaults, ARunStoppedByTheHardQuotaDeletesNothingAndARunAfterItIsRaisedCompletes)
{
    Change(0);
    // Room for the small changes, not for the large file rewritten.
    const TKsUserQuotasStruct used = FSite->UserQuotas();
    ASSERT_TRUE(FSite->SetUserHardQuotas(0, used.CountSize + 256 * 1024));
    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun run = Backup(FBackup, relay.Port());
        EXPECT_EQ(run.LinesOf("OnHardQuota").size(), 1u) << run.Output;
        EXPECT_TRUE(TrafficOf(relay).QueriesOf("DeleteFile").empty()) << "a stopped run mirrors nothing";
        ExpectNothingHereDeleted();
    }
    ASSERT_TRUE(FSite->SetUserHardQuotas(0, 0));
    ExpectCleanRunRestoresTree(FBackup, FRoot, FTree);
}
