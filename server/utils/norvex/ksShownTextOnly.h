#pragma once
// Read first by every unit of the console (its build names it with -include): the system's
// plain Format is not for the console's texts. Its words are ISO-8859-1 and the names it shows
// come as the server has them, UTF-8 from Linux clients; formatted together blindly they are
// neither, and the whole shows garbled ("Ã©tÃ©"). FormatShown (ksConsoleWording.h) joins them
// right, so it is the one way to build a text here: a pattern given to Format as a literal, a
// character array or a std::string picks one of these overloads, which do not compile.

#include <string>

#include "ksText.h"

template <typename... Args>
std::string Format(const char* Pattern, const Args&... Arguments) = delete;
template <typename... Args>
std::string Format(const std::string& Pattern, const Args&... Arguments) = delete;
