/*
 * Checks the table of three platforms and the feature queries built on it. The first test compares
 * each row field by field, the second fixes which row an index outside the table leads to, and the
 * third asks whether one platform, or both of a pair, have a feature. Platform numbers past the
 * table are legal input to all of these queries.
 */
#include "ksPlatforms.h"

#include <gtest/gtest.h>

TEST(PlatformsTest, TableRows)
{
    struct Row {
        const char* TextId;
        const char* DisplayName;
        char Delimiter;
        std::vector<char> Forbidden;
        uint8_t Features;
    };
    const Row rows[] = {
        {"gpf", "Generic", '\\', {}, 1},
        {"mswindows", "MS Windows", '\\', {'/', ':', '*', '?', '"', '<', '>', '|'}, 227},
        {"unix", "Unix", '/', {}, 189},
    };
    ASSERT_EQ(Platforms().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // A row's Id equals its index, so the order of the table is part of what callers rely on.
        const TKsPlatform p = GetPlatform(static_cast<int>(i));
        EXPECT_EQ(p.Id, i);
        EXPECT_EQ(p.TextId, rows[i].TextId);
        EXPECT_EQ(p.DisplayName, rows[i].DisplayName);
        EXPECT_EQ(p.PathDelimiter, rows[i].Delimiter);
        EXPECT_EQ(p.ForbiddenChars, rows[i].Forbidden);
        EXPECT_EQ(p.Reserved, ' ');
        EXPECT_EQ(p.Features, rows[i].Features) << p.TextId;
    }
}

TEST(PlatformsTest, IndexesOutsideTheTable)
{
    struct Case {
        int Index;
        const char* TextId;
    };
    // Indexes that do not fit in a byte (-1, 256, 100000) lead to the current platform, row 1.
    // Those that fit but lie past the last row (3, 255) lead to row 0.
    const Case cases[] = {
        {-1, "mswindows"}, {256, "mswindows"}, {100000, "mswindows"}, {3, "gpf"}, {255, "gpf"}, {2, "unix"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetPlatform(c.Index).TextId, c.TextId) << c.Index;
    }
    EXPECT_EQ(CurrentPlatformIndex(), 1);
    EXPECT_EQ(GetCurrentPlatform().TextId, "mswindows");
}

TEST(PlatformsTest, Features)
{
    struct Case {
        uint8_t Feature;
        uint8_t A;
        uint8_t B;
        bool Both;
    };
    // Both platforms must have the feature. Platform 1 has pfAttributes and pfModification, but
    // paired with 7 or 200, which lie past the table, the answer is false. Feature number 8 is
    // false even for platform 1 paired with itself.
    const Case cases[] = {
        {pfRights, 1, 2, false},    {pfModification, 1, 2, true}, {pfCreation, 2, 2, false},       {pfSize, 0, 2, true},
        {pfAttributes, 1, 1, true}, {pfAttributes, 1, 7, false},  {pfModification, 200, 1, false}, {8, 1, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BothPlatformsHaveFeature(c.Feature, c.A, c.B), c.Both)
            << int(c.Feature) << " " << int(c.A) << " " << int(c.B);
    }
    EXPECT_FALSE(PlatformHasFeature(8, 1));
    EXPECT_TRUE(PlatformHasFeature(pfSize, 77));
    EXPECT_FALSE(PlatformHasFeature(pfLastAccess, 77));
}
