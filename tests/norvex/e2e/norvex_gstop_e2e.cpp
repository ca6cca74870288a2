// The verb gstop as an administrator's script runs it: the program norvex without a display
// against vaultd registered and started by the supervisor in a temporary home, listening on a
// port that is not 1985, the local access pointing at the built-in system user of the empty
// catalog; and, once the catalog has an administrator, the credentials he gives or keeps (the
// server trusts no local process).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ksFirstConfiguration.h"
#include "ksProgramRun.h"
#include "ksTempFolder.h"
#include "ksVaultrunServer.h"
#include "profilestore.h"

namespace {

class NorvexGstopE2E : public ::testing::Test {
protected:
    NorvexGstopE2E() : Server(NotStarted()) {}

    static TKsVaultrunConfig NotStarted()
    {
        TKsVaultrunConfig config;
        config.StartNow = false;
        return config;
    }

    ~NorvexGstopE2E() override
    {
        if (::access(Server.File("service/KestrumServer.ini").c_str(), F_OK) == 0) {
            Run({"-stop"});
        }
    }

    void SetUp() override
    {
        std::filesystem::create_symlink(KS_VAULTD_PATH, Bin.File("vaultd"));
        std::filesystem::create_directories(Bin.File("config/vault"));
        std::ofstream(Bin.File("config/vault/KestrumAdmin.ini"))
            << "[NvLocalAccess]\r\nUser=kestrum@kestrum\r\nPassword=\r\nPort=1\r\n";
    }

    int Run(const std::vector<std::string>& Arguments, std::string* Errors = nullptr,
            const std::vector<std::string>& Environment = {})
    {
        std::vector<std::string> command = {KS_NORVEX_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        const std::string runtime = Bin.File("runtime");
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        std::vector<std::string> environment = {"VAULT_BIN_DIR=" + Bin.Path(),
                                                "VAULT_SERVICE_MANAGER=supervisor",
                                                "DISPLAY=",
                                                "WAYLAND_DISPLAY=",
                                                "QT_QPA_PLATFORM=",
                                                "XDG_RUNTIME_DIR=" + runtime,
                                                "XDG_CONFIG_HOME=" + Bin.File("config")};
        // No password from the test's own environment; the first of two same names wins.
        environment.insert(environment.end(), Environment.begin(), Environment.end());
        environment.push_back("NORVEX_PASSWORD=");
        TKsProgramRun norvex(command, Server.Home(), environment);
        int exitCode = -1;
        EXPECT_TRUE(norvex.WaitExit(exitCode, std::chrono::minutes(2))) << "norvex did not end";
        if (Errors != nullptr) {
            *Errors = norvex.ErrorOutput();
        }
        return exitCode;
    }

    TKsVaultrunServer Server;
    TKsTempFolder Bin;
};

TEST_F(NorvexGstopE2E, NobodyConnectedStopsTheService)
{
    ASSERT_NE(Server.Port(), 1985);
    ASSERT_EQ(Run({"-register"}), 0);
    ASSERT_EQ(Run({"-start"}), 0);
    ASSERT_TRUE(EchoAnswered(Server.Port()));

    std::string errors;
    EXPECT_EQ(Run({"-gstop"}, &errors), 0) << errors;
    EXPECT_NE(errors.find("Le service de sauvegarde a \xC3\xA9t\xC3\xA9 stopp\xC3\xA9 avec succ\xC3\xA8s."),
              std::string::npos)
        << errors;
    EXPECT_FALSE(EchoAnswered(Server.Port()));

    // Nothing answers any more: nothing to stop, nothing said.
    EXPECT_EQ(Run({"-gstop"}, &errors), 0);
    EXPECT_EQ(errors, "");
}

TEST_F(NorvexGstopE2E, AnAdministratorsCredentialsAreNeededOnceTheServerHasUsers)
{
    ASSERT_EQ(Run({"-register"}), 0);
    ASSERT_EQ(Run({"-start"}), 0);
    ASSERT_TRUE(EchoAnswered(Server.Port()));
    const std::string password = "Gr4nite-Owl";
    char hash[255] = {};
    ksbHashObject(password.c_str(), static_cast<int32_t>(password.size()), hash, 254);
    // The store beside the server's own folders: the server keeps accounts out of its program
    // folder.
    std::filesystem::create_directories(Server.File("store"));
    KsConfigureFirstUser(Server.Port(), Server.File("store"), "norvex", "root", hash);

    // The built-in user of the settings is gone, and a local process is no administrator.
    std::string errors;
    EXPECT_EQ(Run({"-gstop"}, &errors), 1) << errors;
    EXPECT_TRUE(EchoAnswered(Server.Port()));
    // A wrong password neither.
    EXPECT_EQ(Run({"-gstop", "-User:root@norvex"}, &errors, {"NORVEX_PASSWORD=wrong"}), 1) << errors;
    EXPECT_TRUE(EchoAnswered(Server.Port()));
    // A user the server does not know is said unknown, not a service to look at.
    EXPECT_EQ(Run({"-gstop", "-User:chef@site"}, &errors, {"NORVEX_PASSWORD=" + password}), 1) << errors;
    EXPECT_NE(errors.find("l'utilisateur \"chef@site\". V"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Impossible de se connecter au service"), std::string::npos) << errors;
    EXPECT_TRUE(EchoAnswered(Server.Port()));

    // The administrator's own, from the environment, kept for the next runs.
    EXPECT_EQ(Run({"-gstop", "-User:root@norvex", "-keep"}, &errors, {"NORVEX_PASSWORD=" + password}), 0) << errors;
    EXPECT_FALSE(EchoAnswered(Server.Port()));
    EXPECT_EQ(errors.find(password), std::string::npos) << "the password was shown";
    struct stat info {};
    ASSERT_EQ(::stat(Bin.File("config/vault/KestrumAdmin.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The kept credentials serve the next stop without any switch.
    ASSERT_EQ(Run({"-start"}), 0);
    ASSERT_TRUE(EchoAnswered(Server.Port()));
    EXPECT_EQ(Run({"-gstop"}, &errors), 0) << errors;
    EXPECT_FALSE(EchoAnswered(Server.Port()));
}

} // namespace
