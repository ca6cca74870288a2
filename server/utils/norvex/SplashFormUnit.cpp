/*
 * Builds the wait window and brackets a wait with it. ShowSplash pushes the wait cursor and hands
 * the window to the caller, who owns it and gives it back to HideSplash. Destroying the window
 * without HideSplash would leave the wait cursor in place. The constructor gives btnCancel no
 * handler, so the code that waits has to react to it.
 */
#include "SplashFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksQtText.h"

TSplashForm::TSplashForm(const std::string& Text)
    : QWidget(nullptr, Qt::Dialog | Qt::FramelessWindowHint), pnBackground(new QFrame(this)),
      imgWait(new QLabel(pnBackground)),
      lblPleaseWait(new QLabel(QStringLiteral("Veuillez patienter..."), pnBackground)),
      lblWaitText(new QLabel(TextToQString(Text), pnBackground)),
      btnCancel(new QPushButton(QStringLiteral("Annuler"), pnBackground))
{
    setObjectName(QStringLiteral("SplashForm"));
    setProperty(kKsWaitWindowProperty, true);
    pnBackground->setObjectName(QStringLiteral("pnBackground"));
    imgWait->setObjectName(QStringLiteral("imgWait"));
    lblPleaseWait->setObjectName(QStringLiteral("lblPleaseWait"));
    lblWaitText->setObjectName(QStringLiteral("lblWaitText"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    setFixedSize(434, 124);
    pnBackground->setFrameShape(QFrame::Panel);
    pnBackground->setFrameShadow(QFrame::Raised);
    pnBackground->setAutoFillBackground(true);
    imgWait->setFixedSize(73, 65);
    imgWait->setPixmap(ConsolePicture("wait.png"));
    QFont bold = lblPleaseWait->font();
    bold.setBold(true);
    lblPleaseWait->setFont(bold);
    lblWaitText->setWordWrap(true);

    auto* texts = new QVBoxLayout;
    texts->addStretch();
    texts->addWidget(lblPleaseWait);
    texts->addWidget(lblWaitText);
    texts->addStretch();
    auto* cancelRow = new QHBoxLayout;
    cancelRow->addStretch();
    cancelRow->addWidget(btnCancel);
    texts->addLayout(cancelRow);
    auto* row = new QHBoxLayout(pnBackground);
    row->addWidget(imgWait);
    row->addSpacing(8);
    row->addLayout(texts, 1);
    // Without margins the raised panel fills the window and its border stands in for the missing
    // window frame.
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addWidget(pnBackground);
}

std::unique_ptr<TSplashForm> TSplashForm::ShowSplash(const std::string& Text)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto window = std::make_unique<TSplashForm>(Text);
    // Set before show(): Qt ignores a change of modality while a window is visible.
    window->setWindowModality(Qt::ApplicationModal);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The constructor's fixed size makes rect() valid before show(): its centre is (216, 61),
        // so a screen area centred on (959, 519) puts the corner at (743, 458).
        window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window->show();
    return window;
}

void TSplashForm::HideSplash(std::unique_ptr<TSplashForm> Window)
{
    while (QApplication::overrideCursor()) {
        QApplication::restoreOverrideCursor();
    }
    if (Window) {
        // hide() sends no close event, so closeEvent cannot refuse it; the window is deleted with
        // the parameter.
        Window->hide();
    }
}

// A call to close() ends here too: it returns false and the window stays shown.
void TSplashForm::closeEvent(QCloseEvent* Event)
{
    // Closed, the window would unblock the dialog whose request still waits: a second save
    // could start beside the first.
    Event->ignore();
}
