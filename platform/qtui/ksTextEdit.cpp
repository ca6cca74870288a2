#include "ksTextEdit.h"

#include "ksQtText.h"

TKsTextValidator::TKsTextValidator(int MaxBytes, QObject* Parent) : QValidator(Parent), FMaxBytes(MaxBytes) {}

void TKsTextValidator::SetMaxBytes(int MaxBytes)
{
    FMaxBytes = MaxBytes;
}

QValidator::State TKsTextValidator::validate(QString& Input, int&) const
{
    if (FMaxBytes <= 0 || QStringToText(Input).size() <= static_cast<size_t>(FMaxBytes)) {
        return Acceptable;
    }
    emit Refused();
    return Invalid;
}

TKsTextEdit::TKsTextEdit(QWidget* Parent, int FieldSize) : QLineEdit(Parent), FValidator(new TKsTextValidator(0, this))
{
    setValidator(FValidator);
    connect(FValidator, &TKsTextValidator::Refused, this, &TKsTextEdit::Refused);
    SetFieldSize(FieldSize);
}

void TKsTextEdit::SetFieldSize(int FieldSize)
{
    // Characters are at least one byte each: the byte limit is the validator's, this one
    // only stops typing early. QLineEdit's own default limit when the field has none.
    setMaxLength(FieldSize > 0 ? FieldSize - 1 : 32767);
    FValidator->SetMaxBytes(FieldSize > 0 ? FieldSize - 1 : 0);
}

std::string TKsTextEdit::Text() const
{
    const QString shown = text();
    return shown == TextToQString(FSetText) ? FSetText : QStringToText(shown);
}

void TKsTextEdit::SetText(const std::string& Text)
{
    FSetText = Text;
    setText(TextToQString(Text));
}
