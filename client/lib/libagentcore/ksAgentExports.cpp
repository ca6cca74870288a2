// The kernel's exports. Only the names of agentcore.map leave the shared library.

#include "agentcore.h"
#include "ksShutdownManager.h"

#define KSA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int64_t kKernelProtocolLevel = 8;

} // namespace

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
