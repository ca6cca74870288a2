#include "ksAccessStrings.h"

#include <gtest/gtest.h>

#include "ksExceptions.h"

TEST(AccessStringsTest, Recognition)
{
    struct Case {
        const char* Text;
        bool IsAccess;
    };
    // The prefix is matched in any case and has to be complete: both slashes are needed, but
    // nothing need follow them.
    const Case cases[] = {
        {"vsa://", true}, {"VSA://p=win-native;", true}, {"Vsa://x", true},
        {"vsa:/", false}, {"/srv/backups", false},       {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAccessString(c.Text), c.IsAccess) << c.Text;
    }
}

TEST(AccessStringsTest, ParseKeepsOrderAndSplitsAtTheFirstEquals)
{
    const auto items = ParseAccessString("vsa://p=win-native;fm=bydrivepath;fv=D:;sp=backups\\a;");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].Key, "p");
    EXPECT_EQ(items[0].Value, "win-native");
    EXPECT_EQ(items[2].Value, "D:");
    EXPECT_EQ(items[3].Key, "sp");
    EXPECT_EQ(items[3].Value, "backups\\a");

    // Blanks before a key are dropped, the empty item between two semicolons is skipped, and an
    // item without an equals sign becomes a key with an empty value.
    const auto odd = ParseAccessString("vsa://  s=a=b;;flag; sm=df");
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0].Key, "s");
    EXPECT_EQ(odd[0].Value, "a=b");
    EXPECT_EQ(odd[1].Key, "flag");
    EXPECT_EQ(odd[1].Value, "");
    EXPECT_EQ(odd[2].Key, "sm");
    EXPECT_EQ(odd[2].Value, "df");

    // Text without the prefix gives no items rather than an error.
    EXPECT_TRUE(ParseAccessString("D:\\backups").empty());
}

TEST(AccessStringsTest, BuildSetAndGet)
{
    EXPECT_EQ(BuildAccessString({}), "vsa://");

    TKsAccessStringsKeyArray items = ParseAccessString("vsa://p=win-native;fv=C:;");
    // Keys are matched without regard to case: FV changes the value of fv, which keeps its place
    // and spelling, while the unknown sp is appended.
    SetAccessStringKey(items, "FV", "D:");
    SetAccessStringKey(items, "sp", "backups\\b");
    EXPECT_EQ(BuildAccessString(items), "vsa://p=win-native;fv=D:;sp=backups\\b;");
    EXPECT_EQ(GetAccessStringKey(items, "SP"), "backups\\b");
    EXPECT_EQ(GetAccessStringKey(items, "missing"), "");

    // Round trip of what was built.
    const auto again = ParseAccessString(BuildAccessString(items));
    ASSERT_EQ(again.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(again[i].Key, items[i].Key);
        EXPECT_EQ(again[i].Value, items[i].Value);
    }
}

TEST(AccessStringsTest, ItemsThatCouldNotBeReadBackAreRefused)
{
    TKsAccessStringsKeyArray items;
    try {
        // A semicolon in the value would end the item early when parsed again. The refusal comes
        // before the array is touched, so it stays empty.
        SetAccessStringKey(items, "sp", "a;b");
        FAIL();
    } catch (const EKsLocalException& e) {
        EXPECT_NE(std::string(e.what()).find("\"sp\""), std::string::npos);
    }
    EXPECT_TRUE(items.empty());
    EXPECT_THROW(SetAccessStringKey(items, "a=b", "x"), EKsLocalException);
    // Building checks the items again, as an array can be filled without SetAccessStringKey.
    EXPECT_THROW(BuildAccessString({{"k", "v;"}}), EKsLocalException);
    // An equals sign is allowed in a value, since parsing splits at the first one; in a key it is
    // refused.
    EXPECT_NO_THROW(SetAccessStringKey(items, "s", "x=y"));
}

namespace {

struct CallbackLog {
    std::string Calls;
    uint16_t Status = 0;
};
// Global because the callbacks are plain functions that can carry no state of their own.
CallbackLog gLog;

// Reports half of what was asked for, so a read of 10 must return 5, the count from the callback
// and not the one requested.
uint16_t FakeRead(TKsStreamIdentifier, void*, int32_t count, int32_t* done)
{
    gLog.Calls += "read;";
    *done = count / 2;
    return gLog.Status;
}
uint16_t FakeWrite(TKsStreamIdentifier, const void*, int32_t count, int32_t* done)
{
    gLog.Calls += "write;";
    *done = count;
    return gLog.Status;
}
uint16_t FakeSeek(TKsStreamIdentifier, int64_t offset, uint16_t, int64_t* position)
{
    gLog.Calls += "seek;";
    *position = offset;
    return gLog.Status;
}
uint16_t FakeClose(TKsStreamIdentifier)
{
    gLog.Calls += "close;";
    return gLog.Status;
}

} // namespace

TEST(InterfacedStreamTest, ForwardsToAWrappedStream)
{
    auto memory = std::make_unique<TKsMemoryStream>();
    TKsInterfacedStream stream(std::move(memory));
    // Leaves h at position 0, so reading 3 bytes from position 1 gives ell.
    stream.WriteBuffer("hello", 5);
    EXPECT_EQ(stream.Size(), 5);
    stream.SetPosition(1);
    char buffer[4] = {};
    stream.ReadBuffer(buffer, 3);
    EXPECT_EQ(std::string(buffer, 3), "ell");
}

TEST(InterfacedStreamTest, CallbacksAndTheirErrors)
{
    const TKsStreamIdentifier id{{1, -2, 3, 4}};
    const TKsStreamCallbacks callbacks{FakeWrite, FakeRead, FakeSeek, FakeClose};
    gLog = {};
    {
        TKsInterfacedStream stream(id, callbacks);
        char buffer[10];
        EXPECT_EQ(stream.Read(buffer, 10), 5);
        EXPECT_EQ(stream.Write(buffer, 10), 10);
        EXPECT_EQ(stream.Seek(7, TKsSeekOrigin::soBeginning), 7);
        // From here on each callback fails with 3, the number shown in brackets in the message;
        // Close below fails for the same reason.
        gLog.Status = 3;
        try {
            stream.Read(buffer, 1);
            FAIL();
        } catch (const EKsException& e) {
            EXPECT_STREQ(e.what(), "Unknow stream #1.-2.3.4 error in TKsInterfacedStream.Read (3)");
        }
        EXPECT_THROW(stream.Close(), EKsException);
    }
    EXPECT_EQ(gLog.Calls, "read;write;seek;read;close;"); // closed once, not again when destroyed

    // Status 0 means success and raises nothing.
    EXPECT_NO_THROW(RaiseStreamError(0, id, "x"));
    try {
        // Without a method name the message leaves out its "in" part.
        RaiseStreamError(9, id, "");
        FAIL();
    } catch (const EKsException& e) {
        EXPECT_STREQ(e.what(), "Unknow stream #1.-2.3.4 error (9).");
    }
}
