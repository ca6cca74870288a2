/*
 * Provides one shared, stateless layer, built on first use.
 */
#include "ksPrivileges.h"

TKsPrivileges& SystemPrivileges()
{
    static TKsSystemPrivileges privileges;
    return privileges;
}
