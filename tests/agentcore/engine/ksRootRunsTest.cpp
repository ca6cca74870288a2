// The engine's backup of its roots against a scripted server: the loop over the roots, a
// missing root, a cancel, the stop at a failed root, and when mirroring deletes on the server.
// The list maker is the real one; the remote thread and the sender are probes that do what
// the test needs of them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ksClientEvents.h"
#include "ksCopySnapshots.h"
#include "ksCoreEngine.h"
#include "ksDeepFolder.h"
#include "ksEngineTestSupport.h"
#include "ksKernelTestSupport.h"
#include "ksTempFolder.h"
#include "ksWorkerProbes.h"

namespace {

// Fills a fixed-size char field of a record. At most N - 1 bytes are copied over a zeroed array,
// so the result is always terminated: with N = 4, "abcdef" becomes "abc" and a zero byte. Longer
// text is cut without notice.
template <size_t N>
void SetText(char (&Array)[N], const std::string& Text)
{
    std::memset(Array, 0, N);
    std::memcpy(Array, Text.data(), std::min(Text.size(), N - 1));
}

// Value-initialised, so every field not set here is zero. BackupID 5 is the same number that
// TRootRunEngine passes to RunParams. The path is stored as given, with or without its trailing
// slash.
TKsRootOfBackupStruct RootRecord(int64_t ID, const std::string& Path)
{
    TKsRootOfBackupStruct root{};
    root.ID = ID;
    root.BackupID = 5;
    SetText(root.LocalPath, Path);
    root.Recursive = true;
    return root;
}

// A server version of a file.
TKsBackupSource Version(const std::string& Path, int64_t FileID)
{
    TKsFileVersionItem item;
    item.RelativePath = Path;
    item.FileID = FileID;
    return TKsBackupSource(item, "", false, "");
}

// Compares as the remote thread does, reduced to what mirroring needs: the server's versions
// of the root go to its server-version queue, and each local file takes its own out of it.
void CompareWith(TKsRootThread& Thread, const std::vector<std::string>& ServerFiles)
{
    // Whatever stays in ServerVersions afterwards has no local counterpart, and that remainder is
    // what mirroring may delete. With "here.txt" and "gone.txt" on the server and only "here.txt"
    // listed locally, "gone.txt" is left.
    TKsRootOfBackup& root = *Thread.Root();
    int64_t id = 100;
    for (const std::string& path : ServerFiles) {
        // All server versions are queued before the first local file is taken; otherwise a local
        // file could look for its version before it is there, and the version would be left over
        // as if the file were gone. File IDs run from 101.
        root.ServerVersions.Add(Version(path, ++id));
    }
    std::optional<TKsBackupSource> local;
    for (;;) {
        // A take can come back without an item while the queue is still open, so only trClosed
        // ends the loop and an empty result just goes round again.
        const TKsTakeResult taken = root.LocalSources.TakeFirst(200, local);
        if (taken == TKsTakeResult::trClosed) {
            break;
        }
        if (local) {
            root.ServerVersions.TakeByPath(local->Item.RelativePath);
        }
        // Checked after every take, with or without an item, so a stop is noticed even while the
        // list is idle. This way out leaves SendQueue unclosed.
        if (Thread.StopRequested()) {
            return;
        }
    }
    root.SendQueue.Close();
}

// The engine under test with its two thread factories replaced. The list maker keeps its real
// factory, so local files come from a true walk of the disk. A test sets RemoteBody and PutterBody
// before Execute, since the probes are handed them when the engine asks for its threads.
class TRootRunEngine : public TKsBaseBackupClient {
public:
    explicit TRootRunEngine(uint16_t Port) : TKsBaseBackupClient(RunParams(5)) { SetServer(*this, Port, "u", "p"); }

    TProbeBody RemoteBody;
    TProbeBody PutterBody;
    std::atomic<int> RemoteThreadsMade{0};

protected:
    std::unique_ptr<TKsRemoteThread> NewRemoteThread(TRoot Root, uint8_t Mode) override
    {
        // Counts threads made, not roots tried: a root that is missing or refused by the server
        // must leave this number unchanged.
        ++RemoteThreadsMade;
        return std::make_unique<TProbe<TKsRemoteThread>>(Settings(), SessionID(), Root, Mode, RemoteBody);
    }
    std::unique_ptr<TKsBackupThread> NewBackupThread(TRoot Root, uint8_t Mode) override
    {
        return std::make_unique<TProbe<TKsBackupThread>>(Settings(), SessionID(), Root, Mode, PutterBody);
    }
};

class RootRunsTest : public KernelTest {
protected:
    // With no name this gives the root folder with its trailing slash, so a relative name can be
    // appended directly.
    std::string Tree(const std::string& Name = "") const { return FFolder.File("tree/") + Name; }

    void MakeFile(const std::string& Relative, const std::string& Bytes = "data")
    {
        // The parent folders are made first, so "one/a.txt" also creates "one", which a test can
        // then use as a root of its own.
        std::filesystem::create_directories(std::filesystem::path(Tree(Relative)).parent_path());
        WriteTextFile(Tree(Relative), Bytes);
    }

    // The events of a client event class sent so far, their contents in order.
    // The DeleteFile requests: the paths each named.
    std::vector<std::vector<std::string>> Deletions()
    {
        std::vector<std::vector<std::string>> batches;
        for (const TKsPeerRequest& request : FServer.RequestsOf("DeleteFile")) {
            std::vector<std::string> paths;
            // Each request carries its number of paths in Count and the paths under indexes from
            // 0, so a batch of two has FilePath[0] and FilePath[1]. One inner vector per request
            // keeps the batch limits visible to the test.
            const int count = std::stoi(PropertyOf(request, "Count"));
            for (int index = 0; index < count; ++index) {
                paths.push_back(PropertyOf(request, "FilePath[" + std::to_string(index) + "]"));
            }
            batches.push_back(paths);
        }
        return batches;
    }

    TFakeKernelServer FServer;
};

TEST_F(RootRunsTest, MirroringDeletesWhatIsGoneInBatchesOfThirtyAndKeepsWhatCouldNotBeRead)
{
    MakeFile("kept.txt");
    // The link's target does not exist, so the entry is present in the folder but cannot be opened
    // once links are followed. Its server version must survive the mirroring.
    ASSERT_EQ(::symlink("nowhere", Tree("dangling").c_str()), 0);
    ASSERT_TRUE(MakeDeepFolder(Tree()));
    // Removes the deep folder however the test ends, also when a later ASSERT returns early. Being
    // declared before the engine, it is destroyed after it.
    struct TCleanUp {
        std::string Base;
        ~TCleanUp() { RemoveDeepFolder(Base); }
    } cleanUp{Tree()};
    // Below a folder that cannot be listed: it may well still exist.
    const std::string hidden = FirstTooDeepLevel(Tree()) + "hidden.txt";
    std::vector<std::string> server{"kept.txt", "dangling", hidden};
    std::set<std::string> gone;
    // 31 is one more than a batch holds, the smallest number that shows the split into 30 and 1.
    // The names run from gone/100.txt to gone/130.txt, and none of them exists on disk.
    for (int index = 0; index < 31; ++index) {
        const std::string path = "gone/" + std::to_string(100 + index) + ".txt";
        server.push_back(path);
        gone.insert(path);
    }
    FServer.Roots = {RootRecord(11, Tree())};
    FServer.EditBackup = [](TKsBackupStruct& Backup) {
        Backup.Mirror = 1;
        Backup.Options = 0x2; // links are followed: the dangling one is a file that cannot be read
    };
    TRootRunEngine engine(FServer.Port());
    engine.RemoteBody = [&](TKsRootThread& Thread) { CompareWith(Thread, server); };
    TEventLog log;
    RecordEvents(engine, log);

    EXPECT_TRUE(engine.Execute(1));

    const auto batches = Deletions();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 30u);
    EXPECT_EQ(batches[1].size(), 1u);
    // The order of deletion is not checked. The batches hold 31 paths together and the set must
    // equal the 31 expected ones, so this also shows that no path was sent twice and that none of
    // the three kept files was among them.
    std::set<std::string> deleted(batches[0].begin(), batches[0].end());
    deleted.insert(batches[1].begin(), batches[1].end());
    EXPECT_EQ(deleted, gone);
    const TKsRootOfBackup& root = engine.Settings().Params.Roots[0];
    EXPECT_EQ(root.Counter(rcMirrorDeleted), 31);
    EXPECT_EQ(log.Count("OnMirrorBatchResult"), 2u);
    // This event comes once for each file, while OnMirrorBatchResult comes once for each request:
    // 31 against 2 for the same deletions.
    EXPECT_EQ(log.Count("OnMirrorFileToDelete"), 31u);
    EXPECT_TRUE(log.Has("OnMirrorStart"));
    EXPECT_TRUE(log.Has("OnMirrorEnd"));
    EXPECT_EQ(FServer.RequestsOf("CommitTransaction").size(), 1u);
}

TEST_F(RootRunsTest, NothingIsDeletedUnlessEveryWorkerRanToItsEnd)
{
    MakeFile("here.txt");
    const std::vector<std::string> serverFiles{"here.txt", "gone.txt"};
    // Every case has the same single stale file, "gone.txt", so Deletions is 1 only where
    // mirroring is on and nothing held it back. RemoteValue and PutterValue are the return values
    // of the comparing and the sending thread; 0 means done.
    struct TCase {
        const char* Name;
        bool Mirror;
        bool Cancel;
        int32_t RemoteValue;
        int32_t PutterValue;
        bool RunResult;
        size_t Deletions;
    };
    const TCase cases[] = {
        {"every worker done", true, false, 0, 0, true, 1},
        {"mirroring off", false, false, 0, 0, true, 0},
        {"cancelled", true, true, 0, 0, false, 0},
        {"the comparison failed", true, false, 1, 0, true, 0},
        {"the sender stopped (quota)", true, false, 0, 1, true, 0},
    };
    for (const TCase& test : cases) {
        // A new server for each case, so the requests counted below belong to this case alone.
        TFakeKernelServer server;
        server.Roots = {RootRecord(11, Tree())};
        server.EditBackup = [&](TKsBackupStruct& Backup) { Backup.Mirror = test.Mirror; };
        TRootRunEngine engine(server.Port());
        engine.RemoteBody = [&](TKsRootThread& Thread) {
            CompareWith(Thread, serverFiles);
            // Set after the full comparison, so the queues look the same as in the good case and
            // only the return value can hold back the deletion.
            Thread.SetReturnValue(test.RemoteValue);
        };
        engine.PutterBody = [&](TKsRootThread& Thread) { Thread.SetReturnValue(test.PutterValue); };
        if (test.Cancel) {
            engine.OnQueryContinue = [](TKsBaseBackupClient&, TKsRootOfBackup*, uint8_t, bool& Continue) {
                Continue = false;
            };
        }
        // A failed root does not fail the run: its failures show in the counters.
        EXPECT_EQ(engine.Execute(1), test.RunResult) << test.Name;
        EXPECT_EQ(server.RequestsOf("DeleteFile").size(), test.Deletions) << test.Name;
    }
}

// Four runs over two roots each, checked from three sides: the requests the server received, the
// threads the engine made and the events it raised.
TEST_F(RootRunsTest, TheLoopOverTheRoots)
{
    MakeFile("one/a.txt");
    MakeFile("two/b.txt");
    // Never created on disk. It keeps its trailing slash because the client event is expected to
    // name the root exactly as the record does.
    const std::string missing = Tree("missing/");
    struct TCase {
        const char* Name;
        std::vector<TKsRootOfBackupStruct> Roots;
        uint32_t Options;
        bool Cancel;
        bool RefuseFirstRoot;
        bool RunResult;
        // Counts requests sent, including refused ones. A missing root is found before the server
        // is told of it, so the first case lists only "12", while the refused root still appears
        // as "11".
        std::vector<std::string> RootsSet; // SetCurrentRoot's RootID, in order
        int RemoteThreads;
        std::vector<std::string> Missing; // client events 5
        size_t Cancelled;                 // client events 23
    };
    const TCase cases[] = {
        {"a missing root fails alone",
         {RootRecord(11, missing), RootRecord(12, Tree("two"))},
         0,
         false,
         false,
         true,
         {"12"},
         1,
         {missing},
         0},
        {"options bit 0x10 stops at the first failed root",
         {RootRecord(11, missing), RootRecord(12, Tree("two"))},
         0x10,
         false,
         false,
         false,
         {},
         0,
         {missing},
         0},
        {"a cancel ends the run before the next root",
         {RootRecord(11, Tree("one")), RootRecord(12, Tree("two"))},
         0,
         true,
         false,
         false,
         {"11"},
         1,
         {},
         1},
        {"a root the server refuses is passed over",
         {RootRecord(11, Tree("one")), RootRecord(12, Tree("two"))},
         0,
         false,
         true,
         true,
         {"11", "12"},
         1,
         {},
         0},
    };
    for (const TCase& test : cases) {
        TFakeKernelServer server;
        server.Roots = test.Roots;
        server.EditBackup = [&](TKsBackupStruct& Backup) {
            Backup.Options = test.Options;
            Backup.ReportOptions = 1;
        };
        if (test.RefuseFirstRoot) {
            // Only the request for root 11 is answered with an error; nullopt leaves all other
            // requests to the server's usual reply.
            server.Reply = [](const TKsPeerRequest& Request) -> std::optional<TKsPeerReply> {
                if (Request.Status.Text == "SetCurrentRoot" && PropertyOf(Request, "RootID") == "11") {
                    return TKsPeerReply::Error(540, "Root not found.");
                }
                return std::nullopt;
            };
        }
        TRootRunEngine engine(server.Port());
        // No server versions here: the body just drains the local list and closes the send queue,
        // so each root started can end normally.
        engine.RemoteBody = [](TKsRootThread& Thread) { CompareWith(Thread, {}); };
        TEventLog log;
        RecordEvents(engine, log);
        if (test.Cancel) {
            engine.OnQueryContinue = [](TKsBaseBackupClient&, TKsRootOfBackup*, uint8_t, bool& Continue) {
                Continue = false;
            };
        }
        EXPECT_EQ(engine.Execute(1), test.RunResult) << test.Name;
        std::vector<std::string> rootsSet;
        for (const TKsPeerRequest& request : server.RequestsOf("SetCurrentRoot")) {
            rootsSet.push_back(PropertyOf(request, "RootID"));
        }
        EXPECT_EQ(rootsSet, test.RootsSet) << test.Name;
        EXPECT_EQ(engine.RemoteThreadsMade.load(), test.RemoteThreads) << test.Name;
        std::vector<std::string> missingEvents;
        size_t cancelledEvents = 0;
        for (const TKsPeerRequest& request : server.RequestsOf("NotifyClientEvent")) {
            const std::string kind = PropertyOf(request, "Class");
            if (kind == std::to_string(ceRootMissing)) {
                missingEvents.push_back(PropertyOf(request, "Content"));
            } else if (kind == std::to_string(ceCancelled)) {
                ++cancelledEvents;
            }
        }
        EXPECT_EQ(missingEvents, test.Missing) << test.Name;
        EXPECT_EQ(cancelledEvents, test.Cancelled) << test.Name;
        EXPECT_EQ(log.Count("OnRootUnavailable"), test.Missing.size()) << test.Name;
        EXPECT_EQ(log.Count("OnSetRootFailed"), test.RefuseFirstRoot ? 1u : 0u) << test.Name;
        // Every root begun is ended, and no worker outlives its root.
        EXPECT_EQ(log.Count("OnRootStart"), log.Count("OnRootDone")) << test.Name;
        // The run's result decides which way its transaction ends: one commit on true, also when a
        // root was passed over, and one rollback on false.
        EXPECT_EQ(server.RequestsOf(test.RunResult ? "CommitTransaction" : "RollbackTransaction").size(), 1u)
            << test.Name;
    }
}

TEST_F(RootRunsTest, AskedForSnapshotsTheWalkReadsThroughThemOrGoesOnWithoutThem)
{
    // The live file has 4 bytes and the one in the snapshot 10, so the size alone tells which of
    // the two the walk read.
    MakeFile("a.txt", "live");
    const std::string volume = VolumeRootOf(Tree());
    const std::string copies = FFolder.File("copies");
    // The snapshot holds an older a.txt.
    std::filesystem::create_directories(copies + Tree());
    WriteTextFile(copies + Tree("a.txt"), "older text");
    // The root's path inside the copy is the copy's folder plus the root's path below its volume.
    // For "/" nothing is cut off, since that one character is also the slash joining the two
    // parts.
    const std::string copiedRoot = copies + (volume == "/" ? Tree() : Tree().substr(volume.size()));
    struct TCase {
        const char* Name;
        bool Provider;      // a provider that can make snapshots is installed
        bool KnowsVolume;   // and it has a copy of the root's volume
        int32_t EventClass; // the client event that says what went wrong; 0 none
        std::string ReadFrom;
        int64_t Size;
        size_t Closed;
    };
    const TCase cases[] = {
        {"no provider on this system", false, false, ceSnapshotsUnavailable, "", 4, 0},
        {"the provider fails", true, false, ceSnapshotsFailed, "", 4, 0},
        {"read through the snapshot", true, true, 0, copiedRoot + "a.txt", 10, 1},
    };
    for (const TCase& test : cases) {
        // Filled only in the cases that have a provider. Declared before the server and the
        // engine, it is destroyed after both, so it is there for as long as the engine may use it.
        std::optional<TCopySnapshots> provider;
        if (test.Provider) {
            std::map<std::string, std::string> known;
            if (test.KnowsVolume) {
                known[volume] = copies;
            }
            // With an empty map the provider is present but knows no copy of the root's volume,
            // which is how the failing case is made.
            provider.emplace(known);
        }
        TFakeKernelServer server;
        server.Roots = {RootRecord(11, Tree())};
        server.StorageOptions = 0x80; // snapshots asked for
        TRootRunEngine engine(server.Port());
        // The body fills the map under this lock. The checks read it without the lock, after
        // Execute has returned.
        std::mutex lock;
        std::map<std::string, std::pair<std::string, int64_t>> seen; // path -> read from, size
        engine.RemoteBody = [&](TKsRootThread& Thread) {
            std::optional<TKsBackupSource> local;
            while (Thread.Root()->LocalSources.TakeFirst(200, local) != TKsTakeResult::trClosed) {
                if (local) {
                    std::lock_guard<std::mutex> guard(lock);
                    seen[local->Item.RelativePath] = {local->SnapshotPath, local->Item.Size};
                }
            }
        };
        TEventLog log;
        RecordEvents(engine, log);
        EXPECT_TRUE(engine.Execute(1)) << test.Name;
        // The relative path stays the live folder's.
        ASSERT_EQ(seen.count("a.txt"), 1u) << test.Name;
        EXPECT_EQ(seen["a.txt"].first, test.ReadFrom) << test.Name;
        EXPECT_EQ(seen["a.txt"].second, test.Size) << test.Name;
        std::vector<std::string> classes;
        for (const TKsPeerRequest& request : server.RequestsOf("NotifyClientEvent")) {
            const int32_t kind = std::stoi(PropertyOf(request, "Class"));
            // Keeps only the event classes in the snapshot range, so other client events of the
            // run do not disturb the comparison. Each entry is the class, a space and the content;
            // an event without content therefore ends in the space.
            if (kind >= ceSnapshotsUnavailable && kind <= ceVolumeWithoutSnapshot) {
                classes.push_back(PropertyOf(request, "Class") + " " + PropertyOf(request, "Content"));
            }
        }
        if (test.EventClass == ceSnapshotsFailed) {
            EXPECT_EQ(classes, (std::vector<std::string>{"20 -2147467259"})) << test.Name;
        } else if (test.EventClass != 0) {
            EXPECT_EQ(classes, (std::vector<std::string>{std::to_string(test.EventClass) + " "})) << test.Name;
        } else {
            EXPECT_TRUE(classes.empty()) << test.Name;
        }
        // Expected whenever a provider is installed, also when it fails. Only a snapshot that was
        // really made is closed, so the failing case has the opened event but 0 closed.
        EXPECT_EQ(log.Has("OnSnapshotOpened"), test.Provider) << test.Name;
        EXPECT_EQ(log.Count("OnSnapshotClosed"), test.Closed) << test.Name;
        if (provider) {
            EXPECT_EQ(provider->Closed.size(), test.Closed) << test.Name;
        }
        // Holds in all three cases: after the run the setting is off again, also where the files
        // were read through the snapshot.
        EXPECT_FALSE(engine.Settings().SnapshotsActive) << test.Name;
    }
}

} // namespace
