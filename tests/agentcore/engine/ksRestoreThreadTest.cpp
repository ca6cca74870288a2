// The restore thread against the real server: versions stored in vaultrun with the shared
// upload client (chosen bytes, modules, properties and relative paths), listed over the
// protocol in a restore transaction of a session of the test, handed to the thread through its
// root's server-version queue and fetched by it through a recording relay.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksAlgoRegistry.h"
#include "ksBackupSettings.h"
#include "ksBlockPipeline.h"
#include "ksClientEvents.h"
#include "ksConnection.h"
#include "ksEngineTestSupport.h"
#include "ksFileTimes.h"
#include "ksKernelTestSupport.h"
#include "ksMd5.h"
#include "ksModuleWorkspace.h"
#include "ksPolling.h"
#include "ksDbDriver.h"
#include "ksRecordingRelay.h"
#include "ksTempCatalog.h"
#include "ksRestoreFiles.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr char kPassPhrase[] = "restore pass phrase";

TDateTime DateOfFileTime(int64_t FileTime)
{
    return LocalSecondsToDateTime(FileTimeToLocalSeconds(FileTime));
}

std::vector<uint8_t> Bytes(const std::string& Text)
{
    return std::vector<uint8_t>(Text.begin(), Text.end());
}

// Text-like bytes of Size, different for each Seed.
std::string Content(size_t Size, int Seed)
{
    std::string text;
    text.reserve(Size);
    for (size_t i = 0; text.size() < Size; ++i) {
        text += "line " + std::to_string(i * 7 + static_cast<size_t>(Seed)) + " of seed " + std::to_string(Seed) + "\n";
    }
    text.resize(Size);
    return text;
}

// A version as it goes to the server: its record, modules and stored blocks.
struct TStored {
    TKsPutFileInfos Infos;
    std::vector<std::vector<uint8_t>> Blocks;
};

// Plain bytes in blocks of BlockSize, with the given properties.
TStored PlainVersion(const std::string& Path, const std::string& Text, size_t BlockSize = 4096, uint32_t Rights = 0640)
{
    TStored stored;
    TKsFileVersionItem& item = stored.Infos.Item;
    item.RelativePath = Path;
    item.Size = static_cast<int64_t>(Text.size());
    item.FileHash = Md5OfBuffer(Text.data(), Text.size());
    item.Modification = DateOfFileTime(1700000000);
    item.LastAccess = DateOfFileTime(1690000000);
    item.Rights = Rights;
    item.UID = ::geteuid();
    item.GID = ::getegid();
    for (size_t at = 0; at < Text.size(); at += BlockSize) {
        stored.Blocks.push_back(Bytes(Text.substr(at, BlockSize)));
    }
    return stored;
}

// The same through the kernel's own block road with the named modules ("" for none).
TStored EncodedVersion(const std::string& Path, const std::string& Text, const std::string& Compress,
                       const std::string& Encrypt, size_t BlockSize = 4096)
{
    TStored stored = PlainVersion(Path, Text, BlockSize);
    TKsAlgoSettings& algo = stored.Infos.Algo;
    algo.UseCustomCompressAlgo = !Compress.empty();
    algo.CustomCompressAlgoName = Compress;
    algo.UseCustomEncryptAlgo = !Encrypt.empty();
    algo.CustomEncryptAlgoName = Encrypt;
    const std::string passPhrase = kPassPhrase;
    TKsBlockModules modules;
    modules.Compress = Compress.empty() ? nullptr : FindCompressAlgo(Compress);
    modules.Encrypt = Encrypt.empty() ? nullptr : FindEncryptAlgo(Encrypt);
    modules.PassPhrase = &passPhrase;
    TKsModuleWorkspace work;
    for (std::vector<uint8_t>& block : stored.Blocks) {
        TKsBlockBuffer buffer;
        std::memcpy(buffer.Reserve(block.size()), block.data(), block.size());
        size_t size = block.size();
        EXPECT_TRUE(KsStoreBlock(work, modules, buffer, size, nullptr));
        block.assign(buffer.Data(), buffer.Data() + size);
    }
    return stored;
}

struct stat StatOf(const std::string& Path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(Path.c_str(), &status), 0) << Path;
    return status;
}

// The files below Folder whose name holds the temporary files' mark, relative to it.
std::vector<std::string> TemporaryFilesBelow(const std::string& Folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(Folder)) {
        if (entry.path().filename().string().find(kKsRestoreTempSuffix) != std::string::npos) {
            found.push_back(fs::relative(entry.path(), Folder).string());
        }
    }
    return found;
}

// What a restore thread, or a crew of them, did.
struct TOutcome {
    int32_t ReturnValue = -1; // the crew's: the first non-zero of its threads'
    // The root's restore as the host saw it: "start", "end" and each "done:<path>", in order.
    std::vector<std::string> Sequence;
    int64_t Restored = 0;
    int64_t Unchanged = 0;
    int64_t Failures = 0;
    std::vector<std::string> Failed;
    std::vector<std::string> Done;
    size_t GetFiles = 0;
    std::map<std::string, size_t> Events; // client event class -> count
    std::vector<std::string> EventTexts;  // "class:content"

    size_t EventsOf(const std::string& Class) const
    {
        const auto found = Events.find(Class);
        return found == Events.end() ? 0 : found->second;
    }
};

class RestoreThreadOnVaultrun : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        FDestination = FFolder.File("restored");
        FOutside = FFolder.File("outside");
        fs::create_directories(FOutside);
    }

    // A backup of one root holding Versions, stored by a Unix client (which sends no block
    // hashes unless BlockHashes).
    void Store(const std::vector<TStored>& Versions, const std::string& Name, bool BlockHashes = true)
    {
        FBackup = FSite->CreateBackup(Name);
        FRoot = FSite->AddRoot(FBackup, "/srv/" + Name + "/");
        TKsLoopbackUpload upload(FSite->Port(), FSite->Session());
        TKsUploadClient& client = upload.Client();
        client.Platform = 2;
        client.BlockHashes = BlockHashes;
        client.StartTransaction(FBackup);
        client.SetCurrentRoot(FRoot);
        for (const TStored& stored : Versions) {
            TKsPutType putType{};
            ASSERT_TRUE(client.PutVersion(stored.Infos, stored.Blocks, &putType))
                << stored.Infos.Item.RelativePath << " put type " << static_cast<int>(putType);
        }
        client.Commit();
    }

    // Gives stored files other paths in the catalog, behind the server's back: what a damaged
    // catalog or a hostile server hands a restore, since the server itself stores no path
    // that could leave its root.
    void RenameStored(const std::vector<std::pair<std::string, std::string>>& Names)
    {
        TKsDBSettings settings;
        settings.FilePath = FSite->Server().CatalogPath();
        TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
        ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        for (const auto& [from, to] : Names) {
            driver.SetSQL("UPDATE TFILES SET FILEPATH = :NEWPATH WHERE FILEPATH = :OLDPATH");
            driver.SetParamString("NEWPATH", to);
            driver.SetParamString("OLDPATH", from);
            driver.Execute();
        }
        driver.EndTransactionAndDisconnect(kKsEndCommit);
    }

    // Runs a restore thread of Mode over the stored backup into the destination, in a restore
    // transaction of a session of its own, its traffic through a relay (with FRelayFault armed
    // when set). Prepare sets up the restore root and the settings before the thread starts;
    // During runs while the thread does, before the run waits for it.
    TOutcome Run(const std::function<void(TKsRestoreRoot&, TKsBackupSettings&)>& Prepare = {}, uint8_t Mode = 3,
                 const std::function<void(TKsRestoreThread&, TKsRecordingRelay&)>& During = {})
    {
        TOutcome outcome;
        TKsConnectionSettings connection = FSite->Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, FBackup, 4);
        TKsOpenSessionResult session{};
        ksbOpenSessionEx(&session, &connection, request);
        EXPECT_EQ(session.Success, 1) << +session.ErrorCode;
        // A copy: the packed record's member is misaligned, and make_unique takes it by reference.
        const int64_t sessionId = session.SessionID;

        TKsLoopbackUpload upload(FSite->Port(), session.SessionID);
        TKsUploadClient& client = upload.Client();
        TKsConnection& control = upload.Connection();
        client.Platform = 2;
        client.StartTransaction(FBackup, tkRestore);
        client.SetCurrentRoot(FRoot);
        TKsVersionsListParams listParams;
        listParams.Date = Now() + 1;
        TKsBackupStack::WriteGetRootVersionsRequest(control, session.SessionID, listParams);
        TKsFileVersionItems versions;
        TKsBackupStack::ReadGetRootVersionsResponse(control, versions);
        FVersions = versions;

        TKsRecordingRelay relay(FSite->Port());
        if (FRelayFault) {
            relay.ArmFault(FRelayFault->Fault, FRelayFault->Marker, FRelayFault->Side, FRelayFault->Bytes);
        }
        TKsBackupSettings settings;
        settings.ConnectionSettings = FSite->Settings(relay.Port());
        settings.Params.OriginalPlatform = 2;
        settings.Params.CompareFlags = kCompareModification;
        settings.Params.ReportEvents = true;
        settings.ExecuteParams.LocalSettings.BlockHashCheck = 1;
        std::strcpy(settings.UserSettings.PassPhrase, kPassPhrase);
        TKsRootOfBackup root;
        root.ID = FRoot;
        root.SetLocalPath("/srv/original/");
        TKsRestoreRoot restoreRoot;
        restoreRoot.BackupRoot = &root;
        restoreRoot.SetDestination(FDestination);
        restoreRoot.AttributeFlags = kKsRestoreDates | kKsRestoreOwner | kKsRestoreRights;
        if (Prepare) {
            Prepare(restoreRoot, settings);
        }
        for (const TKsFileVersionItem& version : versions) {
            root.ServerVersions.Add(TKsBackupSource(version, "", false, restoreRoot.Destination()));
        }
        root.ServerVersions.Close();
        {
            std::mutex sequenceLock;
            const auto note = [&](const std::string& What) {
                std::lock_guard<std::mutex> guard(sequenceLock);
                outcome.Sequence.push_back(What);
            };
            const auto crew = std::make_shared<TKsThreadCrew>(static_cast<int>(FThreads));
            std::vector<std::unique_ptr<TKsRestoreThread>> threads;
            for (size_t i = 0; i < FThreads; ++i) {
                auto& thread =
                    *threads.emplace_back(std::make_unique<TKsRestoreThread>(settings, sessionId, &root, Mode));
                thread.SetRestoreRoot(&restoreRoot);
                thread.SetCrew(crew);
                thread.OnRestoreStart = [&](TKsRestoreThread&, TKsRootOfBackup*, uint8_t) { note("start"); };
                thread.OnRestoreEnd = [&](TKsRestoreThread&, TKsRootOfBackup*, uint8_t) { note("end"); };
                thread.OnFileDone = [&](TKsRestoreThread&, const TKsFileVersionItem& Item, TKsRootOfBackup*, uint8_t) {
                    note("done:" + Item.RelativePath);
                };
            }
            for (const auto& thread : threads) {
                thread->Start();
            }
            if (During) {
                During(*threads.front(), relay);
            }
            outcome.ReturnValue = 0;
            for (const auto& thread : threads) {
                const int32_t value = thread->WaitFor();
                if (outcome.ReturnValue == 0) {
                    outcome.ReturnValue = value;
                }
            }
        }
        outcome.Restored = root.Counter(rcRestored);
        outcome.Unchanged = root.Counter(rcUnchanged);
        outcome.Failures = root.Counter(rcFailures);
        outcome.Failed = root.FailedItems.Names();
        outcome.Done = root.DoneItems.Names();
        outcome.GetFiles = relay.QueriesOf("GetFile").size();
        for (const TKsRelayQuery& query : relay.QueriesOf("NotifyClientEvent")) {
            ++outcome.Events[query.Properties.at("Class")];
            outcome.EventTexts.push_back(query.Properties.at("Class") + ":" + query.Properties.at("Content"));
        }

        TKsMessage terminate;
        terminate.Status.Kind = stQuery;
        terminate.Status.Text = "TerminateTransaction";
        terminate.Status.SessionID = session.SessionID;
        TKsStackBase::WriteMessage(control, terminate);
        TKsStackBase::ExpectOk(control);
        ksbCloseSession(connection, session.SessionID);
        ksbGracefullyDisconnectSockets(connection, session.SessionID);
        return outcome;
    }

    // The version of RelativePath as the server listed it.
    const TKsFileVersionItem& Version(const std::string& RelativePath) const
    {
        const auto found = std::find_if(FVersions.begin(), FVersions.end(), [&](const TKsFileVersionItem& Item) {
            return Item.RelativePath == RelativePath;
        });
        EXPECT_NE(found, FVersions.end()) << RelativePath;
        return *found;
    }

    // A fault the relay of the next runs sets off (once per run).
    struct TRelayFault {
        TKsRelayFault Fault;
        std::string Marker;
        TKsRelaySide Side;
        size_t Bytes;
    };

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
    std::optional<TRelayFault> FRelayFault;
    size_t FThreads = 1; // the restore threads of the next runs, in one crew
    int64_t FBackup = -1;
    int64_t FRoot = -1;
    TKsFileVersionItems FVersions;
    std::string FDestination;
    std::string FOutside;
};

} // namespace

TEST_F(RestoreThreadOnVaultrun, VersionsComeBackWholeWithTheirDatesAndRightsThenAreLeftAlone)
{
    const std::string twoBlocks = Content(4096 + 1, 1);
    const std::string packed = Content(20000, 2);
    Store({PlainVersion("docs/two-blocks.txt", twoBlocks, 4096, 0640), PlainVersion("empty", "", 4096, 0600),
           PlainVersion("docs/deep/run.sh", "#!/bin/sh\n", 4096, 04755),
           EncodedVersion("packed/deflated.bin", packed, "deflate", "blowfish"),
           EncodedVersion("packed/rijndael.txt", "short text", "", "rijndael")},
          "whole");

    const TOutcome first = Run();
    EXPECT_EQ(first.ReturnValue, 0);
    EXPECT_EQ(first.Restored, 5);
    EXPECT_EQ(first.Failures, 0);
    EXPECT_EQ(first.Done.size(), 5u);
    EXPECT_EQ(first.EventsOf("16"), 5u) << "one restored event per file";
    EXPECT_EQ(ReadTextFile(FDestination + "/docs/two-blocks.txt"), twoBlocks);
    EXPECT_EQ(ReadTextFile(FDestination + "/empty"), "");
    EXPECT_EQ(ReadTextFile(FDestination + "/packed/deflated.bin"), packed);
    EXPECT_EQ(ReadTextFile(FDestination + "/packed/rijndael.txt"), "short text");
    const struct stat script = StatOf(FDestination + "/docs/deep/run.sh");
    EXPECT_EQ(script.st_mode & 07777, 04755u);
    EXPECT_EQ(script.st_mtime, 1700000000);
    EXPECT_EQ(script.st_atime, 1690000000);
    EXPECT_EQ(StatOf(FDestination + "/docs/two-blocks.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{});

    // Nothing changed: nothing is downloaded, every file counts unchanged.
    const TOutcome second = Run();
    EXPECT_EQ(second.ReturnValue, 0);
    EXPECT_EQ(second.GetFiles, 0u);
    EXPECT_EQ(second.Unchanged, 5);
    EXPECT_EQ(second.Restored, 0);

    // A chmod alone: the rights come back without a download, with client event 18.
    ::chmod((FDestination + "/docs/deep/run.sh").c_str(), 0600);
    const TOutcome third = Run();
    EXPECT_EQ(third.GetFiles, 0u);
    EXPECT_EQ(StatOf(FDestination + "/docs/deep/run.sh").st_mode & 07777, 04755u);
    EXPECT_EQ(third.EventsOf("18"), 1u);
    EXPECT_EQ(third.Unchanged, 5);

    // Without rights in the flags, a chmod is not a difference; with Overwrite every file
    // comes again and takes the mode of a new file.
    ::chmod((FDestination + "/docs/deep/run.sh").c_str(), 0600);
    const TOutcome fourth = Run([](TKsRestoreRoot& Root, TKsBackupSettings&) {
        Root.AttributeFlags = kKsRestoreDates;
        Root.Overwrite = true;
    });
    EXPECT_EQ(fourth.GetFiles, 5u);
    EXPECT_EQ(fourth.Restored, 5);
    EXPECT_EQ(fourth.EventsOf("18"), 0u);
    EXPECT_EQ(StatOf(FDestination + "/docs/deep/run.sh").st_mode & 07777, NewFileMode());
    EXPECT_EQ(ReadTextFile(FDestination + "/packed/deflated.bin"), packed);
}

TEST_F(RestoreThreadOnVaultrun, ACrewRestoresEachVersionOnceBetweenOneStartAndOneEndAndADamagedOneFailsAlone)
{
    const size_t blockSize = 64 << 10;
    std::vector<TStored> stored;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 24; ++i) {
        const std::string path = "crew/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        contents[path] = Content(static_cast<size_t>(i) * 20000 + 1, i);
        stored.push_back(i % 2 == 0 ? EncodedVersion(path, contents[path], "deflate", "rijndael", blockSize)
                                    : PlainVersion(path, contents[path], blockSize));
    }
    const TStored damaged =
        EncodedVersion("crew/damaged", Content(3 * blockSize, 99), "deflate", "rijndael", blockSize);
    stored.push_back(damaged);
    Store(stored, "crew");
    const std::vector<uint8_t>& first = damaged.Blocks[0];
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, std::string(first.begin() + 100, first.begin() + 164)));
    FThreads = 3;

    const TOutcome outcome = Run();
    EXPECT_EQ(outcome.ReturnValue, 1) << "the thread that met the damaged version fails";
    EXPECT_EQ(outcome.Restored, 24);
    EXPECT_EQ(outcome.Failures, 1);
    EXPECT_EQ(outcome.Failed, std::vector<std::string>{"crew/damaged"});
    EXPECT_EQ(outcome.GetFiles, 24u + 3u) << "each version asked for once, the damaged one at each attempt";
    for (const auto& [path, content] : contents) {
        EXPECT_EQ(ReadTextFile(FDestination + "/" + path), content) << path;
    }
    EXPECT_FALSE(fs::exists(FDestination + "/crew/damaged"));
    EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{});
    // One restore of the root for the host, every file inside it, each once.
    ASSERT_GE(outcome.Sequence.size(), 2u);
    EXPECT_EQ(outcome.Sequence.front(), "start");
    EXPECT_EQ(outcome.Sequence.back(), "end");
    const std::set<std::string> done(outcome.Sequence.begin() + 1, outcome.Sequence.end() - 1);
    EXPECT_EQ(done.size(), 24u);
    EXPECT_EQ(outcome.Sequence.size(), 24u + 2u);

    // Restored again by the crew: nothing downloads.
    const TOutcome second = Run();
    EXPECT_EQ(second.Unchanged, 24);
    EXPECT_EQ(second.GetFiles, 3u) << "only the damaged version is asked for again";
}

// The host sees one restore of a root however many threads restore it.
TEST(RestoreCrew, TheFirstToBeginStartsAndTheLastToLeaveEndsOnlyWhenOneBegan)
{
    struct TCase {
        int Size;
        int Beginning; // threads that begin before leaving; the others only leave
        int Starts;
        int Ends;
    };
    for (const TCase& test : {TCase{3, 3, 1, 1}, TCase{3, 1, 1, 1}, TCase{2, 0, 0, 0}, TCase{1, 1, 1, 1}}) {
        TKsThreadCrew crew(test.Size);
        std::atomic<int> starts{0};
        std::atomic<int> ends{0};
        std::atomic<int> beganBeforeStart{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < test.Size; ++i) {
            threads.emplace_back([&, i] {
                if (i < test.Beginning) {
                    crew.Begin([&] { ++starts; });
                    beganBeforeStart += starts.load() == 0 ? 1 : 0;
                }
                crew.Leave([&] { ++ends; });
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(starts.load(), test.Starts) << test.Size << " " << test.Beginning;
        EXPECT_EQ(ends.load(), test.Ends) << test.Size << " " << test.Beginning;
        EXPECT_EQ(beganBeforeStart.load(), 0) << "no thread goes on before the start is fired";
    }
}

// A host may wait in OnRestoreStart for another kernel thread: a thread of the crew that
// leaves without having begun (its connection failed, say) is not held up while the start
// runs, and the crew's other threads go on only once it has returned.
TEST(RestoreCrew, AStartThatWaitsForAnotherThreadOfTheCrewIsNotHeldUpByTheCrew)
{
    TKsThreadCrew crew(3);
    std::mutex lock; // guards the flags below
    std::condition_variable changed;
    bool starting = false;
    bool left = false;
    bool startReturned = false;
    bool followerWentOnBeforeStart = false;
    int ends = 0;
    const auto set = [&](bool& Flag) {
        {
            std::lock_guard<std::mutex> guard(lock);
            Flag = true;
        }
        changed.notify_all();
    };
    const auto leave = [&] {
        crew.Leave([&] {
            std::lock_guard<std::mutex> guard(lock);
            ++ends;
        });
    };
    bool leaverSeenInTime = false;
    std::thread starter([&] {
        crew.Begin([&] {
            set(starting);
            std::unique_lock<std::mutex> guard(lock);
            leaverSeenInTime = changed.wait_for(guard, std::chrono::seconds(30), [&] { return left; });
            startReturned = true;
        });
        leave();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return starting; }));
    }
    std::thread follower([&] {
        crew.Begin([] {});
        {
            std::lock_guard<std::mutex> guard(lock);
            followerWentOnBeforeStart = !startReturned;
        }
        leave();
    });
    std::thread leaver([&] {
        leave();
        set(left);
    });
    for (std::thread* thread : {&starter, &follower, &leaver}) {
        thread->join();
    }
    EXPECT_TRUE(leaverSeenInTime) << "the thread that left was held up while the start ran";
    EXPECT_FALSE(followerWentOnBeforeStart);
    EXPECT_EQ(ends, 1);
}

TEST_F(RestoreThreadOnVaultrun, HostileOrDamagedVersionsFailAndWriteNothingOutside)
{
    const std::string damaged = "DAMAGE-MARKER " + Content(3000, 3);
    const std::string inflating = Content(50000, 4);
    TStored pastSize = EncodedVersion("past-size.txt", inflating, "deflate", "");
    pastSize.Infos.Item.Size = 100; // the stream inflates far past what the version holds
    TStored short1 = PlainVersion("short.txt", Content(5000, 5));
    short1.Infos.Item.Size += 1; // the blocks hold one byte less than the size
    Store({PlainVersion("climbs", "climbs"), PlainVersion("absolute", "absolute"),
           PlainVersion("climbs-through", "climbs through a folder"), PlainVersion("planted/inside.txt", "through"),
           PlainVersion("damaged.txt", damaged), pastSize, short1, PlainVersion("good.txt", "good")},
          "hostile");
    RenameStored({{"climbs", "../escaped"}, {"absolute", "/etc/escaped"}, {"climbs-through", "a/../../escaped"}});
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, "DAMAGE-MARKER"));
    fs::create_directories(FDestination);
    fs::create_symlink(FOutside, FDestination + "/planted");

    const TOutcome outcome = Run();
    EXPECT_EQ(outcome.ReturnValue, 1);
    EXPECT_EQ(outcome.Restored, 1);
    EXPECT_EQ(outcome.Failures, 7);
    EXPECT_EQ(ReadTextFile(FDestination + "/good.txt"), "good");
    for (const std::string& path :
         {std::string("../escaped"), std::string("/etc/escaped"), std::string("a/../../escaped"),
          std::string("planted/inside.txt"), std::string("damaged.txt"), std::string("past-size.txt"),
          std::string("short.txt")}) {
        EXPECT_NE(std::find(outcome.Failed.begin(), outcome.Failed.end(), path), outcome.Failed.end()) << path;
    }
    for (const char* text : {"6:../escaped", "6:/etc/escaped", "6:a/../../escaped"}) {
        EXPECT_NE(std::find(outcome.EventTexts.begin(), outcome.EventTexts.end(), text), outcome.EventTexts.end())
            << text;
    }
    EXPECT_FALSE(fs::exists(FFolder.File("escaped")));
    EXPECT_FALSE(fs::exists(FOutside + "/inside.txt")) << "the planted link was not written through";
    EXPECT_FALSE(fs::exists("/etc/escaped"));
    for (const char* name : {"/damaged.txt", "/past-size.txt", "/short.txt"}) {
        EXPECT_FALSE(fs::exists(FDestination + name)) << name;
    }
    EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{});
    // Three attempts for each of the three bad downloads, one for the good file; none for
    // the paths refused before any request.
    EXPECT_EQ(outcome.GetFiles, 3u * 3u + 1u);
}

// A compressed block stored with its own hash that still does not decompress: no pass phrase
// is in the way, so the stored copy is damaged (told before the file error) and fetched once,
// and the version that decrypts and decompresses is not told as undecodable.
TEST_F(RestoreThreadOnVaultrun, ACompressedBlockThatArrivesWholeAndDoesNotDecompressIsADamagedCopy)
{
    TStored garbled = EncodedVersion("garbled.txt", Content(20000, 6), "deflate", "");
    garbled.Blocks[0].assign(garbled.Blocks[0].size(), 0xEE); // not a deflate stream, hashed as stored
    Store({garbled, EncodedVersion("good.txt", Content(9000, 7), "deflate", "blowfish")}, "undecompressed");

    const TOutcome outcome = Run();
    EXPECT_EQ(outcome.ReturnValue, 1);
    EXPECT_EQ(outcome.Restored, 1);
    EXPECT_EQ(outcome.Failed, std::vector<std::string>{"garbled.txt"});
    EXPECT_EQ(outcome.GetFiles, 2u) << "the damaged version fetched once";
    const std::string path = FDestination + "/garbled.txt";
    std::vector<std::string> told;
    for (const std::string& text : outcome.EventTexts) {
        if (text.find("garbled.txt") != std::string::npos) {
            told.push_back(text);
        }
    }
    // Named by its path within the root, not where it would have been written.
    EXPECT_EQ(told, (std::vector<std::string>{std::to_string(ceStoredCopyDamaged) + ":garbled.txt",
                                              std::to_string(ceFileError) + ":garbled.txt"}));
    EXPECT_EQ(outcome.EventsOf(std::to_string(ceUndecodable)), 0u);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RestoreThreadOnVaultrun, AFailedDownloadThroughATemporaryFileKeepsThePreviousCopy)
{
    TStored broken = PlainVersion("keep.txt", "new content that never arrives whole");
    broken.Infos.Item.Size += 1;
    Store({broken}, "keep");
    fs::create_directories(FDestination);
    const std::string previous = FDestination + "/keep.txt";
    WriteTextFile(previous, "previous copy");
    ::chmod(previous.c_str(), 0604);
    const timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, previous.c_str(), times, 0), 0);
    // Named as a temporary file once was: it may be anybody's, and is left alone.
    WriteTextFile(FDestination + "/keep.txt.~tmp", "somebody's file");
    const TOutcome outcome = Run([](TKsRestoreRoot& Root, TKsBackupSettings&) { Root.Overwrite = true; });
    EXPECT_EQ(outcome.ReturnValue, 1);
    EXPECT_EQ(ReadTextFile(previous), "previous copy");
    EXPECT_EQ(StatOf(previous).st_mode & 07777, 0604u);
    EXPECT_EQ(StatOf(previous).st_mtime, 1600000000);
    EXPECT_EQ(ReadTextFile(FDestination + "/keep.txt.~tmp"), "somebody's file");
    EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{"keep.txt.~tmp"});
}

// The version's own hash checks the whole file, whatever its blocks' hashes said.
TEST_F(RestoreThreadOnVaultrun, AFileWhoseBytesDoNotMakeItsHashFailsAndKeepsThePreviousCopy)
{
    struct TCase {
        const char* Path;
        std::string (*Hash)(const std::string& Own); // the stored hash made of the bytes' own
        bool Restored;
    };
    const TCase cases[] = {
        {"hash/own.txt", [](const std::string& Own) { return Own; }, true},
        {"hash/none.txt", [](const std::string&) { return std::string(); }, true},
        {"hash/lower.txt", [](const std::string& Own) { return LowerCase(Own); }, true},
        {"hash/other.txt", [](const std::string&) { return Md5OfBuffer("other", 5); }, false},
    };
    std::vector<TStored> stored;
    for (const TCase& test : cases) {
        TStored version = PlainVersion(test.Path, Content(9000, static_cast<int>(stored.size()) + 20));
        version.Infos.Item.FileHash = test.Hash(version.Infos.Item.FileHash);
        stored.push_back(version);
    }
    Store(stored, "hash");
    fs::create_directories(FDestination + "/hash");
    for (const TCase& test : cases) {
        WriteTextFile(FDestination + "/" + test.Path, "previous copy");
    }

    const TOutcome outcome = Run([](TKsRestoreRoot& Root, TKsBackupSettings&) { Root.Overwrite = true; });
    EXPECT_EQ(outcome.ReturnValue, 1);
    EXPECT_EQ(outcome.Failed, std::vector<std::string>{"hash/other.txt"});
    for (size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].Path);
        const std::string restored = ReadTextFile(FDestination + "/" + cases[index].Path);
        const std::string text = Content(9000, static_cast<int>(index) + 20);
        EXPECT_EQ(restored, cases[index].Restored ? text : "previous copy");
    }
    EXPECT_EQ(outcome.GetFiles, 3u + 3u) << "the file whose hash differs is tried at each attempt";
    EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{});
}

// A block without a hash fails a restore that checks them; blocks stored without one (by a
// client that checked none) come back with the hash of the bytes the server read.
TEST_F(RestoreThreadOnVaultrun, BlocksStoredWithoutTheirHashesComeBackCheckedByTheHashesTheServerSends)
{
    const std::string plain = Content(9000, 40);
    const std::string encoded = Content(50000, 41);
    Store({PlainVersion("unhashed/plain.txt", plain),
           EncodedVersion("unhashed/encoded.txt", encoded, "deflate", "rijndael")},
          "unhashed", false);
    const TOutcome outcome = Run();
    EXPECT_EQ(outcome.ReturnValue, 0);
    EXPECT_EQ(outcome.Restored, 2);
    EXPECT_EQ(ReadTextFile(FDestination + "/unhashed/plain.txt"), plain);
    EXPECT_EQ(ReadTextFile(FDestination + "/unhashed/encoded.txt"), encoded);
}

TEST_F(RestoreThreadOnVaultrun, LargeBlocksComeBackWholeAndADamagedOneFailsKeepingThePreviousCopy)
{
    // Blocks far larger than one write call.
    const size_t large = (3 << 20) / 2;
    const std::string plain = Content(3 * large + 5, 6);
    const std::string packed = Content(2 * large + 7, 7);
    const std::string damaged = Content(large, 8) + "LARGE-DAMAGE-MARKER " + Content(large, 9);
    Store({PlainVersion("large/plain.txt", plain, large),
           EncodedVersion("large/packed.txt", packed, "deflate", "rijndael", large),
           PlainVersion("large/damaged.txt", damaged, large)},
          "large");
    ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, "LARGE-DAMAGE-MARKER"));
    fs::create_directories(FDestination + "/large");
    WriteTextFile(FDestination + "/large/damaged.txt", "previous copy");

    const TOutcome outcome = Run([](TKsRestoreRoot& Root, TKsBackupSettings&) { Root.Overwrite = true; });
    EXPECT_EQ(outcome.ReturnValue, 1);
    EXPECT_EQ(outcome.Restored, 2);
    EXPECT_EQ(outcome.Failures, 1);
    EXPECT_EQ(ReadTextFile(FDestination + "/large/plain.txt"), plain);
    EXPECT_EQ(ReadTextFile(FDestination + "/large/packed.txt"), packed);
    EXPECT_EQ(ReadTextFile(FDestination + "/large/damaged.txt"), "previous copy");
    EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{});
    EXPECT_EQ(outcome.GetFiles, 1u + 1u + 3u);
}

TEST_F(RestoreThreadOnVaultrun, ABlockFoundBadWhileTheNextIsReadAheadFailsItsAttemptsAndTheNextFilesComeWhole)
{
    // Each bad block is found while the block after it is already arriving, decoded or plain.
    const size_t blockSize = 256 << 10;
    const std::string packed = Content(3 * blockSize + 11, 11);
    const std::string plain = Content(2 * blockSize + 1, 12);
    TStored overlong =
        EncodedVersion("ahead/overlong.txt", Content(3 * blockSize, 13), "deflate", "rijndael", blockSize);
    overlong.Infos.Item.Size = blockSize + 10; // the second block holds far more than the version lacks
    const TStored damaged =
        EncodedVersion("ahead/damaged.txt", Content(4 * blockSize, 10), "deflate", "rijndael", blockSize);
    const TStored plainDamaged = PlainVersion("ahead/plain-damaged.txt", Content(4 * blockSize, 15), blockSize);
    Store({damaged, overlong, EncodedVersion("ahead/packed.txt", packed, "deflate", "rijndael", blockSize),
           PlainVersion("ahead/plain.txt", plain, blockSize), plainDamaged},
          "ahead");
    // A stretch of each first block's stored bytes, found in this backup's container: the crew's
    // plain "f15" of an earlier test begins as seed 15 does.
    for (const TStored* stored : {&damaged, &plainDamaged}) {
        const std::vector<uint8_t>& first = stored->Blocks[0];
        ASSERT_TRUE(FSite->DamageStoredBytes(FBackup, std::string(first.begin() + 100, first.begin() + 164)));
    }
    fs::create_directories(FDestination + "/ahead");
    WriteTextFile(FDestination + "/ahead/damaged.txt", "previous copy");
    WriteTextFile(FDestination + "/ahead/plain-damaged.txt", "previous plain copy");

    const TOutcome outcome = Run([](TKsRestoreRoot& Root, TKsBackupSettings&) { Root.Overwrite = true; });
    EXPECT_EQ(outcome.ReturnValue, 1);
    EXPECT_EQ(outcome.Restored, 2);
    EXPECT_EQ(outcome.Failures, 3);
    EXPECT_EQ(ReadTextFile(FDestination + "/ahead/damaged.txt"), "previous copy");
    EXPECT_EQ(ReadTextFile(FDestination + "/ahead/plain-damaged.txt"), "previous plain copy");
    EXPECT_FALSE(fs::exists(FDestination + "/ahead/overlong.txt"));
    EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{});
    EXPECT_EQ(ReadTextFile(FDestination + "/ahead/packed.txt"), packed);
    EXPECT_EQ(ReadTextFile(FDestination + "/ahead/plain.txt"), plain);
    EXPECT_EQ(outcome.GetFiles, 3u + 3u + 1u + 1u + 3u);
}

TEST_F(RestoreThreadOnVaultrun, ACancelWhileTheNextBlockIsReadAheadEndsTheRunAndKeepsThePreviousCopy)
{
    const size_t blockSize = 512 << 10;
    // Decoded blocks and plain ones: both are read ahead.
    for (const auto& [name, compress, encrypt] :
         {std::tuple<std::string, std::string, std::string>{"cancel", "deflate", "rijndael"},
          {"cancel-plain", "", ""}}) {
        SCOPED_TRACE(name);
        const TStored large =
            EncodedVersion(name + "/large.txt", Content(3 * blockSize, 14), compress, encrypt, blockSize);
        Store({large}, name);
        fs::create_directories(FDestination + "/" + name);
        WriteTextFile(FDestination + "/" + name + "/large.txt", "previous copy");
        // The server's answer stops half-way through the second block: the first one is taken,
        // the second is being read ahead.
        FRelayFault = TRelayFault{TKsRelayFault::Stall, "GetFile", TKsRelaySide::FromServer,
                                  large.Blocks[0].size() + large.Blocks[1].size() / 2};

        const TOutcome outcome =
            Run([](TKsRestoreRoot& Root, TKsBackupSettings&) { Root.Overwrite = true; }, 3,
                [](TKsRestoreThread& Thread, TKsRecordingRelay& Relay) {
                    EXPECT_TRUE(WaitUntil([&] { return Relay.FaultHit(); }, std::chrono::seconds(60)));
                    Thread.Cancel();
                });
        EXPECT_EQ(outcome.ReturnValue, 1);
        EXPECT_EQ(outcome.Restored, 0);
        EXPECT_EQ(outcome.Failures, 1);
        EXPECT_EQ(outcome.GetFiles, 1u) << "no attempt after the cancel";
        EXPECT_EQ(ReadTextFile(FDestination + "/" + name + "/large.txt"), "previous copy");
        EXPECT_EQ(TemporaryFilesBelow(FDestination), std::vector<std::string>{});
    }
}

TEST_F(RestoreThreadOnVaultrun, SelectionModesRestoreOnlyOrAllButTheMatchingFiles)
{
    Store({PlainVersion("notes.txt", "n"), PlainVersion("sub/more.txt", "m"), PlainVersion("image.png", "i"),
           PlainVersion("Upper.TXT", "u")},
          "selection");
    struct Case {
        uint8_t Mode;
        std::vector<std::string> Restored;
    };
    const Case cases[] = {
        {rsOnlyMatching, {"notes.txt", "sub/more.txt"}},
        {rsAllButMatching, {"Upper.TXT", "image.png"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(FDestination);
        const TOutcome outcome = Run([&](TKsRestoreRoot& Root, TKsBackupSettings&) {
            Root.SelectionMode = c.Mode;
            Root.Patterns = {"*.txt"};
        });
        EXPECT_EQ(outcome.ReturnValue, 0);
        EXPECT_EQ(outcome.Restored, static_cast<int64_t>(c.Restored.size())) << int(c.Mode);
        EXPECT_EQ(outcome.Unchanged, 0) << "a version left out is neither restored nor unchanged";
        EXPECT_EQ(outcome.Done.size(), c.Restored.size());
        for (const char* path : {"notes.txt", "sub/more.txt", "image.png", "Upper.TXT"}) {
            const bool wanted = std::find(c.Restored.begin(), c.Restored.end(), path) != c.Restored.end();
            EXPECT_EQ(fs::exists(FDestination + "/" + path), wanted) << path << " in mode " << int(c.Mode);
        }
    }
}

TEST_F(RestoreThreadOnVaultrun, ChosenVersionsGoToTheirOwnTargets)
{
    Store({PlainVersion("base/one.txt", "one"), PlainVersion("base/deeper/two.txt", "two"),
           EncodedVersion("other/three.txt", "three", "deflate", "blowfish")},
          "manual");
    // The versions are known only once listed: a first run lists them without restoring.
    Run([](TKsRestoreRoot& Root, TKsBackupSettings&) {
        Root.SelectionMode = rsOnlyMatching;
        Root.Patterns = {"nothing"};
    });
    const TKsFileVersionItem one = Version("base/one.txt");
    const TKsFileVersionItem two = Version("base/deeper/two.txt");
    const TKsFileVersionItem three = Version("other/three.txt");
    const std::string single = FFolder.File("explicit/name.txt");
    TKsFileVersionItem missing = one;
    const TOutcome outcome = Run(
        [&](TKsRestoreRoot& Root, TKsBackupSettings&) {
            Root.Versions.emplace_back(one, single, one.VersionID);
            Root.Versions.emplace_back(two, FDestination, "deeper/two.txt", two.VersionID);
            Root.Versions.emplace_back(three, FDestination, "other/three.txt", three.VersionID);
            Root.Versions.emplace_back(missing, FDestination, "../outside.txt", one.VersionID);
        },
        4);
    EXPECT_EQ(outcome.ReturnValue, 1) << "the unsafe target failed";
    EXPECT_EQ(ReadTextFile(single), "one");
    EXPECT_EQ(StatOf(single).st_mode & 07777, 0640u);
    EXPECT_EQ(StatOf(single).st_mtime, 1700000000);
    EXPECT_EQ(ReadTextFile(FDestination + "/deeper/two.txt"), "two");
    EXPECT_EQ(ReadTextFile(FDestination + "/other/three.txt"), "three");
    EXPECT_FALSE(fs::exists(FFolder.File("outside.txt")));
}
