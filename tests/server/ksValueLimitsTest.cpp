// Values the catalog cannot hold, over TCP against the real catalog: refused with 576 in the
// server's own words (never the engine's message, which quotes the statement), nothing of
// them stored; and names holding control bytes reach the log as blanks.

#include <string>

#include <gtest/gtest.h>

#include "ksAdminContentFixture.h"
#include "ksGatewayStack.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

// Each test sends a value over a client connection that the server must refuse or clean, then
// checks both the answer and what is left behind. The first reads raw error replies and lists the
// ranges afterwards, the second catches the upload client's exception and carries on in the same
// transaction, and the third reads the log after a failed login.
constexpr const char* kInvalidValueText = "Invalid value for object received, aborted. (576)";

class TKsValueLimitsTest : public TKsAdminContentTest {};

} // namespace

TEST_F(TKsValueLimitsTest, DaysAndHoursOutOfRangeAnswer576AndStoreNothing)
{
    TKsTestLogin alice = Login("alice");
    struct TCase {
        const char* Name;
        int64_t Day;
        int64_t Start;
        int64_t End;
    };
    const TCase cases[] = {
        {"a day bit above Sunday", 0x80, 0, 3600},
        {"a negative day set", -1, 0, 3600},
        {"a start past the year 9999", 1, int64_t{1} << 50, (int64_t{1} << 50) + 60},
        {"an end before the year 1", 1, 0, -(int64_t{1} << 50)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SendQuery(*alice, "UpdateTimeRange", alice.Session,
                  {{"ID", "-1"},
                   {"UserID", "-1"},
                   {"Day", IntToStr(c.Day)},
                   {"StartHour", IntToStr(c.Start)},
                   {"EndHour", IntToStr(c.End)}});
        const TKsErrorReply reply = ReadErrorReply(*alice);
        EXPECT_EQ(reply.Code, 576);
        EXPECT_EQ(reply.Text, kInvalidValueText);
    }
    // This runs on the same connection and session, so it also shows that four refusals leave both
    // usable. It names the same UserID as the updates, so a range stored by one of them would be
    // listed.
    SendQuery(*alice, "GetTimeRangesList", alice.Session, {{"UserID", "-1"}});
    TKsTimeRangeStructs ranges;
    TKsGatewayStack::ReadGetTimeRangesListResponse(*alice, ranges);
    EXPECT_TRUE(ranges.empty());
}

TEST_F(TKsValueLimitsTest, AFilePathLongerThanItsColumnAnswers576InTheServersWords)
{
    TKsTestLogin alice = Login("alice");
    TKsUploadClient client(*alice, alice.Session);
    const int64_t backup = client.CreateBackup("Limits");
    const int64_t root = client.AddRoot(backup, "C:\\Data");
    client.StartTransaction(backup);
    client.SetCurrentRoot(root);
    try {
        // The name is 600 letters plus the 4 bytes of ".txt", which gives the 604 in the expected
        // text.
        client.PutFile(std::string(600, 'f') + ".txt", {{'x'}});
        ADD_FAILURE() << "a file path over 512 bytes was accepted";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 576);
        EXPECT_EQ(std::string(E.what()), "Invalid value for object received: its path holds 604 bytes, the catalog "
                                         "holds paths of at most 512 bytes. (576)");
    }
    // The transaction goes on: a file of a sound name is stored and committed.
    EXPECT_TRUE(client.PutFile("sound.txt", {{'x'}}));
    client.Commit();
}

TEST_F(TKsValueLimitsTest, ControlBytesOfAUserNameReachTheLogAsBlanks)
{
    TKsClientConnection client;
    client.Connect("127.0.0.1", FServer->BoundPort());
    client.SetReadTimeout(20000);
    try {
        // A hex escape runs on as long as hex digits follow; here '[' and 'o' end the two escapes,
        // so each yields one byte.
        StartSession(client, "ev\x1B[2Jil\x07one@corp", "x");
        ADD_FAILURE() << "an unknown user was let in";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 520);
    }
    // Each control byte becomes one blank. Asserting this first keeps the scan below from passing
    // on a log that lacks the name.
    ASSERT_TRUE(LogHas("ev [2Jil one@corp"));
    const std::string log = FSite->MainLog();
    for (const char c : log) {
        if (c != '\r' && c != '\n') {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // would fail the check.
            ASSERT_GE(static_cast<unsigned char>(c), 0x20u) << "a control byte in the log";
        }
    }
}
