#pragma once
// A server catalog driver on a catalog shared by the tests of one suite. Each test works in
// its own transaction, rolled back when its driver goes, and with a cache of its own, so the
// tests do not see each other's rows.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ksCacheEngine.h"
#include "ksDbVersionRows.h"
#include "ksKestrumDbDriver.h"
#include "ksTempCatalog.h"
#include "ksText.h"

class TKsServerDbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FCatalog = new TKsTempCatalog(); }
    static void TearDownTestSuite()
    {
        delete FCatalog;
        FCatalog = nullptr;
    }

    void SetUp() override
    {
        FDriver = NewDriver(-1);
        ASSERT_TRUE(FDriver->InTransaction());
    }

    // A connected driver in a transaction of its own (not retaining, as a session's).
    std::unique_ptr<TKsServerDbDriver> NewDriver(int64_t OwnerId)
    {
        auto driver =
            std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), OwnerId, FCatalog->Settings());
        driver->Retaining = false;
        if (!driver->ConnectAndStart()) {
            ADD_FAILURE() << "cannot open the test catalog: " << driver->LastError();
        }
        return driver;
    }

    TKsServerDbDriver& Db() { return *FDriver; }

    // ---- Rows made for the tests.

    int64_t MakeAccount(const std::string& Name, const std::string& Path = "/srv/vault")
    {
        TKsStorageAccountStruct account{};
        CopyToCharArray(account.Name, Name);
        CopyToCharArray(account.Path, Path);
        return Db().AddAccount(account);
    }

    int64_t MakeGroup(const std::string& Name, int64_t AccountID = 0, int32_t Mask = 0)
    {
        TKsGroupStruct group{};
        CopyToCharArray(group.GroupDomain, Name);
        CopyToCharArray(group.Description, "group " + Name);
        group.DefaultStorageAccount = AccountID;
        group.DefaultUserMask = Mask;
        return Db().AddGroup(group);
    }

    int64_t MakeUser(const std::string& Name, int64_t GroupID = 0)
    {
        TKsUserStruct user{};
        CopyToCharArray(user.UserName, Name);
        user.GroupID = GroupID;
        user.Rights = 0x3F;
        return Db().AddUser(user);
    }

    static TKsBackupStruct BackupRecord(const std::string& Name)
    {
        TKsBackupStruct backup{};
        backup.ID = -1;
        CopyToCharArray(backup.Name, Name);
        return backup;
    }

    int64_t MakeBackup(const std::string& Name, int64_t UserID = 0)
    {
        return Db().AddBackup(BackupRecord(Name), UserID);
    }

    int64_t MakeRoot(int64_t BackupID, const std::string& Path)
    {
        TKsRootOfBackupStruct root{};
        root.BackupID = BackupID;
        CopyToCharArray(root.LocalPath, Path);
        root.Recursive = true;
        return Db().AddRoot(root);
    }

    int64_t MakeFile(int64_t RootID, const std::string& Path)
    {
        const int64_t id = Db().GenerateID("GEN_TFILES");
        Db().SetSQL("INSERT INTO TFILES (ID, ROOTID, FILEPATH, DSESSION) VALUES (:ID, :RootID, "
                    ":FilePath, 0)");
        Db().SetParamInt64("ID", id);
        Db().SetParamInt64("RootID", RootID);
        Db().SetParamString("FilePath", Path);
        Db().Execute();
        return id;
    }

    struct TVersionRow {
        bool Partial = false;
        int64_t FileSize = 0;
        int64_t StoredSize = 0;
        std::string Compression;
        std::string Cipher;
        int64_t DSession = 0;
    };

    int64_t MakeVersion(int64_t FileID, const TVersionRow& Row)
    {
        // Written as the server writes the versions it stores, counted in its root's usage.
        Db().SetSQL("SELECT ROOTID FROM TFILES WHERE ID=:FileID");
        Db().SetParamInt64("FileID", FileID);
        Db().Open();
        const int64_t root = Db().GetFieldInt64("ROOTID");
        TKsDbVersionRows::TRow row;
        row.FileID = FileID;
        row.FileSize = Row.FileSize;
        row.StoredSize = Row.StoredSize;
        row.CmprAlgo = Row.Compression;
        row.EncrAlgo = Row.Cipher;
        row.Partial = Row.Partial;
        row.DSession = Row.DSession;
        return TKsDbVersionRows(Db()).Insert(row, root);
    }

    // Runs a statement of the test itself with one id parameter.
    void Run(const std::string& Sql, const std::string& Param, int64_t Value)
    {
        Db().SetSQL(Sql);
        Db().SetParamInt64(Param, Value);
        Db().Execute();
    }

    TKsCacheEngine FCache;
    std::unique_ptr<TKsServerDbDriver> FDriver;
    static inline TKsTempCatalog* FCatalog = nullptr;
};
