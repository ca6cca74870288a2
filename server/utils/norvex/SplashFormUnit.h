#pragma once
// The wait window: a borderless window with "Veuillez patienter...", the text of the
// operation and a button "Annuler" that gives the wait up (RunThreadLoader), shown while a
// loader talks to the server.

#include <QWidget>
#include <string>

class QFrame;
class QLabel;
class QPushButton;

class TSplashForm : public QWidget {
    Q_OBJECT
public:
    explicit TSplashForm(const std::string& Text);

    // The wait cursor, then the window, centred and application-modal, showing Text.
    static TSplashForm* ShowSplash(const std::string& Text);
    // The default cursor back (the whole override-cursor stack is emptied, whatever other
    // windows pushed meanwhile) and the window released. Window may be null.
    static void HideSplash(TSplashForm* Window);

    QFrame* pnBackground;
    QLabel* imgWait;
    QLabel* lblPleaseWait;
    QLabel* lblWaitText;
    QPushButton* btnCancel;
};
