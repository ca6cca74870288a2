// A server that stops answering in the middle of a reply while the connection stays open (as a
// dropped route or a firewall leaves it): a relay stops forwarding there and holds both sides
// open, its system answering the keep-alive probes as a live peer's does, so only the run's
// own bound on a silent server can end the wait; the relay never resumes. The host sets that
// bound to 5 s; each run ends, fails what the stalled reply served with "the server sent
// nothing for 5 s" or goes on as after a lost connection, and leaves its row in the history.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksRecordingRelay.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
// The host's bound, well above a busy machine's pause between two bytes of a live reply.
const std::vector<std::string> kReplyWait = {"--reply-wait", "5"};
constexpr char kSilence[] = "the server sent nothing for 5 s";

class SilentServer : public KernelFault {
protected:
    // Whether the host heard Text in one of its OnFileError lines.
    static bool Told(const THostRun& Run, const std::string& Text)
    {
        const std::vector<std::string> errors = Run.LinesOf("OnFileError");
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string& Line) { return Line.find(Text) != std::string::npos; });
    }
};

} // namespace

TEST_F(SilentServer, ABackupWhoseReplyStopsEndsByTheHostsBound)
{
    const std::string tree = MakeFaultTree(40, 2, 2 * kMiB);
    const TBackupOf made = NewBackup("Silent", tree);
    const THostRun first = Backup(made.Backup);
    ASSERT_EQ(first.ExitCode, 0) << first.Output;

    struct TCase {
        const char* Name;
        const char* Marker;
        size_t Bytes;       // of the server's reply forwarded before it stops
        int ExitCode;       // the run's
        const char* Told;   // what the host hears of it; nullptr: the run goes on unhurt
    };
    const TCase cases[] = {
        // The run cannot tell what changed without the list: it stops, saying why.
        {"the listing", "<Query GetRootVersions", 200, 2, kSilence},
        // The file is tried again on a fresh connection, as after a lost one.
        {"an upload's go-ahead", "<Query PutFile", 0, 0, nullptr},
        // The server may have committed: the run cannot know, and says what it missed.
        {"the commit's answer", "<Query CommitTransaction", 0, 2,
         "The transaction could not be committed: the server sent nothing for 5 s"},
    };
    uint32_t step = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        ChangeFaultTree(40, 2, 2 * kMiB, step++);
        const size_t rowsBefore = FSite->History().size();
        TKsRecordingRelay relay(FSite->Port());
        relay.ArmFault(TKsRelayFault::Stall, test.Marker, TKsRelaySide::FromServer, test.Bytes);
        const THostRun run = Backup(made.Backup, relay.Port(), kReplyWait);
        EXPECT_TRUE(relay.FaultHit());
        if (test.ExitCode == 0) {
            // The server lets the abandoned upload go once it sees its connection closed; on a
            // busy machine that may come after the file's last try, which then fails it alone.
            EXPECT_TRUE(run.ExitCode == 0 || (run.ExitCode == 2 && run.LinesOf("OnFileFailed").size() == 1))
                << run.Output;
        } else {
            EXPECT_EQ(run.ExitCode, test.ExitCode) << run.Output;
        }
        if (test.Told != nullptr) {
            EXPECT_TRUE(Told(run, test.Told)) << run.Output;
        }
        // The run's row is written, whether the server ended it or the client did (read before
        // the check of what is stored, whose own reading is an operation too).
        EXPECT_EQ(FSite->History().size(), rowsBefore + 1);
        ExpectDoneFilesStored(run, made.Backup, made.Root);
    }
    ExpectCleanRunRestoresTree(made.Backup, made.Root, tree);
}

TEST_F(SilentServer, ARestoreWhoseDownloadStopsTriesTheFileAgainAndRestoresIt)
{
    const std::string tree = MakeFaultTree(20, 2, 2 * kMiB);
    const TBackupOf made = NewBackup("Silent download", tree);
    const THostRun first = Backup(made.Backup);
    ASSERT_EQ(first.ExitCode, 0) << first.Output;

    TKsRecordingRelay relay(FSite->Port());
    // Inside the first block of a large file.
    relay.ArmFault(TKsRelayFault::Stall, "<Query GetFile", TKsRelaySide::FromServer, 256 * 1024);
    const std::string restored = Path("restored");
    const THostRun run = Restore(made.Backup, made.Root, restored, relay.Port(), kReplyWait);
    EXPECT_TRUE(relay.FaultHit());
    // The file's first attempt could only end by the bound; its second, on a fresh
    // connection, restored it.
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(TreeDifferences(ImageOf(tree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
}
