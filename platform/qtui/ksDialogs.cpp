/*
 * Serves the message boxes, input, file dialogs, open requests and clipboard of the windows, with
 * one implementation over Qt and one that records calls for tests. Callers go through KsDialogs,
 * which returns whatever gCurrent points to; TKsDialogsScope swaps that pointer and restores it.
 * The Qt side checks for the offscreen platform before opening a window and then writes a line to
 * standard error instead. Both sides share DefaultMessageAnswer, so an unattended box gets the
 * same answer in either. The recording side notes each request first and then consults its queue
 * of answers, except for the clipboard, which has its own string.
 */
#include "ksDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>
#include <cstdio>

#include "ksQtText.h"

namespace {

// The Qt implementation is static, so gCurrent has a valid target from the start and after the
// last scope has ended.
TKsQtDialogs gQtDialogs;
TKsDialogs* gCurrent = &gQtDialogs;

bool IsOffscreen()
{
    // On this platform nobody can see or answer a modal window, so exec would block without end.
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

// A message text as Qt breaks lines: CR LF and a lone CR become one line feed.
QString QtMessageText(const std::string& Text)
{
    QString text = TextToQString(Text);
    // The pair must be replaced first. The other order would turn "a\r\nb" into two line feeds and
    // show an empty line.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// "<kind>: <caption>: <text>" on standard error, the text's line breaks as blanks so that a
// request stays one line.
void WriteRequestLine(const char* Kind, const std::string& Caption, const std::string& Text)
{
    QString text = QtMessageText(Text);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The three values are filled in by one arg call, so a "%1" inside the caption or text is kept
    // as written and not taken for a place marker. Only the text has its line breaks replaced, not
    // the caption.
    const QByteArray line =
        QString::fromLatin1("%1: %2: %3\n").arg(QLatin1String(Kind), TextToQString(Caption), text).toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

// "<kind>: <target>" on standard error: an open request not run.
void WriteOpenLine(const char* Kind, const QString& Target)
{
    const QByteArray line = QString::fromLatin1("%1: %2\n").arg(QLatin1String(Kind), Target).toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

// Used to preselect the default button. The return after the switch only serves a value outside
// the enumerators.
QMessageBox::StandardButton QtButton(TKsMessageAnswer Answer)
{
    switch (Answer) {
    case TKsMessageAnswer::Ok:
        return QMessageBox::Ok;
    case TKsMessageAnswer::Cancel:
        return QMessageBox::Cancel;
    case TKsMessageAnswer::Yes:
        return QMessageBox::Yes;
    case TKsMessageAnswer::No:
        return QMessageBox::No;
    }
    return QMessageBox::Ok;
}

} // namespace

// Splits the text into runs between blanks and copies the blanks unchanged, so line feeds survive.
// A run of 40 characters or fewer is copied as it is; in one of 41, "/srv/data/..." gets an
// invisible space after each slash. The result is for display only: a path taken back from it
// would contain these extra characters.
QString BreakableMessageText(const QString& Text)
{
    constexpr qsizetype kLongRun = 40;
    constexpr char16_t kZeroWidthSpace = 0x200B;
    QString shown;
    shown.reserve(Text.size());
    qsizetype runStart = 0;
    // Goes one step past the last character so that a run ending with the text is handled too.
    for (qsizetype i = 0; i <= Text.size(); ++i) {
        if (i < Text.size() && !Text.at(i).isSpace()) {
            continue;
        }
        // Two blanks in a row give an empty run here, which adds nothing.
        const QStringView run = QStringView(Text).mid(runStart, i - runStart);
        if (run.size() <= kLongRun) {
            shown += run;
        } else {
            for (const QChar c : run) {
                shown += c;
                if (c == QLatin1Char('/') || c == QLatin1Char('\\')) {
                    shown += QChar(kZeroWidthSpace);
                }
            }
        }
        // At the extra last step there is no blank to copy, and reading one would be out of range.
        if (i < Text.size()) {
            shown += Text.at(i);
        }
        runStart = i + 1;
    }
    return shown;
}

// The choice serves three places: the offscreen answer, the preselected button of a real box and
// the recording fake without a queued answer. Kind matters only for OK/Cancel: a question gives
// Cancel, a warning gives Ok.
TKsMessageAnswer DefaultMessageAnswer(TKsMessageKind Kind, TKsMessageButtons Buttons)
{
    switch (Buttons) {
    case TKsMessageButtons::Ok:
        return TKsMessageAnswer::Ok;
    case TKsMessageButtons::OkCancel:
        return Kind == TKsMessageKind::Question ? TKsMessageAnswer::Cancel : TKsMessageAnswer::Ok;
    case TKsMessageButtons::YesNo:
        // Whatever the icon: a Yes that nobody chose would carry out what the box asks.
        return TKsMessageAnswer::No;
    }
    return TKsMessageAnswer::Ok;
}

// The names start the offscreen lines on standard error, so a reader of that output depends on
// them. "message" is for a value outside the enumerators.
const char* MessageKindName(TKsMessageKind Kind)
{
    switch (Kind) {
    case TKsMessageKind::Error:
        return "error";
    case TKsMessageKind::Warning:
        return "warning";
    case TKsMessageKind::Information:
        return "information";
    case TKsMessageKind::Question:
        return "question";
    }
    return "message";
}

// ---- TKsQtDialogs ----------------------------------------------------------------------

TKsMessageAnswer TKsQtDialogs::MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                          const std::string& Caption, const std::string& Text)
{
    // Worked out before the platform check because both paths need it.
    const TKsMessageAnswer fallback = DefaultMessageAnswer(Kind, Buttons);
    if (IsOffscreen()) {
        WriteRequestLine(MessageKindName(Kind), Caption, Text);
        return fallback;
    }
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (Kind) {
    case TKsMessageKind::Error:
        icon = QMessageBox::Critical;
        break;
    case TKsMessageKind::Warning:
        icon = QMessageBox::Warning;
        break;
    case TKsMessageKind::Information:
        icon = QMessageBox::Information;
        break;
    case TKsMessageKind::Question:
        icon = QMessageBox::Question;
        break;
    }
    // Ok alone is the starting value; only the two other sets need a case.
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (Buttons == TKsMessageButtons::OkCancel) {
        buttons = QMessageBox::Ok | QMessageBox::Cancel;
    } else if (Buttons == TKsMessageButtons::YesNo) {
        buttons = QMessageBox::Yes | QMessageBox::No;
    }
    QMessageBox box(icon, TextToQString(Caption), BreakableMessageText(QtMessageText(Text)), buttons, Parent);
    // Enter on an untouched box thus gives the same answer as the offscreen platform; for a Yes/No
    // box that is No.
    box.setDefaultButton(QtButton(fallback));
    switch (box.exec()) {
    case QMessageBox::Ok:
        return TKsMessageAnswer::Ok;
    case QMessageBox::Cancel:
        return TKsMessageAnswer::Cancel;
    case QMessageBox::Yes:
        return TKsMessageAnswer::Yes;
    case QMessageBox::No:
        return TKsMessageAnswer::No;
    // The answer after the switch can differ from fallback: an OK/Cancel warning preselects Ok,
    // but dismissing it gives Cancel.
    default:
        break;
    }
    // Closed by its close box: the answer of Escape.
    return Buttons == TKsMessageButtons::YesNo      ? TKsMessageAnswer::No
           : Buttons == TKsMessageButtons::OkCancel ? TKsMessageAnswer::Cancel
                                                    : TKsMessageAnswer::Ok;
}

bool TKsQtDialogs::InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                            std::string& Value)
{
    if (IsOffscreen()) {
        // The starting value is left out of the line, which matters for a masked input.
        WriteRequestLine("input", Caption, Prompt);
        return false;
    }
    // Tells a cancelled box from a confirmed empty text: the latter returns true and empties
    // Value.
    bool ok = false;
    const QString text =
        QInputDialog::getText(Parent, TextToQString(Caption), QtMessageText(Prompt),
                              Masked ? QLineEdit::Password : QLineEdit::Normal, TextToQString(Value), &ok);
    if (!ok) {
        return false;
    }
    Value = QStringToText(text);
    return true;
}

// Caption and filter are converted as texts, but the path goes through decodeName and encodeName,
// the file system's own encoding. Mixing the two would damage names with accented letters where
// the encodings differ.
bool TKsQtDialogs::OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path)
{
    if (IsOffscreen()) {
        WriteRequestLine("open-file", Caption, Path);
        return false;
    }
    const QString chosen = QFileDialog::getOpenFileName(Parent, TextToQString(Caption), QFile::decodeName(Path.c_str()),
                                                        TextToQString(Filter));
    // Qt returns an empty name for a cancelled dialog; Path then keeps its starting value.
    if (chosen.isEmpty()) {
        return false;
    }
    Path = QFile::encodeName(chosen).toStdString();
    return true;
}

bool TKsQtDialogs::SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path)
{
    if (IsOffscreen()) {
        WriteRequestLine("save-file", Caption, Path);
        return false;
    }
    // The file need not exist, and confirming does not create it: the caller only receives a name.
    const QString chosen = QFileDialog::getSaveFileName(Parent, TextToQString(Caption), QFile::decodeName(Path.c_str()),
                                                        TextToQString(Filter));
    if (chosen.isEmpty()) {
        return false;
    }
    Path = QFile::encodeName(chosen).toStdString();
    return true;
}

bool TKsQtDialogs::SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder)
{
    if (IsOffscreen()) {
        WriteRequestLine("folder", Caption, Folder);
        return false;
    }
    // Works like the file dialogs, without a filter, and yields an existing folder.
    const QString chosen =
        QFileDialog::getExistingDirectory(Parent, TextToQString(Caption), QFile::decodeName(Folder.c_str()));
    if (chosen.isEmpty()) {
        return false;
    }
    Folder = QFile::encodeName(chosen).toStdString();
    return true;
}

bool TKsQtDialogs::OpenLocalFolder(const std::string& Folder)
{
    if (IsOffscreen()) {
        WriteOpenLine("open-folder", QFile::decodeName(Folder.c_str()));
        // Reported as done, unlike the dialogs above, which count as cancelled offscreen, so the
        // caller does not show a failure.
        return true;
    }
    // fromLocalFile makes a proper URL of the path, so a "#" or "%" in a folder name is not read
    // as URL syntax. True means that the desktop took the request, not that a window appeared.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(Folder.c_str())));
}

bool TKsQtDialogs::OpenWebAddress(const std::string& Address)
{
    if (IsOffscreen()) {
        WriteOpenLine("open-address", TextToQString(Address));
        return true;
    }
    // The address is parsed as it stands; no scheme is added, so the caller must supply a complete
    // one.
    return QDesktopServices::openUrl(QUrl(TextToQString(Address)));
}

void TKsQtDialogs::SetClipboardText(const std::string& Text)
{
    // There is no offscreen branch for the clipboard: it goes through Qt on every platform and
    // opens no window.
    QGuiApplication::clipboard()->setText(TextToQString(Text));
}

std::string TKsQtDialogs::ClipboardText()
{
    return QStringToText(QGuiApplication::clipboard()->text());
}

// ---- TKsRecordingDialogs ---------------------------------------------------------------

bool TKsRecordingDialogs::TakeAnswer(TKsDialogAnswer& Next)
{
    // An empty queue leaves Next alone and returns false, which tells the caller to use its
    // default. An entry that is taken is gone, so the order of the queue must match the order of
    // the requests.
    if (FAnswers.empty()) {
        return false;
    }
    Next = std::move(FAnswers.front());
    FAnswers.pop_front();
    return true;
}

// Shared end of the input, file and folder requests. The call is recorded before Value changes, so
// its own Value keeps what the caller passed in. An entry with Accepted false is used up and
// leaves Value untouched, just as an empty queue does.
bool TKsRecordingDialogs::AnswerDialog(TKsDialogCall Call, std::string& Value)
{
    FCalls.push_back(std::move(Call));
    TKsDialogAnswer next;
    if (!TakeAnswer(next) || !next.Accepted) {
        return false;
    }
    Value = next.Value;
    return true;
}

TKsMessageAnswer TKsRecordingDialogs::MessageBox(QWidget*, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                                 const std::string& Caption, const std::string& Text)
{
    // The values follow the field order of TKsDialogCall, so a field added in the middle shifts
    // them.
    FCalls.push_back({TKsDialogRequest::MessageBox, Kind, Buttons, false, Caption, Text, {}});
    TKsDialogAnswer next;
    // Only Answer is read. It is not compared with the buttons of the box, so a test can return
    // Yes from a box that has only OK.
    return TakeAnswer(next) ? next.Answer : DefaultMessageAnswer(Kind, Buttons);
}

bool TKsRecordingDialogs::InputBox(QWidget*, const std::string& Caption, const std::string& Prompt, bool Masked,
                                   std::string& Value)
{
    // Value is copied into the call before AnswerDialog may overwrite it.
    TKsDialogCall call{TKsDialogRequest::InputBox};
    call.Masked = Masked;
    call.Caption = Caption;
    call.Text = Prompt;
    call.Value = Value;
    return AnswerDialog(std::move(call), Value);
}

bool TKsRecordingDialogs::OpenFile(QWidget*, const std::string& Caption, const std::string& Filter, std::string& Path)
{
    TKsDialogCall call{TKsDialogRequest::OpenFile};
    call.Caption = Caption;
    // For the file dialogs Text holds the filter, while Value holds the starting path.
    call.Text = Filter;
    call.Value = Path;
    return AnswerDialog(std::move(call), Path);
}

bool TKsRecordingDialogs::SaveFile(QWidget*, const std::string& Caption, const std::string& Filter, std::string& Path)
{
    TKsDialogCall call{TKsDialogRequest::SaveFile};
    call.Caption = Caption;
    call.Text = Filter;
    call.Value = Path;
    return AnswerDialog(std::move(call), Path);
}

bool TKsRecordingDialogs::SelectFolder(QWidget*, const std::string& Caption, std::string& Folder)
{
    // There is no filter, so Text stays empty in the record.
    TKsDialogCall call{TKsDialogRequest::SelectFolder};
    call.Caption = Caption;
    call.Value = Folder;
    return AnswerDialog(std::move(call), Folder);
}

bool TKsRecordingDialogs::OpenLocalFolder(const std::string& Folder)
{
    TKsDialogCall call{TKsDialogRequest::OpenLocalFolder};
    call.Text = Folder;
    FCalls.push_back(std::move(call));
    TKsDialogAnswer next;
    // Only Accepted counts here: an entry with false plays a desktop that refuses, and an empty
    // queue means success.
    return TakeAnswer(next) ? next.Accepted : true;
}

bool TKsRecordingDialogs::OpenWebAddress(const std::string& Address)
{
    TKsDialogCall call{TKsDialogRequest::OpenWebAddress};
    // The address is recorded in Text, as the folder is above; Value stays empty.
    call.Text = Address;
    FCalls.push_back(std::move(call));
    TKsDialogAnswer next;
    return TakeAnswer(next) ? next.Accepted : true;
}

void TKsRecordingDialogs::SetClipboardText(const std::string& Text)
{
    // Recorded like any request, but no queued answer is used. A test that queues one for a
    // clipboard call would see it go to the next dialog instead.
    TKsDialogCall call{TKsDialogRequest::SetClipboardText};
    call.Text = Text;
    FCalls.push_back(std::move(call));
    FClipboard = Text;
}

std::string TKsRecordingDialogs::ClipboardText()
{
    TKsDialogCall call{TKsDialogRequest::ClipboardText};
    // The record shows what the reader received at that moment; it is empty until the first
    // SetClipboardText.
    call.Text = FClipboard;
    FCalls.push_back(std::move(call));
    return FClipboard;
}

// ---- current dialogs ---------------------------------------------------------------------

TKsDialogs& KsDialogs()
{
    // The pointer is read at each call, so code that keeps the reference would miss a scope
    // installed later.
    return *gCurrent;
}

// Dialogs is not owned and must outlive the scope.
TKsDialogsScope::TKsDialogsScope(TKsDialogs& Dialogs) : FPrevious(gCurrent)
{
    gCurrent = &Dialogs;
}

TKsDialogsScope::~TKsDialogsScope()
{
    // Nested scopes must end in reverse order; otherwise gCurrent could be set back to an object
    // that is already gone.
    gCurrent = FPrevious;
}
