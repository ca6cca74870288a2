// The console's local verbs as an installer or an administrator runs them: the program norvex
// without a display, its boxes on standard error, the service run for real by the supervisor
// (whatever PID 1 is) with vaultd in a temporary program folder and home.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksTempFolder.h"
#include "ksVaultrunServer.h"

namespace {

// ExitCode starts at -1, a value no test expects, so a run without an exit code cannot pass for a
// success (0) or a refusal (1).
struct TVerbResult {
    int ExitCode = -1;
    std::string Errors; // standard error
};

class NorvexVerbsE2E : public ::testing::Test {
protected:
    // NotStarted is static because it runs while Server is still being built, before the fixture
    // has any usable member.
    NorvexVerbsE2E() : Server(NotStarted()) {}

    static TKsVaultrunConfig NotStarted()
    {
        TKsVaultrunConfig config;
        // The verbs under test must be what starts vaultd. If the fixture started one, the
        // EchoAnswered checks would hear that process instead of the service's.
        config.StartNow = false;
        return config;
    }

    // The body runs before Server and Bin are destroyed, so -stop still finds the home and the
    // program folder. The record file stands for a registered service: a test that got as far as
    // -unregister has none left, and no further norvex is launched.
    ~NorvexVerbsE2E() override
    {
        // A service a failed test left running.
        if (::access(Server.File("service/KestrumServer.ini").c_str(), F_OK) == 0) {
            Run({"-stop"});
        }
    }

    // A link, not a copy: the folder then holds the name vaultd while the built program stays
    // where it is. Tests that skip this call leave the folder without a server.
    void PlaceServerProgram() { std::filesystem::create_symlink(KS_VAULTD_PATH, Bin.File("vaultd")); }

    // norvex with Arguments, no display, the home and program folder of the test (with
    // NameBinDir, else none: norvex looks beside itself, in its build).
    TVerbResult Run(const std::vector<std::string>& Arguments, bool NameBinDir = true)
    {
        std::vector<std::string> command = {KS_NORVEX_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        // The empty display variables hide the desktop of whoever runs the tests; otherwise norvex
        // could open real windows and wait for a click. An empty VAULT_BIN_DIR stands for none.
        TKsProgramRun norvex(command, Server.Home(),
                             {"VAULT_BIN_DIR=" + (NameBinDir ? Bin.Path() : std::string()),
                              "VAULT_SERVICE_MANAGER=supervisor",
                              "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR=" + Runtime()});
        TVerbResult result;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function returns one. The caller's own check of the exit code then fails too.
        EXPECT_TRUE(norvex.WaitExit(result.ExitCode, std::chrono::minutes(2))) << "norvex did not end";
        result.Errors = norvex.ErrorOutput();
        return result;
    }

    // A runtime folder of the desktop, which Qt wants private.
    std::string Runtime()
    {
        std::string folder = Bin.File("runtime");
        // Several runs in one test share this folder; creating it again when it exists is not an
        // error.
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        return folder;
    }

    // Read from disk at each call, so a check sees what the latest verb wrote.
    std::string Record() const { return ReadTextFile(Server.File("service/KestrumServer.ini")); }

    TKsVaultrunServer Server;
    TKsTempFolder Bin;
};

// One service goes through its whole life here, and each step relies on the record left by the one
// before, so the order of the runs matters.
TEST_F(NorvexVerbsE2E, TheServiceIsRegisteredSwitchedStartedStoppedAndRemoved)
{
    ASSERT_FALSE(Server.CatalogPath().empty());
    PlaceServerProgram();

    // The first verb of the table wins, whatever the order or the spelling.
    TVerbResult result = Run({"/STOP", "-register"});
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_EQ(result.Errors, "");
    // The record holds StartType=2 after -register and after -enable, and 4 after -disable. The
    // line end in the searched text keeps a longer number beginning with 2 from matching.
    EXPECT_NE(Record().find("StartType=2\n"), std::string::npos) << Record();
    // The path expected is the link in the program folder, not the file it leads to.
    EXPECT_NE(Record().find("BinaryPath=" + Bin.File("vaultd") + "\n"), std::string::npos) << Record();
    EXPECT_NE(Record().find("Home=" + Server.Home() + "\n"), std::string::npos) << Record();

    result = Run({"-disable"});
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_NE(Record().find("StartType=4\n"), std::string::npos);
    result = Run({"-start"});
    // A disabled service refuses to start: exit code 1, a message in UTF-8, and nothing listening
    // on the port afterwards.
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Errors.find("Impossible de d\xC3\xA9marrer le service \"KestrumServer\" : le service est "
                                 "d\xC3\xA9sactiv\xC3\xA9."),
              std::string::npos)
        << result.Errors;
    EXPECT_FALSE(EchoAnswered(Server.Port()));

    result = Run({"-enable"});
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_NE(Record().find("StartType=2\n"), std::string::npos);
    result = Run({"-start"});
    EXPECT_EQ(result.ExitCode, 0) << result.Errors << ReadTextFile(Server.File("service/KestrumServer.log"));
    EXPECT_TRUE(EchoAnswered(Server.Port())) << "the service's vaultd answers once norvex has ended";

    result = Run({"-stop"});
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    // Asked once, without waiting: -stop may end only when the server no longer answers.
    EXPECT_FALSE(EchoAnswered(Server.Port()));

    result = Run({"-unregister"});
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_NE(::access(Server.File("service/KestrumServer.ini").c_str(), F_OK), 0);
}

TEST_F(NorvexVerbsE2E, WithoutTheServerProgramRegisterSaysWhatItDidNotFindAndFails)
{
    // VAULT_BIN_DIR names a folder without vaultd: nothing else is looked at, not even the build.
    TVerbResult result = Run({"-register"});
    // PlaceServerProgram was not called, so the folder named is empty of any server.
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Errors.find("Impossible d'installer le service \"KestrumServer\" : le programme du serveur "
                                 "\"vaultd\" est introuvable dans \"" +
                                 Bin.Path() + "/\". Indiquez le dossier qui le contient par la variable "
                                              "d'environnement VAULT_BIN_DIR."),
              std::string::npos)
        << result.Errors;
    // A refused registration leaves no record behind.
    EXPECT_NE(::access(Server.File("service/KestrumServer.ini").c_str(), F_OK), 0);

    // Unregistering what was never registered still says nothing.
    result = Run({"-unregister"});
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Errors, "");
}

TEST_F(NorvexVerbsE2E, RunFromItsBuildRegisterFindsTheServerTheBuildMade)
{
    TVerbResult result = Run({"-register"}, false);
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_EQ(result.Errors, "");
    // With no folder named, the record holds the real path of the built server, so links in
    // KS_VAULTD_PATH are resolved before comparing.
    const std::string program = std::filesystem::canonical(KS_VAULTD_PATH).string();
    EXPECT_NE(Record().find("BinaryPath=" + program + "\n"), std::string::npos) << Record();

    result = Run({"-unregister"}, false);
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_NE(::access(Server.File("service/KestrumServer.ini").c_str(), F_OK), 0);
}

TEST_F(NorvexVerbsE2E, WithoutADisplayResetAnswersNoAndTheWindowsRefuseToOpen)
{
    std::filesystem::create_directories(Server.File("db"));
    TVerbResult result = Run({"-ResetServerConfig"});
    // The question goes to standard error and counts as answered no: that is a normal end, code 0,
    // with the settings and the catalogue still in place.
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_NE(result.Errors.find("Voulez-vous supprimer les fichiers de configuration locaux ?"), std::string::npos)
        << result.Errors;
    EXPECT_TRUE(std::filesystem::exists(Server.File("etc/vaultd.ini")));
    EXPECT_TRUE(std::filesystem::exists(Server.CatalogPath()));

    // Both ways of asking for a window: the settings verb, and no argument at all.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-dbsettings"}, std::vector<std::string>{}}) {
        result = Run(arguments);
        EXPECT_EQ(result.ExitCode, 1);
        // Exactly one line end means a single line of error; rfind from position 0 then checks
        // that the line begins with the expected words.
        EXPECT_EQ(std::count(result.Errors.begin(), result.Errors.end(), '\n'), 1) << result.Errors;
        EXPECT_EQ(result.Errors.rfind("norvex: no display", 0), 0u) << result.Errors;
    }
}

TEST_F(NorvexVerbsE2E, DbsettingsWithoutAConfigurationFileShowsItsErrorAndFails)
{
    std::filesystem::remove(Server.File("etc/vaultd.ini"));
    // Run is not used here because it empties QT_QPA_PLATFORM, and this test needs a platform that
    // can open windows.
    std::vector<std::string> command = {KS_NORVEX_PATH, "-dbsettings"};
    // The offscreen platform chosen explicitly counts as a display: the window would open.
    TKsProgramRun norvex(command, Server.Home(),
                         {"QT_QPA_PLATFORM=offscreen", "VAULT_BIN_DIR=" + Bin.Path(), "XDG_RUNTIME_DIR=" + Runtime()});
    int code = -1;
    ASSERT_TRUE(norvex.WaitExit(code, std::chrono::minutes(2)));
    // The missing file must end the program by itself. A settings window left open would hold it
    // until the two minutes run out.
    EXPECT_EQ(code, 1);
    EXPECT_NE(norvex.ErrorOutput().find("Le fichier de configuration \"" + Server.File("etc/vaultd.ini") +
                                        "\" n'existe pas et ne peut \xC3\xAAtre charg\xC3\xA9 par l'application."),
              std::string::npos)
        << norvex.ErrorOutput();
}

} // namespace
