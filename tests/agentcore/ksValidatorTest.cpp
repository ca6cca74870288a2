/*
 * Checks how criteria strings for names, sizes and dates decide about a file, and how collections
 * of validators combine those decisions. A string is first added to one of a validator's three
 * sets, which refuses malformed text; Matches then takes the item, the root folder and the answer
 * to give when the sets are empty. Variables in a name pattern take effect during Matches, so a
 * pattern that expands to nothing is accepted at first and raises later. The last test covers the
 * splitting of text into fields.
 */
#include "ksValidator.h"

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksKernelTestSupport.h"
#include "ksParsers.h"

namespace {

enum class TSet { Dates, Sizes, Names };

// All three times are the same, so a date case does not depend on which of them its criteria look
// at. Times count in days, so a DaysOld of 0.5 means twelve hours ago.
TKsFileVersionItem File(const std::string& Path, int64_t Size = 10, double DaysOld = 0)
{
    TKsFileVersionItem item;
    item.RelativePath = Path;
    item.Size = Size;
    item.Modification = Now() - DaysOld;
    item.Creation = item.Modification;
    item.LastAccess = item.Modification;
    return item;
}

// Returns a reference into the caller's validator, so criteria added through it land there.
TKsValidatorByCriteria& SetOf(TKsValidator& Validator, TSet Set)
{
    switch (Set) {
    case TSet::Dates:
        return Validator.Dates;
    case TSet::Sizes:
        return Validator.Sizes;
    default:
        return Validator.Names;
    }
}

} // namespace

TEST_F(KernelTest, CriteriaStringsDecideAsWritten)
{
    struct Case {
        TSet Set;
        const char* Criteria;
        bool Exclude; // the validator's behaviour, the set's negate flag
        TKsFileVersionItem Item;
        bool Matches;
    };
    const Case cases[] = {
        {TSet::Names, "NID|*.tmp", false, File("Folder/Cache.TMP"), true},
        {TSet::Names, "NID|*.tmp", false, File("Folder/Cache.tmp.old"), false},
        {TSet::Names, "NID|*.tmp", false, File("Cache.tmp/inside.txt"), false}, // the name only
        {TSet::Names, "pcD|Docs/*", false, File("docs/a.txt"), false},
        {TSet::Names, "pcD|Docs/*", false, File("Docs/sub/a.txt"), true},
        {TSet::Names, "fID|/srv/data/*.txt", false, File("A.TXT"), true},
        {TSet::Names, "NIr|*", false, File("a.txt"), false}, // patterns that never match
        {TSet::Names, "NID|*.doc|*.bak", false, File("x/old.bak"), true},
        {TSet::Names, "NID|*.bak", true, File("x/old.bak"), false}, // excluding
        {TSet::Names, "NID|*.bak", true, File("x/new.txt"), true},
        // Each shape of pattern: a plain name, "*" and a tail, anything else.
        {TSet::Names, "NID|thumbs.db", false, File("a/Thumbs.DB"), true},
        {TSet::Names, "NID|thumbs.db", false, File("a/thumbs.db.x"), false},
        {TSet::Names, "NcD|Thumbs.db", false, File("a/thumbs.db"), false},
        {TSet::Names, "NcD|*.TMP", false, File("a/b.tmp"), false},
        {TSet::Names, "NID|*.tmp", false, File("a/.TMP"), true},
        {TSet::Names, "NID|*.tmp", false, File("tmp"), false},
        {TSet::Names, "NID|*", false, File("dir/"), true}, // "*" also matches nothing
        {TSet::Names, "NID|~*", false, File("a/~lock.DOC"), true},
        {TSet::Names, "NID|a?c", false, File("A/ABC"), true},
        {TSet::Names, "NID|a?c", false, File("a/ac"), false},
        {TSet::Names, "NID|*.t*p", false, File("a/x.tmp"), true},
        {TSet::Names, "NID|\xC9t\xE9*", false, File("a/\xE9t\xE9.doc"), false}, // only a to z fold
        {TSet::Names, "pID|docs/*.txt", false, File("Docs/Sub/A.TXT"), true},   // "*" crosses "/"
        {TSet::Sizes, "IA|100|100", false, File("a", 100), true},
        {TSet::Sizes, "IA|100|100", false, File("a", 99), false},
        {TSet::Sizes, "IA|100|100", false, File("a", 101), false},
        {TSet::Sizes, "$A|0|50", false, File("a", 51), false},
        {TSet::Sizes, "I|100|0", false, File("a", 5), true}, // one letter: no bound is read
        {TSet::Dates, "$AMr|0|1440", false, File("a", 1, 2.0), true},
        {TSet::Dates, "$AMr|0|1440", false, File("a", 1, 0.5), false},
        {TSet::Dates, "I$MA|86400|0", false, File("a", 1, 0), true}, // after 1970-01-02
    };
    for (const Case& c : cases) {
        // A new validator for each row keeps the criteria of earlier rows from taking part.
        TKsValidator validator;
        ASSERT_TRUE(SetOf(validator, c.Set).AddCriteria(c.Criteria, c.Exclude)) << c.Criteria;
        // The default answer is false, so a true result has to come from the criteria. An
        // excluding set turns its answer round: with "*.bak" excluded, "old.bak" gives false and
        // "new.txt" gives true.
        EXPECT_EQ(validator.Matches(c.Item, "/srv/data/", false), c.Matches)
            << c.Criteria << " / " << c.Item.RelativePath;
    }
}

TEST_F(KernelTest, InvalidCriteriaAreNotAdded)
{
    TKsValidator validator;
    // "I$|100" lacks its second number although that side is open, and "|||" has fields but no
    // letters.
    for (const char* text : {"I$|100", "", "IA", "|||"}) {
        EXPECT_FALSE(validator.Sizes.AddCriteria(text, false)) << text;
        EXPECT_FALSE(validator.Dates.AddCriteria(text, false)) << text;
    }
    EXPECT_FALSE(validator.Names.AddCriteria("NID", false));
    EXPECT_FALSE(validator.Names.AddCriteria("NID|", false));
    EXPECT_TRUE(validator.Sizes.Empty() && validator.Dates.Empty() && validator.Names.Empty());
    // The refused strings left nothing behind, so Matches gives the default passed to it, here
    // true.
    EXPECT_TRUE(validator.Matches(File("a"), "/", true));
}

TEST_F(KernelTest, PatternEmptyAfterExpansionRaises)
{
    TKsScopedEnvironment empty("KSB_TEST_EMPTY", std::string(""));
    TKsScopedEnvironment folder("KSB_TEST_FOLDER", std::string("Reports"));
    TKsValidator validator;
    ASSERT_TRUE(validator.Names.AddCriteria("pID|%KSB_TEST_FOLDER%/*", false));
    EXPECT_TRUE(validator.Matches(File("reports/a.txt"), "/", false));

    TKsValidator blank;
    ASSERT_TRUE(blank.Names.AddCriteria("NID|%KSB_TEST_EMPTY%", false));
    // Caught by hand because the message is compared too; the ADD_FAILURE after the call reports a
    // match that did not raise.
    try {
        blank.Matches(File("a.txt"), "/", false);
        ADD_FAILURE() << "an empty pattern matched";
    } catch (const EKsException& e) {
        EXPECT_STREQ(e.what(), "Search string cannot be blank");
    }

    // Patterns are tried in order: one that matches first ends the test before the blank one.
    TKsValidator later;
    ASSERT_TRUE(later.Names.AddCriteria("NID|*.txt|%KSB_TEST_EMPTY%", false));
    EXPECT_TRUE(later.Matches(File("d/a.txt"), "/", false));
    EXPECT_THROW(later.Matches(File("d/a.doc"), "/", false), EKsException);
    // Patterns that never match are not tested at all.
    TKsValidator never;
    ASSERT_TRUE(never.Names.AddCriteria("NIr|%KSB_TEST_EMPTY%", false));
    EXPECT_FALSE(never.Matches(File("a.txt"), "/", false));
}

TEST_F(KernelTest, CollectionsAnswerTheEnginesQuestions)
{
    TKsSelectValidators select;
    EXPECT_TRUE(select.Find(File("a"), "/", true)); // none: everything selected
    select.Add();                                   // three empty sets
    EXPECT_TRUE(select.Find(File("a"), "/", true));
    ASSERT_TRUE(select.Add().Names.AddCriteria("NID|*.bak", true));
    EXPECT_TRUE(select.Find(File("a.txt"), "/", true));
    // The empty sets added earlier would answer with the default true, so one agreeing validator
    // is not enough: a single refusal rejects the file.
    EXPECT_FALSE(select.Find(File("a.bak"), "/", true));

    TKsCompressValidators compress;
    compress.Add().AlgoName = "deflate"; // empty sets never choose with default false
    const TKsValidator* found = nullptr;
    EXPECT_FALSE(compress.Find(File("a.txt"), "/", false, &found));
    // A failed search leaves the pointer as it was.
    EXPECT_EQ(found, nullptr);
    TKsValidator& first = compress.Add();
    first.AlgoName = "fastdeflate";
    ASSERT_TRUE(first.Names.AddCriteria("NID|*.txt", false));
    TKsValidator& second = compress.Add();
    second.AlgoName = "maxdeflate";
    // The upper side is open, so its 0 is not applied and a file of 10 bytes matches.
    ASSERT_TRUE(second.Sizes.AddCriteria("I$|0|0", false));
    // "a.txt" satisfies both validators, its name the first and its 10 bytes the second, and the
    // one added earlier wins. "a.doc" fails the name test and falls through to the second.
    ASSERT_TRUE(compress.Find(File("a.txt"), "/", false, &found));
    EXPECT_EQ(found->AlgoName, "fastdeflate");
    ASSERT_TRUE(compress.Find(File("a.doc"), "/", false, &found));
    EXPECT_EQ(found->AlgoName, "maxdeflate");
}

TEST(MultiFieldParser, SplitsByTheFlags)
{
    struct Case {
        const char* Text;
        int Flags;
        TKsPropertiesArray Fields;
    };
    // A separator at the end yields one more, empty field unless empty ones are dropped. Dropping
    // also removes a field of blanks without the trim flag, as in "a| |b", yet leaves the spaces
    // of " a " alone; those go only with the trim flag.
    const Case cases[] = {
        {"a|b|", 0, {"a", "b", ""}},
        {"a|b|", kKsParseDropEmpty, {"a", "b"}},
        {"a| |b", kKsParseDropEmpty, {"a", "b"}},
        {" a | b", kKsParseDropEmpty, {" a ", " b"}},
        {" a | b", kKsParseDropEmpty | kKsParseTrim, {"a", "b"}},
        {"", kKsParseDropEmpty, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TKsMultiFieldParser::Split(c.Text, '|', c.Flags), c.Fields) << c.Text;
    }
}
