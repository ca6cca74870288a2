/*
 * Checks an ini serializer three ways: on objects filled in memory, on text passed through a
 * memory stream, and on a file on disk. WriteSection fills one section between an open and a
 * close, while Saved and Load turn the whole object into text and back, so expected results can be
 * compared byte for byte. Reads go through a section opened by index, and that index follows the
 * name order, not the order of writing. A test must therefore know the sorting rules before it can
 * pick a section.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksFastIniSerializer.h"
#include "ksTempFolder.h"

namespace {

std::string Saved(TKsFastIniSerializer& Ini)
{
    TKsMemoryStream stream;
    Ini.SaveToStream(stream);
    return stream.AsString();
}

void Load(TKsFastIniSerializer& Ini, const std::string& Text)
{
    // The bytes are copied one for one with no terminator, so Latin-1 characters above 0x7F reach
    // the loader unchanged.
    TKsMemoryStream stream(std::vector<uint8_t>(Text.begin(), Text.end()));
    Ini.LoadFromStream(stream);
}

void WriteSection(TKsFastIniSerializer& Ini, const std::string& Name,
                  const std::vector<std::pair<std::string, std::string>>& Pairs)
{
    // A failed ASSERT leaves this helper but not the calling test. If a write fails, the section
    // stays open, and the next WriteSection on the same object then fails here too.
    ASSERT_TRUE(Ini.OpenWriteSection(Name));
    for (const auto& [key, value] : Pairs) {
        ASSERT_TRUE(Ini.WriteString(key, value));
    }
    Ini.CloseWriteSection();
}

TEST(FastIniSerializer, SectionsAreWrittenInNameOrderWithCrLfLines)
{
    TKsFastIniSerializer ini;
    EXPECT_FALSE(ini.Modified());
    WriteSection(ini, "b", {{"x", "1"}});
    WriteSection(ini, "A", {{"x", "1"}, {"y", "2"}});
    EXPECT_TRUE(ini.Modified());
    EXPECT_EQ(Saved(ini), "[A]\r\nx=1\r\ny=2\r\n\r\n[b]\r\nx=1\r\n\r\n");
}

TEST(FastIniSerializer, NameOrderPutsPunctuationBeforeDigitsAndPrefixesFirst)
{
    struct TCase {
        const char* Lower;
        const char* Higher;
    };
    // Plain byte order would fail several of these pairs. In "K=1; O=5" and "K=10; O=3" the fourth
    // characters are ';' (0x3B) and '0' (0x30), yet the first name must sort lower. Likewise 'a'
    // (0x61) comes before 'B' (0x42), and 0xE9 falls between 'e' and 'z' (0x7A).
    const TCase cases[] = {
        {"K=1; O=5", "K=10; O=3"}, {"K=1", "K=1; O=5"}, {"K=10; O=1", "K=9; O=1"}, // identifiers compare as text
        {"K=7; O=12", "K=7; O=3"}, {"A", "b"},          {"a", "B"},
        {"cafe", "caf\xE9"},       {"caf\xE9", "cafz"},
    };
    for (const TCase& c : cases) {
        EXPECT_LT(CompareFastIniNames(c.Lower, c.Higher), 0) << c.Lower << " / " << c.Higher;
        EXPECT_GT(CompareFastIniNames(c.Higher, c.Lower), 0) << c.Lower << " / " << c.Higher;
    }
    // 0xC9 and 0xE9 are the two cases of one Latin-1 letter, so case folding has to reach beyond
    // ASCII.
    EXPECT_EQ(CompareFastIniNames("Caf\xC9", "caf\xE9"), 0);

    TKsFastIniSerializer ini;
    WriteSection(ini, "K=10; O=3", {{"a", "1"}});
    WriteSection(ini, "K=1; O=5", {{"a", "1"}});
    ASSERT_EQ(ini.SectionCount(), 2);
    EXPECT_EQ(ini.SectionName(0), "K=1; O=5");
    // Starting at -1 shows that a failed search still sets the index. The 0 is where "K=1" would
    // sort, just before "K=1; O=5".
    int32_t index = -1;
    EXPECT_FALSE(ini.FindSection("K=1", index));
    EXPECT_EQ(index, 0);
}

TEST(FastIniSerializer, OpenAndWriteRulesAndCaseInsensitiveNames)
{
    TKsFastIniSerializer ini;
    EXPECT_FALSE(ini.WriteString("k", "v"));
    EXPECT_FALSE(ini.Modified());
    ASSERT_TRUE(ini.OpenWriteSection("Name"));
    EXPECT_FALSE(ini.OpenWriteSection("Other"));
    EXPECT_TRUE(ini.WriteBool("t", true));
    EXPECT_TRUE(ini.WriteBool("f", false));
    EXPECT_TRUE(ini.WriteInteger("n", -42));
    EXPECT_TRUE(ini.WriteString("K", "first"));
    EXPECT_TRUE(ini.WriteString("k", "second")); // same key, first spelling kept
    ini.CloseWriteSection();
    ASSERT_TRUE(ini.OpenWriteSection("NAME")); // the same section
    ini.CloseWriteSection();
    EXPECT_EQ(ini.SectionCount(), 1);
    // True is stored as -1 and false as 0. The second write to "k" changes the value in place, and
    // reopening as "NAME" neither empties nor renames the section.
    EXPECT_EQ(Saved(ini), "[Name]\r\nt=-1\r\nf=0\r\nn=-42\r\nK=second\r\n\r\n");

    ASSERT_TRUE(ini.OpenReadSection(0));
    // The refused second open leaves the first one standing, which the reads below depend on.
    EXPECT_FALSE(ini.OpenReadSection(0));
    EXPECT_TRUE(ini.ReadBool("t", false));
    EXPECT_FALSE(ini.ReadBool("f", true));
    EXPECT_EQ(ini.ReadInteger("n", 0), -42);
    EXPECT_EQ(ini.ReadString("k", ""), "second");
    EXPECT_EQ(ini.ReadString("absent", "dflt"), "dflt");
    ini.CloseReadSection();
    EXPECT_EQ(ini.ReadString("k", "closed"), "closed");
    EXPECT_FALSE(ini.OpenReadSection(5));
}

TEST(FastIniSerializer, ReadersFallBackToTheDefault)
{
    TKsFastIniSerializer ini;
    // A number must fill the whole value, so "12a" does not read as 12, and 99999999999, above the
    // 32-bit maximum 2147483647, is not cut down to fit.
    Load(ini, "[s]\r\nbad=12a\r\nbig=99999999999\r\nyes=TRUE\r\nno=false\r\nword=maybe\r\n");
    ASSERT_TRUE(ini.OpenReadSection(0));
    EXPECT_EQ(ini.ReadInteger("bad", 7), 7);
    EXPECT_EQ(ini.ReadInteger("big", 7), 7);
    EXPECT_TRUE(ini.ReadBool("yes", false));
    EXPECT_FALSE(ini.ReadBool("no", true));
    // Both defaults are tried, because a single one could not tell a fallback from a parsed value.
    EXPECT_TRUE(ini.ReadBool("word", true));
    EXPECT_FALSE(ini.ReadBool("word", false));
}

TEST(FastIniSerializer, LoadingFollowsTheLineRules)
{
    TKsFastIniSerializer ini;
    // LF, CR and CR LF each end a line here. The pair before the first header has no section and
    // is dropped, "[[x]]" loses both pairs of brackets, "K=2" overwrites k, and "v=a=b" splits at
    // its first equals sign.
    Load(ini, "ignored=1\n[[x]]\rk=1\r\nK=2\r\nv=a=b\nnoequals\n\n[dup]\r\nd=1\r\n[DUP]\r\nd=2\r\n");
    ASSERT_EQ(ini.SectionCount(), 2);
    EXPECT_EQ(ini.SectionName(0), "dup");
    EXPECT_EQ(ini.SectionName(1), "x");
    ASSERT_TRUE(ini.OpenReadSection(1));
    EXPECT_EQ(ini.ReadString("k", ""), "2");
    EXPECT_EQ(ini.ReadString("v", ""), "a=b");
    EXPECT_EQ(ini.ReadString("", "none"), ""); // the empty line replaced "oequals"
    EXPECT_EQ(ini.ReadString("ignored", "none"), "none");
    ini.CloseReadSection();
    ASSERT_TRUE(ini.OpenReadSection(0));
    EXPECT_EQ(ini.ReadString("d", ""), "1"); // a repeated header's lines are dropped
    // Section "dup" has no "=" line because no empty line follows its pair, which also shows that
    // CR LF counts as one line end. Saving works while a section is open for reading.
    EXPECT_EQ(Saved(ini), "[dup]\r\nd=1\r\n\r\n[x]\r\nk=2\r\nv=a=b\r\n=\r\n\r\n");
}

TEST(FastIniSerializer, TextRoundTripsWithEqualsSemicolonsAndLatin1)
{
    TKsFastIniSerializer ini;
    // The literal is split after \xE9 because a hex escape takes every hex digit that follows, and
    // the 'e' of "es" would become part of it.
    WriteSection(ini, "K=6; O=12",
                 {{"P", "C:\\Donn\xE9"
                        "es\\r\xE9sum\xE9=1;2.doc"},
                  {"ID", "12"}});
    WriteSection(ini, "K=1; O=3", {{"N", "Caf\xE9; \xC0 l'\xE9t\xE9"}, {"E", "-1"}});
    WriteSection(ini, "K=10; O=3", {{"U", "x"}});
    const std::string text = Saved(ini);

    TKsFastIniSerializer again;
    Load(again, text);
    ASSERT_EQ(again.SectionCount(), 3);
    EXPECT_EQ(again.SectionName(0), "K=1; O=3");
    EXPECT_EQ(again.SectionName(1), "K=10; O=3");
    EXPECT_EQ(again.SectionName(2), "K=6; O=12");
    ASSERT_TRUE(again.OpenReadSection(2));
    EXPECT_EQ(again.ReadString("P", ""), "C:\\Donn\xE9"
                                         "es\\r\xE9sum\xE9=1;2.doc");
    again.CloseReadSection();
    ASSERT_TRUE(again.OpenReadSection(0));
    EXPECT_EQ(again.ReadString("N", ""), "Caf\xE9; \xC0 l'\xE9t\xE9");
    EXPECT_TRUE(again.ReadBool("E", false));
    again.CloseReadSection();
    // Loading a saved text gives each section one more pair: the empty key of its end line.
    EXPECT_EQ(Saved(again), "[K=1; O=3]\r\nN=Caf\xE9; \xC0 l'\xE9t\xE9\r\nE=-1\r\n=\r\n\r\n"
                            "[K=10; O=3]\r\nU=x\r\n=\r\n\r\n"
                            "[K=6; O=12]\r\nP=C:\\Donn\xE9"
                            "es\\r\xE9sum\xE9=1;2.doc\r\nID=12\r\n=\r\n\r\n");
}

TEST(FastIniSerializer, FilesRoundTripAndAMissingFileRaises)
{
    TKsTempFolder folder;
    const std::string path = folder.Path() + "/export.bsys";
    TKsFastIniSerializer ini;
    WriteSection(ini, "s", {{"k", "v"}});
    ini.SaveToFile(path);
    // A second object is used so that the value read can only have come from the file.
    TKsFastIniSerializer again;
    again.LoadFromFile(path);
    ASSERT_EQ(again.SectionCount(), 1);
    ASSERT_TRUE(again.OpenReadSection(0));
    EXPECT_EQ(again.ReadString("k", ""), "v");
    EXPECT_THROW(again.LoadFromFile(folder.Path() + "/absent"), EStreamError);
}

TEST(FastIniSerializer, LoadingAddsToWhatIsHeldAndKeepsOpenSections)
{
    TKsFastIniSerializer ini;
    WriteSection(ini, "m", {{"k", "1"}});
    ASSERT_TRUE(ini.OpenReadSection(0));
    // Both sections hold a key k, so reading "1" proves that the open section is still "m" after
    // the insertion moved it from index 0 to 1.
    Load(ini, "[a]\r\nk=2\r\n"); // sorts before the open section
    EXPECT_EQ(ini.ReadSectionIndex(), 1);
    EXPECT_EQ(ini.ReadString("k", ""), "1");
}

} // namespace
