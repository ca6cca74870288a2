// The digest that names a session in the logs: the same for the same id, different for
// others, never the id's text, and put in place of the id's whole numbers in a quoted text.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ksSessionDigest.h"

TEST(SessionDigest, SameIdSameDigestOtherIdsOthers)
{
    const int64_t id = 4611686018427387911;
    const std::string digest = SessionDigest(id);
    EXPECT_EQ(digest.size(), 8u);
    EXPECT_EQ(digest.find_first_not_of("0123456789ABCDEF"), std::string::npos) << digest;
    EXPECT_EQ(SessionDigest(id), digest);
    std::set<std::string> digests;
    for (int64_t other = 1; other <= 1000; ++other) {
        digests.insert(SessionDigest(other));
    }
    // 32 bits each: a thousand ids share none but by a chance of about one in ten thousand.
    EXPECT_GE(digests.size(), 999u);
}

TEST(SessionDigest, WholeNumbersOfTheIdAreReplacedInAText)
{
    const int64_t id = 812345;
    const std::string d = SessionDigest(id);
    struct TCase {
        std::string Text;
        std::string Expected;
    };
    const TCase cases[] = {
        {"Invalid session ID: 812345.", "Invalid session ID: " + d + "."},
        {"SessionID=812345) and again 812345", "SessionID=" + d + ") and again " + d},
        {"8123456 and 1812345 are other numbers", "8123456 and 1812345 are other numbers"},
        {"no number", "no number"},
        {"", ""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(WithSessionDigest(c.Text, id), c.Expected) << c.Text;
    }
    EXPECT_EQ(WithSessionDigest("session -1 and 0", -1), "session -1 and 0");
}
