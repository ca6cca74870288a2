#include "ksFirebirdServer.h"

#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "ksConnection.h"
#include "ksFbClient.h"
#include "ksPolling.h"
#include "ksText.h"
#include "ksUtils.h"

namespace fs = std::filesystem;

namespace {

// The environment of a program that must use the private root instead of the build's.
std::vector<std::string> RootEnvironment(const TKsTempFolder& Root)
{
    return {"FIREBIRD=" + Root.Path(), "FIREBIRD_LOCK=" + Root.File("lock")};
}

bool Accepts(uint16_t Port)
{
    try {
        TKsClientConnection connection;
        connection.Connect("127.0.0.1", Port, 5000);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

TKsFirebirdServer::TKsFirebirdServer() : FPort(FreeLoopbackPort())
{
    if (!MakeRoot() || !MakeSecurityDatabase()) {
        return;
    }
    // setpriv makes the kernel kill the server when the test process dies before stopping it.
    FProcess = std::make_unique<TKsProgramRun>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", KS_FIREBIRD_SERVER_PATH}, FRoot.Path(),
        RootEnvironment(FRoot));
    FStarted = FProcess->Running() &&
               WaitUntil([this] { return !FProcess->Running() || Accepts(FPort); }, std::chrono::seconds(60)) &&
               FProcess->Running();
    EXPECT_TRUE(FStarted) << "the Firebird server did not start on 127.0.0.1:" << FPort << "\n"
                          << FProcess->Output() << Log();
}

TKsFirebirdServer::~TKsFirebirdServer()
{
    Stop();
    // A server that did not stop is killed by the process object.
}

std::string TKsFirebirdServer::Server() const
{
    return Format("127.0.0.1/%d", FPort);
}

TKsDBSettings TKsFirebirdServer::Settings(const std::string& FilePath) const
{
    TKsDBSettings settings;
    settings.Server = Server();
    settings.FilePath = FilePath;
    settings.UserName = "SYSDBA";
    settings.Password = kPassword;
    return settings;
}

std::string TKsFirebirdServer::Log() const
{
    return ReadTextFile(FRoot.File("firebird.log"));
}

bool TKsFirebirdServer::Stop()
{
    if (!FProcess || !FProcess->Running()) {
        return true;
    }
    FProcess->Signal(SIGTERM);
    int code = 0;
    if (FProcess->WaitExit(code, std::chrono::seconds(30))) {
        return true;
    }
    // On a busy machine the server may take its time ending its attachments: it is the
    // test's tool, not its subject, and goes at once.
    FProcess->Signal(SIGKILL);
    const bool ended = FProcess->WaitExit(code, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "the Firebird server did not end, even on SIGKILL";
    return ended;
}

bool TKsFirebirdServer::MakeRoot()
{
    // The build's root holds what the server needs beside its configuration: the message
    // file, the plugin list and links to the plugins, the character sets.
    const fs::path source = FirebirdRoot();
    const fs::path root = FRoot.Path();
    std::error_code error;
    fs::create_directories(root / "lock", error);
    fs::create_directories(root / "db", error);
    fs::copy(source / "intl", root / "intl", fs::copy_options::recursive, error);
    for (const char* name : {"firebird.msg", "plugins.conf"}) {
        if (!error) {
            fs::copy_file(source / name, root / name, error);
        }
    }
    if (!error) {
        fs::create_directory_symlink(fs::canonical(source / "plugins"), root / "plugins", error);
    }
    EXPECT_FALSE(error) << "cannot lay out a Firebird root in " << root << " from " << source << ": "
                        << error.message();
    if (error) {
        return false;
    }
    WriteTextFile(FRoot.File("firebird.conf"), Format("# A server of its own for one test.\n"
                                                      "ServerMode = Super\n"
                                                      "RemoteServicePort = %d\n"
                                                      "RemoteBindAddress = 127.0.0.1\n"
                                                      "SecurityDatabase = %s\n"
                                                      "UdfAccess = None\n",
                                                      FPort, FRoot.File("security.fdb")));
    return true;
}

bool TKsFirebirdServer::MakeSecurityDatabase()
{
    // isql-fb opens the new file through the embedded engine of the private root, whose
    // configuration names this file as the security database: the user goes into it. The
    // password travels on standard input, not on a command line.
    TKsProgramRun isql({KS_FIREBIRD_ISQL_PATH, "-q"}, FRoot.Path(), RootEnvironment(FRoot));
    isql.WriteInput(Format("create database '%s' user 'SYSDBA';\n"
                           "create user SYSDBA password '%s' using plugin Srp;\n"
                           "commit;\n",
                           FRoot.File("security.fdb"), kPassword));
    isql.CloseInput();
    int code = -1;
    const bool ended = isql.WaitExit(code, std::chrono::seconds(120));
    EXPECT_TRUE(ended && code == 0) << "isql-fb could not make the security database: " << isql.Output();
    return ended && code == 0 && IsExistingFile(FRoot.File("security.fdb"));
}
