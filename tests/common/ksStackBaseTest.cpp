/*
 * Checks the text protocol of TKsStackBase in both directions: a message is written from a
 * TKsMessage as a status line in angle brackets, lines of the form name:value and a closing pair
 * of empty lines, then read back and queried through typed getters. Streams and files travel
 * beside it as raw bytes, mostly behind a line with their size. Both ends of the socket pair live
 * in one process, so small data is written first and read afterwards, while large data needs a
 * writer thread. Where cases share a connection, each must read exactly what it wrote, or the next
 * one starts in the remains.
 */
#include "ksStackBase.h"

#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ksSocketPair.h"
#include "ksStreams.h"
#include "ksTempFolder.h"

namespace {

// Takes exactly Count bytes off the connection without interpreting them, so line ends can be
// compared too. Surplus bytes stay in the connection and would shift the comparison of the
// following case.
std::string ReadRaw(TKsConnection& Connection, size_t Count)
{
    std::string bytes(Count, '\0');
    Connection.ReadBytes(bytes.data(), Count);
    return bytes;
}

// Leaves the property list empty for the caller to fill. The status code keeps its default, since
// a query line carries none.
TKsMessage Query(const std::string& Command, int64_t SessionID)
{
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Command;
    message.Status.SessionID = SessionID;
    return message;
}

} // namespace

TEST(StackBaseTest, WireFormOfEachKind)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        std::function<void(TKsConnection&)> Write;
        std::string Wire;
    };
    // Each line ends in "\n" alone, while the message ends with "\r\n\r\n". An empty text still
    // leaves its blank before the ">".
    const Case cases[] = {
        {[](TKsConnection& c) { TKsStackBase::SendOK(c); }, "<Notification 100 OK>\n\r\n\r\n"},
        {[](TKsConnection& c) { TKsStackBase::SendError(c, 504, "Command not understood. (504)"); },
         "<Error 504 Command not understood. (504)>\n\r\n\r\n"},
        {[](TKsConnection& c) { TKsStackBase::SendNotification(c, 101, ""); }, "<Notification 101 >\n\r\n\r\n"},
        {[](TKsConnection& c) {
             // The session goes into the status line as @42. The number is written bare, whereas
             // the blank in "my backup" makes the writer put quotes around the value.
             TKsMessage message = Query("GetBackup", 42);
             TKsStackBase::AddInt64Property(message, "BackupID", -1);
             TKsStackBase::AddStringProperty(message, "Name", "my backup");
             TKsStackBase::WriteMessage(c, message);
         },
         "<Query GetBackup @42>\nBackupID:-1\nName:\"my backup\"\n\r\n\r\n"},
        {[](TKsConnection& c) {
             // The kind is not set here: WriteResponse supplies the status line itself, unlike
             // WriteMessage, which goes by the kind in the message.
             TKsMessage message;
             TKsStackBase::AddBoolProperty(message, "Done", true);
             TKsStackBase::WriteResponse(c, message);
         },
         "<Response>\nDone:1\n\r\n\r\n"},
        {[](TKsConnection& c) {
             // Both calls work on the same string, and the second adds to what the first left
             // there. The 7 does not appear in the query line, and the response line comes without
             // the closing empty lines, so that properties can follow it.
             std::string line;
             TKsStackBase::FormatQueryLine("Ping", false, line, true, 7);
             TKsStackBase::FormatResponseLine(false, line);
             c.Write(line);
         },
         "<Query Ping>\n\r\n\r\n<Response>\n"},
    };
    for (const Case& c : cases) {
        c.Write(*pair.Client);
        EXPECT_EQ(ReadRaw(*pair.Server, c.Wire.size()), c.Wire);
    }
    // A message whose kind was never set has no status line to be written, so WriteMessage throws.
    TKsMessage unknown;
    try {
        TKsStackBase::WriteMessage(*pair.Client, unknown);
        FAIL() << "no exception";
    } catch (const EKsPropertyNotExists& e) {
        EXPECT_STREQ(e.what(), "Unknow status type for the message.");
    }
}

TEST(StackBaseTest, StatusLinesParse)
{
    struct Case {
        const char* Line;
        TKsStatusType Kind;
        // -1 where the line has no code, as in queries and responses, or where the code is not a
        // number.
        int32_t Code;
        const char* Text;
        // -1 where no session is given or the digits do not fit: 99999999999999999999 is beyond 64
        // bits and counts as no session.
        int64_t SessionID;
    };
    // The marks +, ?, - and $ are short forms of Notification, Query, Error and Response. Text
    // before the "<" is skipped and the first ">" ends the line, so "junk <- 5 a > b>" is error 5
    // with the text "a". An error without a readable code or without its ">" keeps its kind but
    // loses code and text. The @ has a meaning in queries only: in "user a@b." it is plain text.
    const Case cases[] = {
        {"<Notification 100 OK>", stNotification, 100, "OK", -1},
        {"<+ 101 >", stNotification, 101, "", -1},
        {"<Query GetBackup>", stQuery, -1, "GetBackup", -1},
        {"<Query GetBackup @-1>", stQuery, -1, "GetBackup", -1},
        {"<Query GetBackup @42>", stQuery, -1, "GetBackup", 42},
        {"<? GetBackup @42>", stQuery, -1, "GetBackup", 42},
        {"<query GetBackup @abc>", stQuery, -1, "GetBackup", -1},
        {"<Query GetBackup @99999999999999999999>", stQuery, -1, "GetBackup", -1},
        {"<Error 521 Login refused for user a@b. (521)>", stError, 521, "Login refused for user a@b. (521)", -1},
        {"junk <- 5 a > b>", stError, 5, "a", -1},
        {"<Error x text>", stError, -1, "", -1},
        {"<Error 5 unfinished", stError, -1, "", -1},
        {"<Response>", stResponse, -1, "", -1},
        {"<$>", stResponse, -1, "", -1},
        {"<Hello 1 x>", stUnknown, -1, "x", -1},
        {"", stUnknown, -1, "", -1},
        {"no bracket", stUnknown, -1, "", -1},
    };
    for (const Case& c : cases) {
        TKsStatus status;
        // A value that no case expects: it shows that the parser resets the code even when the
        // line has none.
        status.Code = 12345;
        TKsStackBase::ParseStatusLine(c.Line, status);
        EXPECT_EQ(status.Kind, c.Kind) << c.Line;
        EXPECT_EQ(status.Code, c.Code) << c.Line;
        EXPECT_EQ(status.Text, c.Text) << c.Line;
        EXPECT_EQ(status.SessionID, c.SessionID) << c.Line;
    }
}

TEST(StackBaseTest, PropertyBlocksParse)
{
    TKsMessage message;
    // Seven lines go in and five properties come out, as the line without a colon and the one
    // without a name are dropped. The first colon splits a line, so c:\dir keeps its own. Tabs
    // vanish from names and values alike: "x", tab, "y" becomes "xy". In the last line the blank
    // before the quotes goes, the outer quotes are removed and each doubled quote becomes one.
    // That line also needs no line end.
    TKsStackBase::ParsePropertyBlock(
        "A:1\r\nno colon\r\n:empty name\r\nPath:c:\\dir\r\nT\tab:x\ty\nEmpty:\nLast: \"a \"\"b\"\"\"", message);
    // Fatal, because the loop below would otherwise index past the end of Parts.
    ASSERT_EQ(message.Count(), 5);
    const std::pair<const char*, const char*> expected[] = {
        {"A", "1"}, {"Path", "c:\\dir"}, {"Tab", "xy"}, {"Empty", ""}, {"Last", "a \"b\""}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(message.Parts[i].Name, expected[i].first);
        EXPECT_EQ(message.Parts[i].Value, expected[i].second);
    }
}

TEST(StackBaseTest, MessagesRoundTripOverASocket)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsConnection& client = *pair.Client;
    TKsConnection& server = *pair.Server;

    // One exchange: Write runs to its end before Read starts, on the same thread. What it sends
    // must therefore fit into the socket's buffers, or the write would wait for a reader that
    // never comes.
    struct Case {
        const char* Name;
        std::function<void()> Write;
        std::function<void()> Read;
    };
    const Case cases[] = {
        {"acknowledgement", [&] { TKsStackBase::SendOK(server); },
         [&] { TKsStackBase::ReadNotificationExpecting(client, {100}); }},
        {"unexpected notification code", [&] { TKsStackBase::SendOK(server); },
         [&] {
             // The code is refused only after the whole notification has been taken off the
             // connection. There is no skipping here, so a remainder would be read by the next
             // case.
             try {
                 TKsStackBase::ReadNotificationExpecting(client, {101});
                 ADD_FAILURE() << "no exception";
             } catch (const EKsInvalidStatusCode& e) {
                 EXPECT_STREQ(e.what(), "Invalid status code read (100)");
             }
         }},
        {"query with session",
         [&] {
             TKsMessage message = Query("StartTransaction", 42);
             TKsStackBase::AddIntegerProperty(message, "Kind", 1);
             TKsStackBase::WriteMessage(client, message);
         },
         [&] {
             // A query is read in two steps: the status line gives command and session, then the
             // property block is read up to and including the end of the message.
             TKsMessage message;
             TKsStackBase::ReadStatusExpecting(server, {stQuery}, message.Status);
             TKsStackBase::ReadPropertyBlock(server, message);
             EXPECT_EQ(message.Status.Text, "StartTransaction");
             EXPECT_EQ(message.Status.SessionID, 42);
             // Sent as "Kind" and asked for as "kind": property names are found regardless of
             // case.
             EXPECT_EQ(TKsStackBase::GetIntegerProperty(message, "kind", 0, true), 1);
         }},
        {"query without session",
         [&] {
             std::string line;
             TKsStackBase::FormatQueryLine("GetServerPublicInfos", false, line, true, 0);
             client.Write(line);
         },
         [&] {
             TKsMessage message;
             TKsStackBase::ReadStatusExpecting(server, {stQuery}, message.Status);
             // Needed although the query has no properties, since this call also consumes the
             // closing empty lines.
             TKsStackBase::ReadPropertyBlock(server, message);
             EXPECT_EQ(message.Status.Text, "GetServerPublicInfos");
             EXPECT_EQ(message.Status.SessionID, -1);
             EXPECT_EQ(message.Count(), 0);
         }},
        {"quoted and unsafe values",
         [&] {
             TKsMessage message;
             TKsStackBase::AddStringProperty(message, "Blank", "my backup");
             TKsStackBase::AddStringProperty(message, "Quotes", "say \"hi\" now");
             TKsStackBase::AddStringProperty(message, "Bare", "\"x\"");
             TKsStackBase::AddStringProperty(message, "Colon", "c:\\dir");
             TKsStackBase::AddStringProperty(message, "Edges", " a ");
             TKsStackBase::AddStringProperty(message, "Tab", "a\tb");
             // Sent as it stands, this value would end its line and then the message, and
             // "Injected:1" would pass for a property. Each carriage return, line feed or tab
             // therefore becomes one blank: the four characters after the "a" arrive as four
             // blanks.
             TKsStackBase::AddStringProperty(message, "Split", "a\r\n\r\nInjected:1");
             // "<-" and "<Error" also open an error line, which the reader looks for within a
             // block. Inside a value they must stay plain text and not raise an error.
             TKsStackBase::AddStringProperty(message, "Arrow", "Old <- new");
             TKsStackBase::AddStringProperty(message, "Path", "a <Error b");
             TKsStackBase::AddStringProperty(message, "Empty", "");
             TKsStackBase::WriteResponse(server, message);
         },
         [&] {
             TKsMessage message;
             TKsStackBase::ReadResponse(client, message);
             const std::pair<const char*, const char*> expected[] = {
                 {"Blank", "my backup"},
                 {"Quotes", "say \"hi\" now"},
                 {"Bare", "\"x\""},
                 {"Colon", "c:\\dir"},
                 {"Edges", " a "},
                 {"Tab", "a b"},
                 {"Split", "a    Injected:1"},
                 {"Arrow", "Old <- new"},
                 {"Path", "a <Error b"},
                 {"Empty", ""},
             };
             for (const auto& [name, value] : expected) {
                 // "?" is not among the expected values, so a default returned by mistake would be
                 // noticed.
                 EXPECT_EQ(TKsStackBase::GetStringProperty(message, name, "?", true), value) << name;
             }
             // Starts at 0 to show that a failed search sets the index to -1.
             int32_t index = 0;
             EXPECT_FALSE(TKsStackBase::FindProperty(message, "Injected", index));
             EXPECT_EQ(index, -1);
         }},
        {"duplicate names: the last one wins",
         [&] {
             TKsMessage message;
             TKsStackBase::AddIntegerProperty(message, "A", 1);
             TKsStackBase::AddIntegerProperty(message, "B", 2);
             TKsStackBase::AddIntegerProperty(message, "A", 3);
             TKsStackBase::WriteResponse(server, message);
         },
         [&] {
             TKsMessage message;
             TKsStackBase::ReadResponse(client, message);
             // The reader puts the last line first, so A:1, B:2, A:3 arrive as 3, 2, 1. The getter
             // takes the first match from the front, which is why the value written last wins.
             ASSERT_EQ(message.Count(), 3);
             EXPECT_EQ(message.Parts[0].Name, "A");
             EXPECT_EQ(message.Parts[0].Value, "3");
             EXPECT_EQ(message.Parts[1].Value, "2");
             EXPECT_EQ(message.Parts[2].Value, "1");
             EXPECT_EQ(TKsStackBase::GetIntegerProperty(message, "a", 0, true), 3);
         }},
        {"typed getters, defaults and bad types",
         [&] {
             TKsMessage message;
             // Written as a subtraction because 2147483648 does not fit an int, so negating it
             // would give a wider type.
             TKsStackBase::AddIntegerProperty(message, "Int", -2147483647 - 1);
             // This is 2^53 + 1, which a double cannot hold: a detour through floating point would
             // change the last digit.
             TKsStackBase::AddInt64Property(message, "Big", 9007199254740993LL);
             TKsStackBase::AddCardinalProperty(message, "Card", 4294967295u);
             TKsStackBase::AddByteProperty(message, "Byte", 255);
             TKsStackBase::AddStringProperty(message, "Two", "2");
             TKsStackBase::AddStringProperty(message, "Word", "x");
             TKsStackBase::AddStringProperty(message, "Wide", "12345678901");
             TKsStackBase::AddStringProperty(message, "Wrap", "4294967297");
             // Dates travel as whole seconds counted from 1970. One second before that day is sent
             // as "-1", so the sign has to survive the way there and back.
             TKsStackBase::AddDateTimeProperty(message, "Before1970", kUnixDateDelta - 1.0 / kSecondsPerDay);
             TKsStackBase::AddDateTimeProperty(message, "Zero", 0.0);
             TKsStackBase::AddDateTimeProperty(message, "Late", kUnixDateDelta + 50000.5);
             TKsStackBase::WriteResponse(server, message);
         },
         [&] {
             TKsMessage m;
             TKsStackBase::ReadResponse(client, m);
             EXPECT_EQ(TKsStackBase::GetIntegerProperty(m, "Int", 0, true), -2147483647 - 1);
             EXPECT_EQ(TKsStackBase::GetInt64Property(m, "Big", 0, true), 9007199254740993LL);
             EXPECT_EQ(TKsStackBase::GetCardinalProperty(m, "Card", 0, true), 4294967295u);
             // The cardinal getter keeps the low 32 bits: 4294967297 is 2^32 + 1 and gives 1. The
             // integer getter differs and refuses a number that is too wide, as "Wide" shows
             // below.
             EXPECT_EQ(TKsStackBase::GetCardinalProperty(m, "Wrap", 0, true), 1u);
             EXPECT_EQ(TKsStackBase::GetByteProperty(m, "Byte", 0, true), 255);
             EXPECT_TRUE(TKsStackBase::GetBoolProperty(m, "Two", false, true));
             // The last argument decides what a missing property means: with false the given
             // default comes back, with true the getter throws EKsPropertyNotExists.
             EXPECT_EQ(TKsStackBase::GetIntegerProperty(m, "Missing", 77, false), 77);
             EXPECT_EQ(TKsStackBase::GetStringProperty(m, "Missing", "dflt", false), "dflt");
             EXPECT_DOUBLE_EQ(TKsStackBase::GetDateTimeProperty(m, "Missing", 3.5, false), 3.5);
             EXPECT_EQ(TKsStackBase::GetStringProperty(m, "Before1970", "", true), "-1");
             // Compared as seconds, since a day fraction such as 1/86400 is not exact in a double.
             EXPECT_EQ(DateTimeToLocalSeconds(TKsStackBase::GetDateTimeProperty(m, "Before1970", 0, true)), -1);
             EXPECT_EQ(DateTimeToLocalSeconds(TKsStackBase::GetDateTimeProperty(m, "Zero", 1, true)),
                       DateTimeToLocalSeconds(0.0));
             // 50000 days are 4320000000 seconds and the half day adds 43200. The sum, 4320043200,
             // needs more than 32 bits.
             EXPECT_EQ(TKsStackBase::GetStringProperty(m, "Late", "", true), std::to_string(50000LL * 86400 + 43200));
             EXPECT_THROW(TKsStackBase::GetBoolProperty(m, "Word", false, true), EKsPropertyBadType);
             EXPECT_THROW(TKsStackBase::GetIntegerProperty(m, "Wide", 0, true), EKsPropertyBadType);
             EXPECT_THROW(TKsStackBase::GetByteProperty(m, "Wide", 0, true), EKsPropertyBadType);
             EXPECT_THROW(TKsStackBase::GetInt64Property(m, "Word", 0, true), EKsPropertyBadType);
             EXPECT_THROW(TKsStackBase::GetDateTimeProperty(m, "Word", 0, true), EKsPropertyBadType);
             try {
                 TKsStackBase::GetInt64Property(m, "BackupID", 0, true);
                 ADD_FAILURE() << "no exception";
             } catch (const EKsPropertyNotExists& e) {
                 EXPECT_STREQ(e.what(), "The requested property (\"BackupID\") does not exists.");
             }
         }},
        {"lists",
         [&] {
             TKsMessage message;
             message.GrowBy = 30;
             // A list is sent flat: "Count" tells the reader how many elements to ask for, and
             // each field of an element carries its index in the name, as in BackupID[0] to
             // BackupID[2].
             TKsStackBase::AddIntegerProperty(message, "Count", 3);
             for (int32_t i = 0; i < 3; ++i) {
                 TKsStackBase::AddInt64Property(message, TKsStackBase::IndexedName("BackupID", i), 100 + i);
                 TKsStackBase::AddStringProperty(message, TKsStackBase::IndexedName("Name", i),
                                                 "backup " + std::to_string(i));
             }
             TKsStackBase::WriteResponse(server, message);
         },
         [&] {
             TKsMessage message;
             TKsStackBase::ReadResponse(client, message);
             const int32_t count = TKsStackBase::GetIntegerProperty(message, "Count", 0, true);
             ASSERT_EQ(count, 3);
             for (int32_t i = 0; i < count; ++i) {
                 // The name is put together by hand here, which ties IndexedName to the form used
                 // on the wire.
                 EXPECT_EQ(TKsStackBase::GetInt64Property(message, "BackupID[" + std::to_string(i) + "]", 0, true),
                           100 + i);
                 EXPECT_EQ(TKsStackBase::GetStringProperty(message, TKsStackBase::IndexedName("Name", i), "", true),
                           "backup " + std::to_string(i));
             }
             EXPECT_EQ(TKsStackBase::IndexedName("Name", -1), "Name");
         }},
        {"error reply instead of a response",
         [&] { TKsStackBase::SendError(server, 521, "Login refused for user a@b. (521)"); },
         [&] {
             TKsMessage message;
             try {
                 // The other side may answer with an error in place of the response. ReadResponse
                 // turns it into an exception that carries the code and the text, so callers need
                 // not look at the status themselves.
                 TKsStackBase::ReadResponse(client, message);
                 ADD_FAILURE() << "no exception";
             } catch (const EKsProtocolError& e) {
                 EXPECT_EQ(e.Code(), 521);
                 EXPECT_STREQ(e.what(), "Login refused for user a@b. (521)");
             }
         }},
        {"error reply inside a property block",
         [&] { server.Write("<Response>\nA:1\n<Error 538 Storage unavailable. (538)>\n\r\n\r\n"); },
         [&] {
             TKsMessage message;
             try {
                 // The error arrives after the response has begun and A:1 has been sent. The
                 // reader must notice it among the property lines and raise it just like an error
                 // in the first line.
                 TKsStackBase::ReadResponse(client, message);
                 ADD_FAILURE() << "no exception";
             } catch (const EKsProtocolError& e) {
                 EXPECT_EQ(e.Code(), 538);
                 EXPECT_STREQ(e.what(), "Storage unavailable. (538)");
             }
         }},
        {"wrong kind", [&] { TKsStackBase::SendOK(server); },
         [&] {
             TKsMessage message;
             try {
                 TKsStackBase::ReadResponse(client, message);
                 ADD_FAILURE() << "no exception";
             } catch (const EKsInvalidStatusType& e) {
                 EXPECT_STREQ(e.what(), "Invalid status type read: \"<Notification 100 OK>\"");
             }
             // With a wrong kind only the status line has been read. The closing empty lines are
             // still waiting and must be skipped, or they would be left for the next case.
             TKsStackBase::SkipToMessageEnd(client);
         }},
        {"single empty line inside a block is skipped", [&] { server.Write("\r\n<Response>\nA:1\n\r\nB:2\n\r\n\r\n"); },
         [&] {
             TKsMessage message;
             TKsStackBase::ReadResponse(client, message);
             // Only two empty lines in a row end a message, so the single one between A and B is
             // passed over, as is the one before the status line.
             EXPECT_EQ(message.Count(), 2);
             EXPECT_EQ(TKsStackBase::GetIntegerProperty(message, "B", 0, true), 2);
         }},
    };
    for (const Case& c : cases) {
        // Names the case in every failure reported from within its two functions.
        SCOPED_TRACE(c.Name);
        c.Write();
        c.Read();
    }
    // Every case read its message to the end: the connection is still aligned.
    TKsStackBase::SendOK(server);
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(client, {100}));
    // No bytes may be left over, not even in the connection's own buffer.
    EXPECT_EQ(client.BufferedBytes(), 0u);
}

TEST(StackBaseTest, IndexedNamesOfListElements)
{
    // A negative index means that the name belongs to no list and stays as it is; from 0 on the
    // index is added in brackets, even to an empty name.
    const struct {
        std::string Name;
        int32_t Index;
        std::string Expected;
    } cases[] = {
        {"Count", -1, "Count"},   {"A", INT32_MIN, "A"},  {"FileID", 0, "FileID[0]"},
        {"Name", 99, "Name[99]"}, {"", 12, "[12]"},       {"X", INT32_MAX, "X[2147483647]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TKsStackBase::IndexedName(c.Name, c.Index), c.Expected) << c.Name << " " << c.Index;
    }
}

TEST(StackBaseTest, StreamsWithSizeLines)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsConnection& client = *pair.Client;
    TKsConnection& server = *pair.Server;
    // Compared again after each transfer: ReceiveStream has to leave the caller's timeout as it
    // found it.
    client.SetReadTimeout(5000);

    struct Case {
        const char* Name;
        std::string Wire; // what the sender writes
        int64_t MaxSize;
        bool Received;
        std::string Bytes;
    };
    const Case cases[] = {
        {"empty", "0\r\n", kKsMaxMemoryTransferSize, true, ""},
        {"not a number reads as 0", "abc\r\n", kKsMaxMemoryTransferSize, true, ""},
        {"after empty lines", "\r\n\r\n5\r\nhello", kKsMaxMemoryTransferSize, true, "hello"},
        {"size at the limit", "4\r\nabcd", 4, true, "abcd"},
    };
    for (const Case& c : cases) {
        server.Write(c.Wire);
        TKsMemoryStream stream;
        // The -1 says that the size is not known to the caller and must be read from a line ahead
        // of the bytes. A limit equal to the size still passes, as with 4 and "abcd".
        EXPECT_EQ(TKsStackBase::ReceiveStream(client, stream, -1, c.MaxSize), c.Received) << c.Name;
        EXPECT_EQ(stream.AsString(), c.Bytes) << c.Name;
        // Back at the start, so that the caller can read the received bytes at once.
        EXPECT_EQ(stream.Position(), 0) << c.Name;
        EXPECT_EQ(client.ReadTimeout(), 5000) << c.Name;
    }

    // Offsets: the rest of the stream from there, the position kept.
    TKsMemoryStream source(std::vector<uint8_t>{'0', '1', '2', '3', '4', '5'});
    // Neither 0 nor one of the offsets used below, which shows that sending starts at the given
    // offset and puts the position back.
    source.SetPosition(2);
    EXPECT_TRUE(TKsStackBase::SendStream(server, source, true, 6));
    EXPECT_TRUE(TKsStackBase::SendStream(server, source, true, 4));
    EXPECT_TRUE(TKsStackBase::SendStream(server, source, false, 5));
    EXPECT_FALSE(TKsStackBase::SendStream(server, source, true, 7));
    EXPECT_EQ(source.Position(), 2);
    // Offset 6 is the end and sends "0\r\n" alone, offset 4 sends "2\r\n45", and offset 5 without
    // a size line sends just "5". Offset 7 lies behind the end and sends nothing, which leaves 3 +
    // 5 + 1 = 9 bytes.
    EXPECT_EQ(ReadRaw(client, 9), "0\r\n2\r\n455");

    // A large stream, written while it is read.
    std::vector<uint8_t> large(3 * 1024 * 1024 + 17);
    // The pattern repeats only after 256 bytes, so a lost or shifted piece shows in the comparison
    // unless it is a multiple of that.
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<uint8_t>(i * 13);
    }
    TKsMemoryStream big(large);
    bool sent = false;
    // Three megabytes are more than the socket's buffers are expected to take, so sending and
    // receiving have to run side by side.
    std::thread writer([&] { sent = TKsStackBase::SendStream(server, big, true, 0); });
    TKsMemoryStream received;
    EXPECT_TRUE(TKsStackBase::ReceiveStream(client, received, -1, kKsMaxMemoryTransferSize));
    // Must come before the flag is read, since the thread writes it without a lock.
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.Bytes(), large);
}

TEST(StackBaseTest, AnnouncedSizesAreBoundedBeforeReading)
{
    struct Case {
        const char* Name;
        std::string Wire;
        int64_t Size;
        int64_t MaxSize;
        const char* Cause; // the connection's last error
    };
    const Case cases[] = {
        {"negative size line", "-5\r\nabcde", -1, kKsMaxMemoryTransferSize,
         "Transfer size -5 refused (at most 67108864)"},
        {"above the limit", "5\r\nabcde", -1, 4, "Transfer size 5 refused (at most 4)"},
        {"huge", "9223372036854775807\r\n", -1, kKsMaxMemoryTransferSize,
         "Transfer size 9223372036854775807 refused (at most 67108864)"},
        {"given size above the limit", "abcde", 5, 4, "Transfer size 5 refused (at most 4)"},
    };
    for (const Case& c : cases) {
        // A new pair for each case, because a refused size closes the connection: the bytes behind
        // it could not be told from the next message.
        TKsSocketPair pair = MakeSocketPair(5000);
        pair.Server->Write(c.Wire);
        TKsMemoryStream stream;
        EXPECT_FALSE(TKsStackBase::ReceiveStream(*pair.Client, stream, c.Size, c.MaxSize)) << c.Name;
        EXPECT_EQ(stream.Size(), 0) << c.Name;
        EXPECT_FALSE(pair.Client->Connected()) << c.Name;
        // The caller only gets false; the reason is kept in the connection, with the size and the
        // limit. 67108864 is 64 * 1024 * 1024.
        EXPECT_EQ(pair.Client->LastError(), c.Cause) << c.Name;
    }
    // A peer that stops sending: the read fails instead of waiting for ever.
    TKsSocketPair pair = MakeSocketPair(5000);
    // Ten bytes are announced and three are sent, so the reader is still waiting for seven when
    // the other side closes.
    pair.Server->Write("10\r\nabc");
    pair.Server->Close();
    TKsMemoryStream stream;
    EXPECT_FALSE(TKsStackBase::ReceiveStream(*pair.Client, stream, -1, kKsMaxMemoryTransferSize));
    EXPECT_EQ(pair.Client->LastError(), "Connection Closed Gracefully.");
}

TEST(StackBaseTest, FilesTravelWholeOrNotAtAll)
{
    TKsTempFolder folder;
    TKsSocketPair pair = MakeSocketPair(5000);
    const std::string source = folder.File("vaultd.ini");
    const std::string target = folder.File("copy.ini");
    WriteTextFile(source, "[SystemSettings]\r\nNetkey=x\r\n");
    // The target exists already, with other content and mode 0600. The transfer has to replace the
    // content and keep the mode.
    WriteTextFile(target, "old");
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_TRUE(TKsStackBase::SendFile(*pair.Server, source, 0));
    EXPECT_TRUE(TKsStackBase::ReceiveFile(*pair.Client, target));
    EXPECT_EQ(ReadTextFile(target), "[SystemSettings]\r\nNetkey=x\r\n");
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Nothing may be written for a missing file, not even a size line: the next ReceiveFile would
    // take it for its own and succeed.
    EXPECT_FALSE(TKsStackBase::SendFile(*pair.Server, folder.File("missing"), 0));

    // A transfer cut short leaves the file as it was and no partial file behind.
    pair.Server->Write("100\r\nshort");
    pair.Server->Close();
    EXPECT_FALSE(TKsStackBase::ReceiveFile(*pair.Client, target));
    EXPECT_EQ(ReadTextFile(target), "[SystemSettings]\r\nNetkey=x\r\n");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        ++entries;
    }
    // The source and the target. A third entry would be a partial file left by the failed
    // transfer.
    EXPECT_EQ(entries, 2u);
}

TEST(StackBaseTest, OverlongPropertyLineClosesTheConnection)
{
    TKsSocketPair pair = MakeSocketPair(5000);
    // A thread of its own, as the overlong line may not fit into the socket's buffers. The
    // exception is caught inside it because one that leaves a thread ends the whole process.
    std::thread writer([&] {
        try {
            pair.Server->Write("<Response>\nA:" + std::string(kKsMaxLineLength + 10, 'x') + "\n\r\n\r\n");
        } catch (const EKsNetworkError&) {
            // The reader may close before everything is sent.
        }
    });
    TKsMessage message;
    EXPECT_THROW(TKsStackBase::ReadResponse(*pair.Client, message), EKsNetworkError);
    EXPECT_FALSE(pair.Client->Connected());
    // Comes after the reader has closed its end, which releases a write that is still waiting. The
    // thread uses the pair and must be finished before the pair is destroyed.
    writer.join();
}

// The connection's reader keeps what the text parser keeps, last line first; a block refused
// half-way adds nothing to the parts already there.
TEST(StackBaseTest, BlocksReadKeepWhatTheParserKeepsOrNothing)
{
    const std::string block =
        "A:1\r\nno colon\r\n:empty name\r\nPath:c:\\dir\r\nT\tab:x\ty\nEmpty:\nLast: \"a \"\"b\"\"\"\n\r\n\r\n";
    TKsSocketPair pair = MakeSocketPair(5000);
    pair.Server->Write(block);
    TKsMessage read;
    TKsStackBase::ReadPropertyBlock(*pair.Client, read);
    TKsMessage parsed;
    TKsStackBase::ParsePropertyBlock(block, parsed);
    // Both counts are checked first, because the loop reads Parts[4 - i] as well as Parts[i].
    ASSERT_EQ(read.Count(), 5);
    ASSERT_EQ(parsed.Count(), 5);
    for (size_t i = 0; i < 5; ++i) {
        // The same properties in opposite order: the reader has "Last" at 0, the parser has it at
        // 4.
        EXPECT_EQ(read.Parts[i].Name, parsed.Parts[4 - i].Name) << i;
        EXPECT_EQ(read.Parts[i].Value, parsed.Parts[4 - i].Value) << i;
    }

    TKsMessage message;
    TKsStackBase::AddStringProperty(message, "Kept", "yes");
    // Two lines are allowed in a block, so the third one, C:3, makes the reader refuse it and
    // close the connection.
    pair.Client->SetBlockLimits(0, 2);
    pair.Server->Write("A:1\nB:2\nC:3\n\r\n\r\n");
    EXPECT_THROW(TKsStackBase::ReadPropertyBlock(*pair.Client, message), EKsNetworkError);
    EXPECT_FALSE(pair.Client->Connected());
    // A and B had already been read when the block was refused, and they are not in the message.
    ASSERT_EQ(message.Count(), 1);
    // The list must remain usable after the failure: the next property goes to index 1, directly
    // behind "Kept", with no gap where the refused ones would have been.
    TKsStackBase::AddStringProperty(message, "Next", "1");
    ASSERT_EQ(message.Count(), 2);
    EXPECT_EQ(message.Parts[0].Value, "yes");
    EXPECT_EQ(message.Parts[1].Name, "Next");
}
