/*
 * Runs the launcher client's commands against a fake launcher, started by the test or by the
 * kernel, and compares the bytes the fake records with messages built here. A message is a 36-byte
 * header, followed by a body for commands 1 to 3. The two processes meet in the test's runtime
 * folder, through the launcher's lock and the fake's files of starts and requests. SetUp therefore
 * makes that folder and fixes the user name before any command, and TearDown ends a launcher that
 * still holds the lock.
 */
#include "ksLauncherClient.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "agentcore.h"
#include "ksKernelTestSupport.h"
#include "ksNotices.h"
#include "ksPolling.h"
#include "ksProcessLock.h"
#include "ksProgramRun.h"
#include "ksRuntimeFolder.h"

namespace {

const std::string FakeLauncher = KS_FAKE_LAUNCHER_PATH;
// Longer than the header's name field, so every header compared here also checks the cut.
const std::string LongUserName(40, 'u');

// Collects error notices for as long as it lives, then puts back the sink it replaced. Nested
// recorders must therefore end in reverse order of creation.
class TNoticeRecorder : public TKsNoticeSink {
public:
    TNoticeRecorder() : FPrevious(InstallNoticeSink(this)) {}
    ~TNoticeRecorder() override { InstallNoticeSink(FPrevious); }
    void ShowError(const std::string& Text) override { Shown.push_back(Text); }
    std::vector<std::string> Shown;

private:
    TKsNoticeSink* FPrevious;
};

// The header the kernel must send for Command, with the test's user name cut to 31 characters.
std::string Header(int32_t Command)
{
    // 4 bytes of command, 31 of name and a last byte that stays zero, so the name is terminated
    // even when cut.
    std::string header(36, '\0');
    std::memcpy(header.data(), &Command, sizeof Command);
    header.replace(4, 31, LongUserName.substr(0, 31));
    return header;
}

class LauncherTest : public KernelTest {
protected:
    void SetUp() override
    {
        EnsureKernelRuntimeDir();
        SetLauncherIdleLimit(std::chrono::seconds(60));
        SetLauncherUserNameQuery([] { return LongUserName; });
    }
    void TearDown() override
    {
        // A launcher the kernel started is not this process's child: it is told to end, and
        // ends by itself later in any case.
        if (LauncherRuns()) {
            ksbBlKillLauncher();
            EXPECT_TRUE(WaitUntil([&] { return !LauncherRuns(); }, std::chrono::seconds(60)));
        }
        // Both settings outlive the fixture, so they are put back for later tests; 420000 ms is 7
        // minutes.
        SetLauncherUserNameQuery(nullptr);
        SetLauncherIdleLimit(std::chrono::milliseconds(420000));
    }

    std::string RuntimeFile(const std::string& Name) const { return RuntimeDir() + "/" + Name; }
    std::string Requests() const { return ReadTextFile(RuntimeFile("launcher-requests")); }
    // The launcher counts as running only if its lock is refused because another holds it. A
    // failure for another reason leaves busy false and reads as not running.
    bool LauncherRuns() const
    {
        TKsProcessLock lock;
        bool busy = false;
        std::string error;
        return !lock.TryAcquire(LauncherRunningLockPath(), busy, error) && busy;
    }

    // A fake launcher run by the test itself, with its settings (see ksFakeLauncher.cpp).
    std::unique_ptr<TKsProgramRun> StartFake(const std::vector<std::string>& Environment)
    {
        // This fake is the test's own child, so its exit code can be collected, unlike that of a
        // launcher the kernel starts.
        auto fake =
            std::make_unique<TKsProgramRun>(std::vector<std::string>{FakeLauncher}, FFolder.Path(), Environment);
        // The file is made at once, and filled once the fake holds its lock and listens.
        EXPECT_TRUE(WaitUntil([&] { return !ReadTextFile(RuntimeFile("launcher-started")).empty(); },
                              std::chrono::seconds(60)));
        return fake;
    }
};

} // namespace

TEST_F(LauncherTest, EveryCommandSendsItsHeaderAndBody)
{
    TNoticeRecorder notices;
    auto fake = StartFake({"KS_FAKE_LAUNCHER_REPLY=9"});
    TKsLauncherTask task{};
    // Neighbouring bytes differ, so a body sent shifted or cut short would not match.
    for (size_t index = 0; index < sizeof task.Data; ++index) {
        task.Data[index] = static_cast<uint8_t>(index * 7 + 1);
    }
    task.Window = 0xA1B2C3D4;
    task.Flag = 0xE5;
    const std::string path = "/home/ann/backups/daily.job";
    // 10 + 290 = 300 characters, beyond the 260 a path body can carry.
    const std::string longPath = "/home/ann/" + std::string(290, 'x');

    EXPECT_EQ(ksbBlPostInteractiveTask(task), 9);
    EXPECT_EQ(ksbBlExecuteFromFile(nullptr, path.c_str()), 9);
    EXPECT_EQ(ksbBlExecuteFromFileGroup(nullptr, longPath.c_str()), 9);
    EXPECT_EQ(ksbBlRunAllBackups(nullptr), 9);
    EXPECT_EQ(ksbBlRunStartupBackups(nullptr), 9);
    EXPECT_EQ(ksbBlRunShutdownBackups(nullptr), 9);
    // The kill command gives 1 for success, not the 9 the fake was told to reply.
    EXPECT_EQ(ksbBlKillLauncher(), 1);
    int exitCode = -1;
    ASSERT_TRUE(fake->WaitExit(exitCode));
    EXPECT_EQ(exitCode, 0);

    // A path body is always 261 bytes: up to 260 of path, and zeros for the rest.
    const auto pathBody = [](const std::string& Path) {
        std::string body(261, '\0');
        body.replace(0, std::min<size_t>(Path.size(), 260), Path.substr(0, 260));
        return body;
    };
    const std::string expected = Header(1) + std::string(reinterpret_cast<const char*>(&task), sizeof task) +
                                 Header(2) + pathBody(path) + Header(3) + pathBody(longPath) + Header(4) + Header(5) +
                                 Header(6) + Header(0);
    EXPECT_EQ(Requests(), expected);
    // The third message's body starts at 450: 36 + 81 for the task, 36 + 261 for the first path,
    // and 36 for its own header. Its first zero, at 260, is the terminator.
    EXPECT_EQ(Requests().substr(36 + 81 + 36 + 261 + 36, 261).find('\0'), 260u); // the long path cut
    EXPECT_TRUE(notices.Shown.empty());
}

TEST_F(LauncherTest, ALauncherThatClosesWithoutReplyingGivesZero)
{
    auto fake = StartFake({"KS_FAKE_LAUNCHER_REPLY=none"});
    EXPECT_EQ(ksbBlRunAllBackups(nullptr), 0);
    EXPECT_EQ(ksbBlExecuteFromFile(nullptr, "/home/ann/daily.job"), 0);
    EXPECT_EQ(ksbBlExecuteFromFile(nullptr, nullptr), 0); // an empty path, still sent
    // One bare header and two headers with path bodies: 36 + 297 + 297 = 630 bytes. The null path
    // still takes a full body of zeros.
    EXPECT_EQ(Requests().size(), 36u + 36 + 261 + 36 + 261);
}

TEST_F(LauncherTest, KillWithNoLauncherRunningStartsNothing)
{
    EXPECT_EQ(ksbBlKillLauncher(), 0);
    EXPECT_FALSE(std::filesystem::exists(RuntimeFile("launcher-started")));
    EXPECT_FALSE(LauncherRuns());
}

TEST_F(LauncherTest, ACommandStartsTheLauncherAndReturnsItsReply)
{
    // The kernel starts the launcher here, so the reply is set in this process's environment for
    // the new program to inherit.
    TKsScopedEnvironment reply("KS_FAKE_LAUNCHER_REPLY", std::string("5"));
    EXPECT_EQ(ksbBlRunAllBackups(nullptr), 5);
    // The second line is the argument the kernel passed when starting it.
    EXPECT_EQ(ReadTextFile(RuntimeFile("launcher-started")), "started\n-setup\n");
    EXPECT_EQ(Requests(), Header(4));
    // Running now: the next command finds it and starts no other.
    EXPECT_EQ(ksbBlRunStartupBackups(nullptr), 5);
    EXPECT_EQ(ksbBlKillLauncher(), 1);
    // The reply to the kill can arrive before the launcher has ended, so the test waits for the
    // lock to come free.
    EXPECT_TRUE(WaitUntil([&] { return !LauncherRuns(); }, std::chrono::seconds(60)));
    EXPECT_EQ(Requests(), Header(4) + Header(5) + Header(0));
}

TEST_F(LauncherTest, ALauncherThatEndsBeforeServingIsSavedAsAnAlert)
{
    TKsScopedEnvironment exit("KS_FAKE_LAUNCHER_EXIT", std::string("1"));
    EXPECT_EQ(ksbBlRunAllBackups(nullptr), 0);
    EXPECT_EQ(ReadTextFile(RuntimeFile("launcher-started")), "started\n-setup\n");
    // The alert's file bears the name of the test program, which is the process that tried to
    // start the launcher.
    const std::string alert = ReadTextFile(ProfileFile("alerts/test_agentcore.ksa"));
    EXPECT_NE(alert.find("<Error> WaitForInputIdle: Error code=3, Message="), std::string::npos);
}

TEST_F(LauncherTest, ALauncherOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "serving as another user needs root";
    }
    auto fake = StartFake({"KS_FAKE_LAUNCHER_UID=65534"});
    EXPECT_EQ(ksbBlRunAllBackups(nullptr), 0);
    EXPECT_EQ(ksbBlKillLauncher(), 0);
    // Not even a header was sent: the user is checked before anything is written.
    EXPECT_EQ(Requests(), "");
    EXPECT_TRUE(fake->Running());
}

TEST_F(LauncherTest, TheHeaderCarriesTheEffectiveUsersName)
{
    // A null query brings back the real lookup in place of the name SetUp installed.
    SetLauncherUserNameQuery(nullptr);
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(LauncherUserName(), user->pw_name);
}
