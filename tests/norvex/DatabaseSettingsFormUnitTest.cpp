/*
 * Works the database settings window against a real configuration file and a small catalog file in
 * a temporary home. A test writes the configuration, opens the window over it, gives the file
 * dialogs their answers in advance and clicks, then reads back the configuration, the files on
 * disk and the recorded boxes. Choosing a target for a move only marks the move as pending; the
 * file itself is moved when OK is clicked. The checks therefore compare what is on disk after OK
 * or Cancel, not just what the window shows.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "DatabaseSettingsFormUnit.h"
#include "ksDialogs.h"
#include "ksIniFiles.h"
#include "ksProcessLock.h"
#include "ksQtTestSupport.h"
#include "ksServerConfig.h"
#include "ksServerPaths.h"
#include "ksTempHome.h"
#include "ksTextEdit.h"

namespace {

class DatabaseSettingsFormTest : public TKsQtTest {
protected:
    DatabaseSettingsFormTest() : FScope(Dialogs)
    {
        Config = QueryServerConfigFile();
        QueryServerDatabaseDir(); // made by asking
        Database = Home.File("db/catalog.fdb");
        WriteTextFile(Database, "catalog bytes");
    }

    // DBAccess is the raw text of the last section, so a case can leave keys out or give blanks as
    // a value. ListenPort sits in another section as a witness that a save leaves the rest of the
    // file alone.
    void WriteConfig(const std::string& DBAccess)
    {
        WriteTextFile(Config, "[SystemSettings]\r\nListenPort=1999\r\n[DBAccess]\r\n" + DBAccess);
    }

    // The window over the configuration, shown as the verb shows it.
    std::unique_ptr<TDatabaseSettingsForm> Open()
    {
        auto form = std::make_unique<TDatabaseSettingsForm>();
        form->SetConfigFileName(Config);
        form->show();
        return form;
    }

    // Reads the file again instead of asking the window, so it shows what was really written.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    TKsDBSettings Saved() const
    {
        TKsDBSettings settings;
        EXPECT_TRUE(ReadDBAccessSettings(Config, settings));
        return settings;
    }

    // The message boxes shown, as "<kind>: <text>".
    std::vector<std::string> Boxes() const
    {
        // File and folder requests are recorded in the same list but skipped here, so an empty
        // result means no message even after a browse.
        std::vector<std::string> boxes;
        for (const TKsDialogCall& call : Dialogs.Calls()) {
            if (call.Request == TKsDialogRequest::MessageBox) {
                boxes.push_back(std::string(MessageKindName(call.Kind)) + ": " + call.Text);
            }
        }
        return boxes;
    }

    // Declared first, so the home exists before the constructor's body asks for the server's
    // paths, and it outlives the other members.
    TKsTempHome Home;
    TKsRecordingDialogs Dialogs;
    std::string Config;
    std::string Database;

private:
    // Declared after Dialogs, so it is destroyed before the recorder it was given.
    TKsDialogsScope FScope;
};

// A failed ASSERT leaves only this function and the calling test goes on, but the null button is
// never clicked.
void Click(QWidget* Button)
{
    ASSERT_NE(Button, nullptr);
    QTest::mouseClick(Button, Qt::LeftButton);
}

TEST_F(DatabaseSettingsFormTest, OpensOnTheLocationPageWithTheConfiguredValues)
{
    struct Case {
        const char* Title;
        std::string DBAccess;
        bool Embedded;
        bool Defaults;
    };
    // A missing Server line means the embedded engine just as a blank one does, and missing
    // credentials count as the defaults. The comparison with the defaults is exact: "sysdba" is
    // not "SYSDBA", so the last row leaves the box unticked.
    const Case cases[] = {
        {"a server of blanks is the embedded engine", "Server= \t \r\nFilePath=" + Database + "\r\n", true, true},
        {"custom credentials equal to the defaults", "UserName=SYSDBA\r\nPassword=quillnorb\r\nServer=db1\r\n", false,
         true},
        {"custom credentials", "UserName=vault\r\nPassword=Secret\r\nServer=db1\r\n", false, false},
        {"the defaults differ in case", "UserName=sysdba\r\nPassword=quillnorb\r\n", true, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Title);
        WriteConfig(test.DBAccess);
        auto form = Open();
        EXPECT_EQ(form->pcActions->currentWidget(), form->DbPathSheet);
        EXPECT_EQ(form->rbDBAccessEmbeddedMode->isChecked(), test.Embedded);
        EXPECT_EQ(form->rbDBServerConnectionMode->isChecked(), !test.Embedded);
        EXPECT_EQ(form->cbUseDefaultDBSettings->isChecked(), test.Defaults);
        EXPECT_EQ(form->lbeDbCustomPassword->echoMode(), QLineEdit::Password) << "a secret is masked";
        Click(form->DbAccessKindBtn);
        EXPECT_EQ(form->lbeDBHost->isEnabled(), !test.Embedded);
        Click(form->DbConnectionParametersBtn);
        EXPECT_EQ(form->lbeDbCustomUserName->isEnabled(), !test.Defaults);
        // The click reverses the box, so the field is now enabled exactly in the cases that began
        // with the defaults: the first row goes from disabled to enabled, the third the other way.
        Click(form->cbUseDefaultDBSettings);
        EXPECT_EQ(form->lbeDbCustomUserName->isEnabled(), test.Defaults);
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(DatabaseSettingsFormTest, SavingWritesTheSectionAsShown)
{
    // Extra is a key the window has no field for; it must survive because a save changes its own
    // keys and does not rewrite the section from nothing.
    WriteConfig("UserName=vault\r\nPassword=Secret\r\nServer=  \r\nFilePath=" + Database + "\r\nExtra=kept\r\n");
    auto form = Open();
    Click(form->btnOK);
    EXPECT_FALSE(form->isVisible()) << "a successful save closes the window";
    EXPECT_EQ(Saved(), (TKsDBSettings{"vault", "Secret", "", Database})) << "embedded mode saves an empty Server";
    TKsIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(Config));
    EXPECT_EQ(ini.ReadString("DBAccess", "Extra", ""), "kept");
    EXPECT_EQ(ini.ReadInteger("SystemSettings", "ListenPort", 0), 1999);

    // Open builds the new window before the assignment destroys the old, already closed one, so
    // the second window starts from what the first one saved.
    form = Open();
    Click(form->DbAccessKindBtn);
    Click(form->rbDBServerConnectionMode);
    EXPECT_TRUE(form->lbeDBHost->isEnabled());
    form->lbeDBHost->SetText("dbhost");
    Click(form->DbConnectionParametersBtn);
    Click(form->cbUseDefaultDBSettings);
    Click(form->btnOK);
    // Ticking the box replaces "vault" and its password with the values of a default-constructed
    // TKsDBSettings. FilePath was not touched in this window and keeps the value read from the
    // file.
    EXPECT_EQ(Saved(), (TKsDBSettings{TKsDBSettings{}.UserName, TKsDBSettings{}.Password, "dbhost", Database}));
}

TEST_F(DatabaseSettingsFormTest, CancelWritesAndMovesNothing)
{
    WriteConfig("FilePath=" + Database + "\r\n");
    // The whole text is compared, so even a rewrite with equal values in another layout would be
    // noticed.
    const std::string before = ReadTextFile(Config);
    auto form = Open();
    Dialogs.AnswerValue(Home.File("elsewhere.fdb"));
    Click(form->btnMoveDatabase);
    EXPECT_TRUE(form->MovePending);
    Click(form->btnCancel);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(ReadTextFile(Config), before);
    EXPECT_EQ(ReadTextFile(Database), "catalog bytes");
    EXPECT_NE(::access(Home.File("elsewhere.fdb").c_str(), F_OK), 0);

    form = Open();
    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible()) << "Escape cancels";
    EXPECT_EQ(ReadTextFile(Config), before);
}

TEST_F(DatabaseSettingsFormTest, BrowseThenMoveMovesTheConfiguredFile)
{
    WriteConfig("FilePath=" + Database + "\r\n");
    // Mode, owner and group are set to values a newly created file would not get by chance, so
    // finding them on the target proves they were carried over. Giving a file to another user
    // needs root on Linux; without it the ASSERT ends the test here.
    ASSERT_EQ(::chmod(Database.c_str(), 0640), 0);
    ASSERT_EQ(::chown(Database.c_str(), 4321, 4322), 0);
    const std::string browsed = Home.File("other.fdb");
    WriteTextFile(browsed, "another catalog");
    // Given without an extension, while the file already in the way is "new.fdb", so the window
    // has to add ".fdb" before it meets that file.
    const std::string target = Home.File("moved/new");
    ASSERT_EQ(::mkdir(Home.File("moved").c_str(), 0700), 0);
    WriteTextFile(target + ".fdb", "replaced");
    auto form = Open();
    Dialogs.AnswerValue(browsed);
    Click(form->btnBrowseForDatabase);
    EXPECT_EQ(form->DatabasePath(), browsed);
    EXPECT_FALSE(form->MovePending) << "a browsed file is used where it is";
    // The path shown is now the browsed file, yet the move takes the file that the configuration
    // names. Three files with different contents tell which one was moved, which was replaced and
    // which was left alone.
    Dialogs.AnswerValue(target);
    Click(form->btnMoveDatabase);
    EXPECT_EQ(form->lbeDbPath->text().toStdString(), target + ".fdb") << "the save dialog's default extension";
    Click(form->btnOK);
    EXPECT_TRUE(Boxes().empty()) << (Boxes().empty() ? "" : Boxes().front());
    EXPECT_EQ(ReadTextFile(target + ".fdb"), "catalog bytes") << "the configured file replaced the existing one";
    EXPECT_NE(::access(Database.c_str(), F_OK), 0) << "the old file is gone";
    EXPECT_EQ(ReadTextFile(browsed), "another catalog");
    EXPECT_EQ(Saved().FilePath, target + ".fdb");
    struct stat info {};
    ASSERT_EQ(::stat((target + ".fdb").c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so none of these may have been added.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
    // Nothing left beside the target.
    int entries = 0;
    // A working copy left in the folder would bring the count to 2.
    for (const auto& entry : std::filesystem::directory_iterator(Home.File("moved"))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(DatabaseSettingsFormTest, AMoveOntoTheCurrentFileMovesNothing)
{
    WriteConfig("FilePath=" + Database + "\r\n");
    auto form = Open();
    // Another spelling of the path of the current file, which a plain comparison of strings would
    // take for a different one. Copying the catalog onto itself and then deleting the source would
    // lose it.
    Dialogs.AnswerValue(Home.File("db/../db/catalog.fdb"));
    Click(form->btnMoveDatabase);
    Click(form->btnOK);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(ReadTextFile(Database), "catalog bytes");
    EXPECT_FALSE(form->isVisible());
}

TEST_F(DatabaseSettingsFormTest, AFailedCopyKeepsTheFileAndFilePath)
{
    WriteConfig("FilePath=" + Database + "\r\n");
    auto form = Open();
    // The parent folders do not exist, so the copy cannot begin. The name already ends in ".fdb",
    // so the message quotes it unchanged.
    const std::string target = Home.File("no/such/folder/catalog.fdb");
    Dialogs.AnswerValue(target);
    Click(form->btnMoveDatabase);
    Click(form->btnOK);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], "error: Impossible d'effectuer la copie \"" + Database + "\" vers \"" + target +
                              "\". La base de donn\xE9\x65s ne sera pas d\xE9plac\xE9\x65 !");
    EXPECT_EQ(ReadTextFile(Database), "catalog bytes");
    // The configuration must go on naming the file that still exists, and the pending mark is
    // dropped along with the failed move.
    EXPECT_EQ(Saved().FilePath, Database);
    EXPECT_FALSE(form->MovePending);
}

TEST_F(DatabaseSettingsFormTest, AMoveIsRefusedWhileTheServerRuns)
{
    WriteConfig("FilePath=" + Database + "\r\n");
    const std::string lockFile = IncludeTrailingPathDelimiter(QueryServerEtcDir()) + kKsServerLockFileName;
    const std::string before = ReadTextFile(Config);
    const std::string target = Home.File("moved.fdb");
    {
        // Holds the server's lock file as a running server would. The inner block bounds its life:
        // the lock is released at the closing brace, before the second half tries the same move
        // again.
        TKsProcessLock server;
        bool busy = false;
        std::string error;
        ASSERT_TRUE(server.TryAcquire(lockFile, busy, error)) << error;
        auto form = Open();
        Dialogs.AnswerValue(target);
        Click(form->btnMoveDatabase);
        Click(form->btnOK);
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0], "error: Le serveur de sauvegarde est en cours d'ex\xE9\x63ution : arr\xEAtez-le avant de "
                              "d\xE9placer la base de donn\xE9\x65s.");
        EXPECT_TRUE(form->isVisible()) << "the window stays open for another try";
        EXPECT_EQ(ReadTextFile(Database), "catalog bytes");
        EXPECT_NE(::access(target.c_str(), F_OK), 0);
        // The refusal comes before anything is saved, so the configuration does not point to a
        // target that was never made.
        EXPECT_EQ(ReadTextFile(Config), before);
    }
    ::unlink(lockFile.c_str());
    // Without a server, no lock file appears by asking.
    auto form = Open();
    Dialogs.AnswerValue(target);
    Click(form->btnMoveDatabase);
    Click(form->btnOK);
    // The file was unlinked after the lock was released, so finding it here would mean that the
    // check for a running server had made it.
    EXPECT_NE(::access(lockFile.c_str(), F_OK), 0) << "probing must not create the lock file";
    EXPECT_EQ(ReadTextFile(target), "catalog bytes");
}

TEST_F(DatabaseSettingsFormTest, AnUnreadableConfigurationWarnsAndAnUnwritableOneKeepsTheWindowOpen)
{
    // A folder in the place of the file: it cannot be read, nor replaced.
    ASSERT_EQ(::mkdir(Config.c_str(), 0700), 0);
    // A folder defeats reading and replacing even for root, whom permission bits on a file would
    // not stop.
    auto form = Open();
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], "warning: Impossible de lire les donn\xE9\x65s d'acc\xE8s \xE0 la base.");
    // With nothing read, the window still opens and shows the default state: embedded engine,
    // default credentials and no path.
    EXPECT_TRUE(form->rbDBAccessEmbeddedMode->isChecked());
    EXPECT_TRUE(form->cbUseDefaultDBSettings->isChecked());
    EXPECT_TRUE(form->lbeDbPath->text().isEmpty());
    Click(form->btnOK);
    // The warning from opening is still in the record, so the failed save is the second box.
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[1], "error: Impossible de sauvegarder les param\xE8tres de base de donn\xE9\x65s.");
    EXPECT_TRUE(form->isVisible());
}

} // namespace
