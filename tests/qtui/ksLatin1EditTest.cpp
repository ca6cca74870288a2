/*
 * Types into and sets the text of a line edit bound to a fixed-size Latin-1 field, then compares
 * what it shows with the bytes it returns.
 */
#include <gtest/gtest.h>

#include "ksLatin1Edit.h"
#include "ksQtTestSupport.h"

namespace {

class Latin1EditTest : public TKsQtTest {};

struct TTypingCase {
    int FieldSize;
    QString Typed;
    std::string Kept;
};

// What the record's field cannot hold is refused while typing, never cut afterwards.
TEST_F(Latin1EditTest, TypingKeepsToTheFieldAndToLatin1)
{
    // One byte of the field size is held back: size 4 keeps "abc" out of "abcdef". A refused
    // character does not end the typing, so the "b" after the euro sign is still taken.
    const TTypingCase cases[] = {
        {8, QStringLiteral("abc"), "abc"},
        {4, QStringLiteral("abcdef"), "abc"},
        {8, QString::fromUtf8("caf\xC3\xA9"), "caf\xE9"},
        {8,
         QString::fromUtf8("a\xE2\x82\xAC"
                           "b"),
         "ab"}, // the euro sign is not Latin-1
        {8, QString::fromUtf8("\xE4\xB8\xAD"), ""},
    };
    for (const TTypingCase& c : cases) {
        TKsLatin1Edit edit(nullptr, c.FieldSize);
        edit.show();
        TypeText(edit, c.Typed);
        EXPECT_EQ(edit.Text(), c.Kept) << c.Typed.toStdString();
    }
}

TEST_F(Latin1EditTest, SetTextShowsLatin1Bytes)
{
    TKsLatin1Edit edit(nullptr, 32);
    edit.SetText("r\xE9sum\xE9");
    // text() gives Qt's characters, Text() the field's bytes.
    EXPECT_EQ(edit.text(), QString::fromUtf8("r\xC3\xA9sum\xC3\xA9"));
    EXPECT_EQ(edit.Text(), "r\xE9sum\xE9");
    EXPECT_EQ(edit.maxLength(), 31);
}

} // namespace
