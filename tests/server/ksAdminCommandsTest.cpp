// The administration commands over TCP against the backup server as the programs run it, on a
// catalog of the test's own: backups, roots, validators, filters and programs and the
// browsing of a backup's catalog, each with its main path, its limit and its refusal for
// another user's object; and the packets of a root's file list.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ksAdminCommands.h"
#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBrowseRecords.h"
#include "ksCacheEngine.h"
#include "ksCatalogSeed.h"
#include "ksConnection.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksExceptions.h"
#include "ksMutex.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksServerHost.h"
#include "ksServerStorageManager.h"
#include "ksStackBase.h"
#include "ksTestSite.h"
#include "ksText.h"
#include "ksUtils.h"
#include "ksValidatorRecords.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// The same hash as the test site's users have, for user rows that a test fills in itself, such as
// carol's in the snapshot test.
constexpr const char* kPassHash = kKsTestPassHash;

// Fills a catalog through FSite's driver, closes that driver, starts the server on the catalog and
// logs in alice and root. Each test then writes a query on one of the two connections and reads
// its reply before the next one, because replies carry no key here that would pair them with their
// requests. Alice and Bob own one backup each with one root; a third backup belongs to nobody. Bob
// gets no connection in the set-up, so a test that needs one calls Login.
class TKsAdminCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The users come first because the backups and their associations take the user IDs.
        FAlice = FSite.AddUser("alice");
        FBob = FSite.AddUser("bob");
        FSite.AddUser("root", kKsTestRightsAll | kKsTestRightAdmin);
        TKsServerDbDriver& db = FSite.Db();
        FAliceBackup = AddBackup(db, "Alice's", FAlice);
        FBobBackup = AddBackup(db, "Bob's", FBob);
        // Added without the association row that AddBackup of this fixture writes, so that it is a
        // backup of no user although Bob's ID is passed. Administrators can read it, Alice cannot.
        TKsBackupStruct orphan{};
        CopyToCharArray(orphan.Name, "Nobody's");
        FOrphanBackup = db.AddBackup(orphan, FBob);
        FAliceRoot = AddRootRow(db, FAliceBackup, "C:\\Data");
        FBobRoot = AddRootRow(db, FBobBackup, "D:\\Bob");
        // 101 files in Alice's root, one in Bob's.
        TKsDbFileVersions files(db);
        // One run holds all 101 files, so the backup has 101 files but a single version in its
        // version list.
        const int64_t run = files.AddBackupVersion(Now(), FAliceBackup);
        for (int i = 0; i < 101; ++i) {
            // Each pass overwrites FAliceFile, so it ends as the ID of the last file,
            // Docs\file100.txt. The storage IDs run from 1 to 101; Bob's file takes 500, well
            // clear of them.
            FAliceFile = PutFile(files, Format("Docs\\file%03d.txt", i), run, FAliceRoot, i + 1);
        }
        const int64_t bobRun = files.AddBackupVersion(Now(), FBobBackup);
        FBobFile = PutFile(files, "secret.txt", bobRun, FBobRoot, 500);
        // The set-up's own catalog connection ends before the server opens the same catalog.
        FSite.CloseDb();

        FServer = FSite.StartServer();
        // A fatal failure here ends the set-up and skips the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(FServer->Active());
        FAliceConnection = Login("alice", FAliceSession);
        FRootConnection = Login("root", FRootSession);
    }

    // gtest calls this even after a failed set-up, so the server pointer is tested first;
    // resetting an empty connection pointer does nothing. The clients go before the server is
    // stopped.
    void TearDown() override
    {
        FAliceConnection.reset();
        FRootConnection.reset();
        if (FServer) {
            FServer->SetActive(false);
        }
    }

    static int64_t AddBackup(TKsServerDbDriver& Db, const std::string& Name, int64_t UserId)
    {
        TKsBackupStruct record{};
        CopyToCharArray(record.Name, Name);
        record.StorageOptions = 0x400; // never ran: its folder is made at its first use
        const int64_t id = Db.AddBackup(record, UserId);
        // The association is a row of its own: the driver's AddBackup alone does not make the
        // backup one of the user's.
        Db.AddUserBackupAssociation(true, false, false, false, id, UserId);
        return id;
    }

    static int64_t AddRootRow(TKsServerDbDriver& Db, int64_t BackupId, const std::string& Path)
    {
        TKsRootOfBackupStruct root{};
        root.BackupID = BackupId;
        CopyToCharArray(root.LocalPath, Path);
        root.Recursive = true;
        return Db.AddRoot(root);
    }

    // Adds one version of one file and returns the ID of the file, not that of the version. Hash
    // and size are the same for all files, since the tests tell them apart by path and ID only.
    static int64_t PutFile(TKsDbFileVersions& Files, const std::string& Path, int64_t Run, int64_t RootId,
                           int64_t StorageId)
    {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = Path;
        infos.Item.FileHash = "ABCDEF0123456789ABCDEF0123456789";
        infos.Item.Size = 10;
        infos.Item.StoredSize = 10;
        infos.Item.Modification = Now();
        TKsFileVersionResult result;
        Files.AddFileVersion(true, infos, result, 0, false, StorageId, Run, RootId);
        return result.FileID;
    }

    // Adds the group to the name and opens a new connection with its own session, whose ID goes to
    // SessionId. The same user may be logged in more than once; the transaction test relies on
    // that.
    std::unique_ptr<TKsClientConnection> Login(const std::string& Name, int64_t& SessionId)
    {
        return TestLogin(FServer->BoundPort(), Name + "@corp", SessionId);
    }

    // A query whose properties are the record's encoding.
    template <typename Encode>
    static void SendRecord(TKsConnection& Connection, const std::string& Command, int64_t SessionId, Encode EncodeTo)
    {
        // Only writes the query. The caller must read the reply, with ReadId for an accepted
        // change or ReadErrorReply for a refused one, or the next read on this connection gets the
        // wrong answer.
        TKsMessage message;
        message.Status.Kind = stQuery;
        message.Status.Text = Command;
        message.Status.SessionID = SessionId;
        EncodeTo(message);
        TKsStackBase::WriteMessage(Connection, message);
    }

    // Reads the next reply and takes one ID from it. The fallback is -1, which no check for an ID
    // above 0 accepts.
    static int64_t ReadId(TKsConnection& Connection, const std::string& Key)
    {
        TKsMessage reply;
        TKsStackBase::ReadResponse(Connection, reply);
        return TKsStackBase::GetInt64Property(reply, Key, -1, true);
    }

    // Declared first and therefore destroyed last: the server below runs on this site's catalog.
    TKsTestSite FSite;
    int64_t FAlice = -1;
    int64_t FBob = -1;
    int64_t FAliceBackup = -1;
    int64_t FBobBackup = -1;
    int64_t FOrphanBackup = -1;
    int64_t FAliceRoot = -1;
    int64_t FBobRoot = -1;
    int64_t FAliceFile = -1;
    int64_t FBobFile = -1;
    std::unique_ptr<TKsServerHost> FServer;
    std::unique_ptr<TKsClientConnection> FAliceConnection;
    std::unique_ptr<TKsClientConnection> FRootConnection;
    int64_t FAliceSession = -1;
    int64_t FRootSession = -1;
};

TEST_F(TKsAdminCommandsTest, BackupListsAndInfosFollowTheOwner)
{
    TKsConnection& alice = *FAliceConnection;
    // -1 stands for the session's own user.
    SendQuery(alice, "GetBackupListForUser", FAliceSession, {{"UserID", "-1"}});
    TKsBackupStructs backups;
    TKsGatewayStack::ReadBackupListResponse(alice, backups);
    // The catalog holds three backups, and only Alice's own may be listed.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].ID, FAliceBackup);
    SendQuery(alice, "GetBackupListForUser", FAliceSession, {{"UserID", std::to_string(FBob)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    // The unknown user gives 566 and Bob 568, so a missing user is told apart from a forbidden
    // one.
    SendQuery(alice, "GetBackupListForUser", FAliceSession, {{"UserID", "999999"}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 566);

    // Unknown backup: 566 before the access check; another user's backup: 568.
    SendQuery(alice, "GetBackupInfos", FAliceSession, {{"BackupID", "999999"}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 566);
    SendQuery(alice, "GetBackupInfos", FAliceSession, {{"BackupID", std::to_string(FBobBackup)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    SendQuery(alice, "GetBackupInfos", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsMessage reply;
    TKsStackBase::ReadResponse(alice, reply);
    TKsBackupStruct record{};
    TKsGatewayStack::DecodeBackupStruct(reply, -1, record);
    EXPECT_EQ(CharArrayToString(record.Name), "Alice's");

    SendQuery(alice, "GetBackupInfosExt", FAliceSession,
              {{"BackupID", std::to_string(FAliceBackup)}, {"UserID", "-1"}});
    TKsBackupExStruct ext{};
    TKsGatewayStack::ReadGetBackupInfosExtResponse(alice, ext);
    // No transaction is open here; the transaction test below asks the same while one is, and gets
    // InUse set.
    EXPECT_FALSE(ext.InUse);
    EXPECT_TRUE(ext.CanBackup);

    SendQuery(alice, "GetBackupVersionsList", FAliceSession, {{"BackupID", std::to_string(FBobBackup)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    SendQuery(alice, "GetBackupVersionsList", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsBackupVersionStructs versions;
    TKsGatewayStack::ReadGetBackupVersionsListResponse(alice, versions);
    EXPECT_EQ(versions.size(), 1u);

    // The full lists are for administrators (the command layer refuses the others).
    SendQuery(alice, "GetBackupList", FAliceSession);
    // Code 502 also answers a request that cannot be decoded, as further down, so the text has to
    // show that the missing admin right was the cause.
    const TKsErrorReply refused = ReadErrorReply(alice);
    EXPECT_EQ(refused.Code, 502);
    EXPECT_NE(refused.Text.find("Admin rights are needed to execute this command."), std::string::npos);
    SendQuery(*FRootConnection, "GetBackupList", FRootSession);
    TKsGatewayStack::ReadBackupListResponse(*FRootConnection, backups);
    // Alice's, Bob's and Nobody's. The list still held Alice's one entry from before, so the count
    // also shows that reading a response replaces the old content.
    EXPECT_EQ(backups.size(), 3u);
    // An administrator passes the access check also for a backup of no user.
    SendQuery(*FRootConnection, "GetBackupInfos", FRootSession, {{"BackupID", std::to_string(FOrphanBackup)}});
    TKsStackBase::ReadResponse(*FRootConnection, reply);
    TKsGatewayStack::DecodeBackupStruct(reply, -1, record);
    EXPECT_EQ(CharArrayToString(record.Name), "Nobody's");
    SendQuery(alice, "GetBackupInfos", FAliceSession, {{"BackupID", std::to_string(FOrphanBackup)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    SendQuery(*FRootConnection, "GetRootsList", FRootSession);
    TKsRootsOfBackupStructs roots;
    TKsGatewayStack::ReadRootListResponse(*FRootConnection, roots);
    // The two roots of the set-up, one in Alice's backup and one in Bob's; the third backup has
    // none.
    EXPECT_EQ(roots.size(), 2u);

    // Flags: set and read back; another user's backup is refused.
    SendQuery(alice, "SetBackupFlags", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}, {"NewFlags", "5"}});
    ReadOk(alice);
    SendQuery(alice, "GetBackupFlags", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    EXPECT_EQ(ReadId(alice, "CurrentFlags"), 5);
    SendQuery(alice, "SetBackupFlags", FAliceSession, {{"BackupID", std::to_string(FBobBackup)}, {"NewFlags", "1"}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);

    // A request missing its key is refused at once with the reader's text, and the session
    // goes on.
    SendQuery(alice, "GetBackupInfos", FAliceSession);
    const TKsErrorReply undecoded = ReadErrorReply(alice);
    EXPECT_EQ(undecoded.Code, 502);
    EXPECT_EQ(undecoded.Text, "Error while decoding the command: The requested property (\"BackupID\") does not exists.");
    SendQuery(alice, "GetBackupFlags", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    // Still 5: neither the refused change of Bob's flags nor the undecodable request touched
    // Alice's value, and requests and replies are still in step.
    EXPECT_EQ(ReadId(alice, "CurrentFlags"), 5);
}

TEST_F(TKsAdminCommandsTest, RootsAreLimitedAndChangedOnlyInTheirOwnBackup)
{
    TKsConnection& alice = *FAliceConnection;
    // An Id of -1 adds a root; any other Id changes that root. The backup is passed separately so
    // that a request can name a backup the root does not belong to.
    auto updateRoot = [&](int64_t Id, int64_t BackupId, const std::string& Path) {
        TKsRootOfBackupStruct root{};
        root.ID = Id;
        root.BackupID = BackupId;
        CopyToCharArray(root.LocalPath, Path);
        SendRecord(alice, "UpdateRoot", FAliceSession,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeRootOfBackupStruct(root, M, -1); });
    };
    // The backup has one root: 254 more fit, the 256th is refused.
    for (int i = 2; i <= 255; ++i) {
        updateRoot(-1, FAliceBackup, Format("C:\\Root%03d", i));
        // A fatal check, because the limit tested after the loop means nothing unless every one of
        // these roots was added.
        ASSERT_GT(ReadId(alice, "RootID"), 0) << i;
    }
    updateRoot(-1, FAliceBackup, "C:\\Root256");
    EXPECT_EQ(ReadErrorReply(alice).Code, 578);

    // A change keeps the root in its backup; naming another backup, or changing another
    // user's root while naming one's own backup, is refused.
    updateRoot(FAliceRoot, FAliceBackup, "C:\\Renamed");
    // The backup is at its limit of 255 roots here, so this also shows that changing an existing
    // root is not refused as one too many. The reply repeats the ID of the changed root.
    EXPECT_EQ(ReadId(alice, "RootID"), FAliceRoot);
    updateRoot(FBobRoot, FAliceBackup, "C:\\Stolen");
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    updateRoot(FBobRoot, FBobBackup, "C:\\Stolen");
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    // A new root has no stored backup to compare with, so the backup named in the request alone
    // decides.
    updateRoot(-1, FBobBackup, "C:\\Planted");
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);

    SendQuery(alice, "GetBackupRootInfos", FAliceSession, {{"RootID", std::to_string(FAliceRoot)}});
    TKsMessage reply;
    TKsStackBase::ReadResponse(alice, reply);
    TKsRootOfBackupStruct root{};
    TKsGatewayStack::DecodeRootOfBackupStruct(reply, -1, root);
    EXPECT_EQ(CharArrayToString(root.LocalPath), "C:\\Renamed");
    EXPECT_EQ(+root.BackupID, FAliceBackup);
    SendQuery(alice, "GetBackupRootInfos", FAliceSession, {{"RootID", std::to_string(FBobRoot)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);

    SendQuery(alice, "GetRootsListForBackup", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsRootsOfBackupStructs roots;
    TKsGatewayStack::ReadRootListResponse(alice, roots);
    // The set-up's root and the 254 added ones. The refused 256th would make it 256, and so would
    // Bob's root if it had been moved here.
    EXPECT_EQ(roots.size(), 255u);
}

TEST_F(TKsAdminCommandsTest, ValidatorsFiltersAndProgramsStayWithinTheUsersBackups)
{
    TKsConnection& alice = *FAliceConnection;
    // BackupId and RootId say what the validator is bound to, with -1 for none; an Id of -1 adds a
    // validator. The checks that follow go through the combinations.
    auto updateValidator = [&](int64_t Id, int64_t BackupId, int64_t RootId) {
        TKsValidatorStruct validator{};
        validator.ID = Id;
        validator.BackupID = BackupId;
        validator.RootID = RootId;
        CopyToCharArray(validator.AlgoName, "mask");
        SendRecord(alice, "UpdateValidator", FAliceSession,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorStruct(validator, M, -1); });
    };
    // Bound to neither a backup nor a root, which has a refusal code of its own, 576.
    updateValidator(-1, -1, -1);
    EXPECT_EQ(ReadErrorReply(alice).Code, 576);
    updateValidator(-1, FBobBackup, -1);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    // Bound to one's own backup and another user's root: the root's backup decides too.
    updateValidator(-1, FAliceBackup, FBobRoot);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    updateValidator(-1, -1, 999999);
    EXPECT_EQ(ReadErrorReply(alice).Code, 566);
    // A validator of the root counts for the backup, but is never refused for the count.
    updateValidator(-1, -1, FAliceRoot);
    // Kept for later: a filter is moved to this validator, and its deletion is tried with and
    // without that filter.
    const int64_t rootValidator = ReadId(alice, "ValidatorID");
    ASSERT_GT(rootValidator, 0);
    int64_t validator = -1;
    // The root's validator is number 1, so these 127 bring the backup to 128. The last one's ID
    // stays in validator for the move and the filters below.
    for (int i = 2; i <= 128; ++i) {
        updateValidator(-1, FAliceBackup, -1);
        validator = ReadId(alice, "ValidatorID");
        ASSERT_GT(validator, 0) << i;
    }
    updateValidator(-1, FAliceBackup, -1);
    EXPECT_EQ(ReadErrorReply(alice).Code, 578);
    // With 128 already there, the same request that was refused for the backup is accepted for its
    // root. That makes 129.
    updateValidator(-1, -1, FAliceRoot);
    EXPECT_GT(ReadId(alice, "ValidatorID"), 0);
    // Moving a validator to another user's backup is refused.
    updateValidator(validator, FBobBackup, -1);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);

    auto updateFilter = [&](int64_t Id, int64_t ValidatorId) {
        TKsValidatorFilterStruct filter{};
        filter.ID = Id;
        filter.ValidatorID = ValidatorId;
        CopyToCharArray(filter.FilterString, "*.tmp");
        SendRecord(alice, "UpdateFilter", FAliceSession,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorFilterStruct(filter, M, -1); });
    };
    int64_t filter = -1;
    for (int i = 1; i <= 128; ++i) {
        // The limit of 128 filters is reached on one validator, the last one added.
        updateFilter(-1, validator);
        filter = ReadId(alice, "FilterID");
        ASSERT_GT(filter, 0) << i;
    }
    updateFilter(-1, validator);
    EXPECT_EQ(ReadErrorReply(alice).Code, 578);
    // Moves the last filter by sending its own ID with another validator. The full validator drops
    // to 127 filters and the root's validator gets its only one.
    updateFilter(filter, rootValidator);
    EXPECT_EQ(ReadId(alice, "FilterID"), filter);
    SendQuery(alice, "GetValidatorsFiltersList", FAliceSession, {{"ValidatorID", std::to_string(rootValidator)}});
    TKsValidatorFilterStructs filters;
    TKsGatewayStack::ReadGetValidatorsFiltersListResponse(alice, filters);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(+filters[0].ID, filter);

    // A validator with filters cannot go; its last filter removed, it can.
    SendQuery(alice, "DeleteValidator", FAliceSession, {{"ValidatorID", std::to_string(rootValidator)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 569);
    SendQuery(alice, "DeleteValidatorFilter", FAliceSession, {{"FilterID", std::to_string(filter)}});
    ReadOk(alice);
    SendQuery(alice, "DeleteValidator", FAliceSession, {{"ValidatorID", std::to_string(rootValidator)}});
    ReadOk(alice);
    SendQuery(alice, "GetValidatorsList", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsValidatorStructs validators;
    TKsGatewayStack::ReadGetValidatorsListResponse(alice, validators);
    // 128 validators up to the limit, one more through the root and one deleted: 128 + 1 - 1 =
    // 128. The refused ones left no row.
    EXPECT_EQ(validators.size(), 128u);
    SendQuery(alice, "GetValidatorsList", FAliceSession, {{"BackupID", std::to_string(FBobBackup)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);

    auto updateProgram = [&](int64_t Id, int64_t BackupId) {
        TKsBackupProgramStruct program{};
        program.ID = Id;
        program.BackupID = BackupId;
        CopyToCharArray(program.PathName, "/usr/bin/true");
        SendRecord(alice, "UpdateBackupProgram", FAliceSession,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeBackupProgramStruct(program, M, -1); });
    };
    int64_t program = -1;
    // These programs start from none, so 64 fit and the 65th is refused.
    for (int i = 1; i <= 64; ++i) {
        updateProgram(-1, FAliceBackup);
        program = ReadId(alice, "ID");
        ASSERT_GT(program, 0) << i;
    }
    updateProgram(-1, FAliceBackup);
    EXPECT_EQ(ReadErrorReply(alice).Code, 578);
    updateProgram(-1, FBobBackup);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);

    // Bob's program can neither be changed by Alice (whatever backup she names) nor deleted.
    updateProgram(-1, FBobBackup);
    int64_t bob = -1;
    auto bobConnection = Login("bob", bob);
    TKsBackupProgramStruct bobProgram{};
    bobProgram.ID = -1;
    bobProgram.BackupID = FBobBackup;
    CopyToCharArray(bobProgram.PathName, "/usr/bin/backup-prep");
    SendRecord(*bobConnection, "UpdateBackupProgram", bob,
               [&](TKsMessage& M) { TKsGatewayStack::EncodeBackupProgramStruct(bobProgram, M, -1); });
    const int64_t bobProgramId = ReadId(*bobConnection, "ID");
    // Answers Alice's attempt to add a program to Bob's backup, sent before he logged in. It has
    // to be read before her next request, or the replies below would be off by one.
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    // Names Alice's own backup with the ID of Bob's program, so a check of the named backup alone
    // would let it through.
    updateProgram(bobProgramId, FAliceBackup);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    SendQuery(alice, "DeleteBackupProgram", FAliceSession, {{"ProgramID", std::to_string(bobProgramId)}});
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    SendQuery(*bobConnection, "GetBackupProgramsList", bob, {{"BackupID", std::to_string(FBobBackup)}});
    TKsBackupProgramStructs programs;
    TKsGatewayStack::ReadGetBackupProgramsListResponse(*bobConnection, programs);
    // Bob's list still has just his program with its old path, so none of Alice's three requests
    // had an effect.
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(CharArrayToString(programs[0].PathName), "/usr/bin/backup-prep");

    SendQuery(alice, "DeleteBackupProgram", FAliceSession, {{"ProgramID", std::to_string(program)}});
    ReadOk(alice);
    SendQuery(alice, "GetBackupProgramsList", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsGatewayStack::ReadGetBackupProgramsListResponse(alice, programs);
    // 64 less the deleted one. The list held Bob's program before, which reading the response
    // replaces.
    EXPECT_EQ(programs.size(), 63u);
}

TEST_F(TKsAdminCommandsTest, ARootFileListOf101FilesComesAsPacketsOf100And1)
{
    TKsConnection& alice = *FAliceConnection;
    TKsRootFileListRequest request;
    request.RootID = FAliceRoot;
    TKsGatewayStack::WriteGetRootFileListRequest(alice, FAliceSession, request);
    // The packets are read one by one here because the gateway's reader would hide where the list
    // is split.
    TKsMessage first;
    TKsStackBase::ReadResponse(alice, first);
    EXPECT_EQ(TKsStackBase::GetInt64Property(first, "PacketCount", -1, true), 100);
    // The fallback is the opposite of what is expected, here and for the second packet, so a
    // missing LastPacket cannot pass for a right one.
    EXPECT_FALSE(TKsStackBase::GetBoolProperty(first, "LastPacket", true, true));
    TKsMessage second;
    TKsStackBase::ReadResponse(alice, second);
    EXPECT_EQ(TKsStackBase::GetInt64Property(second, "PacketCount", -1, true), 1);
    EXPECT_TRUE(TKsStackBase::GetBoolProperty(second, "LastPacket", false, true));

    // The whole list, as the gateway reads it; another user's root is refused.
    TKsGatewayStack::WriteGetRootFileListRequest(alice, FAliceSession, request);
    TKsBackupFileStructs files;
    TKsGatewayStack::ReadGetRootFileListResponse(alice, files);
    // One call of the reader collects both packets, 100 + 1 files.
    EXPECT_EQ(files.size(), 101u);
    request.RootID = FBobRoot;
    TKsGatewayStack::WriteGetRootFileListRequest(alice, FAliceSession, request);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    request.RootID = 999999;
    TKsGatewayStack::WriteGetRootFileListRequest(alice, FAliceSession, request);
    EXPECT_EQ(ReadErrorReply(alice).Code, 566);
}

TEST_F(TKsAdminCommandsTest, FilesVersionsAndSearchOnlyInTheUsersBackups)
{
    TKsConnection& alice = *FAliceConnection;
    TKsGatewayStack::WriteGetFileVersionsRequest(alice, FAliceSession, FAliceFile);
    TKsBackupVersionItemStructs versions;
    TKsGatewayStack::ReadGetFileVersionsResponse(alice, versions);
    // Each path was stored once, hence one version. The check is fatal because versions[0] is used
    // further down.
    ASSERT_EQ(versions.size(), 1u);
    TKsGatewayStack::WriteGetFileVersionsRequest(alice, FAliceSession, FBobFile);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    TKsGatewayStack::WriteGetFileVersionsRequest(alice, FAliceSession, 999999);
    EXPECT_EQ(ReadErrorReply(alice).Code, 566);

    TKsGatewayStack::WriteGetFileInfosRequest(alice, FAliceSession, FAliceFile);
    TKsBackupFileStruct file{};
    TKsGatewayStack::ReadGetFileInfosResponse(alice, file);
    EXPECT_EQ(+file.FileID, FAliceFile);
    TKsGatewayStack::WriteGetFileInfosRequest(alice, FAliceSession, FBobFile);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);

    TKsGatewayStack::WriteGetVersionInfosRequest(alice, FAliceSession, versions[0].VersionID);
    TKsBackupVersionItemStruct version{};
    TKsGatewayStack::ReadGetVersionInfosResponse(alice, version);
    EXPECT_EQ(+version.VersionID, +versions[0].VersionID);

    TKsSearchRequest search;
    // The paths run from file000 to file100, so this matches just the last one.
    search.QueryString = "file100";
    search.SearchWhat = 0x1;
    search.BackupID = -1;
    TKsGatewayStack::WriteSearchForObjectRequest(alice, FAliceSession, search);
    TKsSearchResults results;
    TKsGatewayStack::ReadSearchForObjectResponse(alice, results);
    EXPECT_EQ(results.size(), 1u);
    // The value -2 is refused to Alice with 510, while the administrator's search with it, at the
    // end, finds a file in Bob's backup.
    search.BackupID = -2;
    TKsGatewayStack::WriteSearchForObjectRequest(alice, FAliceSession, search);
    EXPECT_EQ(ReadErrorReply(alice).Code, 510);
    search.BackupID = FBobBackup;
    TKsGatewayStack::WriteSearchForObjectRequest(alice, FAliceSession, search);
    EXPECT_EQ(ReadErrorReply(alice).Code, 568);
    search.BackupID = -2;
    search.QueryString = "secret";
    TKsGatewayStack::WriteSearchForObjectRequest(*FRootConnection, FRootSession, search);
    TKsGatewayStack::ReadSearchForObjectResponse(*FRootConnection, results);
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(TKsAdminCommandsTest, ChangesWaitForNoTransactionButAreRefusedBesideOne)
{
    int64_t other = -1;
    // A second session of Alice's holds the transaction, so the refusals below come from the open
    // transaction and not from her rights.
    auto client = Login("alice", other);
    TKsTransactionRequest request;
    request.BackupID = FAliceBackup;
    request.Kind = tkBackup;
    request.ClientPlatform = 1;
    TKsBackupStack::WriteStartTransactionRequest(*client, other, request);
    bool cleared = false;
    uint8_t platform = 0;
    std::string greetings;
    // Once this reply is read the transaction is open, so the requests on the other connection
    // cannot overtake its start.
    TKsBackupStack::ReadStartTransactionResponse(*client, cleared, platform, greetings);

    TKsConnection& alice = *FAliceConnection;
    SendQuery(alice, "GetBackupInfosExt", FAliceSession,
              {{"BackupID", std::to_string(FAliceBackup)}, {"UserID", "-1"}});
    TKsBackupExStruct ext{};
    TKsGatewayStack::ReadGetBackupInfosExtResponse(alice, ext);
    EXPECT_TRUE(ext.InUse);
    SendQuery(alice, "SetBackupFlags", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}, {"NewFlags", "7"}});
    const TKsErrorReply busy = ReadErrorReply(alice);
    EXPECT_EQ(busy.Code, 500);
    EXPECT_EQ(busy.Text, "Backup currently in use.");
    // Validators do not wait for transactions.
    TKsValidatorStruct validator{};
    validator.ID = -1;
    validator.BackupID = FAliceBackup;
    validator.RootID = -1;
    SendRecord(alice, "UpdateValidator", FAliceSession,
               [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorStruct(validator, M, -1); });
    EXPECT_GT(ReadId(alice, "ValidatorID"), 0);

    SendQuery(*client, "RollbackTransaction", other, {{"TryCommitPartial", "0"}});
    // Waiting for this reply puts the end of the transaction before the next request, which
    // travels on another connection.
    ReadOk(*client);
    // The same request that was refused as busy now passes, so the transaction was all that stood
    // in its way.
    SendQuery(alice, "SetBackupFlags", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}, {"NewFlags", "7"}});
    ReadOk(alice);
}

TEST_F(TKsAdminCommandsTest, TheStorageBracketOpensTheBackupFolderAndAlwaysClosesIt)
{
    // The test opens its own catalog connection beside the server's, because the bracket is called
    // directly and not through a command.
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
    ASSERT_TRUE(db.ConnectAndStart()) << db.LastError();
    TKsBackupStruct record{};
    db.GetBackupInfo(record, FBobBackup);
    std::string folder;
    {
        TKsAdminStorage storage(*FServer, db, record, Now());
        EXPECT_TRUE(storage.Storage().IsBackupOpen());
        // Copied out because the path is checked after the bracket and its storage are gone.
        folder = storage.Storage().BackupDirectory();
        storage.CommitWithExport(false);
        storage.Close();
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    // Work that fails leaves the storage closed: the backup opens again at once.
    try {
        TKsAdminStorage storage(*FServer, db, record, Now());
        // Leaves the scope without a call of Close, so the destructor has to release the backup
        // while the exception passes.
        throw EKsException("work failed");
    } catch (const EKsException& E) {
        EXPECT_STREQ(E.what(), "work failed");
    }
    // Would not open if the failed bracket above had kept the backup open.
    TKsAdminStorage again(*FServer, db, record, Now());
    again.Close();
    // An account that is not there: 538, nothing left open.
    TKsStorageAccountStruct account{};
    CopyToCharArray(account.Name, "gone");
    CopyToCharArray(account.Path, FSite.File("no/such/folder"));
    // Only the record in memory points to the new account; the backup's row in the catalog stays
    // as it was.
    record.AccountID = db.AddAccount(account);
    record.StorageOptions = 0;
    try {
        // The constructor itself must throw, so the next line is reached only if the missing
        // folder was accepted.
        TKsAdminStorage missing(*FServer, db, record, Now());
        ADD_FAILURE() << "a missing account opened";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 538);
    }
    db.EndTransactionAndDisconnect(1);
}

TEST_F(TKsAdminCommandsTest, ServerWideCatalogWorkReadsAFreshSnapshot)
{
    TKsCacheEngine cache;
    TKsServerDbDriver server(cache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
    ASSERT_TRUE(server.ConnectAndStart()) << server.LastError();
    TKsRecursiveMutex lock;
    {
        TKsServerDbWork work(lock, server);
        // An ID no user has. The query makes this connection read the catalog once before carol is
        // added, so a snapshot kept from here would not contain her.
        EXPECT_FALSE(server.UserExists(FAlice + 1000));
    }
    // Another connection commits a user meanwhile.
    TKsCacheEngine otherCache;
    TKsServerDbDriver other(otherCache, TKsTempCatalog::ClientLibrary(), -1, FSite.Catalog().Settings());
    ASSERT_TRUE(other.ConnectAndStart());
    TKsUserStruct user{};
    CopyToCharArray(user.UserName, "carol");
    CopyToCharArray(user.PasswordHash, kPassHash);
    // Carol takes her group from Alice's row, since the fixture does not keep the group's ID.
    const int64_t carol = [&] {
        TKsUserStruct alice{};
        other.ReadUser(alice, FAlice);
        user.GroupID = alice.GroupID;
        return other.AddUser(user);
    }();
    // The other connection must be finished before the next bracket begins, as only committed rows
    // can show up in a new snapshot.
    other.EndTransactionAndDisconnect(0);
    std::atomic<bool> taken{false};
    // Declared outside the bracket so that it can be joined after it. A join inside would never
    // return: the thread waits for the lock the bracket holds.
    std::thread waiter;
    {
        TKsServerDbWork work(lock, server);
        // Found on the same connection that read before the commit, so each bracket starts from
        // the current state of the catalog.
        EXPECT_TRUE(server.UserExists(carol));
        // The bracket holds the lock: another thread waits for it until the bracket ends.
        waiter = std::thread([&] {
            // It takes a second thread to see that the lock is held, since a recursive mutex lets
            // its own thread in again.
            TKsRecursiveLock held(lock);
            taken = true;
        });
        // Gives the thread time to reach the lock. If it starts late, taken is still false and the
        // check holds as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(taken.load());
    }
    // The bracket has ended, so the thread now gets the lock and sets the flag. The join after it
    // is required: destroying a std::thread that is still joinable ends the program.
    EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
    waiter.join();
    server.EndTransactionAndDisconnect(1);
}

} // namespace
