// A root sent by a crew of senders, as the host's local settings ask (backup.ini, SenderThreads
// 4): a run the host cancels mid-way stops every sender and commits nothing as complete (what
// it stored may stay as partial versions, which the next run finds unchanged); the next run
// sends every other file once, on no more connections than the setting allows, and the tree
// restores exact.

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksHostRun.h"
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
    // Counted in the bytes as they travelled: the tree's names (quotes, blanks) are not for
    // a parser of property values to get right here.
    const auto stored = Stored(made.Backup, made.Root);
    size_t putFiles = 0;
    size_t setProperties = 0;
    std::set<size_t> connections;
    const std::vector<std::string> sent = relay.ClientBytes();
    const auto count = [](const std::string& Bytes, const std::string& Query) {
        size_t found = 0;
        for (size_t at = Bytes.find(Query); at != std::string::npos; at = Bytes.find(Query, at + 1)) {
            ++found;
        }
        return found;
    };
    for (size_t connection = 0; connection < sent.size(); ++connection) {
        const size_t here = count(sent[connection], "<Query PutFile");
        putFiles += here;
        setProperties += count(sent[connection], "<Query SetProperties");
        if (here > 0) {
            connections.insert(connection);
        }
    }
    EXPECT_EQ(stored.size(), 1503u);
    const std::string done = complete.LineOf("OnRootDone");
    EXPECT_EQ(HostEventField(done, "Failures"), "0") << done;
    EXPECT_EQ(std::to_string(putFiles + setProperties + std::stoul(HostEventField(done, "Unchanged"))), "1503")
        << "each file sent once, or found stored already: " << done;
    EXPECT_GE(connections.size(), 2u) << "the files went side by side";
    EXPECT_LE(connections.size(), kSenders) << "no more senders than the setting";
    EXPECT_EQ(relay.QueriesOf("CommitTransaction").size(), 1u);

    const std::string restored = Path("restored");
    const THostRun restore = Restore(made.Backup, made.Root, restored);
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    EXPECT_EQ(TreeDifferences(ImageOf(tree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
}
