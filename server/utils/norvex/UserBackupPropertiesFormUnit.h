#pragma once
// The three rights of one user on one backup: back up, restore, reinitialise (clear).

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QPushButton;

class TUserBackupPropertiesForm : public QDialog {
    Q_OBJECT
public:
    TUserBackupPropertiesForm(bool CanBackup, bool CanRestore, bool CanReinit, QWidget* Parent = nullptr);

    // Shows the three rights modally; true when the administrator confirmed, the arguments
    // then holding the final states. On Cancel, Escape or the close box they are untouched.
    static bool EditUserBackupRights(bool& CanBackup, bool& CanRestore, bool& CanReinit);

    bool CanBackup() const;
    void SetCanBackup(bool Value);
    bool CanRestore() const;
    void SetCanRestore(bool Value);
    bool CanReinit() const;
    void SetCanReinit(bool Value);
    bool Confirmed() const { return FConfirmed; }

    QGroupBox* gbAssociationProperties;
    QCheckBox* cbCanBackup;
    QCheckBox* cbCanRestore;
    QCheckBox* cbCanReinit;
    QPushButton* btnOK;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;

private:
    void FormShow();
    void btnOKClick();
    void btnCancelClick();

    bool FConfirmed = false;
};
