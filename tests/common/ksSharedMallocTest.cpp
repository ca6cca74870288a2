/*
 * Checks allocation callbacks that travel in a record of function pointers, so that a block can be
 * freed through the same record that supplied it. InitSharedMalloc has to fill the record before
 * its pointers are used. Sizes that cannot be served give nil and raise no error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/resource.h>

#include "ksSharedMalloc.h"

namespace {

TEST(SharedMallocTest, RecordCarriesTheThreeCallbacks)
{
    TKsSharedMallocFunctions functions{};
    InitSharedMalloc(functions);
    EXPECT_EQ(functions.SharedMallocAlloc, &SharedMallocAlloc);
    EXPECT_EQ(functions.SharedMallocRealloc, &SharedMallocRealloc);
    EXPECT_EQ(functions.SharedMallocFree, &SharedMallocFree);
}

TEST(SharedMallocTest, BlocksAreZeroFilledAndResizable)
{
    const int32_t size = 4096;
    auto* block = static_cast<unsigned char*>(SharedMallocAlloc(size));
    ASSERT_NE(block, nullptr);
    for (int32_t i = 0; i < size; ++i) {
        ASSERT_EQ(block[i], 0) << i;
    }
    // A value other than zero, so that bytes carried over by the resize differ from freshly
    // cleared ones.
    std::memset(block, 0x5A, size);
    block = static_cast<unsigned char*>(SharedMallocRealloc(block, 2 * size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[size - 1], 0x5A);
    EXPECT_EQ(SharedMallocRealloc(block, 0), nullptr); // frees it
    SharedMallocFree(nullptr);
}

TEST(SharedMallocTest, NoSizeGivesNil)
{
    // A negative size must be caught before it becomes an unsigned one, where -1 would turn into
    // the largest size there is.
    for (const int32_t size : {0, -1, INT32_MIN}) {
        EXPECT_EQ(SharedMallocAlloc(size), nullptr) << size;
    }
}

// With the address space capped, so that the heap really runs out: nil, and a block that
// cannot grow is kept.
bool ExhaustedHeapGivesNil()
{
    // 256u << 20 is 268435456 bytes: too little for the nearly 2 GiB of INT32_MAX, ample for 16
    // bytes.
    const rlimit cap{256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &cap);
    void* block = SharedMallocAlloc(INT32_MAX);
    void* small = SharedMallocAlloc(16);
    void* grown = SharedMallocRealloc(small, INT32_MAX);
    return block == nullptr && small != nullptr && grown == nullptr;
}

// In a child, whose capped address space goes with it.
TEST(SharedMallocDeathTest, ExhaustedHeapGivesNilInsteadOfAnError)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a capped address space";
#endif
    // The exit code carries the result out of the child; the empty pattern accepts whatever it
    // prints.
    EXPECT_EXIT(std::exit(ExhaustedHeapGivesNil() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(SharedMallocTest, FreeSharedMemoryGoesThroughTheRecord)
{
    static void* freed = nullptr;
    static int calls = 0;
    TKsSharedMallocFunctions functions{};
    InitSharedMalloc(functions);
    // Only a lambda without captures converts to a function pointer, hence the static variables
    // above.
    functions.SharedMallocFree = [](void* P) {
        ++calls;
        freed = P;
        SharedMallocFree(P);
    };
    void* block = functions.SharedMallocAlloc(64);
    FreeSharedMemory(functions, block);
    FreeSharedMemory(functions, nullptr); // a nil block of an empty list is no error
    // Still 1: the nil block never reached the callback.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(freed, block);
}

} // namespace
