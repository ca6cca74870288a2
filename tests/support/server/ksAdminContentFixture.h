#pragma once
// A backup server with a catalog and a storage account of the test's own, for the
// administration commands that work on stored content (deletion, quota purge, storage
// check, export and import): users made directly in the catalog, sessions over TCP, and
// content put on the server as a client would (TKsUploadClient) or, for large counts,
// written straight into the catalog and the backup folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksCacheEngine.h"
#include "ksConnection.h"
#include "ksKestrumDbDriver.h"
#include "ksServerHost.h"
#include "ksTestSite.h"
#include "ksUploadClient.h"

// One user's connection with its session.
struct TKsTestLogin {
    std::unique_ptr<TKsClientConnection> Connection;
    int64_t Session = -1;
    TKsConnection& operator*() { return *Connection; }
};

class TKsAdminContentTest : public ::testing::Test {
protected:
    // The users alice, bob (both all rights but administration), carol (no delete right)
    // and root (administrator), in group "corp" on the account "main"; then the server.
    void SetUp() override { NewSite(); }
    void TearDown() override { CloseSite(); }

    // Stops the server and drops the home, catalog and storage; then a new site of its own
    // (another server, as far as the tests can tell) with the same users.
    void NewSite();
    void CloseSite();

    // Called by SetUp before the server starts, with the catalog open: a test class adds
    // rows of its own here (quota limits...).
    virtual void PrepareCatalog(TKsServerDbDriver& Db) { (void)Db; }

    TKsTestLogin Login(const std::string& Name);
    // A backup of the login's user with one root "C:\Data" holding Count small files, uploaded
    // and committed over TCP; the root's id in RootId when given.
    int64_t BackupWithFiles(TKsTestLogin& Login, const std::string& Name, int Count, int64_t* RootId = nullptr);

    // A driver of the test's own on the catalog, in its own transaction (commit to publish).
    TKsServerDbDriver& Db();
    // The backup's folder in the account; empty when the id never had one.
    std::string BackupDir(int64_t BackupId) const;
    // The stored file of StorageId in the backup's folder.
    std::string StoredFile(int64_t BackupId, int64_t StorageId) const;
    // Waits (up to 10 s) until the server's main log holds Text.
    bool LogHas(const std::string& Text) const;
    // Regular files under the backup's folder whose name starts with "S" (stored files).
    std::vector<std::string> StoredFiles(int64_t BackupId) const;

    std::unique_ptr<TKsTestSite> FSite;
    std::string FStorage;
    int64_t FAccount = -1;
    int64_t FGroup = -1;
    int64_t FAlice = -1;
    int64_t FBob = -1;
    int64_t FCarol = -1;
    int64_t FRoot = -1;
    std::unique_ptr<TKsServerHost> FServer;

private:
    TKsCacheEngine FCache;
    std::unique_ptr<TKsServerDbDriver> FDb;
};
