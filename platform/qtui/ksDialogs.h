#pragma once
// Every request of the graphical programs that opens a modal window of the desktop or hands
// something to the desktop: message boxes, the input box, the file and folder dialogs,
// opening a local folder or a web address, and the clipboard's text. Windows reach them
// through KsDialogs(), which is the Qt implementation unless a test installs the recording
// fake with TKsDialogsScope.
//
// Texts are Latin-1 bytes; paths are the file system's own bytes (what open() takes).
// Everything here is for the GUI thread only.

#include <deque>
#include <string>
#include <vector>

class QString;
class QWidget;

// The dynamic property (set to true) of a window that only shows that work is under way, such
// as a wait window: nobody answers it, it goes by itself when the work ends.
inline constexpr char kKsWaitWindowProperty[] = "ksWaitWindow";

enum class TKsMessageKind { Error, Warning, Information, Question };
enum class TKsMessageButtons { Ok, OkCancel, YesNo };
enum class TKsMessageAnswer { Ok, Cancel, Yes, No };

// The answer a box takes when nobody chooses: No for every Yes/No box, Cancel for an
// OK/Cancel question, OK otherwise.
TKsMessageAnswer DefaultMessageAnswer(TKsMessageKind Kind, TKsMessageButtons Buttons);

// "error", "warning", "information", "question".
const char* MessageKindName(TKsMessageKind Kind);
// Text as a message box shows it: a run without blanks longer than a line (a folder, a path)
// gets a break opportunity (a zero-width space) after each of its slashes and backslashes, so
// that the box wraps it between folders, neither cutting it nor growing wider than the screen.
QString BreakableMessageText(const QString& Text);

class TKsDialogs {
public:
    virtual ~TKsDialogs() = default;

    // A message box with Caption and Text (CR LF breaks lines) and the buttons asked for.
    virtual TKsMessageAnswer MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                        const std::string& Caption, const std::string& Text) = 0;
    // The input box: Value is shown first and receives the text when the user confirms (true);
    // Masked shows dots instead of the characters. Value is untouched on Cancel (false).
    virtual bool InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                          std::string& Value) = 0;
    // File and folder dialogs: Path (or Folder) is the starting point and receives the choice
    // when the user confirms (true). Filter is Qt's form: "Fichiers texte (*.txt);;Tous (*)".
    virtual bool OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter,
                          std::string& Path) = 0;
    virtual bool SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter,
                          std::string& Path) = 0;
    virtual bool SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder) = 0;
    // Hands a local folder, or a web address, to the desktop; false when it refused.
    virtual bool OpenLocalFolder(const std::string& Folder) = 0;
    virtual bool OpenWebAddress(const std::string& Address) = 0;
    virtual void SetClipboardText(const std::string& Text) = 0;
    virtual std::string ClipboardText() = 0;
};

// The requests as the desktop serves them. Under the offscreen platform nothing blocks and
// nothing leaves the process: each box or dialog is written as one line
// "<kind>: <caption>: <text>" on standard error and takes its default answer (a dialog is
// cancelled), and an open request is written there as "open-folder: <folder>" or
// "open-address: <address>" instead of run.
class TKsQtDialogs final : public TKsDialogs {
public:
    TKsMessageAnswer MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                const std::string& Caption, const std::string& Text) override;
    bool InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                  std::string& Value) override;
    bool OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override;
    bool SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override;
    bool SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder) override;
    bool OpenLocalFolder(const std::string& Folder) override;
    bool OpenWebAddress(const std::string& Address) override;
    void SetClipboardText(const std::string& Text) override;
    std::string ClipboardText() override;
};

// One request as the recording fake saw it.
enum class TKsDialogRequest {
    MessageBox,
    InputBox,
    OpenFile,
    SaveFile,
    SelectFolder,
    OpenLocalFolder,
    OpenWebAddress,
    SetClipboardText,
    ClipboardText
};

struct TKsDialogCall {
    TKsDialogRequest Request;
    TKsMessageKind Kind = TKsMessageKind::Information; // message boxes only
    TKsMessageButtons Buttons = TKsMessageButtons::Ok; // message boxes only
    bool Masked = false;                               // the input box only
    std::string Caption{};
    std::string Text{};  // the message, the prompt, the filter, the folder, the address or the clipboard text
    std::string Value{}; // the starting value, path or folder
};

// What a test wants the next request to answer. Accepted is the OK of an input box or a
// dialog, Value what it returns; Answer is a message box's button.
struct TKsDialogAnswer {
    TKsMessageAnswer Answer = TKsMessageAnswer::Ok;
    bool Accepted = true;
    std::string Value;
};

// The test double: records every request in order and answers from the queue the test filled
// (one entry per request of any kind, oldest first), else with the default: the box's default
// button, a cancelled dialog, an open request done. The clipboard is a string of its own.
class TKsRecordingDialogs final : public TKsDialogs {
public:
    // Queues the answer of the next request not yet answered.
    void Answer(TKsDialogAnswer Next) { FAnswers.push_back(std::move(Next)); }
    void AnswerMessage(TKsMessageAnswer Next) { Answer({Next, true, {}}); }
    void AnswerValue(std::string Value) { Answer({TKsMessageAnswer::Ok, true, std::move(Value)}); }

    const std::vector<TKsDialogCall>& Calls() const { return FCalls; }
    // Answers queued and not used.
    size_t PendingAnswers() const { return FAnswers.size(); }

    TKsMessageAnswer MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                const std::string& Caption, const std::string& Text) override;
    bool InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                  std::string& Value) override;
    bool OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override;
    bool SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override;
    bool SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder) override;
    bool OpenLocalFolder(const std::string& Folder) override;
    bool OpenWebAddress(const std::string& Address) override;
    void SetClipboardText(const std::string& Text) override;
    std::string ClipboardText() override;

private:
    bool TakeAnswer(TKsDialogAnswer& Next);
    bool AnswerDialog(TKsDialogCall Call, std::string& Value);

    std::vector<TKsDialogCall> FCalls;
    std::deque<TKsDialogAnswer> FAnswers;
    std::string FClipboard;
};

// The dialogs the windows use now.
TKsDialogs& KsDialogs();

// Installs Dialogs as KsDialogs() while the scope lives, and puts the previous one back.
class TKsDialogsScope {
public:
    explicit TKsDialogsScope(TKsDialogs& Dialogs);
    ~TKsDialogsScope();
    TKsDialogsScope(const TKsDialogsScope&) = delete;
    TKsDialogsScope& operator=(const TKsDialogsScope&) = delete;

private:
    TKsDialogs* FPrevious;
};
