/*
 * Checks backup and restore of a catalog against a real temporary database. Each test starts from
 * two committed accounts, takes a backup, changes the live catalog, then restores and compares the
 * account names left. The failing cases feed a truncated backup, a missing one and a missing
 * database, and expect a message with the live rows untouched. Changes are committed before a
 * backup, a restore or a comparison, since each of these works apart from the driver that wrote.
 */
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ksDbDriver.h"
#include "ksTempCatalog.h"

namespace {

// Standard input is a pipe that nobody writes to while the object lives: a read of it waits.
class TKsSilentStandardInput {
public:
    TKsSilentStandardInput()
    {
        FSaved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        // The object keeps the write end open as well: if it were closed, a read would meet end of
        // file at once instead of waiting.
        if (::pipe2(FPipe, O_CLOEXEC) == 0) {
            ::dup2(FPipe[0], STDIN_FILENO);
        }
    }
    ~TKsSilentStandardInput()
    {
        ::dup2(FSaved, STDIN_FILENO);
        ::close(FSaved);
        ::close(FPipe[0]);
        ::close(FPipe[1]);
    }

private:
    int FSaved = -1;
    int FPipe[2] = {-1, -1};
};

// Leaves the transaction open: the caller commits once its rows are in.
void AddAccount(TKsDbDriver& Driver, int64_t Id, const std::string& Name)
{
    Driver.SetSQL("INSERT INTO TACCOUNTS (ID, NAME, PATH, STORAGESIZE) VALUES (:ID, :Name, :Path, 0)");
    Driver.SetParamInt64("ID", Id);
    Driver.SetParamString("Name", Name);
    Driver.SetParamString("Path", "/srv/" + Name);
    Driver.Execute();
}

// Joins the names in name order, each followed by a semicolon, so one string comparison covers
// both the rows present and their bytes.
std::string AccountNames(const TKsTempCatalog& Catalog)
{
    auto driver = Catalog.NewDriver();
    std::string names;
    driver->SetSQL("SELECT ID, NAME, PATH FROM TACCOUNTS ORDER BY NAME");
    for (driver->Open(); !driver->Eof(); driver->Next()) {
        names += driver->GetFieldString("NAME") + ";";
    }
    return names;
}

class BackupRestore : public ::testing::Test {
protected:
    TKsTempCatalog FCatalog;
    std::string FBackup = FCatalog.Folder().File("catalog.fbk");

    void SetUp() override
    {
        auto driver = FCatalog.NewDriver();
        AddAccount(*driver, 1, "alpha");
        AddAccount(*driver, 2, "b\xEAta");
        driver->EndTransaction(kKsEndCommit, true);
    }
};

TEST_F(BackupRestore, RestoreBringsBackTheRowsOfTheBackup)
{
    // A non-empty start shows that a successful backup clears the message.
    std::string error = "stale";
    ASSERT_TRUE(TKsDbDriver::BackupDatabase(FCatalog.Settings(), FBackup, TKsTempCatalog::ClientLibrary(), error))
        << error;
    EXPECT_EQ(error, "");
    ASSERT_GT(std::filesystem::file_size(FBackup), 0u);
    {
        // The live catalog now differs from the backup both ways, one row more and one fewer, so a
        // restore that merged rows would be noticed.
        auto driver = FCatalog.NewDriver();
        AddAccount(*driver, 3, "gamma");
        driver->SetSQL("DELETE FROM TACCOUNTS WHERE ID=1");
        driver->Execute();
        driver->EndTransaction(kKsEndCommit, true);
    }
    EXPECT_EQ(AccountNames(FCatalog), "b\xEAta;gamma;");

    ASSERT_TRUE(TKsDbDriver::RestoreDatabase(FCatalog.Settings(), FBackup, TKsTempCatalog::ClientLibrary(), error))
        << error;
    EXPECT_EQ(AccountNames(FCatalog), "alpha;b\xEAta;");
    EXPECT_FALSE(std::filesystem::exists(FCatalog.FilePath() + ".restoring"));
}

TEST_F(BackupRestore, ATruncatedBackupLeavesTheLiveCatalogAsItWas)
{
    std::string error;
    ASSERT_TRUE(TKsDbDriver::BackupDatabase(FCatalog.Settings(), FBackup, TKsTempCatalog::ClientLibrary(), error))
        << error;
    {
        auto driver = FCatalog.NewDriver();
        AddAccount(*driver, 3, "gamma");
        driver->EndTransaction(kKsEndCommit, true);
    }
    const std::string truncated = FCatalog.Folder().File("truncated.fbk");
    {
        std::ifstream in(FBackup, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(truncated, std::ios::binary);
        // Half of the bytes keeps a valid beginning, so the failure comes from the missing rest
        // and not from an unknown format.
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    {
        // The engine must not ask this process's standard input for another volume.
        TKsSilentStandardInput silent;
        EXPECT_FALSE(
            TKsDbDriver::RestoreDatabase(FCatalog.Settings(), truncated, TKsTempCatalog::ClientLibrary(), error));
    }
    EXPECT_NE(error, "");
    // The message must fit on one line, even when the engine reports several.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(AccountNames(FCatalog), "alpha;b\xEAta;gamma;");
    EXPECT_FALSE(std::filesystem::exists(FCatalog.FilePath() + ".restoring"));
}

TEST_F(BackupRestore, MissingFilesAndDatabasesGiveFalseWithTheEnginesMessage)
{
    std::string error;
    EXPECT_FALSE(TKsDbDriver::RestoreDatabase(FCatalog.Settings(), FCatalog.Folder().File("none.fbk"),
                                              TKsTempCatalog::ClientLibrary(), error));
    EXPECT_NE(error.find("none.fbk"), std::string::npos) << error;
    EXPECT_EQ(AccountNames(FCatalog), "alpha;b\xEAta;");

    TKsDBSettings missing = FCatalog.Settings();
    missing.FilePath = FCatalog.Folder().File("missing.fdb");
    EXPECT_FALSE(TKsDbDriver::BackupDatabase(missing, FBackup, TKsTempCatalog::ClientLibrary(), error));
    EXPECT_NE(error, "");
    // A failed backup must not create the database it was asked to read.
    EXPECT_FALSE(std::filesystem::exists(missing.FilePath));
}

} // namespace
