#include "ksServerHistoryLoader.h"

#include "ksHistoryView.h"

namespace {

// Every date, and every user (the server answers this one for administrators only).
constexpr int32_t kEveryDate = 1;
constexpr int64_t kEveryUser = -2;

} // namespace

TServerHistoryLoader::TServerHistoryLoader(const TKsConnectionSettings& Settings, int64_t Session)
    : TThreadLoader(Settings, Session)
{
}

TServerHistoryLoader::~TServerHistoryLoader()
{
    StopAndJoin();
}

void TServerHistoryLoader::Execute()
{
    TDoneOnExit done(*this);
    Load();
}

void TServerHistoryLoader::Load()
{
    Items.clear();
    Groups.clear();
    Users.clear();
    // The start date goes along but the server does not read it with "every date".
    uint32_t result = 0;
    LoadUserEvents(Settings, kEveryDate, Items, kEveryUser, Session, Now(), &result);
    // The users and groups are read with it: the names of a history shown beside users read
    // at another time (or never, the main reload having failed) would be missing or stale.
    if (IsSuccess(result)) {
        LoadGroups(Settings, Groups, Session, &result);
    }
    TKsUserStructs members;
    for (size_t g = 0; g < Groups.size() && IsSuccess(result); ++g) {
        LoadUsersOfGroup(Settings, members, Groups[g].GroupID, Session, &result);
        Users.insert(Users.end(), members.begin(), members.end());
    }
    Outcome.Take(result, Settings, Session);
    // The server sends them oldest first.
    SortHistoryNewestFirst(Items);
}
