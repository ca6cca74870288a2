// The forms refuse what cannot work before anything reaches a real server, saying why beside
// the field: a storage account without a name or in the server's own folders, a group domain
// no login can carry, a new user's password and its confirmation that differ. The server's
// own refusals name its reason and what to do. The new-user dialog opens on the group given.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QWindow>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "BackupFormUnit.h"
#include "GroupFormUnit.h"
#include "ServerConfigFormUnit.h"
#include "StorageAccountFormUnit.h"
#include "UserFormUnit.h"
#include "ksDialogs.h"
#include "ksFieldChecks.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksRecordMerge.h"
#include "ksScopeExit.h"
#include "ksScopedEnvironment.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

constexpr char kDomainRefused[] =
    "Le domaine ne peut contenir ni espace, ni accent, ni \"/\", \"\\\" ou \"@\" : il suit "
    "le \"@\" du nom de connexion de chaque membre.";

class NorvexFormsE2E : public TKsQtTest {
protected:
    NorvexFormsE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
        std::filesystem::create_directories(Server.File("storage"));
    }

    void TearDown() override
    {
        ksbCloseSession(Settings, Session);
        ksbGracefullyDisconnectSockets(Settings, Session);
        TKsQtTest::TearDown();
    }

    TKsStorageAccountStructs Accounts()
    {
        TKsStorageAccountStructs accounts;
        EXPECT_GE(LoadStorageAccounts(Settings, accounts, Session), 0);
        return accounts;
    }

    TKsGroupStructs Groups()
    {
        TKsGroupStructs groups;
        EXPECT_GE(LoadGroups(Settings, groups, Session), 0);
        return groups;
    }

    TKsStorageAccountStructs AddAccount()
    {
        TKsStorageAccountStruct account{};
        account.AccountID = -1;
        CopyToCharArray(account.Name, "Principal");
        CopyToCharArray(account.Path, Server.File("storage"));
        int64_t id = -1;
        EXPECT_TRUE(IsSuccess(ksbUpdateStorageAccount(Settings, &account, &id, Session)));
        return Accounts();
    }

    void AddGroup(const std::string& Domain, int64_t AccountID)
    {
        TKsGroupStruct group{};
        group.GroupID = -1;
        CopyToCharArray(group.GroupDomain, Domain);
        CopyToCharArray(group.Description, Domain);
        group.DefaultStorageAccount = AccountID;
        int64_t id = -1;
        EXPECT_TRUE(IsSuccess(ksbUpdateGroup(Settings, &group, &id, Session)));
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
};

// A storage account without a name, or in the folder of this computer's server or one of its
// own folders, is refused beside its field and nothing is sent; a folder of its own saves.
TEST_F(NorvexFormsE2E, AStorageAccountThatCannotWorkIsRefusedBesideItsField)
{
    // The console finds the server of this computer's home as the server does.
    const TKsScopedEnvironment home("VAULT_HOME", Server.Home());
    const std::string homeFolder = std::filesystem::path(Server.Home()).lexically_normal().string();
    const std::string nameRefused = "Vous devez entrer un nom pour le compte de stockage.";
    const struct {
        const char* Case;
        std::string Name;
        std::string Folder;
        bool NameNote; // the refusal is said beside the name, else beside the location
        std::string Said;
    } cases[] = {
        {"no name", "", Server.File("storage"), true, nameRefused},
        {"blanks for a name", "   ", Server.File("storage"), true, nameRefused},
        {"the server's home", "Maison", Server.Home(), false, StorageFolderProblem(homeFolder, homeFolder)},
        {"the server's catalog folder", "Catalogue", Server.File("database"), false,
         StorageFolderProblem(homeFolder + "/database", homeFolder)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        ASSERT_NE(c.Said, "");
        TStorageAccountForm form(Settings, nullptr, Session);
        form.show();
        form.lbeStorageAccountName->SetText(c.Name);
        Dialogs.AnswerValue(c.Folder);
        QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ((c.NameNote ? form.lblNameNote : form.lblPathNote)->Said(), c.Said);
        EXPECT_TRUE((c.NameNote ? form.lblNameNote : form.lblPathNote)->isVisible());
        EXPECT_EQ(form.pcStorage->currentWidget(), form.tsGeneral);
        EXPECT_EQ(Accounts().size(), 0u);
    }
    // Only the folder prompts were shown: the refusals are beside the fields.
    EXPECT_EQ(Dialogs.Calls().size(), std::size(cases));

    TStorageAccountForm form(Settings, nullptr, Session);
    form.show();
    TypeText(*form.lbeStorageAccountName, QStringLiteral("Principal"));
    Dialogs.AnswerValue(Server.File("storage"));
    QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
    EXPECT_EQ(form.lblPathNote->Said(), "");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.Saved());
    ASSERT_EQ(Accounts().size(), 1u);
    EXPECT_STREQ(Accounts()[0].Name, "Principal");
}

// A refusal naming a folder in UTF-8 ("\xC3\xA9t\xC3\xA9" inside the catalog's folder) reads as itself
// beside the console's own accented words, as the box shows it: its text turned to the display's
// string, not one character garbled.
TEST_F(NorvexFormsE2E, ARefusalNamingAnAccentedFolderReadsAsItself)
{
    const std::string folder = Server.File("db") + "/\xC3\xA9t\xC3\xA9";
    TStorageAccountForm form(Settings, nullptr, Session);
    form.show();
    TypeText(*form.lbeStorageAccountName, QString::fromUtf8("Refus\xC3\xA9"));
    Dialogs.AnswerValue(folder);
    QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
    const size_t before = Dialogs.Calls().size();
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(form.Saved());
    ASSERT_EQ(Dialogs.Calls().size(), before + 1);
    const QString shown = TextToQString(Dialogs.Calls().back().Text);
    const QString expectedStart =
        QString::fromUtf8("Le serveur a refus\xC3\xA9 l'enregistrement (code 572) : Le dossier \"") +
        QString::fromStdString(folder) +
        QString::fromUtf8("\" se trouve dans un dossier propre au serveur (Storage "
                          "folder \"") +
        QString::fromStdString(folder) + QStringLiteral("\" lies in the server's own folder \"");
    EXPECT_TRUE(shown.startsWith(expectedStart)) << shown.toStdString();
    EXPECT_TRUE(
        shown.endsWith(QString::fromUtf8("Choisissez un dossier qui existe ou que le serveur peut cr\xC3\xA9\x65r, "
                                         "o\xC3\xB9 il peut \xC3\xA9\x63rire, et hors de ses propres dossiers comme "
                                         "de ceux des autres comptes de stockage.")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QChar(0xC3))) << shown.toStdString();
    EXPECT_EQ(Accounts().size(), 0u);
}

// The server judges a storage folder whatever the console knows of it (here its own home is
// not the server's): its catalog folder, or a folder that cannot be made, is refused with the
// server's reason and what to do, and the dialog stays open with nothing saved. Two consoles
// keep each other's changes to one account, and are told when both changed its name.
TEST_F(NorvexFormsE2E, TheServerRefusesAStorageFolderThatCannotHoldBackupsAndKeepsOthersChanges)
{
    std::ofstream(Server.File("storage/un-fichier")) << "x";
    for (const std::string& folder : {Server.File("db"), Server.File("storage/un-fichier/dessous")}) {
        SCOPED_TRACE(folder);
        TStorageAccountForm form(Settings, nullptr, Session);
        form.show();
        form.lbeStorageAccountName->SetText("Refus\xE9");
        Dialogs.AnswerValue(folder);
        QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
        const size_t before = Dialogs.Calls().size();
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        EXPECT_TRUE(form.isVisible());
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        const std::string said = Dialogs.Calls().back().Text;
        EXPECT_EQ(said.rfind("Le serveur a refus\xE9 l'enregistrement (code 572) : ", 0), 0u) << said;
        EXPECT_NE(said.find(" (Storage folder \""), std::string::npos) << said;
        EXPECT_NE(said.find("Choisissez un dossier qui existe ou que le serveur peut cr\xE9\x65r"), std::string::npos)
            << said;
        EXPECT_EQ(Accounts().size(), 0u);
    }

    TKsStorageAccountStructs accounts = AddAccount();
    ASSERT_EQ(accounts.size(), 1u);
    int64_t other = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", other));
    const auto renameElsewhere = [&](const std::string& Name) {
        TKsStorageAccountStruct account = Accounts()[0];
        CopyToCharArray(account.Name, Name);
        int64_t id = -1;
        ASSERT_TRUE(IsSuccess(ksbUpdateStorageAccount(Settings, &account, &id, other)));
    };
    {
        // This dialog moves the account while the other console renames it: both are kept.
        TStorageAccountForm form(Settings, &accounts[0], Session);
        form.show();
        renameElsewhere("Renomm\xE9 ailleurs");
        Dialogs.AnswerValue(Server.File("ailleurs"));
        QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(form.Saved());
    }
    accounts = Accounts();
    EXPECT_STREQ(accounts[0].Name, "Renomm\xE9 ailleurs");
    EXPECT_EQ(CharArrayToString(accounts[0].DisplayLocation), Server.File("ailleurs") + "/");
    {
        TStorageAccountForm form(Settings, &accounts[0], Session);
        form.show();
        renameElsewhere("Leur nom");
        form.lbeStorageAccountName->SetText("Mon nom");
        Dialogs.AnswerMessage(TKsMessageAnswer::No);
        const size_t before = Dialogs.Calls().size();
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        EXPECT_EQ(Dialogs.Calls().back().Text, ConflictQuestion({{"Nom du compte de stockage", "Leur nom", "Mon nom"}}));
        EXPECT_FALSE(form.Saved());
        EXPECT_STREQ(Accounts()[0].Name, "Leur nom");
        Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.Saved());
        EXPECT_STREQ(Accounts()[0].Name, "Mon nom");
    }
    ksbCloseSession(Settings, other);
    ksbGracefullyDisconnectSockets(Settings, other);
}

// A domain with a blank, an accent, a slash or an at sign is refused beside the field; a full
// field says so before the save; a domain the server already has is refused with its reason.
TEST_F(NorvexFormsE2E, AGroupDomainNoLoginCanCarryIsRefusedBesideItsField)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    const size_t before = Groups().size();
    for (const std::string domain : {"compta paris", "comptabilit\xE9", "compta/paris", "compta\\paris", "a@b"}) {
        SCOPED_TRACE(domain);
        TGroupForm form(Settings, accounts, nullptr, Session);
        form.show();
        form.lbeGroupDomain->SetText(domain);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(form.lblDomainNote->Said(), kDomainRefused);
        EXPECT_EQ(Groups().size(), before);
    }
    EXPECT_TRUE(Dialogs.Calls().empty());

    {
        TGroupForm form(Settings, accounts, nullptr, Session);
        form.show();
        TypeText(*form.lbeGroupDomain, QString(31, QLatin1Char('c')));
        EXPECT_EQ(form.lblDomainNote->Said(), FieldFullText(31));
        form.lbeGroupDomain->SetText("compta");
        EXPECT_EQ(form.lblDomainNote->Said(), "");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.Saved());
    }

    TGroupForm twice(Settings, accounts, nullptr, Session);
    twice.show();
    twice.lbeGroupDomain->SetText("compta");
    QTest::mouseClick(twice.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(twice.Saved());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    const std::string said = Dialogs.Calls()[0].Text;
    EXPECT_EQ(said.rfind("Le serveur a refus\xE9 l'enregistrement (code 575) : Cet objet existe d\xE9j\xE0 (Object "
                         "already exists).",
                         0),
              0u)
        << said;
    EXPECT_TRUE(said.ends_with("\r\nUn objet de ce nom existe d\xE9j\xE0 sur le serveur : choisissez un autre nom."))
        << said;
    EXPECT_EQ(Groups().size(), before + 1);
}

// A new user's password is typed twice: two that differ are refused beside the confirmation
// and nothing is sent; the same twice saves with no prompt, and the user logs in with it. The
// dialog opens on the group it is given, and a full name at its length says so.
TEST_F(NorvexFormsE2E, ANewUsersPasswordIsConfirmedAndTheGroupGivenIsSelected)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    AddGroup("atelier", accounts[0].AccountID);
    AddGroup("compta", accounts[0].AccountID);
    const TKsGroupStructs groups = Groups();
    int compta = -1;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (SameText(CharArrayToString(groups[i].GroupDomain), "compta")) {
            compta = static_cast<int>(i);
        }
    }
    ASSERT_GT(compta, 0); // atelier comes before it
    const int64_t comptaId = groups[static_cast<size_t>(compta)].GroupID;

    // The dialog the main window opens for the group selected in its tree.
    AnswerNextModal([compta](QWidget& Window) {
        auto* form = qobject_cast<TUserForm*>(&Window);
        ASSERT_NE(form, nullptr) << Window.objectName().toStdString();
        EXPECT_EQ(form->cmbParentGroup->currentIndex(), compta);
        EXPECT_EQ(form->lblGroupExt->text(), QStringLiteral("@compta"));
        form->btnCancel->click();
    });
    EXPECT_FALSE(TUserForm::ExecuteNew(Settings, Session, comptaId));

    TUserForm form(Settings, groups, nullptr, {}, Session);
    form.show();
    EXPECT_EQ(form.cmbParentGroup->currentIndex(), 0);
    EXPECT_TRUE(form.SelectGroup(comptaId));
    EXPECT_FALSE(form.SelectGroup(987654));
    EXPECT_EQ(form.cmbParentGroup->currentIndex(), compta);
    form.lbeFullName->SetText(std::string(127, 'p'));
    EXPECT_EQ(form.lblFullNameNote->Said(), FieldFullText(127));
    form.lbeFullName->SetText("Poste trois");
    EXPECT_EQ(form.lblFullNameNote->Said(), "");
    EXPECT_EQ(form.lbeUserName->Text(), "ptrois");

    TKsUserStructs users;
    const int32_t before = LoadAllUsers(Settings, users, Session);
    form.lbeNewPassword->SetText("un mot");
    form.lbeNewPasswordConfirm->SetText("un mit");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(form.Saved());
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.lblNewPasswordNote->Said(), "Le mot de passe et sa confirmation ne sont pas identiques.");
    EXPECT_TRUE(Dialogs.Calls().empty());
    EXPECT_EQ(LoadAllUsers(Settings, users, Session), before);

    form.lbeNewPasswordConfirm->SetText("un mot");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.Saved());
    EXPECT_TRUE(Dialogs.Calls().empty());
    EXPECT_STREQ(form.User().GroupDomain, "compta");
    TKsConnectionSettings settings = KsLoopbackSettings(Server.Port());
    int64_t session = -1;
    ASSERT_TRUE(KsOpenSession(settings, "ptrois@compta", "un mot", session));
    ksbCloseSession(settings, session);
    ksbGracefullyDisconnectSockets(settings, session);
}

// A storage folder whose access string the account record cannot hold is refused beside its
// field, saying the longest folder it can, and nothing is sent; the longest folder it can hold
// is kept whole, and shown whole (far past the 127 characters of the record's display field) in
// the dialog, in the accounts' lists and in the tree's line.
TEST_F(NorvexFormsE2E, AStorageFolderTheRecordCannotHoldIsRefusedAndOneItHoldsIsShownWhole)
{
    std::string folder = Server.File("storage");
    for (int i = 0; folder.size() < 473; ++i) {
        folder += Format("/abcdefghij-%.3d", i);
    }
    folder.resize(473);
    std::string volumeRoot;
    std::string subPath;
    ASSERT_TRUE(SplitDrivePath(folder, volumeRoot, subPath));
    std::string location;
    BuildDriveAccessString(volumeRoot, subPath, "", location, kDriveAccessDiskFree);
    ASSERT_GT(location.size(), 511u);
    const std::string refused = StorageLocationLengthProblem(folder, location);
    const size_t longest = folder.size() - (location.size() - 511);
    EXPECT_EQ(refused,
              Format("Ce dossier est trop long pour un compte de stockage : 473 octets, au plus %d ; un caract\xE8re "
                     "accentu\xE9 en compte deux.",
                     longest));
    {
        TStorageAccountForm form(Settings, nullptr, Session);
        form.show();
        form.lbeStorageAccountName->SetText("Long");
        Dialogs.AnswerValue(folder);
        QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
        EXPECT_EQ(form.lblPathNote->Said(), refused);
        EXPECT_EQ(form.lbeStorageAccountPath->Text(), folder);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(form.lblPathNote->Said(), refused);
        EXPECT_EQ(Accounts().size(), 0u);
    }

    const std::string fits = folder.substr(0, longest);
    {
        TStorageAccountForm form(Settings, nullptr, Session);
        form.show();
        form.lbeStorageAccountName->SetText("Long");
        Dialogs.AnswerValue(fits);
        QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
        EXPECT_EQ(form.lblPathNote->Said(), "");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(form.Saved());
    }
    TKsStorageAccountStructs accounts = Accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(CharArrayToString(accounts[0].Path).size(), 511u);
    EXPECT_TRUE(std::filesystem::is_directory(fits));
    EXPECT_EQ(AccountFolderText(accounts[0]), fits + "/");
    TStorageAccountForm form(Settings, &accounts[0], Session);
    form.show();
    EXPECT_EQ(form.lbeStorageAccountPath->Text(), fits + "/");
    TGroupForm group(Settings, accounts, nullptr, Session);
    EXPECT_EQ(ShownText(group.cmbDefaultAccount->itemText(0)), "Long (" + fits + "/)");

    // The dialogs that list the accounts stay within the screen, their buttons on it; the whole
    // entry is in its tooltip.
    ASSERT_GE(fits.size(), 450u);
    const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
    TKsBackupStruct backup{};
    backup.ID = 1;
    backup.AccountID = accounts[0].AccountID;
    TBackupForm backupForm(nullptr, TKsBackupExStruct{}, backup, accounts, Session, ClosedPortSettings());
    const std::vector<std::pair<QDialog*, QComboBox*>> dialogs = {{&group, group.cmbDefaultAccount},
                                                                  {&backupForm, backupForm.cmbAccounts}};
    for (const auto& [dialog, combo] : dialogs) {
        SCOPED_TRACE(dialog->objectName().toStdString());
        dialog->show();
        dialog->adjustSize();
        EXPECT_LE(dialog->sizeHint().width(), screen);
        EXPECT_LE(dialog->width(), screen);
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->isVisibleTo(dialog)) {
                EXPECT_LE(button->mapTo(dialog, QPoint(button->width(), 0)).x(), dialog->width())
                    << button->objectName().toStdString();
            }
        }
        EXPECT_EQ(ShownText(combo->itemData(0, Qt::ToolTipRole).toString()), "Long (" + fits + "/)");
    }
}

// Escape closes the group and storage account dialogs at once when nothing was typed; after a
// change it asks first: No keeps the dialog with what was typed, Yes throws it away.
TEST_F(NorvexFormsE2E, EscapeAsksBeforeThrowingAwayWhatWasTyped)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    AddGroup("compta", accounts[0].AccountID);
    TKsGroupStructs groups = Groups();
    std::erase_if(groups, [](const TKsGroupStruct& Group) { return CharArrayToString(Group.GroupDomain) != "compta"; });
    ASSERT_EQ(groups.size(), 1u);
    const auto escape = [this](QDialog& Form, bool Changed) {
        const size_t asked = Dialogs.Calls().size();
        if (Changed) {
            Dialogs.AnswerMessage(TKsMessageAnswer::No);
            QTest::keyClick(&Form, Qt::Key_Escape);
            ASSERT_EQ(Dialogs.Calls().size(), asked + 1);
            EXPECT_EQ(Dialogs.Calls().back().Text, kDiscardChangesText);
            EXPECT_TRUE(Form.isVisible());
            Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        }
        QTest::keyClick(&Form, Qt::Key_Escape);
        EXPECT_FALSE(Form.isVisible());
        EXPECT_EQ(Dialogs.Calls().size(), asked + (Changed ? 2 : 0));
    };
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        {
            TGroupForm form(Settings, accounts, &groups[0], Session);
            form.show();
            if (changed) {
                TypeText(*form.lbeGroupDescription, QStringLiteral(" et paie"));
            }
            escape(form, changed);
            EXPECT_FALSE(form.Saved());
        }
        {
            TGroupForm form(Settings, accounts, nullptr, Session);
            form.show();
            if (changed) {
                form.cbRestoreRight->setChecked(!form.cbRestoreRight->isChecked());
            }
            escape(form, changed);
        }
        {
            TStorageAccountForm form(Settings, &accounts[0], Session);
            form.show();
            if (changed) {
                TypeText(*form.lbeStorageAccountName, QStringLiteral("2"));
            }
            escape(form, changed);
            EXPECT_FALSE(form.Saved());
        }
        {
            TStorageAccountForm form(Settings, nullptr, Session);
            form.show();
            if (changed) {
                Dialogs.AnswerValue(Server.File("ailleurs"));
                QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
            }
            escape(form, changed);
        }
    }
    for (const TKsGroupStruct& group : Groups()) {
        EXPECT_NE(CharArrayToString(group.Description), "compta et paie");
    }
    EXPECT_STREQ(Accounts()[0].Name, "Principal");
    EXPECT_EQ(Accounts().size(), 1u);
}

// The window manager's close (the title bar's button, Alt+F4) and a program's close ask as
// Escape does once something was typed, in the storage account, group, user and server
// configuration dialogs: No keeps the dialog and its typing, Yes closes it with nothing sent.
TEST_F(NorvexFormsE2E, EveryWayOfClosingAskBeforeThrowingAwayWhatWasTyped)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    AddGroup("compta", accounts[0].AccountID);
    TKsGroupStructs groups = Groups();
    std::erase_if(groups, [](const TKsGroupStruct& Group) { return CharArrayToString(Group.GroupDomain) != "compta"; });
    ASSERT_EQ(groups.size(), 1u);
    {
        TStorageAccountForm form(Settings, &accounts[0], Session);
        form.show();
        TypeText(*form.lbeStorageAccountName, QStringLiteral("2"));
        ExpectEveryCloseAsks(form, Dialogs);
        EXPECT_FALSE(form.Saved());
    }
    {
        TGroupForm form(Settings, accounts, &groups[0], Session);
        form.show();
        TypeText(*form.lbeGroupDescription, QStringLiteral(" et paie"));
        ExpectEveryCloseAsks(form, Dialogs);
        EXPECT_FALSE(form.Saved());
    }
    {
        TUserForm form(Settings, groups, nullptr, {}, Session);
        form.show();
        TypeText(*form.lbeUserName, QStringLiteral("anne"));
        ExpectEveryCloseAsks(form, Dialogs);
        EXPECT_FALSE(form.Saved());
    }
    {
        TServerConfigForm form(nullptr, TKsServerSettings{}, Session, Settings);
        bool sent = false;
        form.OnSave = [&sent](const TKsServerSettings&, const TKsServerSettings&) { return sent = true; };
        form.show();
        TypeText(*form.lbeSMTPServer, QStringLiteral("smtp.example.fr"));
        ExpectEveryCloseAsks(form, Dialogs);
        EXPECT_FALSE(sent);
    }
    // Nothing typed: each way closes at once.
    TGroupForm untouched(Settings, accounts, &groups[0], Session);
    untouched.show();
    const size_t asked = Dialogs.Calls().size();
    untouched.windowHandle()->close();
    EXPECT_FALSE(untouched.isVisible());
    EXPECT_EQ(Dialogs.Calls().size(), asked);
    EXPECT_EQ(Accounts().size(), 1u);
    EXPECT_STREQ(Accounts()[0].Name, "Principal");
    for (const TKsGroupStruct& group : Groups()) {
        EXPECT_EQ(CharArrayToString(group.Description).find("paie"), std::string::npos);
    }
}

// A group description full in bytes before its count of characters (an accent takes two) says
// so beside the field, as a full name field does; what was taken is saved whole.
TEST_F(NorvexFormsE2E, AGroupDescriptionFullOfAccentsSaysItsLimit)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    TGroupForm form(Settings, accounts, nullptr, Session);
    form.show();
    form.lbeGroupDescription->clear();
    EXPECT_EQ(form.lblDescriptionNote->Said(), "");
    TypeText(*form.lbeGroupDescription, QString(80, QChar(0xE9)) + QStringLiteral(" fin"));
    EXPECT_EQ(form.lbeGroupDescription->text(), QString(63, QChar(0xE9)) + QStringLiteral(" "));
    EXPECT_EQ(form.lblDescriptionNote->Said(), FieldBytesFullText(127));
    EXPECT_TRUE(form.lblDescriptionNote->isVisibleTo(&form));
    form.lbeGroupDescription->backspace();
    EXPECT_EQ(form.lblDescriptionNote->Said(), "");
    form.lbeGroupDomain->SetText("accents");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    ASSERT_TRUE(form.Saved());
    TKsGroupStruct saved{};
    ASSERT_TRUE(IsSuccess(ksbGetGroupInformation(Settings, form.Group().GroupID, &saved, Session)));
    std::string taken;
    for (int i = 0; i < 63; ++i) {
        taken += "\xC3\xA9";
    }
    EXPECT_EQ(CharArrayToString(saved.Description), taken);
}

// A new storage account saved while the server is stopped, the wait given up, then saved again
// once the server went on and made it, is made once: the dialog finds the account the server
// made meanwhile and saves over it.
TEST_F(NorvexFormsE2E, ANewAccountWhoseSaveWasGivenUpIsMadeOnce)
{
    TStorageAccountForm form(Settings, nullptr, Session);
    form.show();
    form.lbeStorageAccountName->SetText("Doublon");
    Dialogs.AnswerValue(Server.File("storage"));
    QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);

    Server.Signal(SIGSTOP);
    const TScopeExit goOn([this] { Server.Signal(SIGCONT); });
    {
        // Given up once the server holds the creation: it is carried out when the server goes on.
        TKsWaitCanceller canceller({}, [this] { return Server.HoldsUnreadBytes(); });
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_EQ(canceller.Presses(), 1);
    }
    EXPECT_FALSE(form.Saved());
    ASSERT_FALSE(Dialogs.Calls().empty());
    EXPECT_TRUE(Dialogs.Calls().back().Text.ends_with(kAbandonedSaveText)) << Dialogs.Calls().back().Text;

    Server.Signal(SIGCONT);
    // The creation that was sent is carried out once the server goes on.
    ASSERT_TRUE(WaitForGui([this] { return Accounts().size() == 1; }, 30000));
    const size_t boxes = Dialogs.Calls().size();
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.Saved());
    EXPECT_EQ(Dialogs.Calls().size(), boxes);
    const TKsStorageAccountStructs accounts = Accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_STREQ(accounts[0].Name, "Doublon");
    EXPECT_EQ(+accounts[0].AccountID, +form.Account().AccountID);
}

} // namespace
