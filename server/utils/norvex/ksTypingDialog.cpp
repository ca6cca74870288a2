/*
 * Escape and window closing both pass through MayClose, which reads the flag that RunSave holds
 * during a save.
 */
#include "ksTypingDialog.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "ksConsoleUtils.h"
#include "ksFieldChecks.h"
#include "ksScopeExit.h"

TKsTypingDialog::TKsTypingDialog(QWidget* Parent) : QDialog(Parent) {}

std::string TKsTypingDialog::QuestionCaption() const
{
    return GetApplicationTitle();
}

bool TKsTypingDialog::RunSave(const std::function<bool()>& Save)
{
    if (FSaving) {
        return false;
    }
    FSaving = true;
    // Clears the flag even when Save throws; left set, it would block closing for good.
    const TScopeExit end([this] { FSaving = false; });
    return Save();
}

bool TKsTypingDialog::MayClose()
{
    // FSaving is tested first, so a running save refuses without a question.
    return !FSaving && (!HasTyping() || ConfirmDiscardChanges(this, QuestionCaption()));
}

void TKsTypingDialog::keyPressEvent(QKeyEvent* Event)
{
    if (Event->key() == Qt::Key_Escape) {
        if (MayClose()) {
            reject();
        }
        // Escape ends here even when refused, since QDialog's own handler would reject unasked.
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TKsTypingDialog::closeEvent(QCloseEvent* Event)
{
    // A dialog already hidden (accepted or rejected) closes without a question.
    if (isVisible() && !MayClose()) {
        Event->ignore();
        return;
    }
    QDialog::closeEvent(Event);
}
