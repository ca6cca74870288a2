/*
 * Swaps VAULT_HOME around the life of the FFolder member, whose folder is removed only after the
 * destructor body has restored the variable.
 */
#include "ksTempHome.h"

#include <cstdlib>

TKsTempHome::TKsTempHome()
{
    if (const char* previous = std::getenv("VAULT_HOME")) {
        FPrevious = previous;
    }
    ::setenv("VAULT_HOME", FFolder.Path().c_str(), 1);
}

TKsTempHome::~TKsTempHome()
{
    if (FPrevious) {
        ::setenv("VAULT_HOME", FPrevious->c_str(), 1);
    } else {
        ::unsetenv("VAULT_HOME");
    }
}
