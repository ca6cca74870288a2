#pragma once
// Text written to a terminal in the terminal's own character set. Inside, text is ISO-8859-1;
// the server's log lines reach the console already in UTF-8 (see TextToUtf8). The terminal's
// set is read from the locale of the environment (LC_ALL, LC_CTYPE, LANG), as a terminal
// program reads it, without changing the process's own locale.

#include <string>
#include <string_view>

enum class TKsConsoleCharset {
    Utf8,   // a UTF-8 locale, and the C/POSIX locale, which names no set (UTF-8 terminals are the rule)
    Latin1, // ISO-8859-1 or ISO-8859-15: the bytes of the server's own texts, unchanged
};

// The set a codeset name (nl_langinfo(CODESET)) stands for.
TKsConsoleCharset ConsoleCharsetOfCodeset(std::string_view Codeset);
// The set of the environment's locale; read once, the first call (make it before threads
// start).
TKsConsoleCharset EnvironmentConsoleCharset();

// Text for a terminal of Charset: UTF-8 as TextToUtf8 gives it; for a Latin-1 terminal a
// text in UTF-8 is turned back into ISO-8859-1 ("?" for what it cannot show) and any other
// stays as it is.
std::string ConsoleText(std::string_view Text, TKsConsoleCharset Charset);
