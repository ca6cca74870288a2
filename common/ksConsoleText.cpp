#include "ksConsoleText.h"

#include <langinfo.h>
#include <locale.h>

#include "ksText.h"

namespace {

std::string UpperAscii(std::string_view Text)
{
    std::string result(Text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

// Valid UTF-8 (checked first) back to ISO-8859-1, "?" for a character above U+00FF.
std::string Utf8ToLatin1(std::string_view Text)
{
    std::string result;
    result.reserve(Text.size());
    for (size_t index = 0; index < Text.size();) {
        const auto lead = static_cast<unsigned char>(Text[index]);
        if (lead < 0x80) {
            result += static_cast<char>(lead);
            ++index;
        } else if ((lead & 0xE0) == 0xC0) {
            const auto next = static_cast<unsigned char>(Text[index + 1]);
            const unsigned code = ((lead & 0x1Fu) << 6) | (next & 0x3Fu);
            result += code <= 0xFF ? static_cast<char>(code) : '?';
            index += 2;
        } else {
            result += '?';
            index += (lead & 0xF0) == 0xE0 ? 3 : 4;
        }
    }
    return result;
}

} // namespace

TKsConsoleCharset ConsoleCharsetOfCodeset(std::string_view Codeset)
{
    const std::string name = UpperAscii(Codeset);
    for (const char* latin1 : {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "ISO-8859-15", "ISO8859-15", "ISO_8859-15",
                               "LATIN1", "LATIN-1", "LATIN9"}) {
        if (name == latin1) {
            return TKsConsoleCharset::Latin1;
        }
    }
    return TKsConsoleCharset::Utf8;
}

TKsConsoleCharset EnvironmentConsoleCharset()
{
    static const TKsConsoleCharset charset = [] {
        // A locale of its own: the process's (the C locale) stays as it is for everything else.
        const locale_t environment = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        if (environment == static_cast<locale_t>(nullptr)) {
            return TKsConsoleCharset::Utf8;
        }
        const char* codeset = ::nl_langinfo_l(CODESET, environment);
        const TKsConsoleCharset result = ConsoleCharsetOfCodeset(codeset != nullptr ? codeset : "");
        ::freelocale(environment);
        return result;
    }();
    return charset;
}

std::string ConsoleText(std::string_view Text, TKsConsoleCharset Charset)
{
    if (Charset == TKsConsoleCharset::Latin1) {
        return IsValidUtf8(Text) ? Utf8ToLatin1(Text) : std::string(Text);
    }
    return TextToUtf8(Text);
}
