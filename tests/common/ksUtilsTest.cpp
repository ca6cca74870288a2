/*
 * Checks the small helpers for login names, size texts, dates, GUIDs, files and lookup values.
 * Each test stands alone and feeds a helper with edge cases, mostly from tables of input and
 * expected output. The expected texts hold French units and a decimal comma, so they do not depend
 * on the language of the machine.
 */
#include "ksUtils.h"

#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "ksTempFolder.h"

TEST(UtilsTest, SplitAndJoinLoginNames)
{
    struct Case {
        const char* Text;
        bool Split;
        const char* User;
        const char* Domain;
    };
    // The split is at the first @, so a@b@c gives a and b@c. Without an @ the result is false and
    // the whole text is the user.
    const Case cases[] = {
        {"admin@office", true, "admin", "office"},
        {"a@b@c", true, "a", "b@c"},
        {"@office", true, "", "office"},
        {"admin@", true, "admin", ""},
        {"admin", false, "admin", ""},
    };
    for (const Case& c : cases) {
        // Filled with junk to show that both outputs are overwritten, even when the domain is
        // empty.
        std::string user = "junk";
        std::string domain = "junk";
        EXPECT_EQ(SplitUserAndDomain(c.Text, user, domain), c.Split) << c.Text;
        EXPECT_EQ(user, c.User);
        EXPECT_EQ(domain, c.Domain);
    }
    EXPECT_EQ(JoinUserAndDomain("admin", ""), "admin");
    EXPECT_EQ(JoinUserAndDomain("admin", "office"), "admin@office");
}

TEST(UtilsTest, FrenchSizeTexts)
{
    struct Case {
        int64_t Size;
        const char* Text;
    };
    // A unit is left only above 1024 of it: 1024 stays in Octets and 1025 becomes 1 Ko. At most
    // two decimals are kept and trailing zeros dropped, so 1280 / 1024 gives 1,25 and 5 1/3 Go
    // gives 5,33.
    const Case cases[] = {
        {0, "0 Octets"},
        {1, "1 Octets"},
        {1024, "1024 Octets"},
        {1025, "1 Ko"},
        {1536, "1,5 Ko"},
        {1280, "1,25 Ko"},
        {1048576, "1024 Ko"},
        {1048577, "1 Mo"},
        {3 * 1048576 + 104858, "3,1 Mo"},
        {1073741824, "1024 Mo"},
        {5 * 1073741824LL, "5 Go"},
        {5 * 1073741824LL + 1073741824LL / 3, "5,33 Go"},
        {1099511627776LL, "1024 Go"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatByteSize(c.Size), c.Text) << c.Size;
    }
}

TEST(UtilsTest, DropMillisecondsKeepsTheSecond)
{
    // With 789 milliseconds, rounding would give second 13; the part must be cut off.
    const TDateTime value = EncodeDateTime({2026, 5, 17, 8, 30, 12, 789});
    const TKsDateTimeParts parts = DecodeDateTime(DropMilliseconds(value));
    EXPECT_EQ(parts.Millisecond, 0);
    EXPECT_EQ(parts.Second, 12);
    EXPECT_EQ(parts.Minute, 30);
    EXPECT_EQ(parts.Day, 17);
}

TEST(UtilsTest, GuidTexts)
{
    // The fixed 4 and the digit from 8, 9, A or B mark a random GUID of version 4. The length of
    // 38 is 32 digits, 4 hyphens and 2 braces.
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string guid = NewGuidString();
        EXPECT_EQ(guid.size(), 38u);
        EXPECT_TRUE(std::regex_match(guid, form)) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(UtilsTest, FileTests)
{
    TKsTempFolder folder;
    const std::string file = folder.File("a.txt");
    WriteTextFile(file, "x");
    EXPECT_TRUE(IsExistingFile(file));
    // A folder exists but does not count as a file.
    EXPECT_FALSE(IsExistingFile(folder.Path()));
    EXPECT_TRUE(RemoveFile(file));
    EXPECT_FALSE(IsExistingFile(file));
    // Removing a file that is already gone returns false and does not raise.
    EXPECT_FALSE(RemoveFile(file));
}

TEST(UtilsTest, SmallMappingsAndTables)
{
    // Kinds 1 to 3 map to themselves; the others tried, 4 and 255 included, fall back to 0.
    const int kinds[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {255, 0}};
    for (const auto& k : kinds) {
        EXPECT_EQ(TransactionKindToClass(static_cast<uint8_t>(k[0])), k[1]);
    }
    EXPECT_EQ(BoolToInt(true), 1);
    EXPECT_EQ(BoolToInt(false), 0);
    EXPECT_STREQ(kSchedulePeriodNames[0], "Toutes les heures");
    EXPECT_STREQ(kSchedulePeriodNames[8], "Tous les mois");
    EXPECT_FALSE(QueryPackageName().empty());
}
