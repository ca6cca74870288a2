#include "ksRereadMerge.h"

#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksSessionGuard.h"

bool ReadRecordAgain(QWidget* Parent, TKsConnectionSettings& Settings, int64_t& Session,
                     const std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)>& Call,
                     const std::string& GoneText)
{
    const TKsRequestOutcome reread = RunSessionRequest(Settings, Session, Call);
    if (!reread.Failed()) {
        return true;
    }
    if (!GoneText.empty() && (reread.Result & 0xFFFFu) == kObjectNotFoundCode) {
        KsDialogs().MessageBox(Parent, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), GoneText);
    } else {
        ShowSaveFailure(Parent, Settings, reread, true);
    }
    return false;
}
