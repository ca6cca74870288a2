#pragma once
// How reports (the XML document, its rendering, the mail) write the names clients give: files'
// and roots' paths, which on Linux are bytes, most often UTF-8 but not always.

#include <string>
#include <string_view>

// A name as reports show it, so that names differing only in their encoding read differently:
// well-formed UTF-8 stays as it is; each control byte (below 0x20, and 0x7F) and each byte that
// begins no well-formed UTF-8 sequence is written "\x" and its two upper-case hexadecimal
// digits ("caf\xE9" for Latin-1 bytes, "a\x09b" for a TAB). A backslash stays as it is, so that
// a text already in this form comes back unchanged (and a name holding such a text itself
// reads like the name it would stand for). The result is always valid UTF-8.
std::string NameForReport(std::string_view Name);
