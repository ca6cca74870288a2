#pragma once
// The home of a backup server under test, as the programs find it: VAULT_HOME while it lives,
// etc/vaultd.ini listening on 127.0.0.1, a catalog of its own and the folder "storage", on
// which the account "main" of the group "corp" is seeded (see ksCatalogSeed.h). Users of
// "corp" are added with AddUser; the server the programs run (TKsServerHost, which gives
// its cache to the transaction sessions) is then started on the home with StartServer, and
// clients reach it with the helpers below.

#include <cstdint>
#include <memory>
#include <string>

#include "ksCacheEngine.h"
#include "ksConnection.h"
#include "ksKestrumDbDriver.h"
#include "ksServerHost.h"
#include "ksTempCatalog.h"
#include "ksTempHome.h"

// The password hash of every seeded user.
inline constexpr const char* kKsTestPassHash = "0123456789ABCDEF";
// Catalog rights of the seeded users.
inline constexpr int32_t kKsTestRightsAll = 0x1 | 0x2 | 0x4 | 0x8 | 0x10; // enabled ... delete
inline constexpr int32_t kKsTestRightAdmin = 0x20;
inline constexpr int32_t kKsTestRightDelete = 0x10;

struct TKsTestSiteConfig {
    // Written as the key TrustLoopbackLogins: true lets the tests' own loopback logins in
    // without a password ("TrustLoopbackLogins=1"), false checks them ("TrustLoopbackLogins=0").
    bool TrustLoopbackLogins = true;
    // The listening port (0: the system chooses; a child program needs a fixed one).
    uint16_t Port = 0;
    // Lines of the SystemSettings section after the listener's, each ended by "\r\n", and
    // sections after the configuration's own.
    std::string ExtraSystemSettings;
    std::string ExtraSections;
    // The log folder made beforehand, as the packages install it.
    bool LogFolder = false;
    // Neither account nor group: a catalog as it is before the first configuration.
    bool EmptyCatalog = false;
};

class TKsTestSite {
public:
    // Writes the configuration and seeds the account and the group (committed). Test
    // failures when the catalog cannot be opened.
    explicit TKsTestSite(const TKsTestSiteConfig& Config = {});
    // Ends the site's driver (without committing); the home and catalog go.
    ~TKsTestSite();
    TKsTestSite(const TKsTestSite&) = delete;
    TKsTestSite& operator=(const TKsTestSite&) = delete;

    const std::string& Path() const { return FHome.Path(); }
    std::string File(const std::string& Name) const { return FHome.File(Name); }
    const TKsTempCatalog& Catalog() const { return FCatalog; }
    const std::string& StoragePath() const { return FStorage; }
    int64_t AccountID() const { return FAccountID; }
    int64_t GroupID() const { return FGroupID; }
    std::string StartLog() const;
    std::string MainLog() const;

    // The site's own driver on the catalog, opened at the first call, in a transaction of its
    // own: CommitAndRestart publishes what a test wrote.
    TKsServerDbDriver& Db();
    // Commits and closes the site's driver (a later Db() opens it again).
    void CloseDb();
    // A user Name of "corp" with PassHash, Rights and hard quotas (0: none), written in Db()'s
    // transaction (not committed); its id.
    int64_t AddUser(const std::string& Name, int32_t Rights = kKsTestRightsAll, int64_t VersionsHard = 0,
                    int64_t SizeHard = 0, const std::string& PassHash = kKsTestPassHash);

    // The programs' server on this home, started; a test failure when it did not start.
    std::unique_ptr<TKsServerHost> StartServer(const TKsServerOptions& Options = {});

private:
    TKsTempHome FHome;
    TKsTempCatalog FCatalog;
    std::string FStorage;
    int64_t FAccountID = -1;
    int64_t FGroupID = -1;
    TKsCacheEngine FCache;
    std::unique_ptr<TKsServerDbDriver> FDb;
};

// How long a test's client waits for a reply: a reply may wait for a commit's sync, and on a
// busy machine (load 44, builds writing beside) one took more than 10 s.
constexpr int kKsTestReadTimeoutMs = 60000;

// A connection to 127.0.0.1:Port reading with a time-out of ReadTimeoutMs.
std::unique_ptr<TKsClientConnection> TestConnect(uint16_t Port, int ReadTimeoutMs = kKsTestReadTimeoutMs);
// A connection with a session of Login ("alice@corp"); the session's id in SessionId.
// EKsProtocolError with the server's code when the login is refused.
std::unique_ptr<TKsClientConnection> TestLogin(uint16_t Port, const std::string& Login, int64_t& SessionId,
                                               const std::string& PassHash = kKsTestPassHash,
                                               int ReadTimeoutMs = kKsTestReadTimeoutMs);
