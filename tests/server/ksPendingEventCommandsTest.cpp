// The pending-event commands over TCP: an administrator registers and withdraws events for
// a user, the user fetches its own (once, when it removes them), the limit of 255 events,
// the refused duplicate, and the built-in user's id standing for every user.

#include <string>

#include <gtest/gtest.h>

#include "ksAdminCatalogFixture.h"
#include "ksEventRecords.h"
#include "ksGatewayStack.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class TKsPendingEventCommandsTest : public TKsAdminCatalogTest {
protected:
    void Register(int64_t UserId, int64_t BackupId, uint8_t Operation, uint8_t Options = 0)
    {
        TKsPendingEventStruct event{};
        event.EventID = 12345; // not read
        event.UserID = UserId;
        event.BackupID = BackupId;
        event.Operation = Operation;
        event.Options = Options;
        TKsAdminStack::WriteRegisterPendingEventForUserRequest(Root(), FRootSession, event);
    }

    TKsPendingEventStructs Fetch(TKsConnection& Connection, int64_t SessionId, int64_t UserId, bool Remove)
    {
        TKsPendingEventsRequest request;
        request.UserID = UserId;
        request.RemoveFetched = Remove;
        TKsGatewayStack::WriteGetPendingEventsRequest(Connection, SessionId, request);
        TKsPendingEventStructs events;
        TKsGatewayStack::ReadGetPendingEventsResponse(Connection, events);
        return events;
    }
};

TEST_F(TKsPendingEventCommandsTest, AUserFetchesItsEventsOnce)
{
    Register(FAlice, FAliceBackup, 1, 3);
    const int64_t first = TKsAdminStack::ReadRegisterPendingEventForUserResponse(Root());
    Register(FAlice, FAliceBackup, 2);
    const int64_t second = TKsAdminStack::ReadRegisterPendingEventForUserResponse(Root());
    EXPECT_GT(second, first);
    // The same user, backup and operation again: refused, one event kept.
    Register(FAlice, FAliceBackup, 1, 7);
    const TKsErrorReply duplicate = ReadErrorReply(Root());
    EXPECT_EQ(duplicate.Code, 500);
    EXPECT_EQ(duplicate.Text.rfind("Failed.", 0), 0u) << duplicate.Text;

    // Newest first; the administrator's look leaves them in place.
    TKsPendingEventStructs events = Fetch(Root(), FRootSession, FAlice, false);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(+events[0].EventID, second);
    EXPECT_EQ(+events[1].EventID, first);
    EXPECT_EQ(events[1].Options, 3);
    EXPECT_EQ(+events[1].BackupID, FAliceBackup);
    events = Fetch(Alice(), FAliceSession, -1, true);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_TRUE(Fetch(Alice(), FAliceSession, -1, true).empty());

    // Another user's events are out of alice's reach; the built-in user's id is for
    // administrators and gives nothing.
    TKsPendingEventsRequest request;
    request.UserID = FBob;
    TKsGatewayStack::WriteGetPendingEventsRequest(Alice(), FAliceSession, request);
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 568);
    request.UserID = -2;
    TKsGatewayStack::WriteGetPendingEventsRequest(Alice(), FAliceSession, request);
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 510);
    EXPECT_TRUE(Fetch(Root(), FRootSession, -2, true).empty());
    request.UserID = 999999;
    TKsGatewayStack::WriteGetPendingEventsRequest(Root(), FRootSession, request);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
    Register(999999, FAliceBackup, 1);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
}

TEST_F(TKsPendingEventCommandsTest, AUserHoldsAtMost255EventsAndWithdrawalsKeepToTheirUser)
{
    for (int i = 0; i < 255; ++i) {
        Register(FBob, 1000 + i, 1);
        ASSERT_GT(TKsAdminStack::ReadRegisterPendingEventForUserResponse(Root()), 0) << i;
    }
    Register(FBob, 5000, 1);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 578);
    Register(FAlice, FAliceBackup, 4);
    const int64_t alices = TKsAdminStack::ReadRegisterPendingEventForUserResponse(Root());

    TKsUnregisterPendingEventRequest request;
    request.EventID = alices;
    request.UserID = FBob;
    TKsAdminStack::WriteUnregisterPendingEventForUserRequest(Root(), FRootSession, request);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 569);
    request.UserID = FAlice;
    TKsAdminStack::WriteUnregisterPendingEventForUserRequest(Root(), FRootSession, request);
    ReadOk(Root());
    TKsAdminStack::WriteUnregisterPendingEventForUserRequest(Root(), FRootSession, request);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 569);
    EXPECT_TRUE(Fetch(Alice(), FAliceSession, -1, false).empty());
    // Registration is an administrator's command.
    TKsPendingEventStruct event{};
    event.UserID = -1;
    event.BackupID = FAliceBackup;
    event.Operation = 1;
    TKsAdminStack::WriteRegisterPendingEventForUserRequest(Alice(), FAliceSession, event);
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 502);
}

} // namespace
