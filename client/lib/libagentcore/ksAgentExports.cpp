// The kernel's exports. Only the names of agentcore.map leave the shared library.

#include "agentcore.h"

#include <cstring>
#include <memory>
#include <optional>

#include "ksBaseSockets.h"
#include "ksCallbacksSupport.h"
#include "ksDebugTrace.h"
#include "ksEngineModes.h"
#include "ksShutdownManager.h"
#include "profilestore.h"

#define KSA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int64_t kKernelProtocolLevel = 8;

// Calls the host's profile-loading slot when it is set; what the host raises goes no further.
void NotifyHost(const TKsExecuteParams& Params, TKsOnNotify Slot)
{
    if (Slot == nullptr) {
        return;
    }
    try {
        Slot(Params.UserData, Params.BackupID);
    } catch (...) {
        // The host's failure is not the run's.
    }
}

// Fills the engine's user profile and connection settings: from the host's records when it
// gave both, then from the profiles of UserProfileID when the profile store knows them (they
// replace the host's). True when the run has settings to go on with.
bool LoadProfiles(TKsCallbackBackupClient& Client, const TKsExecuteParams& Params)
{
    TKsBackupSettings& settings = Client.Settings();
    bool loaded = false;
    if (Params.UserSettings != nullptr && Params.ServerSettings != nullptr) {
        std::memcpy(&settings.UserSettings, Params.UserSettings, sizeof settings.UserSettings);
        std::memcpy(&settings.ConnectionSettings, Params.ServerSettings, sizeof settings.ConnectionSettings);
        loaded = true;
    } else {
        NotifyHost(Params, Params.OnProfileLoadStart);
    }
    if (!ksbLoadUserByID(KsFixedText(Params.UserProfileID).c_str(), &settings.UserSettings)) {
        NotifyHost(Params, Params.OnUserProfileLoadFailed);
        return loaded;
    }
    NotifyHost(Params, Params.OnUserProfileLoaded);
    NotifyHost(Params, Params.OnServerProfileLoadStart);
    if (!ksbLoadServerByID(KsFixedText(settings.UserSettings.ServerID).c_str(), &settings.ConnectionSettings)) {
        NotifyHost(Params, Params.OnServerProfileLoadFailed);
        return loaded;
    }
    NotifyHost(Params, Params.OnServerProfileLoaded);
    return true;
}

} // namespace

KSA_EXPORT void KSA_CALL ksbInitialize(TKsExecuteParams* Params)
{
    if (Params == nullptr) {
        return;
    }
    std::memset(Params, 0, sizeof *Params);
    Params->SessionResult.SessionID = -1;
    Params->BackupID = -1;
    // Without backup.ini the store leaves the local settings zeroed, and zero is their
    // default but for the block hashes: they are checked unless a profile says otherwise, so
    // the server can check what it stores and a restore what it writes.
    if (!ksbLoadBackupSettings(&Params->LocalSettings)) {
        Params->LocalSettings.BlockHashCheck = 1;
    }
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

KSA_EXPORT int32_t KSA_CALL ksbExecute(const TKsExecuteParams* Params)
{
    if (Params == nullptr) {
        return KSA_EXECUTE_FAILED;
    }
    int32_t result = KSA_EXECUTE_FAILED;
    try {
        // The host's record is read once, here; the run works on this copy and the engine's.
        const auto params = std::make_unique<TKsExecuteParams>(*Params);
        const std::optional<TKsEngineMode> mode = KsEngineModeOfOperation(params->Operation);
        if (!mode) {
            return KSA_EXECUTE_BAD_OPERATION;
        }
        TKsCallbackBackupClient client(*params);
        if (LoadProfiles(client, *params)) {
            try {
                if (client.Execute(KsModeByte(*mode))) {
                    result = KSA_EXECUTE_SUCCEEDED;
                }
            } catch (...) {
                // A failure outside the run's steps: the host learnt of it through its callbacks.
                TraceFailure("ksbExecute");
            }
        }
    } catch (...) {
        // No exception leaves the library.
        TraceFailure("ksbExecute");
    }
    return result;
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
