// The kernel's exports. Only the names of agentcore.map leave the shared library.

#include "agentcore.h"

#include <cstring>

#include "ksShutdownManager.h"
#include "profilestore.h"

#define KSA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int64_t kKernelProtocolLevel = 8;

} // namespace

KSA_EXPORT void KSA_CALL ksbInitialize(TKsExecuteParams* Params)
{
    if (Params == nullptr) {
        return;
    }
    std::memset(Params, 0, sizeof *Params);
    Params->SessionResult.SessionID = -1;
    Params->BackupID = -1;
    // Without backup.ini the store leaves the local settings zeroed: that is the default.
    ksbLoadBackupSettings(&Params->LocalSettings);
    // The option lists are the host's to set after this call, never the store's.
    Params->RestoreRootOptionCount = 0;
    Params->RestoreRootOptions = nullptr;
    Params->ManualItemCount = 0;
    Params->ManualItems = nullptr;
    for (int thread = 0; thread < 4; ++thread) {
        Params->UseThreadPriority[thread] = 1;
        Params->ThreadPriorities[thread] = Params->LocalSettings.ThreadPriority;
    }
}

KSA_EXPORT int64_t KSA_CALL ksbGetKernelProtocolSupported()
{
    return kKernelProtocolLevel;
}

KSA_EXPORT uint8_t KSA_CALL ksbPostAction(uint8_t Action, uint8_t Force)
{
    try {
        TShutdownManager manager;
        manager.Force = Force != 0;
        manager.Action = Action;
        manager.Run();
    } catch (...) {
        // No exception leaves the library; the host learns nothing of the action anyway.
    }
    return 1;
}
