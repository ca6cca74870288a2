/*
 * Checks how the exception classes build their messages, which class a static raise helper throws,
 * and how an exception turns into the code and text of an error reply. The tests share no state. A
 * protocol error can carry a numeric code that is added to its message, while the other exceptions
 * carry text only and get the code 500 from ErrorReplyOf.
 */
#include "ksExceptions.h"

#include <gtest/gtest.h>

TEST(ExceptionsTest, ProtocolErrorAppendsItsCode)
{
    struct Case {
        uint16_t Code;
        const char* Text;
        const char* Message;
    };
    // The suffix is a blank and the code in brackets, added even to an empty text, so code 0 with
    // "" gives " (0)". 65535 is the largest uint16_t.
    const Case cases[] = {
        {505, "Invalid data context", "Invalid data context (505)"},
        {504, "Command not understood.", "Command not understood. (504)"},
        {65535, "Top", "Top (65535)"},
        {0, "", " (0)"},
    };
    for (const Case& c : cases) {
        try {
            EKsProtocolError::RaiseIfNot(false, c.Code, c.Text);
            FAIL() << "no exception for " << c.Code;
        } catch (const EKsProtocolError& e) {
            EXPECT_EQ(e.Code(), c.Code);
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

TEST(ExceptionsTest, ReplyTextIsKeptAsReceived)
{
    // The text received already ends in its code, so building the exception from it must not
    // append a second "(521)".
    const EKsProtocolError e = EKsProtocolError::CreateFromReply(521, "Transaction not found. (521)");
    EXPECT_EQ(e.Code(), 521);
    EXPECT_STREQ(e.what(), "Transaction not found. (521)");
}

TEST(ExceptionsTest, RaiseHelpersRaiseTheClassTheyAreCalledOn)
{
    EXPECT_THROW(EKsPropertyBadType::RaiseIfNot(false, "bad"), EKsPropertyBadType);
    EXPECT_THROW(EKsPropertyNotExists::RaiseIf(true, "none"), EKsPropertyNotExists);
    EXPECT_THROW(EKsInvalidStatusType::RaiseMessage("type"), EKsInvalidStatusType);
    EXPECT_THROW(EKsInvalidStatusCode::RaiseIfNil(nullptr, "code"), EKsInvalidStatusCode);
    EXPECT_THROW(EKsLocalException::RaiseIfNot(false, "Session not found."), EKsLocalException);
    // Every class is a local exception and an EKsException.
    EXPECT_THROW(EKsPropertyBadType::RaiseMessage("x"), EKsLocalException);
    EXPECT_THROW(EKsProtocolError::RaiseCode(500, "x"), EKsException);

    int value = 1;
    EXPECT_NO_THROW(EKsLocalException::RaiseIfNil(&value, "not nil"));
    EXPECT_NO_THROW(EKsLocalException::RaiseIf(false, "x"));
    EXPECT_NO_THROW(EKsLocalException::RaiseIfNot(true, "x"));
    EXPECT_NO_THROW(EKsProtocolError::RaiseIf(false, 500, "x"));

    // The inherited operations give a protocol error code 0 and the message unchanged.
    try {
        EKsProtocolError::RaiseIfNot(false, "plain");
        FAIL();
    } catch (const EKsProtocolError& e) {
        // Code 0 here stands for no code given, so no " (0)" is appended, unlike an explicit code
        // 0.
        EXPECT_EQ(e.Code(), 0);
        EXPECT_STREQ(e.what(), "plain");
    }
}

TEST(ExceptionsTest, RangeBoundsAreInclusive)
{
    struct Case {
        int32_t Value;
        bool Raises;
    };
    // Both bounds, -5 and 10, pass; -6 and 11, one step outside, raise.
    const Case cases[] = {{-5, false}, {10, false}, {0, false}, {-6, true}, {11, true}, {INT32_MIN, true}};
    for (const Case& c : cases) {
        if (c.Raises) {
            EXPECT_THROW(EKsLocalException::RaiseIfNotInRange(c.Value, -5, 10, "range"), EKsLocalException) << c.Value;
        } else {
            EXPECT_NO_THROW(EKsLocalException::RaiseIfNotInRange(c.Value, -5, 10, "range")) << c.Value;
        }
    }
}

TEST(ExceptionsTest, ErrorReplyOfAnException)
{
    const TKsErrorReply protocol = ErrorReplyOf(EKsProtocolError(538, "Storage not available."));
    EXPECT_EQ(protocol.Code, 538);
    EXPECT_EQ(protocol.Text, "Storage not available. (538)");

    const TKsErrorReply other = ErrorReplyOf(EKsLocalException("Session not found."));
    EXPECT_EQ(other.Code, 500);
    EXPECT_EQ(other.Text, "Session not found.");

    // An exception from outside the EKs classes is accepted too, and its text passes unchanged.
    const TKsErrorReply foreign = ErrorReplyOf(std::runtime_error("disk full"));
    EXPECT_EQ(foreign.Code, 500);
    EXPECT_EQ(foreign.Text, "disk full");
}
