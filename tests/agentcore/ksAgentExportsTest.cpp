/*
 * Calls ksbPostAction as linked into the test program, with a recorder in place of the power
 * executor, then looks the exports up by name in the built library. In the first test the answers
 * and the recorded calls are read together: they show which requests reach the executor, and that
 * its refusal does not change the answer. The second test checks which names dlsym can see, and
 * calls two of them.
 */
#include "agentcore.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"
#include "ksPowerActions.h"

namespace {

class TPowerRecorder : public TKsPowerExecutor {
public:
    TPowerRecorder() : FPrevious(InstallPowerExecutor(this)) {}
    // The executor found by the constructor goes back, so recorders whose lives overlap must end
    // in reverse order.
    ~TPowerRecorder() override { InstallPowerExecutor(FPrevious); }
    TKsPowerResult Run(TKsPowerAction Action, bool Force) override
    {
        Recorded.emplace_back(static_cast<int>(Action), Force);
        return TKsPowerResult::Refused;
    }
    std::vector<std::pair<int, bool>> Recorded;

private:
    TKsPowerExecutor* FPrevious;
};

} // namespace

TEST(AgentExports, PostActionAlwaysAnswersTrue)
{
    TPowerRecorder recorder;
    EXPECT_EQ(ksbPostAction(0, 1), 1);
    EXPECT_EQ(ksbPostAction(6, 0), 1);
    // Actions 0 and 6 were answered without the executor being asked.
    EXPECT_TRUE(recorder.Recorded.empty());
    EXPECT_EQ(ksbPostAction(3, 0), 1); // refused by the recorder: still true
    EXPECT_EQ(recorder.Recorded, (std::vector<std::pair<int, bool>>{{3, false}}));
}

TEST(AgentExports, SharedLibraryShowsItsExportsOnly)
{
    // The library's own executor is not the recorder above: only actions that do nothing,
    // and the guard besides.
    TKsScopedEnvironment guard("VAULT_NO_POWER_ACTIONS", std::string("1"));
    void* library = ::dlopen(KS_AGENTCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using TProtocol = int64_t (*)();
    using TPostAction = uint8_t (*)(uint8_t, uint8_t);
    auto protocol = reinterpret_cast<TProtocol>(::dlsym(library, "ksbGetKernelProtocolSupported"));
    auto postAction = reinterpret_cast<TPostAction>(::dlsym(library, "ksbPostAction"));
    ASSERT_NE(protocol, nullptr);
    ASSERT_NE(postAction, nullptr);
    EXPECT_EQ(protocol(), 8);
    EXPECT_EQ(postAction(0, 1), 1);
    for (const char* name :
         {"ksbInitialize", "ksbBlKillLauncher", "ksbBlPostInteractiveTask", "ksbBlExecuteFromFile",
          "ksbBlExecuteFromFileGroup", "ksbBlRunAllBackups", "ksbBlRunStartupBackups", "ksbBlRunShutdownBackups"}) {
        EXPECT_NE(::dlsym(library, name), nullptr) << name;
    }
    EXPECT_EQ(::dlsym(library, "ksbGetEtcDir"), nullptr); // the profile store stays inside
    EXPECT_EQ(::dlclose(library), 0);
}
