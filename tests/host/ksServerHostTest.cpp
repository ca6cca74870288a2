// The backup server's start-up and shut-down in process: the attached volumes file and its
// log lines (with a recording mounter), the single-instance lock released by a failed start,
// a second server refused while the first runs, a stopped server started again, and the
// calendar month arithmetic of the purge.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksServerFixture.h"
#include "ksServerHost.h"
#include "ksTempCatalog.h"
#include "ksTempHome.h"
#include "ksTestSite.h"
#include "ksText.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Checks the server host from its small helpers up to whole start and stop cycles inside the test
// process. The volume parser, the share name conversion and the month arithmetic are called
// directly with fixed inputs. The rest goes through a fixture that writes a configuration and a
// catalog, builds hosts whose log lines land in one shared list, and drives them with SetActive.
// Users and configuration have to be in place before a host is activated, because the start is
// what reads the catalog and binds the port.
TEST(TKsAttachedVolumesTest, SectionsInFileOrderWithTheirKeys)
{
    // One input covers several rules: the comment line is skipped, key names match in any letter
    // case, a trailing separator is cut from both names, quotes around the password are removed,
    // and of two PathName keys the first wins.
    const auto volumes = ParseAttachedVolumes(
        "; attached volumes\r\n[b]\r\npathname=\\\\srv\\share\\\r\nVOLUMENAME=/mnt/share/\r\nUserName=backup\r\n"
        "Password=\"s3cret word\"\r\nPathName=ignored\r\n[a]\r\nVolumeName=/mnt/x\r\n[c]\r\n");
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].PathName, "\\\\srv\\share");
    EXPECT_EQ(volumes[0].VolumeName, "/mnt/share");
    EXPECT_EQ(volumes[0].UserName, "backup");
    EXPECT_EQ(volumes[0].Password, "s3cret word");
    EXPECT_EQ(volumes[1].PathName, "");
    EXPECT_EQ(volumes[1].VolumeName, "/mnt/x");
    // A section without keys still yields an entry, with empty fields. The mounting step, not the
    // parser, turns incomplete entries down.
    EXPECT_EQ(volumes[2].VolumeName, "");
    // Of 200 letters 127 are kept, and plain line feeds end lines as well as CR LF does.
    EXPECT_EQ(ParseAttachedVolumes("[x]\nPassword=" + std::string(200, 'p') + "\n")[0].Password.size(), 127u);
    // A key before the first section has no entry to belong to and is dropped.
    EXPECT_TRUE(ParseAttachedVolumes("PathName=/before/any/section\n").empty());
}

TEST(TKsAttachedVolumesTest, ShareNamesEitherWay)
{
    EXPECT_EQ(TKsLinuxVolumeMounter::ShareName("\\\\srv\\share"), "//srv/share");
    EXPECT_EQ(TKsLinuxVolumeMounter::ShareName("//srv/share"), "//srv/share");
    // One leading slash is a local path, not a share, and two slashes with nothing behind them
    // name no host; both give an empty string.
    EXPECT_EQ(TKsLinuxVolumeMounter::ShareName("/srv/share"), "");
    EXPECT_EQ(TKsLinuxVolumeMounter::ShareName("//"), "");
}

TEST(TKsIncMonthTest, CalendarMonthsWithTheDayCut)
{
    struct TCase {
        TKsDateTimeParts From;
        int32_t Months;
        TKsDateTimeParts To;
    };
    // The day is cut to the length of the target month: 31 March less one month is 28 February in
    // 2026 but 29 February in the leap year 2024. Going back 13 months from January 2026 crosses
    // two year ends and lands in December 2024. Zero months changes nothing.
    const TCase cases[] = {
        {{2026, 12, 13, 10, 30, 5, 0}, -12, {2025, 12, 13, 10, 30, 5, 0}},
        {{2026, 3, 31, 0, 0, 0, 0}, -1, {2026, 2, 28, 0, 0, 0, 0}},
        {{2024, 3, 31, 0, 0, 0, 0}, -1, {2024, 2, 29, 0, 0, 0, 0}},
        {{2026, 1, 15, 23, 59, 59, 0}, -13, {2024, 12, 15, 23, 59, 59, 0}},
        {{2026, 1, 31, 0, 0, 0, 0}, 0, {2026, 1, 31, 0, 0, 0, 0}},
    };
    for (const TCase& c : cases) {
        const TKsDateTimeParts to = DecodeDateTime(IncMonth(EncodeDateTime(c.From), c.Months));
        EXPECT_EQ(to.Year, c.To.Year);
        EXPECT_EQ(to.Month, c.To.Month);
        EXPECT_EQ(to.Day, c.To.Day);
        EXPECT_EQ(to.Hour, c.To.Hour);
        EXPECT_EQ(to.Second, c.To.Second);
    }
}

// Mounts what it is told to, refusing the sources named "refused", and records everything.
class TKsRecordingMounter : public TKsVolumeMounter {
public:
    // Keeps a reference, so the caller's vector must outlive the host that owns this mounter.
    explicit TKsRecordingMounter(std::vector<std::string>& Calls) : FCalls(Calls) {}
    bool Mount(const std::string& Source, const std::string& MountPoint, const std::string& UserName,
               const std::string&, std::string& Error) override
    {
        // An empty user name leaves a trailing blank, as in "mount refused /mnt/c ", and expected
        // lines must carry it. The password is left out of the record.
        FCalls.push_back("mount " + Source + " " + MountPoint + " " + UserName);
        // Set for successful mounts too, which shows that the host reports this text only when the
        // result is false.
        Error = "refused by the test";
        return Source != "refused";
    }
    bool Unmount(const std::string& MountPoint, std::string&) override
    {
        FCalls.push_back("unmount " + MountPoint);
        return true;
    }

private:
    std::vector<std::string>& FCalls;
};

// Makes the two volume steps callable on their own, so they can be tested without opening a
// catalog or a port.
class TKsTestServerHost : public TKsServerHost {
public:
    using TKsServerHost::MountAttachedVolumes;
    using TKsServerHost::TKsServerHost;
    using TKsServerHost::UnmountAttachedVolumes;
};

class TKsServerHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(FHome.File("etc").c_str(), 0750);
        // Port 0 lets the system pick a free one; tests ask BoundPort() for the number once the
        // server runs.
        WriteConfig(0);
    }

    void WriteConfig(uint16_t Port)
    {
        WriteTextFile(FHome.File("etc/vaultd.ini"),
                      Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n[DBAccess]\r\nFilePath=%s\r\n"
                             "[LogSettings]\r\nLogLevel=4\r\n",
                             Port, FCatalog.FilePath()));
    }

    std::unique_ptr<TKsTestServerHost> NewServer(std::vector<std::string>* Calls = nullptr)
    {
        // Stays null when no call list is given, and the host then gets no mounter from the test.
        std::unique_ptr<TKsVolumeMounter> mounter;
        if (Calls != nullptr) {
            mounter = std::make_unique<TKsRecordingMounter>(*Calls);
        }
        auto server = std::make_unique<TKsTestServerHost>(TKsServerOptions{}, std::move(mounter));
        // The hook writes into the fixture, which outlives the hosts since they are locals of the
        // test bodies. Several hosts of one test share the list, and the level is dropped.
        server->SetLogHook([this](uint8_t, const std::string& Text) { FLines.push_back(Text); });
        return server;
    }

    struct TStaffUser {
        const char* Name;
        const char* FullName;
        const char* Hash;
    };
    // A group "staff" with these users in the catalog, every right given.
    void AddStaff(const std::vector<TStaffUser>& Users)
    {
        TKsCacheEngine cache;
        TKsServerDbDriver driver(cache, TKsTempCatalog::ClientLibrary(), -1, FCatalog.Settings());
        ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        TKsGroupStruct group{};
        CopyToCharArray(group.GroupDomain, "staff");
        const int64_t groupId = driver.AddGroup(group);
        for (const TStaffUser& entry : Users) {
            TKsUserStruct user{};
            CopyToCharArray(user.UserName, entry.Name);
            CopyToCharArray(user.UserFullName, entry.FullName);
            CopyToCharArray(user.PasswordHash, entry.Hash);
            user.GroupID = groupId;
            user.Rights = 0x3F;
            driver.AddUser(user);
        }
        // Committed before the connection closes, or a server started afterwards would find
        // neither group nor users.
        driver.CommitAndRestart();
        driver.EndTransactionAndDisconnect(0);
    }

    bool Logged(const std::string& Line) const
    {
        for (const auto& line : FLines) {
            // Whole lines are compared. A check that a line is absent therefore proves something
            // only while its text matches the host's wording exactly.
            if (line == Line) {
                return true;
            }
        }
        return false;
    }

    TKsTempHome FHome;
    TKsTempCatalog FCatalog;
    std::vector<std::string> FLines;
};

TEST_F(TKsServerHostTest, NoVolumesFileMeansNoLineAndNothingUnmounted)
{
    std::vector<std::string> calls;
    auto server = NewServer(&calls);
    server->MountAttachedVolumes();
    server->UnmountAttachedVolumes();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(FLines.empty());
}

TEST_F(TKsServerHostTest, VolumesAreMountedInFileOrderAndOnlyTheMountedOnesUnmounted)
{
    const std::string file = FHome.File("etc/attachedvolumes.ksconf");
    // Three outcomes in one file: the first section has no volume name, the second is mounted, and
    // the third is refused by the recorder.
    WriteTextFile(file, "[one]\r\nPathName=/srv/a\\\r\n[two]\r\nPathName=/srv/b\r\nVolumeName=/mnt/b/\r\n"
                        "UserName=u\r\n[three]\r\nPathName=refused\r\nVolumeName=/mnt/c\r\n");
    std::vector<std::string> calls;
    auto server = NewServer(&calls);
    server->MountAttachedVolumes();
    EXPECT_EQ(server->MountedVolumes(), std::vector<std::string>{"/mnt/b"});
    server->UnmountAttachedVolumes();
    // The incomplete first section never reaches the mounter, and the refused third one is not
    // unmounted.
    EXPECT_EQ(calls, (std::vector<std::string>{"mount /srv/b /mnt/b u", "mount refused /mnt/c ", "unmount /mnt/b"}));
    // Order and spelling both count here, so a change to a log text in the host needs the same
    // change in this list. Volumes are numbered from 0.
    const std::vector<std::string> expected = {
        Format("Attached volumes will be mounted now, using file \"%s\".", file),
        "Cannot mount attached volume #0: either the path or the volume name was missing.",
        "Successfully mounted resource \"/srv/b\" as \"/mnt/b\".",
        "Cannot mount resource \"refused\" as \"/mnt/c\" : refused by the test",
        "Attached volumes will be unmounted now.",
        "Succesfully unmounted resource \"/mnt/b\".",
    };
    EXPECT_EQ(FLines, expected);
}

TEST_F(TKsServerHostTest, AFailedStartReleasesTheLockAndASecondServerIsRefused)
{
    // Holds a free port for as long as the object lives, so the first start is certain to collide.
    auto taken = std::make_unique<TKsListener>("127.0.0.1", 0);
    const uint16_t port = taken->Port();
    WriteConfig(port);
    auto first = NewServer();
    try {
        first->SetActive(true);
        ADD_FAILURE() << "the start on a taken port succeeded";
    } catch (const std::exception& E) {
        EXPECT_STREQ(E.what(), "Requested port not available.");
    }
    EXPECT_FALSE(first->Active());
    EXPECT_TRUE(Logged(Format("Listen port :%d is NOT available - startup aborted.", port)));
    // The port is tested before the database is touched, so a refused start has not opened the
    // catalog.
    EXPECT_FALSE(Logged("Establishing connection with the backup database..."));

    // With the port free, the same object starts again. A lock left over from the failed start
    // would refuse it as already in use.
    taken.reset();
    FLines.clear();
    first->SetActive(true);
    EXPECT_TRUE(first->Active());
    EXPECT_EQ(first->ServerState(), kKsServerRunning);
    // The catalog has no users yet, so the built-in one stands in to let someone configure the
    // server.
    EXPECT_TRUE(first->OnlySystemUser());
    EXPECT_EQ(+first->SystemGroup().GroupID, -2);
    EXPECT_TRUE(Logged("Internal database structure used is version #20."));

    auto second = NewServer();
    try {
        second->SetActive(true);
        ADD_FAILURE() << "a second server started beside the first";
    } catch (const std::exception& E) {
        // Both hosts are configured for the same port, yet the lock message appears and not the
        // port one: the instance lock is tried first.
        EXPECT_STREQ(E.what(), "Backup service already in use.");
    }
    EXPECT_TRUE(Logged("Another instance started - startup aborted."));
    // Destroying the refused host must leave the running one, and the lock it holds, alone.
    second.reset();
    EXPECT_TRUE(first->Active());

    first->SetActive(false);
    EXPECT_FALSE(first->Active());
    // Stopped, the lock is free for the next server.
    auto third = NewServer();
    // The first object still exists at this point, so it is SetActive(false) that gives up the
    // lock and not the destructor.
    third->SetActive(true);
    EXPECT_TRUE(third->Active());
    third->SetActive(false);
}

TEST_F(TKsServerHostTest, AStoppedServerStartsAgainAndAnnouncesItselfOnlyOnceListening)
{
    AddStaff({{"alice", "", kKsTestPassHash}});
    auto server = NewServer();
    std::vector<uint16_t> portsWhenAnnounced;
    server->SetLogHook([&](uint8_t, const std::string& Text) {
        if (Text == "KestrumBackup server started.") {
            // Reads the port at the moment the line is logged. An announcement made before
            // listening would record 0.
            portsWhenAnnounced.push_back(server->BoundPort());
        }
    });
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        server->SetActive(true);
        ASSERT_TRUE(server->Active());
        // One announcement per start: one entry after the first round, two after the second.
        ASSERT_EQ(portsWhenAnnounced.size(), static_cast<size_t>(round));
        EXPECT_NE(portsWhenAnnounced.back(), 0);
        EXPECT_EQ(portsWhenAnnounced.back(), server->BoundPort());
        EXPECT_EQ(server->ServerState(), kKsServerRunning);
        // Served as before the stop: no command is refused as in a shutdown, and logins open
        // sessions again.
        auto client = TestConnect(server->BoundPort());
        SendQuery(*client, "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*client));
        int64_t session = -1;
        auto alice = TestLogin(server->BoundPort(), "alice@staff", session);
        EXPECT_GT(session, 0);
        // The session is ended by its client, so the stop that follows does not depend on an open
        // one.
        SendQuery(*alice, "TerminateSession", session);
        EXPECT_NO_THROW(ReadOk(*alice));
        server->SetActive(false);
        EXPECT_FALSE(server->Active());
        EXPECT_EQ(server->BoundPort(), 0);
    }
}

TEST_F(TKsServerHostTest, UsersOfTheCatalogAreLoadedWithAPasswordHashOnly)
{
    // The three users differ in what matters to the loader: alice has a full name, which is logged
    // in parentheses, bob has none, and carol has no password hash and is left out.
    AddStaff({{"alice", "Alice A", "AB12"}, {"bob", "", "CD34"}, {"carol", "", ""}});
    auto server = NewServer();
    server->SetActive(true);
    EXPECT_TRUE(Logged("Adding user \"alice@staff\" \"(Alice A)\"..."));
    EXPECT_TRUE(Logged("Adding user \"bob@staff\"..."));
    EXPECT_FALSE(Logged("Adding user \"carol@staff\"..."));
    EXPECT_FALSE(Logged("No users found in the database. Added system user to configure the server."));
    EXPECT_FALSE(server->OnlySystemUser());
    int64_t id = 0;
    EXPECT_TRUE(server->UsersManager().FindUserIdByName("alice", "staff", id));
    EXPECT_FALSE(server->UsersManager().FindUserIdByName("carol", "staff", id));
    server->SetActive(false);
}

} // namespace
