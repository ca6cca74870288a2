#pragma once
// What the console knows of the server it works on, shared by the main window and its pages:
// the connection and session, and the lists the last reloads fetched. The main window owns
// it; the pages read it and the history page refills History. Nothing here knows a window.
//
// GUI thread only, but Settings and Session, which the session watchdog's thread reads too:
// they are set before it starts and never changed while it runs.

#include <cstdint>
#include <string>

#include "liblinkgateintf.h"
#include "profilerecords.h"

struct TKsServerModel {
    TKsConnectionSettings Settings{};
    TKsUserSettings UserSettings{};
    int64_t Session = -1;
    TKsGroupStructs Groups;
    TKsUserStructs Users;
    // The operations history, fetched once (HistoryLoaded) and again on demand.
    bool HistoryLoaded = false;
    TKsActionsHistoryStructs History;
    // Why the last fetch of the history failed, "" when it succeeded: History is then the
    // last one fetched (empty when none ever was), not the server's.
    std::string HistoryFailure;
};
