// The kernel's exports. Only the names of agentcore.map leave the shared library.

#include "agentcore.h"

#define KSA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int64_t kKernelProtocolLevel = 8;

} // namespace

KSA_EXPORT int64_t KSA_CALL ksbGetKernelProtocolSupported()
{
    return kKernelProtocolLevel;
}
