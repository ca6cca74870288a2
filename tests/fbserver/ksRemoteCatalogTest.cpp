// The catalog on a Firebird database server: vaultrun configured with [DBAccess] Server on a
// server that the test starts, a client that backs files up, lists and downloads them, and
// catalogtool's actions on the configured catalog, which go through the server or are
// refused with their own message.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksCatalogCreate.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksDbDriver.h"
#include "ksFirebirdServer.h"
#include "ksFirstConfiguration.h"
#include "ksMd5.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksTempCatalog.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "profilestore.h"

namespace {

// Runs vaultrun and catalogtool as child processes against a catalog that a separate database
// process holds. The fixture starts the database server, creates an empty catalog on it and writes
// the configuration into a home folder, in that order, because the configuration names the
// server's port. One test stores files over the client protocol, checks the result with a direct
// query and downloads the files again. Another runs the tool's actions and expects success or a
// refusal for each, and the last shows that the database server does check the password.
constexpr const char* kUserPassword = "fbserver-user-Pass-8";

std::string PasswordHash()
{
    // The buffer is zero-filled and longer than the 254 passed below, which leaves room for the
    // terminator that the conversion to std::string looks for.
    char text[256] = {};
    ksbHashObject(kUserPassword, static_cast<int32_t>(std::strlen(kUserPassword)), text, 254);
    return text;
}

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed)
{
    std::vector<uint8_t> bytes(Size);
    for (size_t i = 0; i < Size; ++i) {
        // The cast keeps the low 8 bits, so the values wrap: with seed 1 the bytes run 1, 8, 15
        // and on to 253 at index 36, then 4 at index 37. Different seeds give blocks that cannot
        // be mistaken for each other.
        bytes[i] = static_cast<uint8_t>(i * 7 + Seed);
    }
    return bytes;
}

// One column of one row of the catalog, read through the database server.
std::string ServerQuery(const TKsDBSettings& Settings, const std::string& Sql)
{
    // This connection is separate from vaultrun's, so it sees only what vaultrun has committed.
    TKsDbDriver driver(Settings, -1, "");
    if (!driver.ConnectAndStart()) {
        ADD_FAILURE() << "cannot open the catalog on " << Settings.Server << ": " << driver.LastError();
        return "";
    }
    driver.SetSQL(Sql);
    driver.Open();
    // The statement has to name its column V. No row gives an empty string, the same value as a
    // failed connection, so a caller for whom empty would pass must check for it.
    std::string value = driver.Eof() ? "" : driver.GetFieldString("V");
    driver.EndTransactionAndDisconnect(kKsEndRollback);
    return value;
}

// A server home whose configuration puts the catalog on the test's database server: an empty
// catalog made there from the DDL, a storage folder, and the logs here.
class TKsRemoteCatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(FServer.Started());
        for (const char* folder : {"etc", "log", "storage"}) {
            ::mkdir(FHome.File(folder).c_str(), 0750);
        }
        FCatalog = FServer.Settings(FServer.File("db/catalog.fdb"));
        ASSERT_NO_THROW(CreateCatalogDatabase(FCatalog, "", 13));
        // The port is chosen here and not by vaultrun, because the clients need to know it before
        // vaultrun has said anything.
        FPort = FreeLoopbackPort();
        // The password is in the file, which only its owner reads.
        const std::string ini = FHome.File("etc/vaultd.ini");
        WriteTextFile(ini, Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\nTrustLoopbackLogins=0\r\n"
                                  "[DBAccess]\r\nServer=%s\r\nFilePath=%s\r\nUserName=SYSDBA\r\nPassword=%s\r\n"
                                  "[LogSettings]\r\nLogLevel=4\r\n",
                                  FPort, FCatalog.Server, FCatalog.FilePath, FCatalog.Password));
        ::chmod(ini.c_str(), 0600);
    }

    // Runs catalogtool in the home; its exit code and output.
    int RunTool(const std::vector<std::string>& Arguments, std::string& Output)
    {
        std::vector<std::string> arguments{KS_CATALOGTOOL_PATH};
        arguments.insert(arguments.end(), Arguments.begin(), Arguments.end());
        TKsProgramRun run(arguments, FHome.Path());
        run.CloseInput();
        // Starts at a value that no caller expects, so a run without an exit code cannot pass for
        // a success (0) or a refusal (2).
        int code = -1;
        EXPECT_TRUE(run.WaitExit(code, std::chrono::seconds(120)));
        Output = run.Output();
        // Checked on each run, the refused ones included, since their messages quote the server
        // and could carry other settings along.
        EXPECT_EQ(Output.find(FCatalog.Password), std::string::npos) << "catalogtool wrote the password";
        return code;
    }

    TKsFirebirdServer FServer;
    TKsTempFolder FHome;
    TKsDBSettings FCatalog;
    uint16_t FPort = 0;
};

TEST_F(TKsRemoteCatalogTest, VaultrunStoresListsAndServesFilesWithItsCatalogOnTheServer)
{
    TKsProgramRun vaultrun({KS_VAULTRUN_PATH}, FHome.Path());
    // The process exists before it listens, so the test polls with echoes for up to 60 s. On
    // failure the output and both logs are printed, as the cause may lie in either server.
    ASSERT_TRUE(WaitUntil([this] { return EchoAnswered(FPort); }, std::chrono::seconds(60)))
        << vaultrun.Output() << ReadTextFile(FHome.File("log/kslog.log")) << FServer.Log();

    KsConfigureFirstUser(FPort, FHome.File("storage"), "office", "alice", PasswordHash());
    TKsClientConnection connection;
    const int64_t session = KsStartSession(connection, FPort, "alice@office", PasswordHash());
    TKsUploadClient client(connection, session);
    const int64_t backup = client.CreateBackup("Documents");
    const int64_t root = client.AddRoot(backup, "/home/alice/letters");
    // The second file has two blocks, 312345 bytes together, and a backslash in its path, so the
    // download below also covers block order and a subfolder.
    const std::vector<std::pair<std::string, std::vector<std::vector<uint8_t>>>> files = {
        {"plan.txt", {Pattern(4000, 1)}},
        {"old\\budget.ods", {Pattern(300000, 2), Pattern(12345, 3)}},
    };
    client.StartTransaction(backup);
    client.SetCurrentRoot(root);
    for (const auto& [path, blocks] : files) {
        ASSERT_TRUE(client.PutFile(path, blocks));
    }
    // Needed before the query below: uncommitted rows would be invisible to its connection and the
    // count would be 0.
    client.Commit();

    // The server's catalog holds the versions, and vaultrun reached it over the network.
    EXPECT_EQ(ServerQuery(FCatalog, "SELECT COUNT(*) AS V FROM TVERSIONS"), "2");
    // The pattern on the process name leaves out the attachment of the query itself, which belongs
    // to the test program.
    EXPECT_NE(ServerQuery(FCatalog, "SELECT COUNT(*) AS V FROM MON$ATTACHMENTS WHERE MON$REMOTE_PROTOCOL "
                                    "STARTING WITH 'TCP' AND MON$REMOTE_PROCESS LIKE '%vaultrun'"),
              "0");

    client.StartTransaction(backup, tkRestore);
    client.SetCurrentRoot(root);
    TKsVersionsListParams params;
    // A date later than now, so that the versions stored a moment ago fall before it.
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(connection, session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(connection, items);
    // With the sizes equal and each path found below, the list can hold nothing beyond the two
    // stored files.
    ASSERT_EQ(items.size(), files.size());
    // Plain names, not a structured binding: the search below captures the path, which clang
    // before 16 does not accept for a binding.
    for (const auto& file : files) {
        const std::string& path = file.first;
        const std::vector<std::vector<uint8_t>>& blocks = file.second;
        SCOPED_TRACE(path);
        const auto item =
            std::find_if(items.begin(), items.end(), [&path](const auto& Item) { return Item.RelativePath == path; });
        ASSERT_NE(item, items.end());
        TKsBackupStack::WriteGetFileRequest(connection, session, item->VersionID, 0);
        TKsGetFileResponse response;
        TKsBlockStack::ReadGetFileResponse(connection, response);
        ASSERT_EQ(response.BlocksCount, static_cast<int32_t>(blocks.size()));
        for (const auto& block : blocks) {
            std::string hash;
            int32_t original = 0;
            int32_t size = 0;
            bool last = false;
            // The exchange is strict: header, go-ahead, then data. Reading data before the
            // go-ahead would leave both sides waiting.
            ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(connection, hash, original, size, last));
            // Fatal, because the receive buffer is sized from this number.
            ASSERT_EQ(size, static_cast<int32_t>(block.size()));
            EXPECT_EQ(hash, Md5OfBuffer(block.data(), block.size()));
            TKsBlockStack::WriteGoAhead(connection);
            std::vector<uint8_t> data(static_cast<size_t>(size));
            size_t received = data.size();
            ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(connection, data.data(), received));
            EXPECT_EQ(data, block);
        }
    }
    client.Rollback();

    // Closing its input is the one stop request made here; vaultrun must then end by itself with
    // exit code 0.
    vaultrun.CloseInput();
    int code = -1;
    EXPECT_TRUE(vaultrun.WaitExit(code));
    EXPECT_EQ(code, 0) << vaultrun.Output();
    EXPECT_EQ(vaultrun.Output().find(FCatalog.Password), std::string::npos) << "vaultrun wrote the password";
}

TEST_F(TKsRemoteCatalogTest, CatalogtoolWorksThroughTheServerOrRefusesWhatWouldCopyTheFile)
{
    const std::string backup = FServer.File("catalog.fbk");
    const std::string copy = FHome.File("copy.fdb");
    const std::string refusal = "a catalog held by the database server \"" + FCatalog.Server + "\": ";
    struct TCase {
        std::vector<std::string> Arguments;
        int Code;
        std::string Line;
    };
    // The backup comes first: the restore is asked to use it.
    const std::vector<TCase> cases = {
        {{"-rebuild-flags"}, 0, Format("Flags for the database \"%s\" have been rebuilt.", FCatalog.FilePath)},
        {{"-backup:" + backup}, 0, Format("Database backup has been done, backup file is \"%s\"", backup)},
        {{"-restore", "-source:" + backup}, 2, "Cannot restore " + refusal + "restore it on that host."},
        {{"-pack"}, 2, "Cannot pack " + refusal + "pack it on that host."},
        {{"-export:" + copy}, 2, "Cannot export " + refusal + "export it on that host."},
        {{"-export-schema:" + copy}, 2, "Cannot export " + refusal + "export it on that host."},
        {{"-replace:" + backup}, 2, "Cannot replace " + refusal + "replace it on that host."},
    };
    const std::string versionBefore = ServerQuery(FCatalog, "SELECT VERSIONID AS V FROM DBVERSION");
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Arguments.front());
        std::string output;
        EXPECT_EQ(RunTool(test.Arguments, output), test.Code) << output;
        EXPECT_NE(output.find(test.Line), std::string::npos) << output;
    }
    // The file can be looked at directly because the database server runs on the same machine as
    // the test.
    EXPECT_GT(std::filesystem::file_size(backup), 0u);
    EXPECT_FALSE(std::filesystem::exists(copy));
    // The refused actions left the catalog where it was, served and whole.
    EXPECT_EQ(ServerQuery(FCatalog, "SELECT VERSIONID AS V FROM DBVERSION"), versionBefore);
    // Two failed queries would both give an empty string and compare equal, so the value itself is
    // checked as well.
    EXPECT_FALSE(versionBefore.empty());
}

TEST(TKsFirebirdServerTest, AWrongPasswordIsRefusedByTheServer)
{
    TKsFirebirdServer server;
    ASSERT_TRUE(server.Started());
    TKsDBSettings settings = server.Settings(server.File("db/refused.fdb"));
    settings.Password = "not-the-password";
    EXPECT_THROW(CreateCatalogDatabase(settings, "", 13), EKsDatabaseError);
    // The refusal has to come before any file is created, not after.
    EXPECT_FALSE(std::filesystem::exists(settings.FilePath));
}

} // namespace
