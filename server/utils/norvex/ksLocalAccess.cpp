/*
 * Gathers the address and credentials the console logs in with: stored settings over built-in
 * defaults, then the command line and the environment over both. ReadLocalAccess is meant to run
 * first, as ApplyLoginSwitches changes only the fields it is given a value for.
 */
#include "ksLocalAccess.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "FastReg.h"
#include "ksCmdLineReader.h"

TKsLocalAccess ReadLocalAccess()
{
    TKsLocalAccess access;
    RegReadString(kLocalAccessKey, "Server", access.Server, access.Server);
    RegReadString(kLocalAccessKey, "Port", access.Port, access.Port);
    RegReadString(kLocalAccessKey, "User", access.User, access.User);
    RegReadString(kLocalAccessKey, "Password", access.Password, access.Password);
    return access;
}

bool TryTextToInt(const std::string& Text, int32_t& Value)
{
    size_t first = 0;
    size_t last = Text.size();
    // The cast matters: isspace is undefined for a negative char, such as an accented Latin-1
    // letter.
    while (first < last && std::isspace(static_cast<unsigned char>(Text[first])) != 0) {
        ++first;
    }
    while (last > first && std::isspace(static_cast<unsigned char>(Text[last - 1])) != 0) {
        --last;
    }
    const char* begin = Text.data() + first;
    const char* end = Text.data() + last;
    // from_chars takes a minus sign but refuses a plus, so the plus is skipped here.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    int32_t number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    // Refuses empty text, a number beyond 32 bits and trailing characters, as in "19x".
    if (begin == end || error != std::errc() || stop != end) {
        return false;
    }
    Value = number;
    return true;
}

int32_t TextToIntDef(const std::string& Text, int32_t Default)
{
    int32_t value = Default;
    // The result can be ignored, since a failed read leaves Default in place.
    TryTextToInt(Text, value);
    return value;
}

bool ApplyLoginSwitches(const TKsCmdLineReader& Reader, TKsLocalAccess& Access, std::string& Error)
{
    Error.clear();
    if (Reader.HasSwitch("User")) {
        Access.User = Reader.GetValue("User");
    }
    const char* variable = std::getenv(kLoginPasswordVariable);
    if (Reader.HasSwitch("Password")) {
        Access.Password = Reader.GetValue("Password");
    } else if (variable != nullptr && *variable != '\0') {
        Access.Password = variable;
    }
    if (Reader.HasSwitch("keep") && !(RegWriteString(kLocalAccessKey, "User", Access.User) &&
                                      RegWriteString(kLocalAccessKey, "Password", Access.Password))) {
        // Access already holds the new values here, although they were not both stored.
        Error = "Les identifiants n'ont pas pu \xEAtre conserv\xE9s dans les r\xE9glages de la console.";
        return false;
    }
    return true;
}
