// The transaction commands over TCP against the backup server as the programs run it, on a
// catalog and a storage account of the test's own: a backup created by UpdateBackupInfos, a
// backup transaction committed into one operation record, the admission of restores beside
// each other and of nothing beside them, a session dropped inside a transaction closed as
// failed when it expires, and LockBackup refused while a transaction is open.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminCommands.h"
#include "ksAdminStack.h"
#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksBrowseRecords.h"
#include "ksBusyBackups.h"
#include "ksCacheEngine.h"
#include "ksCatalogSeed.h"
#include "ksConnection.h"
#include "ksDbBackupExecs.h"
#include "ksDbFileVersions.h"
#include "ksEventRecords.h"
#include "ksExceptions.h"
#include "ksMd5.h"
#include "ksMutex.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksServerHost.h"
#include "ksSessionData.h"
#include "ksStackBase.h"
#include "ksStreams.h"
#include "ksTestSite.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksUtils.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

constexpr const char* kPassHash = kKsTestPassHash;

class TKsTransactionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FStorage = FSite.StoragePath();
        // A group whose default account is the test's storage folder, with two users.
        FAlice = FSite.AddUser("alice");
        FBob = FSite.AddUser("bob");
        FRoot = FSite.AddUser("root", kKsTestRightsAll | kKsTestRightAdmin);
        FSite.CloseDb();

        TKsServerOptions options;
        options.SessionTickMs = TickMs();
        options.SessionMaxIdleTicks = IdleTicks();
        FServer = FSite.StartServer(options);
        ASSERT_TRUE(FServer->Active());
    }

    // Sessions expire after a minute idle: longer than any pause between two commands of a
    // test on a busy machine (a commit waits five seconds there at times).
    virtual int32_t IdleTicks() const { return 600; }
    virtual int32_t TickMs() const { return 100; }

    void TearDown() override
    {
        if (FServer) {
            FServer->SetActive(false);
        }
    }

    std::unique_ptr<TKsClientConnection> Connect()
    {
        auto connection = std::make_unique<TKsClientConnection>();
        connection->Connect("127.0.0.1", FServer->BoundPort());
        connection->SetReadTimeout(kKsTestReadTimeoutMs);
        return connection;
    }

    // A connection with a session of Name; its id in SessionId.
    std::unique_ptr<TKsClientConnection> Login(const std::string& Name, int64_t& SessionId)
    {
        auto connection = Connect();
        SessionId = StartSession(*connection, Name + "@corp", kPassHash).SessionID;
        return connection;
    }

    // The administrator shares BackupId with Bob: a restore right, and the backup right when
    // CanBackup.
    void ShareWithBob(int64_t BackupId, bool CanBackup)
    {
        int64_t rootSession = -1;
        auto admin = Login("root", rootSession);
        TKsUserBackupAssociationStruct share{};
        share.ID = -1;
        share.UserID = FBob;
        share.BackupID = BackupId;
        share.CanBackup = CanBackup;
        share.CanRestore = true;
        TKsMessage message;
        message.Status.Kind = stQuery;
        message.Status.Text = "UpdateUserBackupAssociation";
        message.Status.SessionID = rootSession;
        TKsAdminStack::EncodeUserBackupAssociationStruct(share, message, -1);
        TKsStackBase::WriteMessage(*admin, message);
        TKsMessage reply;
        TKsStackBase::ReadResponse(*admin, reply);
    }

    // UpdateBackupInfos creating a backup named Name; the new id.
    static int64_t CreateBackup(TKsConnection& Connection, int64_t SessionId, const std::string& Name,
                                int64_t CreatorId = -1)
    {
        TKsBackupStruct record{};
        record.ID = -1;
        CopyToCharArray(record.Name, Name);
        record.ReportOptions = 1;
        TKsMessage message;
        message.Status.Kind = stQuery;
        message.Status.Text = "UpdateBackupInfos";
        message.Status.SessionID = SessionId;
        TKsStackBase::AppendProperty(message, "AutolinkWithCurrentUser", "1");
        TKsStackBase::AppendProperty(message, "UserCreatorID", std::to_string(CreatorId));
        TKsGatewayStack::EncodeBackupStruct(record, message, -1);
        TKsStackBase::WriteMessage(Connection, message);
        TKsMessage reply;
        TKsStackBase::ReadResponse(Connection, reply);
        return TKsStackBase::GetInt64Property(reply, "BackupID", -1, true);
    }

    static void StartTransaction(TKsConnection& Connection, int64_t SessionId, int64_t BackupId,
                                 TKsTransactionKind Kind)
    {
        TKsTransactionRequest request;
        request.BackupID = BackupId;
        request.Kind = Kind;
        request.ClientPlatform = 1;
        TKsBackupStack::WriteStartTransactionRequest(Connection, SessionId, request);
        bool cleared = false;
        uint8_t platform = 0;
        std::string greetings;
        TKsBackupStack::ReadStartTransactionResponse(Connection, cleared, platform, greetings);
    }

    // GetRootVersions of the current root: the versions as they were at Date.
    static TKsFileVersionItems ListRoot(TKsConnection& Connection, int64_t SessionId, TDateTime Date)
    {
        TKsVersionsListParams params;
        params.Date = Date;
        TKsBackupStack::WriteGetRootVersionsRequest(Connection, SessionId, params);
        TKsFileVersionItems items;
        TKsBackupStack::ReadGetRootVersionsResponse(Connection, items);
        return items;
    }

    // GetRootPrunedFiles of the current root: the paths it names as of Date.
    static std::vector<std::string> PrunedFiles(TKsConnection& Connection, int64_t SessionId, TDateTime Date)
    {
        TKsVersionsListParams params;
        params.Date = Date;
        TKsBackupStack::WriteGetRootPrunedFilesRequest(Connection, SessionId, params);
        TKsFileVersionItems items;
        TKsBackupStack::ReadGetRootVersionsResponse(Connection, items);
        std::vector<std::string> paths;
        for (const TKsFileVersionItem& item : items) {
            paths.push_back(item.RelativePath);
        }
        return paths;
    }

    // The refusal of a StartTransaction.
    static TKsErrorReply RefusedTransaction(TKsConnection& Connection, int64_t SessionId, int64_t BackupId,
                                            TKsTransactionKind Kind)
    {
        TKsTransactionRequest request;
        request.BackupID = BackupId;
        request.Kind = Kind;
        TKsBackupStack::WriteStartTransactionRequest(Connection, SessionId, request);
        return ReadErrorReply(Connection);
    }

    // The backup record as the catalog holds it now (past any cache).
    TKsBackupStruct ReadBackup(int64_t BackupId)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        TKsBackupStruct record{};
        db.GetBackupInfo(record, BackupId);
        db.EndTransactionAndDisconnect(1);
        return record;
    }

    // A root of the backup, added straight into the catalog.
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

    bool PairExists(int64_t UserId, int64_t BackupId)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        const bool exists = db.UserBackupPairExists(UserId, BackupId);
        db.EndTransactionAndDisconnect(1);
        return exists;
    }

    TKsActionsHistoryStructs ReadExecs(int64_t UserId)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        EXPECT_TRUE(db.ConnectAndStart());
        TKsActionsHistoryStructs list;
        TKsDbBackupExecs(db).GetBackupExecs(true, list, 0, UserId);
        db.EndTransactionAndDisconnect(1);
        return list;
    }

    TKsTestSite FSite;
    std::string FStorage;
    int64_t FAlice = -1;
    int64_t FBob = -1;
    int64_t FRoot = -1;
    std::unique_ptr<TKsServerHost> FServer;
};

TEST_F(TKsTransactionCommandsTest, ALoginAttachesToTheCatalogBeforeItWaitsForTheSessionLock)
{
    // The catalog's user attachments, read in a new snapshot of the monitoring tables.
    const auto attachments = [&] {
        TKsServerDbDriver& db = FSite.Db();
        int64_t count = 0;
        db.RunInFreshSnapshot([&] {
            db.SetSQL("SELECT COUNT(*) AS N FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0");
            db.Open();
            count = db.GetFieldInt64("N");
        });
        return count;
    };
    const int64_t before = attachments();
    TKsRecursiveMutex& sessionLock = FServer->SessionLock();
    sessionLock.Lock();
    std::atomic<int64_t> sessionId{0};
    std::thread login([&] {
        try {
            int64_t id = 0;
            auto connection = Login("alice", id);
            sessionId.store(id);
        } catch (const std::exception&) {
            sessionId.store(-1);
        }
    });
    // The login attaches while another thread holds the lock every login takes.
    const bool attachedBeside = WaitUntil([&] { return attachments() > before; });
    sessionLock.Unlock();
    login.join();
    FSite.CloseDb();
    EXPECT_TRUE(attachedBeside);
    EXPECT_GT(sessionId.load(), 0);
}

TEST_F(TKsTransactionCommandsTest, UpdateBackupInfosCreatesABackupThatNeverRan)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Documents");
    ASSERT_GT(backupId, 0);
    const TKsBackupStruct record = ReadBackup(backupId);
    EXPECT_EQ(CharArrayToString(record.Name), "Documents");
    EXPECT_NE(record.StorageOptions & 0x400u, 0u);
    EXPECT_TRUE(PairExists(FAlice, backupId));

    // A user names only itself as the creator.
    try {
        CreateBackup(*connection, session, "Bob's", FBob);
        ADD_FAILURE() << "a backup was created for another user";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 568);
    }
    // A restore of a backup that never ran is refused.
    const TKsErrorReply refused = RefusedTransaction(*connection, session, backupId, tkRestore);
    EXPECT_EQ(refused.Code, 532);
}

TEST_F(TKsTransactionCommandsTest, ABackupTransactionCommitsOneOperationRecord)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Documents");
    StartTransaction(*connection, session, backupId, tkBackup);
    // Inside the transaction the session commands wait for its end.
    SendQuery(*connection, "GetNetworkInfos", session);
    EXPECT_EQ(ReadErrorReply(*connection).Code, 502);
    SendQuery(*connection, "WatchDogSeq", session);
    ReadOk(*connection);
    SendQuery(*connection, "CheckTransactionContext", session, {{"Options", "0"}});
    ReadOk(*connection);
    SendQuery(*connection, "CommitTransaction", session);
    ReadOk(*connection);
    // No transaction any more.
    SendQuery(*connection, "CommitTransaction", session);
    EXPECT_EQ(ReadErrorReply(*connection).Code, 503);

    const TKsBackupStruct record = ReadBackup(backupId);
    EXPECT_EQ(record.StorageOptions & 0x400u, 0u);
    EXPECT_TRUE(record.BackupSucceeded);
    EXPECT_EQ(record.Platform, 1);
    const TKsActionsHistoryStructs execs = ReadExecs(FAlice);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(+execs[0].BackupID, backupId);
    EXPECT_EQ(CharArrayToString(execs[0].BackupName), "Documents");
    EXPECT_EQ(+execs[0].UserID, FAlice);
    EXPECT_EQ(execs[0].ActionClass, tkBackup);
    EXPECT_EQ(+execs[0].TransactionEnd, 0);
    EXPECT_EQ(+execs[0].Deleted, 0);
    EXPECT_EQ(+execs[0].Updated, 0);
    EXPECT_EQ(+execs[0].Erroneous, 0);
    EXPECT_LE(+execs[0].StartDate, +execs[0].EndDate);
    EXPECT_TRUE(std::filesystem::exists(FStorage)) << FStorage;

    // The backup has run: a restore may open now, and a restore is ended by the peer.
    StartTransaction(*connection, session, backupId, tkRestore);
    SendQuery(*connection, "TerminateTransaction", session);
    ReadOk(*connection);

    // A backup run ended by the peer validates nothing: the backup is not validated any more
    // and its record says the run was abandoned (2), while the restore's says it completed.
    StartTransaction(*connection, session, backupId, tkBackup);
    SendQuery(*connection, "TerminateTransaction", session);
    ReadOk(*connection);
    EXPECT_FALSE(ReadBackup(backupId).BackupSucceeded);
    std::multiset<std::pair<int, int>> ends; // (class, end)
    for (const TKsActionsHistoryStruct& exec : ReadExecs(FAlice)) {
        ends.insert({+exec.ActionClass, +exec.TransactionEnd});
    }
    EXPECT_EQ(ends, (std::multiset<std::pair<int, int>>{{tkBackup, 0}, {tkBackup, 2}, {tkRestore, 0}}));
}

// A transaction reads the backup's highest storage id when it first stores a file, not when it
// starts; the ids it gives must still follow every stored one, also after a run that stored
// nothing.
TEST_F(TKsTransactionCommandsTest, StoredFilesTakeStorageIdsAboveEveryStoredOne)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    TKsUploadClient client(*connection, session);
    const int64_t backupId = client.CreateBackup("Storage ids");
    const int64_t rootId = client.AddRoot(backupId, "/data/");
    client.UploadSmallFiles(backupId, rootId, 3, "first");
    client.StartTransaction(backupId);
    client.Commit();
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    ASSERT_TRUE(client.PutFile("later/a.txt", {{'a'}}));
    ASSERT_TRUE(client.PutFile("later/b.txt", {{'b'}}));
    client.Commit();

    StartTransaction(*connection, session, backupId, tkRestore);
    TKsBackupStack::WriteSetCurrentRootRequest(*connection, session, rootId);
    ReadOk(*connection);
    const TKsFileVersionItems items = ListRoot(*connection, session, Now() + 1);
    SendQuery(*connection, "TerminateTransaction", session);
    ReadOk(*connection);
    std::map<std::string, int64_t> ids;
    for (const TKsFileVersionItem& item : items) {
        ids[item.RelativePath] = item.StorageID;
    }
    ASSERT_EQ(ids.size(), 5u);
    int64_t highestFirst = 0;
    for (const auto& [path, id] : ids) {
        if (path.rfind("first", 0) == 0) {
            highestFirst = std::max(highestFirst, id);
        }
    }
    EXPECT_EQ(ids.at("later/a.txt"), highestFirst + 1);
    EXPECT_EQ(ids.at("later/b.txt"), highestFirst + 2);
}

// A backup that keeps one version replaced a file: as of a date before, the listing leaves it
// out and the server names it instead; a file kept from then, one created later and any file as
// of now are not named. A root must be selected first.
TEST_F(TKsTransactionCommandsTest, FilesReplacedSinceADateAreNamedForAListingAsOfIt)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    TKsUploadClient client(*connection, session);
    const int64_t backupId = client.CreateBackup("One version", false);
    const int64_t rootId = client.AddRoot(backupId, "/data/");
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    ASSERT_TRUE(client.PutFile("replaced.txt", {{'1'}}));
    ASSERT_TRUE(client.PutFile("kept.txt", {{'k'}}));
    client.Commit();

    client.StartTransaction(backupId, tkRestore);
    TKsBackupStack::WriteGetRootPrunedFilesRequest(*connection, session, TKsVersionsListParams{});
    EXPECT_EQ(ReadErrorReply(*connection).Code, 503);
    client.SetCurrentRoot(rootId);
    const TKsFileVersionItems first = ListRoot(*connection, session, Now() + 1);
    ASSERT_EQ(first.size(), 2u);
    // A moment of the session's clock after the first run, in a later second than its date.
    const int64_t afterFirst = LocalNowSeconds() + 1;
    ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() >= afterFirst; }));
    const TDateTime firstRun = LocalSecondsToDateTime(afterFirst);
    EXPECT_TRUE(PrunedFiles(*connection, session, firstRun).empty());
    SendQuery(*connection, "TerminateTransaction", session);
    ReadOk(*connection);
    // The next run starts in a later second of the session's clock than the first, as two runs
    // of a user do: that clock counts whole seconds from a login dated to the second.
    ASSERT_TRUE(WaitUntil([&] { return Now() >= firstRun + 2.0 / 86400.0; }));

    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    ASSERT_TRUE(client.PutFile("replaced.txt", {{'2'}}));
    ASSERT_TRUE(client.PutFile("later.txt", {{'l'}}));
    client.Commit();

    // A session that began after the first run restores as of it (the session's own moment
    // would be as of now).
    int64_t later = -1;
    auto restoring = Login("alice", later);
    TKsUploadClient restorer(*restoring, later);
    restorer.StartTransaction(backupId, tkRestore);
    restorer.SetCurrentRoot(rootId);
    std::vector<std::string> listed;
    for (const TKsFileVersionItem& item : ListRoot(*restoring, later, firstRun)) {
        listed.push_back(item.RelativePath);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"kept.txt"}));
    EXPECT_EQ(PrunedFiles(*restoring, later, firstRun), (std::vector<std::string>{"replaced.txt"}));
    EXPECT_TRUE(PrunedFiles(*restoring, later, Now() + 1).empty());
    SendQuery(*restoring, "TerminateTransaction", later);
    ReadOk(*restoring);
}

// A deletion list with an id that is not the backup's is refused whole: the files named before
// that id stay, in the transaction and after its commit.
TEST_F(TKsTransactionCommandsTest, ADeletionListWithAnUnknownIdDeletesNothing)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    TKsUploadClient client(*connection, session);
    const int64_t backupId = client.CreateBackup("Deletions");
    const int64_t rootId = client.AddRoot(backupId, "/data/");
    client.UploadSmallFiles(backupId, rootId, 2, "kept");
    const auto listed = [&] { return ListRoot(*connection, session, Now() + 1); };
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    const TKsFileVersionItems files = listed();
    ASSERT_EQ(files.size(), 2u);
    TKsBackupStack::WriteDeleteFileRequest(*connection, session,
                                           {{files[0].FileID, files[0].RelativePath}, {424242, "x"}});
    EXPECT_EQ(ReadErrorReply(*connection).Code, 561);
    EXPECT_EQ(listed().size(), 2u);
    client.Commit();

    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    EXPECT_EQ(listed().size(), 2u);
    TKsBackupStack::WriteDeleteFileRequest(
        *connection, session, {{files[0].FileID, files[0].RelativePath}, {files[1].FileID, files[1].RelativePath}});
    ReadOk(*connection);
    EXPECT_TRUE(listed().empty());
    client.Commit();
}

TEST_F(TKsTransactionCommandsTest, PropertiesThatAreNotTheStoredContentsAreRefusedAndChangeNothing)
{
    // A run's start is the client's clock at its login, plus the whole seconds since.
    const TDateTime before = Now();
    int64_t session = -1;
    auto connection = Login("alice", session);
    TKsUploadClient client(*connection, session);
    client.Platform = 2;
    const int64_t backupId = client.CreateBackup("Properties");
    const int64_t rootId = client.AddRoot(backupId, "/data/");
    const std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
    TKsPutFileInfos infos;
    infos.Item.RelativePath = "a.txt";
    infos.Item.Size = 5;
    infos.Item.FileHash = Md5OfBuffer(bytes.data(), bytes.size());
    infos.Item.Rights = 0644;
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    ASSERT_TRUE(client.PutVersion(infos, {bytes}));
    client.Commit();

    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    const auto stored = [&] {
        const TKsFileVersionItems items = ListRoot(*connection, session, Now() + 1);
        EXPECT_EQ(items.size(), 1u);
        return items.empty() ? TKsFileVersionItem{} : items[0];
    };
    const TKsFileVersionItem version = stored();
    // The listing says when the run that stored the version began (whole seconds), never
    // later than the client's clock then: the session's own reading at its login, or a second
    // before the run's date on the session's clock (known to within a second), the earlier.
    EXPECT_GE(version.RunStart, before - 3.0 / 86400);
    EXPECT_LE(version.RunStart, Now());

    struct TCase {
        const char* What;
        int64_t Size;
        std::string Hash;
        int32_t Code; // 0: accepted
    };
    const TCase cases[] = {
        {"another size", 6, version.FileHash, 576},
        {"another hash", 5, std::string(32, 'A'), 576},
        {"no hash", 5, "", 576},
        {"the stored size and hash, in small letters", 5, LowerCase(version.FileHash), 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.What);
        TKsFileVersionItem update = version;
        update.Size = test.Size;
        update.FileHash = test.Hash;
        update.Rights = 0600;
        TKsBackupStack::WriteFileMetadataRequest(*connection, session, 2, 2, update);
        if (test.Code != 0) {
            EXPECT_EQ(ReadErrorReply(*connection).Code, test.Code);
            const TKsFileVersionItem now = stored();
            EXPECT_EQ(now.Size, 5);
            EXPECT_EQ(now.FileHash, version.FileHash);
            EXPECT_EQ(now.Rights, 0644u) << "nothing changed";
        } else {
            ReadOk(*connection);
            EXPECT_EQ(stored().Rights, 0600u);
        }
    }
    client.Commit();
}

// The texts of a version the catalog keeps in columns of a fixed width (its hash, its modules'
// names): one byte more than its column is refused with 576 naming the field and both lengths,
// before any block comes and with no row made; one that fills its column, ending in a two-byte
// character, is stored and read back byte for byte. Properties with a hash longer than its
// column are refused alike.
TEST_F(TKsTransactionCommandsTest, AVersionsTextLongerThanItsColumnIsRefusedBeforeItsBlocksAndOneThatFitsIsKept)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    TKsUploadClient client(*connection, session);
    const int64_t backupId = client.CreateBackup("Columns");
    const int64_t rootId = client.AddRoot(backupId, "/data/");
    const std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
    struct TCase {
        const char* Key;
        std::function<void(TKsPutFileInfos&, const std::string&)> Set;
        // The field as the catalog keeps it, of the version's listing and its storage row.
        std::function<std::string(const TKsFileVersionItem&, const TKsVersionStorageInfo&)> Stored;
    };
    const TCase cases[] = {
        {"FileHash", [](TKsPutFileInfos& I, const std::string& T) { I.Item.FileHash = T; },
         [](const TKsFileVersionItem& V, const TKsVersionStorageInfo&) { return V.FileHash; }},
        {"CustomCompressAlgoName",
         [](TKsPutFileInfos& I, const std::string& T) {
             I.Algo.UseCustomCompressAlgo = true;
             I.Algo.CustomCompressAlgoName = T;
         },
         [](const TKsFileVersionItem&, const TKsVersionStorageInfo& S) { return S.CmprAlgo; }},
        {"CustomEncryptAlgoName",
         [](TKsPutFileInfos& I, const std::string& T) {
             I.Algo.UseCustomEncryptAlgo = true;
             I.Algo.CustomEncryptAlgoName = T;
         },
         [](const TKsFileVersionItem&, const TKsVersionStorageInfo& S) { return S.EncrAlgo; }},
    };
    // 32 bytes, the last two one character: cut at 31 bytes it would end in a lone 0xC3.
    const std::string fits = std::string(30, 'a') + "\xC3\xA9";
    const std::string tooLong = "b" + fits;
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Key);
        TKsPutFileInfos infos;
        infos.Item.RelativePath = std::string(test.Key) + ".txt";
        infos.Item.Size = 5;
        infos.Item.FileHash = Md5OfBuffer(bytes.data(), bytes.size());
        test.Set(infos, tooLong);
        try {
            client.PutVersion(infos, {bytes});
            ADD_FAILURE() << "a text over its column was accepted";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 576);
            EXPECT_NE(std::string(E.what()).find(Format("its %s holds 33 bytes, the catalog holds at most 32", test.Key)),
                      std::string::npos)
                << E.what();
        }
        // The connection is in step (no block was awaited) and no row was made.
        const TKsFileVersionItems listed = ListRoot(*connection, session, Now() + 1);
        EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [&](const TKsFileVersionItem& V) {
            return V.RelativePath == infos.Item.RelativePath;
        }));
        test.Set(infos, fits);
        EXPECT_TRUE(client.PutVersion(infos, {bytes}));
    }
    client.Commit();

    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    const TKsFileVersionItems items = ListRoot(*connection, session, Now() + 1);
    EXPECT_EQ(items.size(), std::size(cases));
    {
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
        ASSERT_TRUE(db.ConnectAndStart());
        for (const TCase& test : cases) {
            SCOPED_TRACE(test.Key);
            const auto item = std::find_if(items.begin(), items.end(), [&](const TKsFileVersionItem& V) {
                return V.RelativePath == std::string(test.Key) + ".txt";
            });
            ASSERT_NE(item, items.end());
            TKsVersionStorageInfo storage;
            TKsDbFileVersions(db).GetVersionStorageInfo(storage, item->VersionID);
            EXPECT_EQ(test.Stored(*item, storage), fits);
        }
        db.EndTransactionAndDisconnect(1);
    }
    // Properties: the stored hash whole, with one byte more, is refused naming the column.
    TKsFileVersionItem update = items.front();
    update.FileHash += "A";
    TKsBackupStack::WriteFileMetadataRequest(*connection, session, 1, 1, update);
    const TKsErrorReply refused = ReadErrorReply(*connection);
    EXPECT_EQ(refused.Code, 576);
    EXPECT_NE(refused.Text.find("its FileHash holds 33 bytes, the catalog holds at most 32"), std::string::npos)
        << refused.Text;
    client.Commit();
}

TEST_F(TKsTransactionCommandsTest, RestoresRunSideBySideAndNothingElseBesideThem)
{
    int64_t alice = -1;
    auto first = Login("alice", alice);
    const int64_t backupId = CreateBackup(*first, alice, "Shared");
    StartTransaction(*first, alice, backupId, tkBackup);
    SendQuery(*first, "CommitTransaction", alice);
    ReadOk(*first);

    int64_t second = -1;
    auto other = Login("alice", second);
    int64_t third = -1;
    auto late = Login("alice", third);
    StartTransaction(*first, alice, backupId, tkRestore);
    StartTransaction(*other, second, backupId, tkRestore);
    EXPECT_EQ(RefusedTransaction(*late, third, backupId, tkBackup).Code, 550);
    // A second transaction in one session is refused before the admission.
    EXPECT_EQ(RefusedTransaction(*first, alice, backupId, tkRestore).Code, 502);

    SendQuery(*first, "RollbackTransaction", alice, {{"TryCommitPartial", "0"}});
    ReadOk(*first);
    SendQuery(*other, "TerminateTransaction", second);
    ReadOk(*other);
    StartTransaction(*late, third, backupId, tkBackup);
    SendQuery(*late, "CommitTransaction", third);
    ReadOk(*late);
}

// Sessions that expire after 10 s idle, for the test that waits for an expiry; its other
// session keeps itself alive by a query every 100 ms.
class TKsTransactionExpiryTest : public TKsTransactionCommandsTest {
protected:
    int32_t IdleTicks() const override { return 100; }
};

// The client sent none of the transaction's commands (as a client that never heard the start's
// answer does not): the run is rolled back, failed with that reason and one error.
TEST_F(TKsTransactionExpiryTest, ASessionDroppedInATransactionIsClosedAsFailedWhenItExpires)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Laptop");
    StartTransaction(*connection, session, backupId, tkBackup);
    connection.reset();

    int64_t next = -1;
    auto again = Login("alice", next);
    EXPECT_EQ(RefusedTransaction(*again, next, backupId, tkBackup).Code, 550);
    // Expiry after 10 s idle: the transaction ends as failed. The waiting session keeps itself
    // alive meanwhile.
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendQuery(*again, "WatchDogSeq", next);
        ReadOk(*again);
        if (ReadExecs(FAlice).size() == 1) {
            admitted = true;
        }
    }
    ASSERT_TRUE(admitted) << "the dropped session's transaction was not closed";
    const TKsActionsHistoryStructs execs = ReadExecs(FAlice);
    EXPECT_EQ(+execs[0].TransactionEnd, 1);
    EXPECT_EQ(+execs[0].Erroneous, 1);
    EXPECT_FALSE(ReadBackup(backupId).BackupSucceeded);
    TKsGatewayStack::WriteGetOperationReportRequest(*again, next, execs[0].ActionID);
    TKsMemoryStream report;
    ASSERT_TRUE(TKsGatewayStack::ReadGetOperationReportResponse(*again, report));
    const std::string xml = report.AsString();
    EXPECT_NE(xml.find("<OperationInterrupted>the client never acknowledged the start: connection "
                       "lost</OperationInterrupted>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("GlobalSuccess=\"0\""), std::string::npos) << xml;
    // The backup is released just after its operation record is closed: ask until admitted.
    bool started = false;
    const auto released = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started && std::chrono::steady_clock::now() < released) {
        try {
            StartTransaction(*again, next, backupId, tkBackup);
            started = true;
        } catch (const EKsProtocolError& E) {
            ASSERT_EQ(E.Code(), 550) << E.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(started) << "the expired transaction's backup was not released";
    SendQuery(*again, "CommitTransaction", next);
    ReadOk(*again);
}

// Sessions whose idle removal the test drives: the timer's period is an hour, and each
// SweepExpired is one tick of it.
class TKsDrivenIdleTest : public TKsTransactionCommandsTest {
protected:
    int32_t IdleTicks() const override { return 3; }
    int32_t TickMs() const override { return 3600000; }

    // One tick of the idle removal, each session in Alive having sent a keep-alive first.
    void Tick(const std::vector<std::pair<TKsConnection*, int64_t>>& Alive)
    {
        for (const auto& [connection, session] : Alive) {
            SendQuery(*connection, "WatchDogSeq", session);
            ReadOk(*connection);
        }
        FServer->SessionManager().SweepExpired();
    }

    // Downloads version VersionId whole.
    static void Download(TKsConnection& Connection, int64_t SessionId, int64_t VersionId)
    {
        TKsBackupStack::WriteGetFileRequest(Connection, SessionId, VersionId, 0);
        TKsGetFileResponse response;
        TKsBlockStack::ReadGetFileResponse(Connection, response);
        for (int32_t i = 0; i < response.BlocksCount; ++i) {
            std::string hash;
            int32_t original = 0;
            int32_t size = 0;
            bool last = false;
            ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(Connection, hash, original, size, last));
            TKsBlockStack::WriteGoAhead(Connection);
            std::vector<uint8_t> data(static_cast<size_t>(size));
            size_t received = data.size();
            ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(Connection, data.data(), received));
        }
    }
};

TEST_F(TKsDrivenIdleTest, AnIdleTransactionGivesItsBackupUpToARefusedRunButOneMovingDataKeepsIt)
{
    int64_t holderSession = -1;
    auto holder = Login("alice", holderSession);
    TKsUploadClient client(*holder, holderSession);
    const int64_t backupId = client.CreateBackup("Shared");
    const int64_t rootId = client.AddRoot(backupId, "C:\\Shared");
    client.UploadSmallFiles(backupId, rootId, 1);
    client.StartTransaction(backupId, tkRestore);
    client.SetCurrentRoot(rootId);
    const TKsFileVersionItems versions = ListRoot(*holder, holderSession, Now() + 1);
    ASSERT_EQ(versions.size(), 1u);
    const int64_t versionId = versions[0].VersionID;

    // Nobody waits: an idle transaction is left alone past the limit.
    for (int i = 0; i < 6; ++i) {
        Tick({{holder.get(), holderSession}});
    }
    TKsBackupStack::WriteCheckTransactionContextRequest(*holder, holderSession, 0);
    ReadOk(*holder);

    int64_t waiterSession = -1;
    auto waiter = Login("alice", waiterSession);
    EXPECT_EQ(RefusedTransaction(*waiter, waiterSession, backupId, tkBackup).Code, 550);
    // Moving data between the ticks, the transaction keeps its backup.
    for (int i = 0; i < 6; ++i) {
        Download(*holder, holderSession, versionId);
        Tick({{holder.get(), holderSession}, {waiter.get(), waiterSession}});
    }
    EXPECT_EQ(RefusedTransaction(*waiter, waiterSession, backupId, tkBackup).Code, 550);
    // Only keep-alives: up to the limit (three ticks since the last download, the loop's last
    // one included) the transaction keeps its backup...
    for (int i = 0; i < 2; ++i) {
        Tick({{holder.get(), holderSession}, {waiter.get(), waiterSession}});
    }
    EXPECT_EQ(RefusedTransaction(*waiter, waiterSession, backupId, tkBackup).Code, 550);
    // ...past it the transaction ends, failed, and the run gets in. A tick that comes while
    // the keep-alive's command is still finishing finds the session busy and leaves it to the
    // next one.
    bool admitted = false;
    for (int i = 0; i < 20 && !admitted; ++i) {
        Tick({{holder.get(), holderSession}, {waiter.get(), waiterSession}});
        try {
            StartTransaction(*waiter, waiterSession, backupId, tkBackup);
            admitted = true;
        } catch (const EKsProtocolError& E) {
            ASSERT_EQ(E.Code(), 550) << E.what();
        }
    }
    ASSERT_TRUE(admitted) << "the idle transaction kept its backup";
    SendQuery(*waiter, "CommitTransaction", waiterSession);
    ReadOk(*waiter);
    // The ended transaction's client hears that the server ended it, and why.
    TKsBackupStack::WriteCheckTransactionContextRequest(*holder, holderSession, 0);
    const TKsErrorReply ended = ReadErrorReply(*holder);
    EXPECT_EQ(ended.Code, 537);
    EXPECT_NE(ended.Text.find(Format("The restore transaction on backup #%d was ended by the server: its client was "
                                     "silent for ",
                                     backupId)),
              std::string::npos)
        << ended.Text;
    EXPECT_NE(ended.Text.find(" s while another run waited for the backup."), std::string::npos) << ended.Text;
    const TKsActionsHistoryStructs execs = ReadExecs(FAlice);
    ASSERT_GE(execs.size(), 3u);
    bool restoreFailed = false;
    for (const TKsActionsHistoryStruct& exec : execs) {
        restoreFailed = restoreFailed || (exec.ActionClass == tkRestore && exec.TransactionEnd == 1);
    }
    EXPECT_TRUE(restoreFailed);
}

// Every connection of a run lost after it stored a file: the idle removal of its session ends
// the run, failed, its uploads kept as partial versions, with the silence as its reason in
// the report and one error in its history record.
TEST_F(TKsDrivenIdleTest, ARunWhoseConnectionsAreLostEndsFailedForItsClientsSilence)
{
    int64_t lostSession = -1;
    auto lost = Login("alice", lostSession);
    TKsUploadClient client(*lost, lostSession);
    const int64_t backupId = client.CreateBackup("Laptop");
    const int64_t rootId = client.AddRoot(backupId, "C:\\Laptop");
    client.StartTransaction(backupId, tkBackup);
    client.SetCurrentRoot(rootId);
    ASSERT_TRUE(client.PutFile("done.txt", {std::vector<uint8_t>(300, 7)}));
    lost.reset();

    int64_t watcherSession = -1;
    auto watcher = Login("alice", watcherSession);
    for (int i = 0; i < 20 && ReadExecs(FAlice).empty(); ++i) {
        Tick({{watcher.get(), watcherSession}});
    }
    const TKsActionsHistoryStructs execs = ReadExecs(FAlice);
    ASSERT_EQ(execs.size(), 1u) << "the lost run was not ended";
    EXPECT_EQ(+execs[0].TransactionEnd, 1);
    EXPECT_EQ(+execs[0].Erroneous, 1);
    TKsGatewayStack::WriteGetOperationReportRequest(*watcher, watcherSession, execs[0].ActionID);
    TKsMemoryStream report;
    ASSERT_TRUE(TKsGatewayStack::ReadGetOperationReportResponse(*watcher, report));
    const std::string xml = report.AsString();
    const size_t reason = xml.find("<OperationInterrupted>the client fell silent ");
    ASSERT_NE(reason, std::string::npos) << xml;
    EXPECT_NE(xml.find(" s after its last command, its transaction was ended</OperationInterrupted>", reason),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("GlobalSuccess=\"0\""), std::string::npos) << xml;
}

// Another user asking never ends a transaction of the backup's owner, however long it pauses;
// the owner asking ends another user's transaction that moves no data within the limit.
TEST_F(TKsDrivenIdleTest, TheOwnersRunWaitsForNoOtherUserAndAnotherUsersRunEndsOnlyWhenSilent)
{
    int64_t aliceSession = -1;
    auto alice = Login("alice", aliceSession);
    TKsUploadClient owner(*alice, aliceSession);
    const int64_t backupId = owner.CreateBackup("Shared");
    const int64_t rootId = owner.AddRoot(backupId, "C:\\Shared");
    owner.UploadSmallFiles(backupId, rootId, 1);
    // Bob may restore the backup, as its owner's administrator allowed.
    ShareWithBob(backupId, false);

    owner.StartTransaction(backupId, tkBackup);
    owner.SetCurrentRoot(rootId);
    int64_t bobSession = -1;
    auto bob = Login("bob", bobSession);
    EXPECT_EQ(RefusedTransaction(*bob, bobSession, backupId, tkRestore).Code, 550);
    // The owner's run pauses for four times the limit while Bob asks again now and then.
    for (int i = 0; i < 12; ++i) {
        Tick({{alice.get(), aliceSession}, {bob.get(), bobSession}});
        if (i % 4 == 3) {
            EXPECT_EQ(RefusedTransaction(*bob, bobSession, backupId, tkRestore).Code, 550);
        }
    }
    // Its next upload and its commit go through.
    EXPECT_TRUE(owner.PutFile("after the pause.txt", {std::vector<uint8_t>(300, 'p')}));
    owner.Commit();

    // Bob's restore, while the owner waits: his transaction checks move no data and keep
    // nothing. The owner's run gets in at the tick that finds its claim as old as the limit
    // (three ticks after its first refused try), whatever Bob sends meanwhile.
    TKsUploadClient reader(*bob, bobSession);
    reader.StartTransaction(backupId, tkRestore);
    reader.SetCurrentRoot(rootId);
    EXPECT_EQ(RefusedTransaction(*alice, aliceSession, backupId, tkBackup).Code, 550);
    bool admitted = false;
    int ticks = 0;
    while (ticks < 10 && !admitted) {
        TKsBackupStack::WriteCheckTransactionContextRequest(*bob, bobSession, 0);
        ReadOk(*bob);
        const TKsFileVersionItems listed = ListRoot(*bob, bobSession, Now() + 1);
        EXPECT_FALSE(listed.empty());
        Tick({{alice.get(), aliceSession}, {bob.get(), bobSession}});
        ++ticks;
        try {
            StartTransaction(*alice, aliceSession, backupId, tkBackup);
            admitted = true;
        } catch (const EKsProtocolError& E) {
            ASSERT_EQ(E.Code(), 550) << E.what();
        }
    }
    ASSERT_TRUE(admitted) << "the restore that moved no data kept the backup";
    EXPECT_EQ(ticks, 3);
    SendQuery(*alice, "CommitTransaction", aliceSession);
    ReadOk(*alice);
    TKsBackupStack::WriteSetCurrentRootRequest(*bob, bobSession, rootId);
    const TKsErrorReply ended = ReadErrorReply(*bob);
    EXPECT_EQ(ended.Code, 537);
    EXPECT_EQ(ended.Text, Format("The restore transaction on backup #%d was ended by the server so that the owner "
                                 "could run.",
                                 backupId))
        << ended.Text;
}

// A co-user with the backup right whose backup run is kept out by a restore of his own claims
// nothing; one kept out by another user's run claims the backup, but that claim never keeps the
// owner out, and it goes when the claimant's session ends.
TEST_F(TKsTransactionCommandsTest, ARunKeptOutByItsOwnUserClaimsNothingAndNoCoUsersClaimKeepsTheOwnerOut)
{
    int64_t aliceSession = -1;
    auto alice = Login("alice", aliceSession);
    TKsUploadClient owner(*alice, aliceSession);
    const int64_t backupId = owner.CreateBackup("Shared");
    const int64_t rootId = owner.AddRoot(backupId, "C:\\Shared");
    owner.UploadSmallFiles(backupId, rootId, 1);
    ShareWithBob(backupId, true);
    TKsBusyBackupsList& busy = FServer->UsersManager().BusyBackups();

    // Bob's restore keeps his own backup run out: his refusal names his restore, and no claim
    // stands.
    int64_t restoreSession = -1;
    auto restoring = Login("bob", restoreSession);
    TKsUploadClient reader(*restoring, restoreSession);
    reader.StartTransaction(backupId, tkRestore);
    int64_t backupSession = -1;
    auto backing = Login("bob", backupSession);
    const TKsErrorReply own = RefusedTransaction(*backing, backupSession, backupId, tkBackup);
    EXPECT_EQ(own.Code, 550);
    EXPECT_EQ(own.Text, "Backup currently in use. It is held by a restore of user \"bob@corp\". (550)");
    EXPECT_EQ(busy.Claimant(backupId, -1), -1);
    SendQuery(*restoring, "TerminateTransaction", restoreSession);
    ReadOk(*restoring);

    // The owner's run holds the backup: Bob's backup run claims it...
    owner.StartTransaction(backupId, tkBackup);
    const TKsErrorReply byOwner = RefusedTransaction(*backing, backupSession, backupId, tkBackup);
    EXPECT_EQ(byOwner.Code, 550);
    EXPECT_EQ(byOwner.Text, "Backup currently in use. It is held by a backup of user \"alice@corp\". (550)");
    EXPECT_EQ(busy.Claimant(backupId, -1), FBob);
    owner.Commit();
    // ...which does not keep the owner's next run out.
    owner.StartTransaction(backupId, tkBackup);
    owner.Commit();
    // The claimant's session ends: his run waits no more, and his claim goes with it.
    SendQuery(*backing, "TerminateSession", backupSession);
    ReadOk(*backing);
    EXPECT_TRUE(WaitUntil([&] { return busy.Claimant(backupId, -1) < 0; }, std::chrono::seconds(10)));
}

// A co-user who may only restore the owner's backup sends backup starts on it in a loop, from
// two connections, while the owner runs: none of his is let in, and every one of the owner's
// starts is answered and commits. His refused starts wait for their own pause before the
// admission lock, not under it, so they hold no start of the owner's behind theirs.
TEST_F(TKsTransactionCommandsTest, ACoUsersStartsInALoopNeverTakeTheBackupNorKeepTheOwnersStartsOut)
{
    int64_t aliceSession = -1;
    auto alice = Login("alice", aliceSession);
    TKsUploadClient owner(*alice, aliceSession);
    const int64_t backupId = owner.CreateBackup("Shared");
    const int64_t rootId = owner.AddRoot(backupId, "C:\\Shared");
    owner.UploadSmallFiles(backupId, rootId, 1);
    ShareWithBob(backupId, false);

    std::atomic<bool> ownerDone{false};
    std::atomic<int> refused{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < 2; ++c) {
        flood.emplace_back([&] {
            int64_t session = -1;
            auto bob = Login("bob", session);
            while (!ownerDone.load()) {
                const TKsErrorReply reply = RefusedTransaction(*bob, session, backupId, tkBackup);
                (reply.Code != 0 ? refused : admitted).fetch_add(1);
            }
        });
    }
    for (int run = 0; run < 10; ++run) {
        owner.StartTransaction(backupId, tkBackup);
        owner.Commit();
    }
    ownerDone.store(true);
    for (std::thread& thread : flood) {
        thread.join();
    }
    EXPECT_EQ(admitted.load(), 0);
    EXPECT_GE(refused.load(), 2);
}

TEST_F(TKsTransactionCommandsTest, ARefusedRunIsToldWhoHoldsTheBackup)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Held");
    {
        // A storage check holds the backup as the console's check does.
        TKsExclusiveUseGuard check(FServer->UsersManager().BusyBackups(), backupId, kKsStorageCheckPurpose);
        const TKsErrorReply refused = RefusedTransaction(*connection, session, backupId, tkBackup);
        EXPECT_EQ(refused.Code, 550);
        EXPECT_NE(refused.Text.find("Backup currently in use. It is held by a storage check."), std::string::npos)
            << refused.Text;
    }
    // A run of the user's own that a killed client left (its connection gone, its session and
    // transaction kept until the idle removal) is named as another user's run is (see the
    // end-to-end tests), to the refused run and to the administrator's storage check alike.
    const std::string heldByOwnRun = "Backup currently in use. It is held by a backup of user \"alice@corp\".";
    int64_t other = -1;
    auto mine = Login("alice", other);
    StartTransaction(*mine, other, backupId, tkBackup);
    mine.reset();
    const TKsErrorReply byOwnRun = RefusedTransaction(*connection, session, backupId, tkBackup);
    EXPECT_EQ(byOwnRun.Code, 550);
    EXPECT_EQ(byOwnRun.Text, heldByOwnRun + " (550)");
    int64_t rootSession = -1;
    auto admin = Login("root", rootSession);
    TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(*admin, rootSession, backupId);
    const TKsErrorReply check = ReadErrorReply(*admin);
    EXPECT_EQ(check.Code, 500);
    EXPECT_EQ(check.Text, heldByOwnRun);
    auto resumed = Connect();
    SendQuery(*resumed, "CommitTransaction", other);
    ReadOk(*resumed);
    // Nobody holds it now: the check runs.
    TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(*admin, rootSession, backupId);
    TKsUnavailableStoredVersionStructs unavailable;
    TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(*admin, unavailable);
    EXPECT_TRUE(unavailable.empty());
}

TEST_F(TKsTransactionCommandsTest, LockBackupIsRefusedWhileATransactionIsOpen)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Mail");
    const TKsMessageParts lock = {
        {"BackupID", std::to_string(backupId)}, {"UserID", "-1"}, {"Options", "1"}, {"Lock", "1"}};

    int64_t other = -1;
    auto busy = Login("alice", other);
    StartTransaction(*busy, other, backupId, tkBackup);
    SendQuery(*connection, "LockBackup", session, lock);
    const TKsErrorReply refused = ReadErrorReply(*connection);
    EXPECT_EQ(refused.Code, 500);
    EXPECT_NE(refused.Text.find("Backup currently in use."), std::string::npos) << refused.Text;
    EXPECT_FALSE(ReadBackup(backupId).ReadOnly);

    SendQuery(*busy, "CommitTransaction", other);
    ReadOk(*busy);
    // The administrator bit is checked before anything changes.
    SendQuery(*connection, "LockBackup", session,
              {{"BackupID", std::to_string(backupId)}, {"UserID", "-1"}, {"Options", "5"}, {"Lock", "1"}});
    EXPECT_EQ(ReadErrorReply(*connection).Code, 510);
    EXPECT_FALSE(ReadBackup(backupId).ReadOnly);
    // Another user's id is refused.
    SendQuery(
        *connection, "LockBackup", session,
        {{"BackupID", std::to_string(backupId)}, {"UserID", std::to_string(FBob)}, {"Options", "1"}, {"Lock", "1"}});
    EXPECT_EQ(ReadErrorReply(*connection).Code, 568);
    SendQuery(*connection, "LockBackup", session, lock);
    ReadOk(*connection);
    EXPECT_TRUE(ReadBackup(backupId).ReadOnly);
}

TEST_F(TKsTransactionCommandsTest, RootSelectionAndTheChecksOfTheTransactionCommands)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Projects");
    const int64_t rootId = AddRoot(backupId, "C:\\Projects");
    StartTransaction(*connection, session, backupId, tkBackup);
    // Commands that need a selected root are refused before one is selected.
    TKsBackupStack::WriteDeleteFileRequest(*connection, session, {{1, "a.txt"}});
    EXPECT_EQ(ReadErrorReply(*connection).Code, 503);

    TKsBackupStack::WriteSetCurrentRootRequest(*connection, session, rootId + 1000);
    EXPECT_EQ(ReadErrorReply(*connection).Code, 551);
    for (int pass = 0; pass < 2; ++pass) {
        TKsBackupStack::WriteSetCurrentRootRequest(*connection, session, rootId);
        ReadOk(*connection);
    }
    // An empty root is listed in one last packet.
    EXPECT_TRUE(ListRoot(*connection, session, Now()).empty());

    struct TCase {
        const char* What;
        std::function<void()> Send;
        int32_t Code;
    };
    const TCase cases[] = {
        {"DeleteFile",
         [&] {
             TKsBackupStack::WriteDeleteFileRequest(*connection, session, {{424242, "x"}});
         },
         561},
        {"DownloadFileMetadatas",
         [&] { TKsBackupStack::WriteDownloadFileMetadatasRequest(*connection, session, 424242); }, 562},
        {"SetProperties",
         [&] {
             TKsFileVersionItem item;
             item.VersionID = 424242;
             item.RelativePath = "x";
             TKsBackupStack::WriteFileMetadataRequest(*connection, session, 1, 1, item);
         },
         562},
    };
    for (const TCase& c : cases) {
        c.Send();
        EXPECT_EQ(ReadErrorReply(*connection).Code, c.Code) << c.What;
    }
    SendQuery(*connection, "InitBackup", session);
    ReadOk(*connection);
    SendQuery(*connection, "RollbackTransaction", session, {{"TryCommitPartial", "1"}});
    ReadOk(*connection);
    const TKsBackupStruct record = ReadBackup(backupId);
    EXPECT_FALSE(record.BackupSucceeded);
    EXPECT_EQ(record.StorageOptions & 0x400u, 0u);
}

TEST_F(TKsTransactionCommandsTest, ADeleteOfABackupThatNeverRanRemovesIt)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Old");
    StartTransaction(*connection, session, backupId, tkDelete);
    SendQuery(*connection, "CommitTransaction", session);
    ReadOk(*connection);
    EXPECT_FALSE(PairExists(FAlice, backupId));
    const TKsActionsHistoryStructs execs = ReadExecs(FAlice);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].ActionClass, tkDelete);
}

TEST_F(TKsTransactionCommandsTest, TestServerObjectAnswersFailedWithoutAMailServer)
{
    int64_t session = -1;
    auto connection = Login("root", session);
    const TKsMessageParts parts = {{"MailSubject", "s"}, {"MailBody", "b"}, {"MailTarget", "a@b.c"}};
    TKsMessageParts kind0 = parts;
    kind0.push_back({"ObjectKind", "0"});
    SendQuery(*connection, "TestServerObject", session, kind0);
    const TKsErrorReply failed = ReadErrorReply(*connection);
    EXPECT_EQ(failed.Code, 500);
    // The reason comes with the refusal, after the word clients know.
    EXPECT_EQ(failed.Text, "Failed. No SMTP server is set in the server's mail settings. (500)");
    TKsMessageParts kind2 = parts;
    kind2.push_back({"ObjectKind", "2"});
    SendQuery(*connection, "TestServerObject", session, kind2);
    EXPECT_EQ(ReadErrorReply(*connection).Code, 581);
}

} // namespace

// A storage account whose folder cannot be opened fails the run with 538, and the failure log
// names the folder: the administrator learns there what failed his runs.
TEST_F(TKsTransactionCommandsTest, AStorageFolderThatCannotBeOpenedIsRecordedAmongTheFailures)
{
    int64_t session = -1;
    auto connection = Login("alice", session);
    const int64_t backupId = CreateBackup(*connection, session, "Documents");
    ASSERT_GT(backupId, 0);
    // A file where the account's folder was: neither there nor to be made.
    std::filesystem::remove_all(FStorage);
    WriteTextFile(FStorage, "not a folder\n");

    EXPECT_EQ(RefusedTransaction(*connection, session, backupId, tkBackup).Code, 538);
    const std::string failures = ReadTextFile(FSite.File("log/sysfailures.log"));
    EXPECT_NE(failures.find("of backup #" + std::to_string(backupId) + " (\"Documents\")"), std::string::npos)
        << failures;
    EXPECT_NE(failures.find("\"" + FStorage), std::string::npos) << failures;
}
