// The users manager: rights, loading a user from its record, login checks, names, the
// admission of transactions (each kind against each running kind), exclusive use, deferred
// removal, the built-in user, records and usage reloads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "ksExceptions.h"
#include "ksFakeUsersCatalog.h"
#include "ksPolling.h"
#include "ksSessionCatalog.h"
#include "ksUsersManager.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Exercises TKsUsersManager against a fake catalog that the tests fill by hand. Users enter from
// wire records, sessions are attached to them, and a transaction then goes through two steps:
// CanStartTransaction judges it and RegisterTransaction judges it again while entering it in the
// list of busy backups. Removing a user who has sessions is put off until the last one ends. Quota
// reloads read the catalog and go through the ticket and commit bracket of the user's quotas. The
// last tests use TKsBusyBackupTracker directly, with times passed in, to check which claim on a
// backup goes first.
constexpr int32_t kEnabled = 0x001;
constexpr int32_t kTransactions = 0x002;
constexpr int32_t kDelete = 0x010;
constexpr int32_t kAdmin = 0x020;
// Together with an association this is enough for all four transaction kinds. The bits 0x004 and
// 0x008 are not part of it, and admission does not ask for them.
constexpr int32_t kUsual = kEnabled | kTransactions | kDelete;

constexpr int64_t kOffice = 3;

// The hash is ABCDEF followed by the login, so a test can spell out the right one, such as
// ABCDEFalice. Fields not set here stay zero, which for limits means not set.
TKsUserStruct Record(int64_t Id, const std::string& Login, int32_t Rights = kUsual, int64_t Group = kOffice)
{
    TKsUserStruct record{};
    record.UserID = Id;
    CopyToCharArray(record.UserName, Login);
    CopyToCharArray(record.UserFullName, Login + " full");
    CopyToCharArray(record.PasswordHash, "ABCDEF" + Login);
    record.Rights = Rights;
    record.GroupID = Group;
    return record;
}

class UsersManager : public ::testing::Test {
protected:
    // The group has to be in the catalog before a user is loaded, since the login name takes its
    // domain from there, as in alice@office.
    void SetUp() override { Catalog.AddGroup(kOffice, "office"); }

    // Loads through the manager and returns its user object, so a test can look at the user
    // directly after the manager has changed it.
    TKsUserPtr Add(int64_t Id, const std::string& Login, int32_t Rights = kUsual, int64_t Group = kOffice)
    {
        return Manager.AddUserFromRecord(Record(Id, Login, Rights, Group), &Catalog);
    }

    TKsFakeUsersCatalog Catalog;
    TKsUsersManager Manager;
};

// A session catalog that also answers the users manager's reads.
class TKsSessionUsersCatalog : public TKsSessionCatalog, public TKsFakeUsersCatalog {
public:
    // The overrides are empty because the reload tests need the class to be concrete, not to run
    // transactions.
    void StartTransaction() override {}
    void EndTransaction(int, bool) override {}
    void SetUserLastIP(int64_t, const std::string&) override {}
};

// Lacks the users catalog side on purpose: a reload that is handed this one must leave the user
// unchanged.
class TKsPlainSessionCatalog : public TKsSessionCatalog {
public:
    void StartTransaction() override {}
    void EndTransaction(int, bool) override {}
    void SetUserLastIP(int64_t, const std::string&) override {}
};

} // namespace

TEST(UserRights, CatalogBitsAndMembers)
{
    struct TCase {
        int32_t Bit;
        int32_t Member;
    };
    // Catalog bits and member numbers follow different orders, so a bit cannot simply be copied.
    // Going both ways with one bit at a time would show two rights that were swapped alike in both
    // directions, which a round trip would miss.
    const TCase cases[] = {{0x001, kKsRightEnabled},        {0x010, kKsRightDeleteBackups},
                           {0x004, kKsRightCreateBackups},  {0x008, kKsRightModifyBackups},
                           {0x002, kKsRightTransactions},   {0x020, kKsRightAdministrator},
                           {0x040, kKsRightCarried},        {0x080, kKsRightNoBackup},
                           {0x100, kKsRightNoReinitialise}, {0x200, kKsRightNoRestore}};
    for (const TCase& c : cases) {
        EXPECT_EQ(TKsUser::RightsFromCatalog(c.Bit), 1u << c.Member) << c.Bit;
        EXPECT_EQ(TKsUser::RightsToCatalog(static_cast<uint16_t>(1u << c.Member)), c.Bit) << c.Bit;
    }
    // Bits above 0x200 are dropped; members 10 to 15 are never set.
    EXPECT_EQ(TKsUser::RightsFromCatalog(0x3FF | 0x400 | 0x7000), 0x3FFu);
    // 0xFC00 is members 10 to 15, which have no catalog bit.
    EXPECT_EQ(TKsUser::RightsToCatalog(0xFC00), 0);

    TKsUser user("a", "h", "", 1);
    // SetRights keeps members that the catalog could not have given, so 15 answers true. 16 and -1
    // lie outside the 16 bits and must answer false.
    user.SetRights(0xFFFF);
    EXPECT_TRUE(user.HasRight(15));
    EXPECT_FALSE(user.HasRight(16));
    EXPECT_FALSE(user.HasRight(-1));
}

TEST_F(UsersManager, LoadFromRecord)
{
    TKsUserStruct record = Record(12, "alice", kUsual | kAdmin);
    CopyToCharArray(record.LastIP, "10.0.0.7");
    record.ServerPort = 4321;
    record.VQSoft = 10;
    // A negative limit counts as not set and comes back as 0 in the record read below.
    record.VQHard = -3;
    record.SQSoft = 1000;
    record.SQHard = 2000;
    record.GraceStartDate = 1'700'000'000;
    record.GraceTime = 48;
    // The usage comes in two parts that are added up: 4 + 1 versions and 300 + 50 bytes.
    Catalog.SetUsage(12, 4, 300, 1, 50);
    Catalog.Ranges[12] = {TKsTimeRangeStruct{5, 12, 0x01, 8 * 3600, 9 * 3600}};

    TKsUserPtr user = Manager.AddUserFromRecord(record, &Catalog);
    EXPECT_EQ(user->GetLoginName(), "alice@office");
    EXPECT_EQ(user->FullName(), "alice full");
    EXPECT_TRUE(user->PasswordMatches("abcdefALICE"));
    // Case is ignored but length is not: this hash lacks the last letter.
    EXPECT_FALSE(user->PasswordMatches("abcdefalic"));
    EXPECT_EQ(user->LastAddress(), "10.0.0.7");
    EXPECT_EQ(user->ClientPort(), 4321);
    EXPECT_TRUE(user->IsEnabled());
    EXPECT_TRUE(user->IsAdministrator());
    EXPECT_EQ(user->Quotas().GetUsedVersions(), 5);
    EXPECT_EQ(user->Quotas().GetUsedSize(), 350);
    EXPECT_EQ(user->TimeRanges().Count(), 1u);

    TKsUserStruct back{};
    // The record is rebuilt from the loaded user, so it shows what a load kept, dropped or
    // normalised.
    ASSERT_TRUE(Manager.GetUserRecord(back, 12));
    EXPECT_EQ(+back.UserID, 12);
    EXPECT_STREQ(back.UserName, "alice");
    EXPECT_STREQ(back.UserFullName, "alice full");
    // The hash keeps its case, though comparing ignores it.
    EXPECT_STREQ(back.PasswordHash, "ABCDEFalice");
    EXPECT_STREQ(back.LastIP, "10.0.0.7");
    EXPECT_EQ(+back.ServerPort, 4321);
    EXPECT_EQ(+back.Rights, kUsual | kAdmin);
    EXPECT_EQ(+back.GroupID, kOffice);
    // The input record had no domain; this one comes from the catalog's group.
    EXPECT_STREQ(back.GroupDomain, "office");
    EXPECT_EQ(+back.VQSoft, 10);
    EXPECT_EQ(+back.VQHard, 0);
    EXPECT_EQ(+back.SQSoft, 1000);
    EXPECT_EQ(+back.SQHard, 2000);
    EXPECT_EQ(+back.GraceStartDate, 1'700'000'000);
    EXPECT_EQ(+back.GraceTime, 48);
    EXPECT_FALSE(back.Connected);
    // Connected follows the sessions: it was false above and is true as soon as one is attached.
    Manager.AddUserSession(77, 12);
    ASSERT_TRUE(Manager.GetUserRecord(back, 12));
    EXPECT_TRUE(back.Connected);

    TKsUserQuotasStruct quotas{};
    ASSERT_TRUE(Manager.GetUserQuotas(quotas, 12));
    EXPECT_EQ(+quotas.CountVersions, 5);
    EXPECT_EQ(+quotas.CountSize, 350);
    EXPECT_FALSE(Manager.GetUserQuotas(quotas, 99));
}

TEST_F(UsersManager, NegativeGroupGivesTheBuiltInGroup)
{
    // The group -1 is not looked for in the catalog; the user gets the built-in group and its
    // domain.
    TKsUserPtr user = Add(4, "bob", kUsual, -1);
    EXPECT_EQ(+user->Group().GroupID, kKsSystemGroupId);
    EXPECT_EQ(user->GetLoginName(), "bob@kestrum");
}

TEST_F(UsersManager, CatalogErrorWhileLoadingLeavesTheUserAsItWas)
{
    TKsUserPtr user = Add(4, "bob");
    // Reads fail only from here on, so the first load above goes through.
    Catalog.FailReads = true;
    TKsUserStruct changed = Record(4, "robert", kUsual | kAdmin);
    // The catalog reads have to succeed before any member changes. Otherwise the new name or the
    // administrator right would stay behind after the exception.
    EXPECT_THROW(user->LoadFromRecord(changed, &Catalog), std::runtime_error);
    EXPECT_EQ(user->GetLoginName(), "bob@office");
    EXPECT_FALSE(user->IsAdministrator());
}

TEST_F(UsersManager, UpdateUserFromRecord)
{
    TKsUserPtr user = Add(4, "bob");
    Catalog.AddGroup(5, "lab");
    TKsUserStruct changed = Record(4, "robert", kUsual | kAdmin, 5);
    changed.SQHard = 500;
    Catalog.SetUsage(4, 2, 20, 0, 0);
    // The update changes the object in place, so the pointer taken before it shows the new name,
    // rights and usage.
    EXPECT_TRUE(Manager.UpdateUserFromRecord(changed, &Catalog));
    EXPECT_EQ(user->GetLoginName(), "robert@lab");
    EXPECT_TRUE(user->IsAdministrator());
    EXPECT_EQ(user->Quotas().GetUsedSize(), 20);
    int64_t id = 0;
    EXPECT_TRUE(Manager.FindUserIdByName("robert", "lab", id));
    // The old name has to stop leading to the user, not just the new one start to.
    EXPECT_FALSE(Manager.FindUserIdByName("bob", "office", id));
    changed.UserID = 9;
    // An id that is not loaded is refused and does not create a user.
    EXPECT_FALSE(Manager.UpdateUserFromRecord(changed, &Catalog));
    EXPECT_FALSE(Manager.UserExists(9));
}

TEST_F(UsersManager, AddUserTwiceIsRefused)
{
    Add(4, "bob");
    try {
        Add(4, "other");
        FAIL() << "no exception";
    } catch (const EKsLocalException& E) {
        EXPECT_STREQ(E.what(), "User already inserted.");
    }
    EXPECT_EQ(Manager.GetCount(), 1);
    int64_t id = 0;
    // The refused record must not have left its name behind either.
    EXPECT_FALSE(Manager.FindUserIdByName("other", "office", id));
}

TEST_F(UsersManager, CheckLoginTable)
{
    Add(1, "alice");
    Add(2, "bob");
    // AliceSessions are opened for user 1 and Connected gives one session to each user listed.
    // Connected comes last and has a default, so rows without other users can leave it out.
    struct TCase {
        const char* Name;
        int32_t MaxUsers;
        int32_t MaxSessions;
        std::vector<int64_t> AliceSessions;
        int64_t UserId;
        std::string Hash;
        int32_t Result;
        std::vector<int64_t> Connected = {}; // other users with one session each
    };
    // Users 3 (root) and 4 are administrators; 5 and 6 are not.
    const TCase cases[] = {
        {"accepted", 40, 20, {}, 1, "ABCDEFalice", kKsLoginAccepted},
        {"hash without regard to case", 40, 20, {}, 1, "abcdefALICE", kKsLoginAccepted},
        {"unknown user", 40, 20, {}, 9, "x", kKsLoginUnknownUser},
        {"wrong password", 40, 20, {}, 1, "ABCDEF", kKsLoginWrongPassword},
        {"second session of the one user allowed", 1, 20, {11}, 1, "ABCDEFalice", kKsLoginTooManyUsers},
        {"another user past the users limit", 1, 20, {11}, 2, "ABCDEFbob", kKsLoginTooManyUsers},
        // Only a user who proved who he is learns that the server is full.
        {"unknown user before users limit", 1, 20, {11}, 9, "x", kKsLoginUnknownUser},
        {"wrong password before users limit", 1, 20, {11}, 2, "bad", kKsLoginWrongPassword},
        {"third session", 40, 2, {11, 12}, 1, "ABCDEFalice", kKsLoginTooManySessions},
        {"wrong password before sessions", 40, 2, {11, 12}, 1, "bad", kKsLoginWrongPassword},
        {"other user unaffected by sessions", 40, 2, {11, 12}, 2, "ABCDEFbob", kKsLoginAccepted},
        // Places above the users' limit are kept for the administrators, and only for them.
        {"an administrator past the users limit", 1, 20, {11}, 3, "ABCDEFroot", kKsLoginAccepted},
        {"an administrator's wrong password past the users limit", 1, 20, {11}, 3, "bad", kKsLoginWrongPassword},
        {"an administrator in the last place kept", 1, 20, {11}, 3, "ABCDEFroot", kKsLoginAccepted, {4, 5}},
        {"a user past the users limit with administrators' places free",
         1,
         20,
         {11},
         6,
         "ABCDEFfay",
         kKsLoginTooManyUsers,
         {4}},
        {"an administrator once the places kept are taken",
         1,
         20,
         {11},
         3,
         "ABCDEFroot",
         kKsLoginTooManyUsers,
         {4, 5, 6}},
        {"an administrator on a server its users fill", 3, 20, {11}, 3, "ABCDEFroot", kKsLoginAccepted, {2, 5}},
        {"a user on a server its users fill", 3, 20, {11}, 7, "ABCDEFgus", kKsLoginTooManyUsers, {2, 5}},
    };
    for (const TCase& c : cases) {
        // A new manager for each row keeps the sessions of one row from counting against the
        // limits of the next.
        TKsUsersManager manager;
        manager.AddUserFromRecord(Record(1, "alice"), &Catalog);
        manager.AddUserFromRecord(Record(2, "bob"), &Catalog);
        manager.AddUserFromRecord(Record(3, "root", kUsual | kAdmin), &Catalog);
        manager.AddUserFromRecord(Record(4, "ray", kUsual | kAdmin), &Catalog);
        manager.AddUserFromRecord(Record(5, "eve"), &Catalog);
        manager.AddUserFromRecord(Record(6, "fay"), &Catalog);
        manager.AddUserFromRecord(Record(7, "gus"), &Catalog);
        manager.SetLimits(c.MaxUsers, c.MaxSessions, 20);
        for (int64_t session : c.AliceSessions) {
            manager.AddUserSession(session, 1);
        }
        for (const int64_t user : c.Connected) {
            // Adding 100 keeps these session ids apart from 11 and 12, which belong to alice.
            manager.AddUserSession(100 + user, user);
        }
        // Checks run in this order: user, password, users limit, sessions limit. The users limit
        // counts users already connected, so with a limit of 1 even a second session of alice is
        // refused. With the same limit an administrator gets in when three users are connected and
        // is refused when four are.
        EXPECT_EQ(manager.CheckLogin(c.Hash, c.UserId), c.Result) << c.Name;
    }
}

TEST_F(UsersManager, NamesAndLogins)
{
    Catalog.AddGroup(5, "Lab");
    // A group with an empty domain is a real group: dave is found with an empty domain but not
    // under another group's.
    Catalog.AddGroup(6, "");
    Add(3, "Carol", kUsual, 5);
    Add(2, "carol", kUsual, 5); // same name, lower id: found first
    Add(8, "dave", kUsual, 6);
    int64_t id = 0;
    // Name and domain are both compared without regard to case.
    EXPECT_TRUE(Manager.FindUserIdByName("CAROL", "lab", id));
    EXPECT_EQ(id, 2);
    EXPECT_FALSE(Manager.FindUserIdByName("carol", "office", id));
    EXPECT_TRUE(Manager.FindUserIdByName("Dave", "", id));
    EXPECT_EQ(id, 8);

    EXPECT_TRUE(Manager.ExistsLogin("carol", "LAB"));
    EXPECT_TRUE(Manager.ExistsLogin("DAVE", ""));
    EXPECT_FALSE(Manager.ExistsLogin("dave", "lab"));

    // The name and the group must both match for the built-in user; the name alone, with or
    // without an empty group, does not.
    EXPECT_TRUE(TKsUsersManager::IsSystemUser("KESTRUM", "Kestrum"));
    EXPECT_FALSE(TKsUsersManager::IsSystemUser("kestrum", ""));
    EXPECT_TRUE(TKsUsersManager::IsSystemUserName("kestrum@KESTRUM"));
    EXPECT_FALSE(TKsUsersManager::IsSystemUserName("kestrum"));
    EXPECT_TRUE(TKsUsersManager::IsReservedUserName("Kestrum"));
    // Spaces around the name do not get past the reservation, but a longer name such as kestrum2
    // is free.
    EXPECT_TRUE(TKsUsersManager::IsReservedUserName(" kestrum "));
    EXPECT_FALSE(TKsUsersManager::IsReservedUserName("kestrum2"));
    EXPECT_TRUE(TKsUsersManager::IsReservedGroupName("KESTRUM"));
    EXPECT_FALSE(TKsUsersManager::IsReservedGroupName("office"));
}

TEST_F(UsersManager, AdmissionOfEachKindAgainstEachRunningKind)
{
    // Rows: the kind running on the backup (-1 none); columns: the kind asked.
    const int32_t expected[5][4] = {
        /* none */ {kKsAdmitted, kKsAdmitted, kKsAdmitted, kKsAdmitted},
        /* backup */ {kKsAdmitBackupInUse, kKsAdmitBackupInUse, kKsAdmitBackupInUse, kKsAdmitBackupInUse},
        /* restore */ {kKsAdmitBackupInUse, kKsAdmitted, kKsAdmitBackupInUse, kKsAdmitBackupInUse},
        /* reinitialise */ {kKsAdmitBackupInUse, kKsAdmitBackupInUse, kKsAdmitBackupInUse, kKsAdmitBackupInUse},
        /* delete */ {kKsAdmitBackupInUse, kKsAdmitBackupInUse, kKsAdmitBackupInUse, kKsAdmitBackupInUse},
    };
    // Starts at -1 for no running transaction, so running + 1 is the row of the table.
    for (int running = -1; running <= 3; ++running) {
        for (uint8_t asked = 0; asked <= 3; ++asked) {
            TKsUsersManager manager;
            manager.AddUserFromRecord(Record(1, "alice"), &Catalog);
            manager.AddUserFromRecord(Record(2, "bob"), &Catalog);
            Catalog.Associate(1, 50);
            Catalog.Associate(2, 50);
            manager.AddUserSession(100, 1);
            manager.AddUserSession(200, 2);
            if (running >= 0) {
                // alice runs the first transaction and bob asks for the second, each in a session
                // of their own, so neither a busy session nor a user limit can decide the result.
                ASSERT_EQ(manager.CanStartTransaction(Catalog, static_cast<uint8_t>(running), 50, 1, 100), kKsAdmitted);
                ASSERT_TRUE(manager.RegisterTransaction(static_cast<uint8_t>(running), 50, 1, 100));
            }
            const int32_t result = manager.CanStartTransaction(Catalog, asked, 50, 2, 200);
            EXPECT_EQ(result, expected[running + 1][asked]) << "running " << running << " asked " << int(asked);
            // Another backup is never affected.
            Catalog.Associate(2, 51);
            // This has to come before the registration below: once session 200 has a transaction
            // it would be refused as busy, whatever the backup.
            EXPECT_EQ(manager.CanStartTransaction(Catalog, asked, 51, 2, 200), kKsAdmitted);
            // Registration judges again and has to agree with the admission: true exactly where
            // the transaction was admitted.
            EXPECT_EQ(manager.RegisterTransaction(asked, 50, 2, 200), result == kKsAdmitted);
        }
    }
}

TEST_F(UsersManager, AdmissionRefusals)
{
    struct TCase {
        const char* Name;
        int32_t Rights;
        std::array<bool, 3> Association; // backup, restore, clear
        bool Associated;
        uint8_t Kind;
        int64_t UserId;
        int64_t SessionId;
        int32_t Result;
    };
    // A refused row departs from an admissible one in a single point, so the result can be put
    // down to that point. The kinds are 0 backup, 1 restore, 2 reinitialise and 3 delete; 2 and 3
    // both need the clear flag of the association, and delete needs the user's delete right as
    // well.
    const TCase cases[] = {
        {"unknown user", kUsual, {true, true, true}, true, 0, 9, 100, kKsAdmitUnknownUser},
        {"session of another user", kUsual, {true, true, true}, true, 0, 1, 999, kKsAdmitUnknownSession},
        {"no association", kUsual, {true, true, true}, false, 1, 1, 100, kKsAdmitNotAllowed},
        {"association without backup", kUsual, {false, true, true}, true, 0, 1, 100, kKsAdmitNotAllowed},
        {"association without restore", kUsual, {true, false, true}, true, 1, 1, 100, kKsAdmitNotAllowed},
        {"reinitialise needs clear", kUsual, {true, true, false}, true, 2, 1, 100, kKsAdmitNotAllowed},
        {"delete needs clear", kUsual, {true, true, false}, true, 3, 1, 100, kKsAdmitNotAllowed},
        {"backups forbidden", kUsual | 0x080, {true, true, true}, true, 0, 1, 100, kKsAdmitNotAllowed},
        {"restore forbidden", kUsual | 0x200, {true, true, true}, true, 1, 1, 100, kKsAdmitNotAllowed},
        {"reinitialisation forbidden", kUsual | 0x100, {true, true, true}, true, 2, 1, 100, kKsAdmitNotAllowed},
        {"delete without the delete right",
         kEnabled | kTransactions,
         {true, true, true},
         true,
         3,
         1,
         100,
         kKsAdmitNotAllowed},
        {"restore forbidden does not stop a backup", kUsual | 0x200, {true, true, true}, true, 0, 1, 100, kKsAdmitted},
        {"unknown kind", kUsual, {true, true, true}, true, 4, 1, 100, kKsAdmitNotAllowed},
    };
    for (const TCase& c : cases) {
        TKsFakeUsersCatalog catalog;
        TKsUsersManager manager;
        // No group was added to this row's catalog, so the user is loaded with -1 into the
        // built-in group.
        manager.AddUserFromRecord(Record(1, "alice", c.Rights, -1), &catalog);
        manager.AddUserSession(100, 1);
        if (c.Associated) {
            catalog.Associate(1, 50, c.Association[0], c.Association[1], c.Association[2]);
        }
        EXPECT_EQ(manager.CanStartTransaction(catalog, c.Kind, 50, c.UserId, c.SessionId), c.Result) << c.Name;
    }
}

TEST_F(UsersManager, SessionAndUserTransactionLimits)
{
    Add(1, "alice");
    // The third limit is the number of transactions one user may have running, here 2.
    Manager.SetLimits(40, 20, 2);
    for (int64_t backup : {50, 51, 52}) {
        Catalog.Associate(1, backup);
    }
    for (int64_t session : {100, 101, 102}) {
        Manager.AddUserSession(session, 1);
    }
    ASSERT_EQ(Manager.CanStartTransaction(Catalog, 0, 50, 1, 100), kKsAdmitted);
    ASSERT_TRUE(Manager.RegisterTransaction(0, 50, 1, 100));
    // Backup 51 is free; it is the session that is taken, as it runs one transaction at a time.
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 0, 51, 1, 100), kKsAdmitSessionBusy);
    EXPECT_FALSE(Manager.RegisterTransaction(0, 51, 1, 100));
    // A second session brings alice to her limit of 2.
    ASSERT_TRUE(Manager.RegisterTransaction(1, 51, 1, 101));
    // Session 102 and backup 52 are both idle, so only the user's limit can refuse this.
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 0, 52, 1, 102), kKsAdmitTooManyTransactions);
    Manager.UnregisterTransaction(1, 51, 1, 101);
    // Unregistering gives the place back at once.
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 0, 52, 1, 102), kKsAdmitted);
}

TEST_F(UsersManager, UnregisterRemovesOnlyWhatTheSessionRegistered)
{
    Add(1, "alice");
    Add(2, "bob");
    Catalog.Associate(1, 50);
    Catalog.Associate(2, 50);
    Manager.AddUserSession(100, 1);
    Manager.AddUserSession(200, 2);
    ASSERT_TRUE(Manager.RegisterTransaction(1, 50, 1, 100));
    // Restores may run side by side, so backup 50 now has two of the same kind, told apart by
    // their sessions.
    ASSERT_TRUE(Manager.RegisterTransaction(1, 50, 2, 200));
    TKsBusyBackupsList& busy = Manager.BusyBackups();

    // A kind never registered, and another backup: nothing changes.
    Manager.UnregisterTransaction(0, 50, 1, 100);
    Manager.UnregisterTransaction(1, 51, 1, 100);
    EXPECT_EQ(busy.CountTransactions(1, 50), 2u);
    Manager.UnregisterTransaction(1, 50, 1, 100);
    EXPECT_EQ(busy.CountTransactions(1, 50), 1u);
    // A second unregister of the same session must not take bob's restore.
    Manager.UnregisterTransaction(1, 50, 1, 100);
    EXPECT_EQ(busy.CountTransactions(1, 50), 1u);
    // What remains is bob's restore, and it still keeps a backup out.
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 0, 50, 1, 100), kKsAdmitBackupInUse);

    // A session that ends with its transaction registered frees the backup.
    Manager.RemoveUserSession(200, 2);
    // Without a kind the count covers every kind running on the backup.
    EXPECT_EQ(busy.CountTransactions(50), 0u);
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 0, 50, 1, 100), kKsAdmitted);
    EXPECT_FALSE(Manager.RegisterTransaction(0, 50, 2, 200)); // the session is gone
}

TEST_F(UsersManager, ExclusiveUseOfABackup)
{
    Add(1, "alice");
    Catalog.Associate(1, 50);
    Manager.AddUserSession(100, 1);
    Manager.AddUserSession(101, 1);

    // Begun while a transaction is open: refused with the plain exception.
    ASSERT_TRUE(Manager.RegisterTransaction(1, 50, 1, 100));
    // Handlers are tried in order, so the protocol error is named first to tell it from the plain
    // exception.
    try {
        Manager.BeginExclusiveUse(50);
        FAIL() << "no exception";
    } catch (const EKsProtocolError&) {
        FAIL() << "a plain exception was expected";
    } catch (const EKsException& E) {
        EXPECT_STREQ(E.what(), "Backup currently in use.");
    }
    Manager.UnregisterTransaction(1, 50, 1, 100);

    // While it lasts, no transaction is admitted on that backup.
    {
        // The guard begins the exclusive use when it is built and ends it when the block is left.
        TKsExclusiveUseGuard guard(Manager.BusyBackups(), 50);
        for (uint8_t kind = 0; kind <= 3; ++kind) {
            EXPECT_EQ(Manager.CanStartTransaction(Catalog, kind, 50, 1, 100), kKsAdmitBackupInUse) << int(kind);
        }
    }
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 1, 50, 1, 100), kKsAdmitted);

    // Begun between an admission and its registration: the registration fails.
    ASSERT_EQ(Manager.CanStartTransaction(Catalog, 0, 50, 1, 100), kKsAdmitted);
    Manager.BeginExclusiveUse(50);
    // An admission reserves nothing, so the registration must look at the backup again. If it
    // relied on the earlier answer, a backup would start inside the exclusive use.
    EXPECT_FALSE(Manager.RegisterTransaction(0, 50, 1, 100));
    Manager.EndExclusiveUse(50);
    EXPECT_TRUE(Manager.RegisterTransaction(0, 50, 1, 100));

    // Also ended when the work raised.
    try {
        // The exclusive use goes by the backup id alone, so no association or session is needed
        // for backup 60.
        TKsExclusiveUseGuard guard(Manager.BusyBackups(), 60);
        throw std::runtime_error("failed work");
    } catch (const std::runtime_error&) {
    }
    // The guard's destructor ran while the exception unwound the block. Without that the backup
    // would stay closed to transactions.
    EXPECT_FALSE(Manager.BusyBackups().InExclusiveUse(60));
}

TEST_F(UsersManager, RemovedUserWithSessionsLeavesWithItsLastSession)
{
    // This shared pointer keeps the object alive after the manager lets go of it, which the end of
    // the test relies on.
    TKsUserPtr held = Add(4, "bob");
    Add(5, "eve");
    Manager.AddUserSession(40, 4);
    Manager.AddUserSession(41, 4);
    // False means that the user is not gone yet: with two sessions open he is only marked for
    // removal.
    EXPECT_FALSE(Manager.DeleteUser(4));

    int64_t id = 0;
    // From here the user looks deleted to lookups by name, to logins, to record reads and to group
    // lists, though the object is still held.
    EXPECT_FALSE(Manager.FindUserIdByName("bob", "office", id));
    EXPECT_FALSE(Manager.ExistsLogin("bob", "office"));
    EXPECT_EQ(Manager.CheckLogin("ABCDEFbob", 4), kKsLoginUnknownUser);
    TKsUserStruct record{};
    EXPECT_FALSE(Manager.GetUserRecord(record, 4));
    TKsUserStructs group;
    Manager.GetUsersOfGroup(group, kOffice);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(+group[0].UserID, 5);
    // Its sessions still find it.
    TKsSessionUser sessionUser;
    EXPECT_TRUE(Manager.GetSessionUser(4, sessionUser));
    // He still counts as connected, since his sessions are real until they end.
    EXPECT_EQ(Manager.CountConnectedUsers(false), 1);
    Manager.AddUserSession(42, 4); // no new session
    EXPECT_EQ(held->Sessions().Count(), 2u);

    // The first of the two sessions changes nothing; ending the second is what removes the user.
    Manager.RemoveUserSession(40, 4);
    EXPECT_TRUE(Manager.UserExists(4));
    Manager.RemoveUserSession(41, 4);
    EXPECT_FALSE(Manager.UserExists(4));
    EXPECT_EQ(Manager.GetCount(), 1);
    // A holder still reads a live user.
    EXPECT_EQ(held->GetLoginName(), "bob@office");

    // A user without sessions is removed at once. The second call finds nobody and answers false.
    EXPECT_TRUE(Manager.DeleteUser(5));
    EXPECT_FALSE(Manager.DeleteUser(5));
    EXPECT_EQ(Manager.GetCount(), 0);
}

TEST_F(UsersManager, BuiltInUserServesOnlyTheFirstConfiguration)
{
    bool added = false;
    // The result says whether the built-in user is the only one, and added says whether this call
    // put it there. The two can differ, as OnlySystemUserFlag shows.
    EXPECT_TRUE(Manager.EnsureSystemUser(added));
    EXPECT_TRUE(added);
    int64_t id = 0;
    ASSERT_TRUE(Manager.FindUserIdByName("Kestrum", "KESTRUM", id));
    EXPECT_EQ(id, kKsSystemUserId);
    TKsSessionUser user;
    ASSERT_TRUE(Manager.GetSessionUser(kKsSystemUserId, user));
    EXPECT_EQ(user.LoginName, "kestrum@kestrum");
    EXPECT_TRUE(user.Enabled);
    EXPECT_TRUE(user.Administrator);
    TKsUserStruct record{};
    ASSERT_TRUE(Manager.GetUserRecord(record, kKsSystemUserId));
    EXPECT_EQ(+record.Rights, kKsSystemUserRights);
    EXPECT_EQ(+record.GroupID, kKsSystemGroupId);
    EXPECT_EQ(Catalog.UsageReads.count(kKsSystemUserId), 0u); // nothing read for it

    // The administrator configuring the server is logged in as the built-in user.
    Manager.AddUserSession(1, kKsSystemUserId);
    // Loading a first catalog user retires the built-in one. Its open session makes this a
    // deferred removal: it can no longer be found by name, yet still exists.
    Add(10, "alice");
    EXPECT_FALSE(Manager.EnsureSystemUser(added));
    EXPECT_FALSE(added);
    EXPECT_FALSE(Manager.FindUserIdByName("kestrum", "kestrum", id));
    EXPECT_TRUE(Manager.UserExists(kKsSystemUserId));

    // The only catalog user is deleted before that session ended: the built-in user stays.
    EXPECT_TRUE(Manager.DeleteUser(10));
    // With alice gone nobody could log in, so the retired built-in user is taken back into service
    // and reported as added.
    EXPECT_TRUE(Manager.EnsureSystemUser(added));
    EXPECT_TRUE(added);
    // The removal that was waiting for this session must have been called off, or its end would
    // now delete the one user left.
    Manager.RemoveUserSession(1, kKsSystemUserId);
    EXPECT_TRUE(Manager.UserExists(kKsSystemUserId));
    EXPECT_TRUE(Manager.FindUserIdByName("kestrum", "kestrum", id));

    // Without sessions it leaves at once.
    Add(11, "bob");
    EXPECT_FALSE(Manager.UserExists(kKsSystemUserId));
    EXPECT_EQ(Manager.GetCount(), 1);
}

TEST_F(UsersManager, OnlySystemUserFlag)
{
    struct TCase {
        std::vector<std::string> Logins;
        bool Only;
    };
    // The name has to match exactly, case included, although lookups by name ignore case, and the
    // user must be alone.
    const TCase cases[] = {
        {{"kestrum"}, true},
        {{"Kestrum"}, false},
        {{"alice"}, false},
        {{"kestrum", "alice"}, false},
    };
    for (const TCase& c : cases) {
        TKsUsersManager manager;
        int64_t id = 1;
        for (const std::string& login : c.Logins) {
            manager.AddUserFromRecord(Record(id++, login), &Catalog);
        }
        // Starts as true to show that the call itself clears it: these managers already have a
        // user, so none is added.
        bool added = true;
        EXPECT_EQ(manager.EnsureSystemUser(added), c.Only) << c.Logins.front();
        EXPECT_FALSE(added);
    }
}

TEST_F(UsersManager, RecordsOfAGroupAndGroupChanges)
{
    Catalog.AddGroup(5, "lab");
    // The users are added out of order, 7 before 4, so the result below shows that records come
    // sorted by id.
    Add(7, "gina", kUsual, 5);
    Add(2, "fred", kUsual, kOffice);
    Add(4, "hugo", kUsual, 5);
    TKsUserStructs records;
    Manager.GetUsersOfGroup(records, 5);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(+records[0].UserID, 4);
    EXPECT_EQ(+records[1].UserID, 7);
    // The vector still holds two records here; an unknown group has to empty it, not leave the old
    // ones.
    Manager.GetUsersOfGroup(records, 99);
    EXPECT_TRUE(records.empty());

    // With a session gina counts as logged in, which is what puts her id in the list that
    // ApplyGroup fills.
    Manager.AddUserSession(70, 7);
    TKsGroupStruct renamed{};
    renamed.GroupID = 5;
    CopyToCharArray(renamed.GroupDomain, "lab2");
    std::vector<int64_t> later;
    Manager.ApplyGroup(renamed, later);
    EXPECT_EQ(later, (std::vector<int64_t>{7}));
    int64_t id = 0;
    EXPECT_TRUE(Manager.FindUserIdByName("hugo", "lab2", id));
    // A logged-in member takes the change at once as well.
    EXPECT_TRUE(Manager.FindUserIdByName("gina", "lab2", id));
    EXPECT_EQ(id, 7);
    // The old domain must stop leading to her, although she was logged in during the rename.
    EXPECT_FALSE(Manager.FindUserIdByName("gina", "lab", id));
}

TEST_F(UsersManager, ConnectedUsersAndActiveMark)
{
    Add(1, "alice", kUsual | kAdmin);
    Add(2, "bob");
    Add(3, "carol");
    Manager.AddUserSession(10, 1);
    // A second session of the same user: users are counted, not sessions, so the total below is 2.
    Manager.AddUserSession(11, 1);
    Manager.AddUserSession(20, 2);
    Manager.AddUserSession(99, 42); // unknown user: nothing
    EXPECT_EQ(Manager.CountConnectedUsers(false), 2);
    EXPECT_EQ(Manager.CountConnectedUsers(true), 1);

    // Clearing the mark has no effect while users are connected, and the request is not
    // remembered: it has to be made again after the last session ends.
    Manager.SetActive(false);
    EXPECT_TRUE(Manager.Active());
    Manager.RemoveUserSession(10, 1);
    Manager.RemoveUserSession(11, 1);
    Manager.RemoveUserSession(20, 2);
    // Ending the same session twice does no harm; the count stays at 0.
    Manager.RemoveUserSession(20, 2);
    EXPECT_EQ(Manager.CountConnectedUsers(false), 0);
    Manager.SetActive(false);
    EXPECT_FALSE(Manager.Active());
    Manager.SetActive(true);
    EXPECT_TRUE(Manager.Active());
}

TEST_F(UsersManager, LockUser)
{
    Add(1, "alice");
    // With true the manager's lock is still held on return, so the user can be changed and Unlock
    // has to follow.
    TKsUserPtr user = Manager.LockUser(true, 1);
    ASSERT_NE(user, nullptr);
    user->SetClientPort(999);
    Manager.Unlock();
    // When no user is found nothing stays locked, so no Unlock may follow; with false none is
    // needed either.
    EXPECT_EQ(Manager.LockUser(true, 2), nullptr);
    EXPECT_NE(Manager.LockUser(false, 1), nullptr);
    // No lock is left held: another thread gets through.
    int32_t count = -1;
    // The thread that took a lock might be let in again, so a lock left behind would show only
    // from another one, as a join that never returns.
    std::thread other([this, &count] { count = Manager.GetCount(); });
    other.join();
    EXPECT_EQ(count, 1);
    TKsUserStruct record{};
    ASSERT_TRUE(Manager.GetUserRecord(record, 1));
    EXPECT_EQ(+record.ServerPort, 999);
}

TEST_F(UsersManager, ReloadQuotaUsageOfTheUsersOfABackup)
{
    Add(1, "alice");
    Add(2, "bob");
    Add(3, "carol");
    Catalog.Associate(1, 50);
    Catalog.Associate(2, 50);
    Catalog.Associate(3, 60);
    Catalog.SetUsage(1, 10, 1000, 0, 0);
    Catalog.SetUsage(2, 20, 2000, 1, 5);
    Catalog.SetUsage(3, 30, 3000, 0, 0);
    // Loading the three users has already read their usage; clearing makes the counts below start
    // at zero.
    Catalog.UsageReads.clear();

    Manager.ReloadQuotaUsageExcept(Catalog, 1, 50);
    // Backup 50 has alice and bob, and alice is the one left out, so bob's usage is the only one
    // read.
    EXPECT_EQ(Catalog.UsageReads, (std::map<int64_t, int>{{2, 1}}));
    EXPECT_EQ(Catalog.DroppedBackups, (std::vector<int64_t>{50}));
    EXPECT_EQ(Manager.FindUser(2)->Quotas().GetUsedSize(), 2005);
    // She was loaded before the usage was set, and being left out keeps her at 0.
    EXPECT_EQ(Manager.FindUser(1)->Quotas().GetUsedSize(), 0);

    Manager.ReloadQuotaUsageOfAll(Catalog, 50);
    // Both users are read now, which makes it bob's second read; carol belongs to backup 60 and is
    // still not read.
    EXPECT_EQ(Catalog.UsageReads, (std::map<int64_t, int>{{1, 1}, {2, 2}}));
    EXPECT_EQ(Manager.FindUser(1)->Quotas().GetUsedVersions(), 10);

    // Nobody left to reload: the cache keeps its records.
    Manager.ReloadQuotaUsageExcept(Catalog, 3, 60);
    Manager.ReloadQuotaUsageOfAll(Catalog, 70);
    // The two entries are from the earlier calls: neither backup 60, whose one user was left out,
    // nor 70, which has none, was dropped.
    EXPECT_EQ(Catalog.DroppedBackups, (std::vector<int64_t>{50, 50}));

    // The unknown id 99 is passed over and does not stop the reload of user 3.
    Manager.ReloadQuotaUsage(std::vector<int64_t>{3, 99}, Catalog);
    EXPECT_EQ(Manager.FindUser(3)->Quotas().GetUsedSize(), 3000);
}

TEST_F(UsersManager, ReloadsThroughTheSessionCatalog)
{
    TKsSessionUsersCatalog sessionCatalog;
    sessionCatalog.AddGroup(kOffice, "office");
    // Loaded before the ranges and the usage are set, so anything but zero below must come from a
    // reload.
    TKsUserPtr user = Manager.AddUserFromRecord(Record(1, "alice"), &sessionCatalog);
    sessionCatalog.Ranges[1] = {TKsTimeRangeStruct{5, 1, 0x01, 0, 3600}};
    sessionCatalog.SetUsage(1, 3, 300, 0, 0);

    TKsSessionUsers& users = Manager;
    TKsPlainSessionCatalog plain;
    // A catalog that cannot answer users' reads, or none at all, must leave the user as it was.
    users.ReloadTimeRanges(1, &plain);
    users.ReloadQuotaUsage(1, &plain);
    users.ReloadQuotaUsage(1, nullptr);
    EXPECT_EQ(user->TimeRanges().Count(), 0u);
    EXPECT_EQ(user->Quotas().GetUsedSize(), 0);

    // The pointer's type says nothing about the users catalog side, so the manager has to find out
    // from the object itself that it can be read.
    TKsSessionCatalog* session = &sessionCatalog;
    users.ReloadTimeRanges(1, session);
    users.ReloadQuotaUsage(1, session);
    EXPECT_EQ(user->TimeRanges().Count(), 1u);
    EXPECT_EQ(user->Quotas().GetUsedSize(), 300);
}

TEST_F(UsersManager, LastAddressAndActivity)
{
    TKsUserPtr user = Add(1, "alice");
    Manager.SetLastAddress(1, "192.168.1.20");
    Manager.SetLastAddress(9, "ignored");
    EXPECT_EQ(user->LastAddress(), "192.168.1.20");
    // A longer address is cut to 31 characters, not refused.
    Manager.SetLastAddress(1, std::string(40, '1'));
    EXPECT_EQ(user->LastAddress().size(), 31u);
    EXPECT_EQ(user->LastActivity(), 0);
    Manager.TouchLastActivity(1);
    EXPECT_GT(user->LastActivity(), 0);
}

TEST_F(UsersManager, ConcurrentAdmissionsNeverOverlapOnABackup)
{
    constexpr int kThreads = 6;
    for (int64_t id = 1; id <= kThreads; ++id) {
        Add(id, "user" + std::to_string(id));
        Catalog.Associate(id, 50);
        // Every thread has its own user and session, so a refusal comes from the backup and not
        // from a busy session.
        Manager.AddUserSession(id * 100, id);
    }
    std::atomic<int> overlaps{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    TKsBusyBackupsList& busy = Manager.BusyBackups();
    for (int64_t id = 1; id <= kThreads; ++id) {
        threads.emplace_back([this, id, &busy, &overlaps, &admitted] {
            for (int i = 0; i < 300; ++i) {
                // No admission lock around the pair: the registration itself refuses the
                // transaction that lost the race.
                const uint8_t kind = static_cast<uint8_t>((id + i) % 4);
                // Losing at either step is normal here. Nothing was registered then, so there is
                // nothing to undo.
                if (Manager.CanStartTransaction(Catalog, kind, 50, id, id * 100) != kKsAdmitted ||
                    !Manager.RegisterTransaction(kind, 50, id, id * 100)) {
                    continue;
                }
                ++admitted;
                // While it is registered, nothing it may not run beside is.
                const bool alone = kind == 1 ? busy.CountTransactions(0, 50) + busy.CountTransactions(2, 50) +
                                                       busy.CountTransactions(3, 50) ==
                                                   0
                                             : busy.CountTransactions(50) == 1;
                // A restore may have other restores beside it, so it looks for the other three
                // kinds; the rest must be the one transaction on the backup.
                if (!alone) {
                    ++overlaps;
                }
                Manager.UnregisterTransaction(kind, 50, id, id * 100);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    // Keeps the test from passing for nothing: without a single admission no overlap could have
    // been seen.
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(Manager.BusyBackups().CountTransactions(50), 0u);
}

// Another session of the user commits 10 versions of backup 7 while a reload reads the
// catalog (as a transaction start reloads): the committed usage survives the reload.
TEST_F(UsersManager, AReloadKeepsTheUsageOfACommitThatLandsDuringItsRead)
{
    const TKsUserPtr user = Add(1, "alice");
    // The 10 pending versions fill the hard limit, so losing them would open room that the last
    // check would notice.
    user->Quotas().SetLimits(0, 10, 0, 0);
    user->Quotas().AddUsage(7, 10, 0);
    int commits = 0;
    // The hook runs once the catalog has given its answer, which puts the commit between the read
    // and the apply.
    Catalog.AfterUsageRead = [&](int64_t) {
        // Only the first read brings a commit. If later ones did too, the repeated read would be
        // overtaken again.
        if (commits++ == 0) {
            Catalog.SetUsage(1, 10, 0, 0, 0);
            TKsQuotaCommit commit;
            commit.Begin(&user->Quotas());
            commit.Finish(7);
        }
    };
    // Adding the user has already read his usage, so the counting starts again here.
    Catalog.CommittedUsageReads.clear();
    EXPECT_TRUE(user->LoadQuotaUsage(Catalog));
    // The first read missed the commit and was dropped; the second holds it.
    EXPECT_EQ(Catalog.CommittedUsageReads[1], 2);
    EXPECT_EQ(user->Quotas().GetUsedVersions(), 10);
    // 10 + 1 is past the limit of 10. With the commit lost, used would be 0 and this would be let
    // through.
    EXPECT_EQ(user->Quotas().Check(7, 1, 0), kKsQuotaHardExceeded);
}

// The catalog has committed but the pending usage has not moved yet while the reload reads
// and applies: the reload changes nothing, and the commit reloads once it has ended.
TEST_F(UsersManager, AReloadBesideACommitOnItsWayLeavesTheUsageToTheCommit)
{
    const TKsUserPtr user = Add(1, "alice");
    user->Quotas().AddUsage(7, 10, 0);
    // The catalog already holds the commit while the same 10 versions are still pending, so
    // applying what is read would give 20.
    Catalog.SetUsage(1, 10, 0, 0, 0);
    std::optional<TKsQuotaCommit> commit(std::in_place);
    commit->Begin(&user->Quotas());
    Catalog.CommittedUsageReads.clear();
    Manager.ReloadQuotaUsage(std::vector<int64_t>{1}, Catalog);
    // The refused reload is tried a second time and then given up, since the bracket stays open
    // throughout.
    EXPECT_EQ(Catalog.CommittedUsageReads[1], 2);
    EXPECT_EQ(user->Quotas().GetUsedVersions(), 10);
    commit->Finish(7);
    EXPECT_EQ(user->Quotas().GetUsedVersions(), 10);
    // The refusals left the wish for a reload behind, to be taken by whoever ends the commit.
    ASSERT_TRUE(user->Quotas().TakeReloadWanted());
    // No bracket is open any more, so this one applies: the base of 10 is replaced by the same 10
    // from the catalog.
    EXPECT_TRUE(user->LoadQuotaUsage(Catalog));
    EXPECT_EQ(user->Quotas().GetUsedVersions(), 10);
}

TEST_F(UsersManager, AReloadWithinTheCommandsOwnTransactionReadsIt)
{
    Add(1, "alice");
    Catalog.Associate(1, 50);
    Catalog.SetUsage(1, 3, 300, 0, 0);
    Catalog.UsageReads.clear();
    Catalog.CommittedUsageReads.clear();
    // Reading inside the command's own transaction shows up in UsageReads alone; the count of
    // committed reads must stay at 0.
    Manager.ReloadQuotaUsageOfAll(Catalog, 50, TKsUsageRead::OwnTransaction);
    EXPECT_EQ(Catalog.UsageReads[1], 1);
    EXPECT_EQ(Catalog.CommittedUsageReads[1], 0);
    EXPECT_EQ(Manager.FindUser(1)->Quotas().GetUsedSize(), 300);
}

// A claim keeps a backup for its claimant: while it stands, another user's transaction is not
// admitted (a restore beside restores neither), the claimant's is, and that admission ends the
// claim; a claim not renewed ends with its hold.
TEST_F(UsersManager, AClaimKeepsTheBackupForItsClaimantUntilAdmittedOrExpired)
{
    Add(1, "alice");
    Add(2, "bob");
    Catalog.Associate(1, 50);
    Catalog.Associate(2, 50);
    Manager.AddUserSession(100, 1);
    Manager.AddUserSession(200, 2);
    Manager.AddUserSession(300, 2);
    TKsBusyBackupsList& busy = Manager.BusyBackups();
    ASSERT_TRUE(Manager.RegisterTransaction(1, 50, 2, 200)); // bob's restore holds the backup
    // alice claims the backup through session 100. Ten minutes is far longer than the test runs,
    // so the claim cannot lapse by itself before it is satisfied.
    busy.NoteClaim(50, 1, false, 100, std::chrono::minutes(10));
    // The second argument is the user who asks, and the answer is who claims against him; -1
    // stands for nobody.
    EXPECT_EQ(busy.Claimant(50, 2), 1);
    EXPECT_EQ(busy.Claimant(50, 1), -1); // a claimant does not claim against himself
    // Without the claim this would be admitted, as a restore may run beside bob's own. The
    // registration must refuse it for the same reason.
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 1, 50, 2, 300), kKsAdmitBackupInUse);
    EXPECT_FALSE(Manager.RegisterTransaction(1, 50, 2, 300));
    EXPECT_NE(Manager.BackupInUseText(50).find("held by a restore of user"), std::string::npos);

    Manager.UnregisterTransaction(1, 50, 2, 200);
    // Free, and still kept: bob is told who waits for it.
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 1, 50, 2, 200), kKsAdmitBackupInUse);
    EXPECT_NE(Manager.BackupInUseText(50).find("It is awaited by a run of user"), std::string::npos)
        << Manager.BackupInUseText(50);
    EXPECT_NE(Manager.BackupInUseText(50, 2).find("It is awaited by a run of user \"alice@office\"."), std::string::npos)
        << Manager.BackupInUseText(50, 2);
    // The claimant himself is kept out by nobody's claim: his refusal never names him.
    EXPECT_EQ(Manager.BackupInUseText(50, 1), "Backup currently in use.");
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 0, 50, 1, 100), kKsAdmitted);
    // It is the registration that ends the claim; the admission before it changes nothing.
    ASSERT_TRUE(Manager.RegisterTransaction(0, 50, 1, 100));
    EXPECT_EQ(busy.Claimant(50, -1), -1); // satisfied
    Manager.UnregisterTransaction(0, 50, 1, 100);

    // A claim that is not renewed goes with its hold.
    busy.NoteClaim(50, 1, false, 100, std::chrono::milliseconds(0));
    // A hold of zero runs out as soon as the clock moves on, so this waits for the change instead
    // of expecting it at once.
    EXPECT_TRUE(WaitUntil([&] { return busy.Claimant(50, -1) < 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(Manager.CanStartTransaction(Catalog, 1, 50, 2, 200), kKsAdmitted);
}

// A refusal names another user's transaction before the refused user's own, and his own only
// when it alone holds the backup.
TEST_F(UsersManager, ARefusalNamesAnotherUsersHoldBeforeTheRefusedUsersOwn)
{
    Add(1, "alice");
    Add(2, "bob");
    Catalog.Associate(1, 50);
    Catalog.Associate(2, 50);
    Manager.AddUserSession(100, 1);
    Manager.AddUserSession(200, 2);
    ASSERT_TRUE(Manager.RegisterTransaction(1, 50, 2, 200));
    // Asks about the user and the backup together: bob has a transaction on 50 but not on 51, and
    // alice has none yet.
    EXPECT_TRUE(Manager.HasTransactionOn(2, 50));
    EXPECT_FALSE(Manager.HasTransactionOn(1, 50));
    EXPECT_FALSE(Manager.HasTransactionOn(2, 51));
    // bob's restore is alone on the backup, so even he is told about his own.
    EXPECT_EQ(Manager.BackupInUseText(50, 2), "Backup currently in use. It is held by a restore of user \"bob@office\".");
    ASSERT_TRUE(Manager.RegisterTransaction(1, 50, 1, 100));
    // With both restores running each user is told of the other's, although bob's was registered
    // first.
    EXPECT_EQ(Manager.BackupInUseText(50, 2), "Backup currently in use. It is held by a restore of user \"alice@office\".");
    EXPECT_EQ(Manager.BackupInUseText(50, 1), "Backup currently in use. It is held by a restore of user \"bob@office\".");
}

// Only a claim that still stands lets its user past another's: a user whose own claim
// expired is refused while another user's claim stands, whatever the kind, and is admitted
// again once that claim is satisfied.
TEST(BusyBackupTracker, AnExpiredClaimGivesNoWayPastAStandingOne)
{
    using TClock = TKsBusyBackupTracker::TClock;
    // The tracker takes the time as an argument, so one fixed value serves the whole test and
    // claims expire without waiting.
    const TClock::time_point now = TClock::now();
    constexpr int64_t kStanding = 1;
    constexpr int64_t kExpired = 2;
    TKsBusyBackupTracker tracker(50);
    // The expired claim came first: it would have gone before the standing one.
    tracker.AddClaim(kExpired, false, 20, now - std::chrono::seconds(2), now - std::chrono::seconds(1));
    tracker.AddClaim(kStanding, false, 10, now, now + std::chrono::minutes(10));
    // Its hold ended a second before now, so the claim no longer stands, though nothing has
    // removed it yet.
    EXPECT_FALSE(tracker.ClaimStands(kExpired, now));
    EXPECT_EQ(tracker.Claimant(kStanding, now), -1);
    // Having claimed earlier does not help: an expired claim loses its rank, and its user is
    // refused like one who never claimed.
    EXPECT_EQ(tracker.Claimant(kExpired, now), kStanding);
    for (uint8_t kind = 0; kind <= 3; ++kind) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_FALSE(tracker.CanStart(kind, kExpired, false, now));
        EXPECT_TRUE(tracker.CanStart(kind, kStanding, false, now));
    }
    // Registration follows the same rule as CanStart, so the expired claimant cannot slip in by
    // going straight to it.
    EXPECT_FALSE(tracker.AddTransaction(1, kExpired, false, now));
    ASSERT_TRUE(tracker.AddTransaction(1, kStanding, false, now));
    EXPECT_EQ(tracker.Claimant(-1, now), -1); // satisfied, and the expired one went with it
    EXPECT_TRUE(tracker.AddTransaction(1, kExpired, false, now)); // restores side by side
}

// The owner's claim goes before every other user's, and no other user's claim keeps the owner
// out; among other users' claims the earlier goes first, a renewed claim keeps its rank, and one
// renewed only after it lapsed is ranked anew. A claim goes with the session of its latest try.
TEST(BusyBackupTracker, TheOwnersClaimGoesFirstAndNoOtherClaimKeepsTheOwnerOut)
{
    using TClock = TKsBusyBackupTracker::TClock;
    const TClock::time_point start = TClock::now();
    // Times are offsets in seconds from a fixed start, so the order of events is exact and nothing
    // sleeps.
    const auto at = [start](int Seconds) { return start + std::chrono::seconds(Seconds); };
    // A claim holds for 20 seconds from its latest try.
    const auto lapse = [](TClock::time_point Now) { return Now + std::chrono::seconds(20); };
    constexpr int64_t kOwner = 1;
    constexpr int64_t kEarly = 2; // a co-user with the backup right
    constexpr int64_t kLate = 3;  // another one
    constexpr int64_t kReader = 4; // a co-user who claims nothing
    TKsBusyBackupTracker tracker(50);

    // A co-user's claim keeps other co-users out, never the owner.
    tracker.AddClaim(kEarly, false, 20, at(0), lapse(at(0)));
    // RefusingClaimant names only a claim that keeps this user out. For the owner there is none,
    // while the same claim does stop the reader.
    EXPECT_EQ(tracker.RefusingClaimant(kOwner, true, at(1)), -1);
    EXPECT_TRUE(tracker.CanStart(0, kOwner, true, at(1)));
    EXPECT_EQ(tracker.RefusingClaimant(kReader, false, at(1)), kEarly);
    EXPECT_FALSE(tracker.CanStart(1, kReader, false, at(1)));

    // Among co-users the earlier claim goes first, renewed or not.
    tracker.AddClaim(kLate, false, 30, at(2), lapse(at(2)));
    // Renewing at second 3 keeps the rank from second 0, so this claim still goes before the one
    // made at second 2. Ranking by the latest try would let the two overtake each other in turn.
    tracker.AddClaim(kEarly, false, 20, at(3), lapse(at(3)));
    EXPECT_EQ(tracker.Claimant(-1, at(4)), kEarly);
    EXPECT_TRUE(tracker.CanStart(0, kEarly, false, at(4)));
    EXPECT_EQ(tracker.RefusingClaimant(kLate, false, at(4)), kEarly);
    EXPECT_FALSE(tracker.CanStart(0, kLate, false, at(4)));

    // The owner's claim, made last, goes before both.
    tracker.AddClaim(kOwner, true, 10, at(5), lapse(at(5)));
    EXPECT_EQ(tracker.Claimant(-1, at(6)), kOwner);
    // Claimant leaves out the asking user's claim and names the first of the others, even one that
    // would not stop him; the owner gets kEarly here but could start.
    EXPECT_EQ(tracker.Claimant(kOwner, at(6)), kEarly);
    EXPECT_EQ(tracker.RefusingClaimant(kEarly, false, at(6)), kOwner);
    EXPECT_FALSE(tracker.CanStart(0, kEarly, false, at(6)));
    EXPECT_TRUE(tracker.CanStart(0, kOwner, true, at(6)));

    // The owner's run stops waiting: its session ends, and its claim with it.
    tracker.DropClaimsOfSession(10);
    EXPECT_FALSE(tracker.ClaimStands(kOwner, at(7)));
    EXPECT_EQ(tracker.Claimant(-1, at(7)), kEarly);

    // The early claim lapses (no try for 20 s) while the late one is renewed: a try after the
    // lapse ranks anew, behind the late one.
    tracker.AddClaim(kLate, false, 30, at(20), lapse(at(20)));
    // Last tried at second 3, it ended at 23.
    EXPECT_FALSE(tracker.ClaimStands(kEarly, at(24)));
    tracker.AddClaim(kEarly, false, 20, at(24), lapse(at(24)));
    // The new claim ranks from second 24, behind the late one's second 2.
    EXPECT_EQ(tracker.Claimant(-1, at(25)), kLate);
    EXPECT_EQ(tracker.RefusingClaimant(kEarly, false, at(25)), kLate);
    EXPECT_TRUE(tracker.AddTransaction(0, kLate, false, at(25)));
    // Registering the transaction satisfied and removed kLate's claim, which leaves kEarly's as
    // the first.
    EXPECT_EQ(tracker.Claimant(-1, at(25)), kEarly);
}
