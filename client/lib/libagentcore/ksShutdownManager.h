#pragma once
// One power action after a run, as a client program asks for it through ksbPostAction: the
// manager is made, given its action and force flag, run once and freed. The action goes to
// the current power executor (platform/ksPowerActions.h), which tests replace by a recorder.
//
// Not thread-safe: one manager per action.

#include <cstdint>
#include <functional>

// Values of TShutdownManager::Action.
inline constexpr uint8_t kKsShutdownNothing = 0;
inline constexpr uint8_t kKsShutdownPowerOff = 1;
inline constexpr uint8_t kKsShutdownRestart = 2;
inline constexpr uint8_t kKsShutdownLogOff = 3;
inline constexpr uint8_t kKsShutdownSuspend = 4;
inline constexpr uint8_t kKsShutdownHibernate = 5;

class TShutdownManager {
public:
    // Called first by Run with the manager and its action, which it may change (0 cancels).
    using TBeforeAction = std::function<void(TShutdownManager& Sender, uint8_t& Action)>;

    // 1 power off, 2 restart, 3 log off, 4 suspend, 5 hibernate; 0 and any other value do
    // nothing.
    uint8_t Action = kKsShutdownPowerOff;
    // Go on even when programs hold the action back (systemd's inhibitors).
    bool Force = true;
    TBeforeAction OnBeforeAction;

    // Runs the action. True when the executor reports it done; nothing run (an action of 0 or
    // out of range, or a refusal of the executor, which is traced) gives false.
    bool Run();
};
