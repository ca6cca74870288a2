/*
 * Lets an administrator tick a user's rights on one backup and hands the final states back to the
 * caller. EditUserBackupRights builds the dialog, runs it modally and copies the boxes into its
 * reference arguments only if FConfirmed is set, which btnOKClick alone does. Nothing is sent from
 * here: storing the new states is left to the caller.
 */
#include "UserBackupPropertiesFormUnit.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "ksConsoleUtils.h"
#include "ksQtText.h"

// Members are initialised in the order the class declares them, so gbAssociationProperties must
// stay declared before the three boxes, which take it as parent.
TUserBackupPropertiesForm::TUserBackupPropertiesForm(bool CanBackup, bool CanRestore, bool CanReinit, QWidget* Parent)
    : QDialog(Parent), gbAssociationProperties(new QGroupBox(TextToQString("Propri\xE9t\xE9s"), this)),
      cbCanBackup(new QCheckBox(QStringLiteral("Droit de sauvegarde"), gbAssociationProperties)),
      cbCanRestore(new QCheckBox(QStringLiteral("Droit de restauration"), gbAssociationProperties)),
      cbCanReinit(new QCheckBox(TextToQString("Droit de r\xE9initialisation"), gbAssociationProperties)),
      btnOK(new QPushButton(QStringLiteral("&OK"), this)), btnCancel(new QPushButton(QStringLiteral("&Annuler"), this))
{
    setObjectName(QStringLiteral("UserBackupPropertiesForm"));
    gbAssociationProperties->setObjectName(QStringLiteral("gbAssociationProperties"));
    cbCanBackup->setObjectName(QStringLiteral("cbCanBackup"));
    cbCanRestore->setObjectName(QStringLiteral("cbCanRestore"));
    cbCanReinit->setObjectName(QStringLiteral("cbCanReinit"));
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    setFixedSize(320, 149);
    // As the default button, OK is also what Enter triggers from a check box.
    btnOK->setDefault(true);
    auto* boxes = new QVBoxLayout(gbAssociationProperties);
    boxes->addWidget(cbCanBackup);
    boxes->addWidget(cbCanRestore);
    boxes->addWidget(cbCanReinit);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(gbAssociationProperties, 1);
    whole->addLayout(buttons);

    SetCanBackup(CanBackup);
    SetCanRestore(CanRestore);
    SetCanReinit(CanReinit);
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

bool TUserBackupPropertiesForm::EditUserBackupRights(bool& CanBackup, bool& CanRestore, bool& CanReinit)
{
    TUserBackupPropertiesForm form(CanBackup, CanRestore, CanReinit);
    form.exec();
    // The form is a local that outlives exec, so its boxes can still be read once the window has
    // closed.
    if (form.FConfirmed) {
        CanBackup = form.CanBackup();
        CanRestore = form.CanRestore();
        CanReinit = form.CanReinit();
    }
    return form.FConfirmed;
}

bool TUserBackupPropertiesForm::CanBackup() const
{
    return cbCanBackup->isChecked();
}
void TUserBackupPropertiesForm::SetCanBackup(bool Value)
{
    cbCanBackup->setChecked(Value);
}
bool TUserBackupPropertiesForm::CanRestore() const
{
    return cbCanRestore->isChecked();
}
void TUserBackupPropertiesForm::SetCanRestore(bool Value)
{
    cbCanRestore->setChecked(Value);
}
bool TUserBackupPropertiesForm::CanReinit() const
{
    return cbCanReinit->isChecked();
}
void TUserBackupPropertiesForm::SetCanReinit(bool Value)
{
    cbCanReinit->setChecked(Value);
}

void TUserBackupPropertiesForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // A spontaneous show comes from the window system, for instance when a minimised window is
    // restored; only a show asked by the program prepares the form.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TUserBackupPropertiesForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
}

void TUserBackupPropertiesForm::keyPressEvent(QKeyEvent* Event)
{
    // Escape goes through the button, so it takes the same path as a click on it.
    if (Event->key() == Qt::Key_Escape) {
        btnCancel->click();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TUserBackupPropertiesForm::btnOKClick()
{
    // Set before accept, which ends the modal loop EditUserBackupRights waits in.
    FConfirmed = true;
    accept();
}

void TUserBackupPropertiesForm::btnCancelClick()
{
    reject();
}
