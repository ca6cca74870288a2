/*
 * Puts a table of run facts through the verdict rule and checks each verdict together with the two
 * yes-or-no questions asked of it, so the three cannot drift apart.
 */
#include "ksRunVerdict.h"

#include <gtest/gtest.h>

TEST(RunVerdictTest, OneRuleForEveryRun)
{
    using V = TKsRunVerdict;
    struct TCase {
        const char* Name;
        TKsRunFacts Facts;
        V Verdict;
    };
    // The first fact outranks the counts: {false, 3, 0, 0} fails with no failure counted. Among
    // ended runs, {true, 0, 0, 0} succeeds while {true, 0, 1, 0} fails.
    const TCase cases[] = {
        {"a whole run", {true, 2, 0, 0}, V::Succeeded},
        {"a run with nothing to walk (a clear)", {true, 0, 0, 0}, V::Succeeded},
        {"a failed file", {true, 1, 0, 3}, V::SucceededWithFailures},
        {"one of two roots missing", {true, 1, 1, 0}, V::SucceededWithFailures},
        {"every root missing", {true, 0, 2, 0}, V::Failed},
        {"every root missing, nothing else failed either", {true, 0, 1, 0}, V::Failed},
        {"not ended: cancelled, rolled back or cut off", {false, 3, 0, 0}, V::Failed},
        {"not ended, with failed files", {false, 1, 0, 5}, V::Failed},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const V verdict = KsRunVerdict(test.Facts);
        EXPECT_EQ(verdict, test.Verdict) << KsRunVerdictName(verdict);
        // Whole implies succeeded; failed is neither.
        EXPECT_EQ(KsRunSucceeded(verdict), test.Verdict != V::Failed);
        EXPECT_EQ(KsRunWhole(verdict), test.Verdict == V::Succeeded);
    }
}
