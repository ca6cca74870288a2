/*
 * Keeps a locked set of ids that callers add to and later drain in one step.
 */
#include "ksReferencesList.h"

void TKsReferencesList::AddId(int64_t Id)
{
    TKsLockGuard guard(*this);
    FIds.insert(Id);
}

bool TKsReferencesList::Contains(int64_t Id)
{
    TKsLockGuard guard(*this);
    return FIds.count(Id) != 0;
}

int32_t TKsReferencesList::Count()
{
    TKsLockGuard guard(*this);
    return static_cast<int32_t>(FIds.size());
}

std::vector<int64_t> TKsReferencesList::Take()
{
    // Copying and clearing share one hold, so an id added meanwhile waits for the next Take and is
    // not lost.
    TKsLockGuard guard(*this);
    std::vector<int64_t> ids(FIds.begin(), FIds.end());
    FIds.clear();
    return ids;
}
