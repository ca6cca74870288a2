/*
 * Checks on the server whether the stored files of one backup can be read, and shows the result in
 * a modal dialog. StartTest resets the error count and the success flag, then starts a worker
 * thread, so that the request does not freeze the dialog. Execute reports the unreadable files or
 * a refusal, then the end of the check, through callbacks that reach the widgets by way of
 * Synchronize. CheckDone draws the verdict from the flag, the error count and the thread's file
 * count. The OnTerminate notice comes last and leads to ThreadEnded, which joins the thread and
 * deletes a form closed in the meantime.
 */
#include "CheckBackupStorageFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <filesystem>

#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksGuiThreadCalls.h"
#include "ksLinkLabel.h"
#include "ksQtText.h"
#include "ksText.h"

namespace {

// A name that fills its array leaves no room for a terminating zero: strnlen stops at N, so a
// 4-byte field holding "abcd" gives four characters instead of reading past its end.
template <size_t N>
std::string FixedText(const char (&Field)[N])
{
    return std::string(Field, strnlen(Field, N));
}

} // namespace

// Puts one separator between root and relative path: "C:\Data" and "a.txt" give "C:\Data\a.txt",
// while "C:\" gets no second one. An empty root still gets the platform's separator in front of
// the relative path.
std::string JoinBadFilePath(const TKsUnavailableStoredVersionStruct& Item)
{
    std::string path = FixedText(Item.RootPath);
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) {
        // A root of a client that separates with "\\" (and never "/") keeps its own separator;
        // every other root, a Linux client's, takes the platform's.
        const bool backslashed = path.find('\\') != std::string::npos && path.find('/') == std::string::npos;
        // The cast is needed where the platform's separator is a wide character.
        path += backslashed ? '\\' : static_cast<char>(std::filesystem::path::preferred_separator);
    }
    return path + FixedText(Item.RelativeFilePath);
}

// OnBadFile is called on the worker thread and has to reach the GUI thread by itself; the two
// other callbacks are already called through Synchronize.
TCheckBackupStorageThread::TCheckBackupStorageThread(const TKsConnectionSettings& Settings, int64_t Session,
                                                     int64_t BackupID, TOnBadFile OnBadFile, TNotify OnCheckFailed,
                                                     TNotify OnCheckDone, TKsCheckBackupFilesCall Check,
                                                     TKsCountStoredFilesCall Count)
    : FBackupID(BackupID), FSession(Session), FSettings(Settings), FOnBadFile(std::move(OnBadFile)),
      FOnCheckDone(std::move(OnCheckDone)), FOnCheckFailed(std::move(OnCheckFailed)), FCheck(std::move(Check)),
      FCount(std::move(Count))
{
}

TCheckBackupStorageThread::~TCheckBackupStorageThread()
{
    // Execute uses the members of this class, so the thread has to end here, before they are
    // destroyed; the base destructor would come too late.
    StopAndJoin();
}

void TCheckBackupStorageThread::Synchronize(const std::function<void()>& Call)
{
    RunOnGuiThread(Call);
}

void TCheckBackupStorageThread::Execute()
{
    try {
        TKsUnavailableStoredVersionStructs items;
        if (!FCheck(FSettings, items, FSession, FBackupID)) {
            if (FOnCheckFailed) {
                Synchronize([this] { FOnCheckFailed(*this); });
            }
        } else {
            if (FOnBadFile) {
                for (const TKsUnavailableStoredVersionStruct& item : items) {
                    FOnBadFile(*this, JoinBadFilePath(item));
                }
            }
            int64_t files = 0;
            // The count is asked for only when no file was reported, the one case where CheckDone
            // looks at it. It goes through a local so that a failed count leaves FStoredFiles as
            // it was, and is not taken for an empty storage.
            if (items.empty() && FCount && FCount(FSettings, FSession, FBackupID, files)) {
                FStoredFiles = files;
            }
        }
    } catch (...) {
        // The verdict below then rests on what was reported before the error.
    }
    // Called after a refused check too, because the form gives the buttons and the cursor back
    // from there.
    if (FOnCheckDone) {
        Synchronize([this] { FOnCheckDone(*this); });
    }
    // Posted and not synchronized: the notice makes the GUI thread join this one, and waiting here
    // for it to be handled would lock both.
    if (OnTerminate) {
        // By copy: the thread object may be gone when the notice is handled.
        PostToGuiThread(nullptr, OnTerminate);
    }
}

// The buttons take pnBottom as parent in the initializer list, so the class must declare pnBottom
// ahead of them.
TCheckBackupStorageForm::TCheckBackupStorageForm(QWidget* Owner, const TKsConnectionSettings& Settings, int64_t Session,
                                                 int64_t BackupID, TKsCheckBackupFilesCall Check,
                                                 TKsCountStoredFilesCall Count)
    : QDialog(Owner), Image(new QLabel(this)), lblCheckStorageLabel(new TKsLinkLabel(this)),
      mmCheckStorageMessages(new QPlainTextEdit(this)), pnBottom(new QWidget(this)),
      btnStartTest(new QPushButton(QStringLiteral("&Commencer le test"), pnBottom)),
      btnClose(new QPushButton(QStringLiteral("&Fermer"), pnBottom)), FSession(Session), FSettings(Settings),
      FBackupID(BackupID), FCheck(std::move(Check)), FCount(std::move(Count))
{
    setObjectName(QStringLiteral("CheckBackupStorageForm"));
    Image->setObjectName(QStringLiteral("Image"));
    lblCheckStorageLabel->setObjectName(QStringLiteral("lblCheckStorageLabel"));
    mmCheckStorageMessages->setObjectName(QStringLiteral("mmCheckStorageMessages"));
    pnBottom->setObjectName(QStringLiteral("pnBottom"));
    btnStartTest->setObjectName(QStringLiteral("btnStartTest"));
    btnClose->setObjectName(QStringLiteral("btnClose"));

    Image->setFixedSize(49, 49);
    Image->setPixmap(ConsolePicture("tree-backup.png").scaled(49, 49, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // A hex escape takes in every hex digit that follows, so a letter from a to f after an
    // accented one is itself escaped: "\xE9\x64" and not "\xE9d".
    lblCheckStorageLabel->SetCaption(
        "<b>Ce dialogue vous permet de tester si les fichiers sauvegard\xE9s sont accessibles et pr\xEAt \xE0 "
        "\xEAtre restaur\xE9s.</b><br><br>Cliquez sur \"Commencer le test\" pour d\xE9marrer la proc\xE9\x64ure. "
        "Celle-ci peut durer plusieurs minutes.");
    lblCheckStorageLabel->setWordWrap(true);
    mmCheckStorageMessages->setReadOnly(true);
    mmCheckStorageMessages->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmCheckStorageMessages->setBackgroundRole(QPalette::Button);
    btnStartTest->setDefault(true);

    auto* top = new QHBoxLayout;
    top->addWidget(Image, 0, Qt::AlignTop);
    top->addWidget(lblCheckStorageLabel, 1);
    auto* buttons = new QHBoxLayout(pnBottom);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    buttons->addWidget(btnStartTest);
    buttons->addWidget(btnClose);
    auto* whole = new QVBoxLayout(this);
    whole->addLayout(top);
    whole->addWidget(mmCheckStorageMessages, 1);
    whole->addWidget(pnBottom);
    resize(413, 291);

    connect(btnStartTest, &QPushButton::clicked, this, [this] { btnStartTestClick(); });
    connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
}

TCheckBackupStorageForm::~TCheckBackupStorageForm()
{
    // Override cursors are stacked for the whole application: one left behind would outlive the
    // dialog.
    if (FWaitCursor) {
        QApplication::restoreOverrideCursor();
    }
}

// The form is on the heap because it may outlive this call when it is closed during a check.
// ThreadEnded runs on the GUI thread as well, so it cannot slip in between the test of FThread and
// the setting of FDeleteWhenDone.
void TCheckBackupStorageForm::ShowCheckBackupStorage(const TKsConnectionSettings& Settings, int64_t Session,
                                                     int64_t BackupID, TKsCheckBackupFilesCall Check,
                                                     TKsCountStoredFilesCall Count)
{
    auto* form = new TCheckBackupStorageForm(nullptr, Settings, Session, BackupID, std::move(Check), std::move(Count));
    form->exec();
    form->close();
    if (form->FThread) {
        // The thread still reports to the dialog: ThreadEnded deletes it after the last report.
        form->FDeleteWhenDone = true;
    } else {
        delete form;
    }
}

std::string TCheckBackupStorageForm::MessagesText() const
{
    return QStringToText(mmCheckStorageMessages->toPlainText());
}

void TCheckBackupStorageForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    FormShow();
}

void TCheckBackupStorageForm::keyPressEvent(QKeyEvent* Event)
{
    if (Event->key() == Qt::Key_Escape) {
        // Even while btnClose is disabled: closing gives the cursor back during a check.
        btnCloseClick();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TCheckBackupStorageForm::closeEvent(QCloseEvent* Event)
{
    FormClose();
    QDialog::closeEvent(Event);
}

void TCheckBackupStorageForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
}

// Closing during a check does not stop the thread; it only gives back the buttons and the cursor.
void TCheckBackupStorageForm::FormClose()
{
    if (FTestRunning) {
        TestEnded();
    }
}

void TCheckBackupStorageForm::btnStartTestClick()
{
    StartTest();
}

void TCheckBackupStorageForm::btnCloseClick()
{
    close();
}

void TCheckBackupStorageForm::AddLine(const std::string& Line)
{
    mmCheckStorageMessages->appendPlainText(TextToQString(Line));
}

void TCheckBackupStorageForm::StartTest()
{
    // The thread of an earlier check has made its last hand-over when the buttons came back.
    JoinThread();
    FTestRunning = true;
    FErrorCount = 0;
    FSucceeded = true;
    // One override at most is pushed, to match the single restore in TestEnded.
    if (!FWaitCursor) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        FWaitCursor = true;
    }
    mmCheckStorageMessages->clear();
    btnClose->setEnabled(false);
    btnStartTest->setEnabled(false);
    AddLine("Le test est en cours. Merci de patienter...");

    FThread = std::make_unique<TCheckBackupStorageThread>(
        FSettings, FSession, FBackupID,
        [this](TCheckBackupStorageThread& Sender, const std::string& FilePath) { BadFileFound(Sender, FilePath); },
        [this](TCheckBackupStorageThread& Sender) { CheckFailed(Sender); },
        [this](TCheckBackupStorageThread& Sender) { CheckDone(Sender); }, FCheck, FCount);
    // The buttons come back before the thread's last notice is handled, so a second check may
    // start in between. Notice 1 then finds FThreadNumber at 2 and is ignored; otherwise it would
    // block the GUI thread until check 2 ended.
    const uint64_t number = ++FThreadNumber;
    // Set before Start, since Execute reads it on the other thread. The QPointer covers a form
    // deleted before the posted notice is handled.
    FThread->OnTerminate = [self = QPointer<TCheckBackupStorageForm>(this), number] {
        if (self) {
            self->ThreadEnded(number);
        }
    };
    FThread->Start();
}

// Runs on the worker thread, so it touches no widget. FLastBadFile holds a single path:
// ShowBadFile must have read it before the next one is stored.
void TCheckBackupStorageForm::BadFileFound(TCheckBackupStorageThread&, const std::string& FilePath)
{
    FLastBadFile = FilePath;
    TCheckBackupStorageThread::Synchronize([this] { ShowBadFile(); });
}

void TCheckBackupStorageForm::ShowBadFile()
{
    ++FErrorCount;
    AddLine(FormatShown("ERREUR: le flux correspondant au fichier \"%s\" est illisible ou corrompu.", FLastBadFile));
}

// Only notes the refusal; CheckDone, which follows, shows the box.
void TCheckBackupStorageForm::CheckFailed(TCheckBackupStorageThread&)
{
    FSucceeded = false;
}

// The refusal is tested first, because a refused check also leaves the error count at 0. TestEnded
// comes after the box, so no new check can be started while the box is open.
void TCheckBackupStorageForm::CheckDone(TCheckBackupStorageThread& Sender)
{
    if (!FSucceeded) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "Le test n'a pu \xEAtre lanc\xE9 sur le serveur.\r\n"
                               "V\xE9rifiez que le p\xE9riph\xE9rique contenant la sauvegarde est pr\xEAt, puis "
                               "recommencez.");
    } else if (FErrorCount > 0) {
        KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::Ok, GetApplicationTitle(),
                               kUnreadableFilesText);
    } else if (Sender.StoredFiles() == 0) {
        // Nothing unreadable because nothing is stored: no restore would give anything back.
        // The pane keeps it too, beside its other lines, once the box is gone.
        AddLine(kNothingStoredLine);
        KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::Ok, GetApplicationTitle(),
                               kNothingStoredText);
    } else {
        KsDialogs().MessageBox(this, TKsMessageKind::Information, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "Aucun fichier n'est corrompu dans l'archive de stockage.\r\n"
                               "La sauvegarde est pr\xEAte \xE0 \xEAtre restaur\xE9\x65.");
    }
    AddLine("Le test est termin\xE9.");
    TestEnded();
}

// Runs twice when the dialog is closed during a check, from FormClose and then from CheckDone.
// FWaitCursor keeps the second run from removing a cursor set by someone else.
void TCheckBackupStorageForm::TestEnded()
{
    btnClose->setEnabled(true);
    btnStartTest->setEnabled(true);
    if (FWaitCursor) {
        QApplication::restoreOverrideCursor();
        FWaitCursor = false;
    }
    FTestRunning = false;
}

// Blocks the GUI thread, so it may be called only once the worker has no hand-over left to make;
// otherwise each would wait for the other.
void TCheckBackupStorageForm::JoinThread()
{
    if (FThread) {
        FThread->WaitFor();
        FThread.reset();
    }
}

void TCheckBackupStorageForm::ThreadEnded(uint64_t Number)
{
    if (Number != FThreadNumber || !FThread) {
        return;
    }
    JoinThread();
    if (FDeleteWhenDone) {
        // Deferred, because the form is still running its own method here.
        deleteLater();
    }
}
