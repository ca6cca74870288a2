/*
 * Offers the requested action to the callback, range-checks whatever value the callback leaves,
 * and passes it to the current power executor, so a callback can swap the action as well as cancel
 * it.
 */
#include "ksShutdownManager.h"

#include "ksDebugTrace.h"
#include "ksPowerActions.h"
#include "ksText.h"

bool TShutdownManager::Run()
{
    if (OnBeforeAction) {
        OnBeforeAction(*this, Action);
    }
    if (Action < kKsShutdownPowerOff || Action > kKsShutdownHibernate) {
        return false;
    }
    const TKsPowerResult result = CurrentPowerExecutor().Run(static_cast<TKsPowerAction>(Action), Force);
    if (result == TKsPowerResult::Refused) {
        TraceLine(Format("Power action %d (force %d) not run: VAULT_NO_POWER_ACTIONS is set", int(Action), int(Force)));
    }
    return result == TKsPowerResult::Done;
}
