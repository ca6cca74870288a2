#pragma once
// The description of one offered release, read-only, with an OK button.

#include <QDialog>
#include <string>

class QFrame;
class QPlainTextEdit;
class QPushButton;

class TVersionInfoForm : public QDialog {
    Q_OBJECT
public:
    explicit TVersionInfoForm(const std::string& Description, QWidget* Parent = nullptr);

    QPlainTextEdit* mmVersionDescription;
    QFrame* pnBottom;
    QPushButton* btnOK;

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void FormShow();

    std::string FDescription;
};

// Shows Description (Latin-1, CR LF between lines) modally, centred on the screen;
// "(Aucune description disponible)" when it holds nothing but blanks.
void ShowVersionInfo(const std::string& Description);
