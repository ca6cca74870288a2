// The console's history, report and logs pages against a real server: operations of two
// users made by real uploads (each leaves its report on the server) and an operation of
// another day written into the catalog before the server starts, without a report; the logs
// as the server keeps them in its home.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EventDetailsFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "ksCacheEngine.h"
#include "ksCatalogSeed.h"
#include "ksClock.h"
#include "ksClockFormat.h"
#include "ksConnection.h"
#include "ksConsoleFiles.h"
#include "ksConsoleUtils.h"
#include "ksDbBackupExecs.h"
#include "ksDialogs.h"
#include "ksFbClient.h"
#include "ksHistorySheet.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksPolling.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksServerLogsSheet.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

namespace {

constexpr char kAdminPassword[] = "admin pw";

std::string ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TKsOpenSessionSettings Login(const std::string& Name, const std::string& Password)
{
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, Name.c_str(), Password.c_str(), -1, 0);
    return login;
}

TKsVaultrunConfig Verbose()
{
    // Every line goes to the main log.
    TKsVaultrunConfig config;
    config.LogLevel = 4;
    return config;
}

class NorvexHistoryE2E : public TKsQtTest {
protected:
    NorvexHistoryE2E() : Server(Verbose()), Scope(Dialogs) {}

    void SetUp() override
    {
        // The rows of another day go into the catalog while the server is stopped.
        ASSERT_TRUE(Server.Ready());
        ASSERT_GE(Server.Stop(), 0);
        ASSERT_NO_FATAL_FAILURE(SeedCatalog());
        ASSERT_TRUE(Server.Start());

        CopyToCharArray(Settings.Host, "127.0.0.1");
        Settings.Port = Server.Port();
        ASSERT_TRUE(IsSuccess(ksbOpenSession(&Settings, Login("admin@corp", kAdminPassword), &Session)));
        ASSERT_NO_FATAL_FAILURE(Upload("anne", "Documents"));
        ASSERT_NO_FATAL_FAILURE(Upload("bruno", "Photos"));
        std::ofstream(Server.File("log/sysfailures.log"));
    }

    void SeedCatalog()
    {
        TKsCacheEngine cache;
        TKsDBSettings settings;
        settings.FilePath = Server.CatalogPath();
        TKsServerDbDriver db(cache, EmbeddedClientLibrary(), -1, settings);
        ASSERT_TRUE(db.ConnectAndStart()) << db.LastError();
        std::filesystem::create_directories(Server.File("storage"));
        const TKsSeededGroup corp = KsSeedCorpGroup(db, Server.File("storage"));
        GroupID = corp.GroupID;
        KsSeedUser(db, "admin", Login("admin@corp", kAdminPassword).PassHash, corp.GroupID, 0x3F);
        const int64_t carla = KsSeedUser(db, "carla", Login("carla@corp", "x").PassHash, corp.GroupID, 0x1F);
        TKsBackupStruct backup{};
        CopyToCharArray(backup.Name, "Archives");
        const int64_t archives = db.AddBackup(backup, carla);
        const TDateTime start = std::floor(Now()) - 3 + 10.0 / 24;
        TKsDbBackupExecs execs(db);
        execs.AddBackupExecWithoutReport("Archives", 0, 0, 0, 1, 2, start + 5.0 / 1440, start, 0, archives, carla);
        db.CommitAndRestart();
        db.EndTransactionAndDisconnect(0);
    }

    // A user of corp who backs up three files as a client would: an operation and its report.
    void Upload(const std::string& Name, const std::string& Backup)
    {
        TKsUserStruct user{};
        user.UserID = -1;
        CopyToCharArray(user.UserName, Name);
        CopyToCharArray(user.PasswordHash, Login(Name + "@corp", Name).PassHash);
        CopyToCharArray(user.GroupDomain, "corp");
        user.GroupID = GroupID;
        user.Rights = 0x1F;
        int64_t id = -1;
        ASSERT_TRUE(IsSuccess(ksbUpdateUser(Settings, &user, &id, Session))) << Name;
        int64_t session = -1;
        ASSERT_TRUE(IsSuccess(ksbOpenSession(&Settings, Login(Name + "@corp", Name), &session))) << Name;
        {
            TKsLoopbackUpload upload(Server.Port(), session);
            TKsUploadClient& client = upload.Client();
            const int64_t backup = client.CreateBackup(Backup);
            client.UploadSmallFiles(backup, client.AddRoot(backup, "/home/" + Name), 3);
        }
        ksbCloseSession(Settings, session);
        ksbGracefullyDisconnectSockets(Settings, session);
    }

    // The report of an operation as the server gives it, once it is there.
    bool ReportStored(int64_t ActionID)
    {
        const std::string file = Folder.File("report-" + std::to_string(ActionID));
        return WaitUntil(
            [&] {
                return IsSuccess(ksbGetReportForOperation(Settings, ActionID, file.c_str(), Session)) &&
                       std::filesystem::file_size(file) > 0;
            },
            std::chrono::seconds(30));
    }

    const THistoryNode* FindOperation(TAppMainForm& Form, const std::string& Backup)
    {
        auto& model = Form.tsLogSheet->Model();
        for (int day = 0; day < model.TopLevelCount(); ++day) {
            for (const auto& node : model.TopLevel(day)->Children) {
                if (HistoryNodeText(node->Data, 6) == Backup) {
                    return &node->Data;
                }
            }
        }
        return nullptr;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsTempFolder Folder;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    int64_t GroupID = -1;
};

TEST_F(NorvexHistoryE2E, HistoryByDayAndTheReportsOfItsOperations)
{
    TAppMainForm form;
    form.SetSession(Settings, TKsUserSettings{}, Session);
    form.resize(1200, 700);
    form.show();
    THistorySheet& sheet = *form.tsLogSheet;
    ASSERT_TRUE(form.Server.HistoryLoaded);
    ASSERT_EQ(form.Server.History.size(), 3u);

    sheet.rbOnlyFailure->click();
    sheet.cmbFilter->setCurrentIndex(kHistoryAllTime);
    auto& model = sheet.Model();
    ASSERT_EQ(model.TopLevelCount(), 2);
    EXPECT_EQ(HistoryNodeText(model.TopLevel(0)->Data, 0), FormatFrenchDateTime("dddd dd mmmm yyyy: ", Now()));
    EXPECT_EQ(HistoryNodeText(model.TopLevel(1)->Data, 0),
              FormatFrenchDateTime("dddd dd mmmm yyyy: ", std::floor(Now()) - 3));
    // Newest first: bruno's upload came after anne's.
    std::vector<std::string> today;
    for (const auto& node : model.TopLevel(0)->Children) {
        today.push_back(HistoryNodeText(node->Data, 4) + " " + HistoryNodeText(node->Data, 6));
    }
    EXPECT_EQ(today, (std::vector<std::string>{"bruno@corp Photos", "anne@corp Documents"}));
    ASSERT_EQ(model.TopLevel(1)->Children.size(), 1u);
    const THistoryNode& archives = model.TopLevel(1)->Children.front()->Data;
    EXPECT_EQ(HistoryNodeText(archives, 4), "carla@corp");
    EXPECT_EQ(HistoryNodeText(archives, 2), "5 minute(s).");
    EXPECT_EQ(HistoryNodeText(archives, 8), "2");

    // A double click on anne's operation: its report, then "Voir sauvegarde" opens her backup.
    const THistoryNode* documents = FindOperation(form, "Documents");
    ASSERT_NE(documents, nullptr);
    const int64_t documentsBackup = documents->Event->BackupID;
    const int64_t anne = documents->Event->UserID;
    ASSERT_TRUE(ReportStored(documents->Event->ActionID));
    form.pcMain->setCurrentWidget(&sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    int64_t shownBackup = -1, shownUser = -1;
    form.OnShowBackup = [&](int64_t BackupID, int64_t UserID) {
        shownBackup = BackupID;
        shownUser = UserID;
        return true;
    };
    std::vector<std::string> shown;
    AnswerNextModal([&](QWidget& Window) {
        auto& details = dynamic_cast<TEventDetailsForm&>(Window);
        shown = details.Lines();
        QTest::mouseClick(details.btnShowBackup, Qt::LeftButton);
    });
    const int reloads = form.ReloadCount();
    const QRect cell = sheet.HistoryTree->visualRect(model.IndexOf(model.TopLevel(0)->Children.back().get(), 0));
    // A person's double click: the first press selects, the second is the double click.
    QTest::mouseClick(sheet.HistoryTree->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(sheet.HistoryTree->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "Rapport de sauvegarde pour \"Documents\"");
    EXPECT_EQ(shownBackup, documentsBackup);
    EXPECT_EQ(shownUser, anne);
    EXPECT_EQ(form.ReloadCount(), reloads + 1);

    // "&Fermer": no backup; save as writes exactly the shown text.
    shownBackup = -1;
    Dialogs.AnswerValue(Folder.File("rapport.txt"));
    std::string saved;
    AnswerNextModal([&](QWidget& Window) {
        auto& details = dynamic_cast<TEventDetailsForm&>(Window);
        shown = details.Lines();
        details.actFileSaveAs->trigger();
        QTest::mouseClick(details.btnClose, Qt::LeftButton);
    });
    documents = FindOperation(form, "Documents");
    ASSERT_NE(documents, nullptr);
    sheet.ShowOperation(*documents);
    EXPECT_EQ(shownBackup, -1);
    std::string expected;
    for (const std::string& line : shown) {
        expected += line + "\r\n";
    }
    EXPECT_EQ(ReadFile(Folder.File("rapport.txt")), expected);

    // Stored without a report: the server answers an empty one.
    const size_t boxes = Dialogs.Calls().size();
    sheet.ShowOperation(*FindOperation(form, "Archives"));
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Information);
    EXPECT_EQ(Dialogs.Calls().back().Text, kNoReportDataText);

    // An operation the server does not know: the box says the report is not shown, and why.
    bool showBackup = false;
    EXPECT_FALSE(ShowOperationReport(Settings, 987654321, showBackup, Session));
    EXPECT_FALSE(showBackup);
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 2);
    EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls().back().Text.rfind(std::string(kReportNotShownText) +
                                                    "\r\nLe serveur de sauvegarde a refus\xE9 le chargement (code 566)",
                                                0),
              0u)
        << Dialogs.Calls().back().Text;
}

TEST_F(NorvexHistoryE2E, LogsReadSavedAndCleared)
{
    // A failure record as the server writes it, and a start log of two lines.
    std::ofstream(Server.File("log/sysfailures.log"), std::ios::binary)
        << FormatSystemFailure("Disk full", "#0 f (a.cpp:1)\n#1 g (b.cpp:2)\n") << "\r\n";
    std::ofstream(Server.File("log/startlog.log"), std::ios::binary) << "D\xE9marrage 1\r\nD\xE9marrage 2\r\n";

    TAppMainForm form;
    form.SetSession(Settings, TKsUserSettings{}, Session);
    form.show();
    TServerLogsSheet& sheet = *form.tsServerLogs;
    ASSERT_EQ(sheet.Model().TopLevelCount(), 1);
    const TServerLogNode failure = sheet.Model().TopLevel(0)->Data;
    EXPECT_EQ(failure.Text.substr(failure.Text.find("] ")), "] Disk full");
    EXPECT_EQ(failure.StackTrace, "#0 f (a.cpp:1)\r\n#1 g (b.cpp:2)\r\n");
    EXPECT_FALSE(sheet.MemoStackTrace->isHidden());

    // The main log: the server's own lines, saved without asterisk lines.
    const std::string mainLog = Server.File("log/kslog.log");
    sheet.cmbSelectLog->setCurrentIndex(kRunLog);
    EXPECT_TRUE(sheet.MemoStackTrace->isHidden());
    const std::vector<TServerLogNode> lines = sheet.Nodes();
    const std::string onDisk = ReadFile(mainLog);
    ASSERT_GT(lines.size(), 1u);
    std::string shown;
    for (const TServerLogNode& line : lines) {
        EXPECT_TRUE(line.StackTrace.empty());
        shown += line.Text + "\r\n";
    }
    // The server goes on logging after it sent the file: what was shown begins the file.
    std::string diskAsCrLf;
    for (const std::string& line : SplitTextLines(onDisk)) {
        diskAsCrLf += line + "\r\n";
    }
    EXPECT_EQ(diskAsCrLf.compare(0, shown.size(), shown), 0);
    Dialogs.AnswerValue(Folder.File("kslog.txt"));
    QTest::mouseClick(sheet.btnSaveLog, Qt::LeftButton);
    EXPECT_EQ(ReadFile(Folder.File("kslog.txt")), shown);

    // No sends nothing; Yes deletes the file, and the view reads what the server wrote since.
    const std::string firstLine = lines.front().Text;
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    QTest::mouseClick(sheet.btnClearLog, Qt::LeftButton);
    EXPECT_EQ(SplitTextLines(ReadFile(mainLog)).front(), firstLine);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    const size_t boxes = Dialogs.Calls().size();
    QTest::mouseClick(sheet.btnClearLog, Qt::LeftButton);
    EXPECT_EQ(Dialogs.Calls().size(), boxes + 1);
    const std::vector<std::string> after = SplitTextLines(ReadFile(mainLog));
    EXPECT_TRUE(after.empty() || after.front() != firstLine);
    EXPECT_LT(sheet.Model().TopLevelCount(), static_cast<int>(lines.size()));

    // The start log: read, then cleared; the server has no file for it any more, which is an
    // empty log, not a failure.
    sheet.cmbSelectLog->setCurrentIndex(kStartLog);
    ASSERT_EQ(sheet.Model().TopLevelCount(), 2);
    EXPECT_EQ(sheet.Model().TopLevel(1)->Data.Text, "D\xE9marrage 2");
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    const size_t before = Dialogs.Calls().size();
    QTest::mouseClick(sheet.btnClearLog, Qt::LeftButton);
    EXPECT_FALSE(std::filesystem::exists(Server.File("log/startlog.log")));
    ASSERT_EQ(Dialogs.Calls().size(), before + 1) << "the question alone";
    EXPECT_EQ(sheet.Model().TopLevelCount(), 0);

    // A healthy server has no failure log: the page shows it empty, with no box.
    sheet.cmbSelectLog->setCurrentIndex(kFailureLog);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    QTest::mouseClick(sheet.btnClearLog, Qt::LeftButton);
    ASSERT_FALSE(std::filesystem::exists(Server.File("log/sysfailures.log")));
    sheet.btnRefreshLog->click();
    EXPECT_EQ(Dialogs.Calls().size(), before + 2) << "the question alone";
    EXPECT_EQ(sheet.Model().TopLevelCount(), 0);
}

// A refusal reads as one: the server's line names its level, which the page shows as its sign,
// and the user of the session it refused (with the address); a refused login names the name
// tried. Lines of other levels show their own sign.
TEST_F(NorvexHistoryE2E, ARefusalShowsWithItsLevelAndTheUser)
{
    // A user without the administrator right asks for what only one may do.
    int64_t anne = -1;
    ASSERT_TRUE(IsSuccess(ksbOpenSession(&Settings, Login("anne@corp", "anne"), &anne)));
    TKsUserStruct user{};
    user.UserID = -1;
    CopyToCharArray(user.UserName, "mallory");
    CopyToCharArray(user.PasswordHash, Login("mallory@corp", "m").PassHash);
    CopyToCharArray(user.GroupDomain, "corp");
    user.GroupID = GroupID;
    user.Rights = 0x3F;
    int64_t made = -1;
    EXPECT_FALSE(IsSuccess(ksbUpdateUser(Settings, &user, &made, anne)));
    ksbCloseSession(Settings, anne);
    ksbGracefullyDisconnectSockets(Settings, anne);
    int64_t refused = -1;
    EXPECT_FALSE(IsSuccess(ksbOpenSession(&Settings, Login("anne@corp", "not her password"), &refused)));

    TAppMainForm form;
    form.SetSession(Settings, TKsUserSettings{}, Session);
    form.resize(1200, 700);
    form.show();
    TServerLogsSheet& sheet = *form.tsServerLogs;
    sheet.cmbSelectLog->setCurrentIndex(kRunLog);
    ASSERT_FALSE(sheet.MemoStackTrace->isVisible());

    auto& model = sheet.Model();
    int refusal = -1;
    int refusedLogin = -1;
    int information = -1;
    std::string shown;
    for (int row = 0; row < model.TopLevelCount(); ++row) {
        const std::string& text = model.TopLevel(row)->Data.Text;
        shown += text + "\n";
        if (text.find("\"UpdateUser\" received: Admin rights are needed") != std::string::npos) {
            refusal = row;
        } else if (text.find("Login refused for user anne@corp") != std::string::npos) {
            refusedLogin = row;
        } else if (information < 0 && model.TopLevel(row)->Data.Level == kLogInformation) {
            information = row;
        }
    }
    ASSERT_GE(refusal, 0) << "the refusal is in the log:\n" << shown;
    ASSERT_GE(refusedLogin, 0) << "the refused login is in the log:\n" << shown;
    ASSERT_GE(information, 0);
    const std::string& line = model.TopLevel(refusal)->Data.Text;
    EXPECT_NE(line.find("] WARNING: <anne@corp:"), std::string::npos) << line;
    EXPECT_NE(line.find(", 127.0.0.1> "), std::string::npos) << line;
    EXPECT_NE(model.TopLevel(refusedLogin)->Data.Text.find("] WARNING: <127.0.0.1> "), std::string::npos)
        << model.TopLevel(refusedLogin)->Data.Text;

    // Each line with the sign of its level, as the list draws it.
    const auto sign = [&](int Row) {
        return model.data(model.IndexOf(model.TopLevel(Row)), Qt::DecorationRole)
            .value<QIcon>()
            .pixmap(16, 16)
            .toImage();
    };
    const QImage warning = QIcon(ConsolePicture("alert-warning.png")).pixmap(16, 16).toImage();
    ASSERT_FALSE(warning.isNull());
    for (const int row : {refusal, refusedLogin}) {
        EXPECT_EQ(model.TopLevel(row)->Data.Level, kLogWarning);
        EXPECT_TRUE(sign(row) == warning) << row;
    }
    EXPECT_FALSE(sign(information).isNull());
    EXPECT_FALSE(sign(information) == warning);
}

} // namespace
