// The administration exports over the scripted peer: one row per export and reply case, each
// checking the exact bytes the peer received, the result and the whole out record or list.
// After every row the same session's next request gets its own reply.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksBrowseRecords.h"
#include "ksEventRecords.h"
#include "ksGatewayRequest.h"
#include "ksLinkgateTestSupport.h"
#include "ksUserRecords.h"
#include "ksValidatorRecords.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Calls the exported administration functions against a scripted peer and compares bytes on both
// sides. A table supplies, per case, the replies to play, the call to make, the request text
// expected on the wire, and the result with its output flattened to a string. One loop loads a
// row's replies, makes the call, compares, then sends a watchdog request on the same session to
// show that the reply was consumed exactly. Two further tests cover null pointers and the caller's
// allocator. The allocator's record is static, so it has to be reset before a case that reads it.
constexpr int64_t kSession = 9;

// The caller's allocator of the tests: records every size asked, answers from malloc or nil.
struct TTestAllocator {
    // Shared by the whole test program. Rows that report how often the allocator was called rely
    // on the Reset made before each row.
    static inline std::vector<int32_t> Calls;
    static inline bool AnswerNil = false;
    static void* KSB_CALL Alloc(int32_t Size)
    {
        // Recorded before the answer is chosen, so requests answered with nil and requests for 0
        // bytes are counted too.
        Calls.push_back(Size);
        // malloc(0) may return null, which could not be told from a refusal. Asking for at least 1
        // byte keeps nil for the case where the test wants it.
        return AnswerNil ? nullptr : std::malloc(static_cast<size_t>(Size > 0 ? Size : 1));
    }
    static void KSB_CALL Free(void* P) { std::free(P); }
    // The middle function stays null: the list exports have to manage with allocation alone, and
    // releasing a list is the caller's part.
    static TKsSharedMallocFunctions Functions() { return {&Alloc, nullptr, &Free}; }
    static void Reset(bool Nil = false)
    {
        Calls.clear();
        // Back to real memory unless asked otherwise, so one test's refusal does not carry over
        // into the next.
        AnswerNil = Nil;
    }
};

template <typename T>
std::string Bytes(const T& Record)
{
    // Takes the whole record, including the unused tail of its text fields. Expected records
    // therefore start zeroed, and a stray byte behind a terminator makes a row fail.
    return std::string(reinterpret_cast<const char*>(&Record), sizeof Record);
}

template <typename T>
std::string Bytes(const T* Items, int32_t Count)
{
    // A count of 0 gives an empty string without looking at the pointer, which may be null or may
    // point to a block with no record in it.
    return Count == 0 ? std::string() : std::string(reinterpret_cast<const char*>(Items), sizeof(T) * Count);
}

// What a row's call left to compare: the result and the out bytes (record or list).
struct TOutcome {
    uint32_t Result = 0;
    std::string Out;
};

struct TRow {
    const char* Name;
    // One entry answers one request. A reply that comes in several packets has to be joined into a
    // single entry.
    std::vector<TKsPeerReply> Replies; // the answers to the row's request, in order
    std::function<TOutcome(TKsConnectionSettings)> Call;
    // Left empty where the request is not compared; EveryRow then skips that check and still
    // compares result and output.
    std::string Sent; // the bytes the peer receives
    // 0x80000000 is success. An error sent by the server comes through with its own code, such as
    // 506, while codes from 1001 up in these rows are raised on the client side.
    uint32_t Result;
    std::string Out; // expected out bytes
};

// A text as the writer puts it: quoted only when it holds a space.
std::string Text(const std::string& Value)
{
    // An empty value is not quoted either, so it appears as a name, a colon and the line end.
    return Value.find(' ') == std::string::npos ? Value : "\"" + Value + "\"";
}

TKsServerStatsStruct Stats()
{
    // Filled by position, in the order ConnectedUsers, OpenedSessions, MemoryLoad, TotalPhys,
    // AvailPhys, TotalVirtual, AvailVirtual. The reply parts in Rows() carry the same numbers by
    // name.
    return {3, 4, 55, 1000, 600, 2000, 1500};
}

TKsGroupStruct Group(int64_t ID, const std::string& Name)
{
    // Zeroed first, because the records are compared byte by byte and the text fields are longer
    // than their text.
    TKsGroupStruct group{};
    group.GroupID = ID;
    CopyToCharArray(group.GroupDomain, Name);
    // The blank in the description is deliberate: it makes the writer quote the value, so each
    // request and reply with a group covers quoting as well.
    CopyToCharArray(group.Description, "desc " + Name);
    group.DefaultStorageAccount = 7;
    group.DefaultUserMask = 15;
    return group;
}

std::vector<TKsMessagePart> GroupParts(const std::string& Index, const TKsGroupStruct& Group)
{
    // The index is empty for a single record and "[0]", "[1]" and so on within a list. The last
    // two values are literals and must stay equal to the 7 and 15 that Group() sets.
    return {{"GroupID" + Index, std::to_string(Group.GroupID)},
            {"GroupDomain" + Index, Text(Group.GroupDomain)},
            {"Description" + Index, Text(Group.Description)},
            {"DefaultStorageAccount" + Index, "7"},
            {"DefaultUserMask" + Index, "15"}};
}

std::vector<TKsMessagePart> Join(std::vector<std::vector<TKsMessagePart>> Parts)
{
    // Order is kept, so the count stands in front of the elements it counts, as in the replies
    // these rows imitate.
    std::vector<TKsMessagePart> all;
    for (auto& p : Parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

template <typename T>
TOutcome List(uint32_t Result, T* Items, int32_t Count)
{
    // The bytes are copied before the block is released on the next line. The items must come from
    // TTestAllocator or be null, since they go straight to free().
    TOutcome outcome{Result, Bytes(Items, Count)};
    TTestAllocator::Free(Items);
    return outcome;
}

std::vector<TRow> Rows()
{
    const TKsServerStatsStruct stats = Stats();
    std::vector<TRow> rows;
    // The simplest exchange shows the wire form: a query line with the session number, one
    // Name:value line per parameter, then two CR LF pairs as the end of the block.
    rows.push_back({"ChangeServerState",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbChangeServerState(S, kSession, 2), {}};
                    },
                    "<Query ChangeServerState @9>\nNewState:2\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // A notification with another code than the plain OK does not count as acceptance. The call
    // gives 1001, although the server reported no error.
    rows.push_back({"ChangeServerStateNotification",
                    {TKsPeerReply::Notification(101, "Busy")},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbChangeServerState(S, kSession, 1), {}};
                    },
                    "<Query ChangeServerState @9>\nNewState:1\n\r\n\r\n",
                    1001u,
                    {}});
    // Without parameters the end of the block follows the query line directly. This differs from
    // GetServerStats below, which sends the query line and nothing more.
    rows.push_back({"CancelDisabling",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbCancelDisabling(S, kSession), {}};
                    },
                    "<Query CancelDisabling @9>\n\r\n\r\n",
                    0x80000000u,
                    {}});
    rows.push_back({"GetServerState",
                    {TKsPeerReply::Response({{"CurrentState", "3"}})},
                    [](TKsConnectionSettings S) {
                        // Starts at -1, a value the peer does not send, so the output shows
                        // whether the call wrote to it.
                        int32_t state = -1;
                        const uint32_t r = ksbGetServerState(S, kSession, &state);
                        return TOutcome{r, Bytes(state)};
                    },
                    "<Query GetServerState @9>\n\r\n\r\n",
                    0x80000000u,
                    Bytes(int32_t{3})});
    // The server's code 506 becomes the result unchanged, and the caller's variable keeps its -1.
    rows.push_back({"GetServerStateError",
                    {TKsPeerReply::Error(506, "Access denied.")},
                    [](TKsConnectionSettings S) {
                        int32_t state = -1;
                        const uint32_t r = ksbGetServerState(S, kSession, &state);
                        return TOutcome{r, Bytes(state)};
                    },
                    "<Query GetServerState @9>\n\r\n\r\n",
                    506u,
                    Bytes(int32_t{-1})});
    // A null output is noticed here only after the exchange: the request goes out, the reply is
    // read, and the result is 1001. The list and update exports in
    // PointersCheckedBeforeAnythingIsSent give 1002 without sending.
    rows.push_back({"GetServerStateNilOut",
                    {TKsPeerReply::Response({{"CurrentState", "3"}})},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbGetServerState(S, kSession, nullptr), {}};
                    },
                    "<Query GetServerState @9>\n\r\n\r\n",
                    1001u,
                    {}});
    // Seven properties in the order of the record's fields. The list is used three times: as a
    // normal response, as a bare block, and with its last entry removed.
    const std::vector<TKsMessagePart> statsParts = {
        {"ConnectedUsers", "3"}, {"OpenedSessions", "4"},  {"MemoryLoad", "55"},    {"TotalPhys", "1000"},
        {"AvailPhys", "600"},    {"TotalVirtual", "2000"}, {"AvailVirtual", "1500"}};
    // This command travels as its query line alone, so the expected text has no end of block. The
    // peer has to be told so, or it would wait for more.
    rows.push_back({"GetServerStats",
                    {TKsPeerReply::Response(statsParts)},
                    [](TKsConnectionSettings S) {
                        TKsServerStatsStruct out{};
                        const uint32_t r = ksbGetServerStats(S, &out, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query GetServerStats @9>\n",
                    0x80000000u,
                    Bytes(stats)});
    // Block replies: read as a property block, with or without a status line before it.
    std::string bareStats;
    for (const TKsMessagePart& part : statsParts) {
        // Rebuilds the body by hand, one Name:value line per part, since the Response helper is
        // not used for a reply without a status line.
        bareStats += part.Name + ":" + part.Value + "\n";
    }
    // The reply begins with its first property. The result must be the same record as with a
    // status line, so the reader may not swallow the first line, which holds ConnectedUsers.
    rows.push_back({"GetServerStatsBlockWithoutStatusLine",
                    {TKsPeerReply::Raw(bareStats + "\r\n\r\n")},
                    [](TKsConnectionSettings S) {
                        TKsServerStatsStruct out{};
                        const uint32_t r = ksbGetServerStats(S, &out, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query GetServerStats @9>\n",
                    0x80000000u,
                    Bytes(stats)});
    // The same tolerance for a block with one property: if its line were taken for a status line,
    // nothing would be left to read.
    rows.push_back({"GetServerStateBlockWithoutStatusLine",
                    {TKsPeerReply::Raw("CurrentState:1\n\r\n\r\n")},
                    [](TKsConnectionSettings S) {
                        int32_t state = -1;
                        const uint32_t r = ksbGetServerState(S, kSession, &state);
                        return TOutcome{r, Bytes(state)};
                    },
                    "<Query GetServerState @9>\n\r\n\r\n",
                    0x80000000u,
                    Bytes(int32_t{1})});
    // The reverse case: a status line alone where a block was due. An OK without the property is
    // 1001, not success, and the state stays at -1.
    rows.push_back({"GetServerStateBlockNotification",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        int32_t state = -1;
                        const uint32_t r = ksbGetServerState(S, kSession, &state);
                        return TOutcome{r, Bytes(state)};
                    },
                    "<Query GetServerState @9>\n\r\n\r\n",
                    1001u,
                    Bytes(int32_t{-1})});
    // Amount comes before VersionsCount here and after it in the ClearQuotasForUser row. Both must
    // work, so properties are found by name and not by position.
    rows.push_back({"ClearQuotasBlockWithoutStatusLine",
                    {TKsPeerReply::Raw("Amount:9\nVersionsCount:2\n\r\n\r\n")},
                    [](TKsConnectionSettings S) {
                        TKsClearedQuotasStruct out{};
                        const uint32_t r = ksbClearQuotasForUser(S, &out, 0, 21, kSession);
                        return TOutcome{r, Bytes(out.Amount) + Bytes(out.VersionsCount)};
                    },
                    "<Query ClearQuotas @9>\nUserID:21\nForcePurge:0\n\r\n\r\n",
                    0x80000000u,
                    Bytes(int64_t{9}) + Bytes(int64_t{2})});
    // Only the reply matters in this row. The full request of this export is compared in
    // UpdateUserWithoutOptionalKey, so the expected text is left empty.
    rows.push_back({"UpdateUserBlockWithoutStatusLine",
                    {TKsPeerReply::Raw("UserID:33\n\r\n\r\n")},
                    [](TKsConnectionSettings S) {
                        TKsUserStruct in{};
                        in.UserID = 33;
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateUser(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id)};
                    },
                    "",
                    0x80000000u,
                    Bytes(int64_t{33})});
    std::vector<TKsMessagePart> missing = statsParts;
    // Drops AvailVirtual, the last of the seven properties.
    missing.pop_back();
    // A missing required property fails the call with 1001. Six values did arrive, but the record
    // must stay all zero: the caller gets either the whole record or nothing of it.
    rows.push_back({"GetServerStatsMissingProperty",
                    {TKsPeerReply::Response(missing)},
                    [](TKsConnectionSettings S) {
                        TKsServerStatsStruct out{};
                        const uint32_t r = ksbGetServerStats(S, &out, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query GetServerStats @9>\n",
                    1001u,
                    Bytes(TKsServerStatsStruct{})});
    // The export and the command have different names; the wire says ExecAction. The action code
    // is passed on as the number given.
    rows.push_back({"ExecuteServerAction",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbExecuteServerAction(S, 4, kSession), {}};
                    },
                    "<Query ExecAction @9>\nActionCode:4\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // The log number is sent as LogID, and a plain OK is all the answer that success needs.
    rows.push_back({"ClearServerLog",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbClearServerLog(S, 1, kSession), {}};
                    },
                    "<Query ClearServerLog @9>\nLogID:1\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // A refusal of a command that returns no data. The server's code 520 is the result; its text
    // has no place in what this call returns.
    rows.push_back({"DeleteStorageAccountRefused",
                    {TKsPeerReply::Error(520, "The account is in use.")},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteStorageAccount(S, 7, kSession), {}};
                    },
                    "<Query DeleteAccount @9>\nAccountID:7\n\r\n\r\n",
                    520u,
                    {}});
    // The value travels as GroupID, while DeleteUser in the next row sends UserID. The two calls
    // look alike, so the rows keep their property names apart.
    rows.push_back({"DeleteGroup",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteGroup(S, 5, kSession), {}};
                    },
                    "<Query DeleteGroup @9>\nGroupID:5\n\r\n\r\n",
                    0x80000000u,
                    {}});
    rows.push_back({"DeleteUser",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteUser(S, 6, kSession), {}};
                    },
                    "<Query DeleteUser @9>\nUserID:6\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // The fields not set here stay zero, which is what the call has to deliver for properties the
    // reply leaves out.
    TKsAccountStatsStruct accountStats{};
    accountStats.CountFiles = 10;
    accountStats.CountVersions = 12;
    accountStats.TotalSize = 4096;
    rows.push_back({"GetAccountStatsOptionalMissing",
                    {TKsPeerReply::Response({{"CountFiles", "10"}, {"CountVersions", "12"}, {"TotalSize", "4096"}})},
                    [](TKsConnectionSettings S) {
                        TKsAccountStatsStruct out;
                        // Filled with a pattern instead of zeros, so a field that the call forgets
                        // to write shows up as 0x5A bytes in the comparison.
                        std::memset(&out, 0x5A, sizeof out);
                        const uint32_t r = ksbGetAccountStats(S, 7, &out, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query GetAccountStats @9>\nAccountID:7\n\r\n\r\n",
                    0x80000000u,
                    Bytes(accountStats)});
    TKsStorageAccountStruct account{};
    account.AccountID = 7;
    // The expected name has 32 letters while the reply below carries 40.
    CopyToCharArray(account.Name, std::string(32, 'n'));
    CopyToCharArray(account.Path, "file:///srv/store");
    account.FreeSpace = 100;
    account.TotalSize = 200;
    // DisplayLocation and StorageSize, which the update request does send, are absent from this
    // reply. The call still succeeds and leaves them zero.
    const std::vector<TKsMessagePart> accountParts = {{"AccountID", "7"},
                                                      {"Name", std::string(40, 'n')},
                                                      {"Path", "file:///srv/store"},
                                                      {"FreeSpace", "100"},
                                                      {"TotalSize", "200"}};
    // A text too long for its field is shortened and the call succeeds: 32 of the 40 letters
    // remain. The fields behind the name must be intact, which the comparison of the whole record
    // shows.
    rows.push_back({"GetStorageAccountInformationTextCut",
                    {TKsPeerReply::Response(accountParts)},
                    [](TKsConnectionSettings S) {
                        TKsStorageAccountStruct out;
                        std::memset(&out, 0x5A, sizeof out);
                        const uint32_t r = ksbGetStorageAccountInformation(S, 7, &out, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query GetAccountInfos @9>\nAccountID:7\n\r\n\r\n",
                    0x80000000u,
                    Bytes(account)});
    // An ID of -1 asks for a new account. The number the server gives, 45, has to reach both the
    // separate output and the caller's record, so the two are returned side by side.
    rows.push_back({"UpdateStorageAccount",
                    {TKsPeerReply::Response({{"AccountID", "45"}})},
                    [](TKsConnectionSettings S) {
                        TKsStorageAccountStruct in{};
                        in.AccountID = -1;
                        CopyToCharArray(in.Name, "main");
                        CopyToCharArray(in.Path, "file:///srv/main");
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateStorageAccount(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(+in.AccountID)};
                    },
                    "<Query UpdateStorageAccount @9>\nAccountID:-1\nName:main\nPath:file:///srv/main\n"
                    "DisplayLocation:\nStorageSize:0\nFreeSpace:0\nTotalSize:0\n\r\n\r\n",
                    0x80000000u,
                    Bytes(int64_t{45}) + Bytes(int64_t{45})});
    // An empty list is a success and still sets both outputs. The pointer starts at an invalid
    // address and the count at -1: if either were left alone, List would read or free memory that
    // is not there.
    rows.push_back({"GetGroupsListEmpty",
                    {TKsPeerReply::Response({{"Count", "0"}})},
                    [](TKsConnectionSettings S) {
                        TKsGroupStruct* items = reinterpret_cast<TKsGroupStruct*>(1);
                        int32_t count = -1;
                        const uint32_t r = ksbGetGroupsList(S, TTestAllocator::Functions(), &items, &count, kSession);
                        return List(r, items, count);
                    },
                    "<Query GetGroupsList @9>\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // Two groups with different IDs and names, so that swapped or repeated elements would be
    // noticed.
    const TKsGroupStruct g1 = Group(1, "builtin");
    const TKsGroupStruct g2 = Group(2, "staff");
    // The elements carry the indexes [0] and [1] behind each property name, and they must lie in
    // the returned block in that order with no gap between them.
    rows.push_back({"GetGroupsListTwo",
                    {TKsPeerReply::Response(Join({{{"Count", "2"}}, GroupParts("[0]", g1), GroupParts("[1]", g2)}))},
                    [](TKsConnectionSettings S) {
                        TKsGroupStruct* items = nullptr;
                        int32_t count = -1;
                        const uint32_t r = ksbGetGroupsList(S, TTestAllocator::Functions(), &items, &count, kSession);
                        return List(r, items, count);
                    },
                    "<Query GetGroupsList @9>\n\r\n\r\n",
                    0x80000000u,
                    Bytes(g1) + Bytes(g2)});
    // A single record uses the same property names without an index. The pattern fill shows that
    // the call sets each byte, including the tails of the text fields.
    rows.push_back({"GetGroupInformation",
                    {TKsPeerReply::Response(GroupParts("", g2))},
                    [](TKsConnectionSettings S) {
                        TKsGroupStruct out;
                        std::memset(&out, 0x5A, sizeof out);
                        const uint32_t r = ksbGetGroupInformation(S, 2, &out, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query GetGroupInfos @9>\nGroupID:2\n\r\n\r\n",
                    0x80000000u,
                    Bytes(g2)});
    rows.push_back({"UpdateGroup",
                    {TKsPeerReply::Response({{"GroupID", "44"}})},
                    [](TKsConnectionSettings S) {
                        TKsGroupStruct in = Group(-1, "new");
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateGroup(S, &in, &id, kSession);
                        // The caller's record must differ from what was passed in by its ID alone,
                        // so it is compared with a fresh group numbered 44. The outcome is a word,
                        // which keeps the expected string short.
                        TKsGroupStruct expected = Group(44, "new");
                        return TOutcome{r, Bytes(id) + (Bytes(in) == Bytes(expected) ? "same" : "differs")};
                    },
                    "<Query UpdateGroup @9>\nGroupID:-1\nGroupDomain:new\nDescription:\"desc new\"\n"
                    "DefaultStorageAccount:7\nDefaultUserMask:15\n\r\n\r\n",
                    0x80000000u,
                    Bytes(int64_t{44}) + "same"});
    // On an error neither place receives an ID: the output stays 0 and the record keeps -1, so it
    // still counts as new if the caller tries again.
    rows.push_back({"UpdateGroupError",
                    {TKsPeerReply::Error(511, "Name taken.")},
                    [](TKsConnectionSettings S) {
                        TKsGroupStruct in = Group(-1, "new");
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateGroup(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(+in.GroupID)};
                    },
                    "<Query UpdateGroup @9>\nGroupID:-1\nGroupDomain:new\nDescription:\"desc new\"\n"
                    "DefaultStorageAccount:7\nDefaultUserMask:15\n\r\n\r\n",
                    511u,
                    Bytes(int64_t{0}) + Bytes(int64_t{-1})});
    TKsUnavailableStoredVersionStruct v1{};
    v1.VID = 1;
    v1.FID = 2;
    v1.RID = 3;
    CopyToCharArray(v1.RootPath, "/home");
    CopyToCharArray(v1.RelativeFilePath, "a.txt");
    // A copy, so the two versions differ in VID and file name only and share the file and root
    // numbers.
    TKsUnavailableStoredVersionStruct v2 = v1;
    v2.VID = 4;
    CopyToCharArray(v2.RelativeFilePath, "b.txt");
    // Builds one indexed element. The paths go through Text() so that they would be quoted if they
    // held a blank.
    auto versionParts = [](const std::string& I, const TKsUnavailableStoredVersionStruct& V) {
        return std::vector<TKsMessagePart>{{"VID" + I, std::to_string(V.VID)},
                                           {"FID" + I, std::to_string(V.FID)},
                                           {"RID" + I, std::to_string(V.RID)},
                                           {"RootPath" + I, Text(V.RootPath)},
                                           {"RelativeFilePath" + I, Text(V.RelativeFilePath)}};
    };
    // The first packet says that it is not the last. The element index starts again at [0] in each
    // packet, so the reader has to append by its own running position and not by the index in the
    // name.
    TKsPeerReply packets =
        TKsPeerReply::Response(Join({{{"PacketCount", "1"}, {"IsLastPacket", "0"}}, versionParts("[0]", v1)}));
    // Appended to the same reply, because the client sends one request and then reads packets
    // until one is marked as the last. As a second entry in Replies it would wait for a request
    // that does not come.
    packets.Bytes +=
        TKsPeerReply::Response(Join({{{"PacketCount", "1"}, {"IsLastPacket", "1"}}, versionParts("[0]", v2)})).Bytes;
    // Both packets end up in one block, v1 before v2. Were the second packet left unread, the
    // watchdog call after the row would receive it as its own reply.
    rows.push_back({"CheckBackupFilesAvaibilityTwoPackets",
                    {packets},
                    [](TKsConnectionSettings S) {
                        TKsUnavailableStoredVersionStruct* items = nullptr;
                        int32_t count = -1;
                        const uint32_t r =
                            ksbCheckBackupFilesAvaibility(S, TTestAllocator::Functions(), 12, &items, &count, kSession);
                        return List(r, items, count);
                    },
                    "<Query CheckBackupFilesAvaibility @9>\nBackupID:12\n\r\n\r\n",
                    0x80000000u,
                    Bytes(v1) + Bytes(v2)});
    // "PacketCount" is 64-bit: its low 32 bits count the packet's elements (2^32 + 2 here),
    // and low bits that make a negative count fail the request.
    rows.push_back({"CheckBackupFilesAvaibilityPacketCountAbove32Bits",
                    {TKsPeerReply::Response(Join({{{"PacketCount", "4294967298"}, {"IsLastPacket", "1"}},
                                                  versionParts("[0]", v1),
                                                  versionParts("[1]", v2)}))},
                    [](TKsConnectionSettings S) {
                        TKsUnavailableStoredVersionStruct* items = nullptr;
                        int32_t count = -1;
                        const uint32_t r =
                            ksbCheckBackupFilesAvaibility(S, TTestAllocator::Functions(), 12, &items, &count, kSession);
                        return List(r, items, count);
                    },
                    "<Query CheckBackupFilesAvaibility @9>\nBackupID:12\n\r\n\r\n",
                    0x80000000u,
                    Bytes(v1) + Bytes(v2)});
    // 8589934591 is 2^33 - 1, so its low 32 bits are all ones and read as -1. The call fails with
    // 1001 and sets the count to 0, although one well-formed element follows.
    rows.push_back({"CheckBackupFilesAvaibilityPacketCountNegativeLowBits",
                    {TKsPeerReply::Response(
                        Join({{{"PacketCount", "8589934591"}, {"IsLastPacket", "1"}}, versionParts("[0]", v1)}))},
                    [](TKsConnectionSettings S) {
                        TKsUnavailableStoredVersionStruct* items = nullptr;
                        int32_t count = -1;
                        const uint32_t r =
                            ksbCheckBackupFilesAvaibility(S, TTestAllocator::Functions(), 12, &items, &count, kSession);
                        return TOutcome{r, Bytes(count)};
                    },
                    "<Query CheckBackupFilesAvaibility @9>\nBackupID:12\n\r\n\r\n",
                    1001u,
                    Bytes(int32_t{0})});
    // A plain negative count is turned down the same way. The count must come back as 0, so a
    // caller who loops over it without looking at the result does nothing.
    rows.push_back({"GetStorageAccountsListNegativeCount",
                    {TKsPeerReply::Response({{"Count", "-1"}})},
                    [](TKsConnectionSettings S) {
                        TKsStorageAccountStruct* items = nullptr;
                        int32_t count = -1;
                        const uint32_t r =
                            ksbGetStorageAccountsList(S, TTestAllocator::Functions(), &items, &count, kSession);
                        return TOutcome{r, Bytes(count)};
                    },
                    "<Query GetAccountsList @9>\n\r\n\r\n",
                    1001u,
                    Bytes(int32_t{0})});
    TKsUserStruct user{};
    // Hash, last address, port and grace values are not set and stay zero. The reply sends them as
    // empty texts and zeros.
    user.UserID = 21;
    CopyToCharArray(user.UserName, "ann");
    CopyToCharArray(user.UserFullName, "Ann Smith");
    user.GroupID = 3;
    CopyToCharArray(user.GroupDomain, "staff");
    user.Rights = 7;
    user.VQSoft = 1;
    user.SQSoft = 2;
    user.VQHard = 3;
    user.SQHard = 4;
    // An empty value is a valid value: PasswordHash and LastIP arrive with nothing behind the name
    // and become empty texts, not missing properties. Connected is not in the reply at all and is
    // accepted as zero.
    rows.push_back({"GetUsersListForGroupEmptyHash",
                    {TKsPeerReply::Response({{"Count", "1"},
                                             {"UserID[0]", "21"},
                                             {"UserName[0]", "ann"},
                                             {"UserFullName[0]", "\"Ann Smith\""},
                                             {"PasswordHash[0]", ""},
                                             {"LastIP[0]", ""},
                                             {"ServerPort[0]", "0"},
                                             {"GroupDomain[0]", "staff"},
                                             {"Rights[0]", "7"},
                                             {"GroupID[0]", "3"},
                                             {"VQSoft[0]", "1"},
                                             {"SQSoft[0]", "2"},
                                             {"VQHard[0]", "3"},
                                             {"SQHard[0]", "4"},
                                             {"GraceStartDate[0]", "0"},
                                             {"GraceTime[0]", "0"}})},
                    [](TKsConnectionSettings S) {
                        TKsUserStruct* items = nullptr;
                        int32_t count = -1;
                        const uint32_t r =
                            ksbGetUsersListForGroup(S, TTestAllocator::Functions(), &items, &count, 3, kSession);
                        return List(r, items, count);
                    },
                    "<Query GetUsersList @9>\nGroupID:3\n\r\n\r\n",
                    0x80000000u,
                    Bytes(user)});
    // The request must carry each field, also the empty and zero ones, in the fixed order shown.
    // The reply holds the ID alone; the extra key of the next row is optional.
    rows.push_back({"UpdateUserWithoutOptionalKey",
                    {TKsPeerReply::Response({{"UserID", "31"}})},
                    [](TKsConnectionSettings S) {
                        TKsUserStruct in{};
                        in.UserID = -1;
                        CopyToCharArray(in.UserName, "bob");
                        in.GroupID = 3;
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateUser(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(+in.UserID)};
                    },
                    "<Query UpdateUser @9>\nUserID:-1\nUserName:bob\nUserFullName:\nPasswordHash:\nLastIP:\n"
                    "ServerPort:0\nGroupDomain:\nRights:0\nGroupID:3\nVQSoft:0\nSQSoft:0\nVQHard:0\nSQHard:0\n"
                    "GraceStartDate:0\nGraceTime:0\nConnected:0\n\r\n\r\n",
                    0x80000000u,
                    Bytes(int64_t{31}) + Bytes(int64_t{31})});
    // The additional property changes neither the result nor the ID handed back. The request is
    // not compared, since the row above already covers it.
    rows.push_back({"UpdateUserWithOptionalKey",
                    {TKsPeerReply::Response({{"UserID", "32"}, {"UpdateAfterUserDisconnects", "1"}})},
                    [](TKsConnectionSettings S) {
                        TKsUserStruct in{};
                        in.UserID = 32;
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateUser(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(+in.UserID)};
                    },
                    "",
                    0x80000000u,
                    Bytes(int64_t{32}) + Bytes(int64_t{32})});
    TKsClearedQuotasStruct cleared{};
    cleared.Amount = 5000;
    cleared.VersionsCount = 17;
    // The reply names VersionsCount first, yet 5000 must land in Amount and 17 in VersionsCount.
    // The purge flag 1 goes out as ForcePurge:1, behind the user, although the call takes it
    // before the user.
    rows.push_back({"ClearQuotasForUser",
                    {TKsPeerReply::Response({{"VersionsCount", "17"}, {"Amount", "5000"}})},
                    [](TKsConnectionSettings S) {
                        TKsClearedQuotasStruct out{};
                        const uint32_t r = ksbClearQuotasForUser(S, &out, 1, 21, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query ClearQuotas @9>\nUserID:21\nForcePurge:1\n\r\n\r\n",
                    0x80000000u,
                    Bytes(cleared)});
    // The address and the port are sent as two properties, and the dotted address needs no quotes
    // because it holds no blank.
    rows.push_back({"RegisterObserver",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbRegisterObserver(S, "127.0.0.1", 4100, kSession), {}};
                    },
                    "<Query RegisterObserver @9>\nHost:127.0.0.1\nPort:4100\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // The command name on the wire is longer than the export's, and the event comes before the
    // user in both the call and the request.
    rows.push_back({"UnregisterPendingEvent",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbUnregisterPendingEvent(S, 8, 21, kSession), {}};
                    },
                    "<Query UnregisterPendingEventForUser @9>\nEventID:8\nUserID:21\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // The key is sent as AssocID here, while UpdateUserBackupAssociation below sends the same
    // number as ID.
    rows.push_back({"DeleteUserBackupAssociation",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteUserBackupAssociation(S, 4, kSession), {}};
                    },
                    "<Query DeleteUserBackupAssociation @9>\nAssocID:4\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // The program's own number is the key, not that of its backup; GetBackupProgramsList further
    // down is the call that sends BackupID.
    rows.push_back({"DeleteBackupProgram",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteBackupProgram(S, 6, kSession), {}};
                    },
                    "<Query DeleteBackupProgram @9>\nProgramID:6\n\r\n\r\n",
                    0x80000000u,
                    {}});
    TKsUserBackupAssociationStruct assoc{};
    assoc.ID = 4;
    assoc.UserID = 21;
    assoc.BackupID = 12;
    // Two rights are set and CanClear is left false between them, so a shift by one field in the
    // reader would change the result.
    assoc.CanBackup = true;
    assoc.CanRestore = true;
    // The flags arrive as "1" and "0" and must become the boolean bytes of the record.
    rows.push_back({"GetUsersAssociatedForBackup",
                    {TKsPeerReply::Response({{"Count", "1"},
                                             {"ID[0]", "4"},
                                             {"UserID[0]", "21"},
                                             {"BackupID[0]", "12"},
                                             {"CanBackup[0]", "1"},
                                             {"CanClear[0]", "0"},
                                             {"CanRestore[0]", "1"}})},
                    [](TKsConnectionSettings S) {
                        TKsUserBackupAssociationStruct* items = nullptr;
                        int32_t count = -1;
                        const uint32_t r = ksbGetUsersAssociatedForBackup(S, TTestAllocator::Functions(), &items,
                                                                          &count, 12, kSession);
                        return List(r, items, count);
                    },
                    "<Query GetBackupUsersAssociated @9>\nBackupID:12\n\r\n\r\n",
                    0x80000000u,
                    Bytes(assoc)});
    // The request names the number ID, but the answer comes back as AssocID. The value 4 must
    // again reach both the output and the caller's record.
    rows.push_back({"UpdateUserBackupAssociation",
                    {TKsPeerReply::Response({{"AssocID", "4"}})},
                    [](TKsConnectionSettings S) {
                        TKsUserBackupAssociationStruct in{};
                        in.ID = -1;
                        in.UserID = 21;
                        in.BackupID = 12;
                        in.CanBackup = true;
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateUserBackupAssociation(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(+in.ID)};
                    },
                    "<Query UpdateUserBackupAssociation @9>\nID:-1\nUserID:21\nBackupID:12\nCanBackup:1\n"
                    "CanClear:0\nCanRestore:0\n\r\n\r\n",
                    0x80000000u,
                    Bytes(int64_t{4}) + Bytes(int64_t{4})});
    // Makes a row for a list export that gets a count of 0. The call writes through the pointer it
    // is handed, and the count, preset to -1, is the output compared.
    auto emptyList = [](const char* Name, const char* Sent,
                        const std::function<uint32_t(TKsConnectionSettings, int32_t*)>& Call) {
        return TRow{Name,
                    {TKsPeerReply::Response({{"Count", "0"}})},
                    [Call](TKsConnectionSettings S) {
                        int32_t count = -1;
                        const uint32_t r = Call(S, &count);
                        return TOutcome{r, Bytes(count)};
                    },
                    Sent,
                    0x80000000u,
                    Bytes(int32_t{0})};
    };
    // The item type differs from export to export, so each callable declares its own pointer and
    // frees it. That pointer starts null, which free() accepts should the call leave it alone.
    rows.push_back(emptyList(
        "GetFullBackupsListEmpty", "<Query GetBackupList @9>\n\r\n\r\n", [](TKsConnectionSettings S, int32_t* Count) {
            TKsBackupStruct* items = nullptr;
            const uint32_t r = ksbGetFullBackupsList(S, TTestAllocator::Functions(), &items, Count, kSession);
            TTestAllocator::Free(items);
            return r;
        }));
    // The list of roots is asked for without a backup number, so the request has no parameters.
    rows.push_back(emptyList(
        "GetRootsListEmpty", "<Query GetRootsList @9>\n\r\n\r\n", [](TKsConnectionSettings S, int32_t* Count) {
            TKsRootOfBackupStruct* items = nullptr;
            const uint32_t r = ksbGetRootsList(S, TTestAllocator::Functions(), &items, Count, kSession);
            TTestAllocator::Free(items);
            return r;
        }));
    // This list belongs to one backup, and its number has to appear in the request even when the
    // answer is empty.
    rows.push_back(emptyList("GetBackupProgramsListEmpty", "<Query GetBackupProgramsList @9>\nBackupID:12\n\r\n\r\n",
                             [](TKsConnectionSettings S, int32_t* Count) {
                                 TKsBackupProgramStruct* items = nullptr;
                                 const uint32_t r = ksbGetBackupProgramsList(S, TTestAllocator::Functions(), 12, &items,
                                                                             Count, kSession);
                                 TTestAllocator::Free(items);
                                 return r;
                             }));
    // The name fills its array of 512 bytes without a terminator. The writer has to stop at the
    // end of the array and send exactly 512 letters, not read on into what lies behind it.
    rows.push_back({"BackupDatabaseUnterminatedName",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        TKsDatabaseBackupRequest request;
                        std::memset(request.Filename, 'b', sizeof request.Filename); // no NUL: the whole array
                        return TOutcome{ksbBackupDatabase(S, request, kSession), {}};
                    },
                    "<Query BackupDatabase @9>\nFilename:" + std::string(512, 'b') + "\n\r\n\r\n",
                    0x80000000u,
                    {}});
    rows.push_back({"RestoreDatabaseBooleanByte",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        TKsDatabaseRestoreRequest request{};
                        CopyToCharArray(request.Filename, "cat.fbk");
                        // Any nonzero byte means true to a caller written in another language.
                        // Assigning 2 to a bool would store 1, so the byte is copied into place to
                        // get past that conversion.
                        const unsigned char two = 2;
                        std::memcpy(reinterpret_cast<unsigned char*>(&request) +
                                        offsetof(TKsDatabaseRestoreRequest, DeleteOldBackup),
                                    &two, 1);
                        // The wire must say 1 although the byte in memory is 2: the writer sends
                        // the truth value and not the stored number.
                        return TOutcome{ksbRestoreDatabase(S, request, kSession), {}};
                    },
                    "<Query RestoreDatabase @9>\nFilename:cat.fbk\nDeleteOldBackup:1\n\r\n\r\n",
                    0x80000000u,
                    {}});
    // Of the three mail texts only the body holds a blank, and only the body is quoted in the
    // request.
    rows.push_back({"TestServerObject",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        TKsServerObjectTest test{};
                        test.ObjectKind = 1;
                        CopyToCharArray(test.MailSubject, "Hello");
                        CopyToCharArray(test.MailBody, "A test");
                        CopyToCharArray(test.MailTarget, "ops@example.org");
                        return TOutcome{ksbTestServerObject(S, test, kSession), {}};
                    },
                    "<Query TestServerObject @9>\nObjectKind:1\nMailSubject:Hello\nMailBody:\"A test\"\n"
                    "MailTarget:ops@example.org\n\r\n\r\n",
                    0x80000000u,
                    {}});
    TKsBackupStorageInfosStruct storage{};
    // The reply carries 300 letters and 254 of them are expected in the record.
    CopyToCharArray(storage.ShellLocation, std::string(254, 's'));
    // The same shortening as for the account name, on a longer field. The pattern fill makes sure
    // that the bytes behind the cut text are written too.
    rows.push_back({"GetBackupStorageInformationTextCut",
                    {TKsPeerReply::Response({{"ShellLocation", std::string(300, 's')}})},
                    [](TKsConnectionSettings S) {
                        TKsBackupStorageInfosStruct out;
                        std::memset(&out, 0x5A, sizeof out);
                        const uint32_t r = ksbGetBackupStorageInformation(S, 12, &out, kSession);
                        return TOutcome{r, Bytes(out)};
                    },
                    "<Query GetBackupStorageInfo @9>\nBackupID:12\n\r\n\r\n",
                    0x80000000u,
                    Bytes(storage)});
    // An OK without a list is no empty list. The result is 1001 and the count is set to 0, but the
    // item pointer keeps its value and the allocator is not called, which gives "untouched0".
    rows.push_back({"GetGroupsListNotificationInsteadOfResponse",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        // A made-up address that is compared and not followed. It is distinct from
                        // null, so a call that clears the pointer would be noticed.
                        TKsGroupStruct* items = reinterpret_cast<TKsGroupStruct*>(8);
                        int32_t count = -1;
                        const uint32_t r = ksbGetGroupsList(S, TTestAllocator::Functions(), &items, &count, kSession);
                        const bool untouched = items == reinterpret_cast<TKsGroupStruct*>(8);
                        return TOutcome{r, Bytes(count) + (untouched ? "untouched" : "changed") +
                                               std::to_string(TTestAllocator::Calls.size())};
                    },
                    "<Query GetGroupsList @9>\n\r\n\r\n",
                    1001u,
                    Bytes(int32_t{0}) + "untouched0"});
    // An error from the server leaves the outputs in the same state as the row above: count 0,
    // pointer unchanged, no allocation. The difference is that the server's own code is the
    // result.
    rows.push_back({"GetUsersListForGroupError",
                    {TKsPeerReply::Error(506, "Access denied.")},
                    [](TKsConnectionSettings S) {
                        TKsUserStruct* items = reinterpret_cast<TKsUserStruct*>(8);
                        int32_t count = -1;
                        const uint32_t r =
                            ksbGetUsersListForGroup(S, TTestAllocator::Functions(), &items, &count, 3, kSession);
                        const bool untouched = items == reinterpret_cast<TKsUserStruct*>(8);
                        return TOutcome{r, Bytes(count) + (untouched ? "untouched" : "changed") +
                                               std::to_string(TTestAllocator::Calls.size())};
                    },
                    "<Query GetUsersList @9>\nGroupID:3\n\r\n\r\n",
                    506u,
                    Bytes(int32_t{0}) + "untouched0"});
    return rows;
}

} // namespace

TEST(AdminGatewayProcsTest, EveryRow)
{
    // Guards the reply queue, which both the test body and the peer's handler use.
    std::mutex lock;
    std::vector<TKsPeerReply> replies;
    TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
        // Answered before the queue is looked at, so a watchdog request cannot take a reply that
        // was meant for the row.
        if (Request.Status.Text == "WatchDogSeq") {
            return TKsPeerReply::Ok();
        }
        std::lock_guard guard(lock);
        if (replies.empty()) {
            // No row expects 599, so a request beyond the scripted ones shows up as a wrong result
            // instead of a wait.
            return TKsPeerReply::Error(599, "Unscripted.");
        }
        // Copied out before the erase, which destroys the element at the front.
        TKsPeerReply reply = replies.front();
        replies.erase(replies.begin());
        return reply;
    });
    // The commands the client sends as a query line alone.
    peer.SetBareCommands({"Echo", "WatchDogSeq", "GetServerStats"});
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    for (const TRow& row : Rows()) {
        SCOPED_TRACE(row.Name);
        {
            std::lock_guard guard(lock);
            // Replaces whatever the previous row left unused, so rows do not depend on each
            // other's replies.
            replies = row.Replies;
        }
        // Clears the list of sizes, which the rows ending in "untouched0" count after their call.
        TTestAllocator::Reset();
        // Counted anew for each row, since the watchdog call at the end of the previous pass added
        // a request of its own.
        const size_t before = peer.Requests().size();
        const TOutcome outcome = row.Call(settings);
        EXPECT_EQ(outcome.Result, row.Result);
        EXPECT_EQ(outcome.Out, row.Out);
        const auto requests = peer.Requests();
        // Exactly one request per call. The check is fatal because the comparison below takes the
        // latest request and would otherwise look at the wrong one.
        ASSERT_EQ(requests.size(), before + 1);
        if (!row.Sent.empty()) {
            EXPECT_EQ(requests.back().Raw, row.Sent);
        }
        // The session's next request gets its own reply.
        EXPECT_EQ(ksbWatchDog(settings, kSession), 0x80000000u);
        // The watchdog command is a query line without an end of block. Reply bytes left over from
        // the row would already have spoiled the result checked just before.
        EXPECT_EQ(peer.Requests().back().Raw, "<Query WatchDogSeq @9>\n");
    }
}

TEST(AdminGatewayProcsTest, PointersCheckedBeforeAnythingIsSent)
{
    // The peer would answer an update with a valid ID, so a failure below can come only from the
    // pointer checks.
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Response({{"GroupID", "44"}}); });
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsGroupStruct group = Group(-1, "new");
    int64_t id = 0;
    // The output for the ID is required even though the record would receive it as well, and the
    // record is required even with the output present.
    EXPECT_EQ(ksbUpdateGroup(settings, &group, nullptr, kSession), 1002u);
    EXPECT_EQ(ksbUpdateGroup(settings, nullptr, &id, kSession), 1002u);
    TKsGroupStruct* items = nullptr;
    int32_t count = -1;
    EXPECT_EQ(ksbGetGroupsList(settings, TTestAllocator::Functions(), nullptr, &count, kSession), 1002u);
    EXPECT_EQ(ksbGetGroupsList(settings, TTestAllocator::Functions(), &items, nullptr, kSession), 1002u);
    TKsSharedMallocFunctions noAlloc = TTestAllocator::Functions();
    // The function table is passed by value, so the missing allocator has to be noticed before the
    // exchange and not when the list has already arrived.
    noAlloc.SharedMallocAlloc = nullptr;
    EXPECT_EQ(ksbGetGroupsList(settings, noAlloc, &items, &count, kSession), 1002u);
    // Not even a connection was opened. A call turned down for its arguments leaves no trace at
    // the server.
    EXPECT_EQ(peer.AcceptedCount(), 0u);
    EXPECT_TRUE(peer.Requests().empty());
}

TEST(AdminGatewayProcsTest, AllocatorAnswers)
{
    // Counts the requests inside the peer's handler and picks the reply. It is atomic because the
    // handler need not run on the test's thread.
    std::atomic<int> served{0};
    TKsScriptedPeer peer([&](const TKsPeerRequest&) {
        // The increment comes after the comparison: the first request sees 0 and gets the empty
        // list, and later ones get a list with one group.
        if (served++ == 0) {
            return TKsPeerReply::Response({{"Count", "0"}});
        }
        return TKsPeerReply::Response(Join({{{"Count", "1"}}, GroupParts("[0]", Group(1, "builtin"))}));
    });
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    // An empty list: the allocator is called with 0, and its nil answer is success.
    TTestAllocator::Reset(true);
    // An invalid address again, so that the null expected below must have been written by the
    // call.
    TKsGroupStruct* groups = reinterpret_cast<TKsGroupStruct*>(1);
    int32_t count = -1;
    EXPECT_EQ(ksbGetGroupsList(settings, TTestAllocator::Functions(), &groups, &count, kSession), 0x80000000u);
    // The allocator is asked even for an empty list, with size 0. A caller's allocator has to
    // accept that size.
    EXPECT_EQ(TTestAllocator::Calls, std::vector<int32_t>{0});
    EXPECT_EQ(groups, nullptr);
    EXPECT_EQ(count, 0);
    // A non-empty list and a nil answer: 1003, Items nil, Count 0.
    TTestAllocator::Reset(true);
    // Preset once more, as the first part left null and 0 behind, the very values expected now.
    groups = reinterpret_cast<TKsGroupStruct*>(1);
    count = -1;
    EXPECT_EQ(ksbGetGroupsList(settings, TTestAllocator::Functions(), &groups, &count, kSession), 1003u);
    // One request for the size of one record. The refusal is final: no second attempt is made with
    // another size.
    EXPECT_EQ(TTestAllocator::Calls, std::vector<int32_t>{static_cast<int32_t>(sizeof(TKsGroupStruct))});
    EXPECT_EQ(groups, nullptr);
    EXPECT_EQ(count, 0);
    // A list too large for a 32-bit size: 1003 and no call (the data is never read then).
    TTestAllocator::Reset();
    const TKsGroupStruct one = Group(1, "builtin");
    groups = reinterpret_cast<TKsGroupStruct*>(1);
    count = 0;
    // The smallest count whose size no longer fits. With a record of 100 bytes it would be
    // 21474836 + 1, and 21474837 times 100 is 2147483700, just above the limit of 2147483647.
    const size_t tooMany = static_cast<size_t>(INT32_MAX) / sizeof(TKsGroupStruct) + 1;
    // Called directly, since a reply with so many elements could not be scripted. One real record
    // is enough behind the pointer, because the size check has to come before any copying.
    EXPECT_EQ(KsCopyListOut(TTestAllocator::Functions(), &one, tooMany, &groups, &count), 1003u);
    // Had the size been cut to 32 bits, the allocator would have seen a negative or small number
    // and the copy would have run past its block.
    EXPECT_TRUE(TTestAllocator::Calls.empty());
    EXPECT_EQ(groups, nullptr);
    EXPECT_EQ(count, 0);
}
