// The backup dialog and the storage check against a real server seeded through linkgate: two
// storage accounts, a group of three users, and anne's backup of two roots whose files, in
// folders, were uploaded as her client would. The dialog's windows are answered as an
// administrator would; its boxes by the recording dialogs.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "BackupFormUnit.h"
#include "CheckBackupStorageFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "SelectUserFormUnit.h"
#include "SplashFormUnit.h"
#include "UserBackupPropertiesFormUnit.h"
#include "UserFormUnit.h"
#include "ksConnection.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksFieldChecks.h"
#include "ksRecordMerge.h"
#include "ksMainFormTestSupport.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksScopeExit.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr char kAnnePassword[] = "anne pw";
constexpr char kRootPassword[] = "root pw";
constexpr char kCarlPassword[] = "carl pw";

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::strncpy(Field, Text.c_str(), N - 1);
    Field[N - 1] = '\0';
}

std::vector<std::vector<uint8_t>> Blocks(const std::string& Text)
{
    return {std::vector<uint8_t>(Text.begin(), Text.end())};
}

// Answers the modal windows that a call opens one after the other, in order.
void AnswerModals(std::vector<std::function<void(QWidget&)>> Acts)
{
    if (Acts.empty()) {
        return;
    }
    auto first = Acts.front();
    Acts.erase(Acts.begin());
    AnswerNextModal([first, rest = std::move(Acts)](QWidget& Window) {
        AnswerModals(rest);
        first(Window);
    });
}

// Picks Login in the user list and confirms.
std::function<void(QWidget&)> PickUser(const std::string& Login)
{
    return [Login](QWidget& Window) {
        auto& form = static_cast<TSelectUserForm&>(Window);
        QAbstractItemModel* model = form.UsersTree->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            if (ShownText(model->data(index).toString()) == Login) {
                form.UsersTree->setCurrentIndex(index);
            }
        }
        EXPECT_EQ(form.UsersTree->selectionModel()->selectedRows().size(), 1) << Login;
        form.btnOK->click();
    };
}

// Confirms the rights dialog as it stands, after noting its starting states in Shown.
std::function<void(QWidget&)> ConfirmRights(std::string* Shown = nullptr)
{
    return [Shown](QWidget& Window) {
        auto& form = static_cast<TUserBackupPropertiesForm&>(Window);
        if (Shown != nullptr) {
            *Shown = std::string(form.CanBackup() ? "B" : "-") + (form.CanRestore() ? "R" : "-") +
                     (form.CanReinit() ? "C" : "-");
        }
        form.btnOK->click();
    };
}

// "text:image" of each node, children in braces.
std::string DumpFiles(TBackupForm::TFilesModel& Model, const QModelIndex& Parent = QModelIndex())
{
    std::string out;
    for (int row = 0; row < Model.rowCount(Parent); ++row) {
        const QModelIndex index = Model.index(row, 0, Parent);
        if (!out.empty()) {
            out += ",";
        }
        const TBackupForm::TFilesModel::TNode* node = Model.NodeAt(index);
        out += ShownText(Model.data(index, Qt::DisplayRole).toString()) + ":" +
               std::to_string(Model.OnGetImageIndex(*node, 0));
        if (Model.rowCount(index) > 0) {
            out += "{" + DumpFiles(Model, index) + "}";
        }
    }
    return out;
}

std::string RowText(TBackupForm& Form, int Row)
{
    std::string text;
    for (int column = 0; column < 4; ++column) {
        const QModelIndex index = Form.UsersModel().index(Row, column);
        text += (column ? "|" : "") + ShownText(Form.UsersModel().data(index, Qt::DisplayRole).toString());
    }
    return text;
}

void SelectRow(TBackupForm& Form, int Row)
{
    Form.UsersLinked->selectionModel()->select(Form.UsersModel().index(Row, 0),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

class NorvexBackupE2E : public TKsQtTest {
protected:
    NorvexBackupE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));

        Principal = AddAccount("Principal", "storage");
        Other = AddAccount("Secours", "spare");
        const int64_t compta = AddGroup("Compta", Principal);
        // The console's administrator: once the catalog holds users, the built-in one and its
        // session are gone, and root's session makes the rest.
        AddUser("root", compta, kRootPassword, 0x3F);
        ksbGracefullyDisconnectSockets(Settings, Session);
        Session = LogIn("root@Compta", kRootPassword);
        ASSERT_NE(Session, -1);
        Anne = AddUser("anne", compta, kAnnePassword);
        Bruno = AddUser("bruno", compta, "bruno pw");
        // Carl may log in and nothing more.
        AddUser("carl", compta, kCarlPassword, 0x01);

        const int64_t anneSession = LogIn("anne@Compta", kAnnePassword);
        ASSERT_NE(anneSession, -1);
        {
            TKsLoopbackUpload upload(Server.Port(), anneSession);
            TKsUploadClient& client = upload.Client();
            Documents = client.CreateBackup("Documents");
            const int64_t docs = client.AddRoot(Documents, "/home/anne/docs");
            const int64_t photos = client.AddRoot(Documents, "C:\\Photos\\");
            client.StartTransaction(Documents);
            client.SetCurrentRoot(docs);
            for (const char* path : {"lettres/a.txt", "lettres/b.txt", "c.txt"}) {
                ASSERT_TRUE(client.PutFile(path, Blocks(std::string("the text of ") + path)));
            }
            client.SetCurrentRoot(photos);
            ASSERT_TRUE(client.PutFile("2024\\ete\\plage.jpg", Blocks(std::string(3000, 'p'))));
            client.Commit();
            Spare = client.CreateBackup("Brouillons");
            client.UploadSmallFiles(Spare, client.AddRoot(Spare, "/home/anne/brouillons"), 2);
        }
        ksbCloseSession(Settings, anneSession);
        ksbGracefullyDisconnectSockets(Settings, anneSession);
        ksbCloseSession(Settings, Session);
        ksbGracefullyDisconnectSockets(Settings, Session);
        Session = LogIn("root@Compta", kRootPassword);
        ASSERT_NE(Session, -1);
        LoadStorageAccounts(Settings, Accounts, Session);
    }

    void TearDown() override
    {
        ksbCloseSession(Settings, Session);
        ksbGracefullyDisconnectSockets(Settings, Session);
        TKsQtTest::TearDown();
    }

    int64_t AddAccount(const std::string& Name, const std::string& Folder)
    {
        return KsAddStorageAccount(Settings, Session, Name, Server.File(Folder));
    }

    int64_t AddGroup(const std::string& Name, int64_t AccountID)
    {
        return KsAddGroup(Settings, Session, Name, AccountID);
    }

    int64_t AddUser(const std::string& Name, int64_t GroupID, const std::string& Password, int32_t Rights = 0x1F)
    {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, (Name + "@Compta").c_str(), Password.c_str(), -1, 0);
        TKsUserStruct user{};
        user.UserID = -1;
        PutText(user.UserName, Name);
        PutText(user.PasswordHash, login.PassHash);
        PutText(user.GroupDomain, "Compta");
        user.GroupID = GroupID;
        user.Rights = Rights;
        int64_t id = -1;
        EXPECT_TRUE(IsSuccess(ksbUpdateUser(Settings, &user, &id, Session))) << Name;
        return id;
    }

    // A session of Login ("name@Compta"), -1 (and a failure) when the server refuses it.
    int64_t LogIn(const std::string& Login, const std::string& Password)
    {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, Login.c_str(), Password.c_str(), -1, 0);
        int64_t session = -1;
        EXPECT_TRUE(IsSuccess(ksbOpenSession(&Settings, login, &session))) << Login;
        return session;
    }

    // The dialog of BackupID as root reads it, working through AsSession (root's by default).
    std::unique_ptr<TBackupForm> OpenForm(int64_t BackupID, int64_t AsSession = -1)
    {
        TKsBackupStruct backup{};
        EXPECT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, BackupID, &backup, Session)));
        TKsBackupExStruct extended{};
        EXPECT_TRUE(IsSuccess(ksbGetBackupInformationEx(Settings, Anne, BackupID, &extended, Session)));
        auto form = std::make_unique<TBackupForm>(nullptr, extended, backup, Accounts,
                                                  AsSession == -1 ? Session : AsSession, Settings);
        form->show();
        return form;
    }

    std::string StorageFolder(int64_t BackupID)
    {
        TKsBackupStorageInfosStruct info{};
        EXPECT_TRUE(IsSuccess(ksbGetBackupStorageInformation(Settings, BackupID, &info, Session)));
        return CharArrayToString(info.ShellLocation);
    }

    TKsUsersBackupsAssociations Links(int64_t BackupID)
    {
        TKsUsersBackupsAssociations links;
        LoadUsersOfBackup(Settings, links, Session, BackupID);
        return links;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    int64_t Principal = -1;
    int64_t Other = -1;
    int64_t Anne = -1;
    int64_t Bruno = -1;
    int64_t Documents = -1;
    int64_t Spare = -1;
    TKsStorageAccountStructs Accounts;
};

TEST_F(NorvexBackupE2E, ShowsTheBackupAndItsStoredFiles)
{
    auto form = OpenForm(Documents);
    EXPECT_EQ(ShownText(form->lblBackupStatut->text()), "Sauvegarde OK.");
    EXPECT_EQ(ShownText(form->lblSummarry->text()).rfind("2 racine(s), 4 fichier(s), 4 version(s), ", 0), 0u)
        << ShownText(form->lblSummarry->text());
    EXPECT_EQ(ShownText(form->lblSummarry2->text()).rfind("Compression: ", 0), 0u);
    EXPECT_EQ(ShownText(form->lblLastBackupDateExact->text()).rfind("Date exacte: ", 0), 0u);
    ASSERT_EQ(form->cmbAccounts->count(), 2);
    EXPECT_EQ(form->cmbAccounts->currentIndex(), Accounts[0].AccountID == Principal ? 0 : 1);
    EXPECT_EQ(ShownText(form->cmbAccounts->currentText()).rfind("Principal (" + Server.File("storage"), 0), 0u);

    // The storage folder is a folder of this machine: its link opens it.
    const std::string folder = StorageFolder(Documents);
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(ShownText(form->lblStorageLocation->text()), folder);
    form->lblStorageLocationClick();
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Request, TKsDialogRequest::OpenLocalFolder);
    EXPECT_EQ(Dialogs.Calls()[0].Text, folder);

    // The file tree: each root whole, its folders made once, in the server's order.
    form->btnShowFilesForBackupClick();
    EXPECT_TRUE(form->DirTree->isVisible());
    EXPECT_FALSE(form->btnShowFilesForBackup->isVisible());
    EXPECT_EQ(DumpFiles(form->FilesModel()),
              "/home/anne/docs:1{c.txt:2,lettres:1{a.txt:2,b.txt:2}},Photos:1{2024:1{ete:1{plage.jpg:2}}}");
    EXPECT_TRUE(form->DirTree->isExpanded(form->FilesModel().index(0, 0)));

    // The linked user.
    ASSERT_EQ(form->UsersModel().TopLevelCount(), 1);
    EXPECT_EQ(RowText(*form, 0), "anne@Compta|Oui|Oui|Oui");
}

TEST_F(NorvexBackupE2E, AddingAndRemovingUsersKeepsWhatTheAdministratorMeant)
{
    auto form = OpenForm(Documents);

    // A second user with the backup right: the question, and No keeps the list.
    std::string proposed;
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    AnswerModals({PickUser("bruno@Compta"), ConfirmRights(&proposed)});
    form->btnAddUserLinkedClick();
    EXPECT_EQ(proposed, "BRC");
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[0].Text.rfind("Attention ! Il n'est pas souhaitable", 0), 0u);
    EXPECT_EQ(form->UsersModel().TopLevelCount(), 1);

    // The linked user again: the existing-association error, no second row.
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    AnswerModals({PickUser("anne@Compta"), ConfirmRights()});
    form->btnAddUserLinkedClick();
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[2].Text,
              "Impossible de cr\xE9\x65r une nouvelle association pour \"anne\".\r\nL'association existe d\xE9j\xE0.");
    EXPECT_EQ(form->UsersModel().TopLevelCount(), 1);

    // Removed and added again, then OK: anne stays linked on the server.
    const int64_t stored = Links(Documents).at(0).ID;
    SelectRow(*form, 0);
    form->btnDeleteUserLinkedClick();
    EXPECT_EQ(form->UsersModel().TopLevelCount(), 0);
    AnswerModals({PickUser("anne@Compta"), ConfirmRights()});
    form->btnAddUserLinkedClick();
    ASSERT_EQ(form->UsersModel().TopLevelCount(), 1);
    EXPECT_EQ(Dialogs.Calls().size(), 3u);
    form->btnOKClick();
    EXPECT_EQ(Dialogs.Calls().size(), 3u); // nothing refused
    EXPECT_TRUE(form->Changed());
    EXPECT_FALSE(form->isVisible());
    const TKsUsersBackupsAssociations links = Links(Documents);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(+links[0].UserID, Anne);
    EXPECT_NE(+links[0].ID, stored);
    EXPECT_TRUE(links[0].CanBackup && links[0].CanRestore && links[0].CanClear);
}

TEST_F(NorvexBackupE2E, OkWithoutUsersSendsNothingAndAnAccountChangeAloneIsNoReload)
{
    {
        auto form = OpenForm(Documents);
        form->UsersLinked->selectAll();
        form->btnDeleteUserLinkedClick();
        form->btnOKClick();
        ASSERT_EQ(Dialogs.Calls().size(), 1u);
        EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(form->Changed());
        EXPECT_EQ(Links(Documents).size(), 1u);
    }

    // Only the account changed: asked first, the backup moves to it, and the caller need not
    // reload.
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    AnswerNextModal([this](QWidget& Window) {
        auto& form = static_cast<TBackupForm&>(Window);
        for (size_t i = 0; i < Accounts.size(); ++i) {
            if (Accounts[i].AccountID == Other) {
                form.cmbAccounts->setCurrentIndex(static_cast<int>(i));
            }
        }
        form.btnOK->click();
    });
    EXPECT_FALSE(TBackupForm::ExecuteEdit(Settings, Accounts, Documents, Anne, Session));
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(backup.AccountID, Other);
    EXPECT_EQ(Links(Documents).size(), 1u);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Text, FormatShown(kAccountChangeText, "Principal", "Secours"));

    // A backup the server does not have: the box says it no longer exists, no dialog.
    EXPECT_FALSE(TBackupForm::ExecuteEdit(Settings, Accounts, 999999, Anne, Session));
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Text,
              "La sauvegarde #999999 n'existe plus : elle a \xE9t\xE9 supprim\xE9\x65 du serveur.");
}

// Escape closes a dialog nobody changed at once; after a change (a co-user's right set to
// "Non", a link removed, another account chosen) it asks first, No keeps the dialog with the
// change and Yes throws it away. Enter saves: OK is the default button.
TEST_F(NorvexBackupE2E, EscapeAsksBeforeThrowingAwayWhatWasChangedAndEnterSaves)
{
    {
        auto form = OpenForm(Documents);
        QTest::keyClick(form.get(), Qt::Key_Escape);
        EXPECT_FALSE(form->isVisible());
        EXPECT_TRUE(Dialogs.Calls().empty());
    }
    const std::function<void(TBackupForm&)> changes[] = {
        [](TBackupForm& Form) {
            AnswerModals({[](QWidget& Window) {
                auto& rights = static_cast<TUserBackupPropertiesForm&>(Window);
                rights.cbCanRestore->setChecked(false);
                rights.btnOK->click();
            }});
            SelectRow(Form, 0);
            Form.UsersLinkedDblClick();
            EXPECT_EQ(RowText(Form, 0), "anne@Compta|Oui|Non|Oui");
        },
        [](TBackupForm& Form) {
            SelectRow(Form, 0);
            Form.btnDeleteUserLinkedClick();
        },
        [](TBackupForm& Form) { Form.cmbAccounts->setCurrentIndex(1 - Form.cmbAccounts->currentIndex()); },
    };
    for (const auto& change : changes) {
        auto form = OpenForm(Documents);
        change(*form);
        const size_t asked = Dialogs.Calls().size();
        Dialogs.AnswerMessage(TKsMessageAnswer::No);
        QTest::keyClick(form.get(), Qt::Key_Escape);
        ASSERT_EQ(Dialogs.Calls().size(), asked + 1);
        EXPECT_EQ(Dialogs.Calls().back().Text, kDiscardChangesText);
        EXPECT_TRUE(form->isVisible());
        Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        QTest::keyClick(form.get(), Qt::Key_Escape);
        EXPECT_FALSE(form->isVisible());
        EXPECT_FALSE(form->Changed());
    }
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(+backup.AccountID, Principal);
    ASSERT_EQ(Links(Documents).size(), 1u);
    EXPECT_TRUE(Links(Documents)[0].CanRestore);

    // Enter in the dialog saves the changed right.
    auto form = OpenForm(Documents);
    EXPECT_TRUE(form->btnOK->isDefault());
    AnswerModals({[](QWidget& Window) {
        auto& rights = static_cast<TUserBackupPropertiesForm&>(Window);
        rights.cbCanRestore->setChecked(false);
        rights.btnOK->click();
    }});
    SelectRow(*form, 0);
    form->UsersLinkedDblClick();
    QTest::keyClick(form.get(), Qt::Key_Return);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->Changed());
    ASSERT_EQ(Links(Documents).size(), 1u);
    EXPECT_FALSE(Links(Documents)[0].CanRestore);
}

// The window manager's close asks as Escape does once a link or the account was changed.
TEST_F(NorvexBackupE2E, EveryWayOfClosingAsksBeforeThrowingAwayWhatWasChanged)
{
    auto form = OpenForm(Documents);
    form->cmbAccounts->setCurrentIndex(1 - form->cmbAccounts->currentIndex());
    ExpectEveryCloseAsks(*form, Dialogs);
    EXPECT_FALSE(form->Changed());
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(+backup.AccountID, Principal);
}

// Another console renames the backup while this dialog moves it to another account: both
// are kept. When the other console moved it too, this dialog asks before it moves it again;
// No keeps the other's account and the dialog open.
TEST_F(NorvexBackupE2E, AnAccountChangeKeepsOthersChangesAndAsksWhenTheAccountMovedElsewhere)
{
    const int64_t third = AddAccount("Tiers", "third");
    Accounts.clear();
    LoadStorageAccounts(Settings, Accounts, Session);
    const auto select = [this](TBackupForm& Form, int64_t AccountID) {
        for (size_t i = 0; i < Accounts.size(); ++i) {
            if (Accounts[i].AccountID == AccountID) {
                Form.cmbAccounts->setCurrentIndex(static_cast<int>(i));
            }
        }
    };
    const auto changeElsewhere = [this](const std::function<void(TKsBackupStruct&)>& Change) {
        TKsBackupStruct backup{};
        ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
        Change(backup);
        int64_t id = -1;
        ASSERT_TRUE(IsSuccess(ksbUpdateBackupSettings(Settings, Session, &backup, -1, 0, &id)));
    };
    {
        auto form = OpenForm(Documents);
        changeElsewhere([](TKsBackupStruct& Backup) { PutText(Backup.Name, "Documents d'Anne"); });
        select(*form, Other);
        Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        form->btnOKClick();
        EXPECT_FALSE(form->isVisible());
    }
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_STREQ(backup.Name, "Documents d'Anne");
    EXPECT_EQ(+backup.AccountID, Other);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, FormatShown(kAccountChangeText, "Principal", "Secours"));

    auto form = OpenForm(Documents);
    changeElsewhere([this](TKsBackupStruct& Backup) { Backup.AccountID = Principal; });
    select(*form, third);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    form->btnOKClick();
    ASSERT_EQ(Dialogs.Calls().size(), 4u);
    // The dialog was opened on the account the backup had then: the question names it.
    EXPECT_EQ(Dialogs.Calls()[1].Text, FormatShown(kAccountChangeText, "Secours", "Tiers"));
    EXPECT_EQ(Dialogs.Calls()[2].Text, ConflictQuestion({{"Compte de stockage", Format("compte #%d", Principal),
                                                            Format("compte #%d", third)}}));
    EXPECT_EQ(Dialogs.Calls()[3].Text, "Le compte de stockage de la sauvegarde n'a pas \xE9t\xE9 modifi\xE9.");
    EXPECT_TRUE(form->isVisible());
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(+backup.AccountID, Principal);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form->btnOKClick();
    EXPECT_FALSE(form->isVisible());
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(+backup.AccountID, third);
    EXPECT_STREQ(backup.Name, "Documents d'Anne");
}

// Another console moves the backup to an account made since the tree's load: the dialog, opened
// over the tree's accounts, shows that account, and OK keeps it, asking nothing.
TEST_F(NorvexBackupE2E, ABackupOnAnAccountNewerThanTheTreeShowsAndKeepsIt)
{
    const int64_t third = AddAccount("Tiers", "third");
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    backup.AccountID = third;
    int64_t id = -1;
    ASSERT_TRUE(IsSuccess(ksbUpdateBackupSettings(Settings, Session, &backup, -1, 0, &id)));
    std::string shown;
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TBackupForm&>(Window);
        shown = ShownText(form.cmbAccounts->currentText());
        form.btnOKClick();
    });
    TBackupForm::ExecuteEdit(Settings, Accounts, Documents, Anne, Session);
    EXPECT_EQ(shown.rfind("Tiers (", 0), 0u) << shown;
    // Built over the tree's accounts alone, the dialog reads the one they lack.
    auto form = OpenForm(Documents);
    EXPECT_EQ(ShownText(form->cmbAccounts->currentText()).rfind("Tiers (", 0), 0u);
    form->btnOKClick();
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(+backup.AccountID, third);
    EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;
}

// A move to another storage account whose store is given up on a stopped server ("Annuler")
// says what every dialog says of an abandoned save: what was sent may still be stored, reload
// before trying again; never that the account was not changed. The server goes on and makes the
// move, and the dialog opened again shows it. The server is stopped once the save's reads are
// answered and before its store: at the question about another console's move, which comes
// between them.
TEST_F(NorvexBackupE2E, AMoveGivenUpDuringItsStoreSaysItMayStillBeMadeAndTheServerMakesIt)
{
    const int64_t third = AddAccount("Tiers", "third");
    Accounts.clear();
    LoadStorageAccounts(Settings, Accounts, Session);
    auto form = OpenForm(Documents);
    {
        TKsBackupStruct backup{};
        ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
        backup.AccountID = third;
        int64_t id = -1;
        ASSERT_TRUE(IsSuccess(ksbUpdateBackupSettings(Settings, Session, &backup, -1, 0, &id)));
    }
    for (size_t i = 0; i < Accounts.size(); ++i) {
        if (Accounts[i].AccountID == Other) {
            form->cmbAccounts->setCurrentIndex(static_cast<int>(i));
        }
    }
    const std::string conflict =
        ConflictQuestion({{"Compte de stockage", Format("compte #%d", third), Format("compte #%d", Other)}});
    bool stopped = false;
    TKsDialogsBeforeQuestion hooked(Dialogs, conflict, [&] {
        Server.Signal(SIGSTOP);
        stopped = true;
    });
    const TKsDialogsScope scope(hooked);
    const TScopeExit goOn([this] { Server.Signal(SIGCONT); });
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes); // the move
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes); // over the other console's
    std::string waitText;
    {
        TKsWaitCanceller canceller([&](TSplashForm& Splash) { waitText = ShownText(Splash.lblWaitText->text()); },
                                   [&] { return stopped && Server.HoldsUnreadBytes(); });
        form->btnOKClick();
        EXPECT_EQ(canceller.Presses(), 1);
    }
    // The wait window says what it waits for.
    EXPECT_EQ(waitText, kBackupSaveWaitText);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(form->isVisible());
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[1].Text, conflict);
    const std::string said = Dialogs.Calls()[2].Text;
    EXPECT_EQ(said, Format("Le serveur de sauvegarde 127.0.0.1:%d ne r\xE9pond pas : attente annul\xE9\x65.\r\n",
                           Server.Port()) +
                        kAbandonedSaveText);

    Server.Signal(SIGCONT);
    TKsBackupStruct backup{};
    ASSERT_TRUE(WaitForGui(
        [&] { return IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)) && backup.AccountID == Other; },
        30000))
        << +backup.AccountID;
    const auto again = OpenForm(Documents);
    ASSERT_GE(again->cmbAccounts->currentIndex(), 0);
    EXPECT_EQ(+Accounts[static_cast<size_t>(again->cmbAccounts->currentIndex())].AccountID, Other);
}

TEST_F(NorvexBackupE2E, DetachKeepsTheFolderAndDeleteRemovesIt)
{
    const std::string detachedFolder = StorageFolder(Documents);
    const std::string deletedFolder = StorageFolder(Spare);
    ASSERT_TRUE(fs::is_directory(detachedFolder));
    ASSERT_TRUE(fs::is_directory(deletedFolder));

    auto detached = OpenForm(Documents);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    detached->btnDetachClick();
    EXPECT_TRUE(detached->Changed());
    EXPECT_FALSE(detached->isVisible());
    EXPECT_TRUE(fs::is_directory(detachedFolder));
    TKsBackupStruct backup{};
    EXPECT_FALSE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));

    auto deleted = OpenForm(Spare);
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    deleted->btnDeleteClick();
    EXPECT_TRUE(deleted->isVisible());
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    deleted->btnDeleteClick();
    EXPECT_TRUE(deleted->Changed());
    EXPECT_FALSE(deleted->isVisible());
    EXPECT_FALSE(fs::exists(deletedFolder));
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, "Etes vous s\xFBr de vouloir d\xE9tacher la sauvegarde ?");
    EXPECT_EQ(Dialogs.Calls()[1].Text, "Etes vous s\xFBr de vouloir supprimer la sauvegarde ?");
}

TEST_F(NorvexBackupE2E, RefusalsAreReportedAndLoseNothing)
{
    const int64_t carlSession = LogIn("carl@Compta", kCarlPassword);
    ASSERT_NE(carlSession, -1);
    auto form = OpenForm(Documents, carlSession);
    // Carl may not read the backup's roots or links: said once with the server's answer, and
    // the links shown as unknown are not to be changed.
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text.rfind("Le serveur de sauvegarde a refus\xE9 le chargement (code 568) : ", 0), 0u)
        << Dialogs.Calls()[0].Text;
    EXPECT_FALSE(form->UsersLinked->isEnabled());
    EXPECT_FALSE(form->btnAddUserLinked->isEnabled());

    // A deletion the server refuses (Carl may not delete backups): what failed, the server's
    // code and reason and what to do; the dialog open, the backup kept.
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form->btnDeleteClick();
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[2].Text, "Impossible de supprimer la sauvegarde.\r\n"
                                       "Le serveur a refus\xE9 (code 559) : Vous n'avez pas le droit de supprimer "
                                       "cette sauvegarde (Not allowed to delete this backup).\r\n"
                                       "Seul un utilisateur qui a le droit de supprimer des sauvegardes peut la "
                                       "supprimer ou la d\xE9tacher.");
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->Changed());
    // Detached likewise.
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form->btnDetachClick();
    ASSERT_EQ(Dialogs.Calls().size(), 5u);
    EXPECT_EQ(Dialogs.Calls()[4].Text.rfind("Impossible de d\xE9tacher la sauvegarde.\r\n"
                                            "Le serveur a refus\xE9 (code 559) : Vous n'avez pas le droit de "
                                            "supprimer cette sauvegarde (Not allowed to delete this backup).",
                                            0),
              0u)
        << Dialogs.Calls()[4].Text;
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->Changed());

    // A save the server refuses (the backup as the server has it now, read again before the
    // change, is not this user's to read: "Invalid object - or the object is not owned by
    // you."): the part refused, the code, the server's reason and who may do it; the dialog
    // stays open and the server keeps the backup as it was.
    for (size_t i = 0; i < Accounts.size(); ++i) {
        if (Accounts[i].AccountID == Other) {
            form->cmbAccounts->setCurrentIndex(static_cast<int>(i));
        }
    }
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes); // the move, asked first
    form->btnOKClick();
    ASSERT_EQ(Dialogs.Calls().size(), 7u);
    EXPECT_EQ(Dialogs.Calls()[5].Text, FormatShown(kAccountChangeText, "Principal", "Secours"));
    EXPECT_EQ(Dialogs.Calls()[6].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[6].Text, "Le compte de stockage de la sauvegarde n'a pas \xE9t\xE9 modifi\xE9.\r\n"
                                       "Le serveur a refus\xE9 l'enregistrement (code 568) : Objet invalide, ou qui "
                                       "ne vous appartient pas (Invalid object - or the object is not owned by "
                                       "you).\r\nSeul le propri\xE9taire de la sauvegarde ou un "
                                       "administrateur peut la modifier.");
    EXPECT_FALSE(form->Changed());
    EXPECT_TRUE(form->isVisible());
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(+backup.AccountID, Principal);
    EXPECT_EQ(Links(Documents).size(), 1u);
    ksbCloseSession(Settings, carlSession);
    ksbGracefullyDisconnectSockets(Settings, carlSession);
}

// A backup that a run holds is neither deleted nor detached: the box says the server's reason,
// the dialog stays open, and the backup and its folder are kept until the run ends.
TEST_F(NorvexBackupE2E, ABackupARunHoldsIsKeptAndTheBoxSaysWhy)
{
    const std::string folder = StorageFolder(Spare);
    const int64_t anneSession = LogIn("anne@Compta", kAnnePassword);
    ASSERT_NE(anneSession, -1);
    TKsLoopbackUpload upload(Server.Port(), anneSession);
    TKsUploadClient& client = upload.Client();
    client.StartTransaction(Spare);

    auto form = OpenForm(Spare);
    ASSERT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form->btnDeleteClick();
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form->btnDetachClick();
    ASSERT_EQ(Dialogs.Calls().size(), 4u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[1].Text,
              "Impossible de supprimer la sauvegarde.\r\nLe serveur a refus\xE9 (code 500) : Backup currently in use.");
    EXPECT_EQ(
        Dialogs.Calls()[3].Text,
        "Impossible de d\xE9tacher la sauvegarde.\r\nLe serveur a refus\xE9 (code 500) : Backup currently in use.");
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->Changed());
    TKsBackupStruct backup{};
    EXPECT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Spare, &backup, Session)));
    EXPECT_TRUE(fs::is_directory(folder));

    // The run over, the same dialog deletes it.
    client.Rollback();
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form->btnDeleteClick();
    EXPECT_TRUE(form->Changed());
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(fs::exists(folder));
    ksbCloseSession(Settings, anneSession);
    ksbGracefullyDisconnectSockets(Settings, anneSession);
}

// A save of several parts that the server refuses half-way: the box names the part refused
// with the server's code, the dialog stays open showing what is left, and the parts that went
// through are not sent again by the next OK (a deletion sent twice, or a second link of one
// user, would be refused).
TEST_F(NorvexBackupE2E, ASaveRefusedHalfWayStaysOpenAndSendsTheRestOnce)
{
    auto form = OpenForm(Documents);
    ASSERT_EQ(form->UsersModel().TopLevelCount(), 1);
    for (size_t i = 0; i < Accounts.size(); ++i) {
        if (Accounts[i].AccountID == Other) {
            form->cmbAccounts->setCurrentIndex(static_cast<int>(i));
        }
    }
    // anne unlinked, bruno linked, then a user the server does not have.
    SelectRow(*form, 0);
    form->btnDeleteUserLinkedClick();
    TKsUserBackupAssociationStruct link{};
    link.ID = -1;
    link.BackupID = Documents;
    link.CanRestore = true;
    for (const int64_t user : {Bruno, int64_t{987654}}) {
        link.UserID = user;
        form->AddAssociationNode(link, 1);
    }
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes); // the move, asked first
    form->btnOKClick();
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, FormatShown(kAccountChangeText, "Principal", "Secours"));
    const std::string said = Dialogs.Calls()[1].Text;
    EXPECT_EQ(said.rfind("Les droits de l'utilisateur #987654 sur la sauvegarde n'ont pas \xE9t\xE9 enregistr\xE9s.\r\n"
                         "Le serveur a refus\xE9 l'enregistrement (code ",
                         0),
              0u)
        << said;
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->Changed());
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    EXPECT_EQ(+backup.AccountID, Other);
    TKsUsersBackupsAssociations links = Links(Documents);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(+links[0].UserID, Bruno);

    // The unknown user removed: OK sends nothing again and closes.
    SelectRow(*form, 1);
    form->btnDeleteUserLinkedClick();
    ASSERT_EQ(form->UsersModel().TopLevelCount(), 1);
    form->btnOKClick();
    EXPECT_EQ(Dialogs.Calls().size(), 2u) << Dialogs.Calls().back().Text;
    EXPECT_FALSE(form->isVisible());
    links = Links(Documents);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(+links[0].UserID, Bruno);
    EXPECT_TRUE(links[0].CanRestore && !links[0].CanBackup);
}

TEST_F(NorvexBackupE2E, StorageCheckNamesTheFileWhoseStoreIsGone)
{
    // Runs one check from the backup dialog's test button and returns its lines.
    const auto check = [](TBackupForm& Form) {
        std::string lines;
        AnswerNextModal([&lines](QWidget& Window) {
            auto& dialog = static_cast<TCheckBackupStorageForm&>(Window);
            dialog.btnStartTest->click();
            EXPECT_TRUE(WaitForGui([&] { return !dialog.TestRunning(); }, 60000));
            lines = dialog.MessagesText();
            dialog.btnClose->click();
        });
        Form.btnTestClick();
        return lines;
    };
    auto form = OpenForm(Documents);

    // Sound: the start and end lines, the information box.
    EXPECT_EQ(check(*form), "Le test est en cours. Merci de patienter...\nLe test est termin\xC3\xA9.");
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Information);

    // One stored file's store removed: one error line naming it, the warning box.
    std::vector<fs::path> stores;
    for (const auto& entry : fs::recursive_directory_iterator(StorageFolder(Documents))) {
        if (entry.is_regular_file() && entry.path().extension() == ".part") {
            stores.push_back(entry.path());
        }
    }
    ASSERT_EQ(stores.size(), 4u);
    fs::remove(stores[0]);
    const std::string lines = check(*form);
    const std::string start =
        "Le test est en cours. Merci de patienter...\nERREUR: le flux correspondant au fichier \"";
    const std::string end = "\" est illisible ou corrompu.\nLe test est termin\xC3\xA9.";
    ASSERT_EQ(lines.rfind(start, 0), 0u) << lines;
    ASSERT_GT(lines.size(), start.size() + end.size());
    ASSERT_EQ(lines.substr(lines.size() - end.size()), end) << lines;
    const std::string path = lines.substr(start.size(), lines.size() - start.size() - end.size());
    // Each root joined with its own separator: the Linux client's with "/", the other's with "\\".
    EXPECT_TRUE((std::set<std::string>{"/home/anne/docs/lettres/a.txt", "/home/anne/docs/lettres/b.txt",
                                       "/home/anne/docs/c.txt", "C:\\Photos\\2024\\ete\\plage.jpg"})
                    .count(path))
        << path;
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Warning);

    // A server that cannot be reached: only the error box.
    bool closedOnly = false;
    AnswerNextModal([&closedOnly](QWidget& Window) {
        auto& dialog = static_cast<TCheckBackupStorageForm&>(Window);
        dialog.btnStartTest->click();
        EXPECT_TRUE(WaitForGui([&] { return !dialog.TestRunning(); }, 60000));
        closedOnly =
            dialog.MessagesText() == "Le test est en cours. Merci de patienter...\nLe test est termin\xC3\xA9.";
        dialog.btnClose->click();
    });
    TCheckBackupStorageForm::ShowCheckBackupStorage(ClosedPortSettings(), Session, Documents);
    EXPECT_TRUE(closedOnly);
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[2].Text.rfind("Le test n'a pu \xEAtre lanc\xE9 sur le serveur.", 0), 0u);
}

// A backup whose only run stored nothing has nothing unreadable, and nothing to restore: the
// check says the latter, not that the backup is ready to be restored.
TEST_F(NorvexBackupE2E, StorageCheckOfABackupThatStoresNothingSaysSo)
{
    int64_t empty = -1;
    const int64_t anneSession = LogIn("anne@Compta", kAnnePassword);
    ASSERT_NE(anneSession, -1);
    {
        TKsLoopbackUpload upload(Server.Port(), anneSession);
        TKsUploadClient& client = upload.Client();
        empty = client.CreateBackup("Vide");
        const int64_t root = client.AddRoot(empty, "/home/anne/vide");
        client.StartTransaction(empty);
        client.SetCurrentRoot(root);
        client.Commit();
    }
    ksbCloseSession(Settings, anneSession);
    ksbGracefullyDisconnectSockets(Settings, anneSession);

    std::string lines;
    AnswerNextModal([&lines](QWidget& Window) {
        auto& dialog = static_cast<TCheckBackupStorageForm&>(Window);
        dialog.btnStartTest->click();
        EXPECT_TRUE(WaitForGui([&] { return !dialog.TestRunning(); }, 60000));
        lines = dialog.MessagesText();
        dialog.btnClose->click();
    });
    TCheckBackupStorageForm::ShowCheckBackupStorage(Settings, Session, empty);
    EXPECT_EQ(lines, "Le test est en cours. Merci de patienter...\nAucun fichier n'est stock\xC3\xA9 pour cette "
                     "sauvegarde : rien n'a \xC3\xA9t\xC3\xA9 v\xC3\xA9rifi\xC3\xA9.\nLe test est termin\xC3\xA9.");
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[0].Text, kNothingStoredText);
}

TEST_F(NorvexBackupE2E, StorageCheckNamesTheFilesWhoseStoresAreDamagedInPlace)
{
    // The stores of Documents, largest first: the photo's, then the three texts'.
    std::vector<fs::path> stores;
    for (const auto& entry : fs::recursive_directory_iterator(StorageFolder(Documents))) {
        if (entry.is_regular_file() && entry.path().extension() == ".part") {
            stores.push_back(entry.path());
        }
    }
    ASSERT_EQ(stores.size(), 4u);
    std::sort(stores.begin(), stores.end(),
              [](const fs::path& A, const fs::path& B) { return fs::file_size(A) > fs::file_size(B); });
    // Each stays where it was, with its name and most of its bytes: 16 bytes of the photo's
    // data overwritten, one text's store cut inside its header, another's last bytes cut off.
    {
        std::fstream photo(stores[0], std::ios::in | std::ios::out | std::ios::binary);
        photo.seekp(static_cast<std::streamoff>(fs::file_size(stores[0]) - 1000));
        photo.write("sixteen bytes!!!", 16);
        ASSERT_TRUE(photo.good());
    }
    fs::resize_file(stores[1], 100);
    fs::resize_file(stores[2], fs::file_size(stores[2]) - 5);

    auto form = OpenForm(Documents);
    std::string lines;
    AnswerNextModal([&lines](QWidget& Window) {
        auto& dialog = static_cast<TCheckBackupStorageForm&>(Window);
        dialog.btnStartTest->click();
        EXPECT_TRUE(WaitForGui([&] { return !dialog.TestRunning(); }, 60000));
        lines = dialog.MessagesText();
        dialog.btnClose->click();
    });
    form->btnTestClick();

    const std::string prefix = "ERREUR: le flux correspondant au fichier \"";
    const std::string suffix = "\" est illisible ou corrompu.";
    std::set<std::string> named;
    size_t start = 0;
    while (start <= lines.size()) {
        const size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string line = lines.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() + suffix.size()) {
            named.insert(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
        }
        start = end + 1;
    }
    EXPECT_EQ(named.size(), 3u) << lines;
    EXPECT_EQ(named.count("C:\\Photos\\2024\\ete\\plage.jpg"), 1u) << lines;
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
}

TEST_F(NorvexBackupE2E, TheObjectTreeOpensTheDialogOfABackupNode)
{
    TAppMainForm window;
    window.SetSession(Settings, TKsUserSettings{}, Session);
    window.show();
    ASSERT_EQ(window.ReloadCount(), 1);
    SelectTreeNode(window, "Utilisateurs et groupes:Compta:anne:Documents:");
    std::string shown;
    AnswerNextModal([&shown](QWidget& Window) {
        auto* form = qobject_cast<TBackupForm*>(&Window);
        ASSERT_NE(form, nullptr);
        shown = ShownText(form->lblServerIdentifierValue->text());
        form->btnCancel->click();
    });
    window.actEditCurrentObject->trigger();
    EXPECT_EQ(shown, Format("L'objet porte l'idenfiant #%d.", Documents));
    // Cancelled: no reload.
    EXPECT_EQ(window.ReloadCount(), 1);
    Session = -1; // the window closed it
}

// A user's size counts the backups he backs up into; another user's backup shared with him to
// restore from is shown apart, not added to his.
TEST_F(NorvexBackupE2E, AUsersSizeCountsHisOwnBackupsAndShowsSharedOnesApart)
{
    ASSERT_NE(KsShareBackup(Settings, Session, Bruno, Documents, false), -1);
    TKsBackupExStruct documents{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformationEx(Settings, Anne, Documents, &documents, Session)));
    const int64_t total = documents.Complete.TotalSize + documents.Partial.TotalSize;
    const int64_t stored = documents.Complete.StoredSize + documents.Partial.StoredSize;
    ASSERT_GT(total, 0);

    TKsGroupStructs groups;
    ASSERT_EQ(LoadGroups(Settings, groups, Session), 1);
    TKsUserStruct bruno{};
    ASSERT_TRUE(IsSuccess(ksbGetUserInformation(Settings, &bruno, Bruno, Session)));
    TUserForm form(Settings, groups, &bruno, {}, Session);
    form.show();
    EXPECT_EQ(ShownText(form.lblFileCount->text()), "Nombre de fichiers stock\xE9s : 0");
    EXPECT_EQ(ShownText(form.lblSize->text()), "Volume occup\xE9 : 0 Octets (stock\xE9 : 0 Octets)");
    EXPECT_FALSE(form.lblSharedSize->isHidden());
    TKsUserOccupation shared;
    shared.Backups = 1;
    shared.Total = total;
    shared.Stored = stored;
    EXPECT_EQ(ShownText(form.lblSharedSize->text()), SharedOccupationText(shared));

    // Anne backs up into both of hers: all counted, nothing shared.
    TKsUserStruct anne{};
    ASSERT_TRUE(IsSuccess(ksbGetUserInformation(Settings, &anne, Anne, Session)));
    TUserForm owner(Settings, groups, &anne, {}, Session);
    owner.show();
    EXPECT_NE(ShownText(owner.lblFileCount->text()), "Nombre de fichiers stock\xE9s : 0");
    EXPECT_TRUE(owner.lblSharedSize->isHidden());
    EXPECT_TRUE(Dialogs.Calls().empty());
}

} // namespace

// The size column names both sizes, as the backup dialog does: a backup's files and what storing
// them took, and for a user the sums over the backups shown below him. A run made while the
// window is open counts once the page "Gestion des objets" is brought up again, without the
// toolbar's reload.
TEST_F(NorvexBackupE2E, TheObjectTreeNamesBothSizesAndCountsTheRunsMadeSinceItsLoad)
{
    const auto sizes = [&](int64_t BackupID) {
        TKsBackupExStruct ex{};
        EXPECT_TRUE(IsSuccess(ksbGetBackupInformationEx(Settings, Anne, BackupID, &ex, Session)));
        return std::pair<int64_t, int64_t>{ex.Complete.TotalSize + ex.Partial.TotalSize,
                                           ex.Complete.StoredSize + ex.Partial.StoredSize};
    };
    const auto cell = [](TAppMainForm& Window, const std::string& Path) {
        const TAppMainForm::TObjectNode* node = Window.FindNode(Path);
        return node == nullptr ? std::string("(no node)") : NodeText(node->Data, 1);
    };
    const auto userText = [&] {
        const auto documents = sizes(Documents);
        const auto spare = sizes(Spare);
        return SizeAndStoredText(documents.first + spare.first, documents.second + spare.second);
    };
    const std::string anne = "Utilisateurs et groupes:Compta:anne:";

    TAppMainForm window;
    window.SetSession(Settings, TKsUserSettings{}, Session);
    window.show();
    ASSERT_EQ(window.ReloadCount(), 1);
    const auto documents = sizes(Documents);
    ASSERT_GT(documents.first, 0);
    EXPECT_EQ(cell(window, anne + "Documents:"), SizeAndStoredText(documents.first, documents.second));
    const std::string before = userText();
    EXPECT_EQ(cell(window, anne), before);

    // Anne's run stores more into her second backup while the window shows the home page.
    const int64_t anneSession = LogIn("anne@Compta", kAnnePassword);
    ASSERT_NE(anneSession, -1);
    {
        TKsLoopbackUpload upload(Server.Port(), anneSession);
        TKsUploadClient& client = upload.Client();
        client.UploadSmallFiles(Spare, client.AddRoot(Spare, "/home/anne/notes"), 3, "note");
    }
    ksbCloseSession(Settings, anneSession);
    ksbGracefullyDisconnectSockets(Settings, anneSession);
    const std::string after = userText();
    ASSERT_NE(after, before);
    EXPECT_EQ(cell(window, anne), before) << "not reloaded yet";

    window.pcMain->setCurrentWidget(window.tsMainSheet);
    EXPECT_EQ(window.ReloadCount(), 2);
    EXPECT_EQ(cell(window, anne), after);
    EXPECT_TRUE(Dialogs.Calls().empty());
    Session = -1; // the window closed it
}
