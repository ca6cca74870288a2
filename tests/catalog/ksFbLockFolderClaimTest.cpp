// The claim of the engine's lock folder that serves a local catalog file: a second claim
// through another folder is refused while a holder lives, both folders named, by whatever name
// of the file (a hard link in another folder) it comes; holders through the same folder share
// it; a holder's death (a real process killed) or its last release lets another folder in; a
// database on a server is not concerned. Each TakeLockFolderClaim is a program of its own to
// the others; the connections of one process share one claim.

#include "ksFbLockFolderClaim.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ksFbClient.h"
#include "ksFbDatabase.h"
#include "ksFbLockCheck.h"
#include "ksScopeExit.h"
#include "ksTempCatalog.h"
#include "ksTempFolder.h"
#include "ksText.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

// The message of the refusal of a claim of Database through Folder; empty when it was taken.
std::string Refusal(const std::string& Database, const std::string& Folder)
{
    try {
        TakeLockFolderClaim(Database, Folder);
    } catch (const EKsDatabaseError& E) {
        return E.what();
    }
    return "";
}

class FbLockFolderClaim : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(FFirst);
        fs::create_directories(FSecond);
        WriteTextFile(FDatabase, "");
        // As the claim names them.
        FFirstName = fs::canonical(FFirst).string();
        FSecondName = fs::canonical(FSecond).string();
    }

    // Another name of the database file, in another folder.
    std::string HardLink()
    {
        const std::string link = FFolder.File("elsewhere/linked.fdb");
        fs::create_directories(fs::path(link).parent_path());
        if (!fs::exists(link)) {
            fs::create_hard_link(FDatabase, link);
        }
        return link;
    }

    // Fails when a holder of Held through the first folder, in a process killed by SIGKILL,
    // leaves anything that refuses the second folder by either name once it is dead.
    void ExpectAHolderKilledLeavesNoClaim(const std::string& Held);

    TKsTempFolder FFolder;
    const std::string FDatabase = FFolder.File("catalog.fdb");
    const std::string FFirst = FFolder.File("first/lock");
    const std::string FSecond = FFolder.File("second/lock");
    std::string FFirstName;
    std::string FSecondName;
};

} // namespace

TEST_F(FbLockFolderClaim, AnotherFolderIsRefusedWhileAHolderLivesAndTheSameFolderShares)
{
    EXPECT_EQ(LockFolderInUse(FDatabase), "");
    auto first = TakeLockFolderClaim(FDatabase, FFirst);
    EXPECT_EQ(LockFolderInUse(FDatabase), FFirstName);
    EXPECT_EQ(LockFolderClaimFile(FDatabase), fs::canonical(FDatabase).string() + kKsLockFolderClaimSuffix);

    const std::string refusal = Refusal(FDatabase, FSecond);
    EXPECT_TRUE(Contains(refusal, Format("Cannot connect to the database \"%s\": ", FDatabase))) << refusal;
    EXPECT_TRUE(Contains(refusal, Format("keeps its locks in \"%s\"", FFirstName))) << refusal;
    EXPECT_TRUE(Contains(refusal, Format("engine keeps them in \"%s\"", FSecondName))) << refusal;
    EXPECT_TRUE(Contains(refusal, "VAULT_FIREBIRD_ROOT")) << refusal;

    // The same folder, by another name of it, shares the claim; the first holder's release
    // leaves the second's standing.
    fs::create_directory_symlink(FFirst, FFolder.File("link"));
    auto second = TakeLockFolderClaim(FDatabase, FFolder.File("link"));
    first.reset();
    EXPECT_FALSE(Refusal(FDatabase, FSecond).empty());
    EXPECT_EQ(LockFolderInUse(FDatabase), FFirstName);

    // Once no holder is left, the next one records its own folder, and the first is refused.
    second.reset();
    EXPECT_EQ(LockFolderInUse(FDatabase), "");
    auto third = TakeLockFolderClaim(FDatabase, FSecond);
    EXPECT_EQ(LockFolderInUse(FDatabase), FSecondName);
    EXPECT_FALSE(Refusal(FDatabase, FFirst).empty());
}

// A hard link in another folder has a claim file of its own beside it, and still meets the
// claim of the file: the holders' byte on the database file itself.
TEST_F(FbLockFolderClaim, AnotherNameOfTheFileMeetsTheSameClaim)
{
    const std::string link = HardLink();
    auto first = TakeLockFolderClaim(FDatabase, FFirst);
    const std::string refusal = Refusal(link, FSecond);
    EXPECT_TRUE(
        Contains(refusal, Format("Cannot connect to the database \"%s\": the same file is open, by this name or "
                                 "another (a hard link, a mount), in a program",
                                 link)))
        << refusal;
    EXPECT_TRUE(Contains(refusal, Format("engine keeps them in \"%s\"", FSecondName))) << refusal;
    EXPECT_TRUE(Contains(refusal, "VAULT_FIREBIRD_ROOT")) << refusal;
    EXPECT_NE(LockFolderInUse(link), "");

    // The same folder shares the claim by the other name; once the first name's holder is gone
    // the link's holds the file, and the first name through another folder is refused too.
    auto second = TakeLockFolderClaim(link, FFirst);
    first.reset();
    EXPECT_EQ(LockFolderInUse(FDatabase), "(a folder that this program cannot see)");
    EXPECT_FALSE(Refusal(FDatabase, FSecond).empty());
    EXPECT_FALSE(Refusal(link, FSecond).empty());
    second.reset();
    EXPECT_EQ(LockFolderInUse(FDatabase), "");
    EXPECT_EQ(LockFolderInUse(link), "");
    auto third = TakeLockFolderClaim(FDatabase, FSecond);
    EXPECT_FALSE(Refusal(link, FFirst).empty());
}

// A holder killed, by either name of the file, leaves nothing that refuses another folder by
// either name.
TEST_F(FbLockFolderClaim, AHolderKilledLeavesNoClaim)
{
    for (const std::string& held : {FDatabase, HardLink()}) {
        SCOPED_TRACE(held);
        ExpectAHolderKilledLeavesNoClaim(held);
    }
}

void FbLockFolderClaim::ExpectAHolderKilledLeavesNoClaim(const std::string& Held)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        try {
            auto claim = TakeLockFolderClaim(Held, FFirst);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) {
                ::_exit(2);
            }
            ::pause(); // until killed, holding the claim
        } catch (const std::exception&) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(Refusal(FDatabase, FSecond).empty());
    EXPECT_FALSE(Refusal(HardLink(), FSecond).empty());
    EXPECT_EQ(LockFolderInUse(Held), FFirstName);

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const std::string& name : {FDatabase, HardLink()}) {
        EXPECT_EQ(LockFolderInUse(name), "");
        EXPECT_EQ(Refusal(name, FSecond), "");
    }
}

TEST_F(FbLockFolderClaim, OnlyALocalFileIsConcerned)
{
    const struct {
        const char* Name;
        bool Local;
    } cases[] = {
        {"/var/lib/vault/catalog.fdb", true}, {"catalog.fdb", true},           {"/odd:name/catalog.fdb", true},
        {"dbhost:/var/lib/catalog.fdb", false}, {"dbhost/3051:catalog", false}, {"inet://dbhost/catalog", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(IsLocalDatabaseName(c.Name), c.Local);
    }
    EXPECT_EQ(ClaimLockFolder("dbhost:" + FDatabase), nullptr);
    EXPECT_FALSE(fs::exists(FDatabase + kKsLockFolderClaimSuffix));
}

// A claim file that root makes (an administrator's tool) belongs to the catalog's owner, so the
// server running as that owner can take the claim after it.
TEST_F(FbLockFolderClaim, AClaimFileRootMakesBelongsToTheCatalogsOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root makes files for another owner";
    }
    ASSERT_EQ(::chown(FDatabase.c_str(), 4321, 4322), 0);
    TakeLockFolderClaim(FDatabase, FFirst).reset();
    struct stat claim {};
    ASSERT_EQ(::stat(LockFolderClaimFile(FDatabase).c_str(), &claim), 0);
    EXPECT_EQ(claim.st_uid, 4321u);
    EXPECT_EQ(claim.st_gid, 4322u);
}

// The connections of this process share its claim for its own lock folder, held from the
// first attachment to the last detachment; a program through another folder is refused
// meanwhile, and the catalog opened through it is refused before any attachment.
TEST(FbLockFolderClaimEngine, ConnectionsHoldTheClaimOfTheirLockFolderWhileAttached)
{
    TKsTempCatalog catalog;
    TKsTempFolder other;
    const std::string otherFolder = other.File("lock");
    fs::create_directories(otherFolder);
    auto connect = [&](TKsFbDatabase& Database) {
        Database.DatabaseName = catalog.FilePath();
        Database.UserName = catalog.Settings().UserName;
        Database.Password = catalog.Settings().Password;
        Database.SetClientLibrary(TKsTempCatalog::ClientLibrary());
        Database.Connect();
    };
    const std::string ownFolder = fs::canonical(EngineLockFolder()).string();
    {
        TKsFbDatabase one;
        TKsFbDatabase two;
        connect(one);
        connect(two);
        EXPECT_EQ(LockFolderInUse(catalog.FilePath()), ownFolder);
        EXPECT_FALSE(Refusal(catalog.FilePath(), otherFolder).empty());
        one.Disconnect();
        EXPECT_FALSE(Refusal(catalog.FilePath(), otherFolder).empty());
        two.Disconnect();
        EXPECT_EQ(LockFolderInUse(catalog.FilePath()), "");
    }
    // Another program through another folder holds it now: this process is refused before
    // it attaches, with both folders in the error.
    auto stranger = TakeLockFolderClaim(catalog.FilePath(), otherFolder);
    TKsFbDatabase refused;
    try {
        connect(refused);
        ADD_FAILURE() << "attached beside another lock folder";
    } catch (const EKsDatabaseError& E) {
        EXPECT_TRUE(Contains(E.what(), fs::canonical(otherFolder).string())) << E.what();
        EXPECT_TRUE(Contains(E.what(), ownFolder)) << E.what();
    }
    EXPECT_FALSE(refused.Connected());
    stranger.reset();
    connect(refused);
    EXPECT_TRUE(refused.Connected());
}

// Every local name is handed to the engine as the absolute path of a file, a relative one
// taken in the working folder, so that what the engine opens is what the claim guards; a name
// for a database server is left as it is.
TEST(FbLockFolderClaimEngine, ALocalNameIsHandedToTheEngineAsAnAbsolutePath)
{
    TKsTempFolder work;
    const std::string before = fs::current_path().string();
    ASSERT_EQ(::chdir(work.Path().c_str()), 0);
    const TScopeExit back([&] { EXPECT_EQ(::chdir(before.c_str()), 0); });
    const std::string here = fs::current_path().string();
    const struct {
        std::string Name;
        std::string Engine;
    } cases[] = {
        {"catalog", here + "/catalog"},
        {"data/catalog.fdb", here + "/data/catalog.fdb"},
        {"/var/lib/vault/catalog.fdb", "/var/lib/vault/catalog.fdb"},
        {"dbhost:catalog", "dbhost:catalog"},
        {"inet://dbhost/catalog", "inet://dbhost/catalog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(EngineDatabaseName(c.Name), c.Engine);
    }
}

// A bare name that the engine's databases.conf makes an alias of another file is still the
// file of the working folder: the engine creates and opens that file, the claim file lies
// beside it and guards it, and the aliased file is never touched, so two programs cannot reach
// one file under two names with separate claims. The engine of this process gets a root of its
// own for it, which only a process whose engine is not prepared yet can (ctest runs each test
// alone).
TEST(FbLockFolderClaimEngine, ABareNameIsAFileOfTheWorkingFolderEvenWhenAnAliasNamesIt)
{
    if (std::getenv("FIREBIRD") != nullptr) {
        GTEST_SKIP() << "the engine of this process is prepared already";
    }
    TKsTempFolder root;
    for (const auto& entry : fs::directory_iterator(FirebirdRoot())) {
        if (entry.path().filename() != "lock") {
            fs::copy(entry.path(), root.File(entry.path().filename().string()),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
    }
    TKsTempFolder work;
    WriteTextFile(root.File("databases.conf"), "catalog = " + work.File("aliased.fdb") + "\n");
    ASSERT_EQ(::setenv("VAULT_FIREBIRD_ROOT", root.Path().c_str(), 1), 0);
    const std::string before = fs::current_path().string();
    ASSERT_EQ(::chdir(work.Path().c_str()), 0);
    const TScopeExit back([&] { EXPECT_EQ(::chdir(before.c_str()), 0); });

    TKsTempFolder other;
    const std::string otherFolder = other.File("lock");
    fs::create_directories(otherFolder);
    const TKsDBSettings defaults;
    TKsFbDatabase database;
    database.DatabaseName = "catalog";
    database.UserName = defaults.UserName;
    database.Password = defaults.Password;
    database.SetClientLibrary(TKsTempCatalog::ClientLibrary());
    database.Create();
    const std::string file = work.File("catalog");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(work.File("aliased.fdb")));
    // A program that names the file by its full path meets the same claim.
    EXPECT_EQ(LockFolderInUse(file), fs::canonical(root.File("lock")).string());
    EXPECT_FALSE(Refusal(file, otherFolder).empty());
    database.Disconnect();
    EXPECT_EQ(LockFolderInUse(file), "");
}
