// The storage account commands over TCP: creation and change, the list with the space of the
// drive and the folder shown, deletion refused while a backup or a group uses the account,
// the statistics of an account (zeros for an unknown one) and a backup's folder.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ksAdminCatalogFixture.h"
#include "ksAdminContentFixture.h"
#include "ksGatewayStack.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class TKsAccountCommandsTest : public TKsAdminCatalogTest {
protected:
    int64_t UpdateAccount(int64_t Id, const std::string& Name, const std::string& Path)
    {
        TKsStorageAccountStruct account{};
        account.AccountID = Id;
        CopyToCharArray(account.Name, Name);
        CopyToCharArray(account.Path, Path);
        account.StorageSize = 1000;
        TKsAdminStack::WriteUpdateStorageAccountRequest(Root(), FRootSession, account);
        return TKsAdminStack::ReadUpdateStorageAccountResponse(Root());
    }

    TKsStorageAccountStruct AccountInfos(int64_t Id)
    {
        TKsAdminStack::WriteGetAccountInfosRequest(Root(), FRootSession, Id);
        TKsStorageAccountStruct account{};
        TKsAdminStack::ReadGetAccountInfosResponse(Root(), account);
        return account;
    }
};

TEST_F(TKsAccountCommandsTest, AccountsAreCreatedChangedAndListedWithTheirSpace)
{
    const std::string apart = FSite->Path() + "/apart";
    const int64_t second = UpdateAccount(-1, "second", apart);
    EXPECT_GT(second, FAccount);
    EXPECT_EQ(UpdateAccount(second, "renamed", apart + "/other"), second);
    // The server made the new folder; gone again, it is not judged again for a rename.
    EXPECT_TRUE(std::filesystem::is_directory(apart + "/other"));
    std::filesystem::remove(apart + "/other");
    EXPECT_EQ(UpdateAccount(second, "renamed", apart + "/other"), second);
    const TKsStorageAccountStruct read = AccountInfos(second);
    EXPECT_EQ(CharArrayToString(read.Name), "renamed");
    EXPECT_EQ(CharArrayToString(read.Path), apart + "/other");
    EXPECT_EQ(CharArrayToString(read.DisplayLocation), apart + "/other/");
    // A folder that does not exist has no drive to measure.
    EXPECT_EQ(+read.TotalSize, 0);
    EXPECT_EQ(+read.StorageSize, 0);
    const TKsStorageAccountStruct main = AccountInfos(FAccount);
    EXPECT_GT(+main.TotalSize, 0);
    EXPECT_GE(+main.TotalSize, +main.FreeSpace);
    EXPECT_EQ(CharArrayToString(main.DisplayLocation), FStorage + "/");

    TKsAdminStack::WriteGetAccountsListRequest(Root(), FRootSession);
    TKsStorageAccountStructs accounts;
    TKsAdminStack::ReadGetAccountsListResponse(Root(), accounts);
    ASSERT_EQ(accounts.size(), 2u);
    for (const TKsStorageAccountStruct& account : accounts) {
        EXPECT_EQ(account.TotalSize > 0, account.AccountID != second) << +account.AccountID;
    }

    // Refusals: unknown account, a plain folder holding ";", a non-administrator.
    TKsStorageAccountStruct account{};
    account.AccountID = 999999;
    CopyToCharArray(account.Name, "x");
    CopyToCharArray(account.Path, FStorage);
    TKsAdminStack::WriteUpdateStorageAccountRequest(Root(), FRootSession, account);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
    account.AccountID = -1;
    CopyToCharArray(account.Path, FStorage + "/a;b");
    TKsAdminStack::WriteUpdateStorageAccountRequest(Root(), FRootSession, account);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 576);
    TKsAdminStack::WriteGetAccountInfosRequest(Root(), FRootSession, 999999);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
    TKsAdminStack::WriteGetAccountsListRequest(Alice(), FAliceSession);
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 502);
}

// A location is judged when an account gets it: the server's own folders (links followed),
// a folder that cannot be made, a file, and a location that names no folder are refused with
// the reason, and the account keeps what it had.
TEST_F(TKsAccountCommandsTest, ALocationThatCannotHoldBackupsIsRefusedWithItsReason)
{
    const std::string home = FSite->Path();
    std::filesystem::create_directory_symlink(home + "/db", FStorage + "/catalog-link");
    std::ofstream(FStorage + "/plain-file") << "x";
    const std::string binDir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    struct TCase {
        std::string Path;
        std::string Reason;
    };
    const TCase cases[] = {
        {home, "lies in the server's own folder \"" + home + "\""},
        {home + "/db", "lies in the server's own folder \"" + home + "/db\""},
        {home + "/db/", "lies in the server's own folder \"" + home + "/db\""},
        {home + "/etc/backups", "lies in the server's own folder \"" + home + "/etc\""},
        {home + "/log", "lies in the server's own folder \"" + home + "/log\""},
        {home + "/storage/../db/x", "lies in the server's own folder \"" + home + "/db\""},
        {FStorage + "/catalog-link", "lies in the server's own folder \"" + home + "/db\""},
        {binDir + "/backups", "lies in the server's own folder \"" + binDir + "\""},
        {FStorage + "/plain-file/sub", "does not exist and cannot be created"},
        {FStorage + "/plain-file", "is not a folder"},
        {"vsa://p=elsewhere;fm=bydrivepath;fv=/;sp=tmp;", "names no folder of this server"},
        // A relative folder would be made in whatever folder the server was started from.
        {"relatif-x", "Storage folder \"relatif-x/\" is relative"},
    };
    for (const int64_t id : {int64_t{-1}, FAccount}) {
        for (const TCase& test : cases) {
            SCOPED_TRACE(test.Path + (id == -1 ? " (new account)" : " (moved account)"));
            TKsStorageAccountStruct account{};
            account.AccountID = id;
            CopyToCharArray(account.Name, "moved");
            CopyToCharArray(account.Path, test.Path);
            TKsAdminStack::WriteUpdateStorageAccountRequest(Root(), FRootSession, account);
            const TKsErrorReply refused = ReadErrorReply(Root());
            EXPECT_EQ(refused.Code, 572);
            EXPECT_NE(refused.Text.find(test.Reason), std::string::npos) << refused.Text;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home + "/etc/backups"));
    EXPECT_FALSE(std::filesystem::exists("relatif-x"));
    const TKsStorageAccountStruct kept = AccountInfos(FAccount);
    EXPECT_EQ(CharArrayToString(kept.Path), FStorage);
    EXPECT_NE(CharArrayToString(kept.Name), "moved");
    TKsAdminStack::WriteGetAccountsListRequest(Root(), FRootSession);
    TKsStorageAccountStructs accounts;
    TKsAdminStack::ReadGetAccountsListResponse(Root(), accounts);
    EXPECT_EQ(accounts.size(), 1u);

    // A folder beside the server's own, made with its parents, and an access string to it.
    EXPECT_GT(UpdateAccount(-1, "deep", home + "/apart/a/b/c"), FAccount);
    EXPECT_TRUE(std::filesystem::is_directory(home + "/apart/a/b/c"));
    EXPECT_EQ(UpdateAccount(FAccount, "vsa", "vsa://p=win-native;fm=bydrivepath;fv=/;sp=" + FStorage.substr(1) +
                                                 "/vsa;s=;sm=df;"),
              FAccount);
    EXPECT_TRUE(std::filesystem::is_directory(FStorage + "/vsa"));
}

// A location longer than the record keeps (511 bytes) is refused, saying both lengths,
// for a new account and a moved one: kept cut, it would name another folder, which the next
// run would make and fill. One of 511 characters is kept whole.
TEST_F(TKsAccountCommandsTest, ALocationTheRecordCannotHoldIsRefusedNotCut)
{
    // Beside the fixture's account, whose folder no other account may lie in.
    const std::string apart = FSite->Path() + "/long";
    const std::string prefix = "vsa://p=win-native;fm=bydrivepath;fv=/;sp=" + apart.substr(1) + "/";
    const std::string options = ";s=;sm=df;";
    std::string whole = prefix;
    for (int i = 0; whole.size() < 560; ++i) {
        whole += Format("abcdefghij-%.3d/", i);
    }
    whole += options;
    for (const int64_t id : {int64_t{-1}, FAccount}) {
        SCOPED_TRACE(id);
        SendQuery(Root(), "UpdateStorageAccount", FRootSession,
                  {{"AccountID", std::to_string(id)}, {"Name", "long"}, {"Path", whole}});
        const TKsErrorReply refused = ReadErrorReply(Root());
        EXPECT_EQ(refused.Code, 572);
        EXPECT_NE(refused.Text.find(Format("Storage location of %d bytes is longer than the 511 bytes", whole.size())),
                  std::string::npos)
            << refused.Text;
    }
    EXPECT_EQ(CharArrayToString(AccountInfos(FAccount).Path), FStorage);
    EXPECT_FALSE(std::filesystem::exists(apart + "/abcdefghij-000"));

    std::string fits = whole.substr(0, 511 - options.size());
    while (fits.back() == '/') {
        fits.pop_back();
    }
    fits += options;
    const int64_t id = UpdateAccount(-1, "long", fits);
    EXPECT_EQ(CharArrayToString(AccountInfos(id).Path), fits);
}

// Two accounts of one name (in any case) could not be told apart, and two on one folder, or
// one inside the other's, would mix their backups' folders: a creation or a change that would
// make them is refused, naming the account already there, and nothing is made or changed. A
// change that keeps the name and the folder is not judged again.
TEST_F(TKsAccountCommandsTest, AnAccountKeepsItsNameAndFolderToItself)
{
    const std::string main = CharArrayToString(AccountInfos(FAccount).Name);
    const std::string apart = FSite->Path() + "/apart";
    const int64_t other = UpdateAccount(-1, "Archives", apart);
    const std::string mainNamed = Format("storage account #%d \"%s\"", FAccount, main);
    const std::string otherNamed = Format("storage account #%d \"Archives\"", other);
    struct TCase {
        int64_t Id;
        std::string Name;
        std::string Path;
        int Code;
        std::string Said;
    };
    const TCase cases[] = {
        {-1, "ARCHIVES", FSite->Path() + "/third", 575, Format("Storage account #%d \"Archives\" already has this name", other)},
        {-1, "third", FStorage, 572, "the folder \"" + FStorage + "\" of " + mainNamed},
        {-1, "third", FStorage + "/", 572, mainNamed},
        {-1, "third", FStorage + "/inside", 572, mainNamed},
        {-1, "third", FSite->Path(), 572, "lies in the server's own folder"},
        {-1, "third", apart + "/../apart/deeper", 572, otherNamed},
        {-1, "third", "vsa://p=win-native;fm=bydrivepath;fv=/;sp=" + apart.substr(1) + ";s=;sm=df;", 572, otherNamed},
        {other, main, apart, 575, Format("Storage account #%d \"%s\" already has this name", FAccount, main)},
        {other, "Archives", FStorage + "/sub", 572, mainNamed},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name + " " + test.Path);
        TKsStorageAccountStruct account{};
        account.AccountID = test.Id;
        CopyToCharArray(account.Name, test.Name);
        CopyToCharArray(account.Path, test.Path);
        TKsAdminStack::WriteUpdateStorageAccountRequest(Root(), FRootSession, account);
        const TKsErrorReply refused = ReadErrorReply(Root());
        EXPECT_EQ(refused.Code, test.Code);
        EXPECT_NE(refused.Text.find(test.Said), std::string::npos) << refused.Text;
    }
    TKsAdminStack::WriteGetAccountsListRequest(Root(), FRootSession);
    TKsStorageAccountStructs accounts;
    TKsAdminStack::ReadGetAccountsListResponse(Root(), accounts);
    EXPECT_EQ(accounts.size(), 2u);
    EXPECT_EQ(CharArrayToString(AccountInfos(other).Path), apart);
    EXPECT_EQ(CharArrayToString(AccountInfos(other).Name), "Archives");

    // Kept name and folder: a change of the size alone, then of the name's case, is taken.
    EXPECT_EQ(UpdateAccount(other, "Archives", apart), other);
    EXPECT_EQ(UpdateAccount(other, "ARCHIVES", apart), other);
    // A folder beside another's, whose name starts the same, is apart.
    EXPECT_GT(UpdateAccount(-1, "third", FStorage + "2"), other);
}

TEST_F(TKsAccountCommandsTest, AnAccountInUseIsKept)
{
    // Used by alice's backup and as the default of the group "corp".
    TKsAdminStack::WriteDeleteAccountRequest(Root(), FRootSession, FAccount);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 569);
    EXPECT_EQ(+AccountInfos(FAccount).AccountID, FAccount);
    const int64_t spare = UpdateAccount(-1, "spare", FSite->Path() + "/spare");
    TKsAdminStack::WriteDeleteAccountRequest(Root(), FRootSession, spare);
    ReadOk(Root());
    TKsAdminStack::WriteDeleteAccountRequest(Root(), FRootSession, spare);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
}

TEST_F(TKsAccountCommandsTest, StatisticsAndStorageFolder)
{
    TKsAccountStatsStruct stats{};
    stats.CountFiles = 7;
    TKsAdminStack::WriteGetAccountStatsRequest(Root(), FRootSession, 999999);
    TKsAdminStack::ReadGetAccountStatsResponse(Root(), stats);
    EXPECT_EQ(stats.CountFiles, 0);
    EXPECT_EQ(stats.CountVersions, 0);
    EXPECT_EQ(stats.TotalSize, 0);
    EXPECT_EQ(stats.StoredSize, 0);
    // Alice's backup holds nothing yet.
    TKsAdminStack::WriteGetAccountStatsRequest(Root(), FRootSession, FAccount);
    TKsAdminStack::ReadGetAccountStatsResponse(Root(), stats);
    EXPECT_EQ(stats.CountVersions, 0);

    SendQuery(Root(), "GetBackupStorageInfo", FRootSession, {{"BackupID", std::to_string(FAliceBackup)}});
    const std::string folder = TKsStackBase::GetStringProperty(ReadReply(Root()), "ShellLocation", "", true);
    EXPECT_EQ(folder.rfind(FStorage + "/B", 0), 0u) << folder;
    EXPECT_NE(folder.find(Format("_%d", FAliceBackup)), std::string::npos) << folder;
    SendQuery(Root(), "GetBackupStorageInfo", FRootSession, {{"BackupID", "999999"}});
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
}

class TKsAccountStatsTest : public TKsAdminContentTest {};

TEST_F(TKsAccountStatsTest, StatisticsSumTheBackupsOfTheAccount)
{
    TKsTestLogin alice = Login("alice");
    TKsTestLogin bob = Login("bob");
    BackupWithFiles(alice, "Alice's", 3);
    BackupWithFiles(bob, "Bob's", 2);
    TKsTestLogin root = Login("root");
    TKsAdminStack::WriteGetAccountStatsRequest(*root, root.Session, FAccount);
    TKsAccountStatsStruct stats{};
    TKsAdminStack::ReadGetAccountStatsResponse(*root, stats);
    EXPECT_EQ(stats.CountFiles, 5);
    EXPECT_EQ(stats.CountVersions, 5);
    EXPECT_GT(stats.TotalSize, 0);
    EXPECT_GT(stats.StoredSize, 0);
    TKsAdminStack::WriteGetAccountStatsRequest(*alice, alice.Session, FAccount);
    EXPECT_EQ(ReadErrorReply(*alice).Code, 502);
}

} // namespace
