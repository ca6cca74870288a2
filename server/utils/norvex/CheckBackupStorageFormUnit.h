#pragma once
// The storage check of a backup: the server reads every stored file of the backup from its
// storage account and names those it could not open; the dialog lists them and ends with a
// verdict. The request can last minutes, so it runs on a thread of its own
// (TCheckBackupStorageThread) whose reports reach the dialog as blocking hand-overs into the
// GUI thread.
//
// Lifetime: the dialog outlives its thread. Closing it during a check gives the cursor back at
// once but does not stop the check: the verdict still follows, and the dialog is deleted only
// after the thread's last hand-over. The GUI thread never waits for the thread, whose
// hand-overs wait for the GUI thread.

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ksThreads.h"
#include "liblinkgateintf.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class TKsLinkLabel;

// The request the check runs: CheckBackupFiles unless a test gives its own.
using TKsCheckBackupFilesCall =
    std::function<bool(const TKsConnectionSettings& Settings, TKsUnavailableStoredVersionStructs& Items,
                       int64_t Session, int64_t BackupID)>;
// How many files the backup holds stored (CountStoredFiles unless a test gives its own); asked
// only after a check that found nothing unreadable, since a check of a backup that stores
// nothing finds nothing unreadable either.
using TKsCountStoredFilesCall =
    std::function<bool(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID, int64_t& Files)>;

// The verdict of a check that named files: the server found each stored copy missing or not
// as stored (the pane's lines say "illisible ou corrompu" of each), not merely unopened.
inline constexpr char kUnreadableFilesText[] =
    "Un ou plusieurs fichiers de l'archive de sauvegarde sont illisibles ou corrompus : la liste les nomme.\r\n"
    "Ils ne peuvent pas \xEAtre restaur\xE9s tels qu'ils ont \xE9t\xE9 sauvegard\xE9s.";
// The verdict of a check that found nothing unreadable in a backup that stores no file, and
// the log pane's line for it.
inline constexpr char kNothingStoredText[] =
    "Aucun fichier n'est stock\xE9 pour cette sauvegarde.\r\n"
    "Il n'y a rien \xE0 restaurer : lancez d'abord une sauvegarde qui stocke des fichiers.";
inline constexpr char kNothingStoredLine[] =
    "Aucun fichier n'est stock\xE9 pour cette sauvegarde : rien n'a \xE9t\xE9 v\xE9rifi\xE9.";

// The path of an unreadable file as the dialog names it: RootPath, a separator unless it
// already ends with one of either kind (the root's own "\" when it holds that and no "/",
// else the platform's), then RelativeFilePath (the texts as the clients sent them).
std::string JoinBadFilePath(const TKsUnavailableStoredVersionStruct& Item);

// Runs one check. The three events are called as Execute says; the thread itself does not
// touch any window: OnBadFile runs on this thread, OnCheckFailed and OnCheckDone are handed to
// the GUI thread and waited for, OnTerminate is posted to the GUI thread once the body has
// made its last hand-over (its handler may then join the thread without waiting on it).
class TCheckBackupStorageThread final : public TKsBaseThread {
public:
    using TOnBadFile = std::function<void(TCheckBackupStorageThread& Sender, const std::string& FilePath)>;
    using TNotify = std::function<void(TCheckBackupStorageThread& Sender)>;

    TCheckBackupStorageThread(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID,
                              TOnBadFile OnBadFile, TNotify OnCheckFailed, TNotify OnCheckDone,
                              TKsCheckBackupFilesCall Check = CheckBackupFiles,
                              TKsCountStoredFilesCall Count = CountStoredFiles);
    ~TCheckBackupStorageThread() override;

    // The stored files counted after a check that found nothing unreadable; -1 when not
    // counted or unknown. Written by the thread before its OnCheckDone hand-over, read there.
    int64_t StoredFiles() const { return FStoredFiles; }

    std::function<void()> OnTerminate;

    // Runs Call on the GUI thread and waits until it has run.
    static void Synchronize(const std::function<void()>& Call);

protected:
    void Execute() override;

private:
    const int64_t FBackupID;
    const int64_t FSession;
    const TKsConnectionSettings FSettings;
    const TOnBadFile FOnBadFile;
    const TNotify FOnCheckDone;
    const TNotify FOnCheckFailed;
    const TKsCheckBackupFilesCall FCheck;
    const TKsCountStoredFilesCall FCount;
    int64_t FStoredFiles = -1;
};

// Not to be destroyed by hand while a check runs (its thread would wait on the GUI thread
// forever): ShowCheckBackupStorage keeps it alive until the check has ended.
class TCheckBackupStorageForm : public QDialog {
    Q_OBJECT
public:
    TCheckBackupStorageForm(QWidget* Owner, const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID,
                            TKsCheckBackupFilesCall Check = CheckBackupFiles,
                            TKsCountStoredFilesCall Count = CountStoredFiles);
    ~TCheckBackupStorageForm() override;

    // Shows the check of BackupID modally. When it returns during a check, the dialog lives on
    // hidden until the check has ended, then deletes itself.
    static void ShowCheckBackupStorage(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID,
                                       TKsCheckBackupFilesCall Check = CheckBackupFiles,
                                       TKsCountStoredFilesCall Count = CountStoredFiles);

    bool TestRunning() const { return FTestRunning; }
    bool Succeeded() const { return FSucceeded; }
    int32_t ErrorCount() const { return FErrorCount; }
    // The lines of mmCheckStorageMessages, as UTF-8.
    std::string MessagesText() const;

    QLabel* Image;
    TKsLinkLabel* lblCheckStorageLabel;
    QPlainTextEdit* mmCheckStorageMessages;
    QWidget* pnBottom;
    QPushButton* btnStartTest;
    QPushButton* btnClose;

protected:
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void FormShow();
    void FormClose();
    void btnStartTestClick();
    void btnCloseClick();
    void StartTest();
    void AddLine(const std::string& Line);
    // Worker thread.
    void BadFileFound(TCheckBackupStorageThread& Sender, const std::string& FilePath);
    // GUI thread.
    void ShowBadFile();
    void CheckFailed(TCheckBackupStorageThread& Sender);
    void CheckDone(TCheckBackupStorageThread& Sender);
    void TestEnded();
    // GUI thread, after the last hand-over of the thread of that Number: joins it, and deletes
    // the dialog when ShowCheckBackupStorage has already returned.
    void ThreadEnded(uint64_t Number);
    // Joins the thread of the last check; it has made its last hand-over.
    void JoinThread();

    bool FSucceeded = false;
    // Written by the check thread just before its hand-over to ShowBadFile and read only there,
    // while that thread waits.
    std::string FLastBadFile;
    bool FTestRunning = false;
    int64_t FSession = -1;
    TKsConnectionSettings FSettings{};
    int64_t FBackupID = -1;
    int32_t FErrorCount = 0;

    TKsCheckBackupFilesCall FCheck;
    TKsCountStoredFilesCall FCount;
    std::unique_ptr<TCheckBackupStorageThread> FThread;
    uint64_t FThreadNumber = 0;   // of FThread, so that a late notice of an earlier thread is ignored
    bool FWaitCursor = false;     // StartTest pushed the wait cursor and TestEnded has not popped it
    bool FDeleteWhenDone = false; // ShowCheckBackupStorage returned while the thread ran
};
