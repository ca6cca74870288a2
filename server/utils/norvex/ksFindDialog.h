#pragma once
// The find box of the console's text windows (Qt has none): the text to find, whether case
// matters and the direction. It stays open beside its window, as a find box does; each
// "Suivant" emits FindNext, and the window searches.

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TKsFindDialog : public QDialog {
    Q_OBJECT
public:
    explicit TKsFindDialog(QWidget* Parent);

    std::string FindText() const;
    bool MatchCase() const;
    bool Down() const;

    QLineEdit* edtFindText;
    QCheckBox* cbMatchCase;
    QRadioButton* rbUp;
    QRadioButton* rbDown;
    QPushButton* btnFindNext;
    QPushButton* btnCancel;

signals:
    void FindNext();
};
