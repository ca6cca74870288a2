#pragma once
// A set of user ids waiting for work that cannot be done while the users are connected: the
// backup server keeps one of users whose catalog row changed (to be reloaded) and one of users
// deleted from the catalog (to be removed from memory). The work runs when the last sessions
// end; what it applied leaves the list, so a later session end does not apply it again.
//
// Every operation takes the list's own lock (re-entrant) and nothing else, so the list may
// be used under any other lock; a caller works through the ids Take gave without the lock.

#include <cstdint>
#include <set>
#include <vector>

#include "ksLockObject.h"

class TKsReferencesList : public TKsLockObject {
public:
    // An id already present is not added twice.
    void AddId(int64_t Id);
    bool Contains(int64_t Id);
    int32_t Count();
    // The ids in ascending order, which then leave the list.
    std::vector<int64_t> Take();

private:
    std::set<int64_t> FIds KS_GUARDED_BY(this);
};
