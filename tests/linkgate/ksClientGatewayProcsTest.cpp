// The client exports over the scripted peer: one row per export (and per reply case that
// matters), each checking the exact bytes the peer received, the result and the whole out
// record or list. After every row the same session's next request gets its own reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ksBackupRecords.h"
#include "ksBrowseRecords.h"
#include "ksEventRecords.h"
#include "ksGatewayStack.h"
#include "ksLinkgateTestSupport.h"
#include "ksTempFolder.h"
#include "ksUserRecords.h"
#include "ksValidatorRecords.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Query writes the session as the literal @9, and EveryRow spells it again for the watch dog, so a
// new number here must go into both strings.
constexpr int64_t kSession = 9;
// Success has the top bit set and is compared exactly. The failures expected below are small plain
// numbers such as 500, 1001 or 1002, so a test for zero or non-zero would tell nothing.
constexpr uint32_t kOk = 0x80000000u;

// The caller's allocator of the tests: records every size asked, answers from malloc.
struct TClientAllocator {
    // The allocator is handed over as plain function pointers with no context argument, so the
    // sizes have to land in a static. EveryRow clears it before a row runs, which lets a row read
    // the calls of its own export alone.
    static inline std::vector<int32_t> Calls;
    static void* KSB_CALL Alloc(int32_t Size)
    {
        Calls.push_back(Size);
        // malloc(0) may return null, so at least one byte is asked for and an empty list still
        // gets a real block. Calls already holds the size as the export gave it, so a request for
        // 0 is recorded as 0.
        return std::malloc(static_cast<size_t>(Size > 0 ? Size : 1));
    }
    static void KSB_CALL Free(void* P) { std::free(P); }
    // The middle entry stays null: a list export that called through it would crash, so the rows
    // hold the exports to Alloc and Free.
    static TKsSharedMallocFunctions Functions() { return {&Alloc, nullptr, &Free}; }
};

// The raw memory of a value, unused tails of character arrays included. Comparing two of these
// covers the whole record, so expected records must be built from zeroed memory and not just have
// their named fields set.
template <typename T>
std::string Bytes(const T& Record)
{
    return std::string(reinterpret_cast<const char*>(&Record), sizeof Record);
}

template <typename T>
std::string ListBytes(const std::vector<T>& Items)
{
    // An empty vector may have a null data pointer, so it is turned into an empty string without
    // touching it. That is also what CallList gives for a count of 0.
    return Items.empty() ? std::string()
                         : std::string(reinterpret_cast<const char*>(Items.data()), sizeof(T) * Items.size());
}

// Out is one string for whatever a row wants compared: record bytes, list bytes, a new id followed
// by the record, or the text of a file. EveryRow can then check all rows with a single comparison.
struct TOutcome {
    uint32_t Result = 0;
    std::string Out;
};

// Rows are built first and run later, when the locals of the Add functions are gone. The Call
// lambdas therefore capture nothing and build their inputs themselves; a reference to such a local
// would dangle.
struct TRow {
    std::string Name;
    // The peer uses up one entry for each request, not for each message. A reply of several
    // packets is therefore one entry with all the packets in its bytes.
    std::vector<TKsPeerReply> Replies;
    std::function<TOutcome(TKsConnectionSettings)> Call;
    std::string Sent; // the bytes the peer receives
    uint32_t Result;
    std::string Out;
};

using TParts = std::vector<TKsMessagePart>;

// A full query of the session: the query line, one line per property, the message end.
std::string Query(const std::string& Command, const TParts& Parts = {})
{
    // Query("GetBackupFlags", {{"BackupID", "12"}}) gives "<Query GetBackupFlags
    // @9>\nBackupID:12\n\r\n\r\n". Values are copied as they are, so a row that expects quotes on
    // the wire has to write them into the value, as in "\"My docs\"".
    std::string bytes = "<Query " + Command + " @9>\n";
    for (const TKsMessagePart& part : Parts) {
        bytes += part.Name + ":" + part.Value + "\n";
    }
    return bytes + "\r\n\r\n";
}

// The order of the groups is kept, which lets a row put Count in front of elements it has altered
// one by one.
TParts Join(const std::vector<TParts>& Groups)
{
    TParts all;
    for (const TParts& group : Groups) {
        all.insert(all.end(), group.begin(), group.end());
    }
    return all;
}

// The properties of a record as the server writes them (under Index, -1 for bare keys).
template <typename R>
TParts Encoded(const TKsRecordFields<R>& Fields, const R& Record, int32_t Index = -1)
{
    // With Index 1 the key Name becomes Name[1]; with -1 it stays Name. Without and Replaced have
    // to be given the key in the form that results here.
    TKsMessage message;
    EncodeRecord(Fields, Record, message, Index);
    return TParts(message.Parts.begin(), message.Parts.end());
}

// Count comes first, then the elements with indexes from 0. The replies come from the field
// tables, while the expected requests are spelled out by hand in the rows.
template <typename R>
TParts EncodedList(const TKsRecordFields<R>& Fields, const std::vector<R>& Items)
{
    TParts parts = {{"Count", std::to_string(Items.size())}};
    for (size_t i = 0; i < Items.size(); ++i) {
        const TParts element = Encoded(Fields, Items[i], static_cast<int32_t>(i));
        parts.insert(parts.end(), element.begin(), element.end());
    }
    return parts;
}

// The parts are taken by value, so the caller's list stays whole. The name must match exactly,
// index included: a key that is not there removes nothing and the row would then send a complete
// record.
TParts Without(TParts Parts, const std::string& Name)
{
    std::erase_if(Parts, [&](const TKsMessagePart& Part) { return Part.Name == Name; });
    return Parts;
}

// Changes the value of parts that are already there and adds none. It serves for values the record
// itself can't hold, such as a name longer than its field or a date above 32 bits.
TParts Replaced(TParts Parts, const std::string& Name, const std::string& Value)
{
    for (TKsMessagePart& part : Parts) {
        if (part.Name == Name) {
            part.Value = Value;
        }
    }
    return Parts;
}

// A list export called with the test allocator: the result and the list's bytes.
template <typename E, typename TCall>
TOutcome CallList(TCall&& Call)
{
    E* items = nullptr;
    // Starts at -1 so that an export that leaves the count alone can be told from one that sets it
    // to 0.
    int32_t count = -1;
    const uint32_t result = Call(TClientAllocator::Functions(), &items, &count);
    // The bytes are copied out before the block is freed below. A count of 0 gives an empty string
    // whatever the pointer holds.
    TOutcome outcome{result, count > 0 ? std::string(reinterpret_cast<const char*>(items), sizeof(E) * count) : ""};
    if (count < 0) {
        // No row expects this text, so a row fails when the count was left alone, even if the
        // result code is the right one.
        outcome.Out = "count not set";
    }
    // The block came from Alloc and belongs to the caller, even for an empty list. Freeing the
    // null pointer of a failed call does nothing.
    TClientAllocator::Free(items);
    return outcome;
}

// A single-record export called with an out record full of 0x5A bytes.
template <typename R, typename TCall>
TOutcome CallRecord(TCall&& Call)
{
    R out;
    // The pattern makes both kinds of mistake visible: on success a byte the export forgot is
    // still 0x5A, and on failure a byte it wrote no longer is.
    std::memset(static_cast<void*>(&out), 0x5A, sizeof out);
    const uint32_t result = Call(&out);
    return {result, Bytes(out)};
}

// The expected out record of a failed call, which must be left as it was. The fill byte has to
// stay the same as the one in CallRecord.
template <typename R>
R Filled()
{
    R record;
    std::memset(static_cast<void*>(&record), 0x5A, sizeof record);
    return record;
}

std::string ReadWholeFile(const std::string& Name)
{
    // Binary mode keeps the \r\n of a report as two bytes on each platform. A file that can't be
    // opened gives an empty string, which differs from both texts the report rows expect.
    std::ifstream in(Name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// ---- Records of the rows ------------------------------------------------------------------

TKsBackupStruct Backup(int64_t ID, const std::string& Name)
{
    // Zeroing first clears the tails of the character arrays, which the byte comparison includes.
    // Cleared and Mirror are not set below, so they go out as 0 in the settings row.
    TKsBackupStruct b{};
    b.ID = ID;
    b.AccountID = 3;
    CopyToCharArray(b.Name, Name);
    CopyToCharArray(b.CategoryName, "cat");
    CopyToCharArray(b.CreatorUserName, "ann");
    b.Platform = 2;
    b.Multiple = true;
    b.TTLMinutes = 60;
    b.TTLTimes = 3;
    b.BackupSucceeded = true;
    // The numbers from here on differ from field to field (4, 17, 5, 6, 7), so two fields swapped
    // on the way would show. backupLines repeats them as text and has to be changed along with
    // them.
    b.CompareCriteria = 4;
    b.Options = 17;
    b.ReportOptions = 5;
    b.StorageOptions = 6;
    b.ReadOnly = true;
    b.Delay = 30;
    b.ProviderStorageOptions = 7;
    return b;
}

TKsRootOfBackupStruct Root(int64_t ID, const std::string& Path)
{
    TKsRootOfBackupStruct r{};
    r.ID = ID;
    // The same backup number as in the queries of the root rows, so the expected BackupID lines
    // can be written as 12.
    r.BackupID = 12;
    CopyToCharArray(r.LocalPath, Path);
    r.Recursive = true;
    r.Class = 2;
    return r;
}

TKsBackupFileStruct File(int64_t ID)
{
    TKsBackupFileStruct f{};
    f.FileID = ID;
    f.RootID = 40;
    // The ID is part of the path, so an element that ends up in the wrong place of a long list is
    // noticed. The space makes the path a value of two words.
    CopyToCharArray(f.FilePath, "dir/file " + std::to_string(ID) + ".txt");
    // The two flags follow the ID so that neighbours differ: 1000 has FVP alone, 1001 neither,
    // 1002 both and 1005 EAD alone. A list of a few files thus meets all four combinations.
    f.FVP = ID % 2 == 0;
    f.EAD = ID % 3 == 0;
    return f;
}

TKsBackupVersionItemStruct VersionItem(int64_t ID)
{
    TKsBackupVersionItemStruct v{};
    v.VersionID = ID;
    v.FileID = 80;
    v.IsOverrided = true;
    v.IsEncrypted = true;
    v.IsCompressed = true;
    v.CreationDate = 1700000000;
    v.OverrideDate = 1700000500;
    v.PartialVersion = true;
    // 8589934592, whose low 32 bits are all zero: a size cut to 32 bits anywhere would come back
    // as 0. The shift is done on an int64_t because it would overflow an int.
    v.FileSize = int64_t{1} << 33;
    v.StoredSize = 4000;
    v.StorageOptions = 3;
    return v;
}

// ---- The rows -----------------------------------------------------------------------------

void AddBackupRows(std::vector<TRow>& rows)
{
    using namespace TKsGatewayStack;
    TKsNetworkInfosStruct infos{};
    CopyToCharArray(infos.NetworkName, "Main site");
    CopyToCharArray(infos.Company, "Kestrum");
    CopyToCharArray(infos.AdminName, "Ops");
    CopyToCharArray(infos.AdminMail, "ops@example.org");
    infos.ProtocolID = 3;
    // The plainest kind of row: the reply is the encoded record with bare keys, and the out record
    // must equal the original byte for byte.
    rows.push_back({"GetNetworkInformation",
                    {TKsPeerReply::Response(Encoded(NetworkInfosFields(), infos))},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsNetworkInfosStruct>(
                            [&](TKsNetworkInfosStruct* Out) { return ksbGetNetworkInformation(S, kSession, Out); });
                    },
                    Query("GetNetworkInfos"),
                    kOk,
                    Bytes(infos)});

    // Written out by hand and not encoded, so the key names, their order and the 0 and 1 of the
    // flags are checked against fixed text. ID:-1 is the record before the server has given it a
    // number.
    const std::string backupLines = "Name:Docs\nCategoryName:cat\nCreatorUserName:ann\nMultiple:1\nTTLTimes:3\n"
                                    "TTLMinutes:60\nID:-1\nDelay:30\nAccountID:3\nBackupSucceeded:1\nCleared:0\n"
                                    "Mirror:0\nCompareCriteria:4\nOptions:17\nStorageOptions:6\nReportOptions:5\n"
                                    "Platform:2\nProviderStorageOptions:7\nReadOnly:1\n";
    rows.push_back(
        {"UpdateBackupSettingsCreates",
         {TKsPeerReply::Response({{"BackupID", "12"}})},
         [](TKsConnectionSettings S) {
             TKsBackupStruct in = Backup(-1, "Docs");
             const unsigned char two = 2; // any non-zero byte is true
             // Assigning to a bool could only store 0 or 1, so the byte is written through memory.
             // The request must still say Multiple:1.
             std::memcpy(reinterpret_cast<unsigned char*>(&in) + offsetof(TKsBackupStruct, Multiple), &two, 1);
             int64_t id = 0;
             const uint32_t r = ksbUpdateBackupSettings(S, kSession, &in, 5, 1, &id);
             // The reply's 12 must land both in the separate id and in the caller's record. All
             // else in the record stays, the byte 2 included, which is why it is planted in the
             // expected copy too.
             TKsBackupStruct expected = Backup(12, "Docs");
             std::memcpy(reinterpret_cast<unsigned char*>(&expected) + offsetof(TKsBackupStruct, Multiple), &two, 1);
             // The whole record is compared here and reduced to one word, so Out is the eight
             // bytes of the id followed by "record".
             return TOutcome{r, Bytes(id) + (Bytes(in) == Bytes(expected) ? "record" : "differs")};
         },
         "<Query UpdateBackupInfos @9>\nAutolinkWithCurrentUser:1\nUserCreatorID:5\n" + backupLines + "\r\n\r\n",
         kOk,
         Bytes(int64_t{12}) + "record"});

    const TKsBackupStruct b1 = Backup(12, "Docs");
    // A name longer than its field: 70 characters sent, 63 and a NUL kept.
    const TKsBackupStruct b2 = Backup(13, std::string(63, 'n'));
    // The element is encoded with the 63 characters that fit, then its value is swapped for the
    // longer one. b2 remains the expected record: a name that is too long is cut and does not fail
    // the list.
    const TParts longName = Replaced(Encoded(BackupFields(), b2, 1), "Name[1]", std::string(70, 'n'));
    TKsBackupStruct noCategory = b1;
    // An element without its CategoryName is still accepted, and the field must come back as zeros
    // over its full length.
    std::memset(noCategory.CategoryName, 0, sizeof noCategory.CategoryName);
    rows.push_back({"GetBackupsListForUserLongNameMissingOptional",
                    {TKsPeerReply::Response(Join({{{"Count", "3"}},
                                                  Encoded(BackupFields(), b1, 0),
                                                  longName,
                                                  Without(Encoded(BackupFields(), b1, 2), "CategoryName[2]")}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsBackupStruct>(
                            [&](TKsSharedMallocFunctions M, TKsBackupStruct** I, int32_t* C) {
                                return ksbGetBackupsListForUser(S, M, I, C, 21, kSession);
                            });
                    },
                    Query("GetBackupListForUser", {{"UserID", "21"}}),
                    kOk,
                    ListBytes<TKsBackupStruct>({b1, b2, noCategory})});
    // Name is required, so its absence fails the whole list with 1001. The empty Out also shows
    // that the count was set to 0 on this path, since otherwise CallList would say "count not
    // set".
    rows.push_back(
        {"GetBackupsListForUserMissingRequired",
         {TKsPeerReply::Response(Join({{{"Count", "1"}}, Without(Encoded(BackupFields(), b1, 0), "Name[0]")}))},
         [](TKsConnectionSettings S) {
             return CallList<TKsBackupStruct>([&](TKsSharedMallocFunctions M, TKsBackupStruct** I, int32_t* C) {
                 return ksbGetBackupsListForUser(S, M, I, C, 21, kSession);
             });
         },
         Query("GetBackupListForUser", {{"UserID", "21"}}),
         1001u,
         ""});
    rows.push_back({"GetBackupInformation",
                    {TKsPeerReply::Response(Encoded(BackupFields(), b1))},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsBackupStruct>(
                            [&](TKsBackupStruct* Out) { return ksbGetBackupInformation(S, 12, Out, kSession); });
                    },
                    Query("GetBackupInfos", {{"BackupID", "12"}}),
                    kOk,
                    Bytes(b1)});
    // The server's own error number comes back as the result, and the out record keeps its fill
    // pattern in each byte.
    rows.push_back({"GetBackupInformationError",
                    {TKsPeerReply::Error(506, "Access denied.")},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsBackupStruct>(
                            [&](TKsBackupStruct* Out) { return ksbGetBackupInformation(S, 12, Out, kSession); });
                    },
                    Query("GetBackupInfos", {{"BackupID", "12"}}),
                    506u,
                    Bytes(Filled<TKsBackupStruct>())});

    TKsBackupExStruct ext{};
    ext.CanBackup = true;
    ext.CanRestore = true;
    ext.BackupDate = 1700000000;
    ext.Complete = {1, 2, 3, 4};
    // The numbers of the two groups all differ, so mixing up Complete and Partial shows. The last
    // is 2 to the power of 40, which doesn't fit in 32 bits.
    ext.Partial = {5, 6, 7, int64_t{1} << 40};
    ext.HasEncryptedFiles = true;
    ext.InUse = true;
    TKsMessage extMessage;
    // This record is written by an encoder of its own and not through Encoded, so its parts are
    // copied out of the message by hand.
    EncodeBackupExStruct(ext, extMessage, -1);
    rows.push_back({"GetBackupInformationEx",
                    {TKsPeerReply::Response(TParts(extMessage.Parts.begin(), extMessage.Parts.end()))},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsBackupExStruct>([&](TKsBackupExStruct* Out) {
                            // The user comes before the backup in the call, but the request names
                            // BackupID first. Both are 64-bit style numbers to the eye, so the
                            // values 12 and 21 are what catches a swap.
                            return ksbGetBackupInformationEx(S, 21, 12, Out, kSession);
                        });
                    },
                    Query("GetBackupInfosExt", {{"BackupID", "12"}, {"UserID", "21"}}),
                    kOk,
                    Bytes(ext)});

    // 4294967295 is the largest unsigned 32-bit value and more than a signed one can hold, so the
    // flags must be read as unsigned.
    rows.push_back({"GetBackupFlags",
                    {TKsPeerReply::Response({{"CurrentFlags", "4294967295"}})},
                    [](TKsConnectionSettings S) {
                        return CallRecord<uint32_t>(
                            [&](uint32_t* Out) { return ksbGetBackupFlags(S, 12, Out, kSession); });
                    },
                    Query("GetBackupFlags", {{"BackupID", "12"}}),
                    kOk,
                    Bytes(uint32_t{0xFFFFFFFFu})});
    // 0x80000001 must go out as 2147483649. Written as a signed number it would be -2147483647.
    rows.push_back({"SetBackupFlags",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbSetBackupFlags(S, 12, 0x80000001u, kSession), {}};
                    },
                    Query("SetBackupFlags", {{"BackupID", "12"}, {"NewFlags", "2147483649"}}),
                    kOk,
                    {}});
    // The last argument is a flag: 7 is passed and Lock:1 is sent, while the 3 before it goes out
    // unchanged as Options.
    rows.push_back({"LockBackup",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbLockBackup(S, 12, 21, 3, 7, kSession), {}};
                    },
                    Query("LockBackup", {{"BackupID", "12"}, {"UserID", "21"}, {"Options", "3"}, {"Lock", "1"}}),
                    kOk,
                    {}});
    rows.push_back({"DeleteBackup",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteBackup(S, 12, kSession), {}};
                    },
                    Query("DeleteBackup", {{"BackupID", "12"}, {"Detach", "0"}}),
                    kOk,
                    {}});
    // Detaching and deleting share the DeleteBackup command and differ in the Detach value alone.
    // A mix-up would delete what should be detached, so both rows check the line.
    rows.push_back({"DetachBackup",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDetachBackup(S, 12, kSession), {}};
                    },
                    Query("DeleteBackup", {{"BackupID", "12"}, {"Detach", "1"}}),
                    kOk,
                    {}});
    rows.push_back({"DeleteBackupRefused",
                    {TKsPeerReply::Error(500, "Backup currently in use.")},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteBackup(S, 12, kSession), {}};
                    },
                    Query("DeleteBackup", {{"BackupID", "12"}, {"Detach", "0"}}),
                    500u,
                    {}});

    TKsBackupVersionStruct v1{7, 1700000000, 1700000100, 10, 1000, 1, 20};
    TKsBackupVersionStruct v2{8, 5, 6, 0, 0, 0, 0};
    const TParts bigDates =
        Replaced(Replaced(Encoded(BackupVersionFields(), v2, 1), "ClientStartDate[1]", "4294967301"),
                 "ClientEndDate[1]", "8589934598");
    rows.push_back({"GetBackupVersionsListDatesAbove32Bits",
                    {TKsPeerReply::Response(Join({{{"Count", "2"}}, Encoded(BackupVersionFields(), v1, 0), bigDates}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsBackupVersionStruct>(
                            [&](TKsSharedMallocFunctions M, TKsBackupVersionStruct** I, int32_t* C) {
                                return ksbGetBackupVersionsList(S, M, 12, I, C, kSession);
                            });
                    },
                    Query("GetBackupVersionsList", {{"BackupID", "12"}}),
                    kOk,
                    ListBytes<TKsBackupVersionStruct>({v1, v2})});
}

void AddRootRows(std::vector<TRow>& rows)
{
    using namespace TKsGatewayStack;
    const TKsRootOfBackupStruct r1 = Root(40, "/home/ann");
    const TKsRootOfBackupStruct r2 = Root(41, "/srv/data files");
    // The named list type is needed because the element type of EncodedList can't be deduced from
    // a bare braced list.
    rows.push_back({"GetRootsListForBackup",
                    {TKsPeerReply::Response(EncodedList(RootOfBackupFields(), TKsRootsOfBackupStructs{r1, r2}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsRootOfBackupStruct>(
                            [&](TKsSharedMallocFunctions M, TKsRootOfBackupStruct** I, int32_t* C) {
                                return ksbGetRootsListForBackup(S, M, 12, I, C, kSession);
                            });
                    },
                    Query("GetRootsListForBackup", {{"BackupID", "12"}}),
                    kOk,
                    ListBytes<TKsRootOfBackupStruct>({r1, r2})});
    // After a creation the new number 40 must be in the separate id and in the record's own ID.
    // The input differs from r1 in the ID alone, so r1 is what it has to become.
    rows.push_back(
        {"UpdateRootCreates",
         {TKsPeerReply::Response({{"RootID", "40"}})},
         [](TKsConnectionSettings S) {
             TKsRootOfBackupStruct in = Root(-1, "/home/ann");
             int64_t id = 0;
             const uint32_t r = ksbUpdateRoot(S, &in, &id, kSession);
             return TOutcome{r, Bytes(id) + Bytes(in)};
         },
         Query("UpdateRoot",
               {{"ID", "-1"}, {"BackupID", "12"}, {"LocalPath", "/home/ann"}, {"Recursive", "1"}, {"Class", "2"}}),
         kOk,
         Bytes(int64_t{40}) + Bytes(r1)});
    // On an error neither place is touched: the id keeps its 0 and the record is the same as
    // before the call.
    rows.push_back(
        {"UpdateRootError",
         {TKsPeerReply::Error(566, "Root not found.")},
         [](TKsConnectionSettings S) {
             TKsRootOfBackupStruct in = Root(41, "/home/ann");
             int64_t id = 0;
             const uint32_t r = ksbUpdateRoot(S, &in, &id, kSession);
             return TOutcome{r, Bytes(id) + Bytes(in)};
         },
         Query("UpdateRoot",
               {{"ID", "41"}, {"BackupID", "12"}, {"LocalPath", "/home/ann"}, {"Recursive", "1"}, {"Class", "2"}}),
         566u,
         Bytes(int64_t{0}) + Bytes(Root(41, "/home/ann"))});
    rows.push_back({"GetRootOfBackupInformation",
                    {TKsPeerReply::Response(Encoded(RootOfBackupFields(), r2))},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsRootOfBackupStruct>([&](TKsRootOfBackupStruct* Out) {
                            return ksbGetRootOfBackupInformation(S, 41, Out, kSession);
                        });
                    },
                    Query("GetBackupRootInfos", {{"RootID", "41"}}),
                    kOk,
                    Bytes(r2)});
    // The third number of the second group is 0 because the reply below leaves out StoredSize[2].
    // Since the out record is filled with 0x5A, that 0 has to be written by the export.
    const TKsRootStatStruct stat{{1, 2, 3, 4}, {5, 6, 0, 8}};
    rows.push_back(
        {"GetRootStatsStoredSizeOptional",
         {TKsPeerReply::Response(Join({Encoded(ContentCountersFields(), stat.Complete, 1),
                                       Without(Encoded(ContentCountersFields(), stat.Partial, 2), "StoredSize[2]")}))},
         [](TKsConnectionSettings S) {
             return CallRecord<TKsRootStatStruct>(
                 [&](TKsRootStatStruct* Out) { return ksbGetRootStats(S, 40, Out, kSession); });
         },
         Query("GetRootStat", {{"RootID", "40"}}),
         kOk,
         Bytes(stat)});
    rows.push_back({"DeleteBackupRoot",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteBackupRoot(S, 40, kSession), {}};
                    },
                    Query("DeleteRoot", {{"RootID", "40"}}),
                    kOk,
                    {}});
}

void AddValidatorRows(std::vector<TRow>& rows)
{
    using namespace TKsGatewayStack;
    rows.push_back({"GetValidatorsListEmpty",
                    {TKsPeerReply::Response({{"Count", "0"}})},
                    [](TKsConnectionSettings S) {
                        TOutcome outcome = CallList<TKsValidatorStruct>(
                            [&](TKsSharedMallocFunctions M, TKsValidatorStruct** I, int32_t* C) {
                                return ksbGetValidatorsList(S, M, 12, I, C, kSession);
                            });
                        // An empty list still asks the allocator once, for 0 bytes, hence "alloc
                        // 1:0". The list part of Out is empty, and this relies on EveryRow having
                        // cleared Calls just before.
                        outcome.Out +=
                            "alloc " + std::to_string(TClientAllocator::Calls.size()) + ":" +
                            std::to_string(TClientAllocator::Calls.empty() ? -1 : TClientAllocator::Calls[0]);
                        return outcome;
                    },
                    Query("GetValidatorsList", {{"BackupID", "12"}}),
                    kOk,
                    "alloc 1:0"});
    // For a list of one element the expected bytes are simply those of the record.
    TKsValidatorStruct validator{};
    validator.ID = 50;
    validator.Class = 1;
    CopyToCharArray(validator.AlgoName, "wild");
    validator.IsWeak = true;
    validator.Behaviour = 2;
    validator.BackupID = 12;
    validator.RootID = 40;
    rows.push_back({"GetValidatorsList",
                    {TKsPeerReply::Response(EncodedList(ValidatorFields(), TKsValidatorStructs{validator}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsValidatorStruct>(
                            [&](TKsSharedMallocFunctions M, TKsValidatorStruct** I, int32_t* C) {
                                return ksbGetValidatorsList(S, M, 12, I, C, kSession);
                            });
                    },
                    Query("GetValidatorsList", {{"BackupID", "12"}}),
                    kOk,
                    Bytes(validator)});
    rows.push_back({"UpdateValidator",
                    {TKsPeerReply::Response({{"ValidatorID", "50"}})},
                    [](TKsConnectionSettings S) {
                        TKsValidatorStruct in{};
                        in.ID = -1;
                        in.Class = 1;
                        CopyToCharArray(in.AlgoName, "wild");
                        in.Behaviour = 2;
                        in.BackupID = 12;
                        in.RootID = 40;
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateValidator(S, &in, &id, kSession);
                        // The plus makes an aligned copy of the packed ID, as Bytes takes its
                        // argument by reference too. IsWeak is never set above and must go out as
                        // 0.
                        return TOutcome{r, Bytes(id) + Bytes(+in.ID)};
                    },
                    Query("UpdateValidator", {{"ID", "-1"},
                                              {"Class", "1"},
                                              {"AlgoName", "wild"},
                                              {"IsWeak", "0"},
                                              {"Behaviour", "2"},
                                              {"BackupID", "12"},
                                              {"RootID", "40"}}),
                    kOk,
                    Bytes(int64_t{50}) + Bytes(int64_t{50})});
    TKsValidatorFilterStruct filter{};
    filter.ID = 60;
    filter.ValidatorID = 50;
    CopyToCharArray(filter.FilterString, "*.tmp");
    filter.Criteria = 1;
    // The request says GetValidatorsFiltersList, with one more s than the export's name. The text
    // is fixed by what is sent on the wire, so the two can't be made alike here.
    rows.push_back({"GetValidatorFiltersList",
                    {TKsPeerReply::Response(EncodedList(ValidatorFilterFields(), TKsValidatorFilterStructs{filter}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsValidatorFilterStruct>(
                            [&](TKsSharedMallocFunctions M, TKsValidatorFilterStruct** I, int32_t* C) {
                                return ksbGetValidatorFiltersList(S, M, 50, I, C, kSession);
                            });
                    },
                    Query("GetValidatorsFiltersList", {{"ValidatorID", "50"}}),
                    kOk,
                    Bytes(filter)});
    // The new number arrives as FilterID and goes to both the id and the record. The filter text
    // holds no space and is sent without quotes.
    rows.push_back(
        {"UpdateFilter",
         {TKsPeerReply::Response({{"FilterID", "60"}})},
         [](TKsConnectionSettings S) {
             TKsValidatorFilterStruct in{};
             in.ID = -1;
             in.ValidatorID = 50;
             CopyToCharArray(in.FilterString, "*.tmp");
             in.Criteria = 1;
             int64_t id = 0;
             const uint32_t r = ksbUpdateFilter(S, &in, &id, kSession);
             return TOutcome{r, Bytes(id) + Bytes(+in.ID)};
         },
         Query("UpdateFilter", {{"ID", "-1"}, {"ValidatorID", "50"}, {"FilterString", "*.tmp"}, {"Criteria", "1"}}),
         kOk,
         Bytes(int64_t{60}) + Bytes(int64_t{60})});
    rows.push_back({"DeleteValidator",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteValidator(S, 50, kSession), {}};
                    },
                    Query("DeleteValidator", {{"ValidatorID", "50"}}),
                    kOk,
                    {}});
    rows.push_back({"DeleteFilter",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteFilter(S, 60, kSession), {}};
                    },
                    Query("DeleteValidatorFilter", {{"FilterID", "60"}}),
                    kOk,
                    {}});
    // The reply names the new number plain ID, where the other update rows get a key such as
    // RootID or FilterID. Parameters contains a space and is therefore quoted, while the path is
    // not; ReturnCode is unset and goes out as 0.
    rows.push_back({"UpdateBackupProgram",
                    {TKsPeerReply::Response({{"ID", "70"}})},
                    [](TKsConnectionSettings S) {
                        TKsBackupProgramStruct in{};
                        in.ID = -1;
                        in.BackupID = 12;
                        CopyToCharArray(in.PathName, "/usr/bin/pre");
                        CopyToCharArray(in.Parameters, "-a -b");
                        in.Options = 1;
                        in.Class = 2;
                        in.OrderID = 3;
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateBackupProgram(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(+in.ID)};
                    },
                    Query("UpdateBackupProgram", {{"ID", "-1"},
                                                  {"BackupID", "12"},
                                                  {"PathName", "/usr/bin/pre"},
                                                  {"Parameters", "\"-a -b\""},
                                                  {"Options", "1"},
                                                  {"Class", "2"},
                                                  {"ReturnCode", "0"},
                                                  {"OrderID", "3"}}),
                    kOk,
                    Bytes(int64_t{70}) + Bytes(int64_t{70})});
}

void AddUserRows(std::vector<TRow>& rows)
{
    using namespace TKsGatewayStack;
    TKsUserStruct user{};
    user.UserID = 21;
    CopyToCharArray(user.UserName, "ann");
    CopyToCharArray(user.UserFullName, "Ann Smith");
    CopyToCharArray(user.PasswordHash, "ABCDEF");
    CopyToCharArray(user.LastIP, "127.0.0.1");
    // The numbers of this record differ from one another, so a value decoded into a neighbouring
    // field changes the bytes.
    user.ServerPort = 4101;
    user.Rights = 7;
    user.GroupID = 3;
    CopyToCharArray(user.GroupDomain, "staff");
    user.VQSoft = 1;
    user.VQHard = 2;
    user.SQSoft = 3;
    user.SQHard = 4;
    user.GraceStartDate = 1700000000;
    user.GraceTime = 86400;
    user.Connected = true;
    rows.push_back({"GetUserInformation",
                    {TKsPeerReply::Response(Encoded(UserFields(), user))},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsUserStruct>(
                            [&](TKsUserStruct* Out) { return ksbGetUserInformation(S, Out, 21, kSession); });
                    },
                    Query("GetUserInfos", {{"UserID", "21"}}),
                    kOk,
                    Bytes(user)});
    // The last two values are what the caller gets when the server sends neither CountVersions nor
    // CountSize: -1, not 0, so that an unknown usage can be told from an empty one.
    TKsUserQuotasStruct quotas{1, 2, 3, 4, 5, 1700000000, true, -1, -1};
    rows.push_back(
        {"GetUserQuotasUsageMissing",
         {TKsPeerReply::Response(Without(Without(Encoded(UserQuotasFields(), quotas), "CountVersions"), "CountSize"))},
         [](TKsConnectionSettings S) {
             return CallRecord<TKsUserQuotasStruct>(
                 [&](TKsUserQuotasStruct* Out) { return ksbGetUserQuotas(S, Out, 21, kSession); });
         },
         Query("GetUserQuotas", {{"UserID", "21"}}),
         kOk,
         Bytes(quotas)});
    const TKsTimeRangeStruct range{8, 21, 3, 1700000000, 1700003600};
    rows.push_back({"GetTimeRangesList",
                    {TKsPeerReply::Response(EncodedList(TimeRangeFields(), TKsTimeRangeStructs{range}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsTimeRangeStruct>(
                            [&](TKsSharedMallocFunctions M, TKsTimeRangeStruct** I, int32_t* C) {
                                return ksbGetTimeRangesList(S, M, 21, I, C, kSession);
                            });
                    },
                    Query("GetTimeRangesList", {{"UserID", "21"}}),
                    kOk,
                    Bytes(range)});
    // Shared by the next two rows, which send the same request and differ in how the server
    // answers.
    const TParts rangeLines = {
        {"ID", "-1"}, {"UserID", "21"}, {"Day", "3"}, {"StartHour", "1700000000"}, {"EndHour", "1700003600"}};
    // This reply is a bare block of properties with no status line in front. It must be accepted
    // like a normal response, and the record then equals range with its ID of 8.
    rows.push_back({"UpdateTimeRangeBlockReply",
                    {TKsPeerReply::Raw("TimeRangeID:8\n\r\n\r\n")},
                    [](TKsConnectionSettings S) {
                        TKsTimeRangeStruct in{-1, 21, 3, 1700000000, 1700003600};
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateTimeRange(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(in)};
                    },
                    Query("UpdateTimeRange", rangeLines),
                    kOk,
                    Bytes(int64_t{8}) + Bytes(range)});
    // The server says yes but gives no TimeRangeID. Without the new number the update counts as
    // failed with 1001, and the id and the record's ID keep 0 and -1.
    rows.push_back({"UpdateTimeRangeNotification",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        TKsTimeRangeStruct in{-1, 21, 3, 1700000000, 1700003600};
                        int64_t id = 0;
                        const uint32_t r = ksbUpdateTimeRange(S, &in, &id, kSession);
                        return TOutcome{r, Bytes(id) + Bytes(+in.ID)};
                    },
                    Query("UpdateTimeRange", rangeLines),
                    1001u,
                    Bytes(int64_t{0}) + Bytes(int64_t{-1})});
    rows.push_back({"DeleteTimeRange",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbDeleteTimeRange(S, 8, kSession), {}};
                    },
                    Query("DeleteTimeRange", {{"TimeRangeID", "8"}}),
                    kOk,
                    {}});
    // The answer is a single byte that starts as 0x5A, so it must be set to exactly 1 and not just
    // left non-zero.
    rows.push_back({"IsInPassiveTimerange",
                    {TKsPeerReply::Response({{"InValidTimeRange", "1"}})},
                    [](TKsConnectionSettings S) {
                        return CallRecord<uint8_t>(
                            [&](uint8_t* Out) { return ksbIsInPassiveTimerange(S, 21, 1700000000, kSession, Out); });
                    },
                    Query("IsInPassiveTimerange", {{"UserID", "21"}, {"DateTime", "1700000000"}}),
                    kOk,
                    Bytes(uint8_t{1})});
    // An answer of no is still a successful call: the result is kOk and the byte is 0. The request
    // puts DateTime before BackupID, the reverse of the call.
    rows.push_back(
        {"CanScheduleBackup",
         {TKsPeerReply::Response({{"Possible", "0"}})},
         [](TKsConnectionSettings S) {
             return CallRecord<uint8_t>(
                 [&](uint8_t* Out) { return ksbCanScheduleBackup(S, 21, 12, 1700000000, kSession, Out); });
         },
         Query("CanSchedulePassiveBackup", {{"UserID", "21"}, {"DateTime", "1700000000"}, {"BackupID", "12"}}),
         kOk,
         Bytes(uint8_t{0})});
}

void AddEventRows(std::vector<TRow>& rows)
{
    using namespace TKsGatewayStack;
    rows.push_back({"BroadcastClientSettings",
                    {TKsPeerReply::Ok()},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbBroadcastClientSettings(S, kSession, 4101), {}};
                    },
                    Query("BroadcastClientSettings", {{"UserSrvCmdPort", "4101"}}),
                    kOk,
                    {}});
    // The name has a space and is sent in quotes. It is the second value in the call but the last
    // line of the request.
    rows.push_back(
        {"FlushEventLog",
         {TKsPeerReply::Ok()},
         [](TKsConnectionSettings S) {
             return TOutcome{ksbFlushEventLog(S, kSession, 12, "My docs", 2), {}};
         },
         Query("FlushEventLog", {{"BackupID", "12"}, {"OriginalTransactionClass", "2"}, {"BackupName", "\"My docs\""}}),
         kOk,
         {}});
    // A null name is allowed and sent as an empty value. A notification with another number than
    // plain success is not accepted for this command, so the call gives 1001.
    rows.push_back({"FlushEventLogNotification",
                    {TKsPeerReply::Notification(101, "Starting binary transfert.")},
                    [](TKsConnectionSettings S) {
                        return TOutcome{ksbFlushEventLog(S, kSession, 12, nullptr, 2), {}};
                    },
                    Query("FlushEventLog", {{"BackupID", "12"}, {"OriginalTransactionClass", "2"}, {"BackupName", ""}}),
                    1001u,
                    {}});
    const TKsPendingEventStruct e1{30, 21, 12, 4, 1};
    // The last value is 0 because the reply of FetchPendingEvents leaves out Options[1] for this
    // event.
    const TKsPendingEventStruct e2{31, 21, 13, 5, 0};
    // After the success message come the length on a line of its own and then the raw bytes:
    // "Report of the run." is 18 characters, and \r\n makes it 20. The length line must not end up
    // in the file, and the older text must be gone.
    rows.push_back({"GetReportForOperation",
                    {TKsPeerReply::Raw(TKsPeerReply::Ok().Bytes + "20\nReport of the run.\r\n")},
                    [](TKsConnectionSettings S) {
                        TKsTempFolder folder;
                        const std::string name = folder.File("report.txt");
                        WriteTextFile(name, "an older report");
                        const uint32_t r = ksbGetReportForOperation(S, 90, name.c_str(), kSession);
                        // The file is read while the folder object is still alive, since the
                        // folder exists for this call alone.
                        return TOutcome{r, ReadWholeFile(name)};
                    },
                    Query("GetOperationReport", {{"EventID", "90"}}),
                    kOk,
                    "Report of the run.\r\n"});
    // When the server refuses, the file that was there keeps its text. It must therefore not be
    // emptied before the server has agreed to send.
    rows.push_back({"GetReportForOperationError",
                    {TKsPeerReply::Error(566, "No such operation.")},
                    [](TKsConnectionSettings S) {
                        TKsTempFolder folder;
                        const std::string name = folder.File("report.txt");
                        WriteTextFile(name, "an older report");
                        const uint32_t r = ksbGetReportForOperation(S, 91, name.c_str(), kSession);
                        return TOutcome{r, ReadWholeFile(name)};
                    },
                    Query("GetOperationReport", {{"EventID", "91"}}),
                    566u,
                    "an older report"});
    rows.push_back({"FetchPendingEvents",
                    {TKsPeerReply::Response(Join({{{"Count", "2"}},
                                                  Encoded(PendingEventFields(), e1, 0),
                                                  Without(Encoded(PendingEventFields(), e2, 1), "Options[1]")}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsPendingEventStruct>(
                            [&](TKsSharedMallocFunctions M, TKsPendingEventStruct** I, int32_t* C) {
                                return ksbFetchPendingEvents(S, M, 21, 1, I, C, kSession);
                            });
                    },
                    Query("GetPendingEvents", {{"UserID", "21"}, {"RemoveFetched", "1"}}),
                    kOk,
                    ListBytes<TKsPendingEventStruct>({e1, e2})});
    // The record starts zeroed and its counters get different values, so a swapped pair shows in
    // the bytes.
    TKsActionsHistoryStruct h{};
    h.ActionID = 90;
    h.BackupID = 12;
    CopyToCharArray(h.BackupName, "My docs");
    h.UserID = 21;
    h.ActionClass = 1;
    h.StartDate = 1700000000;
    h.EndDate = 1700000100;
    h.Options = 3;
    h.TransactionEnd = 2;
    h.Deleted = 4;
    h.Updated = 150;
    h.Erroneous = 1;
    // The start date stands before the list pointers in the call and the options after them; in
    // the request the two follow each other.
    rows.push_back({"GetUserEventsHistory",
                    {TKsPeerReply::Response(EncodedList(ActionsHistoryFields(), TKsActionsHistoryStructs{h}))},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsActionsHistoryStruct>(
                            [&](TKsSharedMallocFunctions M, TKsActionsHistoryStruct** I, int32_t* C) {
                                return ksbGetUserEventsHistory(S, M, 21, 1690000000, I, C, 3, kSession);
                            });
                    },
                    Query("GetUserEventsHistory", {{"UserID", "21"}, {"StartDate", "1690000000"}, {"Options", "3"}}),
                    kOk,
                    Bytes(h)});
}

void AddBrowseRows(std::vector<TRow>& rows)
{
    using namespace TKsGatewayStack;
    // Count files in packets of 100 and what is left, into Files.
    const auto filePackets = [](size_t Count, std::vector<TKsBackupFileStruct>& Files) {
        TKsPeerReply packets;
        // The body runs at least once, so a Count of 0 would still give one packet, empty and
        // marked as last. Files must be empty at the start because its size tells how far the work
        // has got.
        do {
            const size_t size = std::min<size_t>(100, Count - Files.size());
            // True for the packet that completes the count. With 200 files that is the second full
            // packet, so no empty packet follows; with 237 the marks are 0, 0 and 1.
            const bool last = Files.size() + size == Count;
            TParts parts = {{"PacketCount", std::to_string(size)}, {"LastPacket", last ? "1" : "0"}};
            for (size_t i = 0; i < size; ++i) {
                // The IDs run on across the packets, 1000 to 1236 for 237 files, while the key
                // index below starts again at 0 in each packet. An export that used the index as
                // the position in the whole list would overwrite earlier files.
                Files.push_back(File(static_cast<int64_t>(Files.size()) + 1000));
                const TParts element = Encoded(BackupFileFields(), Files.back(), static_cast<int32_t>(i));
                parts.insert(parts.end(), element.begin(), element.end());
            }
            // The packets are strung together into one reply, because the peer answers one request
            // with one reply and the client asks just once.
            packets.Bytes += TKsPeerReply::Response(parts).Bytes;
        } while (Files.size() < Count);
        return packets;
    };
    // 237 files in packets of 100, 100 and 37.
    std::vector<TKsBackupFileStruct> files;
    const TKsPeerReply packets = filePackets(237, files);
    rows.push_back(
        {"GetRootFileListThreePackets",
         {packets},
         [](TKsConnectionSettings S) {
             return CallList<TKsBackupFileStruct>([&](TKsSharedMallocFunctions M, TKsBackupFileStruct** I, int32_t* C) {
                 return ksbGetRootFileList(S, M, 40, I, C, 1, 1700000000, 0, kSession);
             });
         },
         Query("GetRootFileList", {{"AtDate", "1"}, {"Date", "1700000000"}, {"RootID", "40"}, {"IncludePVs", "0"}}),
         kOk,
         ListBytes(files)});
    // More files than the gateway keeps in one chunk: the block holds them all, in order.
    std::vector<TKsBackupFileStruct> manyFiles;
    // The count is taken from the chunk size itself, so the list still runs into a second chunk if
    // that size is changed.
    const TKsPeerReply manyPackets = filePackets(TKsChunkList<TKsBackupFileStruct>::kPerChunk + 150, manyFiles);
    rows.push_back(
        {"GetRootFileListPastOneChunk",
         {manyPackets},
         [](TKsConnectionSettings S) {
             return CallList<TKsBackupFileStruct>([&](TKsSharedMallocFunctions M, TKsBackupFileStruct** I, int32_t* C) {
                 return ksbGetRootFileList(S, M, 41, I, C, 0, 0, 1, kSession);
             });
         },
         Query("GetRootFileList", {{"AtDate", "0"}, {"Date", "0"}, {"RootID", "41"}, {"IncludePVs", "1"}}),
         kOk,
         ListBytes(manyFiles)});
    // An empty listing is one packet of 0 files that is also the last. It must succeed with a
    // count of 0 and not wait for more.
    rows.push_back({"GetRootFileListEmpty",
                    {TKsPeerReply::Response({{"PacketCount", "0"}, {"LastPacket", "1"}})},
                    [](TKsConnectionSettings S) {
                        return CallList<TKsBackupFileStruct>(
                            [&](TKsSharedMallocFunctions M, TKsBackupFileStruct** I, int32_t* C) {
                                return ksbGetRootFileList(S, M, 40, I, C, 0, 0, 1, kSession);
                            });
                    },
                    Query("GetRootFileList", {{"AtDate", "0"}, {"Date", "0"}, {"RootID", "40"}, {"IncludePVs", "1"}}),
                    kOk,
                    ""});
    const TKsBackupFileStruct file = File(1001);
    rows.push_back({"GetBackupFileInformation",
                    {TKsPeerReply::Response(Encoded(BackupFileFields(), file))},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsBackupFileStruct>([&](TKsBackupFileStruct* Out) {
                            return ksbGetBackupFileInformation(S, 1001, Out, kSession);
                        });
                    },
                    Query("GetFileInfos", {{"FileID", "1001"}}),
                    kOk,
                    Bytes(file)});
    const TKsBackupVersionItemStruct item = VersionItem(90);
    // The expected record of the second version, with 0 or false in the five fields whose keys are
    // removed below.
    TKsBackupVersionItemStruct sparse = VersionItem(91);
    sparse.IsOverrided = false;
    sparse.IsEncrypted = false;
    sparse.IsCompressed = false;
    sparse.CreationDate = 0;
    sparse.StorageOptions = 0;
    // Encoded from the full record and not from sparse, so the keys are really absent. The zeros
    // must then come from the export and not from values in the reply.
    TParts sparseParts = Encoded(BackupVersionItemFields(), VersionItem(91), 1);
    for (const char* name :
         {"IsOverrided[1]", "IsEncrypted[1]", "IsCompressed[1]", "CreationDate[1]", "StorageOptions[1]"}) {
        sparseParts = Without(sparseParts, name);
    }
    rows.push_back(
        {"GetVersionsForFileOptionalKeys",
         {TKsPeerReply::Response(Join({{{"Count", "2"}}, Encoded(BackupVersionItemFields(), item, 0), sparseParts}))},
         [](TKsConnectionSettings S) {
             return CallList<TKsBackupVersionItemStruct>(
                 [&](TKsSharedMallocFunctions M, TKsBackupVersionItemStruct** I, int32_t* C) {
                     return ksbGetVersionsForFile(S, M, 80, I, C, kSession);
                 });
         },
         Query("GetFileVersions", {{"FileID", "80"}}),
         kOk,
         ListBytes<TKsBackupVersionItemStruct>({item, sparse})});
    rows.push_back({"GetFileVersionInformation",
                    {TKsPeerReply::Response(Encoded(BackupVersionItemFields(), item))},
                    [](TKsConnectionSettings S) {
                        return CallRecord<TKsBackupVersionItemStruct>([&](TKsBackupVersionItemStruct* Out) {
                            return ksbGetFileVersionInformation(S, 90, Out, kSession);
                        });
                    },
                    Query("GetVersionInfos", {{"VerID", "90"}}),
                    kOk,
                    Bytes(item)});
    TKsSearchResult hit{};
    hit.OID = 1001;
    hit.PID = 40;
    hit.BID = 12;
    hit.OKind = 1;
    CopyToCharArray(hit.OName, "dir/a b.txt");
    // The search text has a space and is quoted on the wire. The -1 given for the backup is sent
    // as it is.
    rows.push_back(
        {"SearchForObject",
         {TKsPeerReply::Response(EncodedList(SearchResultFields(), TKsSearchResults{hit}))},
         [](TKsConnectionSettings S) {
             return CallList<TKsSearchResult>([&](TKsSharedMallocFunctions M, TKsSearchResult** I, int32_t* C) {
                 return ksbSearchForObject(S, M, I, C, -1, "*.txt a", 11, 1, kSession);
             });
         },
         Query("SearchForObject",
               {{"BackupID", "-1"}, {"QueryString", "\"*.txt a\""}, {"SearchWhat", "11"}, {"SearchOptions", "1"}}),
         kOk,
         Bytes(hit)});
}

// The groups share nothing but the list, so their order matters only for the order in which the
// peer sees the requests.
std::vector<TRow> Rows()
{
    std::vector<TRow> rows;
    AddBackupRows(rows);
    AddRootRows(rows);
    AddValidatorRows(rows);
    AddUserRows(rows);
    AddEventRows(rows);
    AddBrowseRows(rows);
    return rows;
}

} // namespace

TEST(ClientGatewayProcsTest, EveryRow)
{
    // replies is filled by the loop below and emptied by the peer's handler, so both sides take
    // this lock.
    std::mutex lock;
    std::vector<TKsPeerReply> replies;
    TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
        // The follow-up request of each row is answered outside the script, so it can't use up a
        // row's reply or be taken for an unscripted request.
        if (Request.Status.Text == "WatchDogSeq") {
            return TKsPeerReply::Ok();
        }
        std::lock_guard guard(lock);
        if (replies.empty()) {
            // No row expects 599, so a request beyond the script shows up as a wrong result.
            return TKsPeerReply::Error(599, "Unscripted.");
        }
        // The reply is copied before its entry is erased; a reference would be left pointing at a
        // removed element.
        TKsPeerReply reply = replies.front();
        replies.erase(replies.begin());
        return reply;
    });
    // All rows share one peer, one port and one session, so bytes of a reply that a call left
    // unread can disturb what comes after it.
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    for (const TRow& row : Rows()) {
        SCOPED_TRACE(row.Name);
        {
            std::lock_guard guard(lock);
            // Replaces the whole script, so a reply the previous row did not fetch can't be handed
            // to this one.
            replies = row.Replies;
        }
        TClientAllocator::Calls.clear();
        // The peer's log grows over the whole run, so a row is judged by how much it adds and not
        // by the total.
        const size_t before = peer.Requests().size();
        const TOutcome outcome = row.Call(settings);
        EXPECT_EQ(outcome.Result, row.Result);
        EXPECT_EQ(outcome.Out, row.Out);
        const auto requests = peer.Requests();
        // Exactly one request for each row: none would mean the result was made up locally, two
        // that the call asked again. It stops the test because the last request would otherwise
        // belong to something else.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().Raw, row.Sent);
        // The session's next request gets its own reply.
        EXPECT_EQ(ksbWatchDog(settings, kSession), kOk);
        // This request is the query line alone, without the blank lines at the end that Query
        // adds, so the text is spelled out here.
        EXPECT_EQ(peer.Requests().back().Raw, "<Query WatchDogSeq @9>\n");
    }
}

TEST(ClientGatewayProcsTest, PointersCheckedBeforeAnythingIsSent)
{
    // The peer would answer anything with a new root number, so a request that slipped through
    // could put 44 into root.ID and be noticed below.
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Response({{"RootID", "44"}}); });
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    const TKsSharedMallocFunctions memory = TClientAllocator::Functions();
    int64_t id = 0;
    int32_t count = -1;
    TKsRootOfBackupStruct root = Root(-1, "/home");
    // A missing pointer gives 1002. The input record and the place for the new id are checked
    // separately, as the next call shows.
    EXPECT_EQ(ksbUpdateRoot(settings, nullptr, &id, kSession), 1002u);
    EXPECT_EQ(ksbUpdateRoot(settings, &root, nullptr, kSession), 1002u);
    EXPECT_EQ(ksbUpdateBackupSettings(settings, kSession, nullptr, -1, 1, &id), 1002u);
    EXPECT_EQ(ksbUpdateValidator(settings, nullptr, &id, kSession), 1002u);
    EXPECT_EQ(ksbUpdateFilter(settings, nullptr, &id, kSession), 1002u);
    EXPECT_EQ(ksbUpdateTimeRange(settings, nullptr, &id, kSession), 1002u);
    EXPECT_EQ(ksbUpdateBackupProgram(settings, nullptr, &id, kSession), 1002u);
    EXPECT_EQ(ksbGetUserQuotas(settings, nullptr, 21, kSession), 1002u);
    EXPECT_EQ(ksbGetUserInformation(settings, nullptr, 21, kSession), 1002u);
    EXPECT_EQ(ksbGetRootStats(settings, 40, nullptr, kSession), 1002u);
    EXPECT_EQ(ksbIsInPassiveTimerange(settings, 21, 0, kSession, nullptr), 1002u);
    EXPECT_EQ(ksbCanScheduleBackup(settings, 21, 12, 0, kSession, nullptr), 1002u);
    // The list pointer and the count pointer are each left out once, with all other arguments
    // valid, so both checks are reached.
    EXPECT_EQ(ksbGetValidatorsList(settings, memory, 12, nullptr, &count, kSession), 1002u);
    TKsValidatorStruct* validators = nullptr;
    EXPECT_EQ(ksbGetValidatorsList(settings, memory, 12, &validators, nullptr, kSession), 1002u);
    EXPECT_EQ(ksbGetRootFileList(settings, memory, 40, nullptr, &count, 0, 0, 0, kSession), 1002u);
    EXPECT_EQ(ksbSearchForObject(settings, memory, nullptr, &count, -1, "x", 1, 0, kSession), 1002u);
    // A call refused for its pointers leaves the count alone. This differs from failures further
    // on, where the count is set to 0, as with the unreachable server.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(+root.ID, -1);
    // Not even a connection was opened, which is more than the empty list of requests shows by
    // itself.
    EXPECT_EQ(peer.AcceptedCount(), 0u);
    EXPECT_TRUE(peer.Requests().empty());
}

TEST(ClientGatewayProcsTest, NilSingleRecordFailsAfterTheExchange)
{
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Response({{"CurrentFlags", "3"}}); });
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    // Unlike the root statistics or the quotas, this export takes its null pointer to the server
    // first: the request goes out and the result is 1001, not 1002. A caller can't count on a null
    // check before the exchange here.
    EXPECT_EQ(ksbGetBackupFlags(settings, 12, nullptr, kSession), 1001u);
    EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(ClientGatewayProcsTest, ReportWithNowhereToGoIsNotAskedFor)
{
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Ok(); });
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsTempFolder folder;
    // The target is tried before the server is contacted. A missing folder, a null name and a name
    // that is itself a folder all give 1000. GetReportForOperationError adds the other half of the
    // rule: this trial must not empty a file that is already there.
    EXPECT_EQ(ksbGetReportForOperation(settings, 90, folder.File("no/such/folder/report.txt").c_str(), kSession),
              1000u);
    EXPECT_EQ(ksbGetReportForOperation(settings, 90, nullptr, kSession), 1000u);
    EXPECT_EQ(ksbGetReportForOperation(settings, 90, folder.Path().c_str(), kSession), 1000u);
    // A report that could not be stored is not fetched, so no connection is made for any of the
    // three calls.
    EXPECT_EQ(peer.AcceptedCount(), 0u);
    EXPECT_TRUE(peer.Requests().empty());
}

TEST(ClientGatewayProcsTest, UnreachableServer)
{
    const TKsConnectionSettings settings = PeerSettings(ClosedPort());
    // Any value but 0 would do: it has to be recognisable afterwards, as a failed connection must
    // leave the caller's variable alone.
    uint32_t flags = 7;
    EXPECT_EQ(ksbGetBackupFlags(settings, 12, &flags, kSession), 1000u);
    EXPECT_EQ(flags, 7u);
    // A made-up address that is only compared and never followed. It shows whether the export
    // writes to the pointer when it fails.
    TKsBackupStruct* items = reinterpret_cast<TKsBackupStruct*>(8);
    int32_t count = -1;
    EXPECT_EQ(ksbGetBackupsListForUser(settings, TClientAllocator::Functions(), &items, &count, 21, kSession), 1000u);
    // The count is reset to 0 but the list pointer keeps its old value. After such a failure a
    // caller must go by the result or the count and must not free or read the pointer.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(items, reinterpret_cast<TKsBackupStruct*>(8));
}
