#include "AboutFormUnit.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksLinkLabel.h"
#include "ksQtText.h"
#include "productinfo.h"

namespace {

std::string PackageCopyright()
{
    char buffer[256] = {};
    // One byte less than the buffer is offered, so the last zero of the cleared buffer still ends
    // the text when the call fills all 255 bytes. A result of zero or below gives an empty text.
    return ksbGetPackageCopyright(buffer, sizeof(buffer) - 1) > 0 ? std::string(buffer) : std::string();
}

} // namespace

TAboutForm::TAboutForm(QWidget* Parent)
    : QDialog(Parent), lblHeader(new TKsLinkLabel(this)), lblPackageName(new QLabel(this)),
      lblCopyright(new TKsLinkLabel(this)), btnOK(new QPushButton(QStringLiteral("&OK"), this))
{
    setObjectName(QStringLiteral("AboutForm"));
    lblHeader->setObjectName(QStringLiteral("lblHeader"));
    lblPackageName->setObjectName(QStringLiteral("lblPackageName"));
    lblCopyright->setObjectName(QStringLiteral("lblCopyright"));
    btnOK->setObjectName(QStringLiteral("btnOK"));

    const std::string title = GetApplicationTitle();
    setWindowTitle(TextToQString(title));
    lblHeader->SetCaption(" <b>Orvalis</b> Norvex");
    QFont header = lblHeader->font();
    header.setPixelSize(24);
    lblHeader->setFont(header);
    lblPackageName->setText(TextToQString(title));
    lblCopyright->SetCaption("<link>" + PackageCopyright() + "</link>");
    // Enter closes the box through this button.
    btnOK->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblHeader);
    layout->addWidget(lblPackageName);
    layout->addWidget(lblCopyright);
    layout->addStretch();
    layout->addWidget(btnOK, 0, Qt::AlignRight);
    setFixedSize(360, 170);

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(lblCopyright, &TKsLinkLabel::LinkClicked, this, [this] { lblCopyrightLinkClick(); });
}

void TAboutForm::Execute(QWidget* Parent)
{
    TAboutForm form(Parent);
    form.exec();
}

void TAboutForm::lblCopyrightLinkClick()
{
    KsDialogs().OpenWebAddress(kMakerWebAddress);
}
