/*
 * Keeps a line edit to Latin-1 text: the validator judges the whole input at each change, and
 * SetText and Text convert between the record's bytes and Qt's string.
 */
#include "ksLatin1Edit.h"

#include "ksQtText.h"

QValidator::State TKsLatin1Validator::validate(QString& Input, int&) const
{
    return IsLatin1Text(Input) ? Acceptable : Invalid;
}

TKsLatin1Edit::TKsLatin1Edit(QWidget* Parent, int FieldSize) : QLineEdit(Parent)
{
    setValidator(new TKsLatin1Validator(this));
    SetFieldSize(FieldSize);
}

// A FieldSize of 16 allows 15 characters.
void TKsLatin1Edit::SetFieldSize(int FieldSize)
{
    // QLineEdit's own default limit when the field has none.
    setMaxLength(FieldSize > 0 ? FieldSize - 1 : 32767);
}

std::string TKsLatin1Edit::Text() const
{
    return QStringToLatin1(text());
}

void TKsLatin1Edit::SetText(const std::string& Text)
{
    setText(Latin1ToQString(Text));
}
