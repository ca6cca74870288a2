/*
 * Checks the administration requests and replies on a connected socket pair, the client writing
 * requests and the server writing replies. Three kinds of test complement each other: literal
 * bytes fix the format, round trips show that writer and reader agree, and hand-made blocks show
 * what a reader does with missing, overlong or out-of-range values. Most tests send many messages
 * over one pair, so a reader that leaves bytes behind or takes too many upsets the message after
 * it. The last test covers the transfers that send a size line and then raw content.
 */
#include "ksAdminRecords.h"

#include <gtest/gtest.h>

#include "ksRecordFamilyTest.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

using namespace ks_record_family_test;

namespace {

// Fills each field with a value of its own, so that two swapped fields would show. The sizes need
// more than 32 bits, and only the ID varies between accounts.
TKsStorageAccountStruct MakeAccount(int64_t AccountID)
{
    TKsStorageAccountStruct account{};
    account.AccountID = AccountID;
    CopyToCharArray(account.Name, "Main storage");
    CopyToCharArray(account.Path, "local://path=/srv/vault/storage");
    CopyToCharArray(account.DisplayLocation, "/srv/vault/storage");
    account.StorageSize = int64_t{500} << 30;
    account.FreeSpace = int64_t{120} << 30;
    account.TotalSize = int64_t{1} << 40;
    return account;
}

// Compares field by field rather than as raw memory, so bytes behind the end of a text do not
// count. EXPECT rather than ASSERT lets one run report each field that differs.
void ExpectSameAccount(const TKsStorageAccountStruct& A, const TKsStorageAccountStruct& B)
{
    EXPECT_EQ(+A.AccountID, +B.AccountID);
    EXPECT_STREQ(A.Name, B.Name);
    EXPECT_STREQ(A.Path, B.Path);
    EXPECT_STREQ(A.DisplayLocation, B.DisplayLocation);
    EXPECT_EQ(+A.StorageSize, +B.StorageSize);
    EXPECT_EQ(+A.FreeSpace, +B.FreeSpace);
    EXPECT_EQ(+A.TotalSize, +B.TotalSize);
}

} // namespace

// Fixes the reply's exact bytes, which a round trip cannot do: a change made alike in writer and
// reader would pass there and still break a peer that uses the present format.
TEST(AdminRecordsTest, AccountInfosReplyBytes)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsAdminStack::WriteGetAccountInfosResponse(*pair.Server, MakeAccount(3));
    // Name holds a blank and is quoted; the paths hold none and are written bare. The sizes are
    // 500, 120 and 1024 times 2^30, so 500 gives 536870912000. An empty line made of CR LF pairs
    // ends the block.
    const std::string expected = "<Response>\nAccountID:3\nName:\"Main storage\"\n"
                                 "Path:local://path=/srv/vault/storage\nDisplayLocation:/srv/vault/storage\n"
                                 "StorageSize:536870912000\nFreeSpace:128849018880\nTotalSize:1099511627776\n"
                                 "\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}

// Sends the replies one after another over the same pair, each read before the next is written, so
// the order of the write and read calls has to stay matched.
TEST(AdminRecordsTest, RepliesRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();

    TKsAdminStack::WriteGetAccountInfosResponse(*pair.Server, MakeAccount(1));
    TKsStorageAccountStruct account{};
    TKsAdminStack::ReadGetAccountInfosResponse(*pair.Client, account);
    ExpectSameAccount(account, MakeAccount(1));

    // The list carries a count and indexed keys. An ID of -1 must pass like the others, and the
    // order of the accounts must be kept.
    const TKsStorageAccountStructs accounts = {MakeAccount(1), MakeAccount(2), MakeAccount(-1)};
    TKsAdminStack::WriteGetAccountsListResponse(*pair.Server, accounts);
    TKsStorageAccountStructs accountsRead;
    TKsAdminStack::ReadGetAccountsListResponse(*pair.Client, accountsRead);
    ASSERT_EQ(accountsRead.size(), 3u);
    for (size_t i = 0; i < accounts.size(); ++i) {
        ExpectSameAccount(accountsRead[i], accounts[i]);
    }

    TKsAdminStack::WriteUpdateStorageAccountResponse(*pair.Server, 17);
    EXPECT_EQ(TKsAdminStack::ReadUpdateStorageAccountResponse(*pair.Client), 17);

    // The TotalSize of 3 * 2^40 would be lost in a 32-bit field; the four values differ so that
    // exchanged fields are noticed.
    const TKsAccountStatsStruct stats{10, 20, int64_t{3} << 40, 12345};
    TKsAdminStack::WriteGetAccountStatsResponse(*pair.Server, stats);
    TKsAccountStatsStruct statsRead{};
    TKsAdminStack::ReadGetAccountStatsResponse(*pair.Client, statsRead);
    EXPECT_EQ(statsRead.CountFiles, 10);
    EXPECT_EQ(statsRead.CountVersions, 20);
    EXPECT_EQ(statsRead.TotalSize, int64_t{3} << 40);
    EXPECT_EQ(statsRead.StoredSize, 12345);

    // 4000000000 is beyond a signed 32-bit number, so ConnectedUsers has to be handled as unsigned
    // on both sides. TotalVirtual is 2^47, written out below as 140737488355328.
    const TKsServerStatsStruct server{4000000000u, 7, 55, int64_t{16} << 30, int64_t{8} << 30, int64_t{1} << 47, 42};
    TKsAdminStack::WriteGetServerStatsResponse(*pair.Server, server);
    const std::string expected = "<Response>\nConnectedUsers:4000000000\nOpenedSessions:7\nMemoryLoad:55\n"
                                 "TotalPhys:17179869184\nAvailPhys:8589934592\nTotalVirtual:140737488355328\n"
                                 "AvailVirtual:42\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
    // Written a second time because ReadRaw has taken the first reply off the socket.
    TKsAdminStack::WriteGetServerStatsResponse(*pair.Server, server);
    TKsServerStatsStruct serverRead{};
    TKsAdminStack::ReadGetServerStatsResponse(*pair.Client, serverRead);
    EXPECT_EQ(serverRead.ConnectedUsers, 4000000000u);
    EXPECT_EQ(serverRead.OpenedSessions, 7u);
    EXPECT_EQ(serverRead.MemoryLoad, 55);
    EXPECT_EQ(serverRead.TotalPhys, int64_t{16} << 30);
    EXPECT_EQ(serverRead.AvailPhys, int64_t{8} << 30);
    EXPECT_EQ(serverRead.TotalVirtual, int64_t{1} << 47);
    EXPECT_EQ(serverRead.AvailVirtual, 42);

    for (const int32_t state : {0, 1, 2, 4}) {
        TKsAdminStack::WriteGetServerStateResponse(*pair.Server, state);
        EXPECT_EQ(TKsAdminStack::ReadGetServerStateResponse(*pair.Client), state);
    }

    // A new backup's ID is 64 bits wide: 2^41 would read as 0 if it were cut to 32 bits.
    TKsAdminStack::WriteImportBackupResponse(*pair.Server, int64_t{1} << 41);
    EXPECT_EQ(TKsAdminStack::ReadImportBackupResponse(*pair.Client), int64_t{1} << 41);

    // Encoders: the account under an index, the statistics without.
    TKsMessage message;
    // Both records have a TotalSize, 2^40 in the account and 3 * 2^40 in the statistics. The index
    // 4 on the account's keys keeps the two apart in one message.
    TKsAdminStack::EncodeStorageAccountStruct(MakeAccount(8), message, 4);
    TKsAdminStack::EncodeAccountStats(stats, message);
    TKsStackBase::WriteResponse(*pair.Server, message);
    const TKsMessage read = ReadResponseMessage(*pair.Client);
    // Decoding has to use the index given when encoding. The target still holds account 1, so
    // finding account 8 shows that its fields were overwritten.
    TKsAdminStack::DecodeStorageAccountStruct(read, 4, account);
    ExpectSameAccount(account, MakeAccount(8));
    TKsAdminStack::DecodeAccountStats(read, statsRead);
    EXPECT_EQ(statsRead.StoredSize, 12345);
}

// Runs each request from the client's writer to the server's reader and checks the command name,
// the session and the values.
TEST(AdminRecordsTest, RequestsRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    // Command is the name expected on the query line. Write is called with the client's end of the
    // pair and ReadAndCheck with the server's, after the query line has been read.
    struct Case {
        std::string Command;
        std::function<void(TKsConnection&)> Write;
        std::function<void(TKsConnection&)> ReadAndCheck;
    };
    // Each writer is given session 42, which the loop checks once for all cases. Requests without
    // values still have a reader, because their empty block has to be taken off the connection
    // too.
    const Case cases[] = {
        {"ChangeServerState", [](TKsConnection& c) { TKsAdminStack::WriteChangeServerStateRequest(c, 42, 3); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadChangeServerStateRequest(c), 3); }},
        {"GetServerState", [](TKsConnection& c) { TKsAdminStack::WriteGetServerStateRequest(c, 42); },
         [](TKsConnection& c) { TKsAdminStack::ReadGetServerStateRequest(c); }},
        {"CancelDisabling", [](TKsConnection& c) { TKsAdminStack::WriteCancelDisablingRequest(c, 42); },
         [](TKsConnection& c) { TKsAdminStack::ReadCancelDisablingRequest(c); }},
        {"GetServerStats", [](TKsConnection& c) { TKsAdminStack::WriteGetServerStatsRequest(c, 42); },
         [](TKsConnection& c) { TKsAdminStack::ReadGetServerStatsRequest(c); }},
        {"GetAccountsList", [](TKsConnection& c) { TKsAdminStack::WriteGetAccountsListRequest(c, 42); },
         [](TKsConnection& c) { TKsAdminStack::ReadGetAccountsListRequest(c); }},
        {"GetAccountInfos", [](TKsConnection& c) { TKsAdminStack::WriteGetAccountInfosRequest(c, 42, 5); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadGetAccountInfosRequest(c), 5); }},
        {"UpdateStorageAccount",
         [](TKsConnection& c) { TKsAdminStack::WriteUpdateStorageAccountRequest(c, 42, MakeAccount(-1)); },
         [](TKsConnection& c) {
             TKsStorageAccountStruct r{};
             TKsAdminStack::ReadUpdateStorageAccountRequest(c, r);
             ExpectSameAccount(r, MakeAccount(-1));
         }},
        {"DeleteAccount", [](TKsConnection& c) { TKsAdminStack::WriteDeleteAccountRequest(c, 42, 6); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadDeleteAccountRequest(c), 6); }},
        {"GetAccountStats", [](TKsConnection& c) { TKsAdminStack::WriteGetAccountStatsRequest(c, 42, 7); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadGetAccountStatsRequest(c), 7); }},
        {"ReadServerLog", [](TKsConnection& c) { TKsAdminStack::WriteReadServerLogRequest(c, 42, 2); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadReadServerLogRequest(c), 2); }},
        {"ClearServerLog", [](TKsConnection& c) { TKsAdminStack::WriteClearServerLogRequest(c, 42, 255); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadClearServerLogRequest(c), 255); }},
        {"RegisterObserver",
         [](TKsConnection& c) {
             // The port is carried as an unsigned 32-bit number, so a value above 2147483647 must
             // come back unchanged.
             TKsAdminStack::WriteRegisterObserverRequest(c, 42, {"monitor.local", 4000000000u});
         },
         [](TKsConnection& c) {
             TKsObserverRequest r;
             TKsAdminStack::ReadRegisterObserverRequest(c, r);
             EXPECT_EQ(r.Host, "monitor.local");
             EXPECT_EQ(r.Port, 4000000000u);
         }},
        {"TestServerObject",
         [](TKsConnection& c) {
             // The body holds a colon, which also separates key and value, and quotes, which also
             // enclose values; both have to come back as plain text.
             TKsServerObjectTest test{};
             test.ObjectKind = 1;
             CopyToCharArray(test.MailSubject, "Test mail");
             CopyToCharArray(test.MailBody, "Body: a \"quoted\" word");
             CopyToCharArray(test.MailTarget, "admin@example.com");
             TKsAdminStack::WriteTestServerObjectRequest(c, 42, test);
         },
         [](TKsConnection& c) {
             TKsServerObjectTest r{};
             TKsAdminStack::ReadTestServerObjectRequest(c, r);
             EXPECT_EQ(r.ObjectKind, 1);
             EXPECT_STREQ(r.MailSubject, "Test mail");
             EXPECT_STREQ(r.MailBody, "Body: a \"quoted\" word");
             EXPECT_STREQ(r.MailTarget, "admin@example.com");
         }},
        {"ExecAction", [](TKsConnection& c) { TKsAdminStack::WriteExecActionRequest(c, 42, -7); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadExecActionRequest(c), -7); }},
        {"BackupDatabase",
         [](TKsConnection& c) {
             // The blank in the file name makes the value one that needs quoting. This request and
             // RestoreDatabase go through TKsGatewayStack, yet they follow the same pattern of
             // query line and block.
             TKsDatabaseBackupRequest r{};
             CopyToCharArray(r.Filename, "/var/backups/catalog copy.fbk");
             TKsGatewayStack::WriteBackupDatabaseRequest(c, 42, r);
         },
         [](TKsConnection& c) {
             TKsDatabaseBackupRequest r{};
             TKsGatewayStack::ReadBackupDatabaseRequest(c, r);
             EXPECT_STREQ(r.Filename, "/var/backups/catalog copy.fbk");
         }},
        {"RestoreDatabase",
         [](TKsConnection& c) {
             TKsDatabaseRestoreRequest r{};
             CopyToCharArray(r.Filename, "/var/backups/catalog.fbk");
             r.DeleteOldBackup = true;
             TKsGatewayStack::WriteRestoreDatabaseRequest(c, 42, r);
         },
         [](TKsConnection& c) {
             TKsDatabaseRestoreRequest r{};
             TKsGatewayStack::ReadRestoreDatabaseRequest(c, r);
             EXPECT_STREQ(r.Filename, "/var/backups/catalog.fbk");
             EXPECT_TRUE(r.DeleteOldBackup);
         }},
        {"ExportBackup",
         [](TKsConnection& c) {
             TKsAdminStack::WriteExportBackupRequest(c, 42, {9, 3});
         },
         [](TKsConnection& c) {
             TKsExportBackupRequest r;
             TKsAdminStack::ReadExportBackupRequest(c, r);
             EXPECT_EQ(r.BackupID, 9);
             EXPECT_EQ(r.Options, 3u);
         }},
        {"ImportBackup",
         [](TKsConnection& c) {
             // The values stand in the order ParentUserID, AutoLink, NewAccessStrKeys, ReadOnly,
             // Options. The key text holds a blank, an equals sign and a semicolon, none of which
             // may end it early.
             TKsAdminStack::WriteImportBackupRequest(c, 42, {-1, true, "path=/srv/new store;user=x", true, 11});
         },
         [](TKsConnection& c) {
             TKsImportBackupRequest r;
             TKsAdminStack::ReadImportBackupRequest(c, r);
             EXPECT_EQ(r.ParentUserID, -1);
             EXPECT_TRUE(r.AutoLink);
             EXPECT_EQ(r.NewAccessStrKeys, "path=/srv/new store;user=x");
             EXPECT_TRUE(r.ReadOnly);
             EXPECT_EQ(r.Options, 11u);
         }},
    };
    for (const Case& c : cases) {
        c.Write(*pair.Client);
        // Has to come before ReadAndCheck: the request readers begin at the block and do not look
        // at the command or the session.
        const TKsStatus status = ReadQueryLine(*pair.Server);
        EXPECT_EQ(status.Text, c.Command);
        EXPECT_EQ(status.SessionID, 42);
        c.ReadAndCheck(*pair.Server);
    }
    // Every reader consumed its whole block, the empty ones included.
    TKsStackBase::SendOK(*pair.Client);
    // The notification was sent from the client's end, so it lies right behind the last request.
    // Bytes left over by any reader would be met here instead of code 100.
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*pair.Server, {100}));
}

// Sends hand-made blocks that the writers here would not produce and checks what the readers make
// of them: defaults for absent keys, texts cut to their field, and numbers reduced to the width of
// theirs.
TEST(AdminRecordsTest, DefaultsTruncationsAndLowBytes)
{
    TKsSocketPair pair = MakeSocketPair();

    // An account with only AccountID, Name and Path: empty location, sizes 0; a name of 40
    // characters keeps 32, a path of 600 keeps 511.
    SendRawRequest(pair, "UpdateStorageAccount",
                   {{"AccountID", "4"}, {"Name", std::string(40, 'n')}, {"Path", std::string(600, 'p')}});
    // Starts as a filled account, so the empty location and the zero sizes below must come from
    // the reader and not from the initial value.
    TKsStorageAccountStruct account = MakeAccount(1);
    TKsAdminStack::ReadUpdateStorageAccountRequest(*pair.Server, account);
    EXPECT_EQ(+account.AccountID, 4);
    EXPECT_EQ(std::string(account.Name), std::string(32, 'n'));
    EXPECT_EQ(std::string(account.Path), std::string(511, 'p'));
    EXPECT_STREQ(account.DisplayLocation, "");
    EXPECT_EQ(+account.StorageSize, 0);
    EXPECT_EQ(+account.FreeSpace, 0);
    EXPECT_EQ(+account.TotalSize, 0);

    WriteResponseParts(*pair.Server,
                       {{"AccountID", "4"}, {"Name", "n"}, {"Path", "p"}, {"DisplayLocation", std::string(200, 'd')}});
    // The same rule on the reply side: of 200 characters the location keeps 127.
    TKsAdminStack::ReadGetAccountInfosResponse(*pair.Client, account);
    EXPECT_EQ(std::string(account.DisplayLocation), std::string(127, 'd'));

    // Account statistics without StoredSize read 0.
    WriteResponseParts(*pair.Server, {{"CountFiles", "1"}, {"CountVersions", "2"}, {"TotalSize", "3"}});
    // Starts with 9 in each field, so the 0 in StoredSize shows that the reader sets the absent
    // value rather than leaving the old one.
    TKsAccountStatsStruct stats{9, 9, 9, 9};
    TKsAdminStack::ReadGetAccountStatsResponse(*pair.Client, stats);
    EXPECT_EQ(stats.TotalSize, 3);
    EXPECT_EQ(stats.StoredSize, 0);

    // LogID 256 reads as 0 (its low byte), ObjectKind 257 as 1.
    SendRawRequest(pair, "ReadServerLog", {{"LogID", "256"}});
    EXPECT_EQ(TKsAdminStack::ReadReadServerLogRequest(*pair.Server), 0);
    SendRawRequest(pair, "TestServerObject",
                   {{"ObjectKind", "257"},
                    {"MailSubject", std::string(100, 's')},
                    {"MailBody", std::string(200, 'b')},
                    {"MailTarget", std::string(100, 't')}});
    TKsServerObjectTest test{};
    TKsAdminStack::ReadTestServerObjectRequest(*pair.Server, test);
    // 257 is 256 + 1, so its low byte is 1. The texts are cut without an error: subject and target
    // from 100 to 63 characters, the body from 200 to 127.
    EXPECT_EQ(test.ObjectKind, 1);
    EXPECT_EQ(std::string(test.MailSubject), std::string(63, 's'));
    EXPECT_EQ(std::string(test.MailBody), std::string(127, 'b'));
    EXPECT_EQ(std::string(test.MailTarget), std::string(63, 't'));

    SendRawRequest(pair, "RestoreDatabase", {{"Filename", std::string(600, 'f')}, {"DeleteOldBackup", "2"}});
    TKsDatabaseRestoreRequest restore{};
    // The file name keeps 511 of its 600 characters, and the flag sent as 2 reads as true, so true
    // is not limited to 1.
    TKsGatewayStack::ReadRestoreDatabaseRequest(*pair.Server, restore);
    EXPECT_EQ(std::string(restore.Filename), std::string(511, 'f'));
    EXPECT_TRUE(restore.DeleteOldBackup);

    SendRawRequest(pair, "BackupDatabase", {{"Filename", std::string(600, 'g')}});
    TKsDatabaseBackupRequest backup{};
    TKsGatewayStack::ReadBackupDatabaseRequest(*pair.Server, backup);
    EXPECT_EQ(std::string(backup.Filename), std::string(511, 'g'));

    // An import without ReadOnly reads it as false.
    SendRawRequest(pair, "ImportBackup",
                   {{"ParentUserID", "3"}, {"AutoLink", "0"}, {"NewAccessStrKeys", "k"}, {"Options", "1"}});
    // ReadOnly begins as true, so the false expected below has to be set by the reader. The other
    // fields also begin with values unlike those sent.
    TKsImportBackupRequest import{1, true, "x", true, 0};
    TKsAdminStack::ReadImportBackupRequest(*pair.Server, import);
    EXPECT_FALSE(import.ReadOnly);
    EXPECT_EQ(import.ParentUserID, 3);
    EXPECT_EQ(import.Options, 1u);

    // A port beyond 32 bits keeps its low 32 bits (Cardinal).
    SendRawRequest(pair, "RegisterObserver", {{"Host", "h"}, {"Port", "4294967297"}});
    TKsObserverRequest observer;
    TKsAdminStack::ReadRegisterObserverRequest(*pair.Server, observer);
    // 4294967297 is 2^32 + 1, so the low 32 bits leave 1.
    EXPECT_EQ(observer.Port, 1u);
}

// Tells which keys each reader insists on and which it can do without. When a key is added to a
// record, its case here has to say which of the two it is.
TEST(AdminRecordsTest, RequiredKeys)
{
    TKsSocketPair pair = MakeSocketPair();
    // A case gives the command, a complete block, the keys that are required and the reader to
    // run. A key in the block but not among the required ones is optional, such as DisplayLocation
    // and the three sizes of UpdateStorageAccount.
    const TRequiredKeysCase cases[] = {
        {"ChangeServerState",
         {{"NewState", "0"}},
         {"NewState"},
         [](TKsConnection& c) { TKsAdminStack::ReadChangeServerStateRequest(c); }},
        {"GetAccountInfos",
         {{"AccountID", "1"}},
         {"AccountID"},
         [](TKsConnection& c) { TKsAdminStack::ReadGetAccountInfosRequest(c); }},
        {"UpdateStorageAccount",
         {{"AccountID", "1"},
          {"Name", "n"},
          {"Path", "p"},
          {"DisplayLocation", "d"},
          {"StorageSize", "1"},
          {"FreeSpace", "2"},
          {"TotalSize", "3"}},
         {"AccountID", "Name", "Path"},
         [](TKsConnection& c) {
             // A fresh record for each run of the reader, so no value can linger from an earlier
             // one.
             TKsStorageAccountStruct r{};
             TKsAdminStack::ReadUpdateStorageAccountRequest(c, r);
         }},
        {"DeleteAccount",
         {{"AccountID", "1"}},
         {"AccountID"},
         [](TKsConnection& c) { TKsAdminStack::ReadDeleteAccountRequest(c); }},
        {"GetAccountStats",
         {{"AccountID", "1"}},
         {"AccountID"},
         [](TKsConnection& c) { TKsAdminStack::ReadGetAccountStatsRequest(c); }},
        {"ReadServerLog",
         {{"LogID", "1"}},
         {"LogID"},
         [](TKsConnection& c) { TKsAdminStack::ReadReadServerLogRequest(c); }},
        {"ClearServerLog",
         {{"LogID", "1"}},
         {"LogID"},
         [](TKsConnection& c) { TKsAdminStack::ReadClearServerLogRequest(c); }},
        {"RegisterObserver",
         {{"Host", "h"}, {"Port", "1"}},
         {"Host", "Port"},
         [](TKsConnection& c) {
             TKsObserverRequest r;
             TKsAdminStack::ReadRegisterObserverRequest(c, r);
         }},
        {"TestServerObject",
         {{"ObjectKind", "1"}, {"MailSubject", "s"}, {"MailBody", "b"}, {"MailTarget", "t"}},
         {"ObjectKind", "MailSubject", "MailBody", "MailTarget"},
         [](TKsConnection& c) {
             // All four keys are required here, although the texts may be cut when too long: being
             // shortened and being absent are separate matters.
             TKsServerObjectTest r{};
             TKsAdminStack::ReadTestServerObjectRequest(c, r);
         }},
        {"ExecAction",
         {{"ActionCode", "1"}},
         {"ActionCode"},
         [](TKsConnection& c) { TKsAdminStack::ReadExecActionRequest(c); }},
        {"BackupDatabase",
         {{"Filename", "f"}},
         {"Filename"},
         [](TKsConnection& c) {
             TKsDatabaseBackupRequest r{};
             TKsGatewayStack::ReadBackupDatabaseRequest(c, r);
         }},
        {"RestoreDatabase",
         {{"Filename", "f"}, {"DeleteOldBackup", "0"}},
         {"Filename", "DeleteOldBackup"},
         [](TKsConnection& c) {
             // DeleteOldBackup has no default: a restore request has to say whether it is set.
             TKsDatabaseRestoreRequest r{};
             TKsGatewayStack::ReadRestoreDatabaseRequest(c, r);
         }},
        {"ExportBackup",
         {{"BackupID", "1"}, {"Options", "3"}},
         {"BackupID", "Options"},
         [](TKsConnection& c) {
             TKsExportBackupRequest r;
             TKsAdminStack::ReadExportBackupRequest(c, r);
         }},
        {"ImportBackup",
         {{"ParentUserID", "1"}, {"AutoLink", "1"}, {"NewAccessStrKeys", "k"}, {"ReadOnly", "1"}, {"Options", "3"}},
         {"ParentUserID", "AutoLink", "NewAccessStrKeys", "Options"},
         [](TKsConnection& c) {
             // ReadOnly is the one key missing from the required list, which agrees with the test
             // above, where its absence reads as false.
             TKsImportBackupRequest r;
             TKsAdminStack::ReadImportBackupRequest(c, r);
         }},
        // Replies as the gateway library reads them.
        {"",
         {{"CountFiles", "1"}, {"CountVersions", "2"}, {"TotalSize", "3"}, {"StoredSize", "4"}},
         {"CountFiles", "CountVersions", "TotalSize"},
         [](TKsConnection& c) {
             // StoredSize is optional and reads as 0 when absent; the other three counters have to
             // be there.
             TKsAccountStatsStruct r{};
             TKsAdminStack::ReadGetAccountStatsResponse(c, r);
         }},
        {"",
         {{"ConnectedUsers", "1"},
          {"OpenedSessions", "2"},
          {"MemoryLoad", "3"},
          {"TotalPhys", "4"},
          {"AvailPhys", "5"},
          {"TotalVirtual", "6"},
          {"AvailVirtual", "7"}},
         {"ConnectedUsers", "OpenedSessions", "MemoryLoad", "TotalPhys", "AvailPhys", "TotalVirtual", "AvailVirtual"},
         [](TKsConnection& c) {
             // Unlike the account statistics, this reply has no optional key: its seven values are
             // all required.
             TKsServerStatsStruct r{};
             TKsAdminStack::ReadGetServerStatsResponse(c, r);
         }},
        {"",
         {{"Count", "1"}, {"AccountID[0]", "1"}, {"Name[0]", "n"}, {"Path[0]", "p"}, {"DisplayLocation[0]", "d"}},
         {"Count", "AccountID[0]", "Name[0]", "Path[0]"},
         [](TKsConnection& c) {
             // With a Count of 1 the reader looks for the keys with index 0. The location is
             // optional in a list just as it is in a single account.
             TKsStorageAccountStructs r;
             TKsAdminStack::ReadGetAccountsListResponse(c, r);
         }},
        {"",
         {{"CurrentState", "0"}},
         {"CurrentState"},
         [](TKsConnection& c) { TKsAdminStack::ReadGetServerStateResponse(c); }},
        {"",
         {{"NewBackupID", "5"}},
         {"NewBackupID"},
         [](TKsConnection& c) { TKsAdminStack::ReadImportBackupResponse(c); }},
    };
    // The cases share one pair, so each has to leave the connection ready for the next.
    for (const TRequiredKeysCase& c : cases) {
        CheckRequiredKeys(pair, c);
    }
    // The key is present but its text is not a number, which is reported as a bad type.
    SendRawRequest(pair, "ExportBackup", {{"BackupID", "1"}, {"Options", "all"}});
    TKsExportBackupRequest r;
    EXPECT_THROW(TKsAdminStack::ReadExportBackupRequest(*pair.Server, r), EKsPropertyBadType);
}

// Covers the replies that are not key and value blocks: a line with the size in bytes, then that
// many bytes of raw content.
TEST(AdminRecordsTest, LogAndExportTransfers)
{
    TKsSocketPair pair = MakeSocketPair();
    // The content has line ends of its own, so the receiver cannot look for one to find the end
    // and depends on the size: 39 and 34 bytes for the two lines, 73 in all.
    const std::string log = "[13/12/2026 10:00:00] Server started.\r\n[13/12/2026 10:00:01] <a@b:5> OK\r\n";
    TKsMemoryStream logStream(std::vector<uint8_t>(log.begin(), log.end()));
    EXPECT_TRUE(TKsAdminStack::WriteReadServerLogResponse(*pair.Server, logStream));
    // No status line before the size line.
    const std::string head = std::to_string(log.size()) + "\r\n";
    // Reads the size line as raw bytes, 73 and CR LF here, and then the content, to fix the format
    // apart from the matching reader.
    EXPECT_EQ(ReadRaw(*pair.Client, head.size()), head);
    EXPECT_EQ(ReadRaw(*pair.Client, log.size()), log);

    // The same stream is sent again without being rewound here, and the whole log arrives once
    // more, so the writer does not depend on the position the first transfer left.
    EXPECT_TRUE(TKsAdminStack::WriteReadServerLogResponse(*pair.Server, logStream));
    TKsMemoryStream received;
    EXPECT_TRUE(TKsAdminStack::ReadReadServerLogResponse(*pair.Client, received));
    EXPECT_EQ(received.AsString(), log);

    // An error can arrive where the size line is expected; the reader has to recognise it and
    // throw instead of taking it for content.
    TKsStackBase::SendError(*pair.Server, 579, "Invalid server log ID. (579)");
    EXPECT_THROW(TKsAdminStack::ReadReadServerLogResponse(*pair.Client, received), EKsProtocolError);
    // After the error the connection is still in step: the next notification is read from its
    // beginning.
    TKsStackBase::SendOK(*pair.Server);
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*pair.Client, {100}));

    const std::string text = "[Backup]\r\nID=5\r\n";
    TKsMemoryStream exportStream(std::vector<uint8_t>(text.begin(), text.end()));
    // An export travels in the same form as a log, with a size of 16 for this text.
    EXPECT_TRUE(TKsAdminStack::WriteExportBackupResponse(*pair.Server, exportStream));
    TKsMemoryStream exported;
    EXPECT_TRUE(TKsAdminStack::ReadExportBackupResponse(*pair.Client, exported));
    EXPECT_EQ(exported.AsString(), text);

    // A size line that is not a number closes the connection.
    pair.Server->Write(std::string("many\r\n"));
    // Without a size there is no telling where the content would end, so the connection cannot be
    // used further. The reader reports this by returning false, whereas an error sent by the
    // server makes it throw.
    EXPECT_FALSE(TKsAdminStack::ReadReadServerLogResponse(*pair.Client, received));
    EXPECT_FALSE(pair.Client->Connected());
}
