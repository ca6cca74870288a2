#pragma once
// A one-line edit for a text that ends up in a fixed character array of a record: it takes at
// most the array's length less one characters and refuses any character outside Latin-1, so
// that what the user typed is stored whole, never cut or changed afterwards.

#include <QLineEdit>
#include <QValidator>
#include <string>

// Refuses a text with a character outside Latin-1.
class TKsLatin1Validator final : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& Input, int& Position) const override;
};

class TKsLatin1Edit : public QLineEdit {
    Q_OBJECT
public:
    // FieldSize: the byte length of the record's character array (0: no length limit).
    explicit TKsLatin1Edit(QWidget* Parent = nullptr, int FieldSize = 0);

    void SetFieldSize(int FieldSize);
    // The text as Latin-1 bytes, and back.
    std::string Text() const;
    void SetText(const std::string& Text);
};
