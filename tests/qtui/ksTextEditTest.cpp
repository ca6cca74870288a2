#include <gtest/gtest.h>

#include "ksQtTestSupport.h"
#include "ksTextEdit.h"

namespace {

class TextEditTest : public TKsQtTest {};

struct TTypingCase {
    int FieldSize;
    QString Typed;
    std::string Kept;
};

// What the record's field cannot hold is refused while typing, never cut afterwards; the
// field's size is in bytes of the UTF-8 the text is sent as.
TEST_F(TextEditTest, TypingKeepsToTheFieldInUtf8Bytes)
{
    const TTypingCase cases[] = {
        {8, QStringLiteral("abc"), "abc"},
        {4, QStringLiteral("abcdef"), "abc"},
        {8, QString::fromUtf8("caf\xC3\xA9"), "caf\xC3\xA9"},
        {8,
         QString::fromUtf8("a\xE2\x82\xAC"
                           "b"),
         "a\xE2\x82\xAC"
         "b"},                                                             // any character
        {6, QString::fromUtf8("\xC3\xA9t\xC3\xA9s"), "\xC3\xA9t\xC3\xA9"}, // "s" would pass 5 bytes
        {4, QString::fromUtf8("ab\xC3\xA9"), "ab"},                        // "é" would pass 3 bytes
        {8, QString::fromUtf8("\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"), "\xE4\xB8\xAD\xE4\xB8\xAD"},
    };
    for (const TTypingCase& c : cases) {
        TKsTextEdit edit(nullptr, c.FieldSize);
        edit.show();
        TypeText(edit, c.Typed);
        EXPECT_EQ(edit.Text(), c.Kept) << c.Typed.toStdString();
    }
}

// A server text shows as UTF-8 when it is valid UTF-8, else as Latin-1; kept as shown, it goes
// back as the bytes it came as; changed, as UTF-8.
TEST_F(TextEditTest, SetTextShowsEitherEncodingAndKeepsItsBytes)
{
    const struct {
        const char* Set;
        const char* Shown; // UTF-8
    } cases[] = {
        {"r\xE9sum\xE9", "r\xC3\xA9sum\xC3\xA9"},
        {"Donn\xC3\xA9\x65s/\xC3\xA9t\xC3\xA9.txt", "Donn\xC3\xA9\x65s/\xC3\xA9t\xC3\xA9.txt"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        TKsTextEdit edit(nullptr, 32);
        edit.show();
        edit.SetText(c.Set);
        EXPECT_EQ(edit.text(), QString::fromUtf8(c.Shown)) << c.Set;
        EXPECT_EQ(edit.Text(), c.Set);
        TypeText(edit, QString::fromUtf8("\xC3\xA7"));
        EXPECT_EQ(edit.Text(), std::string(c.Shown) + "\xC3\xA7") << c.Set;
    }
    TKsTextEdit edit(nullptr, 32);
    EXPECT_EQ(edit.maxLength(), 31);
}

} // namespace
