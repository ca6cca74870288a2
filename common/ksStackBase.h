#pragma once
// The messages of the line protocol and how they are written to and read from a connection.
//
// A message is a status line in angle brackets, then (Query and Response only) a property
// block: one "Name:Value" line per property, each ended by LF, the block closed by CR LF
// CR LF. Error and Notification messages have no property block:
//
//   <Error 521 Login refused for user a@b. (521)>LF CR LF CR LF
//   <Notification 100 OK>LF CR LF CR LF                          (the acknowledgement)
//   <Query StartSession @-1>LF UserName:"a b"LF PassHash:x LF CR LF CR LF
//   <Response>LF Count:2 LF BackupID[0]:5 LF BackupID[1]:7 LF CR LF CR LF
//
// The record codecs of the command families build and read their messages only through the
// routines of TKsStackBase; they choose property names and types, nothing else.
//
// Every routine is class-level; Handler is the connection the message travels on, used by
// one thread at a time. Message records are plain values owned by the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ksClock.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksPartStore.h"

class TKsStream;

// The kind of a status line. Writers use the long type word; readers take the long or the
// short word of a kind, ignoring case and surrounding blanks. Any other word is stUnknown.
enum TKsStatusType : uint8_t {
    stError = 0,        // "Error" or "-"
    stNotification = 1, // "Notification" or "+"
    stQuery = 2,        // "Query" or "?"
    stResponse = 3,     // "Response" or "$"
    stUnknown = 4,      // no word of its own
};

// A parsed status line. The initial value (InitStatus) is stUnknown, -1, "", -1.
struct TKsStatus {
    TKsStatusType Kind = stUnknown;
    // The status code of an Error or a Notification.
    int32_t Code = -1;
    // The text of an Error or a Notification, the command name of a Query.
    std::string Text;
    // The number after the at sign of a Query; -1 for none.
    int64_t SessionID = -1;
};

void InitStatus(TKsStatus& Status);

// A message: its status and its properties.
//
// Parts keep the order in which they were added when a message is built for writing, and the
// REVERSE of the order in which they arrived when a message was read, so that looking a name
// up finds the LAST occurrence of a name that arrived more than once.
//
// Values added for writing are stored in their wire form (a value with a blank is quoted,
// see AppendProperty); values read are stored unquoted. Read a message with the getters, not
// the message you built to write.
struct TKsMessage {
    TKsStatus Status;
    TKsPartStore Parts;
    // How many parts at least Parts makes room for when it is full: 5 for a message of one
    // record, 10 for a reply read by ReadResponse, 30 for lists, 100 or 1000 for multi-packet
    // replies. Tunes allocation only.
    int32_t GrowBy = 5;

    int32_t Count() const { return static_cast<int32_t>(Parts.size()); }
    void Clear()
    {
        InitStatus(Status);
        Parts.clear();
    }
};

// Kinds a reader accepts, codes a reader accepts.
using TKsStatusTypes = std::vector<TKsStatusType>;
using TKsStatusCodes = std::vector<int32_t>;

// Bounds on what a peer may announce before anything is allocated for it.
inline constexpr int64_t kKsMaxFileTransferSize = int64_t{1} << 30;    // ReceiveFile
inline constexpr int64_t kKsMaxMemoryTransferSize = int64_t{64} << 20; // ReceiveStream
// The most text one property block may hold; a longer block closes the connection.
inline constexpr size_t kKsMaxPropertyBlockSize = size_t{64} << 20;
// The read time-out ReceiveStream runs with (the connection's own is restored afterwards).
inline constexpr int kKsStreamReadTimeout = 60000;
// The reply code of a transaction command that comes after the server ended the session's
// transaction (it held a backup that a run waited for, or its client was silent), with the
// server's reason as its text.
inline constexpr int32_t kKsTransactionEndedByServer = 537;
// The reply code of an upload that found the storage of the run's backup full, or came after
// an upload of its transaction did ("The storage of account "<name>" is full."): no later file
// of the run finds room either.
inline constexpr int32_t kKsStorageFull = 590;

class TKsStackBase {
public:
    TKsStackBase() = delete;

    // ---- Writing ------------------------------------------------------------------------
    // The writing routines let the connection's errors (EKsNetworkError) through, except
    // WritePropertyBlock, SendStream and SendFile, which answer false instead.

    // "<%s %d %s>" of TypeWord, Code and Text, then LF, CR LF, CR LF, in one write.
    static void WriteStatusLine(TKsConnection& Handler, const std::string& TypeWord, const std::string& Text,
                                int32_t Code);
    static void SendError(TKsConnection& Handler, int32_t Code, const std::string& Text);
    static void SendNotification(TKsConnection& Handler, int32_t Code, const std::string& Text);
    // The acknowledgement: Notification 100 "OK".
    static void SendOK(TKsConnection& Handler);

    // Appends "<Query Command @SessionID>" (WithSession) or "<Query Command>" and LF to Line,
    // then CR LF CR LF when Terminate.
    static void FormatQueryLine(const std::string& Command, bool WithSession, std::string& Line, bool Terminate,
                                int64_t SessionID);
    // Appends "<Response>" and LF to Line, then CR LF CR LF when Terminate.
    static void FormatResponseLine(bool Terminate, std::string& Line);

    // Header, then "Name:Value" LF for every part in order, then CR LF CR LF when Terminate,
    // in one write. False when the write failed, its cause in Handler.LastError().
    static bool WritePropertyBlock(TKsConnection& Handler, const TKsMessage& Message, const std::string& Header,
                                   bool Terminate);
    // By Message.Status.Kind: Error or Notification as a status line (parts ignored); Query
    // with the at sign and Status.SessionID, then its parts; Response, then its parts. Any
    // other kind raises EKsPropertyNotExists "Unknow status type for the message.".
    static void WriteMessage(TKsConnection& Handler, const TKsMessage& Message);
    // Makes the message a Response and writes it.
    static void WriteResponse(TKsConnection& Handler, TKsMessage& Message);

    // ---- Client side of a command -------------------------------------------------------

    // Makes the message a Query and writes its query line (command Message.Status.Text, with
    // the at sign and Message.Status.SessionID when WithSession), its properties and the
    // closing empty line, in one write. EKsNetworkError when the write fails.
    static void SendQuery(TKsConnection& Handler, TKsMessage& Message, bool WithSession);
    // A query without properties: its query line (with the session id when WithSession),
    // followed by the closing empty line only when Terminate. An empty Command raises
    // EKsInvalidQueryError "Query string cannot be null." before anything is written.
    static void SendQueryLine(TKsConnection& Handler, const std::string& Command, bool WithSession, bool Terminate,
                              int64_t SessionID);
    // The query line with the session id and its line feed alone: no property block, no
    // closing empty line (WatchDogSeq, SetServerConfig, GetServerConfig, GetServerStats).
    static void SendBareQuery(TKsConnection& Handler, const std::string& Command, int64_t SessionID);
    // The acknowledgement: a Notification of code 100, read to its end. Another code raises
    // EKsInvalidStatusCode, another kind EKsInvalidStatusType, an Error reply
    // EKsProtocolError with its code.
    static void ExpectOk(TKsConnection& Handler);
    // ExpectOk, answered as true when it passed and false on any failure (nothing raised, the
    // cause in Handler.LastError()).
    static bool ReadEchoReply(TKsConnection& Handler);

    // Appends a part. CR, LF and TAB inside the value become blanks, so that no value can
    // end a line or a message; then a value with a blank is quoted: enclosed in double quotes,
    // inner double quotes doubled. A value without a blank is kept as it is.
    static void AppendProperty(TKsMessage& Message, const std::string& Name, const std::string& Value);
    static void AddStringProperty(TKsMessage& Message, const std::string& Name, const std::string& Value);
    static void AddIntegerProperty(TKsMessage& Message, const std::string& Name, int32_t Value);
    static void AddInt64Property(TKsMessage& Message, const std::string& Name, int64_t Value);
    static void AddCardinalProperty(TKsMessage& Message, const std::string& Name, uint32_t Value);
    static void AddByteProperty(TKsMessage& Message, const std::string& Name, uint8_t Value);
    // "1" or "0".
    static void AddBoolProperty(TKsMessage& Message, const std::string& Name, bool Value);
    // Whole seconds since 1970-01-01 00:00 of the same (local) clock, rounded, as an Int64.
    static void AddDateTimeProperty(TKsMessage& Message, const std::string& Name, TDateTime Value);
    static std::string BoolToWire(bool Value);
    // Reserves the next part (empty name and value) and returns its index.
    static int32_t NewPartIndex(TKsMessage& Message);
    // "Name[Index]" for an element of a list; Name itself for a negative Index, so one codec
    // serves a single record and a list element alike.
    static std::string IndexedName(const std::string& Name, int32_t Index);

    // ---- Reading ------------------------------------------------------------------------
    // Lines end at LF; a CR before the LF is dropped and the line is trimmed of blanks and
    // control characters, so the CR LF CR LF that ends a message reads as two empty lines.
    // The connection's errors pass through.

    // One line, trimmed.
    static std::string ReadLine(TKsConnection& Handler);
    // Reads one line (with SkipEmpty, lines until one is not empty), parses it into Status
    // and returns it trimmed in Line. An Error status line discards the rest of its message
    // and raises EKsProtocolError with the code and the text exactly as received.
    static void ReadStatusLine(TKsConnection& Handler, bool SkipEmpty, std::string& Line, TKsStatus& Status);
    static void ReadNextStatusLine(TKsConnection& Handler, std::string& Line, TKsStatus& Status);
    // One line of a property block. A line whose first non-blank character is "<" is read as
    // a status line, so that an Error reply raises here; any other line is data, whatever
    // brackets its value holds.
    static void ReadBlockLine(TKsConnection& Handler, std::string& Line);
    // ReadNextStatusLine; a kind not in AllowedKinds raises EKsInvalidStatusType
    // "Invalid status type read: \"%s\"" with the line.
    static void ReadStatusExpecting(TKsConnection& Handler, const TKsStatusTypes& AllowedKinds, TKsStatus& Status);
    // A Notification, its message read to the end.
    static void ReadNotification(TKsConnection& Handler, TKsStatus& Status);
    // A Notification whose code is in AllowedCodes, else EKsInvalidStatusCode
    // "Invalid status code read (%d)".
    static void ReadNotificationExpecting(TKsConnection& Handler, const TKsStatusCodes& AllowedCodes);
    // Reads lines up to two empty lines in a row (a single empty line is skipped) and adds
    // their properties to Message.Parts, last arrived first. A block of more than
    // kKsMaxPropertyBlockSize bytes, or above the connection's block limits, closes the
    // connection with EKsNetworkError. A block that fails adds no part.
    static void ReadPropertyBlock(TKsConnection& Handler, TKsMessage& Message);
    // A Response status line and its property block into Message (GrowBy 10, parts cleared).
    static void ReadResponse(TKsConnection& Handler, TKsMessage& Message);
    // Discards lines up to the first empty line, then until two empty lines in a row were
    // read, counting that first one.
    static void SkipToMessageEnd(TKsConnection& Handler);

    // Parses one status line (see the .cpp for the states). Characters before the first "<"
    // are ignored; a status text ends at its first ">". Never raises.
    static void ParseStatusLine(const std::string& Line, TKsStatus& Status);
    // The kind of a type word (long or short, any case, blanks around ignored).
    static TKsStatusType StatusTypeOf(const std::string& Word);
    // Adds the properties of a block text to Message.Parts in text order: TAB and CR are
    // dropped everywhere, LF ends a line, the first ":" of a line separates name and value
    // (names cannot hold a colon, values can). Never raises.
    static void ParsePropertyBlock(const std::string& Text, TKsMessage& Message);
    // One line of a block (without its LF) as ParsePropertyBlock reads it.
    static void ParsePropertyLine(std::string_view Line, TKsMessage& Message);
    // Trims Name and Value; a line without a colon or with an empty name is dropped; a value
    // with a blank loses one level of double quotes (inner doubled quotes undoubled). An empty
    // value is kept.
    static void StorePropertyLine(std::string_view Name, std::string_view Value, bool ColonSeen, TKsMessage& Message);

    // Index of the first part, in Parts order, named Name (any case).
    static bool FindProperty(const TKsMessage& Message, const std::string& Name, int32_t& Index);
    // The value of the part named Name. When there is none: Found false, Value empty, and with
    // Required EKsPropertyNotExists "The requested property (\"%s\") does not exists.".
    static void LookupProperty(const TKsMessage& Message, const std::string& Name, std::string& Value, bool Required,
                               bool& Found);
    // LookupProperty; Default when not found.
    static void GetPropertyText(const TKsMessage& Message, const std::string& Name, std::string& Value,
                                const std::string& Default, bool Required, bool& Found);

    // Typed getters: Default when the property is missing (EKsPropertyNotExists when
    // Required); EKsPropertyBadType naming the property (RaiseBadProperty) when its text does
    // not convert.
    static std::string GetStringProperty(const TKsMessage& Message, const std::string& Name, const std::string& Default,
                                         bool Required);
    // Must convert to a 32-bit integer.
    static int32_t GetIntegerProperty(const TKsMessage& Message, const std::string& Name, int32_t Default,
                                      bool Required);
    static int64_t GetInt64Property(const TKsMessage& Message, const std::string& Name, int64_t Default, bool Required);
    // Converted as a 64-bit integer; the low 32 bits are kept.
    static uint32_t GetCardinalProperty(const TKsMessage& Message, const std::string& Name, uint32_t Default,
                                        bool Required);
    // Converted as a 32-bit integer; the low 8 bits are kept.
    static uint8_t GetByteProperty(const TKsMessage& Message, const std::string& Name, uint8_t Default, bool Required);
    // Any integer other than 0 is true.
    static bool GetBoolProperty(const TKsMessage& Message, const std::string& Name, bool Default, bool Required);
    // The full signed 64-bit count of seconds, so dates before 1970 survive the round trip.
    static TDateTime GetDateTimeProperty(const TKsMessage& Message, const std::string& Name, TDateTime Default,
                                         bool Required);
    // Raises EKsPropertyBadType with "The requested property (\"%s\") has a value of the
    // wrong type." (the name), so that a refused request says which key was wrong.
    [[noreturn]] static void RaiseBadProperty(const std::string& Name);
    // The trimmed text as an integer, non-zero true; EKsPropertyBadType (empty message)
    // otherwise.
    static bool WireToBool(const std::string& Text);
    // The text as a 64-bit integer; EKsPropertyBadType (empty message) otherwise.
    static int64_t GetInt64Value(const std::string& Text);

    // ---- Binary data and files ----------------------------------------------------------
    // These answer false on any failure and never raise; the cause is in Handler.LastError().

    // From Offset to the end of Stream as raw bytes; with WithSize, the count of those bytes
    // in decimal and CR LF first. The stream's position is restored. An Offset past the end
    // fails.
    static bool SendStream(TKsConnection& Handler, TKsStream& Stream, bool WithSize, int64_t Offset);
    // The size line of a sized transfer: the next line that is not empty (a text that is not
    // a number counts as 0). A negative size or one above MaxSize answers false, with the
    // refusal in LastError(), and leaves the connection open and the transfer's bytes unread:
    // the caller answers, if it is the server, then closes the connection, whose next bytes
    // could not be told apart from the protocol.
    static bool ReadTransferSize(TKsConnection& Handler, int64_t MaxSize, int64_t& Size);
    // Exactly Size raw bytes into Stream from its beginning; with a negative Size the size is
    // read first by ReadTransferSize. Runs with a read time-out of kKsStreamReadTimeout, then
    // restores the connection's time-out and the stream's position. A size ReadTransferSize
    // refuses, or a given Size above MaxSize, closes the connection before anything is read.
    static bool ReceiveStream(TKsConnection& Handler, TKsStream& Stream, int64_t Size,
                              int64_t MaxSize = kKsMaxMemoryTransferSize);
    // SendStream of the file with its size line; false when it cannot be opened.
    static bool SendFile(TKsConnection& Handler, const std::string& FileName, int64_t Offset);
    // The file as a size line and raw bytes, or as Size raw bytes when the caller read the
    // size line itself (Size >= 0). The bytes go to a temporary file beside it that replaces
    // FileName only when all arrived, so a failed transfer leaves FileName as it was.
    static bool ReceiveFile(TKsConnection& Handler, const std::string& FileName,
                            int64_t MaxSize = kKsMaxFileTransferSize, int64_t Size = -1);
};
