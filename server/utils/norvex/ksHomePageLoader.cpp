/*
 * Loads the main view, the server's public record and the history in turn on one thread; a failed
 * view load ends the run early.
 */
#include "ksHomePageLoader.h"

THomePageLoader::THomePageLoader(const TKsConnectionSettings& Settings, int64_t Session)
    : TThreadLoader(Settings, Session), View(Settings, Session), History(Settings, Session)
{
}

THomePageLoader::~THomePageLoader()
{
    // Must come first: Execute uses View and History, which are destroyed after this body.
    StopAndJoin();
}

const TKsRequestOutcome& THomePageLoader::Outcome() const
{
    return View.Outcome.Failed() ? View.Outcome : History.Outcome;
}

void THomePageLoader::Execute()
{
    TDoneOnExit done(*this);
    View.Load();
    if (View.Outcome.ConnectionDropped) {
        View.Load();
    }
    if (View.Outcome.Failed()) {
        return;
    }
    Informed = IsSuccess(ksbGetServerPublicInformation(Settings, &Info));
    History.Load();
    if (History.Outcome.ConnectionDropped) {
        History.Load();
    }
}
