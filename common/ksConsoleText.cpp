/*
 * Works out which character set the terminal uses and converts text to it. The environment's
 * codeset name is mapped to one of two sets and kept for the life of the process; ConsoleText
 * takes the set as an argument, so it never looks at the locale itself.
 */
#include "ksConsoleText.h"

#include <langinfo.h>
#include <locale.h>

#include "ksText.h"

TKsConsoleCharset ConsoleCharsetOfCodeset(std::string_view Codeset)
{
    const std::string name = UpperCase(Codeset);
    // Matched whole after upper-casing: "iso8859-15" is found, while a set not listed, such as
    // "ISO-8859-2", falls through to UTF-8.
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
        // The codeset name belongs to the locale object, so it is mapped before that object is
        // freed.
        const TKsConsoleCharset result = ConsoleCharsetOfCodeset(codeset != nullptr ? codeset : "");
        ::freelocale(environment);
        return result;
    }();
    return charset;
}

std::string ConsoleText(std::string_view Text, TKsConsoleCharset Charset)
{
    if (Charset == TKsConsoleCharset::Latin1) {
        // A lone byte 0xE9 is not valid UTF-8, so such a text is taken as already Latin-1.
        return IsValidUtf8(Text) ? TextToLatin1(Text) : std::string(Text);
    }
    return TextToUtf8(Text);
}
