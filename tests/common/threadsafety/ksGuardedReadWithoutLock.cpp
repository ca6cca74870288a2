// Compiled by the clang build's check of the lock annotations, which must refuse it: a member
// read without the lock its declaration names.
// A compiler input, never run: its test (tests/common/CMakeLists.txt) passes when clang's
// diagnostic names FValue and FLock.
#include "ksMutex.h"

class TCounter {
public:
    int Peek() { return FValue; }

private:
    TKsMutex FLock; // guards FValue
    int FValue KS_GUARDED_BY(FLock) = 0;
};

int main()
{
    TCounter counter;
    return counter.Peek();
}
