#pragma once
// A one-line edit for a text that ends up in a fixed character array of a record: it takes at
// most as many UTF-8 bytes as the array holds less one, so that what the user typed is stored
// whole, never cut or changed afterwards.

#include <QLineEdit>
#include <QValidator>
#include <string>

// Refuses a text whose UTF-8 form is longer than MaxBytes bytes (0: any length), and says so
// (Refused) each time, so that a field can tell why a typed character was not taken.
class TKsTextValidator final : public QValidator {
    Q_OBJECT
public:
    explicit TKsTextValidator(int MaxBytes, QObject* Parent = nullptr);
    void SetMaxBytes(int MaxBytes);
    State validate(QString& Input, int& Position) const override;

signals:
    void Refused() const;

private:
    int FMaxBytes;
};

class TKsTextEdit : public QLineEdit {
    Q_OBJECT
public:
    // FieldSize: the byte length of the record's character array (0: no length limit).
    explicit TKsTextEdit(QWidget* Parent = nullptr, int FieldSize = 0);

    void SetFieldSize(int FieldSize);
    // The text as the bytes sent to the server: what was typed as UTF-8 (QStringToText); a
    // text shown by SetText and not changed since as the bytes it was given, whatever their
    // encoding, so that a field kept as read is sent back as read.
    std::string Text() const;
    void SetText(const std::string& Text);

signals:
    // A change was refused for the byte limit: fewer characters than maxLength may fill the
    // field when some take two bytes or more (an accent).
    void Refused();

private:
    TKsTextValidator* FValidator;
    std::string FSetText;
};
