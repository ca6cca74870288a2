#pragma once
// vaultrun, the server program, run as a child process for whole-system tests: a home of its
// own (etc/vaultd.ini listening on a free port of 127.0.0.1, loopback logins not trusted, an
// empty catalog made from the DDL by ks_mkcatalog) and the program started on it. It is ready
// once it answers an Echo; it is stopped with SIGTERM as systemd stops it, and killed when it
// does not end in time. Kill and Start again work on the same home and port, as after a crash.
//
// A test area links ks_test_vaultrun, which builds vaultrun and ks_mkcatalog first:
//     TKsVaultrunServer server;                // started; ASSERT_TRUE(server.Ready())
//     connect to 127.0.0.1:server.Port()...
// The catalog is empty, so the server is not configured: the built-in administrator
// "kestrum@kestrum" logs in with an empty password until the first user exists.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksProgramRun.h"
#include "ksTempFolder.h"

struct TKsVaultrunConfig {
    // The channel cipher's key (Netkey); empty: no cipher.
    std::string NetKey;
    int LogLevel = 2;
    // The address it listens on ("0.0.0.0": every address, as scripts/serve does). Its
    // readiness is asked on 127.0.0.1, so it must be that or every address.
    std::string ListenIP = "127.0.0.1";
    // Extra lines of the SystemSettings section, each ended by "\n", and extra sections after
    // the configuration's own.
    std::string ExtraSystemSettings;
    std::string ExtraSections;
    // False: the home and its catalog are made but nothing is started (a test that starts
    // the server its own way, as a service).
    bool StartNow = true;
    // The session timer's period in milliseconds (vaultrun's -sessiontick); 0: the product's.
    // Its idle limit is seven of them.
    int SessionTickMs = 0;
};

class TKsVaultrunServer {
public:
    // Makes the home and the catalog and starts vaultrun; test failures (and Ready() false)
    // when any of it fails.
    explicit TKsVaultrunServer(const TKsVaultrunConfig& Config = {});
    // Stops vaultrun (see Stop) and removes the home.
    ~TKsVaultrunServer();
    TKsVaultrunServer(const TKsVaultrunServer&) = delete;
    TKsVaultrunServer& operator=(const TKsVaultrunServer&) = delete;

    // True while the program started last answered its Echo and has not been stopped.
    bool Ready() const { return FReady; }
    uint16_t Port() const { return FPort; }
    const std::string& Home() const { return FHome.Path(); }
    // Home joined with a relative name ("log/kslog.log").
    std::string File(const std::string& Name) const { return FHome.File(Name); }
    const std::string& CatalogPath() const { return FCatalog; }
    const TKsVaultrunConfig& Config() const { return FConfig; }

    // Starts vaultrun on the home and port when it is not running and waits (up to a minute)
    // for its Echo; true when it answered. A test failure when it did not.
    bool Start();
    // SIGTERM, then waits up to a minute for the end; SIGKILL when it did not end. The exit
    // code (128 + the signal's number when a signal ended it), or -1 when nothing ran.
    int Stop();
    // SIGKILL at once, as a crash or a power cut would end it; the home stays for a Start.
    void Kill();
    // Sends Number to the program started last while it runs: SIGSTOP makes a server that
    // stops answering (its port still takes connections, nothing is read), SIGCONT lets it go
    // on. A test that stops it lets it go on before Stop. SIGSTOP returns once every thread of
    // the program is stopped (a test failure past a minute): a signal is only sent when kill
    // returns, and a thread busy on a loaded machine could still read a request meanwhile.
    void Signal(int Number);
    // Whether bytes sent to its port wait unread: an established connection to it, accepted or
    // not, holds some in its receive queue (/proc/net/tcp). Of a stopped server, the sign that a
    // request reached it and is held.
    bool HoldsUnreadBytes() const;
    // What the program started last wrote on its standard output (its log echo).
    std::string Output() const;
    // The lines of Output() between bytes From and To (sizes Output() had before and after
    // them), without their ends; a last line not yet ended is left out.
    std::vector<std::string> OutputLines(size_t From, size_t To = std::string::npos) const;

private:
    TKsVaultrunConfig FConfig;
    TKsTempFolder FHome;
    std::string FCatalog;
    uint16_t FPort = 0;
    bool FReady = false;
    std::unique_ptr<TKsProgramRun> FRun;
};
