/*
 * Drives a server running in the test's own process through its administrator commands, and checks
 * the replies, the files left on disk and the settings in memory. Most tests start a server, log
 * in as an administrator and then alternate requests and replies on one connection, so a reply
 * left unread would be taken for the next command's. Tests of the file name and configuration text
 * rules call those functions directly, without a server. Server state carries over between the
 * steps of a test, so their order matters: a backup, for instance, is accepted only once
 * maintenance has been reached.
 */
#include "ksServerManagementCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ksAdminRecords.h"
#include "ksClock.h"
#include "ksEventsCollector.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksServerPaths.h"
#include "ksSessionDigest.h"
#include "ksStreams.h"
#include "ksTempFolder.h"
#include "ksTestSite.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// The hash is derived from the login, so a test that logs in as "alice@office" must pass
// "hash-alice" to StartSession.
TKsFakeUser MakeUser(int64_t Id, const std::string& Login, bool Admin = false)
{
    TKsFakeUser user;
    user.Id = Id;
    user.Login = Login;
    user.Domain = "office";
    user.PassHash = "hash-" + Login;
    user.Administrator = Admin;
    return user;
}

// Binary mode keeps the \r\n pairs, which the byte for byte comparisons need. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadWhole(const std::string& FileName)
{
    std::ifstream file(FileName, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ConfigFile()
{
    return IncludeTrailingPathDelimiter(QueryServerEtcDir()) + "vaultd.ini";
}

// Copies by length, so zero bytes inside the stream are kept.
std::string BytesOf(const TKsMemoryStream& Stream)
{
    return std::string(Stream.Bytes().begin(), Stream.Bytes().end());
}

// Also serves as a probe after a command that sends no reply on success: if that command had sent
// an error, this read would meet it first.
int32_t ServerState(TKsConnection& Connection, int64_t Session)
{
    TKsAdminStack::WriteGetServerStateRequest(Connection, Session);
    return TKsAdminStack::ReadGetServerStateResponse(Connection);
}

// Takes the raw number so that values outside the known states can be sent too. The state reached
// may differ from the one asked: 3 asks for a stop, and 9 ends up as 0.
void ChangeState(TKsConnection& Connection, int64_t Session, int32_t NewState)
{
    TKsAdminStack::WriteChangeServerStateRequest(Connection, Session, NewState);
    // The acknowledgement must be consumed here, or the next ServerState would read it in place of
    // its own reply.
    ReadOk(Connection);
}

// An administrator's session on the test server (the built-in user).
struct TAdmin {
    explicit TAdmin(TKsTestServer& Server) : Connection(Server.Connect())
    {
        Session = StartSession(*Connection, "kestrum@kestrum").SessionID;
    }
    std::unique_ptr<TKsClientConnection> Connection;
    int64_t Session = -1;
};

} // namespace

// The states seen here are 0 running, 1 maintenance, 2 waiting for maintenance and 4 waiting to
// stop. The administrator's own session does not count as another user, otherwise states 2 and 4
// would never complete.
TEST(ServerManagementCommands, MaintenanceAndStopFollowTheConnectedUsers)
{
    TKsTestServer server;
    // Atomic because the hook can run on a server thread while the test reads the count.
    std::atomic<int> stops{0};
    server.Server().SetStopRequestHook([&] { ++stops; });
    server.Users().AddUser(MakeUser(1, "alice"));
    server.Users().AddUser(MakeUser(2, "bob"));
    TAdmin admin(server);
    TKsClientConnection& a = *admin.Connection;

    // Alone: maintenance is reached at once, and cancelled.
    ChangeState(a, admin.Session, 1);
    EXPECT_EQ(ServerState(a, admin.Session), 1);
    TKsAdminStack::WriteCancelDisablingRequest(a, admin.Session);
    ReadOk(a);
    EXPECT_EQ(ServerState(a, admin.Session), 0);

    // With another user: disabling until that user's last session ends.
    auto alice = server.Connect();
    const int64_t aliceSession = StartSession(*alice, "alice@office", "hash-alice").SessionID;
    ChangeState(a, admin.Session, 2);
    EXPECT_EQ(ServerState(a, admin.Session), 2);
    auto bob = server.Connect();
    EXPECT_THROW(StartSession(*bob, "bob@office", "hash-bob"), EKsProtocolError);
    // Ending alice's session is what moves the state from 2 to 1; the administrator sends nothing
    // in between.
    SendQuery(*alice, "TerminateSession", aliceSession);
    ReadOk(*alice);
    EXPECT_EQ(ServerState(a, admin.Session), 1);

    // Stop with another user: stopping, new logins refused, the stop asked at the end.
    ChangeState(a, admin.Session, 0);
    alice = server.Connect();
    const int64_t again = StartSession(*alice, "alice@office", "hash-alice").SessionID;
    ChangeState(a, admin.Session, 4);
    EXPECT_EQ(ServerState(a, admin.Session), 4);
    bob = server.Connect();
    // Caught by hand rather than with EXPECT_THROW because the error code has to be checked as
    // well: 524 is the refusal given while stopping.
    try {
        StartSession(*bob, "bob@office", "hash-bob");
        ADD_FAILURE() << "a login was admitted while stopping";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 524);
    }
    // The request alone must not trigger the hook as long as alice's session is open.
    EXPECT_EQ(stops.load(), 0);
    SendQuery(*alice, "TerminateSession", again);
    ReadOk(*alice);
    // Checked without waiting, so the hook must have run before alice's acknowledgement was sent.
    // In the next step the order is reversed, which is why that check polls.
    EXPECT_EQ(stops.load(), 1);

    // Alone: the stop is asked right after the reply; any other value means running.
    ChangeState(a, admin.Session, 3);
    EXPECT_TRUE(WaitUntil([&] { return stops.load() == 2; }));
    ChangeState(a, admin.Session, 9);
    EXPECT_EQ(ServerState(a, admin.Session), 0);
}

TEST(ServerManagementCommands, LogsAreReadAndClearedById)
{
    TKsTestServer server;
    TAdmin admin(server);
    TKsClientConnection& a = *admin.Connection;
    // Fatal on failure, since the content checks below need this line to be in the log already.
    ASSERT_TRUE(server.LogHas("Now connected to the backup server"));

    TKsAdminStack::WriteReadServerLogRequest(a, admin.Session, kKsMainLogId);
    TKsMemoryStream log;
    ASSERT_TRUE(TKsAdminStack::ReadReadServerLogResponse(a, log));
    const std::string received = BytesOf(log);
    EXPECT_NE(received.find("Now connected to the backup server"), std::string::npos);
    // The log can grow after it was sent, at least by the line that records the reading, so what
    // was received is compared with the same length at the start of the current log.
    EXPECT_EQ(server.LogText().substr(0, received.size()), received);
    ASSERT_TRUE(server.LogHas("Server log #2 readed by the user."));

    // 255 is the largest value the one-byte id can carry. Both ids must be refused with 579 for
    // reading as well as for clearing.
    for (const uint8_t id : {uint8_t{3}, uint8_t{255}}) {
        TKsAdminStack::WriteReadServerLogRequest(a, admin.Session, id);
        EXPECT_EQ(ReadErrorReply(a).Text, "Invalid server log ID. (579)");
        TKsAdminStack::WriteClearServerLogRequest(a, admin.Session, id);
        EXPECT_EQ(ReadErrorReply(a).Code, 579);
    }

    // The start log: what was written before a configuration was loaded.
    {
        std::ofstream start(LogFolderFile(kStartLogFileName), std::ios::binary);
        start << "[13/12/2026 10:00:00] starting\r\n";
    }
    TKsAdminStack::WriteReadServerLogRequest(a, admin.Session, kKsStartLogId);
    TKsMemoryStream startLog;
    ASSERT_TRUE(TKsAdminStack::ReadReadServerLogResponse(a, startLog));
    EXPECT_EQ(BytesOf(startLog), "[13/12/2026 10:00:00] starting\r\n");
    TKsAdminStack::WriteClearServerLogRequest(a, admin.Session, kKsStartLogId);
    ReadOk(a);
    // Clearing the start log removes the file instead of emptying it. That is why the next read
    // answers 580 and a second clear 569.
    EXPECT_FALSE(IsExistingFile(LogFolderFile(kStartLogFileName)));
    TKsAdminStack::WriteReadServerLogRequest(a, admin.Session, kKsStartLogId);
    EXPECT_EQ(ReadErrorReply(a).Text, "Server log not available. (580)");
    TKsAdminStack::WriteClearServerLogRequest(a, admin.Session, kKsStartLogId);
    EXPECT_EQ(ReadErrorReply(a).Text, "Cannot delete the requested object. (569)");
}

TEST(ServerManagementCommands, ObserversGetTheLogLinesAndADeadOneDoesNotStallCommands)
{
    TKsTestServer server;
    TAdmin admin(server);
    TKsClientConnection& a = *admin.Connection;

    // The server's own address and port, which it must refuse as an observer.
    TKsObserverRequest self{"127.0.0.1", server.Port()};
    TKsAdminStack::WriteRegisterObserverRequest(a, admin.Session, self);
    EXPECT_EQ(ReadErrorReply(a).Text, "Invalid arguments. (1002)");

    // Port 0 lets the system pick a free port. The listener exists before the registration, so the
    // server can connect as soon as it has a line to send.
    TKsListener listener("127.0.0.1", 0);
    TKsAdminStack::WriteRegisterObserverRequest(a, admin.Session, {"127.0.0.1", listener.Port()});
    ReadOk(a);
    // The registration's own line is the first one the observer gets.
    const std::string expected =
        Format("<kestrum@kestrum:%s> Observer registered (IP=127.0.0.1, Port=%d)", SessionDigest(admin.Session),
               listener.Port());
    bool found = false;
    // One line is read from each accepted connection, and the peer is closed at the end of the
    // round. The limit of 20 keeps a missing line from looping forever.
    for (int i = 0; i < 20 && !found; ++i) {
        std::unique_ptr<TKsAcceptedConnection> peer = listener.Accept(10000);
        ASSERT_TRUE(peer);
        peer->SetReadTimeout(kKsTestReadTimeoutMs);
        const std::string line = peer->ReadLn();
        ASSERT_EQ(line.front(), '[');
        // The size test comes first because the subtraction is unsigned and would wrap on a
        // shorter line. Being strictly longer also means that something precedes the expected
        // text, and "] <" requires the bracketed prefix to end just before the session.
        found = line.size() > expected.size() && line.substr(line.size() - expected.size()) == expected &&
                line.find("] <") != std::string::npos;
    }
    EXPECT_TRUE(found);

    uint16_t deadPort = 0;
    {
        // Binding and then closing yields a port number on which nothing listens any more, so
        // connecting to it fails.
        TKsListener closed("127.0.0.1", 0);
        deadPort = closed.Port();
    }
    TKsAdminStack::WriteRegisterObserverRequest(a, admin.Session, {"127.0.0.1", deadPort});
    ReadOk(a);
    for (int i = 0; i < 5; ++i) {
        TKsAdminStack::WriteGetServerStateRequest(a, admin.Session);
        EXPECT_EQ(TKsAdminStack::ReadGetServerStateResponse(a), 0);
    }
    // Two observers were registered, so a count of 1 means the dead one was dropped. This happens
    // apart from the commands, hence the polling.
    EXPECT_TRUE(WaitUntil([&] { return server.Server().EventsCollector().ObserverCount() == 1; }));
}

TEST(ServerManagementCommands, AConfigurationThatDoesNotReadIsRefusedAndTheOldOneKept)
{
    TKsTestServer server;
    TAdmin admin(server);
    TKsClientConnection& a = *admin.Connection;
    const std::string before = ReadWhole(ConfigFile());

    TKsStackBase::SendBareQuery(a, "GetServerConfig", admin.Session);
    TKsMemoryStream current;
    ASSERT_TRUE(TKsStackBase::ReceiveStream(a, current, -1));
    EXPECT_EQ(BytesOf(current), before);

    // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
    // \x7f escape. The explicit length keeps the zero bytes, at which a plain C string would end.
    const std::string bad = std::string("\x7f"
                                        "ELF\0\0binary",
                                        11);
    TKsStackBase::SendBareQuery(a, "SetServerConfig", admin.Session);
    // An upload is its size in decimal on a line of its own, then that many bytes: here "11\r\n"
    // and the 11 bytes.
    a.Write(Format("%d\r\n", bad.size()) + bad);
    EXPECT_EQ(ReadErrorReply(a).Text, "Cannot load server settings. (700)");
    EXPECT_EQ(ReadWhole(ConfigFile()), before);

    const std::string good = before + "[RSASettings]\r\nMailAddrTo=ops@example.org\r\n";
    std::string replaced = good;
    const size_t at = replaced.find("Name=Test network");
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of "Name=Test network" (5 + 12), so exactly that text is replaced and the
    // line break after it stays.
    replaced.replace(at, 17, "Name=Renamed network");
    TKsStackBase::SendBareQuery(a, "SetServerConfig", admin.Session);
    a.Write(Format("%d\r\n", replaced.size()) + replaced);
    // No acknowledgement follows a successful upload: the next reply is the next command's.
    EXPECT_EQ(ServerState(a, admin.Session), 0);
    // Read only after the state reply, which shows that the server has finished with the upload.
    EXPECT_EQ(ReadWhole(ConfigFile()), replaced);
    struct stat info {};
    ASSERT_EQ(::stat(ConfigFile().c_str(), &info), 0);
    // The replaced file must be readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The new values must be in force in the running server, not just stored in the file.
    EXPECT_EQ(ServerSettings().NetworkInfos.Name, "Renamed network");
    EXPECT_EQ(ServerSettings().RSASettings.MailAddrTo, "ops@example.org");
}

TEST(ServerManagementCommands, StatisticsActionsAndCatalogMaintenanceChecks)
{
    TKsTestServer server;
    TAdmin admin(server);
    TKsClientConnection& a = *admin.Connection;

    TKsStackBase::SendBareQuery(a, "GetServerStats", admin.Session);
    TKsServerStatsStruct stats{};
    TKsAdminStack::ReadGetServerStatsResponse(a, stats);
    EXPECT_EQ(stats.ConnectedUsers, 1u);
    EXPECT_EQ(stats.OpenedSessions, 1u);
    EXPECT_GT(stats.TotalPhys, 0);
    EXPECT_LE(stats.AvailPhys, stats.TotalPhys);
    EXPECT_GE(stats.MemoryLoad, 0);
    EXPECT_LE(stats.MemoryLoad, 100);
    EXPECT_GT(stats.TotalVirtual, stats.AvailVirtual);
    // The virtual figures are the machine's memory and swap, not an address space.
    int64_t swapKilobytes = 0;
    {
        std::ifstream meminfo("/proc/meminfo");
        std::string line;
        while (std::getline(meminfo, line)) {
            if (line.rfind("SwapTotal:", 0) == 0) {
                // The label is 10 characters long, and stoll skips the blanks and stops at the
                // unit. "SwapTotal: 2097152 kB" gives 2097152, which times 1024 is 2147483648
                // bytes. Without such a line the swap counts as 0.
                swapKilobytes = std::stoll(line.substr(10));
            }
        }
    }
    EXPECT_EQ(stats.TotalVirtual, stats.TotalPhys + swapKilobytes * 1024);
    EXPECT_GE(stats.AvailVirtual, stats.AvailPhys);

    for (const int32_t action : {1, 2}) {
        TKsAdminStack::WriteExecActionRequest(a, admin.Session, action);
        ReadOk(a);
    }

    TKsDatabaseBackupRequest backup{};
    // Sent while the server is running, so the refusal must come from the state check, with 570.
    TKsAdminStack::WriteBackupDatabaseRequest(a, admin.Session, backup);
    EXPECT_EQ(ReadErrorReply(a).Text, "Cannot continue out of a maintenance session. (570)");
    // The administrator is alone, so maintenance is reached at once and the requests below get
    // past the state check.
    ChangeState(a, admin.Session, 1);
    CopyToCharArray(backup.Filename, "../../etc/passwd");
    TKsAdminStack::WriteBackupDatabaseRequest(a, admin.Session, backup);
    EXPECT_EQ(ReadErrorReply(a).Code, 1002);
    // This server has no catalog: the engine's failure is answered, not acknowledged.
    TKsDatabaseRestoreRequest restore{};
    TKsAdminStack::WriteRestoreDatabaseRequest(a, admin.Session, restore);
    EXPECT_EQ(ReadErrorReply(a).Text, "Failed. (500)");
    // A failed backup leaves the previous one where it was, and nothing beside it.
    const std::string folder = QueryServerDatabaseDir();
    std::filesystem::create_directories(folder);
    const std::string previous = IncludeTrailingPathDelimiter(folder) + "keep.fbk";
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before the backup is asked for.
    std::ofstream(previous, std::ios::binary) << "previous backup";
    CopyToCharArray(backup.Filename, "keep.fbk");
    TKsAdminStack::WriteBackupDatabaseRequest(a, admin.Session, backup);
    EXPECT_EQ(ReadErrorReply(a).Text, "Failed. (500)");
    EXPECT_EQ(ReadWhole(previous), "previous backup");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++files;
    }
    // A partial or temporary file left by the failed backup would make this 2.
    EXPECT_EQ(files, 1u);
}

TEST(ServerManagementCommands, CatalogBackupsNeverNameTheLiveCatalog)
{
    namespace fs = std::filesystem;
    TKsTempFolder temp;
    const std::string folder = temp.File("db");
    fs::create_directories(folder);
    const std::string catalog = temp.File("db/catalog.fdb");
    std::ofstream(catalog, std::ios::binary) << "catalog";
    const std::string elsewhere = temp.File("live.fdb");
    std::ofstream(elsewhere, std::ios::binary) << "another database";
    // The symbolic link leads to the catalog by path, while the hard link is a second name for the
    // same file. Comparing path texts would miss both.
    fs::create_symlink(catalog, temp.File("db/alias.fbk"));
    fs::create_hard_link(catalog, temp.File("db/hard.fbk"));
    // A file the engine holds open, here as this process does.
    fs::create_hard_link(elsewhere, temp.File("db/open.fbk"));
    // Must stay open until the loop is done: "open.fbk" is not the catalog, and the open handle on
    // its file is the reason it is refused.
    std::ifstream open(elsewhere, std::ios::binary);
    ASSERT_TRUE(open.is_open());
    for (const char* bad : {"catalog.fdb", "alias.fbk", "hard.fbk", "open.fbk", "./catalog.fdb"}) {
        EXPECT_THROW(ResolveCatalogBackupFile(bad, folder, catalog), EKsProtocolError) << bad;
    }
    // The length of 9 keeps the zero byte and what follows. As a C string the name would be just
    // "copy", which is harmless and would not test the check.
    EXPECT_THROW(ResolveCatalogBackupFile(std::string("copy\0.fbk", 9), folder, catalog), EKsProtocolError);
    // A name that is not in use yet passes and comes back as a full path, so the refusals above
    // are not a blanket refusal.
    EXPECT_EQ(ResolveCatalogBackupFile("copy.fbk", folder, catalog), temp.File("db/copy.fbk"));
}

TEST(ServerManagementCommands, CatalogBackupFilesStayInTheDatabaseFolder)
{
    const std::string folder = "/home/v/db";
    // With no name given, the default is the catalog's own path with its extension replaced.
    EXPECT_EQ(ResolveCatalogBackupFile("", folder, "/home/v/db/catalog.fdb"), "/home/v/db/catalog.ksback");
    EXPECT_EQ(ResolveCatalogBackupFile("copy.fbk", folder, ""), "/home/v/db/copy.fbk");
    EXPECT_EQ(ResolveCatalogBackupFile("/home/v/db/sub/copy.fbk", folder, ""), "/home/v/db/sub/copy.fbk");
    // "/home/v/dbx/copy" starts with the folder's text but lies in another folder, "sub/../../x"
    // comes out at "/home/v/x", and the last one is the folder itself, not a file in it.
    for (const char* bad : {"../copy.fbk", "/etc/passwd", "/home/v/dbx/copy", "sub/../../x", "/home/v/db"}) {
        EXPECT_THROW(ResolveCatalogBackupFile(bad, folder, ""), EKsProtocolError) << bad;
    }
    // A database outside the folder gives a default the server refuses to write.
    EXPECT_THROW(ResolveCatalogBackupFile("", folder, "/srv/catalog.fdb"), EKsProtocolError);
}

TEST(ServerManagementCommands, ConfigurationTextsThatRead)
{
    EXPECT_TRUE(IsServerConfigText("[SystemSettings]\r\nListenPort=1985\r\n; note\r\n"));
    // Section names match in any letter case, a lone \n ends a line, and the last line needs no
    // line break.
    EXPECT_TRUE(IsServerConfigText("[logsettings]\nLogLevel=4"));
    EXPECT_FALSE(IsServerConfigText(""));
    // Well formed, but without a section the server knows, which is not enough.
    EXPECT_FALSE(IsServerConfigText("[Other]\r\nKey=1\r\n"));
    EXPECT_FALSE(IsServerConfigText("[SystemSettings]\r\njust words\r\n"));
    // The 21 bytes are 16 for the section, 2 for the line break, 2 for "A=" and the zero byte, so
    // the text ends on the byte that makes it refused.
    EXPECT_FALSE(IsServerConfigText(std::string("[SystemSettings]\r\nA=\0\r\n", 21)));
}

TEST(ServerManagementCommands, TheServersLinesReachTheDailyLogButItsAlertsDoNot)
{
    TKsTestServer server;
    TAdmin admin(server);
    ASSERT_TRUE(server.LogHas("Now connected to the backup server"));
    // Posted before the first collection, so the alert has had its chance to reach the daily log
    // by the time the text is searched.
    server.Server().PostAlert("Block cannot be written.");
    // The log file is written before the line reaches the collector: collect, as the timer
    // does once a minute, until the session's line is in the daily log.
    const std::string connected =
        Format("<kestrum@kestrum:%s> Now connected to the backup server", SessionDigest(admin.Session));
    std::string text;
    // Each try collects again and reads the file anew. The text of the successful try is kept for
    // the checks below.
    ASSERT_TRUE(WaitUntil([&] {
        server.Server().EventsCollector().CollectDailyLog();
        text = ReadWhole(LogFolderFile(kKsDailyLogFileName));
        return text.find(connected) != std::string::npos;
    }));
    // Guards the substr calls below: the file begins with a header of fixed size, and lines must
    // follow it.
    ASSERT_GT(text.size(), kKsDailyLogHeaderSize);
    int64_t created = 0;
    ASSERT_TRUE(ParseDailyLogHeader(text.substr(0, kKsDailyLogHeaderSize), created));
    // Allows two minutes either way between the creation time in the header and the present.
    EXPECT_LE(std::abs(created - LocalNowSeconds()), 120);
    const std::string lines = text.substr(kKsDailyLogHeaderSize);
    EXPECT_EQ(lines.substr(0, 5), "***\r\n");
    EXPECT_EQ(lines.find("Block cannot be written."), std::string::npos);
}

// Unlike the tests on TKsTestServer, this one has a real catalog, so the backup can succeed.
TEST(ServerManagementCommands, ACatalogBackupReplacesThePreviousOneWholeAndPrivate)
{
    namespace fs = std::filesystem;
    TKsTestSite site;
    site.AddUser("root", kKsTestRightsAll | kKsTestRightAdmin);
    site.CloseDb();
    std::unique_ptr<TKsServerHost> server = site.StartServer();
    int64_t session = -1;
    auto connection = TestLogin(server->BoundPort(), "root@corp", session);
    ChangeState(*connection, session, 1);

    const std::string folder = QueryServerDatabaseDir();
    fs::create_directories(folder);
    const std::string nightly = IncludeTrailingPathDelimiter(folder) + "nightly.fbk";
    std::ofstream(nightly, std::ios::binary) << "previous backup";
    TKsDatabaseBackupRequest backup{};
    CopyToCharArray(backup.Filename, "nightly.fbk");
    TKsAdminStack::WriteBackupDatabaseRequest(*connection, session, backup);
    ReadOk(*connection);
    struct stat info {};
    ASSERT_EQ(::stat(nightly.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The previous content was 15 bytes, so a size above 1000 shows that the file was really
    // replaced.
    EXPECT_GT(info.st_size, 1000);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename(), "nightly.fbk");
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // The live catalog under another name is refused for a backup and for a restore.
    fs::create_symlink(site.Catalog().FilePath(), IncludeTrailingPathDelimiter(folder) + "alias.fdb");
    CopyToCharArray(backup.Filename, "alias.fdb");
    TKsAdminStack::WriteBackupDatabaseRequest(*connection, session, backup);
    EXPECT_EQ(ReadErrorReply(*connection).Code, 1002);
    TKsDatabaseRestoreRequest restore{};
    CopyToCharArray(restore.Filename, "alias.fdb");
    // Asks for deletion as well, the more dangerous form: the stat below checks that the refusal
    // came before anything was removed.
    restore.DeleteOldBackup = true;
    TKsAdminStack::WriteRestoreDatabaseRequest(*connection, session, restore);
    EXPECT_EQ(ReadErrorReply(*connection).Code, 1002);
    struct stat live {};
    EXPECT_EQ(::stat(site.Catalog().FilePath().c_str(), &live), 0);
    server->SetActive(false);
}

// A catalog backup's file name longer than the request's record keeps (511 bytes) is refused
// with 576 naming its limit, for a backup and for a restore, and touches no file: cut, it would
// name another one, here a file that exists. A name that fills the record is used whole.
TEST(ServerManagementCommands, ACatalogBackupsNameLongerThanItsRecordIsRefusedAndTouchesNoFile)
{
    namespace fs = std::filesystem;
    TKsTestSite site;
    site.AddUser("root", kKsTestRightsAll | kKsTestRightAdmin);
    site.CloseDb();
    std::unique_ptr<TKsServerHost> server = site.StartServer();
    int64_t session = -1;
    auto connection = TestLogin(server->BoundPort(), "root@corp", session);
    ChangeState(*connection, session, 1);

    const std::string folder = IncludeTrailingPathDelimiter(QueryServerDatabaseDir());
    // Split over two folders because Linux file systems commonly limit one path component to 255
    // bytes. This part is 402 bytes long.
    const std::string sub = std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
    fs::create_directories(folder + sub);
    // 511 - 402 - 4 leaves 105 letters before the extension, so the name fills the record to its
    // last byte.
    const std::string whole = sub + std::string(511 - sub.size() - 4, 'c') + ".fbk";
    ASSERT_EQ(whole.size(), 511u);
    std::ofstream(folder + whole, std::ios::binary) << "previous backup";
    // The names are sent as raw message parts because the request structs hold the name in a fixed
    // array, which could not carry 512 bytes to the server.
    const struct {
        const char* Command;
        TKsMessageParts Parts;
    } refused[] = {
        {"BackupDatabase", {{"Filename", whole + "X"}}},
        {"RestoreDatabase", {{"Filename", whole + "X"}, {"DeleteOldBackup", "1"}}},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.Command);
        SendQuery(*connection, test.Command, session, test.Parts);
        const TKsErrorReply reply = ReadErrorReply(*connection);
        EXPECT_EQ(reply.Code, 576);
        EXPECT_NE(reply.Text.find("its Filename holds 512 bytes, the catalog holds at most 511"), std::string::npos)
            << reply.Text;
        EXPECT_EQ(ReadWhole(folder + whole), "previous backup");
        EXPECT_FALSE(fs::exists(folder + whole + "X"));
    }
    // The same name without the extra letter goes through the struct and must be accepted, which
    // pins the limit from the other side.
    TKsDatabaseBackupRequest backup{};
    CopyToCharArray(backup.Filename, whole);
    TKsAdminStack::WriteBackupDatabaseRequest(*connection, session, backup);
    ReadOk(*connection);
    EXPECT_GT(fs::file_size(folder + whole), 1000u);
    server->SetActive(false);
}

TEST(ServerManagementCommands, AConfigurationNamingFilesOutsideTheLogAndEtcFoldersIsRefused)
{
    namespace fs = std::filesystem;
    TKsTestServer server;
    TAdmin admin(server);
    TKsClientConnection& a = *admin.Connection;
    const std::string before = ReadWhole(ConfigFile());
    const std::string logDir = IncludeTrailingPathDelimiter(QueryServerLogDir());
    fs::create_directories(logDir);
    // A link that lies inside the log folder but leads out of it. Two of the cases below reach it,
    // one by full path and one by bare name.
    fs::create_symlink("/etc/passwd", logDir + "passwd.log");
    // Builds on the original configuration each time, so no case depends on an earlier one. It
    // does not read a reply: a refusal sends an error and a success sends nothing, so the caller
    // has to know which to expect.
    auto upload = [&](const std::string& Section, const std::string& Line) {
        std::string text = before;
        const std::string header = "[" + Section + "]\r\n";
        const size_t at = text.find(header);
        if (at == std::string::npos) {
            text += header + Line + "\r\n";
        } else {
            // Placed right after the header, so the line belongs to that section whatever follows.
            // At the end of the text it could fall into another one.
            text.insert(at + header.size(), Line + "\r\n");
        }
        TKsStackBase::SendBareQuery(a, "SetServerConfig", admin.Session);
        a.Write(Format("%d\r\n", text.size()) + text);
        return text;
    };
    struct TCase {
        const char* Section;
        std::string Line;
    };
    // The second path begins with the log folder's text and still climbs out of it, so comparing
    // prefixes is not enough. The links have to be followed as well, for full paths and bare names
    // alike.
    const TCase refused[] = {
        {"LogSettings", "LogFilePath=/etc/passwd"},
        {"LogSettings", "LogFilePath=" + logDir + "../../../etc/passwd"},
        {"LogSettings", "LogFilePath=" + logDir + "passwd.log"},
        {"LogSettings", "LogFilePath=passwd.log"},
        {"LogSettings", "LogFilePath=.."},
        {"LogSettings", "SysFailureLogFilePath=/root/.bash_history"},
        {"SystemSettings", "GreetingsFilePath=/etc/shadow"},
    };
    for (const TCase& c : refused) {
        SCOPED_TRACE(c.Line);
        upload(c.Section, c.Line);
        EXPECT_EQ(ReadErrorReply(a).Text, "Cannot load server settings. (700)");
        // Checked after every refusal, so a rejected text that reached the disk is reported under
        // its own case.
        EXPECT_EQ(ReadWhole(ConfigFile()), before);
    }
    // Files inside the folders, or none, are taken; a bare log file name is one of the log folder.
    const std::string etcGreetings = IncludeTrailingPathDelimiter(QueryServerEtcDir()) + "greetings.txt";
    // These keep the checks from being too strict: a new file in the log folder, a bare name, a
    // greetings file in the configuration folder and an empty path must all pass.
    for (const TCase& c :
         {TCase{"LogSettings", "LogFilePath=" + logDir + "renamed.log"}, TCase{"LogSettings", "LogFilePath=vaultd.log"},
          TCase{"SystemSettings", "GreetingsFilePath=" + etcGreetings},
          TCase{"SystemSettings", "GreetingsFilePath="}}) {
        SCOPED_TRACE(c.Line);
        const std::string text = upload(c.Section, c.Line);
        EXPECT_EQ(ServerState(a, admin.Session), 0);
        // The accepted text must be stored byte for byte, with the file name as it was written and
        // not in a resolved form.
        EXPECT_EQ(ReadWhole(ConfigFile()), text);
    }
}
