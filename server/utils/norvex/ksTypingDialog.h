#pragma once
// The base of the dialogs that hold typing until it is saved (storage account, group, backup,
// user, server configuration): every way of closing one that holds unsaved typing (Escape,
// the title bar's button, Alt+F4, the window manager) asks the same question first, and a
// dialog never has two saves in flight: while its save waits on the server it can be neither
// saved again nor closed. GUI thread only.

#include <QDialog>

#include <functional>
#include <string>

class TKsTypingDialog : public QDialog {
    Q_OBJECT
public:
    explicit TKsTypingDialog(QWidget* Parent);

    // Whether a save of this dialog runs (RunSave).
    bool Saving() const { return FSaving; }

protected:
    // Whether the fields hold typing that was not saved since the dialog was shown.
    virtual bool HasTyping() const = 0;
    // The caption of the question (the console's title unless a dialog has its own).
    virtual std::string QuestionCaption() const;
    // Runs Save and returns what it returned, unless a save of this dialog runs already: then
    // false at once, and nothing is sent twice.
    bool RunSave(const std::function<bool()>& Save);

    void keyPressEvent(QKeyEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    // True when the dialog may close now: no save runs, and nothing was typed or the
    // administrator agrees to throw it away (kDiscardChangesText).
    bool MayClose();

    bool FSaving = false;
};
