#pragma once
// A Firebird database server of its own for a test: the server binary started as a child
// process in a private root (a temporary folder with its own firebird.conf listening on a free
// port of 127.0.0.1 only, its own security database whose SYSDBA password the test sets, and
// its own lock folder), so that nothing of the machine's Firebird installation is used or
// changed. The server is stopped when the object goes, and killed with the test process if
// that dies first.

#include <cstdint>
#include <memory>
#include <string>

#include "ksProgramRun.h"
#include "ksServerConfig.h"
#include "ksTempFolder.h"

class TKsFirebirdServer {
public:
    // The SYSDBA password of the private security database.
    static constexpr const char* kPassword = "fbserver-Test-Pw5";

    // Starts the server and waits until it accepts connections; EXPECT-fails and leaves
    // Started() false when it cannot.
    TKsFirebirdServer();
    ~TKsFirebirdServer();
    TKsFirebirdServer(const TKsFirebirdServer&) = delete;
    TKsFirebirdServer& operator=(const TKsFirebirdServer&) = delete;

    bool Started() const { return FStarted; }
    uint16_t Port() const { return FPort; }
    // The server as the DBAccess section names it: "127.0.0.1/<port>".
    std::string Server() const;
    // A path inside the private root, where the server keeps the databases of the test.
    std::string File(const std::string& Name) const { return FRoot.File(Name); }
    // SYSDBA on this server, with FilePath as the database.
    TKsDBSettings Settings(const std::string& FilePath) const;
    // The server's own log, for failure messages.
    std::string Log() const;

    // Asks the server to stop (SIGTERM), kills it when it has not ended after 30 s, and
    // waits for its end; true when it ended.
    bool Stop();

private:
    bool MakeRoot();
    bool MakeSecurityDatabase();

    TKsTempFolder FRoot;
    uint16_t FPort = 0;
    std::unique_ptr<TKsProgramRun> FProcess;
    bool FStarted = false;
};
