/*
 * Builds a modeless search box and gives its owner the state of its fields. FindNext carries no
 * arguments: its receiver asks FindText, MatchCase and Down, which read the widgets at the time of
 * the call, so an edit made between two searches counts for the next one.
 */
#include "ksFindDialog.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ksConsoleUtils.h"
#include "ksQtText.h"

TKsFindDialog::TKsFindDialog(QWidget* Parent) : QDialog(Parent)
{
    setObjectName(QStringLiteral("FindDialog"));
    setWindowTitle(TextToQString(GetApplicationTitle()));
    setModal(false);

    auto* label = new QLabel(QStringLiteral("&Rechercher :"), this);
    edtFindText = new QLineEdit(this);
    edtFindText->setObjectName(QStringLiteral("edtFindText"));
    label->setBuddy(edtFindText);
    cbMatchCase = new QCheckBox(QStringLiteral("Respecter la &casse"), this);
    cbMatchCase->setObjectName(QStringLiteral("cbMatchCase"));
    auto* direction = new QGroupBox(QStringLiteral("Direction"), this);
    // Both radio buttons have the group box as parent, which makes them exclusive: with rbDown
    // checked below, one direction is set from the start, and Down alone tells which.
    rbUp = new QRadioButton(QStringLiteral("Vers le &haut"), direction);
    rbUp->setObjectName(QStringLiteral("rbUp"));
    rbDown = new QRadioButton(QStringLiteral("Vers le &bas"), direction);
    rbDown->setObjectName(QStringLiteral("rbDown"));
    rbDown->setChecked(true);
    auto* directions = new QHBoxLayout(direction);
    directions->addWidget(rbUp);
    directions->addWidget(rbDown);

    btnFindNext = new QPushButton(QStringLiteral("&Suivant"), this);
    btnFindNext->setObjectName(QStringLiteral("btnFindNext"));
    // Enter in the text field presses this button.
    btnFindNext->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Annuler"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto* fields = new QVBoxLayout;
    auto* textLine = new QHBoxLayout;
    textLine->addWidget(label);
    textLine->addWidget(edtFindText, 1);
    fields->addLayout(textLine);
    auto* options = new QHBoxLayout;
    options->addWidget(cbMatchCase);
    options->addWidget(direction);
    fields->addLayout(options);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(btnFindNext);
    buttons->addWidget(btnCancel);
    buttons->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(fields, 1);
    layout->addLayout(buttons);

    connect(btnFindNext, &QPushButton::clicked, this, [this] { emit FindNext(); });
    // Hidden, not destroyed, so the text and the options are still there when the box is shown
    // again.
    connect(btnCancel, &QPushButton::clicked, this, [this] { hide(); });
}

std::string TKsFindDialog::FindText() const
{
    return QStringToText(edtFindText->text());
}

bool TKsFindDialog::MatchCase() const
{
    return cbMatchCase->isChecked();
}

bool TKsFindDialog::Down() const
{
    return rbDown->isChecked();
}
