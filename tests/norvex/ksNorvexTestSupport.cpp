/*
 * Prepares what console tests need from a server and drives its dialogs. The creating helpers send
 * a record through the gateway in an open session and hand back the new id, which the next one
 * takes: an account for a group, a group for a user, a user for a share. A refused request is
 * recorded as a test failure without stopping the helper. The rest supplies connection settings,
 * tries logins, and closes or cancels windows as a user would.
 */
#include "ksNorvexTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <filesystem>
#include <functional>

#include "SplashFormUnit.h"
#include "ksDialogs.h"
#include "ksFieldChecks.h"
#include "ksText.h"
#include "liblinkgateintf.h"
#include "profilestore.h"

TKsConnectionSettings ClosedPortSettings()
{
    // Bound and closed without listening: nothing answers on that port afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one at bind; getsockname then reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    TKsConnectionSettings settings{};
    std::strcpy(settings.Host, "127.0.0.1");
    settings.Port = ntohs(address.sin_port);
    return settings;
}

// rfind from position 0 tests only the start of the text. The port after the colon is left
// unchecked, since it changes from run to run; 111 is Linux's number for a refused connection.
bool SaysServerUnreachable(const std::string& Text)
{
    return Text.rfind("Le serveur de sauvegarde 127.0.0.1:", 0) == 0 &&
           Text.find(" ne r\xE9pond pas : Socket error # 111 (connect): Connection refused.") != std::string::npos;
}

int64_t KsAddStorageAccount(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Name,
                            const std::string& Path)
{
    // A folder that already exists is no error here.
    std::filesystem::create_directories(Path);
    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    CopyToCharArray(account.Name, Name);
    CopyToCharArray(account.Path, Path);
    int64_t id = -1;
    EXPECT_TRUE(IsSuccess(ksbUpdateStorageAccount(Settings, &account, &id, Session))) << Name;
    return id;
}

int64_t KsAddGroup(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Domain, int64_t AccountID)
{
    TKsGroupStruct group{};
    group.GroupID = -1;
    CopyToCharArray(group.GroupDomain, Domain);
    group.DefaultStorageAccount = AccountID;
    group.DefaultUserMask = 0xE;
    int64_t id = -1;
    EXPECT_TRUE(IsSuccess(ksbUpdateGroup(Settings, &group, &id, Session))) << Domain;
    return id;
}

int64_t KsAddUser(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Name,
                  const std::string& Password, int64_t GroupID, int32_t Rights)
{
    char hash[255] = {};
    // The gateway is given 254 of the 255 zeroed bytes, so the last one stays 0 and ends the hash.
    ksbHashObject(Password.data(), static_cast<int32_t>(Password.size()), hash, 254);
    TKsUserStruct user{};
    user.UserID = -1;
    CopyToCharArray(user.UserName, Name);
    CopyToCharArray(user.PasswordHash, hash);
    user.GroupID = GroupID;
    user.Rights = Rights;
    int64_t id = -1;
    EXPECT_TRUE(IsSuccess(ksbUpdateUser(Settings, &user, &id, Session))) << Name;
    return id;
}

int64_t KsShareBackup(const TKsConnectionSettings& Settings, int64_t Session, int64_t UserID, int64_t BackupID,
                      bool AllRights)
{
    TKsUserBackupAssociationStruct link{};
    link.ID = -1;
    link.UserID = UserID;
    link.BackupID = BackupID;
    link.CanRestore = true;
    link.CanBackup = link.CanClear = AllRights;
    int64_t id = -1;
    EXPECT_TRUE(IsSuccess(ksbUpdateUserBackupAssociation(Settings, &link, &id, Session)));
    return id;
}

TKsConnectionSettings KsLoopbackSettings(int Port)
{
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, "127.0.0.1");
    settings.Port = Port;
    return settings;
}

bool KsOpenSession(TKsConnectionSettings& Settings, const std::string& Login, const std::string& Password,
                   int64_t& Session)
{
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, Login.c_str(), Password.c_str(), -1, 0);
    return IsSuccess(ksbOpenSession(&Settings, login, &Session));
}

bool KsLogsIn(const TKsConnectionSettings& Settings, const std::string& Login, const std::string& Password)
{
    // Opening a session writes into the settings, so a copy is used and the caller's stay as they
    // were.
    TKsConnectionSettings settings = Settings;
    int64_t session = -1;
    if (!KsOpenSession(settings, Login, Password, session)) {
        return false;
    }
    ksbCloseSession(settings, session);
    ksbGracefullyDisconnectSockets(settings, session);
    return true;
}

// The dialog must be shown first, as its window handle exists only once the native window does. A
// failed ASSERT leaves this helper alone; the calling test goes on.
void ExpectEveryCloseAsks(QDialog& Form, TKsRecordingDialogs& Dialogs)
{
    ASSERT_TRUE(Form.isVisible());
    ASSERT_NE(Form.windowHandle(), nullptr);
    const std::function<void()> closes[] = {
        [&Form] { Form.windowHandle()->close(); },
        [&Form] { Form.close(); },
    };
    for (const auto& close : closes) {
        const size_t asked = Dialogs.Calls().size();
        // The answer is set before the close, because the question is asked while the close runs.
        Dialogs.AnswerMessage(TKsMessageAnswer::No);
        close();
        // Exactly one more request: a close that asked twice would fail here.
        ASSERT_EQ(Dialogs.Calls().size(), asked + 1);
        EXPECT_EQ(Dialogs.Calls().back().Text, kDiscardChangesText);
        EXPECT_TRUE(Form.isVisible());
    }
    const size_t asked = Dialogs.Calls().size();
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    Form.windowHandle()->close();
    EXPECT_EQ(Dialogs.Calls().size(), asked + 1);
    EXPECT_FALSE(Form.isVisible());
    EXPECT_EQ(Form.result(), QDialog::Rejected);
}

// The timer needs a running event loop, which may be the one of the wait itself. When is called
// only once a wait window is visible with its button enabled, so it may count on that.
TKsWaitCanceller::TKsWaitCanceller(std::function<void(TSplashForm&)> At, std::function<bool()> When)
{
    FTimer.setInterval(20);
    QObject::connect(&FTimer, &QTimer::timeout, [this, At = std::move(At), When = std::move(When)] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* splash = qobject_cast<TSplashForm*>(window);
            if (splash != nullptr && splash->isVisible() && splash->btnCancel->isEnabled() && (!When || When())) {
                // Stopped before At and the click, either of which may run events: another timeout
                // then would press a second time.
                FTimer.stop();
                if (At) {
                    At(*splash);
                }
                ++FPresses;
                QTest::mouseClick(splash->btnCancel, Qt::LeftButton);
                // Leaves the list at once, since the click may have closed windows in it.
                return;
            }
        }
    });
    FTimer.start();
}
