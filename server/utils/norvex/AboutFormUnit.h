#pragma once
// The about box: the product's name as caption and line, the console's header, and the
// maker's copyright line, whose click opens the maker's web site.

#include <QDialog>

class QLabel;
class QPushButton;
class TKsLinkLabel;

inline constexpr char kMakerWebAddress[] = "https://www.halvern.fr";

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* Parent = nullptr);

    // Shows the box modally.
    static void Execute(QWidget* Parent);

    TKsLinkLabel* lblHeader;
    QLabel* lblPackageName;
    TKsLinkLabel* lblCopyright;
    QPushButton* btnOK;

private:
    void lblCopyrightLinkClick();
};
