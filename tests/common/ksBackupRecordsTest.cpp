/*
 * Checks how backup, root, version and statistics records travel as named text properties across a
 * connected socket pair. Most checks write with a stack function or a hand-built list of
 * properties on one end, then decode on the other end or compare the raw text. Each test reuses
 * one pair for all its steps, so every message must be consumed in full, even by a read that
 * throws, before the next one is written. SampleBackup, ExpectSameBackup and kBackupKeys describe
 * the same backup record and have to change together.
 */
#include "ksBackupRecords.h"

#include <functional>

#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksSocketPair.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Fills every field that ExpectSameBackup compares, with numbers picked to expose narrow or signed
// conversions: AccountID is 2^36, and TTLMinutes and Delay are above 2147483647, the largest
// signed 32-bit value. The caller supplies the ID so that records in a list can be told apart.
TKsBackupStruct SampleBackup(int64_t ID)
{
    TKsBackupStruct backup{};
    backup.ID = ID;
    backup.AccountID = int64_t{1} << 36;
    CopyToCharArray(backup.Name, "My documents");
    CopyToCharArray(backup.CategoryName, "Office");
    CopyToCharArray(backup.CreatorUserName, "jdupont");
    backup.Platform = 1;
    // The other four flags are true, so a decoder that mixes this one up with any of them is
    // caught.
    backup.Cleared = false;
    backup.Multiple = true;
    backup.TTLMinutes = 3000000000u;
    backup.TTLTimes = 10;
    backup.BackupSucceeded = true;
    backup.Mirror = true;
    // Above 127, so going through a signed byte would make it negative.
    backup.CompareCriteria = 200;
    backup.Options = 0xFFFFFFFFu;
    backup.ReportOptions = 3;
    backup.StorageOptions = 0x400;
    backup.ReadOnly = true;
    backup.Delay = 4000000000u;
    backup.ProviderStorageOptions = 9;
    return backup;
}

// Uses non-fatal checks, so one call reports every field that differs. The character arrays are
// compared as strings, which requires a terminator in both and ignores the bytes after it. A field
// not listed here goes unchecked in all the round trips.
void ExpectSameBackup(const TKsBackupStruct& A, const TKsBackupStruct& B)
{
    EXPECT_EQ(A.ID, B.ID);
    EXPECT_EQ(A.AccountID, B.AccountID);
    EXPECT_STREQ(A.Name, B.Name);
    EXPECT_STREQ(A.CategoryName, B.CategoryName);
    EXPECT_STREQ(A.CreatorUserName, B.CreatorUserName);
    EXPECT_EQ(A.Platform, B.Platform);
    EXPECT_EQ(A.Cleared, B.Cleared);
    EXPECT_EQ(A.Multiple, B.Multiple);
    EXPECT_EQ(+A.TTLMinutes, +B.TTLMinutes);
    EXPECT_EQ(+A.TTLTimes, +B.TTLTimes);
    EXPECT_EQ(A.BackupSucceeded, B.BackupSucceeded);
    EXPECT_EQ(A.Mirror, B.Mirror);
    EXPECT_EQ(A.CompareCriteria, B.CompareCriteria);
    EXPECT_EQ(+A.Options, +B.Options);
    EXPECT_EQ(+A.ReportOptions, +B.ReportOptions);
    EXPECT_EQ(+A.StorageOptions, +B.StorageOptions);
    EXPECT_EQ(A.ReadOnly, B.ReadOnly);
    EXPECT_EQ(+A.Delay, +B.Delay);
    EXPECT_EQ(A.ProviderStorageOptions, B.ProviderStorageOptions);
}

// The keys of a backup record with their required flag, in the order of writing.
const std::vector<std::pair<std::string, bool>> kBackupKeys = {
    {"Name", true},
    {"CategoryName", false},
    {"CreatorUserName", false},
    {"Multiple", true},
    {"TTLTimes", true},
    {"TTLMinutes", true},
    {"ID", true},
    {"Delay", true},
    {"AccountID", true},
    {"BackupSucceeded", true},
    {"Cleared", true},
    {"Mirror", true},
    {"CompareCriteria", true},
    {"Options", true},
    {"StorageOptions", false},
    {"ReportOptions", false},
    {"Platform", true},
    {"ProviderStorageOptions", false},
    {"ReadOnly", false},
};

} // namespace

TEST(BackupRecordsTest, BackupRecordRoundTripsInKeyOrder)
{
    TKsSocketPair pair = MakeSocketPair();
    const TKsBackupStruct backup = SampleBackup(int64_t{1} << 40);
    TKsMessage message;
    // A non-negative index is added to every property name, so Name becomes Name[2]. The calls
    // that pass -1 produce and look up the bare names.
    TKsGatewayStack::EncodeBackupStruct(backup, message, 2);
    std::vector<std::string> expected;
    for (const auto& [key, required] : kBackupKeys) {
        expected.push_back(key + "[2]");
    }
    EXPECT_EQ(PartNames(message), expected);
    // Index 7 is the position of Delay in kBackupKeys and moves if the writing order changes. A
    // signed 32-bit conversion would give -294967296 here.
    EXPECT_EQ(message.Parts[7].Value, "4000000000"); // Delay, as an Int64

    TKsGatewayStack::WriteGetBackupInfosResponse(*pair.Server, backup);
    TKsBackupStruct read{};
    TKsGatewayStack::DecodeBackupStruct(ReadResponseMessage(*pair.Client), -1, read);
    ExpectSameBackup(read, backup);

    const TKsBackupStructs list = {SampleBackup(1), SampleBackup(2), SampleBackup(3)};
    TKsGatewayStack::WriteGetBackupListForUserResponse(*pair.Server, list);
    TKsBackupStructs readList;
    TKsGatewayStack::ReadBackupListResponse(*pair.Client, readList);
    // A fatal check, because the loop below indexes readList by the size of list and must not run
    // past a shorter result.
    ASSERT_EQ(readList.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) {
        ExpectSameBackup(readList[i], list[i]);
    }
    // The list now comes from the admin stack but is read by the gateway reader, so both must
    // share one format. readList still holds three records from the previous read, so the reader
    // has to empty it when the response has none.
    TKsAdminStack::WriteGetBackupListResponse(*pair.Server, {});
    TKsGatewayStack::ReadBackupListResponse(*pair.Client, readList);
    EXPECT_TRUE(readList.empty());
}

// Sends one message per key, with that key left out and all others present. Leaving out a required
// key must throw, while leaving out an optional one must give zero, false or an empty string.
TEST(BackupRecordsTest, BackupRecordDefaultsRequiredKeysAndTruncation)
{
    TKsSocketPair pair = MakeSocketPair();
    for (const auto& [missing, required] : kBackupKeys) {
        std::vector<TKsMessagePart> parts;
        for (const auto& [key, keyRequired] : kBackupKeys) {
            if (key != missing) {
                // The text "1" is accepted for numbers, flags and strings alike, so one value
                // serves all the other keys. Name gets 70 characters to overrun its field.
                parts.push_back({key, key == "Name" ? std::string(70, 'n') : "1"});
            }
        }
        WriteResponseParts(*pair.Server, parts);
        TKsBackupStruct read{};
        // Read outside the EXPECT_THROW so that the exception can only come from decoding, and so
        // that the socket is already drained when the loop continues.
        const TKsMessage message = ReadResponseMessage(*pair.Client);
        if (required) {
            EXPECT_THROW(TKsGatewayStack::DecodeBackupStruct(message, -1, read), EKsPropertyNotExists) << missing;
            continue;
        }
        TKsGatewayStack::DecodeBackupStruct(message, -1, read);
        // Of the 70 letters sent, 63 are kept: the text is cut rather than rejected.
        EXPECT_EQ(std::string(read.Name), missing == "Name" ? "" : std::string(63, 'n'));
        // One branch for each key marked false in kBackupKeys, with CreatorUserName handled by the
        // final else. A new optional key needs its own branch, or it would be checked as
        // CreatorUserName.
        if (missing == "StorageOptions") {
            EXPECT_EQ(+read.StorageOptions, 0u);
        } else if (missing == "ReportOptions") {
            EXPECT_EQ(+read.ReportOptions, 0u);
        } else if (missing == "ProviderStorageOptions") {
            EXPECT_EQ(read.ProviderStorageOptions, 0);
        } else if (missing == "ReadOnly") {
            EXPECT_FALSE(read.ReadOnly);
        } else if (missing == "CategoryName") {
            EXPECT_STREQ(read.CategoryName, "");
        } else {
            EXPECT_STREQ(read.CreatorUserName, "");
        }
    }
}

// The request holds a backup record plus two optional properties, which are returned separately
// from the record.
TEST(BackupRecordsTest, UpdateBackupInfosRequest)
{
    TKsSocketPair pair = MakeSocketPair();
    const TKsBackupStruct backup = SampleBackup(-1);
    struct Case {
        std::vector<TKsMessagePart> Extra;
        bool Autolink;
        int64_t Creator;
    };
    // Without the extras the reader must report true and -1. The second case overrides both, with
    // a creator of 2^33 + 1, which would shrink to 1 if cut to 32 bits.
    const Case cases[] = {
        {{}, true, -1},
        {{{"AutolinkWithCurrentUser", "0"}, {"UserCreatorID", "8589934593"}}, false, int64_t{8589934593}},
    };
    for (const Case& c : cases) {
        TKsMessage message;
        // The extras go in front of the record, so the reader must find the record's properties
        // wherever they start in the message.
        for (const TKsMessagePart& part : c.Extra) {
            TKsStackBase::AppendProperty(message, part.Name, part.Value);
        }
        TKsGatewayStack::EncodeBackupStruct(backup, message, -1);
        WriteQuery(*pair.Client, "UpdateBackupInfos", message, true, 3);
        // The command line has to be taken off the socket first, since the request readers handle
        // only the properties that follow it.
        ReadQueryLine(*pair.Server);
        // Both outputs start with values that differ from the expected ones, so the checks pass
        // only if the reader assigns them, defaults included.
        bool autolink = !c.Autolink;
        int64_t creator = 0;
        TKsBackupStruct read{};
        TKsGatewayStack::ReadUpdateBackupInfosRequest(*pair.Server, autolink, creator, read);
        EXPECT_EQ(autolink, c.Autolink);
        EXPECT_EQ(creator, c.Creator);
        ExpectSameBackup(read, backup);
    }
    // 2^45 is 35184372088832, which must appear in full as plain digits in the raw text below.
    TKsGatewayStack::WriteUpdateBackupInfosResponse(*pair.Server, int64_t{1} << 45);
    const std::string expected = "<Response>\nBackupID:35184372088832\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}

// The extended record carries two groups of counters: suffix [1] is Complete and suffix [2] is
// Partial. The root statistics use the same names and suffixes.
TEST(BackupRecordsTest, ExtendedBackupRecordAndRootStatistics)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsBackupExStruct ext{};
    ext.CanBackup = true;
    ext.CanClear = false;
    ext.CanRestore = true;
    ext.BackupDate = 1700000000;
    // The struct order is file count, version count, stored size, total size, but the wire sends
    // the total before the stored size. Hence {1, 2, 3, 4} gives TotalSize[1] as 4 and
    // StoredSize[1] as 3, and distinct numbers reveal a swap.
    ext.Complete = {1, 2, 3, 4};
    ext.Partial = {5, 6, 7, int64_t{1} << 50};
    ext.HasCompressedFiles = true;
    ext.InUse = true;
    TKsMessage message;
    TKsGatewayStack::EncodeBackupExStruct(ext, message, -1);
    const std::vector<std::string> expected = {
        "CanBackup",          "CanRestore",        "CanClear",     "BackupDate",      "FileCount[1]", "VersionCount[1]",
        "TotalSize[1]",       "StoredSize[1]",     "FileCount[2]", "VersionCount[2]", "TotalSize[2]", "StoredSize[2]",
        "HasCompressedFiles", "HasEncryptedFiles", "InUse",        "ServerWatched"};
    EXPECT_EQ(PartNames(message), expected);
    EXPECT_EQ(message.Parts[6].Value, "4"); // TotalSize[1]
    EXPECT_EQ(message.Parts[7].Value, "3"); // StoredSize[1]
    // The last property is ServerWatched, which is written as 1 although nothing in this test sets
    // it.
    EXPECT_EQ(message.Parts.back().Value, "1");
    TKsMessage element;
    // The list index applies only to the record's own properties. The counters keep [1] and [2],
    // which name the group and not the position in a list, so element 4 still has FileCount[1].
    TKsGatewayStack::EncodeBackupExStruct(ext, element, 4);
    EXPECT_EQ(element.Parts[0].Name, "CanBackup[4]");
    EXPECT_EQ(element.Parts[4].Name, "FileCount[1]");
    EXPECT_EQ(element.Parts.back().Name, "ServerWatched[4]");

    TKsGatewayStack::WriteGetBackupInfosExtResponse(*pair.Server, ext);
    TKsBackupExStruct read{};
    TKsGatewayStack::ReadGetBackupInfosExtResponse(*pair.Client, read);
    EXPECT_EQ(+read.Complete.StoredSize, +ext.Complete.StoredSize);
    EXPECT_EQ(+read.Partial.TotalSize, +ext.Partial.TotalSize);
    EXPECT_TRUE(read.CanBackup);
    EXPECT_FALSE(read.CanClear);
    EXPECT_TRUE(read.CanRestore);
    EXPECT_EQ(+read.BackupDate, 1700000000);
    EXPECT_TRUE(read.HasCompressedFiles);
    EXPECT_FALSE(read.HasEncryptedFiles);
    EXPECT_TRUE(read.InUse);

    // Both StoredSize counters are left out, as are the flags that normally follow the counters,
    // to show that the reader accepts their absence.
    const std::vector<TKsMessagePart> counters = {{"FileCount[1]", "1"},    {"VersionCount[1]", "2"},
                                                  {"TotalSize[1]", "4"},    {"FileCount[2]", "5"},
                                                  {"VersionCount[2]", "6"}, {"TotalSize[2]", "8"}};
    std::vector<TKsMessagePart> parts = {
        {"CanBackup", "1"}, {"CanRestore", "1"}, {"CanClear", "1"}, {"BackupDate", "5"}};
    parts.insert(parts.end(), counters.begin(), counters.end());
    WriteResponseParts(*pair.Server, parts);
    // read still holds the previous response, with compressed files, in use and a stored size of
    // 3. The checks below therefore prove that missing optional properties are reset and not left
    // as they were.
    TKsGatewayStack::ReadGetBackupInfosExtResponse(*pair.Client, read);
    EXPECT_FALSE(read.HasCompressedFiles);
    EXPECT_FALSE(read.InUse);
    EXPECT_EQ(+read.Complete.VersionCount, 2);
    EXPECT_EQ(+read.Complete.StoredSize, 0); // optional
    EXPECT_EQ(+read.Partial.TotalSize, 8);
    WriteResponseParts(*pair.Server, {{"CanBackup", "1"}, {"CanRestore", "1"}, {"CanClear", "1"}});
    EXPECT_THROW(TKsGatewayStack::ReadGetBackupInfosExtResponse(*pair.Client, read), EKsPropertyNotExists);
    // This works because the counters were appended last, so the final element is the one to drop.
    parts.pop_back(); // TotalSize[2] is required
    WriteResponseParts(*pair.Server, parts);
    EXPECT_THROW(TKsGatewayStack::ReadGetBackupInfosExtResponse(*pair.Client, read), EKsPropertyNotExists);

    const TKsRootStatStruct stat{{1, 2, 3, 4}, {5, 6, 7, 8}};
    TKsGatewayStack::WriteGetRootStatResponse(*pair.Server, stat);
    const std::string wire = "<Response>\nFileCount[1]:1\nVersionCount[1]:2\nTotalSize[1]:4\nStoredSize[1]:3\n"
                             "FileCount[2]:5\nVersionCount[2]:6\nTotalSize[2]:8\nStoredSize[2]:7\n\r\n\r\n";
    // An exact comparison of the raw bytes, which also shows that the two failed reads above left
    // nothing of their responses on the socket.
    EXPECT_EQ(ReadRaw(*pair.Client, wire.size()), wire);
    TKsGatewayStack::WriteGetRootStatResponse(*pair.Server, stat);
    TKsRootStatStruct statRead{};
    TKsGatewayStack::ReadGetRootStatResponse(*pair.Client, statRead);
    EXPECT_EQ(+statRead.Complete.StoredSize, 3);
    EXPECT_EQ(+statRead.Partial.TotalSize, 8);
    WriteResponseParts(*pair.Server, {{"FileCount[1]", "1"},
                                      {"VersionCount[1]", "2"},
                                      {"TotalSize[1]", "3"},
                                      {"FileCount[2]", "4"},
                                      {"VersionCount[2]", "5"},
                                      {"TotalSize[2]", "6"}});
    // statRead held a stored size of 3 from the read before, so the 0 expected below shows that
    // the absent counter is reset here too.
    TKsGatewayStack::ReadGetRootStatResponse(*pair.Client, statRead);
    EXPECT_EQ(+statRead.Complete.StoredSize, 0);
    EXPECT_EQ(+statRead.Partial.TotalSize, 6);
}

TEST(BackupRecordsTest, RootRecords)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsRootOfBackupStruct root{5, 7, "", true, 2};
    CopyToCharArray(root.LocalPath, "C:\\My Data");
    TKsGatewayStack::WriteGetBackupRootInfosResponse(*pair.Server, root);
    // The path is sent between double quotes with its single backslash unchanged; the doubled one
    // is only C++ escaping.
    const std::string expected =
        "<Response>\nID:5\nBackupID:7\nLocalPath:\"C:\\My Data\"\nRecursive:1\nClass:2\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);

    const std::string longPath(600, 'p');
    struct Case {
        std::vector<TKsMessagePart> Parts;
        bool Fails;
        uint8_t Class;
        std::string Path;
    };
    // The first case omits Class, which becomes 0, and sends a 600-character path that is cut to
    // 511. In the second, Class 300 does not fit a byte and wraps to 300 - 256 = 44. The third
    // lacks LocalPath, which is required, so the read throws.
    const Case cases[] = {
        {{{"ID", "1"}, {"BackupID", "2"}, {"LocalPath", longPath}, {"Recursive", "0"}},
         false,
         0,
         longPath.substr(0, 511)},
        {{{"ID", "1"}, {"BackupID", "2"}, {"LocalPath", "/x"}, {"Recursive", "0"}, {"Class", "300"}}, false, 44, "/x"},
        {{{"ID", "1"}, {"BackupID", "2"}, {"Recursive", "0"}}, true, 0, ""},
    };
    for (const Case& c : cases) {
        WriteQueryParts(*pair.Client, "UpdateRoot", c.Parts);
        ReadQueryLine(*pair.Server);
        TKsRootOfBackupStruct read{};
        if (c.Fails) {
            EXPECT_THROW(TKsGatewayStack::ReadUpdateRootRequest(*pair.Server, read), EKsPropertyNotExists);
            continue;
        }
        TKsGatewayStack::ReadUpdateRootRequest(*pair.Server, read);
        EXPECT_EQ(read.Class, c.Class);
        EXPECT_EQ(std::string(read.LocalPath), c.Path);
        EXPECT_EQ(+read.BackupID, 2);
    }

    TKsRootsOfBackupStructs roots(3, root);
    // An ID above 32 bits on the last element only, which checks both the width and the order of
    // the list.
    roots[2].ID = int64_t{1} << 33;
    // Runs the same list through the gateway writer, then the admin writer. One reader serves
    // both, so their output must stay compatible.
    for (int admin = 0; admin < 2; ++admin) {
        if (admin) {
            TKsAdminStack::WriteGetRootsListResponse(*pair.Server, roots);
        } else {
            TKsGatewayStack::WriteGetRootsListForBackupResponse(*pair.Server, roots);
        }
        TKsRootsOfBackupStructs read;
        TKsGatewayStack::ReadRootListResponse(*pair.Client, read);
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(+read[2].ID, int64_t{1} << 33);
        EXPECT_STREQ(read[1].LocalPath, "C:\\My Data");
    }
}

TEST(BackupRecordsTest, BackupVersionRecords)
{
    TKsSocketPair pair = MakeSocketPair();
    // In the struct each amount follows its file count: added files 10, added amount 20, removed
    // files 30, removed amount 40. The wire groups the two file counts before the two amounts, so
    // the fifth property is 30 and not 20. The dates are above 2147483647 and must be handled as
    // unsigned.
    const TKsBackupVersionStructs versions = {{1, 4000000000u, 4000000100u, 10, 20, 30, 40}, {2, 5, 6, 7, 8, 9, 10}};
    TKsMessage message;
    TKsGatewayStack::EncodeBackupVersionStruct(versions[0], message, -1);
    const std::vector<std::string> keys = {"ID",
                                           "ClientStartDate",
                                           "ClientEndDate",
                                           "CountAddedFiles",
                                           "CountRemovedFiles",
                                           "CountAddedAmount",
                                           "CountRemovedAmount"};
    EXPECT_EQ(PartNames(message), keys);
    EXPECT_EQ(message.Parts[1].Value, "4000000000");
    EXPECT_EQ(message.Parts[4].Value, "30"); // CountRemovedFiles
    TKsGatewayStack::WriteGetBackupVersionsListResponse(*pair.Server, versions);
    TKsBackupVersionStructs read;
    TKsGatewayStack::ReadGetBackupVersionsListResponse(*pair.Client, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].ClientStartDate, 4000000000u);
    EXPECT_EQ(read[0].ClientEndDate, 4000000100u);
    EXPECT_EQ(read[0].CountAddedAmount, 20);
    EXPECT_EQ(read[0].CountRemovedFiles, 30);
    EXPECT_EQ(read[1].CountRemovedAmount, 10);
}

// Drives the request readers from a table. Each row is read once with its properties and once with
// none, then a few short replies are compared as raw text.
TEST(BackupRecordsTest, CommandRequestsAndSmallReplies)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsConnection& s = *pair.Server;
    const int64_t big = int64_t{3} << 40;
    const std::string bigText = std::to_string(big);
    int64_t id = 0;
    int64_t other = 0;
    struct Case {
        std::string Command;
        std::vector<TKsMessagePart> Parts;
        // The lambdas capture the locals by reference, so the loop can reset id before a call and
        // inspect it afterwards.
        std::function<void()> Read;
    };
    const Case cases[] = {
        {"GetBackupListForUser",
         {{"UserID", bigText}},
         [&] { TKsGatewayStack::ReadGetBackupListForUserRequest(s, id); }},
        {"GetBackupInfos", {{"BackupID", bigText}}, [&] { TKsGatewayStack::ReadGetBackupInfosRequest(s, id); }},
        {"GetBackupInfosExt",
         {{"BackupID", bigText}},
         [&] {
             TKsGatewayStack::ReadGetBackupInfosExtRequest(s, id, other);
             // UserID was not sent, and -1 stands for its absence. The next row sends it and
             // expects 4.
             EXPECT_EQ(other, -1);
         }},
        {"GetBackupInfosExt",
         {{"BackupID", bigText}, {"UserID", "4"}},
         [&] {
             TKsGatewayStack::ReadGetBackupInfosExtRequest(s, id, other);
             EXPECT_EQ(other, 4);
         }},
        {"DeleteBackup",
         {{"BackupID", bigText}},
         [&] {
             // Starts as true so that the false expected below must come from the reader, the
             // property being absent.
             bool detach = true;
             TKsGatewayStack::ReadDeleteBackupRequest(s, id, detach);
             EXPECT_FALSE(detach);
         }},
        {"SetBackupFlags",
         {{"BackupID", bigText}, {"NewFlags", "4294967295"}},
         [&] {
             // 4294967295 is the largest unsigned 32-bit value, so a signed parse would not hold
             // it.
             uint32_t flags = 0;
             TKsGatewayStack::ReadSetBackupFlagsRequest(s, id, flags);
             EXPECT_EQ(flags, 0xFFFFFFFFu);
         }},
        {"GetBackupFlags", {{"BackupID", bigText}}, [&] { TKsGatewayStack::ReadGetBackupFlagsRequest(s, id); }},
        {"LockBackup",
         {{"BackupID", bigText}, {"UserID", "-1"}, {"Options", "3000000000"}, {"Lock", "1"}},
         [&] {
             uint32_t options = 0;
             bool lock = false;
             TKsGatewayStack::ReadLockBackupRequest(s, id, other, options, lock);
             EXPECT_EQ(other, -1);
             EXPECT_EQ(options, 3000000000u);
             EXPECT_TRUE(lock);
         }},
        {"GetBackupStorageInfo",
         {{"BackupID", bigText}},
         [&] { TKsGatewayStack::ReadGetBackupStorageInfoRequest(s, id); }},
        {"GetBackupVersionsList",
         {{"BackupID", bigText}},
         [&] { TKsGatewayStack::ReadGetBackupVersionsListRequest(s, id); }},
        {"GetRootsListForBackup",
         {{"BackupID", bigText}},
         [&] { TKsGatewayStack::ReadGetRootsListForBackupRequest(s, id); }},
        {"GetBackupRootInfos", {{"RootID", bigText}}, [&] { TKsGatewayStack::ReadGetBackupRootInfosRequest(s, id); }},
        {"DeleteRoot", {{"RootID", bigText}}, [&] { TKsGatewayStack::ReadDeleteRootRequest(s, id); }},
        {"GetRootStat", {{"RootID", bigText}}, [&] { TKsGatewayStack::ReadGetRootStatRequest(s, id); }},
    };
    for (const Case& c : cases) {
        // Clears the result of the previous row, which was the same big value and would otherwise
        // hide a reader that never sets id.
        id = 0;
        WriteQueryParts(*pair.Client, c.Command, c.Parts);
        EXPECT_EQ(ReadQueryLine(s).Text, c.Command);
        c.Read();
        EXPECT_EQ(id, big) << c.Command;
        WriteQueryParts(*pair.Client, c.Command, {});
        ReadQueryLine(s);
        // With no properties the reader must throw, which leaves the lambda before its own checks
        // run. The empty request must still be consumed, as the next row uses the same socket.
        EXPECT_THROW(c.Read(), EKsPropertyNotExists) << c.Command;
    }
    // These two requests have no properties. The loop variable is a std::string so that the
    // comparison below is on text and not on pointers.
    for (const std::string command : {"GetBackupList", "GetRootsList"}) {
        WriteQueryParts(*pair.Client, command, {});
        // The notification is queued right behind the request. It can be read correctly afterwards
        // only if the request reader stops exactly at the end of its own message.
        TKsStackBase::SendOK(*pair.Client);
        ReadQueryLine(s);
        if (command == "GetBackupList") {
            TKsAdminStack::ReadGetBackupListRequest(s);
        } else {
            TKsAdminStack::ReadGetRootsListRequest(s);
        }
        TKsStackBase::ReadNotificationExpecting(s, {100});
    }

    // The top bit is set, so the value must be printed as unsigned: 2147483649, not -2147483647.
    TKsGatewayStack::WriteGetBackupFlagsResponse(s, 0x80000001u);
    TKsGatewayStack::WriteGetBackupStorageInfoResponse(s, "\\\\server\\share\\backup 1");
    TKsGatewayStack::WriteUpdateRootResponse(s, big);
    // The three replies are left to queue up and are compared in one read, so their order and the
    // blank lines between them count as well.
    const std::string expected = "<Response>\nCurrentFlags:2147483649\n\r\n\r\n"
                                 "<Response>\nShellLocation:\"\\\\server\\share\\backup 1\"\n\r\n\r\n"
                                 "<Response>\nRootID:" +
                                 bigText + "\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}
