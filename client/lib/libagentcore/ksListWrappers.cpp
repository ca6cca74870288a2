/*
 * Binds the arguments of two gateway exports into lambdas for ReadGatewayList, which supplies the
 * allocator and the output pointers, then copies and frees the block.
 */
#include "ksListWrappers.h"

int32_t GetBackupProgramsList(const TKsConnectionSettings& Settings, std::vector<TKsBackupProgramStruct>& Programs,
                              int64_t BackupID, int64_t SessionID)
{
    // Capturing by reference holds because ReadGatewayList calls the lambda before it returns and
    // does not keep it.
    return ReadGatewayList(Programs, "ksbGetBackupProgramsList",
                           [&](TKsSharedMallocFunctions Memory, TKsBackupProgramStruct** Items, int32_t* Count) {
                               return ksbGetBackupProgramsList(Settings, Memory, BackupID, Items, Count, SessionID);
                           });
}

int32_t GetValidatorFiltersList(const TKsConnectionSettings& Settings, std::vector<TKsValidatorFilterStruct>& Filters,
                                int64_t ValidatorID, int64_t SessionID)
{
    // The element type of Filters fixes T, so the lambda's Items must point to that same record
    // type.
    return ReadGatewayList(Filters, "ksbGetValidatorFiltersList",
                           [&](TKsSharedMallocFunctions Memory, TKsValidatorFilterStruct** Items, int32_t* Count) {
                               return ksbGetValidatorFiltersList(Settings, Memory, ValidatorID, Items, Count,
                                                                 SessionID);
                           });
}
