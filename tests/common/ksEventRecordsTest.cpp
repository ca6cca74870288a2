/*
 * Sends event, history, log and report messages over a connected socket pair and checks what the
 * other end decodes. Requests travel from Client to Server and replies from Server to Client,
 * written and read by the static methods of TKsGatewayStack and TKsAdminStack. Apart from the byte
 * comparison, the tests send several messages over one pair, so a reader must consume its message
 * completely or the next one is misread. They cover exact bytes, round trips, absent keys and the
 * streamed operation report.
 */
#include "ksEventRecords.h"

#include <gtest/gtest.h>

#include "ksRecordFamilyTest.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

using namespace ks_record_family_test;

namespace {

// Builds a record whose fields hold mostly different values, so that two swapped fields show up in
// a comparison. The braces zero the record first, including the part of BackupName behind the
// text. Negative values check that the sign survives the text form.
TKsActionsHistoryStruct MakeHistory(int64_t ActionID)
{
    TKsActionsHistoryStruct history{};
    history.ActionID = ActionID;
    history.BackupID = 4;
    CopyToCharArray(history.BackupName, "Daily docs");
    history.UserID = -2;
    history.ActionClass = 3;
    history.StartDate = 1700000000;
    history.EndDate = 1700000600;
    history.Options = -5;
    history.TransactionEnd = 2;
    history.Deleted = 1;
    // 2^33 does not fit into 32 bits; a reader or writer that narrowed the value would turn it
    // into 0.
    history.Updated = int64_t{1} << 33;
    history.Erroneous = 0;
    return history;
}

// Compares field by field, so a failure names the field, and the non-fatal checks let one run
// report several differences. BackupName is compared as a C string: bytes behind its terminator do
// not count.
void ExpectSameHistory(const TKsActionsHistoryStruct& A, const TKsActionsHistoryStruct& B)
{
    EXPECT_EQ(+A.ActionID, +B.ActionID);
    EXPECT_EQ(+A.BackupID, +B.BackupID);
    EXPECT_STREQ(A.BackupName, B.BackupName);
    EXPECT_EQ(+A.UserID, +B.UserID);
    EXPECT_EQ(A.ActionClass, B.ActionClass);
    EXPECT_EQ(+A.StartDate, +B.StartDate);
    EXPECT_EQ(+A.EndDate, +B.EndDate);
    EXPECT_EQ(+A.Options, +B.Options);
    EXPECT_EQ(+A.TransactionEnd, +B.TransactionEnd);
    EXPECT_EQ(+A.Deleted, +B.Deleted);
    EXPECT_EQ(+A.Updated, +B.Updated);
    EXPECT_EQ(+A.Erroneous, +B.Erroneous);
}

void ExpectSameEvent(const TKsPendingEventStruct& A, const TKsPendingEventStruct& B)
{
    EXPECT_EQ(+A.EventID, +B.EventID);
    EXPECT_EQ(+A.UserID, +B.UserID);
    EXPECT_EQ(+A.BackupID, +B.BackupID);
    EXPECT_EQ(A.Operation, B.Operation);
    EXPECT_EQ(A.Options, B.Options);
}

} // namespace

TEST(EventRecordsTest, HistoryReplyBytes)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsGatewayStack::WriteGetUserEventsHistoryResponse(*pair.Server, {MakeHistory(11)});
    // Pins the wire form: a Count line, then one line per field with the record index in brackets,
    // text in quotes and numbers bare. TransactionEnd comes before Options here, and the message
    // closes with two CR LF pairs after the last line. Updated is 2^33 written out.
    const std::string expected = "<Response>\nCount:1\nActionID[0]:11\nBackupID[0]:4\nBackupName[0]:\"Daily docs\"\n"
                                 "UserID[0]:-2\nActionClass[0]:3\nStartDate[0]:1700000000\nEndDate[0]:1700000600\n"
                                 "TransactionEnd[0]:2\nOptions[0]:-5\nDeleted[0]:1\nUpdated[0]:8589934592\n"
                                 "Erroneous[0]:0\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}

TEST(EventRecordsTest, RepliesRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();

    const TKsActionsHistoryStructs history = {MakeHistory(1), MakeHistory(2)};
    TKsGatewayStack::WriteGetUserEventsHistoryResponse(*pair.Server, history);
    // Starts with a stale record, so the size of 2 below shows that reading replaces the content
    // and does not append to it.
    TKsActionsHistoryStructs historyRead = {MakeHistory(9)};
    TKsGatewayStack::ReadGetUserEventsHistoryResponse(*pair.Client, historyRead);
    // Fatal on purpose: the lines below index both elements and must not run on a shorter vector.
    ASSERT_EQ(historyRead.size(), 2u);
    ExpectSameHistory(historyRead[0], history[0]);
    ExpectSameHistory(historyRead[1], history[1]);

    // The second event holds 2^40, negative values, 255 and 0, to catch narrowing and lost signs
    // at the edges of the fields.
    const TKsPendingEventStructs events = {{1, 2, 3, 4, 5}, {int64_t{1} << 40, -1, -1, 255, 0}};
    TKsGatewayStack::WriteGetPendingEventsResponse(*pair.Server, events);
    TKsPendingEventStructs eventsRead;
    TKsGatewayStack::ReadGetPendingEventsResponse(*pair.Client, eventsRead);
    ASSERT_EQ(eventsRead.size(), 2u);
    ExpectSameEvent(eventsRead[0], events[0]);
    ExpectSameEvent(eventsRead[1], events[1]);

    TKsGatewayStack::WriteGetPendingEventsResponse(*pair.Server, {});
    // eventsRead still holds the two events from above; a reply without records has to empty it.
    TKsGatewayStack::ReadGetPendingEventsResponse(*pair.Client, eventsRead);
    EXPECT_TRUE(eventsRead.empty());

    TKsAdminStack::WriteRegisterPendingEventForUserResponse(*pair.Server, int64_t{1} << 35);
    EXPECT_EQ(TKsAdminStack::ReadRegisterPendingEventForUserResponse(*pair.Client), int64_t{1} << 35);

    // Encoders under an index, decoded from the message read (an index for each record, as
    // their keys overlap).
    TKsMessage message;
    // The message has neither a Count nor records 0 and 1: these single-record encoders and
    // decoders work purely from the index they are given.
    TKsGatewayStack::EncodePendingEventStruct(events[1], message, 2);
    TKsGatewayStack::EncodeActionsHistoryStruct(history[1], message, 3);
    TKsStackBase::WriteResponse(*pair.Server, message);
    const TKsMessage read = ReadResponseMessage(*pair.Client);
    TKsPendingEventStruct event{};
    TKsGatewayStack::DecodePendingEventStruct(read, 2, event);
    ExpectSameEvent(event, events[1]);
    TKsActionsHistoryStruct one{};
    TKsGatewayStack::DecodeActionsHistoryStruct(read, 3, one);
    ExpectSameHistory(one, history[1]);
}

TEST(EventRecordsTest, RequestsRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        std::string Command;
        // Write runs on the client end and ReadAndCheck on the server end, after the loop has
        // taken the query line off the connection.
        std::function<void(TKsConnection&)> Write;
        std::function<void(TKsConnection&)> ReadAndCheck;
    };
    // 2^40 + 1 has 1 as its low 32 bits, so a narrowed value would arrive as 1 and fail the
    // comparison.
    const int64_t big = (int64_t{1} << 40) + 1;
    const Case cases[] = {
        {"GetPendingEvents",
         [](TKsConnection& c) {
             TKsGatewayStack::WriteGetPendingEventsRequest(c, 42, {6, true});
         },
         [](TKsConnection& c) {
             TKsPendingEventsRequest r;
             TKsGatewayStack::ReadGetPendingEventsRequest(c, r);
             EXPECT_EQ(r.UserID, 6);
             EXPECT_TRUE(r.RemoveFetched);
         }},
        {"RegisterPendingEventForUser",
         [](TKsConnection& c) {
             TKsAdminStack::WriteRegisterPendingEventForUserRequest(c, 42, {-1, 7, 8, 2, 1});
         },
         [](TKsConnection& c) {
             TKsPendingEventStruct r{};
             TKsAdminStack::ReadRegisterPendingEventForUserRequest(c, r);
             ExpectSameEvent(r, {-1, 7, 8, 2, 1});
         }},
        {"UnregisterPendingEventForUser",
         [](TKsConnection& c) {
             TKsAdminStack::WriteUnregisterPendingEventForUserRequest(c, 42, {9, -1});
         },
         [](TKsConnection& c) {
             TKsUnregisterPendingEventRequest r;
             TKsAdminStack::ReadUnregisterPendingEventForUserRequest(c, r);
             EXPECT_EQ(r.EventID, 9);
             EXPECT_EQ(r.UserID, -1);
         }},
        {"NotifyClientEvent",
         [](TKsConnection& c) {
             // The byte 0xE9 followed by a colon is not valid UTF-8, so the text must pass as
             // plain bytes, without conversion or a UTF-8 check.
             TKsGatewayStack::WriteNotifyClientEventRequest(c, 42,
                                                            {12,
                                                             "Sauvegarde termin\xe9"
                                                             ": 3 fichiers",
                                                             1700000001});
         },
         [](TKsConnection& c) {
             TKsClientEventRequest r;
             TKsGatewayStack::ReadNotifyClientEventRequest(c, r);
             EXPECT_EQ(r.Class, 12);
             EXPECT_EQ(r.Content, "Sauvegarde termin\xe9"
                                  ": 3 fichiers");
             EXPECT_EQ(r.ClientDate, 1700000001);
         }},
        {"GetUserEventsHistory",
         [](TKsConnection& c) {
             // The start date is handed over as a date-time value made from seconds and is turned
             // back into seconds for the check, so the comparison is between whole numbers and not
             // between date-time values.
             TKsGatewayStack::WriteGetUserEventsHistoryRequest(c, 42, {-2, 3, LocalSecondsToDateTime(1690000000)});
         },
         [](TKsConnection& c) {
             TKsEventsHistoryRequest r;
             TKsGatewayStack::ReadGetUserEventsHistoryRequest(c, r);
             EXPECT_EQ(r.UserID, -2);
             EXPECT_EQ(r.Options, 3);
             EXPECT_EQ(DateTimeToLocalSeconds(r.StartDate), 1690000000);
         }},
        {"GetUserEventsHistory",
         [&](TKsConnection& c) {
             // The same command again, now with a user id beyond 32 bits and zero for the other
             // two values. The lambda needs its capture to reach big.
             TKsGatewayStack::WriteGetUserEventsHistoryRequest(c, 42, {big, 0, 0});
         },
         [&](TKsConnection& c) {
             TKsEventsHistoryRequest r;
             TKsGatewayStack::ReadGetUserEventsHistoryRequest(c, r);
             EXPECT_EQ(r.UserID, big);
         }},
        {"GetOperationReport", [&](TKsConnection& c) { TKsGatewayStack::WriteGetOperationReportRequest(c, 42, big); },
         [&](TKsConnection& c) { EXPECT_EQ(TKsGatewayStack::ReadGetOperationReportRequest(c), big); }},
        {"FlushEventLog",
         [](TKsConnection& c) {
             TKsGatewayStack::WriteFlushEventLogRequest(c, 42, {5, "My backup", 2});
         },
         [](TKsConnection& c) {
             TKsFlushEventLogRequest r;
             TKsGatewayStack::ReadFlushEventLogRequest(c, r);
             EXPECT_EQ(r.BackupID, 5);
             EXPECT_EQ(r.BackupName, "My backup");
             EXPECT_EQ(r.OriginalTransactionClass, 2);
         }},
        {"BroadcastClientSettings",
         [](TKsConnection& c) { TKsGatewayStack::WriteBroadcastClientSettingsRequest(c, 42, 1986); },
         [](TKsConnection& c) { EXPECT_EQ(TKsGatewayStack::ReadBroadcastClientSettingsRequest(c), 1986); }},
    };
    for (const Case& c : cases) {
        // The order matters: the query line holds the command and the session id 42 and has to be
        // read before the body reader is called, which takes up the parameters behind it.
        c.Write(*pair.Client);
        const TKsStatus status = ReadQueryLine(*pair.Server);
        EXPECT_EQ(status.Text, c.Command);
        EXPECT_EQ(status.SessionID, 42);
        c.ReadAndCheck(*pair.Server);
    }
    // A closing message after the last request: it can be read as code 100 only if the readers
    // above left nothing unread on the connection.
    TKsStackBase::SendOK(*pair.Client);
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*pair.Server, {100}));
}

TEST(EventRecordsTest, DefaultsAndLowBytes)
{
    TKsSocketPair pair = MakeSocketPair();

    // A pending event without Options reads 0; an Operation of 300 keeps its low byte.
    SendRawRequest(pair, "RegisterPendingEventForUser",
                   {{"EventID", "1"}, {"UserID", "2"}, {"BackupID", "3"}, {"Operation", "300"}});
    TKsPendingEventStruct event{};
    // Set to 9 beforehand, so that the 0 expected below must come from the reader and not from the
    // initialisation.
    event.Options = 9;
    TKsAdminStack::ReadRegisterPendingEventForUserRequest(*pair.Server, event);
    // 300 is 256 + 44, so 44 remains.
    EXPECT_EQ(event.Operation, 300 % 256);
    EXPECT_EQ(event.Options, 0);

    // A FlushEventLog without BackupName reads an empty name.
    SendRawRequest(pair, "FlushEventLog", {{"BackupID", "4"}, {"OriginalTransactionClass", "1"}});
    // The old name must be overwritten: an absent BackupName yields an empty text and does not
    // leave the caller's value in place.
    TKsFlushEventLogRequest flush{1, "old", 0};
    TKsGatewayStack::ReadFlushEventLogRequest(*pair.Server, flush);
    EXPECT_EQ(flush.BackupID, 4);
    EXPECT_EQ(flush.BackupName, "");

    // A history element without BackupName reads an empty name; a long one keeps 63.
    std::vector<TKsMessagePart> parts = {{"Count", "2"}};
    // Gives both records the eleven numeric keys with the value 1. BackupName is left out here and
    // added for the second record alone.
    for (const char* index : {"[0]", "[1]"}) {
        for (const char* key : {"ActionID", "BackupID", "UserID", "ActionClass", "StartDate", "EndDate",
                                "TransactionEnd", "Options", "Deleted", "Updated", "Erroneous"}) {
            parts.push_back({std::string(key) + index, "1"});
        }
    }
    // The name comes after the keys of both records, apart from the others of its own record, so
    // the reader must find keys by name and index, not by position. Of the 100 characters 63 are
    // kept, followed by the terminator.
    parts.push_back({"BackupName[1]", std::string(100, 'n')});
    WriteResponseParts(*pair.Server, parts);
    TKsActionsHistoryStructs history;
    TKsGatewayStack::ReadGetUserEventsHistoryResponse(*pair.Client, history);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_STREQ(history[0].BackupName, "");
    EXPECT_EQ(std::string(history[1].BackupName), std::string(63, 'n'));
    EXPECT_EQ(history[1].ActionClass, 1);
}

TEST(EventRecordsTest, RequiredKeys)
{
    TKsSocketPair pair = MakeSocketPair();
    // A row holds the command, a complete set of keys, those of them that must be present, and the
    // reader to call. A key in the set but not in the second list is optional, such as Options of
    // a pending event or BackupName of FlushEventLog. The rows with an empty command are replies.
    // When a reader gains or loses a required key, its row has to change with it.
    const TRequiredKeysCase cases[] = {
        {"GetPendingEvents",
         {{"UserID", "1"}, {"RemoveFetched", "1"}},
         {"UserID", "RemoveFetched"},
         [](TKsConnection& c) {
             TKsPendingEventsRequest r;
             TKsGatewayStack::ReadGetPendingEventsRequest(c, r);
         }},
        {"RegisterPendingEventForUser",
         {{"EventID", "1"}, {"UserID", "2"}, {"BackupID", "3"}, {"Operation", "4"}, {"Options", "5"}},
         {"EventID", "UserID", "BackupID", "Operation"},
         [](TKsConnection& c) {
             TKsPendingEventStruct r{};
             TKsAdminStack::ReadRegisterPendingEventForUserRequest(c, r);
         }},
        {"UnregisterPendingEventForUser",
         {{"EventID", "1"}, {"UserID", "2"}},
         {"EventID", "UserID"},
         [](TKsConnection& c) {
             TKsUnregisterPendingEventRequest r;
             TKsAdminStack::ReadUnregisterPendingEventForUserRequest(c, r);
         }},
        {"NotifyClientEvent",
         {{"Class", "1"}, {"Content", "c"}, {"ClientDate", "5"}},
         {"Class", "Content", "ClientDate"},
         [](TKsConnection& c) {
             TKsClientEventRequest r;
             TKsGatewayStack::ReadNotifyClientEventRequest(c, r);
         }},
        {"GetUserEventsHistory",
         {{"UserID", "1"}, {"Options", "0"}, {"StartDate", "0"}},
         {"UserID", "Options", "StartDate"},
         [](TKsConnection& c) {
             TKsEventsHistoryRequest r;
             TKsGatewayStack::ReadGetUserEventsHistoryRequest(c, r);
         }},
        {"GetOperationReport",
         {{"EventID", "1"}},
         {"EventID"},
         [](TKsConnection& c) { TKsGatewayStack::ReadGetOperationReportRequest(c); }},
        {"FlushEventLog",
         {{"BackupID", "1"}, {"BackupName", "b"}, {"OriginalTransactionClass", "1"}},
         {"BackupID", "OriginalTransactionClass"},
         [](TKsConnection& c) {
             TKsFlushEventLogRequest r;
             TKsGatewayStack::ReadFlushEventLogRequest(c, r);
         }},
        {"BroadcastClientSettings",
         {{"UserSrvCmdPort", "1"}},
         {"UserSrvCmdPort"},
         [](TKsConnection& c) { TKsGatewayStack::ReadBroadcastClientSettingsRequest(c); }},
        {"",
         {{"Count", "1"},
          {"EventID[0]", "1"},
          {"UserID[0]", "2"},
          {"BackupID[0]", "3"},
          {"Operation[0]", "4"},
          {"Options[0]", "5"}},
         {"Count", "EventID[0]", "UserID[0]", "BackupID[0]", "Operation[0]"},
         [](TKsConnection& c) {
             // The indexed keys of a reply follow the same rule as the request: Options may be
             // absent, the other four may not. Count is required too, as it tells how many records
             // to read.
             TKsPendingEventStructs r;
             TKsGatewayStack::ReadGetPendingEventsResponse(c, r);
         }},
        {"",
         {{"EventID", "1"}},
         {"EventID"},
         [](TKsConnection& c) { TKsAdminStack::ReadRegisterPendingEventForUserResponse(c); }},
    };
    // The rows share one connection, so bytes left behind by one reader would upset the rows after
    // it.
    for (const TRequiredKeysCase& c : cases) {
        CheckRequiredKeys(pair, c);
    }
}

TEST(EventRecordsTest, OperationReportTransfer)
{
    TKsSocketPair pair = MakeSocketPair();
    for (const std::string& text :
         {std::string("<?xml version=\"1.0\"?>\r\n<Report>\xe9t\xe9</Report>\r\n"), std::string()}) {
        // The stream is filled from the raw bytes of the text. The first text has CR LF pairs and
        // bytes of 0xE9, which must arrive unchanged; the second is empty, and a report of no
        // bytes still counts as a successful transfer on both ends.
        TKsMemoryStream report(std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_TRUE(TKsGatewayStack::WriteGetOperationReportResponse(*pair.Server, report));
        TKsMemoryStream received;
        EXPECT_TRUE(TKsGatewayStack::ReadGetOperationReportResponse(*pair.Client, received));
        EXPECT_EQ(received.AsString(), text);
    }

    // A refused request: the error is raised and the connection stays aligned.
    TKsStackBase::SendError(*pair.Server, 566, "Object not found. (566)");
    TKsMemoryStream received;
    try {
        // The error reply arrives in place of the report, so the reader raises it with the code
        // and text that were sent. A false result is a different outcome, seen below for a report
        // over the limit.
        TKsGatewayStack::ReadGetOperationReportResponse(*pair.Client, received);
        FAIL() << "no exception";
    } catch (const EKsProtocolError& e) {
        EXPECT_EQ(e.Code(), 566);
        EXPECT_STREQ(e.what(), "Object not found. (566)");
    }
    // An ordinary reply after the refused one: reading it as code 100 shows that the error was
    // consumed whole.
    TKsStackBase::SendOK(*pair.Server);
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*pair.Client, {100}));

    // A report larger than the reader admits closes the connection.
    TKsMemoryStream big(std::vector<uint8_t>(100, 'x'));
    TKsGatewayStack::WriteGetOperationReportResponse(*pair.Server, big);
    // The limit is 99 bytes against a report of 100, one too many. The reader returns false
    // instead of raising, and the client end is disconnected, so this step has to stay the last
    // one on this pair.
    EXPECT_FALSE(TKsGatewayStack::ReadGetOperationReportResponse(*pair.Client, received, 99));
    EXPECT_FALSE(pair.Client->Connected());
}
