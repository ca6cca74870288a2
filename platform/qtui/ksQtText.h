#pragma once
// Texts of the system are ISO-8859-1 bytes in std::string; Qt wants QString. These two are the
// one crossing between them, used at the widget and nowhere else.

#include <QString>
#include <string>

inline QString Latin1ToQString(const std::string& Text)
{
    return QString::fromLatin1(Text.data(), static_cast<qsizetype>(Text.size()));
}

// Characters outside Latin-1 become '?'; the edits refuse them before they get here.
inline std::string QStringToLatin1(const QString& Text)
{
    const QByteArray bytes = Text.toLatin1();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// True when every character of Text fits in one Latin-1 byte.
bool IsLatin1Text(const QString& Text);
