// PutFile and GetFile over TCP against the backup server as the programs run it, on a catalog
// and a storage account of the test's own: a two-block file uploaded, committed into a stored
// container and downloaded with the same blocks and hashes; a wrong hash, a refused quota,
// block headers out of range, an incoming file that cannot be created, a version whose file
// cannot be put in place, a last block that cannot be written, a client that drops mid-block,
// and a root listing of 1400 versions in packets of 700.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksCacheEngine.h"
#include "ksCatalogSeed.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksMd5.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksServerHost.h"
#include "ksStackBase.h"
#include "ksTestSite.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksUserRecords.h"
#include "ksUsersManager.h"
#include "ksUtils.h"

namespace {

constexpr const char* kPassHash = kKsTestPassHash;
constexpr int32_t kMaxBlock = 10485760;
// The largest stored block of a plain block of kMaxBlock bytes: zlib's worst case for it and
// room for a cipher's padding.
const int32_t kStoredBound = static_cast<int32_t>(compressBound(kMaxBlock)) + 64;

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed)
{
    std::vector<uint8_t> bytes(Size);
    for (size_t i = 0; i < Size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + Seed);
    }
    return bytes;
}

// Every file under Folder whose name starts with Prefix.
std::vector<std::string> FilesStartingWith(const std::string& Folder, const std::string& Prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind(Prefix, 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

class TKsFileTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FStorage = FSite.StoragePath();
        FAlice = FSite.AddUser("alice");
        FSite.CloseDb();

        TKsServerOptions options;
        // Sessions expire after 10 s idle: longer than a pause between two commands on a busy
        // machine (one of 5 s was seen), short enough for the test that waits for an expiry.
        options.SessionTickMs = 100;
        options.SessionMaxIdleTicks = 100;
        FServer = FSite.StartServer(options);
        ASSERT_TRUE(FServer->Active());

        FConnection = std::make_unique<TKsClientConnection>();
        FConnection->Connect("127.0.0.1", FServer->BoundPort());
        FConnection->SetReadTimeout(kKsTestReadTimeoutMs);
        FSession = StartSession(*FConnection, "alice@corp", kPassHash).SessionID;
        FBackupId = CreateBackup("Projects");
        FRootId = AddRoot(FBackupId, "C:\\Projects");
    }

    void TearDown() override
    {
        FConnection.reset();
        if (FServer) {
            FServer->SetActive(false);
        }
    }

    int64_t CreateBackup(const std::string& Name, bool Multiple = true)
    {
        return TKsUploadClient(*FConnection, FSession).CreateBackup(Name, Multiple);
    }

    int64_t AddRoot(int64_t BackupId, const std::string& Path)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        TKsRootOfBackupStruct root{};
        root.BackupID = BackupId;
        CopyToCharArray(root.LocalPath, Path);
        root.Recursive = true;
        const int64_t id = db.AddRoot(root);
        db.EndTransactionAndDisconnect(0);
        return id;
    }

    // A transaction of Kind on the test's backup with its root selected.
    void Open(TKsTransactionKind Kind)
    {
        TKsTransactionRequest request;
        request.BackupID = FBackupId;
        request.Kind = Kind;
        request.ClientPlatform = 1;
        TKsBackupStack::WriteStartTransactionRequest(*FConnection, FSession, request);
        bool cleared = false;
        uint8_t platform = 0;
        std::string greetings;
        TKsBackupStack::ReadStartTransactionResponse(*FConnection, cleared, platform, greetings);
        TKsBackupStack::WriteSetCurrentRootRequest(*FConnection, FSession, FRootId);
        ReadOk(*FConnection);
    }

    void Command(const std::string& Name)
    {
        SendQuery(*FConnection, Name, FSession);
        ReadOk(*FConnection);
    }

    TKsPutFileReply PutFile(const std::string& Path, int64_t RootId = -1)
    {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = Path;
        infos.Item.FileHash = "0123";
        infos.Item.Size = 10;
        infos.Item.Modification = Now();
        TKsBackupStack::WritePutFileRequest(*FConnection, FSession, 1, 1, infos, RootId, false);
        TKsPutFileReply reply;
        TKsBackupStack::ReadPutFileResponse(*FConnection, reply);
        return reply;
    }

    // The blocks of an upload after the reply; the acknowledgement is left to the caller.
    void SendBlocks(const std::vector<std::vector<uint8_t>>& Blocks)
    {
        TKsBlockStack::WriteFileHeader(*FConnection, kMaxBlock, FSession);
        for (size_t i = 0; i < Blocks.size(); ++i) {
            const auto& block = Blocks[i];
            ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*FConnection, static_cast<int32_t>(block.size()),
                                                        i + 1 == Blocks.size(), Md5OfBuffer(block.data(), block.size()),
                                                        static_cast<int32_t>(block.size())));
            TKsBlockStack::ReadGoAhead(*FConnection);
            ASSERT_TRUE(TKsBlockStack::SendBlockData(*FConnection, block.data(), block.size()));
        }
    }

    TKsFileVersionItems RootVersions()
    {
        TKsVersionsListParams params;
        params.Date = Now() + 1;
        TKsBackupStack::WriteGetRootVersionsRequest(*FConnection, FSession, params);
        TKsFileVersionItems items;
        TKsBackupStack::ReadGetRootVersionsResponse(*FConnection, items);
        return items;
    }

    // The bytes of a stored version, its blocks one after the other.
    std::vector<uint8_t> Download(int64_t VersionId)
    {
        TKsBackupStack::WriteGetFileRequest(*FConnection, FSession, VersionId, 0);
        TKsGetFileResponse response;
        TKsBlockStack::ReadGetFileResponse(*FConnection, response);
        std::vector<uint8_t> bytes;
        for (int32_t i = 0; i < response.BlocksCount; ++i) {
            std::string hash;
            int32_t original = 0;
            int32_t size = 0;
            bool last = false;
            EXPECT_TRUE(TKsBlockStack::ReadBlockHeader(*FConnection, hash, original, size, last));
            TKsBlockStack::WriteGoAhead(*FConnection);
            const size_t start = bytes.size();
            bytes.resize(start + static_cast<size_t>(size));
            size_t received = static_cast<size_t>(size);
            EXPECT_TRUE(TKsBlockStack::ReceiveBlockData(*FConnection, bytes.data() + start, received));
        }
        return bytes;
    }

    // The version rows of a root's files in the committed catalog, live or not.
    // The root's version rows, or its partial ones only.
    int64_t CountVersionRows(int64_t RootId, bool PartialOnly = false)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        db.SetSQL(std::string("SELECT COUNT(*) AS N FROM TVERSIONS V JOIN TFILES F ON F.ID=V.FILEID WHERE "
                              "F.ROOTID=:RootID") +
                  (PartialOnly ? " AND V.PV=1" : ""));
        db.SetParamInt64("RootID", RootId);
        db.Open();
        const int64_t count = db.GetFieldInt64("N");
        db.EndTransactionAndDisconnect(kKsEndRollback);
        return count;
    }

    // Alice's usage as the catalog counts it now: versions and bytes.
    std::pair<int64_t, int64_t> AliceRecount()
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        int64_t versions = 0;
        int64_t bytes = 0;
        db.GetUserQuotaUsage(FAlice, versions, bytes);
        db.EndTransactionAndDisconnect(kKsEndRollback);
        return {versions, bytes};
    }

    TKsUserQuotas& AliceQuotas()
    {
        TKsUsersManager* users = FServer->TransactionUsers();
        TKsUserPtr user = users->LockUser(false, FAlice);
        return user->Quotas();
    }

    TKsTestSite FSite;
    std::string FStorage;
    int64_t FAlice = -1;
    std::unique_ptr<TKsServerHost> FServer;
    std::unique_ptr<TKsClientConnection> FConnection;
    int64_t FSession = -1;
    int64_t FBackupId = -1;
    int64_t FRootId = -1;
};

TEST_F(TKsFileTransferTest, ATwoBlockFileIsStoredAtCommitAndComesBackWithItsHashes)
{
    const std::vector<std::vector<uint8_t>> blocks = {Pattern(300000, 1), Pattern(12345, 2)};
    Open(tkBackup);
    const TKsPutFileReply reply = PutFile("docs\\plan.txt");
    EXPECT_EQ(reply.PutType, TKsPutType::SendFile);
    EXPECT_EQ(reply.BlocksMaxSize, kMaxBlock);
    SendBlocks(blocks);
    ReadOk(*FConnection);
    Command("CommitTransaction");
    const std::vector<std::string> stored = FilesStartingWith(FStorage, "S");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(FilesStartingWith(FStorage, "~~T").empty());
    EXPECT_TRUE(FilesStartingWith(FStorage, "T").empty());

    Open(tkRestore);
    const TKsFileVersionItems items = RootVersions();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].RelativePath, "docs\\plan.txt");
    EXPECT_EQ(items[0].StoredSize, 300000 + 12345);
    // The start offset asked for has no effect: the whole file comes.
    TKsBackupStack::WriteGetFileRequest(*FConnection, FSession, items[0].VersionID, 5000);
    TKsGetFileResponse response;
    TKsBlockStack::ReadGetFileResponse(*FConnection, response);
    ASSERT_EQ(response.BlocksCount, 2);
    EXPECT_FALSE(response.Algo.UseCustomCompressAlgo);
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::string hash;
        int32_t original = 0;
        int32_t size = 0;
        bool last = false;
        ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(*FConnection, hash, original, size, last));
        EXPECT_EQ(size, static_cast<int32_t>(blocks[i].size()));
        EXPECT_EQ(original, size);
        EXPECT_EQ(hash, Md5OfBuffer(blocks[i].data(), blocks[i].size()));
        EXPECT_EQ(last, i + 1 == blocks.size());
        TKsBlockStack::WriteGoAhead(*FConnection);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        size_t received = data.size();
        ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(*FConnection, data.data(), received));
        EXPECT_EQ(data, blocks[i]);
    }
    // A version of no file of this backup.
    TKsBackupStack::WriteGetFileRequest(*FConnection, FSession, items[0].VersionID + 1000, 0);
    EXPECT_EQ(ReadErrorReply(*FConnection).Code, 562);
    // A stored file gone from the disk.
    std::filesystem::remove(stored[0]);
    TKsBackupStack::WriteGetFileRequest(*FConnection, FSession, items[0].VersionID, 0);
    const TKsErrorReply missing = ReadErrorReply(*FConnection);
    EXPECT_EQ(missing.Code, 563);
    EXPECT_NE(missing.Text.find("File not stored on the server."), std::string::npos);
    Command("TerminateTransaction");
}

// A stored file cut short while its download runs: the block that can no longer be read is
// answered 556 in place of its header, and the transaction goes on. The server waits for the
// go-ahead of the first block while the file is cut, so no timing decides the case.
TEST_F(TKsFileTransferTest, ABlockThatCannotBeReadDuringADownloadIsAnswered556)
{
    const std::vector<std::vector<uint8_t>> blocks = {Pattern(300000, 6), Pattern(12345, 7)};
    Open(tkBackup);
    ASSERT_EQ(PutFile("docs\\cut.txt").PutType, TKsPutType::SendFile);
    SendBlocks(blocks);
    ReadOk(*FConnection);
    Command("CommitTransaction");
    const std::vector<std::string> stored = FilesStartingWith(FStorage, "S");
    ASSERT_EQ(stored.size(), 1u);

    Open(tkRestore);
    const TKsFileVersionItems items = RootVersions();
    ASSERT_EQ(items.size(), 1u);
    TKsBackupStack::WriteGetFileRequest(*FConnection, FSession, items[0].VersionID, 0);
    TKsGetFileResponse response;
    TKsBlockStack::ReadGetFileResponse(*FConnection, response);
    ASSERT_EQ(response.BlocksCount, 2);
    std::string hash;
    int32_t original = 0;
    int32_t size = 0;
    bool last = false;
    ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(*FConnection, hash, original, size, last));
    ASSERT_FALSE(last);
    std::filesystem::resize_file(stored[0], std::filesystem::file_size(stored[0]) - 6000);
    TKsBlockStack::WriteGoAhead(*FConnection);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    size_t received = data.size();
    ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(*FConnection, data.data(), received));
    EXPECT_EQ(data, blocks[0]);
    const TKsErrorReply unreadable = ReadErrorReply(*FConnection);
    EXPECT_EQ(unreadable.Code, 556);
    EXPECT_NE(unreadable.Text.find("Error when reading data block."), std::string::npos) << unreadable.Text;
    Command("TerminateTransaction");
}

// The first run of a new backup stores its files without searching for their rows, which
// cannot exist yet: a path uploaded twice in that run must still end with one file row and one
// live version, the second's.
TEST_F(TKsFileTransferTest, APathUploadedTwiceInOneTransactionKeepsOneFileRowAndTheSecondVersion)
{
    Open(tkBackup);
    const std::vector<uint8_t> first = Pattern(1000, 4);
    const std::vector<uint8_t> second = Pattern(2000, 5);
    for (const auto* bytes : {&first, &second}) {
        ASSERT_EQ(PutFile("twice.txt").PutType, TKsPutType::SendFile);
        SendBlocks({*bytes});
        ReadOk(*FConnection);
    }
    Command("CommitTransaction");

    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
    ASSERT_TRUE(db.ConnectAndStart());
    db.SetSQL("SELECT COUNT(*) AS N FROM TFILES WHERE ROOTID=:RootID AND FILEPATH='twice.txt'");
    db.SetParamInt64("RootID", FRootId);
    db.Open();
    EXPECT_EQ(db.GetFieldInt64("N"), 1);
    db.EndTransactionAndDisconnect(kKsEndRollback);

    Open(tkRestore);
    const TKsFileVersionItems items = RootVersions();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].StoredSize, static_cast<int64_t>(second.size()));
    EXPECT_EQ(Download(items[0].VersionID), second);
    Command("TerminateTransaction");
}

TEST_F(TKsFileTransferTest, BlocksThatCannotBeStoredAreRefusedAndTheProtocolStaysInStep)
{
    Open(tkBackup);
    const std::vector<uint8_t> block = Pattern(1000, 3);
    {
        SCOPED_TRACE("wrong hash");
        ASSERT_EQ(PutFile("a.txt").PutType, TKsPutType::SendFile);
        TKsBlockStack::WriteFileHeader(*FConnection, kMaxBlock, FSession);
        ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*FConnection, 1000, true, std::string(32, 'A'), 1000));
        TKsBlockStack::ReadGoAhead(*FConnection);
        ASSERT_TRUE(TKsBlockStack::SendBlockData(*FConnection, block.data(), block.size()));
        const TKsErrorReply error = ReadErrorReply(*FConnection);
        EXPECT_EQ(error.Code, 552);
        EXPECT_NE(error.Text.find("Invalid block hash."), std::string::npos);
    }
    // Sizes below zero and above what a block of the reply's size may grow to once compressed
    // and encrypted get no go-ahead.
    for (const int32_t size : {-1, kStoredBound + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(PutFile("b.txt").PutType, TKsPutType::SendFile);
        TKsBlockStack::WriteFileHeader(*FConnection, kMaxBlock, FSession);
        ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*FConnection, size, true, "", 10));
        const TKsErrorReply error = ReadErrorReply(*FConnection);
        EXPECT_EQ(error.Code, 577);
        EXPECT_NE(error.Text.find("Error while reading block header on the connection"), std::string::npos);
    }
    // A root of no backup of the transaction.
    {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = "c.txt";
        TKsBackupStack::WritePutFileRequest(*FConnection, FSession, 1, 1, infos, FRootId + 1000, false);
        EXPECT_EQ(ReadErrorReply(*FConnection).Code, 551);
    }
    EXPECT_TRUE(FilesStartingWith(FStorage, "~~T").empty());
    EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0);
    EXPECT_EQ(AliceQuotas().GetPendingSize(), 0);
    // The same connection goes on: an empty block is acknowledged and stores nothing.
    ASSERT_EQ(PutFile("d.txt").PutType, TKsPutType::SendFile);
    SendBlocks({{}});
    ReadOk(*FConnection);
    // A block of the reply's size that compression made longer (random bytes deflated, then
    // padded by a cipher) is stored, up to the bound exactly.
    {
        const TKsPutFileReply reply = PutFile("e.bin");
        ASSERT_EQ(reply.PutType, TKsPutType::SendFile);
        ASSERT_EQ(reply.BlocksMaxSize, kMaxBlock);
        const std::vector<uint8_t> longest = Pattern(static_cast<size_t>(kStoredBound), 9);
        SendBlocks({longest});
        ReadOk(*FConnection);
    }
    Command("CommitTransaction");
    Open(tkRestore);
    int64_t stored = -1;
    for (const TKsFileVersionItem& item : RootVersions()) {
        if (item.RelativePath == "e.bin") {
            stored = item.StoredSize;
        }
    }
    EXPECT_EQ(stored, kStoredBound) << "the longest block was stored whole";
    Command("TerminateTransaction");
}

// A version whose file cannot be put in place is answered 554 and leaves no catalog row: the
// commit keeps the transaction's other files, and the version it would have ended (a backup
// of several versions) or replaced (a backup of one) stays, whole. A folder holding the name
// that the version's transaction file would take makes the storage's step fail.
TEST_F(TKsFileTransferTest, AVersionWhoseFileCannotBePutInPlaceLeavesNoRowAndTheVersionBeforeStays)
{
    const std::vector<uint8_t> before = Pattern(5000, 11);
    const std::vector<uint8_t> failed = Pattern(7000, 12);
    const std::vector<uint8_t> other = Pattern(100, 13);
    for (const bool multiple : {true, false}) {
        SCOPED_TRACE(multiple ? "several versions" : "one version");
        const std::vector<std::string> storedBefore = FilesStartingWith(FStorage, "S");
        FBackupId = CreateBackup(multiple ? "Kept" : "Single", multiple);
        FRootId = AddRoot(FBackupId, multiple ? "C:\\Kept" : "C:\\Single");
        Open(tkBackup);
        ASSERT_EQ(PutFile("plan.txt").PutType, TKsPutType::SendFile);
        SendBlocks({before});
        ReadOk(*FConnection);
        Command("CommitTransaction");
        std::vector<std::string> stored = FilesStartingWith(FStorage, "S");
        std::erase_if(stored, [&](const std::string& Path) {
            return std::find(storedBefore.begin(), storedBefore.end(), Path) != storedBefore.end();
        });
        ASSERT_EQ(stored.size(), 1u);

        // The incoming file goes before its blocks come: the upload has nothing to put in place.
        // (A file in the place of the next id's would not stop it: that id is passed over.)
        Open(tkBackup);
        ASSERT_EQ(PutFile("plan.txt").PutType, TKsPutType::SendFile);
        const std::vector<std::string> incoming = FilesStartingWith(FStorage, "~~T");
        ASSERT_EQ(incoming.size(), 1u);
        ASSERT_TRUE(std::filesystem::remove(incoming[0]));
        SendBlocks({failed});
        const TKsErrorReply error = ReadErrorReply(*FConnection);
        EXPECT_EQ(error.Code, 554);
        EXPECT_NE(error.Text.find("Cannot convert incoming file."), std::string::npos);
        ASSERT_EQ(PutFile("other.txt").PutType, TKsPutType::SendFile);
        SendBlocks({other});
        ReadOk(*FConnection);
        Command("CommitTransaction");
        EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0);
        EXPECT_EQ(AliceQuotas().GetPendingSize(), 0);

        EXPECT_EQ(CountVersionRows(FRootId), 2);
        Open(tkRestore);
        int64_t planVersion = -1;
        int64_t planSize = -1;
        bool otherListed = false;
        for (const TKsFileVersionItem& item : RootVersions()) {
            if (item.RelativePath == "plan.txt") {
                planVersion = item.VersionID;
                planSize = item.StoredSize;
            }
            otherListed = otherListed || item.RelativePath == "other.txt";
        }
        EXPECT_TRUE(otherListed);
        ASSERT_GT(planVersion, 0);
        EXPECT_EQ(planSize, static_cast<int64_t>(before.size()));
        EXPECT_EQ(Download(planVersion), before);
        Command("TerminateTransaction");
    }
}

// An incoming file the storage cannot create is answered 553 before anything is sent for it,
// and the upload ends whole all the same: the session forgets it, so the same file is sent
// again in the same transaction and stored, and the quota holds nothing for the refused one.
// A folder holding the name of the transaction's next incoming file makes the creation fail.
TEST_F(TKsFileTransferTest, AnIncomingFileThatCannotBeCreatedIsAnswered553AndTheSameFileGoesAgain)
{
    const std::vector<uint8_t> plan = Pattern(3000, 21);
    Open(tkBackup);
    ASSERT_EQ(PutFile("first.txt").PutType, TKsPutType::SendFile);
    const std::vector<std::string> incoming = FilesStartingWith(FStorage, "~~T");
    ASSERT_EQ(incoming.size(), 1u);
    ASSERT_EQ(std::filesystem::path(incoming[0]).filename(), "~~T1.part");
    SendBlocks({Pattern(100, 20)});
    ReadOk(*FConnection);
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::path(incoming[0]).parent_path() / "~~T2.part"));
    try {
        PutFile("plan.txt");
        ADD_FAILURE() << "an upload without an incoming file was answered";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 553);
        EXPECT_EQ(std::string(E.what()), "Cannot open storage incoming stream. (553)");
    }
    ASSERT_EQ(PutFile("plan.txt").PutType, TKsPutType::SendFile);
    SendBlocks({plan});
    ReadOk(*FConnection);
    Command("CommitTransaction");
    EXPECT_EQ(CountVersionRows(FRootId), 2);
    EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0) << "the refused upload holds a pending version";

    Open(tkRestore);
    const TKsFileVersionItems listed = RootVersions();
    const auto stored = std::find_if(listed.begin(), listed.end(),
                                     [](const TKsFileVersionItem& Item) { return Item.RelativePath == "plan.txt"; });
    ASSERT_NE(stored, listed.end());
    EXPECT_EQ(Download(stored->VersionID), plan);
    Command("TerminateTransaction");
}

// The last block of a file of several blocks is still being written when the upload turns to
// the version: when that write fails, the client is told 555, not that the version is stored, the version
// leaves no row and no incoming file, and the server log names the file and the system's cause. A file size limit on the process makes exactly
// that write fail: every block before it ends below the limit, the last one crosses it.
TEST_F(TKsFileTransferTest, AFileWhoseLastBlockCannotBeWrittenIsRefusedAndLeavesNoRow)
{
    const std::vector<std::vector<uint8_t>> blocks = {Pattern(4 << 20, 21), Pattern(4 << 20, 22), Pattern(2 << 20, 23)};
    constexpr rlim_t kFileSizeLimit = 9 << 20;
    Open(tkBackup);
    ASSERT_EQ(PutFile("big.bin").PutType, TKsPutType::SendFile);
    TKsErrorReply error;
    {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        ASSERT_TRUE(saved.rlim_cur == RLIM_INFINITY || saved.rlim_cur > 64u << 20);
        const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = kFileSizeLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        struct TRestore {
            rlimit Limit;
            void (*Signal)(int);
            ~TRestore()
            {
                ::setrlimit(RLIMIT_FSIZE, &Limit);
                std::signal(SIGXFSZ, Signal);
            }
        } restore{saved, savedSignal};
        SendBlocks(blocks);
        error = ReadErrorReply(*FConnection);
    }
    EXPECT_EQ(error.Code, 555);
    EXPECT_NE(error.Text.find("Error when saving data block."), std::string::npos);
    EXPECT_TRUE(FilesStartingWith(FStorage, "~~T").empty()) << "the incoming file is dropped";
    // The client's text stays the fixed one; the log tells which file and why.
    EXPECT_EQ(error.Text.find("File too large"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] {
        const std::string log = FSite.MainLog();
        const size_t line = log.find("Cannot write data block #2 of file \"big.bin\"");
        return line != std::string::npos && log.find("File too large", line) != std::string::npos;
    })) << FSite.MainLog();

    // The transaction goes on and commits the other file alone.
    ASSERT_EQ(PutFile("small.txt").PutType, TKsPutType::SendFile);
    SendBlocks({Pattern(100, 24)});
    ReadOk(*FConnection);
    Command("CommitTransaction");
    EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0);
    EXPECT_EQ(AliceQuotas().GetPendingSize(), 0);
    EXPECT_EQ(CountVersionRows(FRootId), 1);
    Open(tkRestore);
    const TKsFileVersionItems items = RootVersions();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].RelativePath, "small.txt");
    Command("TerminateTransaction");
}

// The blocks of a file of several are hashed while the next one arrives: a wrong one is
// answered with 552 once the block after it came, in the place of the go-ahead of the header
// that follows (at the end for the last two), whichever it is, and the file leaves no version,
// no incoming file and nothing counted against the quota.
TEST_F(TKsFileTransferTest, AWrongBlockOfAFileOfSeveralIsRefusedOnceTheNextHasComeAndStoresNothing)
{
    const std::vector<std::vector<uint8_t>> blocks = {Pattern(300000, 31), Pattern(300000, 32),
                                                      Pattern(300000, 34), Pattern(1000, 33)};
    const int32_t last = static_cast<int32_t>(blocks.size()) - 1;
    Open(tkBackup);
    for (int32_t bad = 0; bad <= last; ++bad) {
        SCOPED_TRACE(bad);
        ASSERT_EQ(PutFile("several.bin").PutType, TKsPutType::SendFile);
        TKsBlockStack::WriteFileHeader(*FConnection, kMaxBlock, FSession);
        // As a client that follows the exchange: each header waits for its go-ahead.
        const int32_t refusedAt = bad + 2;
        for (int32_t i = 0; i <= std::min(refusedAt, last); ++i) {
            const std::vector<uint8_t>& block = blocks[static_cast<size_t>(i)];
            const std::string hash = i == bad ? std::string(32, 'A') : Md5OfBuffer(block.data(), block.size());
            const int32_t size = static_cast<int32_t>(block.size());
            ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*FConnection, size, i == last, hash, size));
            if (i == refusedAt) {
                break; // the refusal stands in the place of this header's go-ahead
            }
            TKsBlockStack::ReadGoAhead(*FConnection);
            ASSERT_TRUE(TKsBlockStack::SendBlockData(*FConnection, block.data(), block.size()));
        }
        const TKsErrorReply error = ReadErrorReply(*FConnection);
        EXPECT_EQ(error.Code, 552);
        EXPECT_NE(error.Text.find("Invalid block hash."), std::string::npos);
        EXPECT_TRUE(FilesStartingWith(FStorage, "~~T").empty()) << "the incoming file is dropped";
        EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0);
        EXPECT_EQ(AliceQuotas().GetPendingSize(), 0);
    }
    // The connection is still in step: the same file, whole, is stored and comes back.
    ASSERT_EQ(PutFile("several.bin").PutType, TKsPutType::SendFile);
    SendBlocks(blocks);
    ReadOk(*FConnection);
    Command("CommitTransaction");
    EXPECT_EQ(CountVersionRows(FRootId), 1);
    Open(tkRestore);
    const TKsFileVersionItems items = RootVersions();
    ASSERT_EQ(items.size(), 1u);
    std::vector<uint8_t> whole;
    for (const auto& block : blocks) {
        whole.insert(whole.end(), block.begin(), block.end());
    }
    EXPECT_EQ(Download(items[0].VersionID), whole);
    Command("TerminateTransaction");
}

TEST_F(TKsFileTransferTest, AUserPastTheHardQuotaGetsTheRefusingPutType)
{
    AliceQuotas().SetLimits(0, 1, 0, 0);
    Open(tkBackup);
    ASSERT_EQ(PutFile("one.txt").PutType, TKsPutType::SendFile);
    SendBlocks({Pattern(10, 4)});
    ReadOk(*FConnection);
    // Nothing follows the refusal: the next command is read at once.
    EXPECT_EQ(PutFile("two.txt").PutType, TKsPutType::HardQuota);
    Command("WatchDogSeq");
    EXPECT_TRUE(FilesStartingWith(FStorage, "~~T").empty());
    Command("CommitTransaction");
}

TEST_F(TKsFileTransferTest, AClientThatDropsMidBlockLeavesItsEarlierVersionsCommittedAsPartial)
{
    Open(tkBackup);
    ASSERT_EQ(PutFile("done.txt").PutType, TKsPutType::SendFile);
    SendBlocks({Pattern(2000, 6)});
    ReadOk(*FConnection);
    ASSERT_EQ(PutFile("big.bin").PutType, TKsPutType::SendFile);
    const std::vector<uint8_t> block = Pattern(100000, 5);
    TKsBlockStack::WriteFileHeader(*FConnection, kMaxBlock, FSession);
    ASSERT_TRUE(
        TKsBlockStack::WriteBlockHeader(*FConnection, 100000, true, Md5OfBuffer(block.data(), block.size()), 100000));
    TKsBlockStack::ReadGoAhead(*FConnection);
    ASSERT_TRUE(TKsBlockStack::SendBlockData(*FConnection, block.data(), 5000));
    FConnection->Close();

    // The server sees the connection end and cancels the upload; the session stays until it
    // expires, and its transaction is then closed as failed: a restore is admitted only then.
    FConnection = std::make_unique<TKsClientConnection>();
    FConnection->Connect("127.0.0.1", FServer->BoundPort());
    FConnection->SetReadTimeout(kKsTestReadTimeoutMs);
    FSession = StartSession(*FConnection, "alice@corp", kPassHash).SessionID;
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        TKsTransactionRequest request;
        request.BackupID = FBackupId;
        request.Kind = tkRestore;
        request.ClientPlatform = 1;
        TKsBackupStack::WriteStartTransactionRequest(*FConnection, FSession, request);
        TKsMessage reply;
        try {
            TKsStackBase::ReadResponse(*FConnection, reply);
            admitted = true;
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 550);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(FilesStartingWith(FStorage, "~~T").empty());
    EXPECT_EQ(FilesStartingWith(FStorage, "S").size(), 1u);
    EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0);
    EXPECT_EQ(AliceQuotas().GetPendingSize(), 0);
    TKsBackupStack::WriteSetCurrentRootRequest(*FConnection, FSession, FRootId);
    ReadOk(*FConnection);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    params.GetPV = true;
    TKsBackupStack::WriteGetRootVersionsRequest(*FConnection, FSession, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*FConnection, items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].RelativePath, "done.txt");
    Command("TerminateTransaction");
}

// A run rolled back keeping what it stored leaves partial versions, which the next complete
// run resolves: the one it stores again supersedes its partial version, the other becomes
// complete. A run that follows a complete one finds none left.
TEST_F(TKsFileTransferTest, PartialVersionsOfARunKeptAsPartialAreResolvedByTheNextCompleteRun)
{
    Open(tkBackup);
    for (const char* path : {"kept.txt", "again.txt"}) {
        ASSERT_EQ(PutFile(path).PutType, TKsPutType::SendFile);
        SendBlocks({Pattern(300, 7)});
        ReadOk(*FConnection);
    }
    TKsBackupStack::WriteRollbackTransactionRequest(*FConnection, FSession, true);
    ReadOk(*FConnection);
    EXPECT_EQ(CountVersionRows(FRootId, true), 2);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "after the partial run" : "after a complete run");
        Open(tkBackup);
        ASSERT_EQ(PutFile("again.txt").PutType, TKsPutType::SendFile);
        SendBlocks({Pattern(400, static_cast<uint8_t>(8 + run))});
        ReadOk(*FConnection);
        Command("CommitTransaction");
        EXPECT_EQ(CountVersionRows(FRootId, true), 0);
        EXPECT_EQ(CountVersionRows(FRootId), 2 + run); // kept.txt's, again.txt's newest (and the one it ended)
    }
    Open(tkRestore);
    std::vector<std::string> listed;
    for (const TKsFileVersionItem& item : RootVersions()) {
        listed.push_back(item.RelativePath + " " + std::to_string(item.StoredSize));
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"again.txt 400", "kept.txt 300"}));
    Command("TerminateTransaction");
}

// A run cut after some uploads holds no usage once it ends, whichever way it is ended: the
// quotas the user is shown agree with the catalog's count, before the user's next run.
TEST_F(TKsFileTransferTest, ACutRunHoldsNoQuotaUsageOnceEnded)
{
    const struct {
        const char* Name;
        const char* End; // the command that ends the cut run
        bool KeepPartial;
    } cases[] = {
        {"rolled back", "RollbackTransaction", false},
        {"terminated", "TerminateTransaction", false},
        {"kept as partial", "RollbackTransaction", true},
        {"kept as partial again", "RollbackTransaction", true}, // supersedes the partial versions above
    };
    int uploads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(tkBackup);
        for (int i = 0; i < 7; ++i) {
            ASSERT_EQ(PutFile("file" + std::to_string(i) + ".txt").PutType, TKsPutType::SendFile);
            // The size the request announces (10 bytes), which the catalog counts.
            SendBlocks({Pattern(10, static_cast<uint8_t>(++uploads))});
            ReadOk(*FConnection);
        }
        if (std::string(c.End) == "RollbackTransaction") {
            TKsBackupStack::WriteRollbackTransactionRequest(*FConnection, FSession, c.KeepPartial);
            ReadOk(*FConnection);
        } else {
            Command(c.End);
        }
        const auto [versions, bytes] = AliceRecount();
        EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0);
        EXPECT_EQ(AliceQuotas().GetUsedVersions(), versions);
        EXPECT_EQ(AliceQuotas().GetUsedSize(), bytes);
    }
}

// The user's quota figure follows every commit that adds or drops versions, not only the
// uploads the run counted: a run cut by its connection's close and kept as partial when its
// session is removed, the next run that stores two of its files again (their partial versions
// go) and resolves the others, a clear. After each, what the user is shown over the wire
// equals the catalog's recount.
TEST_F(TKsFileTransferTest, TheQuotaFollowsACutRunKeptAsPartialAtItsSessionsRemovalAndTheRunThatResolvesIt)
{
    uint8_t seed = 0;
    auto upload = [&](int First, int Count) {
        for (int i = First; i < First + Count; ++i) {
            ASSERT_EQ(PutFile("file" + std::to_string(i) + ".txt").PutType, TKsPutType::SendFile);
            SendBlocks({Pattern(10, ++seed)});
            ReadOk(*FConnection);
        }
    };
    auto expectCounted = [&](const char* Step, int64_t Versions) {
        SCOPED_TRACE(Step);
        const auto [versions, bytes] = AliceRecount();
        EXPECT_EQ(versions, Versions);
        EXPECT_EQ(AliceQuotas().GetPendingVersions(), 0);
        // Over the wire, in a session of its own.
        TKsClientConnection reader;
        reader.Connect("127.0.0.1", FServer->BoundPort());
        reader.SetReadTimeout(kKsTestReadTimeoutMs);
        const int64_t session = StartSession(reader, "alice@corp", kPassHash).SessionID;
        TKsGatewayStack::WriteGetUserQuotasRequest(reader, session, -1);
        TKsUserQuotasStruct quotas{};
        TKsGatewayStack::ReadGetUserQuotasResponse(reader, quotas);
        EXPECT_EQ(+quotas.CountVersions, versions);
        EXPECT_EQ(+quotas.CountSize, bytes);
        SendQuery(reader, "EndSession", session);
    };

    Open(tkBackup);
    upload(0, 7);
    Command("CommitTransaction");
    expectCounted("a first complete run", 7);

    // Seven files stored again, then the connection closes: the session stays until the idle
    // limit removes it, which keeps the run's uploads as partial versions beside the complete
    // ones.
    Open(tkBackup);
    upload(0, 7);
    FConnection->Close();
    FConnection = std::make_unique<TKsClientConnection>();
    FConnection->Connect("127.0.0.1", FServer->BoundPort());
    FConnection->SetReadTimeout(kKsTestReadTimeoutMs);
    FSession = StartSession(*FConnection, "alice@corp", kPassHash).SessionID;
    // The next run is admitted once the removal has ended the cut run's transaction.
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        try {
            Open(tkBackup);
            admitted = true;
        } catch (const EKsProtocolError& E) {
            ASSERT_EQ(E.Code(), 550) << E.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(admitted);
    EXPECT_EQ(CountVersionRows(FRootId, true), 7);
    expectCounted("the cut run kept as partial", 14);

    // The next run stores two files again, whose partial versions go, and resolves the other
    // five, which end the complete versions they replace: seven complete versions ended, seven
    // live.
    upload(0, 2);
    Command("CommitTransaction");
    EXPECT_EQ(CountVersionRows(FRootId, true), 0);
    expectCounted("the next run resolved it", 14);

    Open(tkReinitialise);
    Command("CommitTransaction");
    expectCounted("cleared", 0);
}

TEST_F(TKsFileTransferTest, ARootOf1400VersionsIsListedInTwoPacketsOf700)
{
    Open(tkBackup);
    for (int i = 0; i < 1400; ++i) {
        ASSERT_EQ(PutFile(Format("f%04d.txt", i)).PutType, TKsPutType::SendFile);
        SendBlocks({{static_cast<uint8_t>(i)}});
        ReadOk(*FConnection);
    }
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*FConnection, FSession, params);
    std::vector<int32_t> counts;
    bool last = false;
    while (!last && counts.size() < 5) {
        TKsMessage packet;
        TKsStackBase::ReadResponse(*FConnection, packet);
        counts.push_back(TKsStackBase::GetIntegerProperty(packet, "PacketFileCount", -1, true));
        last = TKsStackBase::GetBoolProperty(packet, "LastPacket", false, true);
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{700, 700}));
    Command("CommitTransaction");
}

} // namespace

// The shared upload client of the tests speaks the same exchange: a backup and a root made
// over TCP, three files committed, all three listed back.
TEST_F(TKsFileTransferTest, TheTestsUploadClientCommitsFilesOverTcp)
{
    TKsUploadClient client(*FConnection, FSession);
    const int64_t backup = client.CreateBackup("Uploads");
    const int64_t root = client.AddRoot(backup, "D:\\Data");
    ASSERT_GT(root, 0);
    client.UploadSmallFiles(backup, root, 3, "note");
    client.StartTransaction(backup, tkRestore);
    client.SetCurrentRoot(root);
    const TKsFileVersionItems items = RootVersions();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].RelativePath, "note0002.txt");
}
