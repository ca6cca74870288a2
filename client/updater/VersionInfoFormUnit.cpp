/*
 * Shows a release description in a small modal dialog of fixed size. ShowVersionInfo builds the
 * form on the stack, centres it and blocks until it is closed. The constructor only stores the
 * text and lays out the widgets; the title and the text are filled in by FormShow when the program
 * shows the dialog.
 */
#include "VersionInfoFormUnit.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "ksQtText.h"
#include "ksRenewerUtils.h"

namespace {

// Blanks as the description's author would see them: spaces, tabs, line ends and the other
// control characters.
bool OnlyBlanks(const std::string& Text)
{
    for (const char c : Text) {
        if (static_cast<unsigned char>(c) > ' ') {
            return false;
        }
    }
    // An empty text gets here too, so it counts as blank and brings up the placeholder.
    return true;
}

} // namespace

TVersionInfoForm::TVersionInfoForm(const std::string& Description, QWidget* Parent)
    : QDialog(Parent), mmVersionDescription(new QPlainTextEdit(this)), pnBottom(new QFrame(this)),
      btnOK(new QPushButton(QStringLiteral("&OK"), pnBottom)), FDescription(Description)
{
    setObjectName(QStringLiteral("VersionInfoForm"));
    mmVersionDescription->setObjectName(QStringLiteral("mmVersionDescription"));
    pnBottom->setObjectName(QStringLiteral("pnBottom"));
    btnOK->setObjectName(QStringLiteral("btnOK"));

    setFixedSize(313, 231);
    mmVersionDescription->setReadOnly(true);
    btnOK->setDefault(true);
    auto* buttons = new QHBoxLayout(pnBottom);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addStretch();
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(mmVersionDescription, 1);
    whole->addWidget(pnBottom);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

void TVersionInfoForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // Shows that come from the window system, such as a restore after minimising, do not fill the
    // memo again.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TVersionInfoForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    // The memo breaks lines at LF; the description's CR LF pairs are one break each.
    const std::string shown = OnlyBlanks(FDescription) ? "(Aucune description disponible)" : FDescription;
    // Set as plain text, so markup in a description appears as typed. "a\r\nb" becomes "a\nb".
    mmVersionDescription->setPlainText(TextToQString(shown).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void ShowVersionInfo(const std::string& Description)
{
    TVersionInfoForm form(Description);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The size is fixed in the constructor, so rect() is already right before the dialog is
        // shown.
        form.move(screen->availableGeometry().center() - form.rect().center());
    }
    form.exec();
}
