// Compiled by the clang build's check of the lock annotations: reads and writes under the
// lock their member names pass.
// A compiler input, never run: its test (tests/common/CMakeLists.txt) passes when clang
// accepts it with no thread-safety diagnostic.
#include "ksLockObject.h"
#include "ksMutex.h"

class TCounter {
public:
    int Next()
    {
        TKsMutexLock lock(FLock);
        return ++FValue;
    }
    int NextLocked() KS_REQUIRES(FLock) { return ++FValue; }
    int Both()
    {
        TKsMutexLock lock(FLock);
        return NextLocked();
    }

private:
    TKsMutex FLock; // guards FValue
    int FValue KS_GUARDED_BY(FLock) = 0;
};

class TManager : public TKsLockObject {
public:
    int Count()
    {
        TKsLockGuard guard(*this);
        return FCount;
    }

private:
    int FCount KS_GUARDED_BY(this) = 0;
};

int main()
{
    TCounter counter;
    TManager manager;
    return counter.Next() + counter.Both() + manager.Count();
}
