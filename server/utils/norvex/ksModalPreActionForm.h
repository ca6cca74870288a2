#pragma once
// The base of the console's dialogs that may appear while no main window exists (the login,
// the graceful stop's wait window): a top-level dialog without a parent, so that the desktop
// gives it a task bar entry of its own instead of hiding it behind a window that is not there.

#include <QDialog>

class TKsModalPreActionForm : public QDialog {
    Q_OBJECT
public:
    TKsModalPreActionForm();
};
