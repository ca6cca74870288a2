/*
 * Converts between byte strings and QString by way of UTF-8, passing explicit lengths so that an
 * embedded zero byte does not end the text.
 */
#include "ksQtText.h"

#include "ksText.h"

QString TextToQString(const std::string& Text)
{
    const std::string utf8 = TextToUtf8(Text);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string QStringToText(const QString& Text)
{
    const QByteArray bytes = Text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString FoldedText(const std::string& Text)
{
    return TextToQString(Text).toCaseFolded();
}
