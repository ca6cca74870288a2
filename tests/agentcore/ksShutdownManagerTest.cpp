#include "ksShutdownManager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"
#include "ksPowerActions.h"

namespace {

// Records the actions instead of running them, installed while it lives.
class TPowerRecorder : public TKsPowerExecutor {
public:
    // Keeps what was installed before, for the destructor to put back, so recorders must end in
    // the reverse order of their creation.
    TPowerRecorder() : FPrevious(InstallPowerExecutor(this)) {}
    ~TPowerRecorder() override { InstallPowerExecutor(FPrevious); }

    TKsPowerResult Run(TKsPowerAction Action, bool Force) override
    {
        Recorded.emplace_back(static_cast<int>(Action), Force);
        return TKsPowerResult::Done;
    }

    std::vector<std::pair<int, bool>> Recorded;

private:
    TKsPowerExecutor* FPrevious;
};

// The system executor over stand-ins of systemctl and loginctl that append their arguments to
// a file: what would have run, with nothing of the machine touched.
class FakeSystemTools : public KernelTest {
protected:
    // FTools is constructed before this body runs, so its folder holds no tools until the loop has
    // written them. Log() stands in single quotes in the script, so the folder's path must not
    // contain one.
    FakeSystemTools()
    {
        for (const char* tool : {"systemctl", "loginctl"}) {
            const std::string path = FFolder.File(tool);
            WriteTextFile(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + Log() + "'\n");
            ::chmod(path.c_str(), 0755);
        }
    }
    std::string Log() const { return FFolder.File("ran.log"); }

    TKsSystemPowerExecutor FTools{FFolder.Path()};
};

} // namespace

TEST(ShutdownManager, ActionsOneToFiveReachTheExecutor)
{
    TPowerRecorder recorder;
    // 0 and 6 lie just outside the accepted range: Run answers false for them and nothing is
    // recorded. Odd actions are forced, even ones are not.
    for (int action = 0; action <= 6; ++action) {
        TShutdownManager manager;
        manager.Action = static_cast<uint8_t>(action);
        manager.Force = action % 2 == 1;
        EXPECT_EQ(manager.Run(), action >= 1 && action <= 5) << action;
    }
    const std::vector<std::pair<int, bool>> expected = {{1, true}, {2, false}, {3, true}, {4, false}, {5, true}};
    EXPECT_EQ(recorder.Recorded, expected);
}

TEST(ShutdownManager, BeforeActionMayChangeOrCancel)
{
    TPowerRecorder recorder;
    TShutdownManager manager;
    EXPECT_EQ(manager.Action, kKsShutdownPowerOff);
    EXPECT_TRUE(manager.Force);
    // The callback gets the action by reference, and Run goes by the value it leaves there.
    manager.OnBeforeAction = [](TShutdownManager&, uint8_t& Action) { Action = kKsShutdownNothing; };
    EXPECT_FALSE(manager.Run());
    manager.OnBeforeAction = [](TShutdownManager&, uint8_t& Action) { Action = kKsShutdownRestart; };
    EXPECT_TRUE(manager.Run());
    // The cancelled run left no entry, and the restart carries the manager's default force flag.
    EXPECT_EQ(recorder.Recorded, (std::vector<std::pair<int, bool>>{{2, true}}));
}

TEST_F(FakeSystemTools, GuardedSystemExecutorRunsNothing)
{
    TKsScopedEnvironment guard("VAULT_NO_POWER_ACTIONS", std::string("1"));
    TKsPowerExecutor* previous = InstallPowerExecutor(&FTools);
    for (uint8_t action = kKsShutdownPowerOff; action <= kKsShutdownHibernate; ++action) {
        TShutdownManager manager;
        manager.Action = action;
        // A non-fatal check, so the loop always reaches the line that restores the previous
        // executor; FTools dies with the fixture and must not stay installed.
        EXPECT_FALSE(manager.Run()) << int(action);
    }
    InstallPowerExecutor(previous);
    EXPECT_EQ(ReadTextFile(Log()), "");
}

TEST_F(FakeSystemTools, SystemExecutorAsksSystemd)
{
    // Only the stand-ins may run here.
    ASSERT_EQ(FTools.CommandLine(TKsPowerAction::PowerOff, false).front(), FFolder.File("systemctl"));
    ASSERT_EQ(FTools.CommandLine(TKsPowerAction::LogOff, false).front(), FFolder.File("loginctl"));
    TKsScopedEnvironment guard("VAULT_NO_POWER_ACTIONS", std::nullopt);
    TKsScopedEnvironment session("XDG_SESSION_ID", std::string("c7"));
    const std::pair<TKsPowerAction, bool> actions[] = {
        {TKsPowerAction::PowerOff, true}, {TKsPowerAction::Restart, false},  {TKsPowerAction::LogOff, true},
        {TKsPowerAction::Suspend, false}, {TKsPowerAction::Hibernate, true},
    };
    for (const auto& [action, force] : actions) {
        EXPECT_EQ(FTools.Run(action, force), TKsPowerResult::Done);
    }
    // The log is read right after the last Run, so each Run has to wait for its tool to end.
    // Forcing adds --ignore-inhibitors, except for the log-off, which was forced too but has no
    // such argument.
    EXPECT_EQ(ReadTextFile(Log()), "systemctl poweroff --ignore-inhibitors\n"
                                   "systemctl reboot\n"
                                   "loginctl terminate-session c7\n"
                                   "systemctl suspend\n"
                                   "systemctl hibernate --ignore-inhibitors\n");
    TKsScopedEnvironment noSession("XDG_SESSION_ID", std::nullopt);
    EXPECT_EQ(FTools.CommandLine(TKsPowerAction::LogOff, false).back(), "self");
}
