#include "ksDcpBase64.h"

#include <gtest/gtest.h>

TEST(Base64Test, EncodesWithPadding)
{
    struct Case {
        std::string Data;
        const char* Text;
    };
    const Case cases[] = {
        {"", ""},        {"a", "YQ=="},          {"ab", "YWI="},
        {"abc", "YWJj"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64EncodeStr(c.Data), c.Text) << c.Text;
        EXPECT_EQ(Base64DecodeStr(c.Text), c.Data) << c.Text;
    }
}

TEST(Base64Test, DecodesWholeGroupsOnly)
{
    struct Case {
        const char* Text;
        std::string Data;
    };
    const Case cases[] = {
        {"YWJ", ""},          // fewer than four characters
        {"YWJjZA", "abc"},    // characters past the last whole group
        {"YQ==YWJj", "aabc"}, // padding ends its own group only
        {"Y===", std::string("`", 1)},
        {"!!!!", std::string(3, '\0')}, // foreign characters count as 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64DecodeStr(c.Text), c.Data) << c.Text;
    }
}
