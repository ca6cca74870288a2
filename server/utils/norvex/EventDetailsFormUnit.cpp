/*
 * Fetches the report of one operation from the server into a temporary file, renders it as plain
 * text and shows it in a modal window where it can be copied, saved and searched. Control runs one
 * way: ShowOperationReport downloads and hands the path to ShowReportFile, which renders and opens
 * TEventDetailsForm. The form splits the text into FLines once; the memo is filled from them and
 * saving writes them. Two answers go back to the caller: the return value says whether the window
 * was shown, ShowBackup whether it was left by the button that asks for the backup.
 */
#include "EventDetailsFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTextDocument>
#include <QVBoxLayout>
#include <memory>
#include <sys/stat.h>

#include "ksConsoleFiles.h"
#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksFindDialog.h"
#include "ksQtText.h"
#include "ksReportRenderer.h"
#include "ksSessionGuard.h"
#include "ksStreams.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

namespace {

constexpr char kSaveFilter[] = "Fichiers texte (*.txt);;Tous les fichiers (*.*)";

// The wait cursor from here to Restore or the end of the scope, whichever comes first.
class TWaitCursor {
public:
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { Restore(); }
    void Restore()
    {
        // Qt stacks override cursors, so a second restore would pop one set by other code. The
        // flag lets the destructor run harmlessly after an explicit Restore.
        if (FOn) {
            QApplication::restoreOverrideCursor();
            FOn = false;
        }
    }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;

private:
    bool FOn = true;
};

void ShowBox(QWidget* Parent, TKsMessageKind Kind, const std::string& Text)
{
    KsDialogs().MessageBox(Parent, Kind, TKsMessageButtons::Ok, GetApplicationTitle(), Text);
}

} // namespace

// ShowBackup is written only when the window was really shown; on every false return it keeps the
// caller's value.
bool ShowOperationReport(const TKsConnectionSettings& Settings, int64_t EventID, bool& ShowBackup, int64_t Session,
                         QWidget* Parent)
{
    // Declared outside the try so that the object lasts until the function returns: the request
    // writes to its path and the window is opened from it afterwards.
    std::unique_ptr<TKsConsoleTempFile> report;
    try {
        report = std::make_unique<TKsConsoleTempFile>("NVR");
    } catch (const std::exception&) {
        // No temporary folder to write in: no report, as when the server has none.
        return false;
    }
    // Working copies: the request runs on these, and the failure text below is built from the same
    // settings the request used.
    TKsConnectionSettings settings = Settings;
    int64_t session = Session;
    const TKsRequestOutcome fetched =
        RunSessionRequest(settings, session, [&](const TKsConnectionSettings& Connection, int64_t Current) {
            // Uses the connection and session passed to the lambda, not the outer variables, so
            // the call follows whatever RunSessionRequest supplies.
            return ksbGetReportForOperation(Connection, EventID, report->Path().c_str(), Current);
        });
    if (fetched.Failed()) {
        ShowBox(Parent, TKsMessageKind::Error,
                std::string(kReportNotShownText) + "\r\n" + LoadFailureText(settings, fetched));
        return false;
    }
    return ShowReportFile(report->Path(), ShowBackup, Parent);
}

// A file that cannot be examined gives false with no box; an empty one gives an information box,
// and one that fails to render an error box, both with false.
bool ShowReportFile(const std::string& FileName, bool& ShowBackup, QWidget* Parent)
{
    // Covers the reading and rendering only. Each path that opens a box or the window restores the
    // cursor first, since those wait for the user and would otherwise do so under the wait cursor.
    TWaitCursor cursor;
    struct stat status {};
    if (::stat(FileName.c_str(), &status) != 0) {
        return false;
    }
    if (status.st_size == 0) {
        cursor.Restore();
        ShowBox(Parent, TKsMessageKind::Information, kNoReportDataText);
        return false;
    }
    // Outlives the try because the form is built from it. When rendering throws halfway, the
    // partial text is dropped with it.
    TKsMemoryStream text;
    try {
        TKsFileStream xml(FileName, TKsFileStream::Mode::OpenRead);
        TKsTextReportRenderer renderer(text);
        TKsReportRenderOptions options;
        options.ShowDetailLists = true;
        RenderBackupReport(xml, renderer, options);
    } catch (const std::exception&) {
        // A document that is no report: said in a box rather than ending the program.
        cursor.Restore();
        ShowBox(Parent, TKsMessageKind::Error, kReportNotShownText);
        return false;
    }
    cursor.Restore();
    TEventDetailsForm form(Parent, text.AsString());
    // exec() blocks until the window closes. Only btnShowBackup accepts; Close and Escape both
    // reject, which gives false here.
    ShowBackup = form.exec() == QDialog::Accepted;
    return true;
}

TEventDetailsForm::TEventDetailsForm(QWidget* Parent, const std::string& Report)
    : QDialog(Parent), FLines(SplitTextLines(Report))
{
    setObjectName(QStringLiteral("EventDetailsForm"));
    resize(657, 320);

    MainMenu = new QMenuBar(this);
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    pnTop = new QLabel(QStringLiteral("Rapport de sauvegarde :"), this);
    pnTop->setObjectName(QStringLiteral("pnTop"));
    mmReport = new QPlainTextEdit(this);
    mmReport->setObjectName(QStringLiteral("mmReport"));
    mmReport->setReadOnly(true);
    // Long lines scroll instead of wrapping, which together with the fixed-pitch font keeps text
    // aligned by spaces in its columns.
    mmReport->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmReport->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmReport->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont courier(QStringLiteral("Courier New"));
    // Where Courier New is not installed, the hint makes Qt look for another fixed-pitch font.
    courier.setStyleHint(QFont::Monospace);
    mmReport->setFont(courier);
    std::string shown;
    for (const std::string& line : FLines) {
        if (!shown.empty()) {
            shown += '\n';
        }
        shown += line;
    }
    mmReport->setPlainText(TextToQString(shown));

    pnBottom = new QWidget(this);
    pnBottom->setObjectName(QStringLiteral("pnBottom"));
    btnShowBackup = new QPushButton(QStringLiteral("Voir sauvegarde"), pnBottom);
    btnShowBackup->setObjectName(QStringLiteral("btnShowBackup"));
    btnClose = new QPushButton(QStringLiteral("&Fermer"), pnBottom);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setDefault(true);
    auto* buttons = new QHBoxLayout(pnBottom);
    buttons->addStretch();
    buttons->addWidget(btnShowBackup);
    buttons->addWidget(btnClose);

    auto* layout = new QVBoxLayout(this);
    layout->setMenuBar(MainMenu);
    layout->addWidget(pnTop);
    layout->addWidget(mmReport, 1);
    layout->addWidget(pnBottom);

    // Makes an action owned by the window and added to it, so its shortcut works wherever the
    // focus is inside this window. An empty key sequence, as for saving, means no shortcut.
    auto action = [this](const char* Name, const char* Caption, const QKeySequence& Shortcut) {
        auto* made = new QAction(TextToQString(Caption), this);
        made->setObjectName(QLatin1String(Name));
        made->setShortcut(Shortcut);
        made->setShortcutContext(Qt::WindowShortcut);
        addAction(made);
        return made;
    };
    actEditCopy = action("actEditCopy", "&Copier", QKeySequence(Qt::CTRL | Qt::Key_C));
    actEditSelectAll = action("actEditSelectAll", "&Tout s\xE9lectionner", QKeySequence(Qt::CTRL | Qt::Key_A));
    actFileSaveAs = action("actFileSaveAs", "Enregistrer &sous...", QKeySequence());
    actSearchFind = action("actSearchFind", "&Chercher...", QKeySequence(Qt::CTRL | Qt::Key_F));
    actSearchNext = action("actSearchNext", "&Occurrence suivante", QKeySequence(Qt::Key_F3));
    QMenu* file = MainMenu->addMenu(QStringLiteral("&Fichier"));
    file->addAction(actFileSaveAs);
    QMenu* edit = MainMenu->addMenu(QStringLiteral("&Edition"));
    edit->addAction(actEditCopy);
    edit->addAction(actEditSelectAll);
    QMenu* search = MainMenu->addMenu(QStringLiteral("&Chercher"));
    search->addAction(actSearchFind);
    search->addAction(actSearchNext);

    FindDialog = new TKsFindDialog(this);
    // The memo would copy and select by itself; the window's actions do it.
    mmReport->installEventFilter(this);

    connect(btnShowBackup, &QPushButton::clicked, this, [this] { accept(); });
    connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
    connect(actEditCopy, &QAction::triggered, this, [this] { actEditCopyExecute(); });
    connect(actEditSelectAll, &QAction::triggered, mmReport, &QPlainTextEdit::selectAll);
    connect(actFileSaveAs, &QAction::triggered, this, [this] { actFileSaveAsExecute(); });
    connect(actSearchFind, &QAction::triggered, this, [this] { actSearchFindExecute(); });
    connect(actSearchNext, &QAction::triggered, this, [this] { actSearchNextExecute(); });
    connect(FindDialog, &TKsFindDialog::FindNext, this,
            [this] { FindText(FindDialog->FindText(), FindDialog->MatchCase(), FindDialog->Down()); });
}

std::vector<std::string> TEventDetailsForm::Lines() const
{
    return FLines;
}

void TEventDetailsForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // A spontaneous show comes from the window system, such as a return from the minimised state;
    // the title is set only when the program shows the window.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TEventDetailsForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
}

void TEventDetailsForm::keyPressEvent(QKeyEvent* Event)
{
    if (Event->key() == Qt::Key_Escape) {
        // Goes through the button, so Escape and a click on Close take the same path.
        btnClose->click();
        return;
    }
    QDialog::keyPressEvent(Event);
}

bool TEventDetailsForm::eventFilter(QObject* Watched, QEvent* Event)
{
    // Qt sends ShortcutOverride before it tries shortcuts, and a widget that accepts it gets the
    // key as ordinary input. Returning true keeps the event from the memo, and leaving it ignored
    // lets Ctrl+C and Ctrl+A reach the window's actions.
    if (Watched == mmReport && Event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(Event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            Event->ignore();
            return true;
        }
    }
    return QDialog::eventFilter(Watched, Event);
}

void TEventDetailsForm::btnCloseClick()
{
    reject();
}

void TEventDetailsForm::actEditCopyExecute()
{
    const QString selected = mmReport->textCursor().selectedText();
    // With nothing selected the clipboard keeps its content. Otherwise two selected lines A and B
    // are copied as A, CR LF, B.
    if (!selected.isEmpty()) {
        // The document's paragraph separators are line breaks of the text.
        std::string text = QStringToText(QString(selected).replace(QChar::ParagraphSeparator, QStringLiteral("\r\n")));
        KsDialogs().SetClipboardText(text);
    }
}

void TEventDetailsForm::actFileSaveAsExecute()
{
    std::string path;
    if (KsDialogs().SaveFile(this, GetApplicationTitle(), kSaveFilter, path)) {
        actFileSaveAsAccept(WithTextExtension(path));
    }
}

bool TEventDetailsForm::actFileSaveAsAccept(const std::string& FileName)
{
    std::string error;
    // Writes the whole report whatever is selected in the memo.
    if (!SaveLinesToFile(FileName, FLines, error)) {
        ShowBox(this, TKsMessageKind::Error, error);
        return false;
    }
    return true;
}

void TEventDetailsForm::actSearchFindExecute()
{
    FindDialog->show();
    // The dialog may already be open behind another window, where show() alone would change
    // nothing.
    FindDialog->raise();
    FindDialog->edtFindText->setFocus();
}

void TEventDetailsForm::actSearchNextExecute()
{
    // Before any search there is nothing to repeat, so F3 opens the find dialog instead.
    if (!FSearched) {
        actSearchFindExecute();
        return;
    }
    FindText(FLastSearch.Text, FLastSearch.MatchCase, FLastSearch.Down);
}

bool TEventDetailsForm::FindText(const std::string& Text, bool MatchCase, bool Down)
{
    // Stored before searching, so F3 repeats even a search that failed. When called from
    // actSearchNextExecute, Text refers to FLastSearch.Text itself; the braces build a full copy
    // before the assignment, so Text still reads the same value afterwards.
    FLastSearch = {Text, MatchCase, Down};
    FSearched = true;
    QTextDocument::FindFlags flags;
    if (MatchCase) {
        flags |= QTextDocument::FindCaseSensitively;
    }
    // The flags add up: MatchCase true with Down false searches backward and case-sensitively;
    // with neither condition met, the search runs forward and ignores case.
    if (!Down) {
        flags |= QTextDocument::FindBackward;
    }
    // find() selects what it found and leaves the selection as it was otherwise.
    if (Text.empty() || !mmReport->find(TextToQString(Text), flags)) {
        ShowBox(this, TKsMessageKind::Information, kTextNotFoundText);
        return false;
    }
    return true;
}
