#include <gtest/gtest.h>

#include "ksCommandHandlers.h"

TEST(CommandFlags, AWriterNeedsNoReadLockOfItsClass)
{
    struct Case {
        uint32_t Flags;
        uint32_t Normalized;
    };
    const Case cases[] = {
        {0x300, 0x100},               // roots: write and read
        {0x4060, 0x4060},             // time ranges written, commit, reload
        {0x8000, 0x8000},             // time ranges read
        {0x3000000, 0x1000000},       // events: write and read
        {0x40448 | 0x80000, 0x40448}, // users: write wins
        {0x802a00, 0x802a00},         // different classes keep their bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalizeCommandFlags(c.Flags), c.Normalized) << std::hex << c.Flags;
    }
}
