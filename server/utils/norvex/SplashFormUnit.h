#pragma once
// The wait window: a borderless window with "Veuillez patienter...", the text of the
// operation and a button "Annuler" that gives the wait up (RunThreadLoader), shown while a
// loader talks to the server.
//
// The window is closed only by the wait that showed it: a close asked by the window manager
// (Alt+F4, WM_DELETE_WINDOW) is refused, so that the dialog beneath stays blocked until its
// request ended or was given up through "Annuler" or the wait's bound.

#include <QWidget>
#include <memory>
#include <string>

class QFrame;
class QLabel;
class QPushButton;

class TSplashForm : public QWidget {
    Q_OBJECT
public:
    explicit TSplashForm(const std::string& Text);

    // The wait cursor, then the window, centred and application-modal, showing Text.
    static std::unique_ptr<TSplashForm> ShowSplash(const std::string& Text);
    // The default cursor back (the whole override-cursor stack is emptied, whatever other
    // windows pushed meanwhile) and the window hidden and deleted. Window may be null.
    static void HideSplash(std::unique_ptr<TSplashForm> Window);

    QFrame* pnBackground;
    QLabel* imgWait;
    QLabel* lblPleaseWait;
    QLabel* lblWaitText;
    QPushButton* btnCancel;

protected:
    void closeEvent(QCloseEvent* Event) override;
};
