// The graceful stop's wait against a real server: maintenance reached at once when nobody else
// is connected, and a wait closed by the administrator, which returns the server to normal
// operation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "ConfigNorvexFormUnit.h"
#include "ConnectFormUnit.h"
#include "DisableServerWaitFormUnit.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"
#include "profilestore.h"

namespace {

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::strncpy(Field, Text.c_str(), N - 1);
    Field[N - 1] = '\0';
}

// The recording dialogs, with a look at the server each time a box is shown.
class TLookingDialogs final : public TKsDialogs {
public:
    TLookingDialogs(TKsRecordingDialogs& Inner, std::function<void()> Look) : FInner(Inner), FLook(std::move(Look)) {}

    TKsMessageAnswer MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                const std::string& Caption, const std::string& Text) override
    {
        FLook();
        return FInner.MessageBox(Parent, Kind, Buttons, Caption, Text);
    }
    bool InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                  std::string& Value) override
    {
        return FInner.InputBox(Parent, Caption, Prompt, Masked, Value);
    }
    bool OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override
    {
        return FInner.OpenFile(Parent, Caption, Filter, Path);
    }
    bool SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override
    {
        return FInner.SaveFile(Parent, Caption, Filter, Path);
    }
    bool SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder) override
    {
        return FInner.SelectFolder(Parent, Caption, Folder);
    }
    bool OpenLocalFolder(const std::string& Folder) override { return FInner.OpenLocalFolder(Folder); }
    bool OpenWebAddress(const std::string& Address) override { return FInner.OpenWebAddress(Address); }
    void SetClipboardText(const std::string& Text) override { FInner.SetClipboardText(Text); }
    std::string ClipboardText() override { return FInner.ClipboardText(); }

private:
    TKsRecordingDialogs& FInner;
    std::function<void()> FLook;
};

class NorvexDisableE2E : public TKsQtTest {
protected:
    NorvexDisableE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        std::filesystem::create_directories(Server.File("store"));
        PutText(Settings.Host, "localhost");
        Settings.Port = Server.Port();
        // Configured as the first-run set-up does it: root@norvex with the password "pw".
        TConfigNorvexForm setup(Server.Port(), "127.0.0.1");
        setup.lbePassword->SetText("pw");
        setup.lbePasswordConfirm->SetText("pw");
        setup.lbeStorageAccount->SetText(Server.File("store"));
        ASSERT_TRUE(setup.ApplyConfiguration());
        PutText(Root.UserName, "root@norvex");
        PutText(Root.Password, "pw");

        // Another user, without the administrator right.
        const int64_t session = OpenSession(Root);
        TKsGroupStructs groups;
        ASSERT_EQ(LoadGroups(Settings, groups, session), 1);
        ASSERT_GT(KsAddUser(Settings, session, "bob", "bobpw", groups[0].GroupID), 0);
        ksbCloseSession(Settings, session);
        PutText(Bob.UserName, "bob@norvex");
        PutText(Bob.Password, "bobpw");
    }

    int64_t OpenSession(const TKsUserSettings& User)
    {
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, User.UserName, User.Password, -1, 0);
        int64_t session = -1;
        TKsConnectionSettings settings = Settings;
        EXPECT_TRUE(IsSuccess(ksbOpenSession(&settings, request, &session)));
        return session;
    }

    // The server's state as a new session of Root sees it.
    int32_t StateNow()
    {
        const int64_t session = OpenSession(Root);
        const int32_t state = State(session);
        ksbCloseSession(Settings, session);
        return state;
    }

    int32_t State(int64_t Session)
    {
        int32_t state = -1;
        EXPECT_TRUE(IsSuccess(ksbGetServerState(Settings, Session, &state)));
        return state;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    TKsUserSettings Root{};
    TKsUserSettings Bob{};
};

TEST_F(NorvexDisableE2E, NobodyElseConnectedReachesMaintenance)
{
    EXPECT_TRUE(RunDisableServerWait(Settings, Root));
    EXPECT_TRUE(Dialogs.Calls().empty());
    // In maintenance: a user is refused, an administrator let in sees state 1.
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, Bob.UserName, Bob.Password, -1, 0);
    TKsConnectionSettings settings = Settings;
    int64_t session = -1;
    EXPECT_FALSE(IsSuccess(ksbOpenSession(&settings, request, &session)));
    session = OpenSession(Root);
    EXPECT_EQ(State(session), 1);
    ksbCancelDisabling(Settings, session);
    ksbCloseSession(Settings, session);
}

TEST_F(NorvexDisableE2E, ClosingTheWaitCancelsTheMaintenance)
{
    const int64_t bob = OpenSession(Bob);
    const int64_t other = OpenSession(Root); // the same user as the wait's: it blocks nothing
    AnswerNextModal([&](QWidget& Window) {
        // The request is in and waits for bob.
        EXPECT_TRUE(WaitForGui([&] { return State(other) == 2; }, 60000));
        Window.close();
    });
    EXPECT_FALSE(RunDisableServerWait(Settings, Root));
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[0].Text,
              "L'arr\xEAt du service a \xE9t\xE9 annul\xE9. Le service de sauvegarde est toujours en fonctionnement. ");
    EXPECT_EQ(State(other), 0);
    ksbCloseSession(Settings, other);
    ksbCloseSession(Settings, bob);
}

// A login the server refuses (521) is said as such, naming the user, with the way to mend it;
// a user it does not know (520) likewise; a session refused for another reason keeps the box
// that sends to the service's state.
TEST_F(NorvexDisableE2E, RefusedLoginIsOutcomeOneAndSaidRefused)
{
    const struct {
        const char* User;
        const char* Password;
        std::string Said;
    } cases[] = {
        {"root@norvex", "wrong", Format(kGstopLoginRefusedText, std::string("root@norvex"))},
        {"chef@site", "pw", Format(kGstopUnknownUserText, std::string("chef@site"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.User);
        TKsUserSettings user{};
        PutText(user.UserName, c.User);
        PutText(user.Password, c.Password);
        const size_t before = Dialogs.Calls().size();
        EXPECT_FALSE(RunDisableServerWait(Settings, user));
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        EXPECT_EQ(Dialogs.Calls()[before].Kind, TKsMessageKind::Error);
        EXPECT_EQ(Dialogs.Calls()[before].Text, c.Said);
        EXPECT_NE(Dialogs.Calls()[before].Text.find("V\xE9rifiez l'utilisateur"), std::string::npos);
    }
    EXPECT_NE(Dialogs.Calls()[0].Text.find("V\xE9rifiez l'utilisateur et le mot de passe"), std::string::npos);

    ASSERT_GE(Server.Stop(), 0);
    PutText(Root.Password, "pw");
    EXPECT_FALSE(RunDisableServerWait(Settings, Root));
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Text, kGstopNoSessionText);
}

// The verb against the local server: the configured port (not 1985), the local access's
// account, the service manager of the tests.
class NorvexGracefulStopE2E : public NorvexDisableE2E {
protected:
    void SetUp() override
    {
        NorvexDisableE2E::SetUp();
        SetVariable("VAULT_HOME", Server.Home());
        SetVariable("VAULT_SERVICE_MANAGER", "supervisor");
        std::filesystem::create_directories(Desktop.ConfigHome() + "/vault");
        std::ofstream(Desktop.ConfigHome() + "/vault/KestrumAdmin.ini")
            << "[NvLocalAccess]\r\nUser=root@norvex\r\nPassword=pw\r\n";
    }

    void TearDown() override
    {
        for (auto& [name, value] : FSaved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        NorvexDisableE2E::TearDown();
    }

    void SetVariable(const std::string& Name, const std::string& Value)
    {
        const char* previous = std::getenv(Name.c_str());
        FSaved.emplace_back(Name, previous != nullptr ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(Name.c_str(), Value.c_str(), 1);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

TEST_F(NorvexGracefulStopE2E, ClosingTheWaitKeepsTheServerRunningAndFails)
{
    // Every box comes once the server is back in normal operation.
    std::vector<int32_t> atBoxes;
    TLookingDialogs looking(Dialogs, [&] { atBoxes.push_back(StateNow()); });
    const TKsDialogsScope lookingScope(looking);
    const int64_t bob = OpenSession(Bob);
    const int64_t other = OpenSession(Root);
    AnswerNextModal([&](QWidget& Window) {
        EXPECT_TRUE(WaitForGui([&] { return State(other) == 2; }, 60000));
        Window.close();
    });
    EXPECT_FALSE(StopServerGracefully(true));
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(atBoxes, std::vector<int32_t>{0});
    EXPECT_EQ(State(other), 0);
    ksbCloseSession(Settings, other);
    ksbCloseSession(Settings, bob);
}

// Maintenance reached, then the service is stopped: here no service is registered, so the
// stop's own failure box follows and the verb fails; the server is put back in service, which
// the second box says, and a client logs in again.
TEST_F(NorvexGracefulStopE2E, AFailedStopPutsTheServerBackInService)
{
    // Back in service before the first box: no box keeps the server shut while it waits.
    std::vector<int32_t> atBoxes;
    TLookingDialogs looking(Dialogs, [&] { atBoxes.push_back(StateNow()); });
    const TKsDialogsScope lookingScope(looking);
    EXPECT_FALSE(StopServerGracefully(true));
    EXPECT_EQ(atBoxes, (std::vector<int32_t>{0, 0}));
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[0].Caption, "Erreur d'arr\xEAt du service");
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Information);
    EXPECT_EQ(Dialogs.Calls()[1].Text, "Le service n'a pas \xE9t\xE9 arr\xEAt\xE9. Le serveur a \xE9t\xE9 remis en "
                                       "service : il accepte de nouveau les connexions.");
    const int64_t session = OpenSession(Root);
    EXPECT_EQ(State(session), 0);
    ksbCloseSession(Settings, session);
    const int64_t bob = OpenSession(Bob);
    EXPECT_NE(bob, -1);
    ksbCloseSession(Settings, bob);
}

// A server that cannot be put back in service is said to stay in maintenance.
TEST_F(NorvexDisableE2E, CancellingMaintenanceWithoutALoginSaysSo)
{
    TKsUserSettings wrong = Root;
    PutText(wrong.Password, "wrong");
    EXPECT_FALSE(CancelServerMaintenance(Settings, wrong));
    EXPECT_TRUE(RunDisableServerWait(Settings, Root));
    EXPECT_TRUE(CancelServerMaintenance(Settings, Root));
    const int64_t session = OpenSession(Root);
    EXPECT_EQ(State(session), 0);
    ksbCloseSession(Settings, session);
}

// Nothing listens where the configuration says: nothing to stop, nothing shown.
TEST_F(NorvexGracefulStopE2E, NothingAnsweringIsNothingToStop)
{
    ASSERT_GE(Server.Stop(), 0);
    EXPECT_TRUE(StopServerGracefully(true));
    EXPECT_TRUE(Dialogs.Calls().empty());
}

} // namespace
