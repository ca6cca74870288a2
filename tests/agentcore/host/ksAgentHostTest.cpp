// A client program's view of the kernel: this file includes agentcore.h and nothing of the
// kernel's sources (the header's own size and offset assertions must hold here), loads the
// built libagentcore.so with dlopen and calls its exports through dlsym, as a host would.

#include "agentcore.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

using TInitialize = void (*)(TKsExecuteParams*);
using TProtocol = int64_t (*)();
using TPostAction = uint8_t (*)(uint8_t, uint8_t);

// Each test gets a profile folder of its own and the library freshly loaded.
class AgentHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ksAgentHostXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FFolder = pattern;
        ::setenv("XDG_CONFIG_HOME", FFolder.c_str(), 1);
        std::filesystem::create_directories(FFolder + "/vault");
        // The shutdown actions of the real library must never reach the machine.
        ::setenv("VAULT_NO_POWER_ACTIONS", "1", 1);
        FLibrary = ::dlopen(KS_AGENTCORE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(FLibrary, nullptr) << ::dlerror();
        Initialize = reinterpret_cast<TInitialize>(::dlsym(FLibrary, "ksbInitialize"));
        Protocol = reinterpret_cast<TProtocol>(::dlsym(FLibrary, "ksbGetKernelProtocolSupported"));
        PostAction = reinterpret_cast<TPostAction>(::dlsym(FLibrary, "ksbPostAction"));
        ASSERT_NE(Initialize, nullptr);
        ASSERT_NE(Protocol, nullptr);
        ASSERT_NE(PostAction, nullptr);
    }
    void TearDown() override
    {
        if (FLibrary != nullptr) {
            EXPECT_EQ(::dlclose(FLibrary), 0);
        }
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(FFolder);
    }

    void WriteBackupIni(const std::string& Text) const
    {
        std::ofstream(FFolder + "/vault/backup.ini", std::ios::binary) << Text;
    }

    // What ksbInitialize leaves when the store's settings are Local.
    static void ExpectInitialized(const TKsExecuteParams& Params, const TKsLocalBackupSettings& Local)
    {
        TKsExecuteParams expected;
        std::memset(&expected, 0, sizeof expected);
        expected.LocalSettings = Local;
        expected.BackupID = -1;
        expected.SessionResult.SessionID = -1;
        for (int thread = 0; thread < 4; ++thread) {
            expected.UseThreadPriority[thread] = 1;
            expected.ThreadPriorities[thread] = Local.ThreadPriority;
        }
        EXPECT_EQ(+Params.UserSettings, nullptr);
        EXPECT_EQ(+Params.ServerSettings, nullptr);
        EXPECT_EQ(+Params.Operation, 0);
        EXPECT_EQ(+Params.RestoreRootOptionCount, 0);
        EXPECT_EQ(+Params.RestoreRootOptions, nullptr);
        EXPECT_EQ(+Params.ManualItemCount, 0);
        EXPECT_EQ(+Params.ManualItems, nullptr);
        // Every other byte is zero.
        const auto* got = reinterpret_cast<const uint8_t*>(&Params);
        const auto* want = reinterpret_cast<const uint8_t*>(&expected);
        for (size_t offset = 0; offset < sizeof expected; ++offset) {
            ASSERT_EQ(got[offset], want[offset]) << "byte " << offset;
        }
    }

    std::string FFolder;
    void* FLibrary = nullptr;
    TInitialize Initialize = nullptr;
    TProtocol Protocol = nullptr;
    TPostAction PostAction = nullptr;
};

TEST_F(AgentHost, ProtocolLevelAndPostAction)
{
    EXPECT_EQ(Protocol(), int64_t{8});
    EXPECT_EQ(PostAction(0, 1), 1);
    // Only the kernel's exports are visible: the profile store it carries stays inside, and
    // a gateway function found through the library is the gateway library's own, which the
    // kernel loads by name, never a copy inside the kernel.
    EXPECT_EQ(::dlsym(FLibrary, "ksbLoadBackupSettings"), nullptr);
    if (void* gateway = ::dlsym(FLibrary, "ksbOpenSession")) {
        Dl_info info{};
        ASSERT_NE(::dladdr(gateway, &info), 0);
        const std::string file = info.dli_fname != nullptr ? info.dli_fname : "";
        EXPECT_NE(file.find("liblinkgate"), std::string::npos) << file;
        EXPECT_EQ(file.find("agentcore"), std::string::npos) << file;
    }
}

// Block hashes are checked unless a profile turns the check off.
TEST_F(AgentHost, InitializeReadsTheLocalSettings)
{
    struct TCase {
        const char* Ini; // null: no backup.ini
        int32_t BlockSize;
        uint8_t ThreadPriority;
        uint8_t BlockHashCheck;
        uint8_t RefuseServerPrograms = 0; // the server's programs run unless the profile says
        uint8_t SenderThreads = 0;        // 0: the kernel chooses by the machine's cores
        uint8_t ReplyWaitSeconds = 0;     // 0: the kernel's own bound on a silent server
    };
    const TCase cases[] = {
        {nullptr, 0, 0, 1},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nBlockHashCheck=1\n", 65536, 2, 1},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nBlockHashCheck=0\n", 65536, 2, 0},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\n", 65536, 2, 1},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nRefuseServerPrograms=1\n", 65536, 2, 1, 1},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nRefuseServerPrograms=0\n", 65536, 2, 1, 0},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nSenderThreads=1\n", 65536, 2, 1, 0, 1},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nSenderThreads=6\n", 65536, 2, 1, 0, 6},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nSenderThreads=1000\n", 65536, 2, 1, 0, 0},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nSenderThreads=-2\n", 65536, 2, 1, 0, 0},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nReplyWaitSeconds=30\n", 65536, 2, 1, 0, 0, 30},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nReplyWaitSeconds=255\n", 65536, 2, 1, 0, 0, 255},
        // Beyond the byte, or below a second: no bound anyone meant, the kernel's own stands.
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nReplyWaitSeconds=256\n", 65536, 2, 1, 0, 0, 0},
        {"[Backup]\nBlockSize=65536\nThreadPriority=2\nReplyWaitSeconds=0\n", 65536, 2, 1, 0, 0, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Ini != nullptr ? test.Ini : "no backup.ini");
        if (test.Ini != nullptr) {
            WriteBackupIni(test.Ini);
        }
        TKsExecuteParams params;
        std::memset(&params, 0xAA, sizeof params);
        Initialize(&params);

        TKsLocalBackupSettings local;
        std::memset(&local, 0, sizeof local);
        local.BlockSize = test.BlockSize;
        local.ThreadPriority = test.ThreadPriority;
        local.BlockHashCheck = test.BlockHashCheck;
        local.RefuseServerPrograms = test.RefuseServerPrograms;
        local.SenderThreads = test.SenderThreads;
        local.ReplyWaitSeconds = test.ReplyWaitSeconds;
        ExpectInitialized(params, local);
    }
}

TEST_F(AgentHost, InitializeOfNothingDoesNothing)
{
    Initialize(nullptr);
    // The library is still usable afterwards.
    EXPECT_EQ(Protocol(), int64_t{8});
}

} // namespace
