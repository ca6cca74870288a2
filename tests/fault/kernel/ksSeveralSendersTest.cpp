// A root sent by a crew of senders, as the host's local settings ask (backup.ini, SenderThreads
// 4): a run the host cancels mid-way stops every sender and commits nothing; the next run
// stores every file once, on no more connections than the setting allows, and the tree
// restores exact.

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksRecordingRelay.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kSenders = 4;

class SeveralSenders : public KernelFault {
protected:
    void SetUp() override
    {
        KernelFault::SetUp();
        MakeFile(ConfigHome() + "/vault/backup.ini",
                 "[Backup]\nBlockHashCheck=1\nSenderThreads=" + std::to_string(kSenders) + "\n", 0600);
    }
};

} // namespace

TEST_F(SeveralSenders, ACancelStopsEverySenderAndTheNextRunStoresEachFileOnceAndRestoresExact)
{
    const std::string tree = Path("tree");
    MakeTree(tree, 0, 1500);
    for (uint32_t index = 0; index < 3; ++index) {
        MakeFile(tree + "/large/part " + std::to_string(index), PatternBytes(3 * kMiB, 200 + index), 0640);
    }
    const TBackupOf made = NewBackup("Senders", tree);

    {
        TKsRecordingRelay relay(FSite->Port());
        const THostRun cancelled = Backup(made.Backup, relay.Port(), {"--cancel-after", "2"});
        EXPECT_EQ(cancelled.ExitCode, 2) << cancelled.Output;
        EXPECT_TRUE(relay.QueriesOf("CommitTransaction").empty());
        EXPECT_EQ(relay.QueriesOf("TerminateSession").size(), 1u) << "the session is closed";
    }
    EXPECT_TRUE(Stored(made.Backup, made.Root).empty()) << "nothing of the cancelled run was committed";

    TKsRecordingRelay relay(FSite->Port());
    const THostRun complete = Backup(made.Backup, relay.Port());
    ASSERT_EQ(complete.ExitCode, 0) << complete.Output;
    EXPECT_EQ(complete.LinesOf("OnPutterStart").size(), 1u);
    EXPECT_EQ(complete.LinesOf("OnPutterEnd").size(), 1u);
    std::map<std::string, int> putFiles; // by the path as it travelled
    std::set<size_t> connections;
    for (const TKsRelayQuery& query : relay.QueriesOf("PutFile")) {
        ++putFiles[query.Properties.at("RelativePath")];
        connections.insert(query.Connection);
    }
    const auto stored = Stored(made.Backup, made.Root);
    EXPECT_EQ(putFiles.size(), stored.size());
    for (const auto& [path, count] : putFiles) {
        EXPECT_EQ(count, 1) << path;
    }
    EXPECT_GE(connections.size(), 2u) << "the files went side by side";
    EXPECT_LE(connections.size(), kSenders) << "no more senders than the setting";
    EXPECT_EQ(relay.QueriesOf("CommitTransaction").size(), 1u);

    const std::string restored = Path("restored");
    const THostRun restore = Restore(made.Backup, made.Root, restored);
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    EXPECT_EQ(TreeDifferences(ImageOf(tree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
}
