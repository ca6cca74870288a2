/*
 * Writes and reads a line-based message protocol over a connection: a status line in angle
 * brackets, then name:value lines, then two empty lines. Outgoing values are turned into text,
 * quoted where needed and collected as parts, which leave in one write behind the status line.
 * Incoming status lines are parsed first, an error reply becomes an exception, and the block that
 * follows fills the parts that the typed getters search by name. Stream and file transfers carry
 * raw bytes, usually after a size line, and report failure by a false result and a note on the
 * connection.
 */
#include "ksStackBase.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "ksScopeExit.h"
#include "ksStreams.h"
#include "ksText.h"

namespace {

constexpr const char* kLineEnd = "\n";
// The last line before it ends with its own LF, so these two CR LF pairs arrive as two empty
// lines, which the readers take for the end of a message.
constexpr const char* kMessageEnd = "\r\n\r\n";
constexpr size_t kStreamChunk = 64 * 1024;
// Empty lines a peer may send before a transfer's size line: a few end a message before it,
// an endless run of them is no transfer.
constexpr int kMaxLinesBeforeSize = 16;

// Indexed by the status kind from stError to stResponse, so the order must follow the enumeration;
// kShortWords in StatusTypeOf relies on the same order.
const char* const kTypeWords[] = {"Error", "Notification", "Query", "Response"};

std::string TransferSizeRefusal(int64_t Size, int64_t MaxSize)
{
    return Format("Transfer size %d refused (at most %d)", Size, MaxSize);
}

// Puts a stream back at the position it had, however the transfer ends.
class TStreamPositionKeeper {
public:
    // The position is taken here, so the keeper has to be built before the transfer moves the
    // stream.
    explicit TStreamPositionKeeper(TKsStream& Stream) : FStream(Stream), FPosition(Stream.Position()) {}
    ~TStreamPositionKeeper()
    {
        // An exception leaving a destructor would end the program, so a failed seek stops here.
        try {
            FStream.SetPosition(FPosition);
        } catch (...) {
            // The transfer has failed already; its result says so.
        }
    }

private:
    TKsStream& FStream;
    int64_t FPosition;
};

// CR, LF and TAB would end a line or vanish on reading: they travel as blanks.
std::string WireSafe(const std::string& Value)
{
    std::string safe(Value);
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    return safe;
}

// Wraps Value in double quotes and doubles the quotes inside it, so that Dequoted can tell them
// from the closing one: a "b" c becomes "a ""b"" c".
std::string Quoted(const std::string& Value)
{
    std::string quoted = "\"";
    for (const char c : Value) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

// One level of double quotes off, inner doubled quotes undoubled, into Scratch. A value that
// does not start with a quote, or whose closing quote is missing, is kept as it is; what
// follows the closing quote is dropped. The answer views Value or Scratch.
std::string_view Dequoted(std::string_view Value, std::string& Scratch)
{
    if (Value.empty() || Value[0] != '"') {
        return Value;
    }
    Scratch.clear();
    for (size_t i = 1; i < Value.size(); ++i) {
        if (Value[i] == '"') {
            // A doubled quote stands for one quote. Stepping over the second of the pair keeps it
            // from being taken for the closing quote.
            if (i + 1 < Value.size() && Value[i + 1] == '"') {
                Scratch += '"';
                ++i;
                continue;
            }
            // A pair of quotes with nothing between them leaves Scratch empty, and Value is then
            // given back with its quotes.
            return Scratch.empty() ? Value : std::string_view(Scratch);
        }
        Scratch += Value[i];
    }
    return Value;
}

// Cuts blanks and control characters, codes 0 to 32, from both ends. The cast to unsigned matters:
// bytes from 128 up, as in UTF-8 text, could otherwise count as negative and be cut as well.
std::string_view TrimmedView(std::string_view Text)
{
    const auto trimmed = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!Text.empty() && trimmed(Text.front())) {
        Text.remove_prefix(1);
    }
    while (!Text.empty() && trimmed(Text.back())) {
        Text.remove_suffix(1);
    }
    return Text;
}

// Trimmed where it is: a line read costs no copy beyond the connection's own.
void TrimInPlace(std::string& Text)
{
    const std::string_view trimmed = TrimmedView(Text);
    if (trimmed.size() != Text.size()) {
        // The tail goes first: cutting the end moves nothing, so the view's start still tells how
        // many leading characters to drop. For two blanks, ab and one blank, the first erase cuts
        // at 4 and the second removes 2, leaving ab.
        Text.erase(static_cast<size_t>(trimmed.data() - Text.data()) + trimmed.size());
        Text.erase(0, static_cast<size_t>(trimmed.data() - Text.data()));
    }
}

// Name and value of one property line as the readers keep them (see ParsePropertyLine and
// StorePropertyLine), as views into Line or the scratch texts; false for a line that holds
// no property. TAB and CR are rare, so a line is copied only when it has one.
bool SplitPropertyLine(std::string_view Line, std::string& Filtered, std::string& Unquoted, std::string_view& Name,
                       std::string_view& Value)
{
    // Two searches for one character each: a search for a set of characters compares every
    // character of the line with each of the set, one call at a time.
    if (Line.find('\t') != std::string_view::npos || Line.find('\r') != std::string_view::npos) {
        Filtered.clear();
        for (const char c : Line) {
            if (c != '\t' && c != '\r') {
                Filtered += c;
            }
        }
        // From here on Name and Value may view Filtered, so the caller's scratch text must outlive
        // them and stay unchanged while they are in use.
        Line = Filtered;
    }
    // The first colon separates, later ones belong to the value: a:b:c gives the name a and the
    // value b:c.
    const size_t colon = Line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    Name = TrimmedView(Line.substr(0, colon));
    if (Name.empty()) {
        return false;
    }
    Value = TrimmedView(Line.substr(colon + 1));
    // AppendProperty quotes a value only when it holds a blank. Quotes in a value without a blank
    // are therefore part of the value and stay.
    if (Value.find(' ') != std::string_view::npos) {
        Value = Dequoted(Value, Unquoted);
    }
    return true;
}

// Makes room in the list of parts by the message's GrowBy, or by half again when that is
// more, before a part is added.
void MakeRoomForPart(TKsMessage& Message)
{
    if (Message.Parts.size() == Message.Parts.capacity()) {
        // With GrowBy 10, a full list of capacity 10 grows by 10 and one of capacity 100 by 50.
        // The inner max makes the step at least 1 when GrowBy is 0 or negative.
        const size_t step =
            std::max<size_t>(static_cast<size_t>(std::max(Message.GrowBy, 1)), Message.Parts.capacity() / 2);
        Message.Parts.reserve(Message.Parts.capacity() + step);
    }
}

// Links the getters to LookupProperty: Text holds the value when the answer is true and is empty
// when it is false. With Required set, a missing property raises instead.
bool ReadText(const TKsMessage& Message, const std::string& Name, bool Required, std::string& Text)
{
    bool found = false;
    TKsStackBase::LookupProperty(Message, Name, Text, Required, found);
    return found;
}

// The converters see the text and not the property it came from, so the message is empty here;
// NamedValue catches the exception and raises one with the name.
[[noreturn]] void RaiseBadType()
{
    EKsPropertyBadType::RaiseMessage("");
}

// Convert(), whose failure names the property Name.
template <typename TConvert>
auto NamedValue(const std::string& Name, TConvert Convert) -> decltype(Convert())
{
    try {
        return Convert();
    } catch (const EKsPropertyBadType&) {
        TKsStackBase::RaiseBadProperty(Name);
    }
}

} // namespace

void InitStatus(TKsStatus& Status)
{
    Status = TKsStatus{};
}

// ---- Writing ----------------------------------------------------------------------------

void TKsStackBase::WriteStatusLine(TKsConnection& Handler, const std::string& TypeWord, const std::string& Text,
                                   int32_t Code)
{
    // Put together by hand: a go-ahead and an OK go for every file stored, and a formatted print
    // costs more than the send.
    const std::string code = std::to_string(Code);
    std::string line;
    // The 10 covers the nine fixed characters: two brackets, two blanks, the LF and the four
    // characters of the message end.
    line.reserve(TypeWord.size() + code.size() + Text.size() + 10);
    line.append("<").append(TypeWord).append(" ").append(code).append(" ").append(Text).append(">");
    line.append(kLineEnd).append(kMessageEnd);
    Handler.Write(line);
}

void TKsStackBase::SendError(TKsConnection& Handler, int32_t Code, const std::string& Text)
{
    WriteStatusLine(Handler, kTypeWords[stError], Text, Code);
    // Noted after the write, so an error line whose write throws is not counted as an error reply.
    Handler.NoteErrorReply();
}

void TKsStackBase::SendNotification(TKsConnection& Handler, int32_t Code, const std::string& Text)
{
    WriteStatusLine(Handler, kTypeWords[stNotification], Text, Code);
}

void TKsStackBase::SendOK(TKsConnection& Handler)
{
    // ExpectOk waits for this same code 100, so the two must change together.
    SendNotification(Handler, 100, "OK");
}

// Appends to Line and keeps what is in it. The command Ping with session 7 gives Query Ping @7
// between the brackets; without a session the @ part is absent, and ParseStatusLine then reports
// session -1.
void TKsStackBase::FormatQueryLine(const std::string& Command, bool WithSession, std::string& Line, bool Terminate,
                                   int64_t SessionID)
{
    if (WithSession) {
        Line += Format("<%s %s @%d>", kTypeWords[stQuery], Command, SessionID);
    } else {
        Line += Format("<%s %s>", kTypeWords[stQuery], Command);
    }
    Line += kLineEnd;
    if (Terminate) {
        Line += kMessageEnd;
    }
}

void TKsStackBase::SendQuery(TKsConnection& Handler, TKsMessage& Message, bool WithSession)
{
    Message.Status.Kind = stQuery;
    std::string header;
    FormatQueryLine(Message.Status.Text, WithSession, header, false, Message.Status.SessionID);
    // WritePropertyBlock reports a failed write by its result. A caller that went on would wait
    // for the reply to a query that never left whole, so the failure becomes an exception here.
    if (!WritePropertyBlock(Handler, Message, header, true)) {
        throw EKsNetworkError(Format("The query %s could not be written", Message.Status.Text));
    }
}

void TKsStackBase::SendQueryLine(TKsConnection& Handler, const std::string& Command, bool WithSession, bool Terminate,
                                 int64_t SessionID)
{
    EKsInvalidQueryError::RaiseIf(Command.empty(), "Query string cannot be null.");
    std::string line;
    FormatQueryLine(Command, WithSession, line, Terminate, SessionID);
    Handler.Write(line);
}

// Sends the command with its session id but without the message end, so the two empty lines do not
// follow it.
void TKsStackBase::SendBareQuery(TKsConnection& Handler, const std::string& Command, int64_t SessionID)
{
    SendQueryLine(Handler, Command, true, false, SessionID);
}

void TKsStackBase::ExpectOk(TKsConnection& Handler)
{
    ReadNotificationExpecting(Handler, {100});
}

// Turns whatever ExpectOk throws, such as an error reply or another code than 100, into a noted
// failure and false, for callers that test a result.
bool TKsStackBase::ReadEchoReply(TKsConnection& Handler)
{
    try {
        ExpectOk(Handler);
        return true;
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

void TKsStackBase::FormatResponseLine(bool Terminate, std::string& Line)
{
    Line += Format("<%s>", kTypeWords[stResponse]);
    Line += kLineEnd;
    if (Terminate) {
        Line += kMessageEnd;
    }
}

// Values are copied as they stand: making them fit for the wire is AppendProperty's work, so a
// part added in another way must already be in wire form. Exceptions do not leave this method; the
// result tells of the failure.
bool TKsStackBase::WritePropertyBlock(TKsConnection& Handler, const TKsMessage& Message, const std::string& Header,
                                      bool Terminate)
{
    try {
        std::string text = Header;
        for (const TKsPartView part : Message.Parts) {
            text += part.Name;
            text += ':';
            text += part.Value;
            text += kLineEnd;
        }
        if (Terminate) {
            text += kMessageEnd;
        }
        Handler.Write(text);
        return true;
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

// The parts travel with a query or a response; an error or a notification consists of its status
// line alone. A property block that cannot be written raises nothing here: WritePropertyBlock has
// noted it on the connection.
void TKsStackBase::WriteMessage(TKsConnection& Handler, const TKsMessage& Message)
{
    std::string header;
    switch (Message.Status.Kind) {
    case stError:
        SendError(Handler, Message.Status.Code, Message.Status.Text);
        return;
    case stNotification:
        SendNotification(Handler, Message.Status.Code, Message.Status.Text);
        return;
    case stQuery:
        FormatQueryLine(Message.Status.Text, true, header, false, Message.Status.SessionID);
        WritePropertyBlock(Handler, Message, header, true);
        return;
    case stResponse:
        FormatResponseLine(false, header);
        WritePropertyBlock(Handler, Message, header, true);
        return;
    case stUnknown:
        break;
    }
    // Reached with stUnknown: a message without a kind has no status line to send, so it raises
    // before anything is written.
    EKsPropertyNotExists::RaiseMessage("Unknow status type for the message.");
}

void TKsStackBase::WriteResponse(TKsConnection& Handler, TKsMessage& Message)
{
    Message.Status.Kind = stResponse;
    WriteMessage(Handler, Message);
}

// Adds a part with an empty name and value for the caller to fill in, and answers its index, which
// is the last one.
int32_t TKsStackBase::NewPartIndex(TKsMessage& Message)
{
    MakeRoomForPart(Message);
    Message.Parts.push_back(std::string_view(), std::string_view());
    return Message.Count() - 1;
}

void TKsStackBase::AppendProperty(TKsMessage& Message, const std::string& Name, const std::string& Value)
{
    MakeRoomForPart(Message);
    std::string value = WireSafe(Value);
    // Tested after WireSafe, because TAB, CR and LF have become blanks by then: a, TAB, b travels
    // as "a b" in quotes, while ab travels bare. A value of one blank is quoted too, or the reader
    // would trim it away.
    if (value.find(' ') != std::string::npos) {
        value = Quoted(value);
    }
    Message.Parts.push_back(Name, value);
}

void TKsStackBase::AddStringProperty(TKsMessage& Message, const std::string& Name, const std::string& Value)
{
    AppendProperty(Message, Name, Value);
}

void TKsStackBase::AddIntegerProperty(TKsMessage& Message, const std::string& Name, int32_t Value)
{
    AppendProperty(Message, Name, std::to_string(Value));
}

void TKsStackBase::AddInt64Property(TKsMessage& Message, const std::string& Name, int64_t Value)
{
    AppendProperty(Message, Name, std::to_string(Value));
}

void TKsStackBase::AddCardinalProperty(TKsMessage& Message, const std::string& Name, uint32_t Value)
{
    AppendProperty(Message, Name, std::to_string(Value));
}

void TKsStackBase::AddByteProperty(TKsMessage& Message, const std::string& Name, uint8_t Value)
{
    // The byte is promoted to int for to_string, so 65 travels as the digits 65 and not as the
    // letter A.
    AppendProperty(Message, Name, std::to_string(Value));
}

void TKsStackBase::AddBoolProperty(TKsMessage& Message, const std::string& Name, bool Value)
{
    AppendProperty(Message, Name, BoolToWire(Value));
}

void TKsStackBase::AddDateTimeProperty(TKsMessage& Message, const std::string& Name, TDateTime Value)
{
    // The wire carries local seconds, so GetDateTimeProperty has to convert back with
    // LocalSecondsToDateTime, the counterpart of this call.
    AppendProperty(Message, Name, std::to_string(DateTimeToLocalSeconds(Value)));
}

std::string TKsStackBase::BoolToWire(bool Value)
{
    return Value ? "1" : "0";
}

std::string TKsStackBase::IndexedName(const std::string& Name, int32_t Index)
{
    // A negative index stands for a field outside a list and gives the bare name; Size with index
    // 3 gives Size[3].
    if (Index < 0) {
        return Name;
    }
    // Built by hand: every element of a list names each of its fields this way, on both ends
    // (500,000 names for a root of 100,000 files), where a formatted print costs several times
    // as much.
    char digits[16];
    // An index here lies between 0 and 2147483647, at most 10 digits, so the buffer is large
    // enough and the error code needs no test. to_chars writes no terminating zero, hence the
    // append up to end.ptr.
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, Index);
    std::string name;
    name.reserve(Name.size() + static_cast<size_t>(end.ptr - digits) + 2);
    name += Name;
    name += '[';
    name.append(digits, end.ptr);
    name += ']';
    return name;
}

// ---- Reading ----------------------------------------------------------------------------

std::string TKsStackBase::ReadLine(TKsConnection& Handler)
{
    std::string line = Handler.ReadLn();
    TrimInPlace(line);
    return line;
}

void TKsStackBase::ReadStatusLine(TKsConnection& Handler, bool SkipEmpty, std::string& Line, TKsStatus& Status)
{
    Line = ReadLine(Handler);
    while (SkipEmpty && Line.empty()) {
        Line = ReadLine(Handler);
    }
    ParseStatusLine(Line, Status);
    if (Status.Kind == stError) {
        // The rest of the error message is read off before the throw. Left on the connection, its
        // lines would be taken for the start of the next reply.
        SkipToMessageEnd(Handler);
        throw EKsProtocolError::CreateFromReply(static_cast<uint16_t>(Status.Code), Status.Text);
    }
}

void TKsStackBase::ReadNextStatusLine(TKsConnection& Handler, std::string& Line, TKsStatus& Status)
{
    ReadStatusLine(Handler, true, Line, Status);
}

void TKsStackBase::ReadBlockLine(TKsConnection& Handler, std::string& Line)
{
    Line = Handler.ReadLn();
    TrimInPlace(Line);
    // A peer can break off a block with an error status line, so a line that begins with a bracket
    // is parsed as a status. If it is not an error, it goes back to the caller as an ordinary
    // line.
    if (!Line.empty() && Line[0] == '<') {
        TKsStatus status;
        ParseStatusLine(Line, status);
        if (status.Kind == stError) {
            SkipToMessageEnd(Handler);
            throw EKsProtocolError::CreateFromReply(static_cast<uint16_t>(status.Code), status.Text);
        }
    }
}

// An error status does not get as far as the test against AllowedKinds, since ReadStatusLine has
// already thrown it as an EKsProtocolError. Only the status line is consumed; what follows it is
// left to the caller.
void TKsStackBase::ReadStatusExpecting(TKsConnection& Handler, const TKsStatusTypes& AllowedKinds, TKsStatus& Status)
{
    std::string line;
    ReadNextStatusLine(Handler, line, Status);
    if (std::find(AllowedKinds.begin(), AllowedKinds.end(), Status.Kind) == AllowedKinds.end()) {
        EKsInvalidStatusType::RaiseMessage(Format("Invalid status type read: \"%s\"", line));
    }
}

void TKsStackBase::ReadNotification(TKsConnection& Handler, TKsStatus& Status)
{
    ReadStatusExpecting(Handler, {stNotification}, Status);
    SkipToMessageEnd(Handler);
}

// ReadNotification reads the message to its end before the code is compared, so after an
// unexpected code the connection already stands at the next message.
void TKsStackBase::ReadNotificationExpecting(TKsConnection& Handler, const TKsStatusCodes& AllowedCodes)
{
    TKsStatus status;
    ReadNotification(Handler, status);
    if (std::find(AllowedCodes.begin(), AllowedCodes.end(), status.Code) == AllowedCodes.end()) {
        EKsInvalidStatusCode::RaiseMessage(Format("Invalid status code read (%d)", status.Code));
    }
}

void TKsStackBase::ReadPropertyBlock(TKsConnection& Handler, TKsMessage& Message)
{
    // Each property goes into the message's store as it arrives, and the parts take their
    // places last arrived first once the block is whole: nothing is allocated per line, and a
    // block that fails half-way leaves nothing behind.
    const size_t byteLimit = Handler.BlockByteLimit() != 0 ? std::min(Handler.BlockByteLimit(), kKsMaxPropertyBlockSize)
                                                           : kKsMaxPropertyBlockSize;
    // Here 0 means no limit. The byte limit above treats 0 differently: it stands for
    // kKsMaxPropertyBlockSize, and the connection's own limit can lower that maximum but not raise
    // it.
    const size_t lineLimit = Handler.BlockLineLimit();
    const size_t mark = Message.Parts.TextMark();
    TScopeFailure dropOnFailure([&] { Message.Parts.DropText(mark); });
    size_t propertyLines = 0;
    size_t total = 0;
    int emptyLines = 0;
    std::string line;
    std::string filtered;
    std::string unquoted;
    for (;;) {
        ReadBlockLine(Handler, line);
        if (line.empty()) {
            // Two empty lines in a row end the message. A single one between properties is passed
            // over, because the next line with content sets the count back to 0.
            if (emptyLines == 1) {
                Handler.NoteMessageEnd();
                break;
            }
            ++emptyLines;
            continue;
        }
        emptyLines = 0;
        // Lines without a colon count as well, though they are not kept, so the limit bounds what
        // is read and not just what is stored. Name:abc adds 8 characters and 2 for its line end.
        total += line.size() + 2;
        if (total > byteLimit) {
            // The remainder of the block stays unread, and closing keeps it from being taken for
            // the next message.
            Handler.Close();
            throw EKsNetworkError(
                Format("Property block too large (more than %u bytes)", static_cast<unsigned>(byteLimit)));
        }
        // A line without a colon holds no property: nothing of it is kept.
        if (line.find(':') == std::string::npos) {
            continue;
        }
        // Tested before the count goes up: with a limit of 3 the third property passes and the
        // fourth is refused.
        if (lineLimit != 0 && propertyLines >= lineLimit) {
            Handler.Close();
            throw EKsNetworkError(
                Format("Property block too large (more than %u properties)", static_cast<unsigned>(lineLimit)));
        }
        ++propertyLines;
        std::string_view name;
        std::string_view value;
        if (SplitPropertyLine(line, filtered, unquoted, name, value)) {
            Message.Parts.StoreText(name, value);
        }
    }
    // With the last arrival in front, FindProperty meets the later of two equal names: a:1
    // followed by a:2 reads as 2. ParsePropertyBlock keeps the order of its text, and there a
    // reads as 1.
    Message.Parts.PlaceLastFirst(mark);
}

void TKsStackBase::ReadResponse(TKsConnection& Handler, TKsMessage& Message)
{
    Message.GrowBy = 10;
    // Cleared before anything is read, so when the reply is an error and the next call throws, no
    // parts of an earlier response remain.
    Message.Parts.clear();
    ReadStatusExpecting(Handler, {stResponse}, Message.Status);
    ReadPropertyBlock(Handler, Message);
}

void TKsStackBase::SkipToMessageEnd(TKsConnection& Handler)
{
    // This loop stops at the first empty line, and the second one wants another directly after it.
    // For b, empty, c, empty, empty the count starts at 1, c sets it to 0 and the last two lines
    // bring it to 2.
    while (!ReadLine(Handler).empty()) {
    }
    int emptyLines = 1;
    while (emptyLines < 2) {
        emptyLines = ReadLine(Handler).empty() ? emptyLines + 1 : 0;
    }
    Handler.NoteMessageEnd();
}

TKsStatusType TKsStackBase::StatusTypeOf(const std::string& Word)
{
    // One-character forms of the four kinds, accepted on reading; the writers here send the long
    // words.
    static const char* const kShortWords[] = {"-", "+", "?", "$"};
    const std::string_view word = TrimmedView(Word);
    for (int kind = stError; kind <= stResponse; ++kind) {
        if (SameText(word, kTypeWords[kind]) || word == kShortWords[kind]) {
            return static_cast<TKsStatusType>(kind);
        }
    }
    return stUnknown;
}

// States: 0 before "<", 1 type word, 2 code, 3 text, 4 session id, 5 done.
// - "<" leaves state 0 for 1; elsewhere it is an ordinary character.
// - A blank ends the type word (Query and Response have no code: on to the text, others to
//   the code) and the code; elsewhere it is ordinary.
// - ">" ends a Query or a Response from any state, others only from the text or the id.
// - "@" in the text of a Query starts the session id.
// Ordinary characters go to the field of the state; before "<" and after ">" they are
// ignored.
void TKsStackBase::ParseStatusLine(const std::string& Line, TKsStatus& Status)
{
    InitStatus(Status);
    std::string fields[5]; // indexed by state 1 to 4
    int state = 0;
    auto kindSoFar = [&] { return StatusTypeOf(fields[1]); };
    for (const char c : Line) {
        if (state == 5) {
            break;
        }
        if (c == '<' && state == 0) {
            state = 1;
            continue;
        }
        // In an Error line with code 42 and the text No such file, the first blank leads from
        // state 1 to 2 and the second from 2 to 3; the later ones fall through and become part of
        // the text.
        if (c == ' ') {
            if (state == 1) {
                const TKsStatusType kind = kindSoFar();
                state = (kind == stQuery || kind == stResponse) ? 3 : 2;
                continue;
            }
            if (state == 2) {
                state = 3;
                continue;
            }
        }
        // A Response may end right after its type word, in state 1. An Error or a Notification has
        // to reach the text first, which is why WriteStatusLine puts a blank after the code even
        // when the text is empty.
        if (c == '>') {
            const TKsStatusType kind = kindSoFar();
            if (kind == stQuery || kind == stResponse || state == 3 || state == 4) {
                state = 5;
                continue;
            }
        }
        if (c == '@' && state == 3 && kindSoFar() == stQuery) {
            state = 4;
            continue;
        }
        if (state >= 1 && state <= 4) {
            fields[state] += c;
        }
    }

    // Set before the test for a complete line, so an error line that was cut off after its type
    // word still counts as an error. Code, text and session id then stay as InitStatus left them.
    Status.Kind = StatusTypeOf(fields[1]);
    if (state != 5) {
        return;
    }
    if (Status.Kind == stError || Status.Kind == stNotification) {
        int32_t code = 0;
        if (!TryStrToInt(Trim(fields[2]), code)) {
            // A code that is not a number leaves the text unset too; the kind is all the caller
            // gets.
            return;
        }
        Status.Code = code;
    } else if (Status.Kind == stQuery) {
        const std::string id = Trim(fields[4]);
        int64_t sessionID = -1;
        // A session id that is not a number must not name a session: -1.
        Status.SessionID = (!id.empty() && TryStrToInt64(id, sessionID)) ? sessionID : -1;
    }
    Status.Text = Trim(fields[3]);
}

void TKsStackBase::ParsePropertyBlock(const std::string& Text, TKsMessage& Message)
{
    size_t start = 0;
    for (;;) {
        const size_t lineFeed = Text.find('\n', start);
        if (lineFeed == std::string::npos) {
            // What follows the last LF is a line too, so a text without a final LF loses nothing.
            // After a final LF the piece is empty and adds no part.
            ParsePropertyLine(std::string_view(Text).substr(start), Message);
            return;
        }
        ParsePropertyLine(std::string_view(Text).substr(start, lineFeed - start), Message);
        start = lineFeed + 1;
    }
}

void TKsStackBase::ParsePropertyLine(std::string_view Line, TKsMessage& Message)
{
    std::string filtered;
    std::string unquoted;
    std::string_view name;
    std::string_view value;
    if (SplitPropertyLine(Line, filtered, unquoted, name, value)) {
        MakeRoomForPart(Message);
        Message.Parts.push_back(name, value);
    }
}

// Follows the rules of ParsePropertyLine for a caller that has split the line itself. ColonSeen is
// needed because an empty Value cannot tell a line ending in its colon from one without a colon.
// TAB and CR inside the pieces are not removed here.
void TKsStackBase::StorePropertyLine(std::string_view Name, std::string_view Value, bool ColonSeen, TKsMessage& Message)
{
    const std::string_view name = TrimmedView(Name);
    if (name.empty() || !ColonSeen) {
        return;
    }
    std::string unquoted;
    std::string_view value = TrimmedView(Value);
    if (value.find(' ') != std::string_view::npos) {
        value = Dequoted(value, unquoted);
    }
    MakeRoomForPart(Message);
    Message.Parts.push_back(name, value);
}

// Searches from the front, so of several parts with the same name the first one wins. Index is -1
// when there is none, which callers must not use as a position.
bool TKsStackBase::FindProperty(const TKsMessage& Message, const std::string& Name, int32_t& Index)
{
    for (size_t i = 0; i < Message.Parts.size(); ++i) {
        if (SameText(Message.Parts[i].Name, Name)) {
            Index = static_cast<int32_t>(i);
            return true;
        }
    }
    Index = -1;
    return false;
}

void TKsStackBase::LookupProperty(const TKsMessage& Message, const std::string& Name, std::string& Value, bool Required,
                                  bool& Found)
{
    int32_t index = -1;
    Found = FindProperty(Message, Name, index);
    if (Found) {
        Value.assign(Message.Parts[static_cast<size_t>(index)].Value);
        return;
    }
    // Emptied before the exception as well, so that a text from an earlier lookup cannot pass for
    // this property's value.
    Value.clear();
    if (Required) {
        EKsPropertyNotExists::RaiseMessage(Format("The requested property (\"%s\") does not exists.", Name));
    }
}

void TKsStackBase::GetPropertyText(const TKsMessage& Message, const std::string& Name, std::string& Value,
                                   const std::string& Default, bool Required, bool& Found)
{
    LookupProperty(Message, Name, Value, Required, Found);
    // Goes by Found and not by an empty Value: a property that is present with an empty value
    // stays empty.
    if (!Found) {
        Value = Default;
    }
}

std::string TKsStackBase::GetStringProperty(const TKsMessage& Message, const std::string& Name,
                                            const std::string& Default, bool Required)
{
    std::string text;
    return ReadText(Message, Name, Required, text) ? text : Default;
}

int32_t TKsStackBase::GetIntegerProperty(const TKsMessage& Message, const std::string& Name, int32_t Default,
                                         bool Required)
{
    std::string text;
    // The default stands in for a missing property. One that is present but holds no 32-bit number
    // raises, so a malformed value is not hidden behind the default.
    if (!ReadText(Message, Name, Required, text)) {
        return Default;
    }
    int32_t value = 0;
    if (!TryStrToInt(text, value)) {
        RaiseBadProperty(Name);
    }
    return value;
}

int64_t TKsStackBase::GetInt64Property(const TKsMessage& Message, const std::string& Name, int64_t Default,
                                       bool Required)
{
    std::string text;
    return ReadText(Message, Name, Required, text) ? NamedValue(Name, [&] { return GetInt64Value(text); }) : Default;
}

uint32_t TKsStackBase::GetCardinalProperty(const TKsMessage& Message, const std::string& Name, uint32_t Default,
                                           bool Required)
{
    std::string text;
    // Parsed as a 64-bit number because the upper half of the range, such as 4000000000, does not
    // fit a signed 32-bit one.
    return ReadText(Message, Name, Required, text)
               ? TruncToCardinal(NamedValue(Name, [&] { return GetInt64Value(text); }))
               : Default;
}

uint8_t TKsStackBase::GetByteProperty(const TKsMessage& Message, const std::string& Name, uint8_t Default,
                                      bool Required)
{
    std::string text;
    if (!ReadText(Message, Name, Required, text)) {
        return Default;
    }
    int32_t value = 0;
    if (!TryStrToInt(text, value)) {
        RaiseBadProperty(Name);
    }
    // A number outside 0 to 255 is not refused; it goes through TruncToByte.
    return TruncToByte(value);
}

bool TKsStackBase::GetBoolProperty(const TKsMessage& Message, const std::string& Name, bool Default, bool Required)
{
    std::string text;
    return ReadText(Message, Name, Required, text) ? NamedValue(Name, [&] { return WireToBool(text); }) : Default;
}

TDateTime TKsStackBase::GetDateTimeProperty(const TKsMessage& Message, const std::string& Name, TDateTime Default,
                                            bool Required)
{
    std::string text;
    return ReadText(Message, Name, Required, text)
               ? LocalSecondsToDateTime(NamedValue(Name, [&] { return GetInt64Value(text); }))
               : Default;
}

void TKsStackBase::RaiseBadProperty(const std::string& Name)
{
    EKsPropertyBadType::RaiseMessage(Format("The requested property (\"%s\") has a value of the wrong type.", Name));
}

bool TKsStackBase::WireToBool(const std::string& Text)
{
    int32_t value = 0;
    if (!TryStrToInt(Trim(Text), value)) {
        RaiseBadType();
    }
    // More forms are accepted than BoolToWire writes: 2 and -1 are true as well. A word in place
    // of a number raises.
    return value != 0;
}

int64_t TKsStackBase::GetInt64Value(const std::string& Text)
{
    int64_t value = 0;
    if (!TryStrToInt64(Text, value)) {
        RaiseBadType();
    }
    return value;
}

// ---- Binary data and files --------------------------------------------------------------

bool TKsStackBase::SendStream(TKsConnection& Handler, TKsStream& Stream, bool WithSize, int64_t Offset)
{
    try {
        TStreamPositionKeeper keeper(Stream);
        const int64_t size = Stream.Size();
        // An Offset equal to the size is allowed: nothing is left to send, and with WithSize the
        // peer is told 0.
        if (Offset < 0 || Offset > size) {
            return Handler.NoteFailure(Format("Offset %d outside the stream of %d bytes", Offset, size));
        }
        Stream.SetPosition(Offset);
        int64_t left = size - Offset;
        // The size line leaves with the first chunk of bytes.
        std::string chunk = WithSize ? Format("%d\r\n", left) : std::string();
        size_t head = chunk.size();
        // The body runs at least once, so the size line goes out even when no bytes follow. 100000
        // bytes leave as 65536 and 34464; head is the length of the size line in the first round
        // and 0 afterwards, when the chunk holds bytes alone.
        do {
            const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kStreamChunk)));
            chunk.resize(head + take);
            Stream.ReadBuffer(chunk.data() + head, static_cast<int64_t>(take));
            Handler.Write(chunk);
            left -= static_cast<int64_t>(take);
            head = 0;
        } while (left > 0);
        return true;
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

bool TKsStackBase::ReadTransferSize(TKsConnection& Handler, int64_t MaxSize, int64_t& Size)
{
    try {
        std::string line;
        for (int i = 0; i < kMaxLinesBeforeSize && line.empty(); ++i) {
            line = ReadLine(Handler);
        }
        if (line.empty()) {
            return Handler.NoteFailure(Format("No transfer size in %d lines", kMaxLinesBeforeSize));
        }
        int64_t announced = 0;
        Size = TryStrToInt64(line, announced) ? announced : 0;
        // A negative announcement is refused too, because a negative Size tells ReceiveStream that
        // the length is not known yet.
        if (Size < 0 || Size > MaxSize) {
            return Handler.NoteFailure(TransferSizeRefusal(Size, MaxSize));
        }
        return true;
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

// A negative Size means the peer announces the length in a size line, which is read first; from 0
// up the caller knows the length and no such line is expected. The bytes are written from position
// 0 of Stream, and its former position is restored at the end.
bool TKsStackBase::ReceiveStream(TKsConnection& Handler, TKsStream& Stream, int64_t Size, int64_t MaxSize)
{
    try {
        if (Size < 0 && !ReadTransferSize(Handler, MaxSize, Size)) {
            // The peer may send its bytes in spite of the refusal; on a closed connection they
            // cannot be read as the next message.
            Handler.Close();
            return false;
        }
        if (Size > MaxSize) {
            Handler.Close();
            return Handler.NoteFailure(TransferSizeRefusal(Size, MaxSize));
        }
        // Begins after the size line, which is therefore read under the connection's usual
        // timeout.
        TKsReadTimeoutScope timeout(Handler, kKsStreamReadTimeout);
        TStreamPositionKeeper keeper(Stream);
        Stream.SetPosition(0);
        // No larger than the transfer needs: 10 bytes get a buffer of 10. With Size 0 it is empty
        // and the loop below does not run.
        std::string buffer(static_cast<size_t>(std::min<int64_t>(Size, static_cast<int64_t>(kStreamChunk))), '\0');
        int64_t left = Size;
        while (left > 0) {
            const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
            Handler.ReadBytes(buffer.data(), take);
            Stream.WriteBuffer(buffer.data(), static_cast<int64_t>(take));
            left -= static_cast<int64_t>(take);
        }
        // Raw bytes end by their count and not by two empty lines, so no line reader has noted the
        // end of the message.
        Handler.NoteMessageEnd();
        return true;
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

bool TKsStackBase::SendFile(TKsConnection& Handler, const std::string& FileName, int64_t Offset)
{
    try {
        // Opening the file can throw before SendStream and its own catch are reached, hence the
        // catch in this method.
        TKsFileStream file(FileName, TKsFileStream::Mode::OpenRead);
        return SendStream(Handler, file, true, Offset);
    } catch (...) {
        return Handler.NoteFailure(CurrentExceptionText());
    }
}

bool TKsStackBase::ReceiveFile(TKsConnection& Handler, const std::string& FileName, int64_t MaxSize, int64_t Size)
{
    static std::atomic<unsigned> transfers{0};
    // Process id and counter keep transfers that run at once apart: the first one of process 1234
    // for a.cfg writes a.cfg.1234-0.part. The file lies beside its target and so in the same
    // directory, where rename can put it in place without copying.
    const std::string partial = Format("%s.%d-%u.part", FileName, static_cast<int>(::getpid()), transfers++);
    try {
        bool received = false;
        {
            TKsFileStream file(partial, TKsFileStream::Mode::Create);
            // The two sizes change places here: ReceiveStream takes Size before MaxSize, this
            // method MaxSize before Size. Both are int64_t, so the compiler would not notice a
            // mix-up.
            received = ReceiveStream(Handler, file, Size, MaxSize);
            // Flushed while the old file is still in place, so a failure to write the last bytes
            // costs only the partial file. The block around the stream closes it before the
            // rename.
            if (received && !file.Flush()) {
                received =
                    Handler.NoteFailure(Format("\"%s\" could not be flushed: %s", partial, std::strerror(errno)));
            }
        }
        if (received) {
            // A replaced file keeps its permissions (the configuration file holds passwords).
            std::error_code missing;
            const auto status = std::filesystem::status(FileName, missing);
            // A target that does not exist yet has no permissions to pass on; the new file then
            // keeps those it was created with.
            if (!missing && std::filesystem::exists(status)) {
                std::filesystem::permissions(partial, status.permissions());
            }
            // Replaces the target in one step, after the permissions are set: whoever opens
            // FileName finds the old file or the complete new one, and a failure before this line
            // leaves the old one untouched.
            std::filesystem::rename(partial, FileName);
            return true;
        }
    } catch (...) {
        // Reported by the result below.
        Handler.NoteFailure(CurrentExceptionText());
    }
    // Reached by a failed transfer and by an exception alike. The partial file may not even have
    // been created, so an error from the removal is ignored.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return false;
}
