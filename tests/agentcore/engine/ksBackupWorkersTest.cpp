// The remote comparison thread and the sender against the real server: a root's local sources
// queued by hand as the list maker queues them, both threads run on their own connections
// (through a recording relay) inside a backup transaction the test opens, and what the server
// stored read back over the protocol.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ksAlgoRegistry.h"
#include "ksBackupSettings.h"
#include "ksBlockPipeline.h"
#include "ksCoreEngine.h"
#include "ksEngineTestSupport.h"
#include "ksEngineThreads.h"
#include "ksFileTimes.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksMd5.h"
#include "ksModuleWorkspace.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"
#include "ksScriptedPeer.h"
#include "ksStackBase.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

// The server's largest block, and so the sender's block size when nothing smaller is asked.
constexpr int32_t kBlock = 1048576;

// Settings aims a backup of this platform at a scripted peer on Port, keeping no alerts.
void AimAtScriptedPeer(TKsBackupSettings& Settings, int32_t Port)
{
    CopyToCharArray(Settings.ConnectionSettings.Host, "127.0.0.1");
    Settings.ConnectionSettings.Port = Port;
    Settings.Params.OriginalPlatform = kKsKernelPlatform;
    Settings.Params.SaveAlerts = false;
}

// A scripted server's answer to PutFile with the wire put type Wire, blocks of at most 1 MiB.
TKsPeerReply PutFileAnswer(int32_t Wire)
{
    std::vector<TKsMessagePart> parts{{"StartBlock", "0"}, {"BlocksMaxSize", "1048576"}, {"StartOffset", "0"}};
    parts.push_back({"BlocksSize", "0"});
    parts.push_back({"PutType", std::to_string(Wire)});
    return TKsPeerReply::Response(parts);
}

std::string RandomBytes(size_t Size, uint32_t Seed)
{
    std::mt19937 random(Seed);
    std::string bytes(Size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

class WorkersOnVaultrun : public KernelTest {
protected:
    static void SetUpTestSuite()
    {
        TKsVaultrunConfig config;
        config.ExtraSystemSettings = "MaxBlocksSize=1048576\n";
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        fs::create_directories(FTree);
        FBackup = FSite->CreateBackup(::testing::UnitTest::GetInstance()->current_test_info()->name());
        FRoot = FSite->AddRoot(FBackup, FTree);
        OpenSession();
    }

    // The user's session on the test's backup, in FSession.
    void OpenSession()
    {
        TKsConnectionSettings settings = FSite->Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, FBackup, 4);
        TKsOpenSessionResult session{};
        ksbOpenSessionEx(&session, &settings, request);
        ASSERT_EQ(session.Success, 1) << +session.ErrorCode;
        FSession = session.SessionID;
    }

    void TearDown() override
    {
        if (FSession != -1) {
            const TKsConnectionSettings settings = FSite->Settings();
            ksbCloseSession(settings, FSession);
            ksbGracefullyDisconnectSockets(settings, FSession);
        }
    }

    void Write(const std::string& RelativePath, const std::string& Bytes, mode_t Mode = 0644)
    {
        const fs::path path = FTree + RelativePath;
        fs::create_directories(path.parent_path());
        WriteTextFile(path.string(), Bytes);
        ASSERT_EQ(::chmod(path.c_str(), Mode), 0);
    }

    // The settings a backup run of the test's backup has once the engine read the server.
    std::unique_ptr<TKsBackupSettings> RunSettings(uint16_t Port)
    {
        auto settings = std::make_unique<TKsBackupSettings>();
        settings->ConnectionSettings = FSite->Settings(Port);
        settings->BackupInfos.ID = FBackup;
        settings->ExecuteParams.BackupID = FBackup;
        settings->ExecuteParams.LocalSettings.BlockHashCheck = 1;
        TKsBackupParams& params = settings->Params;
        params.OriginalPlatform = kKsKernelPlatform;
        params.CompareFlags = CompareFlagsOf(0);
        params.CompareMetadata = true;
        params.TrustServerHash = true;
        params.SaveAlerts = false;
        params.ReportEvents = true;
        return settings;
    }

    // Runs the remote thread and Senders senders on Root in a committed backup transaction.
    TKsRootWorkersResult Run(TKsBackupSettings& Settings, TKsRootOfBackup& Root,
                             const std::function<void(TKsRemoteThread&, TKsBackupThread&)>& Prepare = {},
                             int Senders = 1)
    {
        TKsClientConnection main;
        KsOpenTransaction(main, FSite->Port(), FSession, FBackup, FRoot, tkBackup);
        TKsRootWorkersResult result = KsRunRootWorkers(Settings, Root, FSession, Prepare, Senders);
        KsAcknowledgedCommand(main, FSession, "CommitTransaction");
        return result;
    }

    // The root's stored versions, read in the test's session; when the server removed that
    // session as idle while a host's run went on (a run of a loaded machine or of a sanitized
    // build outlasts the idle limit), the user logs in again and the read is made once more.
    std::map<std::string, TKsFileVersionItem> StoredVersions()
    {
        try {
            return KsStoredVersions(FSite->Port(), FSession, FBackup, FRoot);
        } catch (const EKsProtocolError& E) {
            // The server's refusal of a command whose session it no longer knows.
            if (std::string(E.what()).find("Invalid session ID") == std::string::npos) {
                throw;
            }
        }
        OpenSession();
        return KsStoredVersions(FSite->Port(), FSession, FBackup, FRoot);
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FTree;
    int64_t FBackup = -1;
    int64_t FRoot = -1;
    int64_t FSession = -1;
};

// A tree of the sizes around a block and of several rights.
const std::vector<std::pair<std::string, mode_t>> kTree = {
    {"empty", 0644},       {"exact.bin", 0644}, {"longer.bin", 0644},    {"sub/deeper/private.txt", 0600},
    {"sub/tool.sh", 0755}, {"setuid", 04755},   {".hidden/notes", 0644},
};

// Adds to Root a compression (Compress) or encryption validator of module Name that takes
// every file; a module the kernel does not know fails the test.
void AddModuleForEveryFile(TKsRootOfBackup& Root, bool Compress, const char* Name)
{
    TKsValidator& validator = Compress ? Root.CompressValidators.Add() : Root.EncryptValidators.Add();
    validator.AlgoName = Name;
    validator.Names.AddCriteria("NID|*", false);
    if (Compress) {
        validator.Algo = FindCompressAlgo(Name);
    } else {
        validator.Algo = FindEncryptAlgo(Name);
    }
    ASSERT_NE(validator.Algo, nullptr) << Name;
}

} // namespace

TEST_F(WorkersOnVaultrun, ATreeGoesInBlocksOfTheServersSizeAndComesBackWithItsMetadata)
{
    std::vector<std::string> paths;
    for (const auto& [path, mode] : kTree) {
        const size_t size = path == "empty"        ? 0
                            : path == "exact.bin"  ? kBlock
                            : path == "longer.bin" ? kBlock + 1
                                                   : 300;
        Write(path, RandomBytes(size, static_cast<uint32_t>(paths.size())), mode);
        paths.push_back(path);
    }
    const size_t storedBefore = std::distance(fs::recursive_directory_iterator(FSite->StoragePath()), {});

    TKsRecordingRelay relay(FSite->Port());
    auto settings = RunSettings(relay.Port());
    TKsRootOfBackup root;
    root.SetLocalPath(FTree);
    KsQueueLocalSources(root, paths);
    const TKsRootWorkersResult run = Run(*settings, root);
    EXPECT_EQ(run.RemoteReturn, 0);
    EXPECT_EQ(run.SenderReturn, 0);
    EXPECT_TRUE(run.Failed.empty());
    EXPECT_EQ(root.Counter(rcSent), static_cast<int64_t>(paths.size()));
    EXPECT_EQ(root.DoneItems.Count(), paths.size());
    EXPECT_TRUE(root.SendQueue.Closed()) << "the remote thread closes the send queue";

    // The blocks: the server's largest block size, the last one marked, each hash the MD5 of
    // the bytes after its header.
    std::map<std::string, std::vector<int32_t>> sizes;
    for (const TSentFile& file : TrafficOf(relay).Files) {
        ASSERT_FALSE(file.Blocks.empty()) << file.Path();
        for (size_t i = 0; i < file.Blocks.size(); ++i) {
            const TSentBlock& block = file.Blocks[i];
            sizes[file.Path()].push_back(block.Size);
            EXPECT_EQ(block.Last, i + 1 == file.Blocks.size()) << file.Path() << " block " << i;
            EXPECT_EQ(block.Original, block.Size) << "no module";
            EXPECT_EQ(block.Hash, Md5OfBuffer(block.Bytes.data(), block.Bytes.size())) << file.Path() << " block " << i;
        }
    }
    EXPECT_EQ(sizes["empty"], std::vector<int32_t>{0});
    EXPECT_EQ(sizes["exact.bin"], std::vector<int32_t>{kBlock});
    EXPECT_EQ(sizes["longer.bin"], (std::vector<int32_t>{kBlock, 1}));
    EXPECT_EQ(sizes.size(), paths.size());

    // What the server keeps of each file.
    const auto stored = StoredVersions();
    ASSERT_EQ(stored.size(), paths.size());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const TKsFileVersionItem local = KsLocalItem(FTree, path);
        ASSERT_EQ(stored.count(path), 1u);
        const TKsFileVersionItem& version = stored.at(path);
        EXPECT_EQ(version.Size, local.Size);
        EXPECT_EQ(version.Rights, local.Rights);
        EXPECT_EQ(version.UID, local.UID);
        EXPECT_EQ(version.GID, local.GID);
        EXPECT_TRUE(SameSecond(version.Modification, local.Modification));
    }
    EXPECT_GT(static_cast<size_t>(std::distance(fs::recursive_directory_iterator(FSite->StoragePath()), {})),
              storedBefore)
        << "the blocks went into containers under the storage folder";
}

TEST_F(WorkersOnVaultrun, ARescanSendsOnlyWhatChangedAndAsLittleAsItNeeds)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back("f" + std::to_string(i) + ".txt");
        Write(paths.back(), "content " + std::to_string(i));
    }
    {
        TKsRecordingRelay relay(FSite->Port());
        auto settings = RunSettings(relay.Port());
        TKsRootOfBackup root;
        root.SetLocalPath(FTree);
        KsQueueLocalSources(root, paths);
        ASSERT_EQ(Run(*settings, root).SenderReturn, 0);
        ASSERT_EQ(root.Counter(rcSent), 40);
    }

    struct TCase {
        const char* Name;
        std::function<void()> Change;
        size_t PutFiles;
        size_t SetProperties;
    };
    const TCase cases[] = {
        {"nothing changed", [] {}, 0, 0},
        {"one chmod", [&] { ASSERT_EQ(::chmod((FTree + "f3.txt").c_str(), 0600), 0); }, 0, 1},
        {"one rewrite",
         [&] {
             Write("f7.txt", "another content, longer than before");
             // Ten seconds on, so that the date differs whatever second the test runs in.
             const auto later = fs::last_write_time(FTree + "f7.txt") + std::chrono::seconds(10);
             fs::last_write_time(FTree + "f7.txt", later);
         },
         1, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        test.Change();
        TKsRecordingRelay relay(FSite->Port());
        auto settings = RunSettings(relay.Port());
        TKsRootOfBackup root;
        root.SetLocalPath(FTree);
        KsQueueLocalSources(root, paths);
        const TKsRootWorkersResult run = Run(*settings, root);
        EXPECT_EQ(run.RemoteReturn, 0);
        EXPECT_EQ(run.SenderReturn, 0);
        const TClientTraffic traffic = TrafficOf(relay);
        EXPECT_EQ(traffic.QueriesOf("PutFile").size(), test.PutFiles);
        EXPECT_EQ(traffic.QueriesOf("SetProperties").size(), test.SetProperties);
        EXPECT_EQ(root.Counter(rcUnchanged), static_cast<int64_t>(paths.size() - test.PutFiles - test.SetProperties));
        EXPECT_EQ(root.Counter(rcServerVersions), static_cast<int64_t>(paths.size()));
        EXPECT_EQ(root.ServerVersions.Count(), 0u) << "every version was claimed";
        // One listing, and only the queries of what changed.
        EXPECT_EQ(traffic.Queries.size(), 1 + test.PutFiles * 2 + test.SetProperties);
    }
    const auto stored = StoredVersions();
    EXPECT_EQ(stored.at("f3.txt").Rights, 0600u);
    EXPECT_EQ(stored.at("f7.txt").Size, 35);
}

TEST_F(WorkersOnVaultrun, AFileThatShrinksWhileSentFailsThatAttemptAndGoesAsItIsNow)
{
    Write("shrinking.bin", RandomBytes(3 * kBlock, 5));
    Write("after.txt", "sent after the shrinking file");
    TKsRecordingRelay relay(FSite->Port());
    auto settings = RunSettings(relay.Port());
    TKsRootOfBackup root;
    root.SetLocalPath(FTree);
    KsQueueLocalSources(root, {"shrinking.bin", "after.txt"});
    std::atomic<bool> truncated{false};
    const TKsRootWorkersResult run = Run(*settings, root, [&](TKsRemoteThread&, TKsBackupThread& Sender) {
        Sender.OnBlockDone = [&](TKsBackupThread& Thread, int32_t Index, int64_t, TKsRootOfBackup*, uint8_t) {
            if (Index == 0 && !truncated.exchange(true)) {
                ASSERT_EQ(::truncate((FTree + "shrinking.bin").c_str(), kBlock + kBlock / 2), 0);
                (void)Thread;
            }
        };
    });
    EXPECT_TRUE(truncated);
    EXPECT_EQ(run.SenderReturn, 0);
    EXPECT_TRUE(run.Failed.empty()) << "the second attempt sent the file as it is now";
    const auto puts = TrafficOf(relay).QueriesOf("PutFile");
    std::string sent;
    for (const TKsRelayQuery& put : puts) {
        sent += "\n" + put.Properties.at("RelativePath") + " on connection " + std::to_string(put.Connection);
    }
    ASSERT_EQ(puts.size(), 3u) << sent << "\nfailed: " << ::testing::PrintToString(run.Failed);
    EXPECT_EQ(puts[0].Properties.at("RelativePath"), "shrinking.bin");
    EXPECT_EQ(puts[1].Properties.at("RelativePath"), "shrinking.bin");
    EXPECT_NE(puts[0].Connection, puts[1].Connection) << "the failed attempt's connection was given up";
    EXPECT_EQ(puts[1].Properties.at("Size"), std::to_string(kBlock + kBlock / 2));
    const auto stored = StoredVersions();
    EXPECT_EQ(stored.at("shrinking.bin").Size, kBlock + kBlock / 2);
    EXPECT_EQ(stored.count("after.txt"), 1u);
}

TEST_F(WorkersOnVaultrun, AFileThatCannotBeOpenedFailsWithAClientEventAndTheRunGoesOn)
{
    Write("gone.txt", "listed, then removed before it was sent");
    Write("kept.txt", "still here");
    TKsRecordingRelay relay(FSite->Port());
    auto settings = RunSettings(relay.Port());
    TKsRootOfBackup root;
    root.SetLocalPath(FTree);
    KsQueueLocalSources(root, {"gone.txt", "kept.txt"});
    ASSERT_EQ(::unlink((FTree + "gone.txt").c_str()), 0);
    std::vector<std::string> errors;
    const TKsRootWorkersResult run = Run(*settings, root, [&](TKsRemoteThread&, TKsBackupThread& Sender) {
        Sender.OnFileError = [&](TKsBackupThread&, TKsRootOfBackup*, const std::string& Path, uint8_t) {
            errors.push_back(Path);
        };
    });
    EXPECT_EQ(run.SenderReturn, 0) << "the transaction still holds: the run goes on";
    EXPECT_EQ(run.Failed, std::vector<int32_t>{TKsBackupThread::PutResultCode(TKsPutFileState::NotReadable, 0)});
    EXPECT_EQ(errors, std::vector<std::string>{"Impossible d'ouvrir le fichier \"" + FTree +
                                               "gone.txt\". No such file or directory"})
        << "the host hears the system's reason";
    EXPECT_TRUE(root.FailedItems.Contains("gone.txt"));
    const TClientTraffic traffic = TrafficOf(relay);
    const auto events = traffic.QueriesOf("NotifyClientEvent");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Properties.at("Class"), "6");
    EXPECT_NE(events[0].Properties.at("Content").find("gone.txt"), std::string::npos);
    EXPECT_EQ(traffic.QueriesOf("CheckTransactionContext").size(), 1u);
    const auto stored = StoredVersions();
    EXPECT_EQ(stored.count("gone.txt"), 0u);
    EXPECT_EQ(stored.count("kept.txt"), 1u);
}

// Four senders on one root, each on its own connection of the session: every file goes once,
// whole on one thread with all its events, the host hears of the root's sending once, and a
// file that cannot be opened fails alone while the others are stored.
TEST_F(WorkersOnVaultrun, FourSendersStoreEveryFileOnceAndAFileThatFailsFailsAlone)
{
    constexpr int kFiles = 240;
    constexpr int kSenders = 4;
    std::vector<std::string> paths;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "d" + std::to_string(i / 60) + "/f" + std::to_string(i) + ".txt";
        contents[path] = std::string(static_cast<size_t>(100 + i * 37), static_cast<char>('a' + i % 26));
        Write(path, contents[path]);
        paths.push_back(path);
    }
    Write("gone.txt", "listed, then removed before it was sent");
    paths.push_back("gone.txt");
    TKsRecordingRelay relay(FSite->Port());
    auto settings = RunSettings(relay.Port());
    TKsRootOfBackup root;
    root.SetLocalPath(FTree);
    KsQueueLocalSources(root, paths);
    ASSERT_EQ(::unlink((FTree + "gone.txt").c_str()), 0);

    std::mutex lock;                                                                    // guards the records below
    std::map<std::string, std::vector<std::pair<std::thread::id, std::string>>> events; // by path
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    const auto note = [&](const TKsFileVersionItem& Item, const char* Event) {
        std::lock_guard guard(lock);
        events[Item.RelativePath].emplace_back(std::this_thread::get_id(), Event);
    };
    const TKsRootWorkersResult run = Run(
        *settings, root,
        [&](TKsRemoteThread&, TKsBackupThread& Sender) {
            Sender.OnPutterStart = [&](TKsBackupThread&, TKsRootOfBackup*, uint8_t) { ++starts; };
            Sender.OnPutterEnd = [&](TKsBackupThread&, TKsRootOfBackup*, uint8_t) { ++ends; };
            Sender.OnFileStart = [&](TKsBackupThread&, const TKsFileVersionItem& Item, TKsRootOfBackup*, uint8_t) {
                note(Item, "start");
            };
            Sender.OnSendStart = [&](TKsBackupThread&, const TKsFileVersionItem& Item, TKsRootOfBackup*, int32_t,
                                     uint8_t) { note(Item, "send"); };
            Sender.OnFileDone = [&](TKsBackupThread&, const TKsFileVersionItem& Item, TKsRootOfBackup*, uint8_t,
                                    int32_t) { note(Item, "done"); };
        },
        kSenders);

    EXPECT_EQ(run.SenderReturn, 0);
    EXPECT_EQ(run.Failed, std::vector<int32_t>{TKsBackupThread::PutResultCode(TKsPutFileState::NotReadable, 0)});
    EXPECT_TRUE(root.FailedItems.Contains("gone.txt"));
    EXPECT_EQ(root.DoneItems.Count(), static_cast<size_t>(kFiles));
    EXPECT_EQ(root.Counter(rcSent), kFiles);
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(ends.load(), 1);
    ASSERT_EQ(events.size(), static_cast<size_t>(kFiles + 1));
    EXPECT_EQ(events.at("gone.txt").size(), 1u) << "started, then failed before any attempt";
    events.erase("gone.txt");
    for (const auto& [path, fired] : events) {
        SCOPED_TRACE(path);
        ASSERT_EQ(fired.size(), 3u);
        EXPECT_EQ(fired[0].second + " " + fired[1].second + " " + fired[2].second, "start send done");
        EXPECT_EQ(fired[0].first, fired[1].first);
        EXPECT_EQ(fired[0].first, fired[2].first);
    }

    const TClientTraffic traffic = TrafficOf(relay);
    std::map<std::string, int> putFiles;
    std::set<size_t> connections;
    for (const TSentFile& file : traffic.Files) {
        ++putFiles[file.Path()];
        connections.insert(file.Connection);
    }
    EXPECT_EQ(putFiles.size(), static_cast<size_t>(kFiles));
    EXPECT_TRUE(std::all_of(putFiles.begin(), putFiles.end(), [](const auto& Entry) { return Entry.second == 1; }));
    EXPECT_GE(connections.size(), 2u) << "the files went side by side";
    EXPECT_LE(connections.size(), static_cast<size_t>(kSenders));
    const auto stored = StoredVersions();
    EXPECT_EQ(stored.size(), static_cast<size_t>(kFiles));
    for (const auto& [path, bytes] : contents) {
        ASSERT_EQ(stored.count(path), 1u) << path;
        EXPECT_EQ(stored.at(path).Size, static_cast<int64_t>(bytes.size())) << path;
    }
}

TEST_F(WorkersOnVaultrun, DeflatedAndEncryptedBlocksAreAcceptedAndDecodeBackToTheFiles)
{
    const std::string random = RandomBytes(kBlock * 5 / 2, 11);
    std::string text;
    while (text.size() < 3 * kBlock) {
        text += "A line of text that deflate makes much shorter, " + std::to_string(text.size()) + "\n";
    }
    Write("random.bin", random);
    Write("text.txt", text);

    TKsRecordingRelay relay(FSite->Port());
    auto settings = RunSettings(relay.Port());
    CopyToCharArray(settings->UserSettings.PassPhrase, "a pass phrase of the tests");
    TKsRootOfBackup root;
    root.SetLocalPath(FTree);
    AddModuleForEveryFile(root, true, "deflate");
    AddModuleForEveryFile(root, false, "blowfish");
    KsQueueLocalSources(root, {"random.bin", "text.txt"});
    // Progress reported inside a block: a stored block of more than a megabyte goes in pieces.
    std::atomic<int> midBlock{0};
    const TKsRootWorkersResult run = Run(*settings, root, [&](TKsRemoteThread&, TKsBackupThread& Sender) {
        Sender.OnTransferProgress = [&](TKsBackupThread&, TKsRootOfBackup*, const TKsFileVersionItem&,
                                        const TKsTransferProgress& Progress, uint8_t) {
            if (Progress.Done < Progress.Total) {
                ++midBlock;
            }
        };
    });
    EXPECT_EQ(run.SenderReturn, 0);
    EXPECT_TRUE(run.Failed.empty()) << "no block refused (577) nor found damaged (552)";
    EXPECT_GT(midBlock.load(), 0);
    EXPECT_EQ(TrafficOf(relay).QueriesOf("PutFile").size(), 2u) << "each file at its first attempt";

    // The stored blocks, decrypted and inflated, are the files' bytes.
    const std::map<std::string, const std::string*> contents = {{"random.bin", &random}, {"text.txt", &text}};
    TKsModuleWorkspace work;
    const std::string passPhrase = settings->GetEncryptionPassPhrase();
    const TKsBlockModules modules{FindCompressAlgo("deflate"), FindEncryptAlgo("blowfish"), &passPhrase};
    bool grew = false;
    for (const TSentFile& file : TrafficOf(relay).Files) {
        SCOPED_TRACE(file.Path());
        std::string plain;
        for (const TSentBlock& sent : file.Blocks) {
            EXPECT_LE(sent.Original, kBlock);
            grew = grew || sent.Size > sent.Original;
            TKsBlockBuffer block;
            std::memcpy(block.Reserve(sent.Bytes.size()), sent.Bytes.data(), sent.Bytes.size());
            size_t size = sent.Bytes.size();
            std::string hash;
            ASSERT_TRUE(KsRestoreBlock(work, modules, block, size, kBlock, &hash));
            EXPECT_EQ(hash, sent.Hash);
            plain.append(reinterpret_cast<const char*>(block.Data()), size);
        }
        EXPECT_TRUE(plain == *contents.at(file.Path()));
    }
    EXPECT_TRUE(grew) << "a random block came out of deflate longer than it went in";
    const auto stored = StoredVersions();
    EXPECT_EQ(stored.at("random.bin").Size, static_cast<int64_t>(random.size()));
    EXPECT_EQ(stored.at("text.txt").Size, static_cast<int64_t>(text.size()));
}

namespace {

// Blocks of kBlock bytes, text-like and random by turns after Slow text blocks at the start:
// deflate takes far longer over text than over random bytes (stored as they are), so blocks
// stored ahead on several threads finish out of their order. Tail bytes at the end.
std::string BlocksOfBothKinds(int Blocks, int Slow, size_t Tail, uint32_t Seed)
{
    std::mt19937 random(Seed);
    const std::string line = "a line of a file whose blocks are stored on several threads\n";
    std::string bytes;
    for (int i = 0; i < Blocks; ++i) {
        const bool text = i < Slow || i % 2 == 0;
        for (size_t at = 0; at < static_cast<size_t>(kBlock); ++at) {
            const uint32_t draw = random();
            bytes += text ? (draw % 16 == 0 ? static_cast<char>('a' + draw % 26) : line[at % line.size()])
                          : static_cast<char>(draw);
        }
    }
    return bytes + RandomBytes(Tail, Seed + 1);
}

// The plain bytes of the blocks Sent carried, decoded as a restore decodes them; every block's
// hash checked against its stored bytes.
std::string Decoded(const TSentFile& Sent, const TKsBlockModules& Modules)
{
    TKsModuleWorkspace work;
    std::string plain;
    for (const TSentBlock& sent : Sent.Blocks) {
        TKsBlockBuffer block;
        std::memcpy(block.Reserve(sent.Bytes.size()), sent.Bytes.data(), sent.Bytes.size());
        size_t size = sent.Bytes.size();
        std::string hash;
        if (!KsRestoreBlock(work, Modules, block, size, kBlock, &hash) || hash != sent.Hash) {
            ADD_FAILURE() << Sent.Path() << ": a block does not decode, or not to its hash";
            return plain;
        }
        plain.append(reinterpret_cast<const char*>(block.Data()), size);
    }
    return plain;
}

} // namespace

// Files of many blocks stored ahead on the crew's block threads go out block after block in
// their order, each once, and decode back to the files; every event of a file comes from the
// one thread that sends it, block after block in the order of a single thread.
TEST_F(WorkersOnVaultrun, BlocksStoredAheadGoOutInTheirOrderWithEveryEventFromTheSendersThread)
{
    const std::map<std::string, std::string> contents = {
        {"many.bin", BlocksOfBothKinds(11, 3, 777, 21)},
        {"random.bin", RandomBytes(kBlock * 5 / 2, 22)},
        {"text.txt", BlocksOfBothKinds(3, 3, 10, 23)},
        {"exact.bin", BlocksOfBothKinds(2, 0, 0, 24)},
        {"empty", ""},
    };
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : contents) {
        Write(path, bytes);
        paths.push_back(path);
    }
    TKsRecordingRelay relay(FSite->Port());
    auto settings = RunSettings(relay.Port());
    CopyToCharArray(settings->UserSettings.PassPhrase, "a pass phrase of the block threads");
    TKsRootOfBackup root;
    root.SetLocalPath(FTree);
    AddModuleForEveryFile(root, true, "fastdeflate");
    AddModuleForEveryFile(root, false, "blowfish");
    KsQueueLocalSources(root, paths);

    std::mutex lock; // guards the records below
    std::map<std::thread::id, std::string> sending; // the file each thread sends
    std::map<std::string, std::set<std::thread::id>> threads;
    std::map<std::string, std::string> steps; // by path: the block events, in order
    const auto note = [&](const std::string& Step, const TKsFileVersionItem* Item = nullptr) {
        std::lock_guard guard(lock);
        if (Item != nullptr) {
            sending[std::this_thread::get_id()] = Item->RelativePath;
        }
        const std::string& path = sending[std::this_thread::get_id()];
        threads[path].insert(std::this_thread::get_id());
        steps[path] += Step + ";";
    };
    const TKsRootWorkersResult run = Run(
        *settings, root,
        [&](TKsRemoteThread&, TKsBackupThread& Sender) {
            Sender.OnFileStart = [&](TKsBackupThread&, const TKsFileVersionItem& Item, TKsRootOfBackup*, uint8_t) {
                note("start", &Item);
            };
            Sender.OnBlockRead = [&](TKsBackupThread&, int32_t Index, int64_t, TKsRootOfBackup*, uint8_t) {
                note("read " + std::to_string(Index));
            };
            Sender.OnTransformStart = [&](TKsBackupThread&, uint8_t Kind, const std::string&, int64_t,
                                          const TKsFileVersionItem& Item, TKsRootOfBackup*,
                                          uint8_t) { note("module " + std::to_string(Kind), &Item); };
            Sender.OnTransformDone = [&](TKsBackupThread&, uint8_t Kind, const std::string&, int64_t,
                                         const TKsFileVersionItem& Item, TKsRootOfBackup*, bool Ok,
                                         uint8_t) { note("moduled " + std::to_string(Kind) + (Ok ? "" : " failed"), &Item); };
            Sender.OnBlockHashDone = [&](TKsBackupThread&, int32_t Index, int64_t, TKsRootOfBackup*, uint8_t) {
                note("hashed " + std::to_string(Index));
            };
            Sender.OnBlockSending = [&](TKsBackupThread&, int32_t Index, int64_t, TKsRootOfBackup*, uint8_t) {
                note("sending " + std::to_string(Index));
            };
            Sender.OnBlockDone = [&](TKsBackupThread&, int32_t Index, int64_t, TKsRootOfBackup*, uint8_t) {
                note("done " + std::to_string(Index));
            };
            Sender.OnFileDone = [&](TKsBackupThread&, const TKsFileVersionItem& Item, TKsRootOfBackup*, uint8_t,
                                    int32_t) { note("end", &Item); };
        },
        2);
    EXPECT_EQ(run.SenderReturn, 0);
    EXPECT_TRUE(run.Failed.empty());

    const std::string passPhrase = settings->GetEncryptionPassPhrase();
    const TKsBlockModules modules{FindCompressAlgo("fastdeflate"), FindEncryptAlgo("blowfish"), &passPhrase};
    const TClientTraffic traffic = TrafficOf(relay);
    EXPECT_EQ(traffic.QueriesOf("PutFile").size(), contents.size()) << "each file once, at its first attempt";
    for (const TSentFile& file : traffic.Files) {
        SCOPED_TRACE(file.Path());
        const std::string& bytes = contents.at(file.Path());
        const size_t blocks = std::max<size_t>(1, (bytes.size() + kBlock - 1) / kBlock);
        ASSERT_EQ(file.Blocks.size(), blocks);
        for (size_t i = 0; i < blocks; ++i) {
            EXPECT_EQ(file.Blocks[i].Last, i + 1 == blocks);
        }
        EXPECT_TRUE(Decoded(file, modules) == bytes) << "the blocks decode back to the file, in its order";

        EXPECT_EQ(threads.at(file.Path()).size(), 1u) << "every event from one thread";
        std::string expected = "start;";
        for (size_t i = 0; i < blocks; ++i) {
            const std::string index = std::to_string(i);
            expected += "read " + index + ";module 0;moduled 0;module 1;moduled 1;hashed " + index + ";sending " +
                        index + ";done " + index + ";";
        }
        EXPECT_EQ(steps.at(file.Path()), expected + "end;");
    }
    const auto stored = StoredVersions();
    for (const auto& [path, bytes] : contents) {
        ASSERT_EQ(stored.count(path), 1u) << path;
        EXPECT_EQ(stored.at(path).Size, static_cast<int64_t>(bytes.size())) << path;
    }
}

// A stop while blocks of a file are stored ahead ends the file after the block in hand: nothing
// more of it goes out, it fails and the server keeps no version of it, and the sender ends.
TEST_F(WorkersOnVaultrun, AStopWhileBlocksAreStoredAheadEndsTheFileAfterTheBlockInHand)
{
    Write("many.txt", BlocksOfBothKinds(12, 12, 0, 31));
    TKsRecordingRelay relay(FSite->Port());
    auto settings = RunSettings(relay.Port());
    TKsRootOfBackup root;
    root.SetLocalPath(FTree);
    AddModuleForEveryFile(root, true, "maxdeflate");
    KsQueueLocalSources(root, {"many.txt"});
    const TKsRootWorkersResult run = Run(*settings, root, [&](TKsRemoteThread&, TKsBackupThread& Sender) {
        Sender.OnBlockSending = [&](TKsBackupThread& Thread, int32_t Index, int64_t, TKsRootOfBackup*, uint8_t) {
            if (Index == 2) {
                Thread.RequestStop();
            }
        };
    });
    EXPECT_EQ(run.Failed, std::vector<int32_t>{TKsBackupThread::PutResultCode(TKsPutFileState::Failed, 0)});
    const TClientTraffic traffic = TrafficOf(relay);
    ASSERT_EQ(traffic.Files.size(), 1u);
    EXPECT_EQ(traffic.Files[0].Blocks.size(), 3u) << "blocks 0 to 2, none after the stop";
    EXPECT_EQ(StoredVersions().count("many.txt"), 0u);
}

// A server's answers to PutFile that send no blocks: the hard quota stops the root's sender at
// the first refusal, with one notice; "nothing to send" counts each file done, none as sent.
TEST(WorkersOnAScriptedServer, TheHardQuotaStopsTheSenderAndNothingToSendIsDoneWithoutData)
{
    struct TCase {
        const char* Name;
        int32_t WirePutType; // of every PutFile reply
        int32_t SenderReturn;
        size_t PutFiles;
        std::vector<uint8_t> Notices;
        size_t Failed;
    };
    const TCase cases[] = {
        {"hard quota", 3, 1, 1, {static_cast<uint8_t>(TKsPutType::HardQuota)}, 1},
        {"nothing to send", 1, 0, 3, {}, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsTempFolder folder;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            WriteTextFile(folder.File(name), std::string("bytes of ") + name);
        }
        TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
            const std::string& command = Request.Status.Text;
            if (command == "GetRootVersions") {
                return TKsPeerReply::Response({{"LastPacket", "1"}, {"PacketFileCount", "0"}});
            }
            if (command == "PutFile") {
                return TKsPeerReply::Response({{"StartBlock", "0"},
                                               {"BlocksMaxSize", "1048576"},
                                               {"StartOffset", "0"},
                                               {"BlocksSize", "0"},
                                               {"PutType", std::to_string(test.WirePutType)}});
            }
            return TKsPeerReply::Ok();
        });
        TKsBackupSettings settings;
        AimAtScriptedPeer(settings, peer.Port());
        TKsRootOfBackup root;
        root.SetLocalPath(folder.Path() + "/");
        KsQueueLocalSources(root, {"a.txt", "b.txt", "c.txt"});
        std::vector<uint8_t> notices;
        std::atomic<int> ends{0};
        const TKsRootWorkersResult run =
            KsRunRootWorkers(settings, root, 77, [&](TKsRemoteThread&, TKsBackupThread& Sender) {
                Sender.OnQuota = [&](TKsBackupThread&, TKsRootOfBackup*, uint8_t, uint8_t PutType,
                                     const TKsFileVersionItem&) { notices.push_back(PutType); };
                Sender.OnPutterEnd = [&](TKsBackupThread&, TKsRootOfBackup*, uint8_t) { ++ends; };
            });
        EXPECT_EQ(run.SenderReturn, test.SenderReturn);
        EXPECT_EQ(notices, test.Notices);
        EXPECT_EQ(ends.load(), 1);
        EXPECT_EQ(run.Failed.size(), test.Failed);
        size_t putFiles = 0;
        for (const TKsPeerRequest& request : peer.Requests()) {
            putFiles += request.Status.Text == "PutFile" ? 1 : 0;
            EXPECT_NE(request.Status.Text, "CheckTransactionContext")
                << "a refusal by the quota is no lost transaction";
        }
        EXPECT_EQ(putFiles, test.PutFiles);
        if (test.Failed == 1) {
            EXPECT_EQ(run.Failed[0], TKsBackupThread::PutResultCode(TKsPutFileState::HardQuota, 0));
            EXPECT_TRUE(root.FailedItems.Contains("c.txt")) << "the first file sent, in the queue's order";
        } else {
            EXPECT_EQ(root.DoneItems.Count(), 3u);
        }
        EXPECT_EQ(root.Counter(rcSent), 0);
    }
}

// A file the server will not take is given up on, and the host hears why from the sender
// itself: the server's answer with its code, or the refusal the reply carried.
TEST(WorkersOnAScriptedServer, AFileGivenUpOnIsToldToTheHostWithTheServersReason)
{
    struct TCase {
        const char* Name;
        TKsPeerReply Reply; // to every PutFile
        int32_t Result;     // of OnFileFailed
        size_t PutFiles;
        std::string Cause;
    };
    const auto putType = [](int32_t Wire) {
        return TKsPeerReply::Response({{"StartBlock", "0"},
                                       {"BlocksMaxSize", "1048576"},
                                       {"StartOffset", "0"},
                                       {"BlocksSize", "0"},
                                       {"PutType", std::to_string(Wire)}});
    };
    const TCase cases[] = {
        {"refused", putType(4), TKsBackupThread::PutResultCode(TKsPutFileState::Refused, 0), 1, "the server refused it (put type 5)"},
        {"hard quota answer", TKsPeerReply::Error(572, "Quota exceeded for user"), TKsBackupThread::PutResultCode(TKsPutFileState::HardQuota, 0),
         1, "Quota exceeded for user (572)"},
        // Each attempt fails the same way; the last one's answer is told.
        {"error answer", TKsPeerReply::Error(558, "File is being uploaded"), TKsBackupThread::PutResultCode(TKsPutFileState::Failed, 0), 3,
         "File is being uploaded (558)"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsTempFolder folder;
        WriteTextFile(folder.File("a.txt"), "bytes of a.txt");
        TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
            const std::string& command = Request.Status.Text;
            if (command == "GetRootVersions") {
                return TKsPeerReply::Response({{"LastPacket", "1"}, {"PacketFileCount", "0"}});
            }
            return command == "PutFile" ? test.Reply : TKsPeerReply::Ok();
        });
        TKsBackupSettings settings;
        AimAtScriptedPeer(settings, peer.Port());
        TKsRootOfBackup root;
        root.SetLocalPath(folder.Path() + "/");
        KsQueueLocalSources(root, {"a.txt"});
        std::vector<std::string> errors;
        const TKsRootWorkersResult run =
            KsRunRootWorkers(settings, root, 77, [&](TKsRemoteThread&, TKsBackupThread& Sender) {
                Sender.OnFileError = [&](TKsBackupThread&, TKsRootOfBackup*, const std::string& Text, uint8_t) {
                    errors.push_back(Text);
                };
            });
        EXPECT_EQ(run.Failed, std::vector<int32_t>{test.Result});
        EXPECT_EQ(errors, std::vector<std::string>{"\"" + folder.Path() + "/a.txt\" not backed up: " + test.Cause});
        size_t putFiles = 0;
        for (const TKsPeerRequest& request : peer.Requests()) {
            putFiles += request.Status.Text == "PutFile" ? 1 : 0;
        }
        EXPECT_EQ(putFiles, test.PutFiles);
    }
}

// Each kind of failed attempt under the sender's retry policy, every PutFile answered in turn
// by the case's script (its last answer for any later one). A refusal by a put type the server
// itself never sends is not tried again and is told; an answer that the server ended the run's
// transaction fails the file without a word of its own to the host (the run tells it once) and
// stops the root's sender; a connection refused for a limit is made again without counting
// among the three attempts while the wait for a place has room, and counts once it is spent.
TEST(WorkersOnAScriptedServer, EachKindOfFailedAttemptIsTriedAgainAsTheRetryPolicySays)
{
    const TKsPeerReply full = TKsPeerReply::Error(529, "Too many connections from this address (529)");
    const TKsPeerReply uploading = TKsPeerReply::Error(558, "File is being uploaded");
    const TKsPeerReply ended = TKsPeerReply::Error(kKsTransactionEndedByServer, "The backup's owner runs it");
    struct TCase {
        const char* Name;
        std::vector<TKsPeerReply> Replies; // to the PutFiles in turn
        uint32_t LimitWaitSeconds;         // the host's bound of a wait for a place; 0: the run's own
        bool Ended;                        // the transaction check is answered as ended, too
        bool EndedBefore;                  // another connection of the run heard the end first
        std::vector<int32_t> Failed;       // results of OnFileFailed
        size_t PutFiles;
        std::vector<std::string> Told; // the causes the host heard the file was not backed up for
        size_t WaitsTold;              // the host told that the run waits for a place
        int32_t SenderReturn;
    };
    const int32_t failed = TKsBackupThread::PutResultCode(TKsPutFileState::Failed, 0);
    const TCase cases[] = {
        {"sent later", {PutFileAnswer(5)}, 0, false, false, {TKsBackupThread::PutResultCode(TKsPutFileState::RetryLater, 0)},
         1, {"the server asked to send it later (put type 6)"}, 0, 0},
        {"a put type without wire value", {PutFileAnswer(9)}, 0, false, false,
         {TKsBackupThread::PutResultCode(TKsPutFileState::RefusedNoWire, 0)}, 1, {"the server refused it (put type 1)"},
         0, 0},
        {"transaction ended", {ended}, 0, true, false, {failed}, 1, {}, 0, 1},
        // The wait for a place would outlast the test's bound: a run whose transaction is gone
        // waits for none, and asks for nothing: the file is failed unsent.
        {"limit refused after the transaction ended", {full}, 600, true, true, {failed}, 0, {}, 0, 1},
        {"limit refused, then two failures, then done", {full, uploading, uploading, PutFileAnswer(1)}, 0, false, false, {}, 4,
         {}, 1, 0},
        {"limit refused past the wait", {full}, 1, false, false, {failed}, 4, {"Too many connections from this address (529)"},
         1, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsTempFolder folder;
        WriteTextFile(folder.File("a.txt"), "bytes of a.txt");
        TKsRootOfBackup root;
        root.SetLocalPath(folder.Path() + "/");
        KsQueueLocalSources(root, {"a.txt"});
        std::vector<std::string> errors;
        std::atomic<size_t> putFiles{0};
        std::atomic<size_t> waitsTold{0};
        TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
            const std::string& command = Request.Status.Text;
            if (command == "GetRootVersions") {
                return TKsPeerReply::Response({{"LastPacket", "1"}, {"PacketFileCount", "0"}});
            }
            if (command == "PutFile") {
                return test.Replies[std::min(putFiles++, test.Replies.size() - 1)];
            }
            return command == "CheckTransactionContext" && test.Ended ? ended : TKsPeerReply::Ok();
        });
        TKsBackupSettings settings;
        AimAtScriptedPeer(settings, peer.Port());
        settings.ExecuteParams.LocalSettings.LimitWaitSeconds = test.LimitWaitSeconds;
        settings.OnLimitWait = [&](const std::string&) { ++waitsTold; };
        if (test.EndedBefore) {
            settings.NoteTransactionEnded(EKsProtocolError(kKsTransactionEndedByServer, "The backup's owner runs it"));
        }
        const TKsRootWorkersResult run =
            KsRunRootWorkers(settings, root, 77, [&](TKsRemoteThread&, TKsBackupThread& Sender) {
                Sender.OnFileError = [&](TKsBackupThread&, TKsRootOfBackup*, const std::string& Text, uint8_t) {
                    errors.push_back(Text);
                };
            });
        EXPECT_EQ(run.Failed, test.Failed);
        EXPECT_EQ(putFiles.load(), test.PutFiles);
        std::vector<std::string> told;
        for (const std::string& cause : test.Told) {
            told.push_back("\"" + folder.Path() + "/a.txt\" not backed up: " + cause);
        }
        EXPECT_EQ(errors, told);
        EXPECT_EQ(waitsTold.load(), test.WaitsTold);
        EXPECT_EQ(run.SenderReturn, test.SenderReturn);
        EXPECT_EQ(root.DoneItems.Contains("a.txt"), test.Failed.empty());
        EXPECT_EQ(settings.TransactionEnded(), test.Ended);
    }
}

// The same through a client program: the backup's validators as the console sets them (filters
// "NID|*"), loaded by the kernel from the server, on a server whose largest block is 1 MiB: a
// random block that deflate makes longer than that is still accepted.
TEST_F(WorkersOnVaultrun, AHostsBackupWithDeflateAndBlowfishValidatorsStoresEveryBlock)
{
    const std::string random = RandomBytes(kBlock * 5 / 2, 17);
    const std::string text(3 * kBlock, 'x');
    Write("random.bin", random);
    Write("text.txt", text);
    FSite->AddValidator(FBackup, FRoot, 2, "deflate", false, {{2, "NID|*"}});
    FSite->AddValidator(FBackup, FRoot, 1, "blowfish", false, {{2, "NID|*"}});

    TKsRecordingRelay relay(FSite->Port());
    const std::string passPhrase = "the host's pass phrase";
    const THostRun host =
        RunKshost({"--op", "backup", "--server", "127.0.0.1:" + std::to_string(relay.Port()), "--user",
                   TKsVaultrunSite::kUserLogin, "--password", TKsVaultrunSite::kUserPassword, "--passphrase",
                   passPhrase, "--backup-id", std::to_string(FBackup)},
                  FFolder.Path(), ConfigHome(), RuntimeDir());
    ASSERT_EQ(host.ExitCode, 0) << host.Output;

    const TClientTraffic traffic = TrafficOf(relay);
    const auto puts = traffic.QueriesOf("PutFile");
    ASSERT_EQ(puts.size(), 2u) << "each file at its first attempt";
    for (const TKsRelayQuery& put : puts) {
        EXPECT_EQ(put.Properties.at("CustomCompressAlgoName"), "deflate");
        EXPECT_EQ(put.Properties.at("CustomEncryptAlgoName"), "blowfish");
    }
    TKsModuleWorkspace work;
    const TKsBlockModules modules{FindCompressAlgo("deflate"), FindEncryptAlgo("blowfish"), &passPhrase};
    const std::map<std::string, const std::string*> contents = {{"random.bin", &random}, {"text.txt", &text}};
    bool longerThanTheServersBlock = false;
    for (const TSentFile& file : traffic.Files) {
        SCOPED_TRACE(file.Path());
        std::string plain;
        for (const TSentBlock& sent : file.Blocks) {
            EXPECT_LE(sent.Original, kBlock);
            longerThanTheServersBlock = longerThanTheServersBlock || sent.Size > kBlock;
            TKsBlockBuffer block;
            std::memcpy(block.Reserve(sent.Bytes.size()), sent.Bytes.data(), sent.Bytes.size());
            size_t size = sent.Bytes.size();
            ASSERT_TRUE(KsRestoreBlock(work, modules, block, size, kBlock, nullptr));
            plain.append(reinterpret_cast<const char*>(block.Data()), size);
        }
        EXPECT_TRUE(plain == *contents.at(file.Path()));
    }
    EXPECT_TRUE(longerThanTheServersBlock);
    const auto stored = StoredVersions();
    EXPECT_EQ(stored.at("random.bin").Size, static_cast<int64_t>(random.size()));
    EXPECT_LT(stored.at("text.txt").StoredSize, stored.at("text.txt").Size) << "compressed";
}
