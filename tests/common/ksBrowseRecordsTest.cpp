/*
 * Sends the browse and storage-check messages of TKsGatewayStack and TKsAdminStack through a
 * socket pair and checks what comes out at the other end. Each test makes its own pair; replies go
 * from Server to Client, requests the other way. The Make helpers build records with known values,
 * the stacks write and read them, and the ExpectSame helpers compare the two sides field by field.
 * Several messages share one connection within a test, so a reader that takes too little or too
 * much also spoils the steps after it. Some tests compare raw bytes instead, which fixes key
 * names, key order and quoting.
 */
#include "ksBrowseRecords.h"

#include <gtest/gtest.h>

#include <thread>

#include "ksRecordFamilyTest.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

using namespace ks_record_family_test;

namespace {

// FVP follows the parity of FileID, so a list of consecutive ids holds both values: id 9 gives 0
// and id 2 gives 1. The byte tests below rely on this, and on the fixed RootID 7 and EAD true.
TKsBackupFileStruct MakeFile(int64_t FileID, const std::string& Path)
{
    TKsBackupFileStruct file{};
    file.FileID = FileID;
    file.RootID = 7;
    CopyToCharArray(file.FilePath, Path);
    file.FVP = FileID % 2 == 0;
    file.EAD = true;
    return file;
}

// Ids start at 1 while the number in the path starts at 0: MakeFiles(2) gives id 1 with "dir/file
// 0" and id 2 with "dir/file 1". Since ids and paths differ from record to record, a lost, doubled
// or swapped record shows up in the comparison. The space in the path makes the writer quote it.
TKsBackupFileStructs MakeFiles(size_t Count)
{
    TKsBackupFileStructs files;
    for (size_t i = 0; i < Count; ++i) {
        files.push_back(MakeFile(static_cast<int64_t>(i) + 1, "dir/file " + std::to_string(i)));
    }
    return files;
}

// IsEncrypted and IsCompressed have opposite values, so a mix-up of the two keys is noticed.
// OverrideDate is 0 unless Overrided is set, and is then one hour (3600 seconds) after
// CreationDate.
TKsBackupVersionItemStruct MakeVersion(int64_t VersionID, bool Overrided)
{
    TKsBackupVersionItemStruct version{};
    version.VersionID = VersionID;
    version.FileID = 9;
    version.IsOverrided = Overrided;
    version.IsEncrypted = true;
    version.IsCompressed = false;
    version.CreationDate = 1700000000;
    version.OverrideDate = Overrided ? 1700003600 : 0;
    version.PartialVersion = true;
    // 5 * 2^32 = 21474836480, whose low 32 bits are all zero: a size cut to 32 bits anywhere on
    // the way would arrive as 0.
    version.FileSize = int64_t{5} << 32;
    version.StoredSize = 12345;
    version.StorageOptions = 0xA5;
    return version;
}

// FID is ten times VID, so the two can be told apart after decoding and checked from the VID
// alone: VID 6 goes with FID 60.
TKsUnavailableStoredVersionStruct MakeMissing(int64_t VID)
{
    TKsUnavailableStoredVersionStruct missing{};
    missing.VID = VID;
    // Deliberately not zero: tests that decode such a record expect 0 here, which shows that the
    // value did not travel with it.
    missing.StorageID = 999;
    missing.FID = VID * 10;
    missing.RID = 3;
    CopyToCharArray(missing.RootPath, "C:\\Data");
    CopyToCharArray(missing.RelativeFilePath, "docs\\a b.txt");
    return missing;
}

// Uses EXPECT rather than ASSERT, so one run reports all the fields that differ. A field added to
// the record must be added here too, or the round trips will not notice its loss. The same goes
// for ExpectSameVersion.
void ExpectSameFile(const TKsBackupFileStruct& A, const TKsBackupFileStruct& B)
{
    EXPECT_EQ(+A.FileID, +B.FileID);
    EXPECT_EQ(+A.RootID, +B.RootID);
    EXPECT_STREQ(A.FilePath, B.FilePath);
    EXPECT_EQ(A.FVP, B.FVP);
    EXPECT_EQ(A.EAD, B.EAD);
}

void ExpectSameVersion(const TKsBackupVersionItemStruct& A, const TKsBackupVersionItemStruct& B)
{
    EXPECT_EQ(+A.VersionID, +B.VersionID);
    EXPECT_EQ(+A.FileID, +B.FileID);
    EXPECT_EQ(A.IsOverrided, B.IsOverrided);
    EXPECT_EQ(A.IsEncrypted, B.IsEncrypted);
    EXPECT_EQ(A.IsCompressed, B.IsCompressed);
    EXPECT_EQ(+A.CreationDate, +B.CreationDate);
    EXPECT_EQ(+A.OverrideDate, +B.OverrideDate);
    EXPECT_EQ(A.PartialVersion, B.PartialVersion);
    EXPECT_EQ(+A.FileSize, +B.FileSize);
    EXPECT_EQ(+A.StoredSize, +B.StoredSize);
    EXPECT_EQ(A.StorageOptions, B.StorageOptions);
}

// Reads one packet's header on the client's side.
struct TPacketHeader {
    // Starts at -1 because 0 is a real count: an empty packet carries PacketCount:0.
    int32_t Count = -1;
    bool Last = false;
};

// Takes one whole message off the connection, records included, so the next call starts at the
// next packet. The key of the last-packet flag is a parameter because the two series name it
// differently: LastPacket in the root file list, IsLastPacket in the storage check.
TPacketHeader ReadPacketHeader(TKsConnection& Client, const std::string& LastKey)
{
    const TKsMessage packet = ReadResponseMessage(Client);
    return {TKsStackBase::GetIntegerProperty(packet, "PacketCount", -1, true),
            TKsStackBase::GetBoolProperty(packet, LastKey, false, true)};
}

// The next message is the acknowledgement that the test wrote after the packets: nothing
// else (no empty packet) came between.
void ExpectNothingBeforeOK(TKsSocketPair& Pair)
{
    // Written only now, behind anything the server side has already sent. A leftover packet would
    // therefore be read first, in place of the expected 100, and fail the check. Call this only
    // after the replies under test have been read.
    TKsStackBase::SendOK(*Pair.Server);
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*Pair.Client, {100}));
}

} // namespace

TEST(BrowseRecordsTest, FileInfosReplyBytes)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsGatewayStack::WriteGetFileInfosResponse(*pair.Server, MakeFile(9, "dir/my file.txt"));
    // The path is quoted because it contains a space. FVP is 0 because id 9 is odd. A single
    // record has keys without an index, and the message ends with two empty CR LF lines after the
    // last property.
    const std::string expected = "<Response>\nRootID:7\nFileID:9\nFilePath:\"dir/my file.txt\"\nFVP:0\nEAD:1\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}

// In a packet the count and the last flag come before the records, and each record key carries its
// index in brackets. The path "a" has no space and goes out without quotes, unlike the one in the
// previous test.
TEST(BrowseRecordsTest, RootFileListPacketBytes)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsGatewayStack::WriteGetRootFileListPacket(*pair.Server, {MakeFile(2, "a")}, true);
    const std::string expected = "<Response>\nPacketCount:1\nLastPacket:1\n"
                                 "RootID[0]:7\nFileID[0]:2\nFilePath[0]:a\nFVP[0]:1\nEAD[0]:1\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}

TEST(BrowseRecordsTest, RepliesRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();

    // The id 2^40 does not fit in 32 bits, and the path mixes backslashes, quotes and a space, so
    // the quoting has to be undone exactly on reading.
    const TKsBackupFileStruct file = MakeFile(1ll << 40, "C:\\Users\\x\\\"quoted\" name.txt");
    TKsGatewayStack::WriteGetFileInfosResponse(*pair.Server, file);
    TKsBackupFileStruct fileRead{};
    TKsGatewayStack::ReadGetFileInfosResponse(*pair.Client, fileRead);
    ExpectSameFile(fileRead, file);

    // Covers both forms of a version: one with OverrideDate 0 and one with a real date.
    for (const bool overrided : {false, true}) {
        const TKsBackupVersionItemStruct version = MakeVersion(77, overrided);
        TKsGatewayStack::WriteGetVersionInfosResponse(*pair.Server, version);
        TKsBackupVersionItemStruct versionRead{};
        TKsGatewayStack::ReadGetVersionInfosResponse(*pair.Client, versionRead);
        ExpectSameVersion(versionRead, version);
    }

    const TKsBackupVersionItemStructs versions = {MakeVersion(3, false), MakeVersion(2, true), MakeVersion(1, true)};
    TKsGatewayStack::WriteGetFileVersionsResponse(*pair.Server, versions);
    // Filled beforehand to show that the reader replaces the list: if it appended, the size would
    // be 4 instead of 3.
    TKsBackupVersionItemStructs versionsRead = {MakeVersion(100, false)};
    TKsGatewayStack::ReadGetFileVersionsResponse(*pair.Client, versionsRead);
    ASSERT_EQ(versionsRead.size(), versions.size());
    for (size_t i = 0; i < versions.size(); ++i) {
        ExpectSameVersion(versionsRead[i], versions[i]);
    }

    // The braces fill OID, PID, BID and OKind in that order, then the name, as the checks on the
    // second hit show (55, 4, 8, 1). The PID of -1 checks that a negative id survives.
    TKsSearchResult backupHit{8, -1, 8, 8, {}};
    CopyToCharArray(backupHit.OName, "Daily backup");
    TKsSearchResult fileHit{55, 4, 8, 1, {}};
    CopyToCharArray(fileHit.OName, "docs/report.odt");
    TKsGatewayStack::WriteSearchForObjectResponse(*pair.Server, {backupHit, fileHit});
    TKsSearchResults hits;
    TKsGatewayStack::ReadSearchForObjectResponse(*pair.Client, hits);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].OKind, 8u);
    EXPECT_EQ(+hits[0].PID, -1);
    EXPECT_EQ(+hits[0].OID, 8);
    EXPECT_STREQ(hits[0].OName, "Daily backup");
    EXPECT_EQ(+hits[1].OID, 55);
    EXPECT_EQ(+hits[1].PID, 4);
    EXPECT_EQ(+hits[1].BID, 8);
    EXPECT_EQ(hits[1].OKind, 1u);
    EXPECT_STREQ(hits[1].OName, "docs/report.odt");

    // A search without hits still sends a reply. The old hit put into the list next must be gone
    // after reading.
    TKsGatewayStack::WriteSearchForObjectResponse(*pair.Server, {});
    hits = {backupHit};
    TKsGatewayStack::ReadSearchForObjectResponse(*pair.Client, hits);
    EXPECT_TRUE(hits.empty());
}

TEST(BrowseRecordsTest, EncodersUnderAnIndex)
{
    TKsSocketPair pair = MakeSocketPair();
    // One message, each record under an index of its own (their keys overlap).
    TKsMessage message;
    TKsGatewayStack::EncodeBackupFileStruct(MakeFile(4, "f"), message, 3);
    TKsGatewayStack::EncodeBackupVersionItemStruct(MakeVersion(5, true), message, 4);
    TKsSearchResult hit{1, 2, 3, 2, {}};
    CopyToCharArray(hit.OName, "/root");
    TKsGatewayStack::EncodeSearchResult(hit, message, 5);
    TKsAdminStack::EncodeUnavailableStoredVersionStruct(MakeMissing(6), message, 6);
    TKsStackBase::WriteResponse(*pair.Server, message);
    const TKsMessage read = ReadResponseMessage(*pair.Client);

    int32_t index = 0;
    // The file was encoded under index 3, so its key is FileID[3] and no bare FileID may appear.
    // The version has a FileID as well, under index 4, and only the index keeps the two apart.
    EXPECT_FALSE(TKsStackBase::FindProperty(read, "FileID", index));
    EXPECT_FALSE(TKsStackBase::FindProperty(read, "StorageID[6]", index));
    TKsBackupFileStruct file{};
    TKsGatewayStack::DecodeBackupFileStruct(read, 3, file);
    ExpectSameFile(file, MakeFile(4, "f"));
    TKsBackupVersionItemStruct version{};
    TKsGatewayStack::DecodeBackupVersionItemStruct(read, 4, version);
    ExpectSameVersion(version, MakeVersion(5, true));
    TKsSearchResult hitRead{};
    TKsGatewayStack::DecodeSearchResult(read, 5, hitRead);
    EXPECT_EQ(hitRead.OKind, 2u);
    EXPECT_STREQ(hitRead.OName, "/root");
    TKsUnavailableStoredVersionStruct missing{};
    TKsAdminStack::DecodeUnavailableStoredVersionStruct(read, 6, missing);
    EXPECT_EQ(+missing.VID, 6);
    EXPECT_EQ(+missing.StorageID, 0); // the server's own, never sent
    EXPECT_EQ(+missing.FID, 60);
    EXPECT_EQ(+missing.RID, 3);
    EXPECT_STREQ(missing.RootPath, "C:\\Data");
    EXPECT_STREQ(missing.RelativeFilePath, "docs\\a b.txt");
    // Nothing in the message was encoded under -1, so the decoder must throw rather than pick up
    // one of the indexed records.
    EXPECT_THROW(TKsGatewayStack::DecodeBackupFileStruct(read, -1, file), EKsPropertyNotExists);
}

TEST(BrowseRecordsTest, TextsAreCutToTheirArrays)
{
    TKsSocketPair pair = MakeSocketPair();
    const std::string long600(600, 'p');
    const std::string long300(300, 'r');
    // Parts is the reply as raw keys and values, Read runs the real reader and returns the one
    // text of interest, and Kept is how many characters must remain, not counting the terminator.
    // 600 characters come back as 511 for FilePath and OName; 300 come back as 260 for the two
    // storage-check paths.
    struct Case {
        std::vector<TKsMessagePart> Parts;
        std::function<std::string(TKsConnection&)> Read;
        size_t Kept;
    };
    const Case cases[] = {
        {{{"RootID", "1"}, {"FileID", "2"}, {"FilePath", long600}, {"FVP", "0"}, {"EAD", "0"}},
         [](TKsConnection& c) {
             TKsBackupFileStruct file{};
             TKsGatewayStack::ReadGetFileInfosResponse(c, file);
             return std::string(file.FilePath);
         },
         511},
        {{{"Count", "1"}, {"BID[0]", "1"}, {"OID[0]", "1"}, {"PID[0]", "1"}, {"OKind[0]", "1"}, {"OName[0]", long600}},
         [](TKsConnection& c) {
             TKsSearchResults hits;
             TKsGatewayStack::ReadSearchForObjectResponse(c, hits);
             return std::string(hits.at(0).OName);
         },
         511},
        {{{"PacketCount", "1"},
          {"IsLastPacket", "1"},
          {"VID[0]", "1"},
          {"FID[0]", "1"},
          {"RID[0]", "1"},
          {"RootPath[0]", long300},
          {"RelativeFilePath[0]", "x"}},
         [](TKsConnection& c) {
             TKsUnavailableStoredVersionStructs versions;
             TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(c, versions);
             return std::string(versions.at(0).RootPath);
         },
         260},
        {{{"PacketCount", "1"},
          {"IsLastPacket", "1"},
          {"VID[0]", "1"},
          {"FID[0]", "1"},
          {"RID[0]", "1"},
          {"RootPath[0]", "x"},
          {"RelativeFilePath[0]", long300}},
         [](TKsConnection& c) {
             TKsUnavailableStoredVersionStructs versions;
             TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(c, versions);
             return std::string(versions.at(0).RelativeFilePath);
         },
         260},
    };
    for (const Case& c : cases) {
        // The reply is built from raw parts because the records' own arrays could not hold texts
        // this long, so the stacks' writers could never send them.
        WriteResponseParts(*pair.Server, c.Parts);
        const std::string kept = c.Read(*pair.Client);
        EXPECT_EQ(kept.size(), c.Kept);
        // Each long text repeats one letter, so the kept part must be that letter Kept times;
        // foreign bytes at the cut would show. An empty result is compared with question marks and
        // fails as well.
        EXPECT_EQ(kept, std::string(c.Kept, kept.empty() ? '?' : kept[0]));
    }
}

TEST(BrowseRecordsTest, RequestsRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        std::string Command;
        std::function<void(TKsConnection&)> Write;
        std::function<void(TKsConnection&)> ReadAndCheck;
    };
    // 2^40 + 3: cut to 32 bits it would arrive as 3, so the comparison catches any narrowing.
    const int64_t big = (int64_t{1} << 40) + 3;
    const Case cases[] = {
        {"GetRootFileList",
         [](TKsConnection& c) {
             TKsGatewayStack::WriteGetRootFileListRequest(c, 42, {12, true, LocalSecondsToDateTime(1700000000), true});
         },
         [](TKsConnection& c) {
             TKsRootFileListRequest request;
             TKsGatewayStack::ReadGetRootFileListRequest(c, request);
             EXPECT_EQ(request.RootID, 12);
             EXPECT_TRUE(request.AtDate);
             EXPECT_EQ(DateTimeToLocalSeconds(request.Date), 1700000000);
             EXPECT_TRUE(request.IncludePVs);
         }},
        {"GetRootFileList",
         [](TKsConnection& c) {
             TKsGatewayStack::WriteGetRootFileListRequest(c, 42, {13, false, 0, false});
         },
         [](TKsConnection& c) {
             // Starts with values that differ from those sent, so a field the reader failed to set
             // would show. Date is not compared here, as AtDate is false.
             TKsRootFileListRequest request{1, true, 5, true};
             TKsGatewayStack::ReadGetRootFileListRequest(c, request);
             EXPECT_EQ(request.RootID, 13);
             EXPECT_FALSE(request.AtDate);
             EXPECT_FALSE(request.IncludePVs);
         }},
        {"GetFileInfos", [&](TKsConnection& c) { TKsGatewayStack::WriteGetFileInfosRequest(c, 42, big); },
         [&](TKsConnection& c) { EXPECT_EQ(TKsGatewayStack::ReadGetFileInfosRequest(c), big); }},
        {"GetFileVersions", [](TKsConnection& c) { TKsGatewayStack::WriteGetFileVersionsRequest(c, 42, 8); },
         [](TKsConnection& c) { EXPECT_EQ(TKsGatewayStack::ReadGetFileVersionsRequest(c), 8); }},
        {"GetVersionInfos", [](TKsConnection& c) { TKsGatewayStack::WriteGetVersionInfosRequest(c, 42, -1); },
         [](TKsConnection& c) { EXPECT_EQ(TKsGatewayStack::ReadGetVersionInfosRequest(c), -1); }},
        {"SearchForObject",
         [](TKsConnection& c) {
             // A negative BackupID, a query with quotes and spaces, and options with the top bit
             // set: 0x80000007 is above the largest signed 32-bit value and must come back
             // unsigned.
             TKsGatewayStack::WriteSearchForObjectRequest(c, 42, {-2, "my \"docs\" *.txt", 0xB, 0x80000007u});
         },
         [](TKsConnection& c) {
             TKsSearchRequest request;
             TKsGatewayStack::ReadSearchForObjectRequest(c, request);
             EXPECT_EQ(request.BackupID, -2);
             EXPECT_EQ(request.QueryString, "my \"docs\" *.txt");
             EXPECT_EQ(request.SearchWhat, 0xBu);
             EXPECT_EQ(request.SearchOptions, 0x80000007u);
         }},
        {"CheckBackupFilesAvaibility",
         [](TKsConnection& c) { TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(c, 42, 31); },
         [](TKsConnection& c) { EXPECT_EQ(TKsAdminStack::ReadCheckBackupFilesAvaibilityRequest(c), 31); }},
    };
    for (const Case& c : cases) {
        c.Write(*pair.Client);
        // The query line has to be read first: it holds the command and the session id, and the
        // typed reader that follows takes only the request's properties.
        const TKsStatus status = ReadQueryLine(*pair.Server);
        EXPECT_EQ(status.Kind, stQuery);
        EXPECT_EQ(status.Text, c.Command);
        EXPECT_EQ(status.SessionID, 42);
        c.ReadAndCheck(*pair.Server);
    }
    ExpectNothingBeforeOK(pair);
}

TEST(BrowseRecordsTest, RequiredKeys)
{
    TKsSocketPair pair = MakeSocketPair();
    // Each case gives a command, a complete message, the keys that must be present and the reader
    // to run. The key list names every key of its message, so a key added to a message belongs in
    // both places.
    const TRequiredKeysCase cases[] = {
        {"GetRootFileList",
         {{"RootID", "1"}, {"AtDate", "1"}, {"Date", "1700000000"}, {"IncludePVs", "0"}},
         {"RootID", "AtDate", "Date", "IncludePVs"},
         [](TKsConnection& c) {
             TKsRootFileListRequest r;
             TKsGatewayStack::ReadGetRootFileListRequest(c, r);
         }},
        {"GetFileInfos",
         {{"FileID", "1"}},
         {"FileID"},
         [](TKsConnection& c) { TKsGatewayStack::ReadGetFileInfosRequest(c); }},
        {"GetFileVersions",
         {{"FileID", "1"}},
         {"FileID"},
         [](TKsConnection& c) { TKsGatewayStack::ReadGetFileVersionsRequest(c); }},
        {"GetVersionInfos",
         {{"VerID", "1"}},
         {"VerID"},
         [](TKsConnection& c) { TKsGatewayStack::ReadGetVersionInfosRequest(c); }},
        {"SearchForObject",
         {{"BackupID", "-1"}, {"QueryString", "x"}, {"SearchWhat", "1"}, {"SearchOptions", "0"}},
         {"BackupID", "QueryString", "SearchWhat", "SearchOptions"},
         [](TKsConnection& c) {
             TKsSearchRequest r;
             TKsGatewayStack::ReadSearchForObjectRequest(c, r);
         }},
        {"CheckBackupFilesAvaibility",
         {{"BackupID", "1"}},
         {"BackupID"},
         [](TKsConnection& c) { TKsAdminStack::ReadCheckBackupFilesAvaibilityRequest(c); }},
        // Replies: the gateway library reads every key of these records as required.
        {"",
         {{"RootID", "1"}, {"FileID", "2"}, {"FilePath", "p"}, {"FVP", "0"}, {"EAD", "1"}},
         {"RootID", "FileID", "FilePath", "FVP", "EAD"},
         [](TKsConnection& c) {
             TKsBackupFileStruct r{};
             TKsGatewayStack::ReadGetFileInfosResponse(c, r);
         }},
        {"",
         {{"Count", "1"}, {"BID[0]", "1"}, {"OID[0]", "2"}, {"PID[0]", "3"}, {"OKind[0]", "1"}, {"OName[0]", "n"}},
         {"Count", "BID[0]", "OID[0]", "PID[0]", "OKind[0]", "OName[0]"},
         [](TKsConnection& c) {
             TKsSearchResults r;
             TKsGatewayStack::ReadSearchForObjectResponse(c, r);
         }},
        {"",
         {{"LastPacket", "1"},
          {"PacketCount", "1"},
          {"RootID[0]", "1"},
          {"FileID[0]", "2"},
          {"FilePath[0]", "p"},
          {"FVP[0]", "0"},
          {"EAD[0]", "1"}},
         {"LastPacket", "PacketCount", "RootID[0]", "FileID[0]", "FilePath[0]", "FVP[0]", "EAD[0]"},
         [](TKsConnection& c) {
             TKsBackupFileStructs r;
             TKsGatewayStack::ReadGetRootFileListResponse(c, r);
         }},
        {"",
         {{"IsLastPacket", "1"},
          {"PacketCount", "1"},
          {"VID[0]", "1"},
          {"FID[0]", "2"},
          {"RID[0]", "3"},
          {"RootPath[0]", "r"},
          {"RelativeFilePath[0]", "f"}},
         {"IsLastPacket", "PacketCount", "VID[0]", "FID[0]", "RID[0]", "RootPath[0]", "RelativeFilePath[0]"},
         [](TKsConnection& c) {
             TKsUnavailableStoredVersionStructs r;
             TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(c, r);
         }},
    };
    for (const TRequiredKeysCase& c : cases) {
        CheckRequiredKeys(pair, c);
    }
    // Here the key is present but its value is not a number, which must raise a different
    // exception from a missing key. It comes last, so no later step depends on how much of the
    // message was consumed.
    SendRawRequest(pair, "GetFileInfos", {{"FileID", "twelve"}});
    EXPECT_THROW(TKsGatewayStack::ReadGetFileInfosRequest(*pair.Server), EKsPropertyBadType);
}

TEST(BrowseRecordsTest, RootFileListPackets)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        size_t Files;
        size_t PacketSize;
        std::vector<int32_t> Packets; // records of each packet; only the last one flagged
    };
    // An empty list still sends one packet, with count 0 and the last flag. An exact multiple gets
    // no empty packet at the end: 100 files make one packet of 100, while 101 make 100 and 1. With
    // a packet size of 2, five files make 2, 2 and 1.
    const Case cases[] = {
        {0, 100, {0}},     {1, 100, {1}}, {100, 100, {100}}, {101, 100, {100, 1}}, {250, 100, {100, 100, 50}},
        {5, 2, {2, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Files);
        const TKsBackupFileStructs files = MakeFiles(c.Files);
        TKsGatewayStack::WriteGetRootFileListPackets(*pair.Server, files, c.PacketSize);
        for (size_t i = 0; i < c.Packets.size(); ++i) {
            const TPacketHeader header = ReadPacketHeader(*pair.Client, "LastPacket");
            EXPECT_EQ(header.Count, c.Packets[i]);
            EXPECT_EQ(header.Last, i + 1 == c.Packets.size());
        }
        ExpectNothingBeforeOK(pair);

        // The loop above consumed the first series, so the same files are sent again, this time
        // for the reader that joins the packets. Its target starts with three stale files, which
        // must not remain even when no files were sent.
        TKsGatewayStack::WriteGetRootFileListPackets(*pair.Server, files, c.PacketSize);
        TKsBackupFileStructs read = MakeFiles(3);
        TKsGatewayStack::ReadGetRootFileListResponse(*pair.Client, read);
        ASSERT_EQ(read.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            ExpectSameFile(read[i], files[i]);
        }
        ExpectNothingBeforeOK(pair);

        // The same reply into a chunk list, which is cleared first as well.
        TKsGatewayStack::WriteGetRootFileListPackets(*pair.Server, files, c.PacketSize);
        TKsChunkList<TKsBackupFileStruct> chunks;
        chunks.emplace_back();
        TKsGatewayStack::ReadGetRootFileListResponse(*pair.Client, chunks);
        ASSERT_EQ(chunks.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            ExpectSameFile(chunks[i], files[i]);
        }
        ExpectNothingBeforeOK(pair);
    }
}

// A reply longer than a chunk of the list comes whole into a chunk list, in order.
TEST(BrowseRecordsTest, RootFileListPacketsIntoChunksPastOneChunk)
{
    TKsSocketPair pair = MakeSocketPair();
    // The extra 150 records force the list to open a second chunk, whatever the chunk size is.
    const TKsBackupFileStructs files = MakeFiles(TKsChunkList<TKsBackupFileStruct>::kPerChunk + 150);
    // The writer gets its own thread because a long reply may fill the socket's buffers, and
    // writing would then wait for a reader that has not started yet.
    std::thread writer([&] { TKsGatewayStack::WriteGetRootFileListPackets(*pair.Server, files); });
    TKsChunkList<TKsBackupFileStruct> chunks;
    TKsGatewayStack::ReadGetRootFileListResponse(*pair.Client, chunks);
    // Joined before the first ASSERT, since returning from the test with a joinable std::thread
    // would end the process. It also ensures that the series is fully written before the OK goes
    // out on the same Server connection.
    writer.join();
    ASSERT_EQ(chunks.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        ExpectSameFile(chunks[i], files[i]);
    }
    ExpectNothingBeforeOK(pair);
}

TEST(BrowseRecordsTest, RootFileListPacketsOfTheDefaultSize)
{
    TKsSocketPair pair = MakeSocketPair();
    // No packet size is passed, so this fixes the default at 100 records: 250 files make 100, 100
    // and 50.
    TKsGatewayStack::WriteGetRootFileListPackets(*pair.Server, MakeFiles(250));
    const int32_t expected[] = {100, 100, 50};
    for (size_t i = 0; i < 3; ++i) {
        const TPacketHeader header = ReadPacketHeader(*pair.Client, "LastPacket");
        EXPECT_EQ(header.Count, expected[i]);
        EXPECT_EQ(header.Last, i == 2);
    }
    ExpectNothingBeforeOK(pair);
}

TEST(BrowseRecordsTest, StorageCheckPackets)
{
    TKsSocketPair pair = MakeSocketPair();
    // Rounds as the server examines them: every round sends its packet, empty or not.
    const std::vector<TKsUnavailableStoredVersionStructs> rounds = {
        {}, {MakeMissing(1), MakeMissing(2)}, {}, {MakeMissing(3)}};
    // Only the final round is flagged as last. The first and third rounds are empty, so the reader
    // must go on past a packet with count 0 and stop only at the flag: four packets give three
    // records, VID 1 to 3.
    for (size_t i = 0; i < rounds.size(); ++i) {
        TKsAdminStack::WriteCheckBackupFilesAvaibilityPacket(*pair.Server, rounds[i], i + 1 == rounds.size());
    }
    TKsUnavailableStoredVersionStructs read = {MakeMissing(50)};
    TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(*pair.Client, read);
    ASSERT_EQ(read.size(), 3u);
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(+read[i].VID, static_cast<int64_t>(i) + 1);
        EXPECT_EQ(+read[i].FID, (static_cast<int64_t>(i) + 1) * 10);
        EXPECT_EQ(+read[i].StorageID, 0);
    }
    ExpectNothingBeforeOK(pair);

    TKsAdminStack::WriteCheckBackupFilesAvaibilityPacket(*pair.Server, {MakeMissing(4)}, true);
    // Only the second path is quoted, since only it has a space, and backslashes are sent as they
    // are. No StorageID key appears between the others.
    const std::string expected = "<Response>\nPacketCount:1\nIsLastPacket:1\nVID[0]:4\nFID[0]:40\nRID[0]:3\n"
                                 "RootPath[0]:C:\\Data\nRelativeFilePath[0]:\"docs\\a b.txt\"\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);

    // A backup without versions: one empty last packet.
    TKsAdminStack::WriteCheckBackupFilesAvaibilityPacket(*pair.Server, {}, true);
    const TPacketHeader header = ReadPacketHeader(*pair.Client, "IsLastPacket");
    EXPECT_EQ(header.Count, 0);
    EXPECT_TRUE(header.Last);
}

TEST(BrowseRecordsTest, ErrorInPlaceOfTheNextPacket)
{
    TKsSocketPair pair = MakeSocketPair();
    // A catalog failure during the series: the packets sent stand, the error reply follows
    // them, and the reader raises it with the connection still aligned.
    TKsAdminStack::WriteCheckBackupFilesAvaibilityPacket(*pair.Server, {MakeMissing(1)}, false);
    TKsStackBase::SendError(*pair.Server, 500, "Catalog failure");
    TKsUnavailableStoredVersionStructs read;
    try {
        TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(*pair.Client, read);
        // Reached only if the reader returns normally; FAIL then records the failure and leaves
        // the test.
        FAIL() << "no exception";
    } catch (const EKsProtocolError& e) {
        EXPECT_EQ(e.Code(), 500);
        EXPECT_STREQ(e.what(), "Catalog failure");
    }
    // The file list must behave the same way. Its packet is not flagged as last, so the reader
    // goes on to the next message and finds the error there. This series also starts on the
    // connection that the first error left behind.
    TKsGatewayStack::WriteGetRootFileListPacket(*pair.Server, MakeFiles(2), false);
    TKsStackBase::SendError(*pair.Server, 500, "Catalog failure");
    TKsBackupFileStructs files;
    EXPECT_THROW(TKsGatewayStack::ReadGetRootFileListResponse(*pair.Client, files), EKsProtocolError);
    // The OK can be the next message only if the reader took the error reply completely before
    // throwing.
    ExpectNothingBeforeOK(pair);
}
