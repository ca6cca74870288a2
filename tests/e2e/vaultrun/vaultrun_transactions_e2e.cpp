// How a transaction ends on the real vaultrun, over TCP: a clear or a delete that its client
// never confirmed is not carried out when the server removes the session; a server killed in
// the middle of a clear finishes it at its next start, so that no stored file is left that no
// catalog row names; retention and listings follow the server's clock whatever clock a
// client logs in with; and a refused block is answered in step with the exchange.

#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksDbDriver.h"
#include "ksExceptions.h"
#include "ksMd5.h"
#include "ksPolling.h"
#include "ksStackBase.h"
#include "ksTempCatalog.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuccess = 0x80000000u;


// A new session of Login whose client clock reads ClockShift seconds ahead of this machine's.
int64_t OpenSession(TKsVaultrunSite& Site, const std::string& Login, const std::string& Password,
                    int64_t ClockShift = 0)
{
    TKsConnectionSettings settings = Site.Settings();
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, Login.c_str(), Password.c_str(), -1, 0);
    request.UserDateTime = LocalNowSeconds() + ClockShift;
    int64_t session = -1;
    EXPECT_EQ(ksbOpenSession(&settings, request, &session), kSuccess) << Login;
    return session;
}

// One value of the catalog, read in a connection of its own (a fresh snapshot each time).
int64_t CatalogCount(TKsVaultrunSite& Site, const std::string& Sql, int64_t BackupId)
{
    return ReadCatalogValue(Site.Server().CatalogPath(), Sql, BackupId);
}

int64_t CountVersions(TKsVaultrunSite& Site, int64_t BackupId)
{
    return CatalogCount(Site,
                        "SELECT COUNT(*) AS N FROM TVERSIONS, TFILES, TROOTS WHERE TVERSIONS.FILEID=TFILES.ID AND "
                        "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID",
                        BackupId);
}

int64_t CountBackupRows(TKsVaultrunSite& Site, int64_t BackupId)
{
    return CatalogCount(Site, "SELECT COUNT(*) AS N FROM TBACKUPS WHERE ID=:BackupID", BackupId);
}

int64_t CountOperations(TKsVaultrunSite& Site, int64_t BackupId, int Kind)
{
    return CatalogCount(Site,
                        "SELECT COUNT(*) AS N FROM TBACKUPEXECS WHERE BACKUPID=:BackupID AND TRANSACTIONCLASS=" +
                            std::to_string(Kind),
                        BackupId);
}

// The stored (S) files of the backup's folder.
std::vector<std::string> StoredFiles(TKsVaultrunSite& Site, int64_t BackupId)
{
    std::vector<std::string> files;
    const std::string suffix = "_" + std::to_string(BackupId);
    for (const auto& folder : fs::directory_iterator(Site.StoragePath())) {
        const std::string name = folder.path().filename().string();
        if (!folder.is_directory() || !name.ends_with(suffix) || !fs::exists(folder.path() / "storage")) {
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder.path() / "storage")) {
            const std::string file = entry.path().filename().string();
            if (entry.is_regular_file() && file.starts_with("S") && file.ends_with(".part")) {
                files.push_back(entry.path().string());
            }
        }
    }
    return files;
}

std::vector<std::vector<uint8_t>> OneBlock(const std::string& Text)
{
    return {std::vector<uint8_t>(Text.begin(), Text.end())};
}

// One committed backup run of Session putting Path with Text.
void PutInRun(TKsVaultrunSite& Site, int64_t Session, int64_t BackupId, int64_t RootId, const std::string& Path,
              const std::string& Text)
{
    auto connection = Site.Connect();
    TKsUploadClient client(*connection, Session);
    client.StartTransaction(BackupId);
    client.SetCurrentRoot(RootId);
    ASSERT_TRUE(client.PutFile(Path, OneBlock(Text))) << Path;
    client.Commit();
}

class VaultrunTransactions : public ::testing::Test {
protected:
    void SetUp() override
    {
        FSite = std::make_unique<TKsVaultrunSite>();
        ASSERT_TRUE(FSite->Ready());
    }

    // A backup of the site's user with one root and Count small files.
    int64_t BackupWithFiles(const std::string& Name, int Count, int64_t* Root = nullptr)
    {
        const int64_t backup = FSite->CreateBackup(Name);
        const int64_t root = FSite->AddRoot(backup, "/data/" + Name);
        if (Count > 0) {
            FSite->UploadFiles(backup, root, Count);
        }
        if (Root != nullptr) {
            *Root = root;
        }
        return backup;
    }

    std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

TEST_F(VaultrunTransactions, AClearOrADeleteWhoseClientWentAwayIsRolledBackWhenTheSessionGoes)
{
    struct TCase {
        const char* Name;
        TKsTransactionKind Kind;
        int64_t Backup = -1;
        size_t Stored = 0;
    };
    std::vector<TCase> cases = {{"clear", tkReinitialise}, {"delete", tkDelete}};
    for (TCase& test : cases) {
        test.Backup = BackupWithFiles(test.Name, 5);
        test.Stored = StoredFiles(*FSite, test.Backup).size();
        ASSERT_EQ(test.Stored, 5u) << test.Name;
    }
    // Both at once: each session is removed a while after its connection went.
    for (const TCase& test : cases) {
        const int64_t session = OpenSession(*FSite, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
        auto connection = FSite->Connect();
        TKsUploadClient client(*connection, session);
        client.StartTransaction(test.Backup, test.Kind);
        // The client's machine goes away before its commit.
    }
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // The removal writes the operation's record, whether it commits or rolls back.
        ASSERT_TRUE(WaitUntil([&] { return CountOperations(*FSite, test.Backup, test.Kind) > 0; },
                              std::chrono::seconds(240)))
            << FSite->Server().Output();
        EXPECT_EQ(CountBackupRows(*FSite, test.Backup), 1);
        EXPECT_EQ(CountVersions(*FSite, test.Backup), 5);
        EXPECT_EQ(StoredFiles(*FSite, test.Backup).size(), test.Stored);
    }
}

TEST_F(VaultrunTransactions, AClearOrADeleteRolledBackWithThePartialFlagIsNotCarriedOut)
{
    struct TCase {
        const char* Name;
        TKsTransactionKind Kind;
    };
    const std::vector<TCase> cases = {{"clear", tkReinitialise}, {"delete", tkDelete}};
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int64_t backup = BackupWithFiles(std::string("partial-") + test.Name, 3);
        ASSERT_EQ(StoredFiles(*FSite, backup).size(), 3u);
        auto connection = FSite->Connect();
        TKsUploadClient client(*connection, FSite->Session());
        client.StartTransaction(backup, test.Kind);
        client.Rollback(true);
        EXPECT_EQ(CountBackupRows(*FSite, backup), 1);
        EXPECT_EQ(CountVersions(*FSite, backup), 3);
        EXPECT_EQ(StoredFiles(*FSite, backup).size(), 3u);
        // The backup is free again and goes on as it was.
        client.StartTransaction(backup, tkRestore);
        client.Rollback();
    }
}

TEST_F(VaultrunTransactions, AClearThatTheServersDeathInterruptedIsFinishedAtTheNextStart)
{
    int64_t root = -1;
    const int64_t backup = BackupWithFiles("killed", 50, &root);
    ASSERT_EQ(StoredFiles(*FSite, backup).size(), 50u);

    // The clear's commit updates its user's row once the catalog has committed the backup's
    // emptiness and before the storage goes: a row lock held here stops it there.
    TKsDBSettings settings;
    settings.FilePath = FSite->Server().CatalogPath();
    auto holder = std::make_unique<TKsDbDriver>(settings, -1, TKsTempCatalog::ClientLibrary());
    ASSERT_TRUE(holder->ConnectAndStart()) << holder->LastError();
    holder->SetSQL("UPDATE TUSERS SET GRACESTARTDATE=GRACESTARTDATE WHERE ID=:UserID");
    holder->SetParamInt64("UserID", FSite->UserID());
    holder->Execute();

    auto connection = FSite->Connect();
    TKsUploadClient client(*connection, FSite->Session());
    client.StartTransaction(backup, tkReinitialise);
    TKsMessage commit;
    commit.Status.Kind = stQuery;
    commit.Status.Text = "CommitTransaction";
    commit.Status.SessionID = FSite->Session();
    TKsStackBase::WriteMessage(*connection, commit);
    ASSERT_TRUE(WaitUntil([&] { return CountVersions(*FSite, backup) == 0; }, std::chrono::seconds(60)));
    FSite->Server().Kill();
    holder->EndTransactionAndDisconnect(kKsEndRollback);
    holder.reset();
    // The kill came between the catalog's commit and the storage's clear.
    ASSERT_EQ(StoredFiles(*FSite, backup).size(), 50u);

    ASSERT_TRUE(FSite->Server().Start());
    EXPECT_TRUE(StoredFiles(*FSite, backup).empty());
    EXPECT_NE(FSite->Server().Output().find(Format("Finishing the clear of backup #%d", backup)), std::string::npos)
        << FSite->Server().Output();
    // The backup goes on from its cleared state.
    const int64_t session = OpenSession(*FSite, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
    PutInRun(*FSite, session, backup, root, "after.txt", "after the clear");
    EXPECT_EQ(CountVersions(*FSite, backup), 1);
    EXPECT_EQ(StoredFiles(*FSite, backup).size(), 1u);
}

TEST_F(VaultrunTransactions, AClientClockAheadDeletesNothingTheServersClockKeeps)
{
    int64_t root = -1;
    const int64_t backup = BackupWithFiles("ttl", 0, &root);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Backup) { Backup.TTLMinutes = 1440; }));
    PutInRun(*FSite, FSite->Session(), backup, root, "kept.txt", "first content");
    PutInRun(*FSite, FSite->Session(), backup, root, "kept.txt", "second content");
    ASSERT_EQ(CountVersions(*FSite, backup), 2);
    FSite->AddSharingUser("bob", "bob secret 1", backup, true, false, false);

    const int64_t twentyYears = 20 * 365 * kSecondsPerDay;
    struct TCase {
        const char* Name;
        std::string Login;
        std::string Password;
        int64_t Shift;
    };
    const std::vector<TCase> cases = {
        {"a co-user with the backup right alone, 20 years ahead", "bob@corp", "bob secret 1", twentyYears},
        {"the owner's machine resumed 20 years ahead", TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword,
         twentyYears},
        {"the owner's machine a year ahead", TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword,
         365 * kSecondsPerDay},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int64_t session = OpenSession(*FSite, test.Login, test.Password, test.Shift);
        auto connection = FSite->Connect();
        TKsUploadClient client(*connection, session);
        // An empty run: its commit applies the backup's retention.
        client.StartTransaction(backup);
        client.Commit();
        EXPECT_EQ(CountVersions(*FSite, backup), 2);
    }
}

TEST_F(VaultrunTransactions, AVersionDatedAheadDoesNotHideTheNewestFromAListingAsOfNow)
{
    int64_t root = -1;
    const int64_t backup = BackupWithFiles("ahead", 0, &root);
    PutInRun(*FSite, FSite->Session(), backup, root, "news.txt", "old");
    // A clock a day ahead, set right afterwards: the newest version is dated tomorrow.
    const int64_t ahead =
        OpenSession(*FSite, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, kSecondsPerDay);
    const std::string newest = "the newest content";
    PutInRun(*FSite, ahead, backup, root, "news.txt", newest);

    const int64_t session = OpenSession(*FSite, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
    auto connection = FSite->Connect();
    TKsUploadClient client(*connection, session);
    client.StartTransaction(backup, tkRestore);
    client.SetCurrentRoot(root);
    TKsVersionsListParams params;
    params.Date = Now();
    TKsBackupStack::WriteGetRootVersionsRequest(*connection, session, params);
    TKsFileVersionItems versions;
    TKsBackupStack::ReadGetRootVersionsResponse(*connection, versions);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].Size, static_cast<int64_t>(newest.size()));
    // A listing as of a past date still gives what was there then.
    params.Date = Now() - 1.0 / 24;
    TKsBackupStack::WriteGetRootVersionsRequest(*connection, session, params);
    versions.clear();
    TKsBackupStack::ReadGetRootVersionsResponse(*connection, versions);
    EXPECT_TRUE(versions.empty());
}

TEST_F(VaultrunTransactions, ABlockWithAWrongHashIsRefusedInStepWithTheExchange)
{
    int64_t root = -1;
    const int64_t backup = BackupWithFiles("blocks", 0, &root);
    auto connection = FSite->Connect();
    const int64_t session = FSite->Session();
    TKsUploadClient client(*connection, session);
    client.StartTransaction(backup);
    client.SetCurrentRoot(root);

    const std::vector<std::string> blocks = {"first block", "second block", "third block"};
    struct TCase {
        const char* Name;
        size_t Wrong; // the block sent with a wrong hash
    };
    const std::vector<TCase> cases = {{"the first of three", 0}, {"the second of three", 1}, {"the last", 2}};
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsPutFileInfos infos;
        infos.Item.RelativePath = std::string("wrong-") + std::to_string(test.Wrong) + ".txt";
        infos.Item.FileHash = Md5OfBuffer(blocks[0].data(), blocks[0].size());
        infos.Item.Size = 0;
        for (const std::string& block : blocks) {
            infos.Item.Size += static_cast<int64_t>(block.size());
        }
        infos.Item.Modification = Now();
        TKsBackupStack::WritePutFileRequest(*connection, session, 1, 1, infos, -1, false);
        TKsPutFileReply reply;
        TKsBackupStack::ReadPutFileResponse(*connection, reply);
        ASSERT_EQ(reply.PutType, TKsPutType::SendFile);
        TKsBlockStack::WriteFileHeader(*connection, TKsUploadClient::kBlockSize, session);
        // As a client that follows the exchange: each header waits for its go-ahead, and the
        // refusal stands in the place of one.
        int refusal = 0;
        for (size_t i = 0; i < blocks.size() && refusal == 0; ++i) {
            const std::string& block = blocks[i];
            const std::string hash = i == test.Wrong ? std::string(32, '0') : Md5OfBuffer(block.data(), block.size());
            const auto size = static_cast<int32_t>(block.size());
            ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*connection, size, i + 1 == blocks.size(), hash, size));
            try {
                TKsBlockStack::ReadGoAhead(*connection);
            } catch (const EKsProtocolError& E) {
                refusal = E.Code();
                break;
            }
            ASSERT_TRUE(TKsBlockStack::SendBlockData(*connection, block.data(), block.size()));
        }
        if (refusal == 0) {
            try {
                TKsStackBase::ReadNotificationExpecting(*connection, {100});
            } catch (const EKsProtocolError& E) {
                refusal = E.Code();
            }
        }
        EXPECT_EQ(refusal, 552);
        // The next request gets its own answer.
        connection->Write("<Query Echo>\n\r\n\r\n");
        EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*connection, {100}));
    }
}

TEST_F(VaultrunTransactions, APathLongerThanTheCatalogHoldsIsRefusedBeforeTheCatalogAndCountedAsFailed)
{
    int64_t root = -1;
    const int64_t backup = BackupWithFiles("paths", 0, &root);
    auto connection = FSite->Connect();
    TKsUploadClient client(*connection, FSite->Session());
    client.StartTransaction(backup);
    client.SetCurrentRoot(root);
    // A path of the catalog's length fits; one longer is refused with the limit and its length.
    const std::string fits = std::string(501, 'f') + "/x.txt00000";
    ASSERT_EQ(fits.size(), 512u);
    EXPECT_TRUE(client.PutFile(fits, OneBlock("fits")));
    const std::string tooLong = std::string(700, 'l') + "/" + std::string(67, 'y');
    ASSERT_EQ(tooLong.size(), 768u);
    try {
        client.PutFile(tooLong, OneBlock("too long"));
        ADD_FAILURE() << "a path of 768 bytes was taken";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 576);
        EXPECT_NE(std::string(E.what()).find("its path holds 768 bytes, the catalog holds paths of at most 512 bytes"),
                  std::string::npos)
            << E.what();
    }
    client.Commit();
    EXPECT_EQ(CountVersions(*FSite, backup), 1);
    EXPECT_EQ(CatalogCount(*FSite, "SELECT MAX(ERRORSCOUNT) AS N FROM TBACKUPEXECS WHERE BACKUPID=:BackupID", backup),
              1);
    // One line in the log, none of the engine's.
    const std::string output = FSite->Server().Output();
    const std::string line = "refused: its path holds 768 bytes, the catalog holds paths of at most 512 bytes.";
    const size_t first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
    EXPECT_EQ(output.find("string truncation"), std::string::npos) << output;
}

TEST_F(VaultrunTransactions, ANewLinkIsNoRunAndTheDelayCountsFromTheUsersOwnLastRun)
{
    int64_t root = -1;
    const int64_t backup = BackupWithFiles("linked", 0, &root);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Backup) { Backup.Delay = 60; }));
    const TKsConnectionSettings settings = FSite->Settings();
    auto canSchedule = [&](int64_t UserId, int64_t Session) {
        uint8_t possible = 0;
        EXPECT_EQ(ksbCanScheduleBackup(settings, UserId, backup, LocalNowSeconds(), Session, &possible), kSuccess);
        return possible != 0;
    };
    // Linked a moment ago and never run: nothing to wait for.
    EXPECT_TRUE(canSchedule(FSite->UserID(), FSite->Session()));
    PutInRun(*FSite, FSite->Session(), backup, root, "a.txt", "run once");
    EXPECT_FALSE(canSchedule(FSite->UserID(), FSite->Session())) << "the delay of an hour counts from the run";
    // A user the backup is shared with now has run nothing of it.
    const int64_t bob = FSite->AddSharingUser("bob", "bob secret 1", backup, true, true, false);
    const int64_t bobSession = OpenSession(*FSite, "bob@corp", "bob secret 1");
    EXPECT_TRUE(canSchedule(bob, bobSession));
}
