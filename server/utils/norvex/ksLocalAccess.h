#pragma once
// The local access of the console: the server of this computer and the account through which
// default mode logs in and the graceful stop asks for maintenance. It lives in the settings
// section [NvLocalAccess] of the console's file (FastReg.h), so that an installation whose
// built-in administrator has another password, or whose server listens elsewhere, can say
// so; the console reads it and never writes it.

#include <cstdint>
#include <string>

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
// TryTextToInt, else Default.
int32_t TextToIntDef(const std::string& Text, int32_t Default);
