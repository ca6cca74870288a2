/*
 * Exercises the reading and writing of the backup commands over a connected socket pair, with
 * requests going from the client end to the server end and responses coming back. A request is
 * read in two steps: ReadQueryLine takes the command line first, then the matching reader decodes
 * the property block behind it. Hand-written parts stand in for the writer where a test needs
 * absent, repeated or malformed keys. Short messages are written and read on one thread, while
 * long replies get a writer thread of their own. The last test compares two decoders of PutFile by
 * turning their results and failures into text.
 */
#include "ksBackupStack.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksCommandCodec.h"
#include "ksPlatforms.h"
#include "ksSocketPair.h"
#include "ksText.h"

namespace {

// The fields set here get distinct nonzero values, so one that is dropped, defaulted or swapped
// with another shows in a comparison. RunStart is not set and keeps its default.
TKsFileVersionItem SampleItem()
{
    TKsFileVersionItem item;
    item.RelativePath = "Docs\\My file.txt";
    item.FileHash = "0123456789ABCDEF0123456789ABCDEF";
    // The top bit is set, which makes this 2147483680, more than a signed 32-bit integer can hold.
    item.Attributes = 0x80000020u;
    // Five times 2^32 is 21474836480, whose low 32 bits are zero, so a size cut to 32 bits would
    // come back as 0.
    item.Size = int64_t{5} << 32;
    item.StoredSize = 1234;
    item.Modification = LocalSecondsToDateTime(1700000000);
    item.Creation = LocalSecondsToDateTime(1600000000);
    item.LastAccess = LocalSecondsToDateTime(1700000500);
    item.FileID = 11;
    item.VersionID = 22;
    // Octal, so the number compared and sent is 493.
    item.Rights = 0755;
    // Above 2147483647, so a signed 32-bit step on the way would turn it negative.
    item.UID = 4000000000u;
    item.GID = 100;
    item.StorageID = 33;
    return item;
}

} // namespace

// The platform of the client and that of the original together decide which metadata keys are
// sent. Each pair is checked twice: by the exact list of keys the encoder produces, and by the
// record the reader rebuilds from a real response.
TEST(BackupStackTest, FileVersionCarriesTheMetadataOfBothPlatforms)
{
    TKsSocketPair pair = MakeSocketPair();
    const std::vector<std::string> always = {"RelativePath", "FileHash", "StoredSize"};
    const std::vector<std::string> ids = {"FileID", "VersionID", "StorageID"};
    struct Case {
        uint8_t Client;
        uint8_t Original;
        std::vector<std::string> Metadata;
    };
    // A key is sent only when both platforms have the feature. With 1/1 the attributes and
    // creation date go out, with 2/2 the rights and owner ids do, and the mixed pair 1/2 is left
    // with the size and the two dates they share. The platform bytes 0 and 200 leave just the
    // size.
    const Case cases[] = {
        {1, 1, {"Attributes", "Size", "Modification", "Creation", "LastAccess"}},
        {1, 0, {"Size"}},
        {0, 1, {"Size"}},
        {2, 2, {"Size", "Modification", "LastAccess", "Rights", "UID", "GID"}},
        {1, 2, {"Size", "Modification", "LastAccess"}},
        {1, 200, {"Size"}},
    };
    const TKsFileVersionItem item = SampleItem();
    for (const Case& c : cases) {
        TKsMessage message;
        // The index -1 stands for a single record, whose keys have plain names. Records in a list
        // carry an index instead, as in VersionID[0].
        TKsBackupStack::EncodeFileVersionItem(item, message, -1, c.Client, c.Original);
        // The comparison covers order as well as presence: the three leading keys, then the
        // metadata of the case, then the ids.
        std::vector<std::string> expected = always;
        expected.insert(expected.end(), c.Metadata.begin(), c.Metadata.end());
        expected.insert(expected.end(), ids.begin(), ids.end());
        EXPECT_EQ(PartNames(message), expected) << int(c.Client) << "/" << int(c.Original);

        TKsBackupStack::WriteDownloadFileMetadatasResponse(*pair.Server, item, c.Client, c.Original);
        // A new record for each pair, so a key that was not sent shows the reader's default and
        // not a value left by the pair before.
        TKsFileVersionItem read;
        TKsBackupStack::ReadDownloadFileMetadatasResponse(*pair.Client, read);
        // The values are judged with this predicate, while the table above spells out the keys by
        // hand, so an error in the predicate itself would still show in the comparison of names.
        auto has = [&](uint8_t Feature) { return BothPlatformsHaveFeature(Feature, c.Client, c.Original); };
        EXPECT_EQ(read.RelativePath, item.RelativePath);
        EXPECT_EQ(read.FileHash, item.FileHash);
        EXPECT_EQ(read.StoredSize, item.StoredSize);
        EXPECT_EQ(read.Attributes, has(pfAttributes) ? item.Attributes : 0u);
        EXPECT_EQ(read.Size, has(pfSize) ? item.Size : 0);
        // Dates are compared for exact equality. They were made from whole seconds, and the trip
        // over the wire must give back the same floating-point value.
        EXPECT_EQ(read.Modification, has(pfModification) ? item.Modification : 0.0);
        EXPECT_EQ(read.Creation, has(pfCreation) ? item.Creation : 0.0);
        EXPECT_EQ(read.LastAccess, has(pfLastAccess) ? item.LastAccess : 0.0);
        EXPECT_EQ(read.Rights, has(pfRights) ? item.Rights : 0u);
        EXPECT_EQ(read.UID, has(pfUID) ? item.UID : 0u);
        EXPECT_EQ(read.GID, has(pfGID) ? item.GID : 0u);
        EXPECT_EQ(read.FileID, 11);
        EXPECT_EQ(read.VersionID, 22);
        EXPECT_EQ(read.StorageID, 33);
    }
}

// Covers what the metadata reader does with absent keys: most optional fields fall back to zero,
// the storage id falls back to the version id, and four keys must be there.
TEST(BackupStackTest, FileVersionDefaultsAndRequiredKeys)
{
    TKsSocketPair pair = MakeSocketPair();
    // The version id is 2^33, too large for 32 bits, and StorageID is left out on purpose.
    WriteQueryParts(*pair.Client, "SetProperties",
                    {{"RelativePath", "a"}, {"FileHash", "h"}, {"FileID", "1"}, {"VersionID", "8589934592"}});
    ReadQueryLine(*pair.Server);
    // The record starts out full, so the zeros found below prove that the reader overwrites fields
    // whose keys are absent.
    TKsFileVersionItem read = SampleItem();
    TKsBackupStack::ReadFileMetadataRequest(*pair.Server, 1, 1, read);
    // Without a StorageID the version's id is taken, so this is 8589934592 and not the 33 the
    // record held before.
    EXPECT_EQ(read.StorageID, int64_t{8589934592});
    EXPECT_EQ(read.Modification, 0.0);
    EXPECT_EQ(read.StoredSize, 0);
    EXPECT_EQ(read.Attributes, 0u);

    // Each round leaves out one of the four required keys. All rounds share one connection, so a
    // refused request must still be read to its end, or its remaining lines would be taken for the
    // next query line.
    for (const char* missing : {"RelativePath", "FileHash", "FileID", "VersionID"}) {
        std::vector<TKsMessagePart> parts;
        for (const char* key : {"RelativePath", "FileHash", "FileID", "VersionID"}) {
            if (std::string(key) != missing) {
                // The value "1" is valid for the text keys and the numeric ones alike, so the
                // absent key is the only thing that can fail.
                parts.push_back({key, "1"});
            }
        }
        WriteQueryParts(*pair.Client, "UpdateFileMetadatas", parts);
        ReadQueryLine(*pair.Server);
        try {
            TKsBackupStack::ReadFileMetadataRequest(*pair.Server, 1, 1, read);
            FAIL() << missing;
        } catch (const EKsPropertyNotExists& e) {
            // The whole message is compared, so its wording and the name of the key are both fixed
            // by this test.
            EXPECT_EQ(std::string(e.what()), Format("The requested property (\"%s\") does not exists.", missing));
        }
    }

    const TKsFileVersionItem item = SampleItem();
    // The same reader serves a block sent under another command name, because the name has already
    // been taken by ReadQueryLine. Platforms 2/2 are used so that the UID is among the keys sent.
    TKsBackupStack::WriteFileMetadataRequest(*pair.Client, 5, 2, 2, item);
    const TKsStatus status = ReadQueryLine(*pair.Server);
    EXPECT_EQ(status.Text, "SetProperties");
    EXPECT_EQ(status.SessionID, 5);
    TKsBackupStack::ReadFileMetadataRequest(*pair.Server, 2, 2, read);
    EXPECT_EQ(read.UID, 4000000000u);
    EXPECT_EQ(read.RelativePath, item.RelativePath);
}

// Follows the opening of a transaction in both directions: each kind survives the trip, bad
// session types and absent keys are refused, and the greetings arrive as counted bytes after the
// response block.
TEST(BackupStackTest, StartTransactionKindsAndGreetings)
{
    TKsSocketPair pair = MakeSocketPair();
    const TKsTransactionKind kinds[] = {tkBackup, tkRestore, tkReinitialise, tkDelete};
    for (const TKsTransactionKind kind : kinds) {
        // The backup id is 34359738368, beyond 32 bits; the options are 3 and the client platform
        // is 2.
        TKsTransactionRequest sent{int64_t{1} << 35, kind, 3, 2};
        TKsBackupStack::WriteStartTransactionRequest(*pair.Client, 77, sent);
        EXPECT_EQ(ReadQueryLine(*pair.Server).Text, "StartTransaction");
        TKsTransactionRequest read;
        TKsBackupStack::ReadStartTransactionRequest(*pair.Server, read);
        EXPECT_EQ(read.BackupID, sent.BackupID);
        EXPECT_EQ(read.Kind, kind);
        EXPECT_EQ(read.Options, 3);
        EXPECT_EQ(read.ClientPlatform, 2);
    }
    struct Case {
        std::vector<TKsMessagePart> Parts;
        bool Fails;
    };
    // The first case has no options key and must read as 0, with session type 2 giving tkRestore.
    // The next two use session types just outside the accepted kinds, and the last lacks
    // ClientPlatform.
    const Case cases[] = {
        {{{"BackupID", "1"}, {"ClientPlatform", "1"}, {"SessionType", "2"}}, false},
        {{{"BackupID", "1"}, {"ClientPlatform", "1"}, {"SessionType", "0"}}, true},
        {{{"BackupID", "1"}, {"ClientPlatform", "1"}, {"SessionType", "5"}}, true},
        {{{"BackupID", "1"}, {"SessionType", "1"}}, true},
    };
    for (const Case& c : cases) {
        WriteQueryParts(*pair.Client, "StartTransaction", c.Parts);
        ReadQueryLine(*pair.Server);
        TKsTransactionRequest read;
        if (c.Fails) {
            // The kind of exception differs between a bad value and an absent key, so the loop
            // accepts any. The request with type 9 further down checks the exact class for an
            // unknown session type.
            EXPECT_ANY_THROW(TKsBackupStack::ReadStartTransactionRequest(*pair.Server, read));
        } else {
            TKsBackupStack::ReadStartTransactionRequest(*pair.Server, read);
            EXPECT_EQ(read.Kind, tkRestore);
            EXPECT_EQ(read.Options, 0);
        }
    }
    WriteQueryParts(*pair.Client, "StartTransaction",
                    {{"BackupID", "1"}, {"ClientPlatform", "1"}, {"SessionType", "9"}});
    ReadQueryLine(*pair.Server);
    TKsTransactionRequest read;
    EXPECT_THROW(TKsBackupStack::ReadStartTransactionRequest(*pair.Server, read), EKsPropertyBadType);

    TKsBackupStack::WriteStartTransactionResponse(*pair.Server, true, 1, "Welcome\r\nto the server");
    // The length counts the greeting's bytes, line break included: 7 for "Welcome", 2 for the
    // break and 13 for the rest make 22. The text follows the end of the block as it is, with no
    // quoting and no terminator.
    const std::string expected = "<Response>\nBackupCleared:1\nOriginalPlatform:1\nGreetingsStreamLength:22\n\r\n\r\n"
                                 "Welcome\r\nto the server";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);

    // The first greeting contains an empty line, which looks like the end of a property block, and
    // the second has no bytes at all. Both work only if the reader goes by the announced length.
    for (const std::string greetings : {"Welcome\r\n\r\nto the server", ""}) {
        TKsBackupStack::WriteStartTransactionResponse(*pair.Server, false, 2, greetings);
        // This notification is queued directly behind the greeting. Reading it at the end of the
        // round shows that the reader took neither too few bytes nor too many.
        TKsStackBase::SendOK(*pair.Server);
        // The starting values differ from the expected ones, so a reader that leaves an output
        // untouched is caught, also when the greeting is empty.
        bool cleared = true;
        uint8_t platform = 0;
        std::string text = "stale";
        TKsBackupStack::ReadStartTransactionResponse(*pair.Client, cleared, platform, text);
        EXPECT_FALSE(cleared);
        EXPECT_EQ(platform, 2);
        EXPECT_EQ(text, greetings);
        TKsStackBase::ReadNotificationExpecting(*pair.Client, {100});
    }
}

// A PutFile request joins a file record, the algorithm settings, a root id and a resume flag. The
// test sends all of them, then only the required keys, then a module flag without its name.
TEST(BackupStackTest, PutFileRequests)
{
    TKsSocketPair pair = MakeSocketPair();
    // The settings are listed as encrypt flag, compress flag, encrypt name, compress name.
    TKsPutFileInfos sent{SampleItem(), {true, true, "Rijndael", "ZLib"}};
    TKsBackupStack::WritePutFileRequest(*pair.Client, 3, 1, 1, sent, int64_t{1} << 40, true);
    EXPECT_EQ(ReadQueryLine(*pair.Server).Text, "PutFile");
    TKsPutFileInfos read;
    int64_t rootID = 0;
    bool tryResume = false;
    TKsBackupStack::ReadPutFileRequest(*pair.Server, 1, 1, read, rootID, tryResume);
    EXPECT_EQ(read.Item.RelativePath, sent.Item.RelativePath);
    EXPECT_EQ(read.Item.Attributes, sent.Item.Attributes);
    EXPECT_EQ(read.Item.Size, sent.Item.Size);
    EXPECT_EQ(read.Algo.CustomEncryptAlgoName, "Rijndael");
    EXPECT_EQ(read.Algo.CustomCompressAlgoName, "ZLib");
    EXPECT_EQ(rootID, int64_t{1} << 40);
    EXPECT_TRUE(tryResume);

    const std::vector<TKsMessagePart> item = {
        {"RelativePath", "a"}, {"FileHash", "h"}, {"FileID", "1"}, {"VersionID", "2"}};
    WriteQueryParts(*pair.Client, "PutFile", item);
    ReadQueryLine(*pair.Server);
    // The outputs still hold the values of the full request, so these checks show that the reader
    // resets them: the root id to -1, the resume flag to false and the module name to empty text.
    TKsBackupStack::ReadPutFileRequest(*pair.Server, 1, 1, read, rootID, tryResume);
    EXPECT_EQ(rootID, -1);
    EXPECT_FALSE(tryResume);
    EXPECT_FALSE(read.Algo.UseCustomCompressAlgo);
    EXPECT_EQ(read.Algo.CustomCompressAlgoName, "");

    std::vector<TKsMessagePart> noName = item;
    // Once a module flag is set, its own name becomes required. The name of the encryption module
    // does not make up for the absent compression name.
    noName.push_back({"UseCustomCompressAlgo", "1"});
    noName.push_back({"CustomEncryptAlgoName", "ignored"});
    WriteQueryParts(*pair.Client, "PutFile", noName);
    ReadQueryLine(*pair.Server);
    EXPECT_THROW(TKsBackupStack::ReadPutFileRequest(*pair.Server, 1, 1, read, rootID, tryResume), EKsPropertyNotExists);
}

// In a delete request a path may be absent but a file id may not. A file without a path gets a
// text that names its id, so it can still be identified.
TEST(BackupStackTest, DeleteFileNamesUnresolvedReferences)
{
    TKsSocketPair pair = MakeSocketPair();
    // Count announces three files, and the last one has an id but no FilePath[2].
    WriteQueryParts(*pair.Client, "DeleteFile",
                    {{"Count", "3"},
                     {"FileID[0]", "1"},
                     {"FilePath[0]", "a b"},
                     {"FileID[1]", "2"},
                     {"FilePath[1]", "c"},
                     {"FileID[2]", "42"}});
    ReadQueryLine(*pair.Server);
    TKsFileToDeleteArray files;
    TKsBackupStack::ReadDeleteFileRequest(*pair.Server, files);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].FilePath, "a b");
    EXPECT_EQ(files[1].FileID, 2);
    EXPECT_EQ(files[2].FilePath, "Unresolved file reference. FileID: 42");

    // The array still holds the three files of the first request. Ending with exactly two shows
    // that the reader replaces the content and does not append to it.
    const TKsFileToDeleteArray sent = {{7, "x\\y z"}, {int64_t{1} << 50, "w"}};
    TKsBackupStack::WriteDeleteFileRequest(*pair.Client, 4, sent);
    ReadQueryLine(*pair.Server);
    TKsBackupStack::ReadDeleteFileRequest(*pair.Server, files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].FilePath, "x\\y z");
    EXPECT_EQ(files[1].FileID, int64_t{1} << 50);

    // Count promises two files while only FileID[0] is there, so the lookup of FileID[1] has to
    // fail and not yield a shorter list.
    WriteQueryParts(*pair.Client, "DeleteFile", {{"Count", "2"}, {"FileID[0]", "1"}});
    ReadQueryLine(*pair.Server);
    EXPECT_THROW(TKsBackupStack::ReadDeleteFileRequest(*pair.Server, files), EKsPropertyNotExists);
}

// Runs the short requests through one common loop: write, check the command name, decode, and
// confirm that the stream is still aligned. A second loop sends four of the commands with no
// properties and expects the absent key to be reported.
TEST(BackupStackTest, SmallRequestsRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsConnection& c = *pair.Client;
    TKsConnection& s = *pair.Server;
    // The readers have different signatures, so each case wraps its write and its check in a
    // closure. The closures refer to the connections and the id by reference and run later in the
    // loop, so those must outlive the table.
    struct Case {
        std::string Command;
        std::function<void()> Write;
        std::function<void()> ReadAndCheck;
    };
    // The id is 25769803776, which does not fit in 32 bits.
    const int64_t big = int64_t{3} << 33;
    const Case cases[] = {
        {"SetCurrentRoot", [&] { TKsBackupStack::WriteSetCurrentRootRequest(c, 1, big); },
         [&] {
             int64_t id = 0;
             TKsBackupStack::ReadSetCurrentRootRequest(s, id);
             EXPECT_EQ(id, big);
         }},
        {"DownloadFileMetadatas", [&] { TKsBackupStack::WriteDownloadFileMetadatasRequest(c, 1, big); },
         [&] {
             int64_t id = 0;
             TKsBackupStack::ReadDownloadFileMetadatasRequest(s, id);
             EXPECT_EQ(id, big);
         }},
        {"GetFile", [&] { TKsBackupStack::WriteGetFileRequest(c, 1, big, 4096); },
         [&] {
             int64_t id = 0;
             int64_t offset = 0;
             TKsBackupStack::ReadGetFileRequest(s, id, offset);
             EXPECT_EQ(id, big);
             EXPECT_EQ(offset, 4096);
         }},
        {"GetAlgoList", [&] { TKsBackupStack::WriteGetAlgoListRequest(c, 1, 1, big); },
         [&] {
             int32_t algoClass = 0;
             int64_t id = 0;
             TKsBackupStack::ReadGetAlgoListRequest(s, algoClass, id);
             EXPECT_EQ(algoClass, 1);
             EXPECT_EQ(id, big);
         }},
        {"RollbackTransaction", [&] { TKsBackupStack::WriteRollbackTransactionRequest(c, 1, true); },
         [&] {
             bool partial = false;
             TKsBackupStack::ReadRollbackTransactionRequest(s, partial);
             EXPECT_TRUE(partial);
         }},
        {"CheckTransactionContext", [&] { TKsBackupStack::WriteCheckTransactionContextRequest(c, 1, -7); },
         [&] {
             // The options are signed: the -7 that was sent must not come back as a large positive
             // number.
             int32_t options = 0;
             TKsBackupStack::ReadCheckTransactionContextRequest(s, options);
             EXPECT_EQ(options, -7);
         }},
        {"CommitTransaction", [&] { WriteQueryParts(c, "CommitTransaction", {}); },
         [&] { TKsBackupStack::ReadCommitTransactionRequest(s); }},
        {"TerminateTransaction", [&] { WriteQueryParts(c, "TerminateTransaction", {}); },
         [&] { TKsBackupStack::ReadTerminateTransactionRequest(s); }},
        {"InitBackup", [&] { WriteQueryParts(c, "InitBackup", {}); },
         [&] { TKsBackupStack::ReadInitBackupRequest(s); }},
    };
    for (const Case& test : cases) {
        test.Write();
        // The notification waits behind the request. Reading it after the decoder proves that the
        // whole block was consumed and nothing more, which is the main check for the commands
        // without properties.
        TKsStackBase::SendOK(c);
        EXPECT_EQ(ReadQueryLine(s).Text, test.Command);
        test.ReadAndCheck();
        TKsStackBase::ReadNotificationExpecting(s, {100});
    }
    for (const char* command : {"SetCurrentRoot", "GetFile", "RollbackTransaction", "CheckTransactionContext"}) {
        WriteQueryParts(c, command, {});
        ReadQueryLine(s);
        int64_t id = 0;
        int64_t offset = 0;
        bool flag = false;
        int32_t options = 0;
        // Copied to a string so that the comparisons below look at the text and not at the
        // pointers.
        const std::string name = command;
        if (name == "SetCurrentRoot") {
            EXPECT_THROW(TKsBackupStack::ReadSetCurrentRootRequest(s, id), EKsPropertyNotExists);
        } else if (name == "GetFile") {
            EXPECT_THROW(TKsBackupStack::ReadGetFileRequest(s, id, offset), EKsPropertyNotExists);
        } else if (name == "RollbackTransaction") {
            EXPECT_THROW(TKsBackupStack::ReadRollbackTransactionRequest(s, flag), EKsPropertyNotExists);
        } else {
            EXPECT_THROW(TKsBackupStack::ReadCheckTransactionContextRequest(s, options), EKsPropertyNotExists);
        }
    }
}

// Checks the bytes of an algorithm list and then its decoding, for a filled list and an empty one.
TEST(BackupStackTest, AlgoListReply)
{
    TKsSocketPair pair = MakeSocketPair();
    const TKsAlgoInfosArray sent = {{"ZLib"}, {"Rijndael 256"}};
    TKsBackupStack::WriteGetAlgoListResponse(*pair.Server, sent);
    // A name that contains a blank is quoted on the wire and a plain one is not. The reader has to
    // remove the quotes again, as the loop below checks.
    const std::string expected = "<Response>\nCount:2\nAlgo[0]:ZLib\nAlgo[1]:\"Rijndael 256\"\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
    for (const TKsAlgoInfosArray& list : {sent, TKsAlgoInfosArray{}}) {
        TKsBackupStack::WriteGetAlgoListResponse(*pair.Server, list);
        // The leftover entry must be gone after reading, even when the list received is empty.
        TKsAlgoInfosArray read = {{"stale"}};
        TKsBackupStack::ReadGetAlgoListResponse(*pair.Client, read);
        ASSERT_EQ(read.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(read[i].Name, list[i].Name);
        }
    }
}

// The date and the GetPV flag are always sent here or the request fails for want of the date,
// while the three path restriction keys may be absent and then take defaults.
TEST(BackupStackTest, RootVersionsRequestDefaults)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsVersionsListParams sent;
    sent.Date = LocalSecondsToDateTime(1700000000);
    sent.GetPV = true;
    sent.RestrictPathMode = 2;
    sent.RestrictPathValue = "/home/a b";
    sent.RestrictPathDelim = "/";
    TKsBackupStack::WriteGetRootVersionsRequest(*pair.Client, 6, sent);
    ReadQueryLine(*pair.Server);
    TKsVersionsListParams read;
    TKsBackupStack::ReadGetRootVersionsRequest(*pair.Server, read);
    EXPECT_EQ(read.Date, sent.Date);
    EXPECT_TRUE(read.GetPV);
    EXPECT_EQ(read.RestrictPathMode, 2);
    EXPECT_EQ(read.RestrictPathValue, "/home/a b");
    EXPECT_EQ(read.RestrictPathDelim, "/");

    // The record still holds the values of the first request, so the mode 0, the empty path and
    // the backslash delimiter come from the reader's defaults.
    WriteQueryParts(*pair.Client, "GetRootVersions", {{"GetPV", "0"}, {"Date", "1700000000"}});
    ReadQueryLine(*pair.Server);
    TKsBackupStack::ReadGetRootVersionsRequest(*pair.Server, read);
    EXPECT_EQ(read.RestrictPathMode, 0);
    EXPECT_EQ(read.RestrictPathValue, "");
    EXPECT_EQ(read.RestrictPathDelim, "\\");

    WriteQueryParts(*pair.Client, "GetRootVersions", {{"GetPV", "0"}});
    ReadQueryLine(*pair.Server);
    EXPECT_THROW(TKsBackupStack::ReadGetRootVersionsRequest(*pair.Server, read), EKsPropertyNotExists);
}

// A long list of versions is split into packets of at most 700, each with its own count and a flag
// on the last. The response is read once packet by packet to see the split, and once through the
// real reader to see the list put together again.
TEST(BackupStackTest, RootVersionsTravelInPacketsOf700)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        size_t Items;
        std::vector<int32_t> PacketCounts;
    };
    // An empty list still takes one packet, with count 0, so that the reader gets its last-packet
    // flag. An exact multiple such as 1400 gives two full packets and no empty one after them, and
    // 701 gives 700 and 1.
    const Case cases[] = {{0, {0}}, {1400, {700, 700}}, {701, {700, 1}}, {5, {5}}};
    for (const Case& c : cases) {
        TKsFileVersionItems items(c.Items, SampleItem());
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].VersionID = static_cast<int64_t>(i);
            // The storage id is kept 1000 above the version id, so the fallback from one to the
            // other could not go unnoticed.
            items[i].StorageID = static_cast<int64_t>(i) + 1000;
        }
        // The response is written on its own thread because it can be larger than the socket's
        // buffers. On a single thread the write would then wait for a read that never starts.
        std::thread writer([&] { TKsBackupStack::WriteGetRootVersionsResponse(*pair.Server, 1, 2, items); });
        for (size_t p = 0; p < c.PacketCounts.size(); ++p) {
            const TKsMessage packet = ReadResponseMessage(*pair.Client);
            EXPECT_EQ(TKsStackBase::GetIntegerProperty(packet, "PacketFileCount", -1, true), c.PacketCounts[p]);
            EXPECT_EQ(TKsStackBase::GetBoolProperty(packet, "LastPacket", false, true), p + 1 == c.PacketCounts.size());
            if (c.PacketCounts[p] > 0) {
                // Indexes start again at 0 in every packet, so VersionID[0] of the second packet
                // is item 700 of the whole list.
                EXPECT_EQ(TKsStackBase::GetInt64Property(packet, "VersionID[0]", -1, true),
                          static_cast<int64_t>(p * 700));
            }
        }
        writer.join();

        std::thread again([&] { TKsBackupStack::WriteGetRootVersionsResponse(*pair.Server, 1, 2, items); });
        TKsFileVersionItems read;
        TKsBackupStack::ReadGetRootVersionsResponse(*pair.Client, read);
        again.join();
        ASSERT_EQ(read.size(), items.size());
        for (size_t i = 0; i < read.size(); ++i) {
            // The loop uses ASSERT to stop at the first wrong item, which also shows where the
            // order broke.
            ASSERT_EQ(read[i].VersionID, static_cast<int64_t>(i));
            ASSERT_EQ(read[i].StorageID, static_cast<int64_t>(i) + 1000);
            ASSERT_EQ(read[i].Creation, 0.0); // Unix originals keep no creation date
            ASSERT_EQ(read[i].Modification, items[i].Modification);
        }
    }
    // A packet that lacks PacketFileCount is refused, although its flag says that it is the last
    // one.
    TKsMessage header;
    TKsStackBase::AddBoolProperty(header, "LastPacket", true);
    TKsStackBase::WriteResponse(*pair.Server, header);
    TKsFileVersionItems read;
    EXPECT_THROW(TKsBackupStack::ReadGetRootVersionsResponse(*pair.Client, read), EKsPropertyNotExists);
}

namespace {

// What reading one PutFile request gave: every field, or the class and text of the failure.
std::string DescribePutFile(const TKsPutFileInfos& Infos, int64_t RootID, bool TryResume)
{
    const TKsFileVersionItem& i = Infos.Item;
    // Texts stand in brackets so that blanks at their ends stay visible, and dates have nine
    // decimals so that small differences still change the text. Two records can then be compared
    // as one string, which also prints in full on a mismatch.
    return Format("path=[%s] hash=[%s] attr=%u size=%d stored=%d mod=%.9f cre=%.9f acc=%.9f file=%d version=%d "
                  "rights=%u uid=%u gid=%u storage=%d run=%.9f | compress=%d [%s] encrypt=%d [%s] | root=%d resume=%d",
                  i.RelativePath, i.FileHash, i.Attributes, i.Size, i.StoredSize, i.Modification, i.Creation,
                  i.LastAccess, i.FileID, i.VersionID, i.Rights, i.UID, i.GID, i.StorageID, i.RunStart,
                  Infos.Algo.UseCustomCompressAlgo ? 1 : 0, Infos.Algo.CustomCompressAlgoName,
                  Infos.Algo.UseCustomEncryptAlgo ? 1 : 0, Infos.Algo.CustomEncryptAlgoName, RootID, TryResume ? 1 : 0);
}

// Runs a read and returns its description, or the failure as text. The prefix keeps the class of
// the exception in the result, so two decoders that fail with the same message but different
// classes do not compare equal. The general handler stands last because handlers are tried in
// order.
template <typename TRead>
std::string Outcome(TRead&& Read)
{
    try {
        return Read();
    } catch (const EKsPropertyNotExists& E) {
        return std::string("missing: ") + E.what();
    } catch (const EKsPropertyBadType& E) {
        return std::string("bad type: ") + E.what();
    } catch (const std::exception& E) {
        return std::string("other: ") + E.what();
    }
}

// A PutFile request's property block decoded through a property lookup, key by key, as the
// server decoded it before it read the parts straight.
std::string DecodePutFileByLookup(const TKsMessage& Message)
{
    TKsPutFileInfos infos;
    const TKsPropertyLookup lookup(Message);
    // Decoding stops at the first key that fails. With several bad keys in one request, the order
    // of these steps therefore decides which failure is reported: the file record, the root id,
    // the algorithm settings, then the resume flag.
    DecodeRecord(TKsBackupStack::FileVersionItemFields(), lookup, -1, infos.Item);
    // The default of -1 matches what ReadPutFileRequest gives for a request without a root id.
    static const TKsSingleKeyFields<int64_t> root = {KsSingleKeyField<int64_t>("RootID", wtInt64).Optional(-1)};
    static const TKsSingleKeyFields<bool> resume = {KsSingleKeyField<bool>("TryResume", wtBoolean).Optional(0)};
    TKsSingleKey<int64_t> rootID;
    DecodeRecord(root, lookup, -1, rootID);
    TKsBlockStack::DecodeAlgoSettings(lookup, false, infos.Algo);
    TKsSingleKey<bool> tryResume;
    DecodeRecord(resume, lookup, -1, tryResume);
    return DescribePutFile(infos, rootID.Value, tryResume.Value);
}

} // namespace

// PutFile's request is decoded straight from its parts; the same bytes decode to the same
// record, defaults and failures as through the property lookup, whatever the order, case,
// repetition, quoting or number of its lines.
TEST(BackupStackTest, PutFileRequestDecodesStraightAsThroughTheLookup)
{
    // The record is encoded from the full field table and not through EncodeFileVersionItem, which
    // would leave out the keys that a pair of platforms does not share.
    TKsMessage encoded;
    TKsPutFileInfos sample{SampleItem(), {true, true, "Rijndael", "ZLib"}};
    EncodeRecord(TKsBackupStack::FileVersionItemFields(), sample.Item, encoded, -1);
    TKsStackBase::AddInt64Property(encoded, "RootID", int64_t{1} << 40);
    TKsBackupStack::EncodeAlgoSettings(sample.Algo, encoded);
    TKsStackBase::AddBoolProperty(encoded, "TryResume", true);
    std::vector<TKsMessagePart> full(encoded.Parts.begin(), encoded.Parts.end());
    // The encoder quoted the path for the wire; the lines are written as they are given here.
    for (TKsMessagePart& part : full) {
        if (part.Name == "RelativePath") {
            part.Value = sample.Item.RelativePath;
        }
    }

    const std::vector<TKsMessagePart> minimal = {
        {"RelativePath", "a"}, {"FileHash", "h"}, {"FileID", "1"}, {"VersionID", "2"}};
    // Both helpers take the base list by value, so each case gets its own changed copy and the
    // shared lists stay as they are. Added parts go to the end, which makes a key that is already
    // present a repeated one.
    auto with = [&](std::vector<TKsMessagePart> Parts, const std::vector<TKsMessagePart>& More) {
        Parts.insert(Parts.end(), More.begin(), More.end());
        return Parts;
    };
    auto without = [&](std::vector<TKsMessagePart> Parts, const std::string& Name) {
        std::erase_if(Parts, [&](const TKsMessagePart& Part) { return Part.Name == Name; });
        return Parts;
    };
    // Forty unknown keys follow the real ones, to go past the number of parts that the lookup
    // indexes.
    std::vector<TKsMessagePart> many = full;
    for (int i = 0; i < 40; ++i) {
        many.push_back({Format("Extra%d", i), IntToStr(i)});
    }
    std::vector<TKsMessagePart> reversed(full.rbegin(), full.rend());

    // No expected result is listed, since the cases only require both decoders to agree. Repeated
    // keys, for example, pass whichever value wins, as long as it is the same one. The value
    // 4294967297 is 2^32 + 1, so it cannot fit in a 32-bit field, and the quoted path has doubled
    // quotes inside it.
    const std::vector<std::pair<const char*, std::vector<TKsMessagePart>>> cases = {
        {"every key", full},
        {"keys in reverse order", reversed},
        {"more parts than a lookup indexes", many},
        {"required keys only", minimal},
        {"names in other cases", {{"relativepath", "a"}, {"FILEHASH", "h"}, {"fileId", "1"}, {"VersionId", "2"}}},
        {"a key sent twice", with(minimal, {{"FileID", "7"}, {"ROOTID", "5"}, {"RootID", "6"}})},
        {"quoted texts", with(minimal, {{"RelativePath", "\"a \"\"b\"\" c\""}, {"FileHash", "\" h \""}})},
        {"no storage id: the version's", with(minimal, {{"VersionID", "9"}})},
        {"cardinals and bytes cut, negatives", with(minimal, {{"Attributes", "4294967297"}, {"UID", "-1"},
                                                              {"Size", "-5"}, {"Modification", "0"}})},
        {"unknown keys and empty values", with(minimal, {{"Unknown", "x"}, {"StoredSize", ""}})},
        {"missing hash", without(minimal, "FileHash")},
        {"missing version", without(full, "VersionID")},
        {"size not a number", with(minimal, {{"Size", "12x"}})},
        {"flag not a number", with(minimal, {{"UseCustomEncryptAlgo", "yes"}})},
        {"module flag without its name", with(minimal, {{"UseCustomEncryptAlgo", "1"}})},
        {"module names without their flags", with(minimal, {{"CustomCompressAlgoName", "ZLib"}})},
        {"flags with their names", with(minimal, {{"UseCustomCompressAlgo", "1"}, {"CustomCompressAlgoName", "z"},
                                                  {"UseCustomEncryptAlgo", "0"}, {"CustomEncryptAlgoName", "e"}})},
    };
    TKsSocketPair pair = MakeSocketPair();
    for (const auto& [name, parts] : cases) {
        WriteQueryParts(*pair.Client, "PutFile", parts);
        ReadQueryLine(*pair.Server);
        const std::string straight = Outcome([&] {
            // The outputs are created inside the closure, so no case inherits values from the one
            // before.
            TKsPutFileInfos infos;
            int64_t rootID = 0;
            bool tryResume = false;
            TKsBackupStack::ReadPutFileRequest(*pair.Server, 2, 2, infos, rootID, tryResume);
            return DescribePutFile(infos, rootID, tryResume);
        });
        // Reading consumed the first copy, so the same parts are sent again for the second
        // decoder.
        WriteQueryParts(*pair.Client, "PutFile", parts);
        ReadQueryLine(*pair.Server);
        // The block is read outside Outcome, so a failure of the transport is not mistaken for a
        // decoding result.
        const TKsMessage message = ReadRequestMessage(*pair.Server);
        const std::string looked = Outcome([&] { return DecodePutFileByLookup(message); });
        EXPECT_EQ(straight, looked) << name;
    }
    // The cases decode as they should, not merely alike.
    WriteQueryParts(*pair.Client, "PutFile", full);
    ReadQueryLine(*pair.Server);
    TKsPutFileInfos infos;
    int64_t rootID = 0;
    bool tryResume = false;
    TKsBackupStack::ReadPutFileRequest(*pair.Server, 2, 2, infos, rootID, tryResume);
    // The reader is told 2/2, a pair for which the encoder leaves out Attributes and Creation, yet
    // both must match the sample. Decoding goes by the keys that are present and does not filter
    // by platform.
    EXPECT_EQ(DescribePutFile(infos, rootID, tryResume), DescribePutFile(sample, int64_t{1} << 40, true));
}
