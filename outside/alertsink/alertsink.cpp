/*
 * Saves the alert record's packed bytes unchanged through KsReplaceFile; callers get only success
 * or failure, not the error text.
 */
#include "alertsink.h"

#include <string>

#include "ksFileReplace.h"

bool ksbSaveAlert(const char* FileName, TKsAlertRecord Alert)
{
    if (FileName == nullptr || *FileName == '\0') {
        return false;
    }
    std::string ignored;
    return KsReplaceFile(FileName, std::string(reinterpret_cast<const char*>(&Alert), sizeof(Alert)), 0644, ignored);
}
