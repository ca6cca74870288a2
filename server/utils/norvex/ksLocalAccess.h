#pragma once
// The local access of the console: the server of this computer and the account through which
// default mode logs in and the graceful stop asks for maintenance. It lives in the settings
// section [NvLocalAccess] of the console's file (FastReg.h), so that an installation whose
// built-in administrator has another password, or whose server listens elsewhere, can say
// so. The console writes it only when the administrator asks it to keep the credentials
// given on the command line (ApplyLoginSwitches).

#include <cstdint>
#include <string>

class TKsCmdLineReader;

struct TKsLocalAccess {
    std::string Server = "127.0.0.1";
    std::string Port = "1985"; // as typed in the login dialog's port edit
    std::string User = "root@norvex";
    std::string Password = "QuillBrambleFox";
};

// The settings, each missing one at its default above.
TKsLocalAccess ReadLocalAccess();

// Text read as a whole decimal number within 32 bits (blanks around it allowed, as the login
// dialog's edit may hold them); false, Value untouched, for anything else.
bool TryTextToInt(const std::string& Text, int32_t& Value);
// The environment variable that gives the console a password without showing it on the
// command line, where every local account can read it.
inline constexpr char kLoginPasswordVariable[] = "NORVEX_PASSWORD";

// The verbs that log in (the graceful stop) log in as an administrator like anyone, the
// server trusting no local process by default; the command line names him over the settings,
// as for the login: "-User:NAME", the password from the variable above (when not empty) or
// "-Password:" (the switch wins); "-keep" writes the user and the password into the settings (a file of mode
// 0600 in a folder of mode 0700) for the next runs. False, with Error in the console's
// words, when they cannot be kept. The password is never written anywhere else.
bool ApplyLoginSwitches(const TKsCmdLineReader& Reader, TKsLocalAccess& Access, std::string& Error);

// TryTextToInt, else Default.
int32_t TextToIntDef(const std::string& Text, int32_t Default);
