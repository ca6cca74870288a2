#pragma once
// How reports (the XML document, its rendering, the mail) write the names clients give: files'
// and roots' paths, which on Linux are bytes, most often UTF-8 but not always.

#include <string>
#include <string_view>

// A name as reports show it, so that no two names read alike: well-formed UTF-8 stays as it
// is; each control byte (below 0x20, and 0x7F) and each byte that begins no well-formed UTF-8
// sequence is written "\x" and its two upper-case hexadecimal digits ("caf\xE9" for Latin-1
// bytes, "a\x09b" for a TAB); a backslash is written doubled where it would otherwise begin
// such a code or a doubled backslash (before an "x" and two upper-case hexadecimal digits, a
// backslash or a byte written out), so that a name holding the text "caf\xE9" itself reads
// "caf\\xE9", while "C:\Data\x.db" reads as itself. The result is always valid UTF-8, and the
// name can be read back from it byte for byte: "\\" is a backslash, "\xHH" a byte, any other
// backslash itself.
std::string NameForReport(std::string_view Name);
// Whether Text is in the form NameForReport gives (valid UTF-8, no control byte): a name a
// client sent in that form already, for the name itself could not travel.
bool IsNameForReport(std::string_view Text);
