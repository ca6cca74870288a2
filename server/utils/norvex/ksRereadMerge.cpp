/*
 * Runs a read request and shows its failure itself, so a caller given false has only to stop.
 */
#include "ksRereadMerge.h"

#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksSessionGuard.h"

bool ReadRecordAgain(QWidget* Parent, TKsConnectionSettings& Settings, int64_t& Session,
                     const std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)>& Call,
                     const std::string& GoneText, bool* Gone, bool EarlierSaveGivenUp)
{
    const TKsRequestOutcome reread = RunSessionRequest(Settings, Session, Call);
    if (!reread.Failed()) {
        return true;
    }
    // Only the low 16 bits are compared, whatever the high half holds.
    const bool gone = (reread.Result & 0xFFFFu) == kObjectNotFoundCode;
    // Written only on failure: after a success the caller's variable keeps its earlier value.
    if (Gone != nullptr) {
        *Gone = gone;
    }
    if (!GoneText.empty() && gone) {
        KsDialogs().MessageBox(Parent, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), GoneText);
    } else {
        ShowSaveFailure(Parent, Settings, reread, true, EarlierSaveGivenUp);
    }
    return false;
}
