/*
 * Pins the exact results of the text helpers: trimming, case, integer conversion, character
 * arrays, formatting and UTF-8. The tests share no state, and most compare a call with a literal.
 * Bytes above 0x7F are written as escapes, so the results don't depend on how the source is
 * encoded.
 */
#include "ksText.h"

#include <gtest/gtest.h>

TEST(TextTest, TrimDropsBlanksAndControlCharacters)
{
    EXPECT_EQ(Trim("  \t a b \r\n"), "a b");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim(" \x01\x1f "), "");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a "), "  a");
    EXPECT_EQ(Trim("\xe9t\xe9"), "\xe9t\xe9"); // Latin-1 letters are not blanks
}

TEST(TextTest, CaseRules)
{
    EXPECT_TRUE(SameText("Echo", "ECHO"));
    EXPECT_FALSE(SameText("Echo", "Echo "));
    EXPECT_FALSE(SameText("\xe9", "\xc9")); // é and É differ under the a-z rule
    EXPECT_EQ(UpperCase("abc\xe9"), "ABC\xe9");
    EXPECT_EQ(LowerCase("ABC\xc9"), "abc\xc9");
    // Case must be ignored here: by plain byte order a comes after A and the result would be
    // positive.
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_GT(CompareText("b", "A"), 0);
    // The first two characters are equal without case, so the shorter text comes first.
    EXPECT_LT(CompareText("ab", "AB0"), 0);

    // Subtracting 0x20 throughout would turn \xff into \xdf and the division sign \xf7 into \xd7,
    // so these, like \xdf, have to be left alone.
    EXPECT_EQ(Latin1UpperCase("\xe9t\xe9 \xfc\xdf\xff\xf7"), "\xc9T\xc9 \xdc\xdf\xff\xf7");
    EXPECT_EQ(Latin1LowerCase("\xc9T\xc9 \xdc\xd7"), "\xe9t\xe9 \xfc\xd7");
}

TEST(TextTest, IntegerTexts)
{
    struct Case {
        const char* Text;
        bool Ok32;
        int32_t Value32;
        bool Ok64;
        int64_t Value64;
    };
    // Hexadecimal may fill all the bits of the type, so $FFFFFFFF is -1 in 32 bits and 4294967295
    // in 64. Decimal must fit as a signed number, so 2147483648 is refused in 32 bits. Leading
    // blanks pass and trailing ones do not.
    const Case cases[] = {
        {"0", true, 0, true, 0},
        {"  42", true, 42, true, 42},
        {"-17", true, -17, true, -17},
        {"+5", true, 5, true, 5},
        {"2147483647", true, 2147483647, true, 2147483647},
        {"-2147483648", true, INT32_MIN, true, -2147483648LL},
        {"2147483648", false, 0, true, 2147483648LL},
        {"$FF", true, 255, true, 255},
        {"0x10", true, 16, true, 16},
        {"$FFFFFFFF", true, -1, true, 4294967295LL},
        {"$100000000", false, 0, true, 4294967296LL},
        {"9223372036854775807", false, 0, true, INT64_MAX},
        {"-9223372036854775808", false, 0, true, INT64_MIN},
        {"9223372036854775808", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {"12 ", false, 0, false, 0},
        {"abc", false, 0, false, 0},
        {"1.5", false, 0, false, 0},
        {"$", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        int32_t v32 = 0;
        int64_t v64 = 0;
        EXPECT_EQ(TryStrToInt(c.Text, v32), c.Ok32) << c.Text;
        EXPECT_EQ(TryStrToInt64(c.Text, v64), c.Ok64) << c.Text;
        // The output is compared only after success; what a failed conversion leaves there is not
        // pinned.
        if (c.Ok32) {
            EXPECT_EQ(v32, c.Value32) << c.Text;
        }
        if (c.Ok64) {
            EXPECT_EQ(v64, c.Value64) << c.Text;
        }
    }
    EXPECT_EQ(StrToIntDef("x", 7), 7);
    EXPECT_EQ(StrToInt64Def("-1", 7), -1);
    try {
        StrToInt("abc");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(TruncToCardinal(-1), 0xFFFFFFFFu);
    // Only the low eight bits remain: 0x1FF is 511 and becomes 255.
    EXPECT_EQ(TruncToByte(0x1FF), 0xFF);
}

TEST(TextTest, CharArrays)
{
    char name[5];
    // Five bytes hold four characters and the terminator, so the text is cut after d.
    CopyToCharArray(name, "abcdefgh");
    EXPECT_EQ(CharArrayToString(name), "abcd");
    EXPECT_EQ(name[4], '\0');
    CopyToCharArray(name, "ab");
    EXPECT_EQ(name[2], '\0');
    // This byte held d from the first copy, so zero proves that the tail is cleared too.
    EXPECT_EQ(name[3], '\0');
    EXPECT_EQ(CharArrayToString(name), "ab");

    // There is no terminator here, so reading has to stop at the array's own length.
    const char full[3] = {'x', 'y', 'z'};
    EXPECT_EQ(CharArrayToString(full), "xyz");
}

TEST(TextTest, FormatPrintsWholeValues)
{
    EXPECT_EQ(Format("%s (%d)", "Command not understood.", 504), "Command not understood. (504)");
    // This value needs more than 32 bits, so it shows that %d prints a 64-bit argument uncut.
    EXPECT_EQ(Format("%d", int64_t{-9000000000}), "-9000000000");
    EXPECT_EQ(Format("<%s:%d> %s", "admin", 12, "x"), "<admin:12> x");
}

TEST(TextTest, TextToUtf8KeepsUtf8NamesAndReadsTheRestAsLatin1)
{
    struct Case {
        std::string Input;
        bool Valid;
        std::string Utf8;
    };
    // Validity is decided for the whole text: one bad sequence makes every byte count as Latin-1,
    // and each byte from 0x80 up becomes two. The literal before "es" is split because a hex
    // escape would otherwise take in the e.
    const Case cases[] = {
        {"plain.txt", true, "plain.txt"},
        {"caf\xC3\xA9 cr\xC3\xA8me.txt", true, "caf\xC3\xA9 cr\xC3\xA8me.txt"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"op\xE9ration", false, "op\xC3\xA9ration"},                 // the server's own Latin-1
        {"donn\xE9" "es", false, "donn\xC3\xA9" "es"},
        {"\xC3", false, "\xC3\x83"},                                  // cut sequence
        {"\xC0\xAF", false, "\xC3\x80\xC2\xAF"},                      // overlong
        {"\xED\xA0\x80", false, "\xC3\xAD\xC2\xA0\xC2\x80"},          // surrogate
        {"\xF4\x90\x80\x80", false, "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"}, // past U+10FFFF
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.Input), c.Valid) << c.Input;
        EXPECT_EQ(TextToUtf8(c.Input), c.Utf8) << c.Input;
    }
    EXPECT_EQ(Latin1ToUtf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
}
