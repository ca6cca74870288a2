/*
 * Tests the text form in which a backup moves between catalogs, from single values up to whole
 * exports and imports. A text is made of sections named by a kind K and an old identifier O,
 * followed by key=value lines. An import runs in two steps that share a TKsIDMap: the metadata
 * step creates the backup and records old root to new root, and the content step uses that map to
 * attach files, versions and runs. The fixture builds one rich source backup, and the tests export
 * it or feed handwritten texts to the import. The last tests cover run dates across clocks and the
 * trace lines.
 */
#include "ksBackupsExporter.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksDbFileVersions.h"
#include "ksLogger.h"
#include "ksRecordingTraceSink.h"
#include "ksScopedEnvironment.h"
#include "ksServerDbFixture.h"
#include "ksTrace.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Works on a serializer filled by an export; the text it gives can go straight into a TTextInput.
std::string TextOf(TKsBackupSerializer& Serializer)
{
    TKsMemoryStream stream;
    Serializer.SaveToStream(stream);
    return stream.AsString();
}

// A serializer over a text, as the import command receives it.
struct TTextInput {
    explicit TTextInput(const std::string& Text)
        : Stream(std::vector<uint8_t>(Text.begin(), Text.end())), Serializer(Stream)
    {
    }
    // Declared before Serializer, which is constructed from it: members are initialised in
    // declaration order, so swapping the two would hand over a stream not yet constructed.
    TKsMemoryStream Stream;
    TKsBackupSerializer Serializer;
};

TEST(BackupSerializer, SectionNamesParseAndKindsWalkAlone)
{
    uint8_t kind = 0;
    int64_t old = 0;
    // Spaces after the semicolon, the order of the two parts and the case of the keys do not
    // matter, as this name and the next one show.
    EXPECT_TRUE(TKsBackupSerializer::ParseSectionName("K=7; O=5000000000", kind, old));
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(old, 5000000000LL);
    EXPECT_TRUE(TKsBackupSerializer::ParseSectionName("O=-3;k=263", kind, old));
    EXPECT_EQ(kind, 7); // the low byte of 263
    EXPECT_EQ(old, -3);
    // In turn: no old identifier, no kind, a kind that is not a number, an empty old identifier,
    // and nothing at all.
    for (const char* bad : {"K=1", "O=1", "K=x; O=1", "K=1; O=", ""}) {
        EXPECT_FALSE(TKsBackupSerializer::ParseSectionName(bad, kind, old)) << bad;
    }

    // The kind 10 section stands first because its name also begins with "K=1": a walk of kind 1
    // that compared only the start of the name would pick it up.
    TTextInput input("[K=10; O=4]\r\nID=4\r\n\r\n[K=1; O=9]\r\nID=9\r\n\r\n[K=1; O=12]\r\nID=12\r\n\r\n"
                     "[K=2; O=1]\r\nID=1\r\n");
    std::vector<int64_t> walked;
    // FirstSection opens a section and NextSection moves on within the same kind, so values are
    // read between the two calls. CloseSection ends the walk before another kind is tried.
    if (input.Serializer.FirstSection(1, old)) {
        do {
            walked.push_back(input.Serializer.ReadInt64("ID"));
            EXPECT_EQ(input.Serializer.ReadInt64("ID"), old);
        } while (input.Serializer.NextSection(old));
    }
    input.Serializer.CloseSection();
    EXPECT_EQ(walked, (std::vector<int64_t>{12, 9})); // by name: "12" before "9"
    EXPECT_FALSE(input.Serializer.FirstSection(3, old));
    EXPECT_TRUE(input.Serializer.FirstSection(10, old));
    EXPECT_EQ(old, 4);
    EXPECT_FALSE(input.Serializer.NextSection(old));
    input.Serializer.CloseSection();
    EXPECT_FALSE(input.Serializer.NextSection(old)); // no walk under way
}

// Writes one section with a value of each type, then reads it back from the text alone. The old
// identifier and D need more than 32 bits, and S holds the separators "=" and ";" and a byte above
// 127.
TEST(BackupSerializer, TypedValuesRoundTrip)
{
    TKsBackupSerializer out;
    ASSERT_TRUE(out.BeginExportSection(7, 5000000001LL));
    EXPECT_FALSE(out.BeginExportSection(7, 1)); // one open at a time
    out.WriteExportInt64("D", -5000000000LL);
    out.WriteExportInteger("I", -7);
    out.WriteExportBool("B", true);
    const TDateTime date = EncodeDateTime({2024, 2, 29, 23, 59, 58, 600});
    out.WriteExportDate("T", date);
    out.WriteExportString("S", "x=y; \xE9");
    out.EndExportSection();
    const std::string text = TextOf(out);
    // True is written as -1, and the lines follow the order of the write calls.
    EXPECT_NE(text.find("[K=7; O=5000000001]\r\nD=-5000000000\r\nI=-7\r\nB=-1\r\n"), std::string::npos);

    TTextInput in(text);
    int64_t old = 0;
    ASSERT_TRUE(in.Serializer.FirstSection(7, old));
    EXPECT_EQ(old, 5000000001LL);
    EXPECT_EQ(in.Serializer.ReadInt64("D"), -5000000000LL);
    // Reading a wide value as a 32-bit integer keeps its low 32 bits: -5000000000 becomes
    // -705032704.
    EXPECT_EQ(in.Serializer.ReadExportInt64AsInteger("D"), static_cast<int32_t>(-5000000000LL));
    EXPECT_EQ(in.Serializer.ReadExportInteger("I"), -7);
    EXPECT_TRUE(in.Serializer.ReadExportBool("B"));
    // Compared in whole seconds, so the 600 milliseconds given above are not required to survive
    // the trip.
    EXPECT_EQ(DateTimeToLocalSeconds(in.Serializer.ReadDate("T")), DateTimeToLocalSeconds(date));
    EXPECT_EQ(in.Serializer.ReadExportString("S"), "x=y; \xE9");
    // A missing key and a text that is no number both read as 0 without an error, so a caller
    // cannot tell them from a stored 0 by this call.
    EXPECT_EQ(in.Serializer.ReadInt64("absent"), 0);
    EXPECT_EQ(in.Serializer.ReadInt64("S"), 0); // not a number
    EXPECT_DOUBLE_EQ(in.Serializer.ReadDate("absent"), kUnixDateDelta);
}

TEST(BackupSerializer, IdMapsKeepWideIdentifiers)
{
    TKsIDMap map;
    map.AddID(5000000000LL, 7000000000LL);
    map.AddID(9, 1);
    map.AddID(9, 2); // the first line stays
    int64_t id = 0;
    EXPECT_TRUE(map.TryGetNewID(5000000000LL, id));
    EXPECT_EQ(id, 7000000000LL);
    EXPECT_EQ(map.GetNewID(9), 1);
    EXPECT_FALSE(map.TryGetNewID(705032704, id)); // the low 32 bits of 5000000000
    try {
        map.GetNewID(42);
        ADD_FAILURE() << "no exception";
    } catch (const EKsException& e) {
        EXPECT_STREQ(e.what(), "ID 42 not found in the map.");
    }
    std::vector<std::string> lines{"first"};
    // The lines are appended after what the vector already holds. 5000000000 comes before 9, so
    // the order is not the numeric one.
    WriteIDMapLines(lines, map);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "5000000000=7000000000", "9=1"}));
}

// The catalog is shared by the tests of the suite and rows stay from one test to the next. Tests
// therefore work with the identifiers they got when creating their rows and make no assumption
// about the absolute numbers.
class BackupsExporter : public TKsServerDbTest {
protected:
    static void SetUpTestSuite()
    {
        // The base goes first because it creates the catalog whose sequences are changed below.
        TKsServerDbTest::SetUpTestSuite();
        // Identifiers beyond 32 bits in the source catalog.
        auto driver = FCatalog->NewDriver();
        // With identifiers above 4294967295, any step that passes one through 32 bits gives a
        // wrong number and fails a test. Backups are not in this list, so their identifiers stay
        // small; the import test relies on that when it fills a catalog up to the source's
        // identifier.
        for (const char* table : {"TROOTS", "TFILES", "TVERSIONS", "TBACKUPVERSIONS", "TVALIDATORS"}) {
            driver->SetSQL(std::string("ALTER SEQUENCE GEN_") + table + " RESTART WITH 5000000000");
            driver->Execute();
        }
        driver->CommitAndRestart();
    }

    // Gives 10:00 on a day of June 2025, so that runs made with different days have a known order.
    static TDateTime Day(int DayOfMonth) { return EncodeDateTime({2025, 6, DayOfMonth, 10, 0, 0, 0}); }

    // A backup of two users in two groups, a root with a validator, a backup-wide validator
    // with a filter, a program, and a content with an ended, a live and a partial version.
    void MakeSource()
    {
        // The rows are created parents first, because each record needs the identifier of the one
        // above it: account, groups, users, backup, root, then what hangs on these.
        const int64_t account = MakeAccount("acc", "vsa://A=0;B=2;");
        Group1 = MakeGroup("staff", account, 8 | 4);
        Group2 = MakeGroup("guests", account);
        TKsUserStruct user{};
        CopyToCharArray(user.UserName, "ann");
        CopyToCharArray(user.PasswordHash, "SECRETHASH");
        user.GroupID = Group1;
        User1 = Db().AddUser(user);
        // The same record serves for the second user, who keeps the password hash set for the
        // first; the export must leave out both.
        CopyToCharArray(user.UserName, "bob");
        user.GroupID = Group2;
        User2 = Db().AddUser(user);
        TKsBackupStruct backup = BackupRecord("Caf\xE9 = docs; 2025");
        backup.Multiple = true;
        backup.TTLTimes = 3;
        Source = Db().AddBackup(backup, User1);
        Db().AddUserBackupAssociation(false, true, true, false, Source, User1);
        Db().AddUserBackupAssociation(false, true, false, false, Source, User2);
        SourceRoot = MakeRoot(Source, "C:\\Donn\xE9"
                                      "es");

        TKsValidatorStruct validator{};
        validator.BackupID = Source;
        CopyToCharArray(validator.AlgoName, "mask");
        const int64_t v1 = Db().AddValidator(validator);
        // The record is reused for the root's validator: the backup identifier is cleared so that
        // the second validator belongs to the root alone, while v1 stays the backup-wide one.
        validator.BackupID = 0;
        validator.RootID = SourceRoot;
        Db().AddValidator(validator);
        TKsValidatorFilterStruct filter{};
        filter.ValidatorID = v1;
        CopyToCharArray(filter.FilterString, "*.tmp");
        filter.Criteria = 2;
        Db().AddFilter(filter);
        TKsBackupProgramStruct program{};
        program.BackupID = Source;
        CopyToCharArray(program.PathName, "/usr/bin/pre");
        CopyToCharArray(program.Parameters, "--x=1");
        program.OrderID = 1;
        Db().AddProgram(program);

        TKsDbFileVersions files(Db());
        const int64_t run1 = files.AddBackupVersion(Day(1), Source);
        TKsPutFileInfos infos;
        // The path contains "=" and ";", which also separate keys and parts in the exported text,
        // so it tests that only the first "=" of a line splits it.
        infos.Item.RelativePath = "a=b;c.txt";
        infos.Item.FileHash = "00112233445566778899AABBCCDDEEFF";
        infos.Item.Size = 5000000000LL;
        infos.Item.Modification = Day(1) - 1;
        infos.Algo.CustomCompressAlgoName = "zlib";
        TKsFileVersionResult r;
        // A storage id of 0 is kept in the catalog as it is. The import test later expects the
        // version's old identifier in its place, because the stored file would otherwise lose its
        // name.
        files.AddFileVersion(true, infos, r, 3, false, 0, run1, SourceRoot); // storage id 0
        OldVersions.push_back(r.VersionID);
        const int64_t run2 = files.AddBackupVersion(Day(2), Source);
        // The same path again in a second run gives a second version of the same file. The three
        // pushes fix the order in which the import test looks up its expectations.
        files.AddFileVersion(true, infos, r, 3, false, 77, run2, SourceRoot);
        OldVersions.push_back(r.VersionID);
        infos.Item.RelativePath = "partial.bin";
        files.AddFileVersion(true, infos, r, 0, false, 78, run2, SourceRoot);
        OldVersions.push_back(r.VersionID);
        // Reverting the second run turns both of its versions partial. The import test accordingly
        // expects two partial versions and no ended one.
        files.RevertBackupVersion(run2);
        files.MarkSupersededPartialVersions(run2, Source); // nothing to supersede
    }

    // Exports the source backup into two texts.
    void Export(std::string& Metadata, std::string& Content)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
        // with the texts as they are.
        TKsBackupSerializer metadata;
        std::string error;
        ASSERT_TRUE(ExportBackupMetadata(Db(), metadata, Source, &error)) << error;
        Metadata = TextOf(metadata);
        TKsMemoryStream content;
        ASSERT_TRUE(ExportBackupContentToStream(Db(), Source, content));
        Content = content.AsString();
    }

    int64_t Source = 0;
    int64_t SourceRoot = 0;
    int64_t Group1 = 0;
    int64_t Group2 = 0;
    int64_t User1 = 0;
    int64_t User2 = 0;
    std::vector<int64_t> OldVersions;
};

TEST_F(BackupsExporter, MetadataHoldsEveryKindWithoutPasswordHashes)
{
    MakeSource();
    std::string metadata;
    std::string content;
    Export(metadata, content);
    TTextInput in(metadata);
    // Counts the sections by kind, so that a missing record and one written twice both show.
    std::map<int, int> kinds;
    for (int32_t i = 0; i < in.Serializer.SectionCount(); ++i) {
        uint8_t kind = 0;
        int64_t old = 0;
        ASSERT_TRUE(TKsBackupSerializer::ParseSectionName(in.Serializer.SectionName(i), kind, old));
        ++kinds[kind];
    }
    // Kinds 3, 10, 11 and 12 occur twice: two validators, one of them on the root, and two each of
    // associations, users and groups. The other kinds come from single records.
    EXPECT_EQ(kinds, (std::map<int, int>{{1, 1}, {2, 1}, {3, 2}, {4, 1}, {5, 1}, {9, 1}, {10, 2}, {11, 2}, {12, 2}}));
    EXPECT_EQ(metadata.find("SECRETHASH"), std::string::npos);
    // The account's section is numbered with the backup's identifier and not with the account's
    // own.
    EXPECT_NE(metadata.find("[K=9; O=" + std::to_string(Source) + "]"), std::string::npos);
    EXPECT_NE(metadata.find("N=Caf\xE9 = docs; 2025\r\n"), std::string::npos);
    int64_t old = 0;
    ASSERT_TRUE(in.Serializer.FirstSection(11, old));
    // The default "absent" tells a missing key from an empty one: the password key is written, but
    // with no value.
    EXPECT_EQ(in.Serializer.ReadString("P", "absent"), "");
    in.Serializer.CloseSection();

    // Two users of one group export that group once.
    Run("UPDATE TUSERS SET PARENTGROUP=(SELECT PARENTGROUP FROM TUSERS WHERE ID=:ID)", "ID", User1);
    // The UPDATE has no WHERE of its own, so it puts every user of the catalog into the first
    // user's group. Both users of this backup then share one group.
    Export(metadata, content);
    TTextInput again(metadata);
    int groups = 0;
    if (again.Serializer.FirstSection(12, old)) {
        do {
            ++groups;
        } while (again.Serializer.NextSection(old));
    }
    EXPECT_EQ(groups, 1);
}

// Runs the whole path: export from the shared catalog, metadata import into a fresh one, then
// content import with the root map that the first step filled. Each stage is checked in the target
// before the next builds on it.
TEST_F(BackupsExporter, ABackupImportsIntoAnotherCatalogUnderNewIdentifiers)
{
    MakeSource();
    std::string metadataText;
    std::string contentText;
    Export(metadataText, contentText);

    TKsTempCatalog target;
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, target.Settings());
    ASSERT_TRUE(db.ConnectAndStart());
    TKsStorageAccountStruct account{};
    CopyToCharArray(account.Name, "local");
    CopyToCharArray(account.Path, "/srv");
    TKsGroupStruct group{};
    CopyToCharArray(group.GroupDomain, "g");
    group.DefaultStorageAccount = db.AddAccount(account);
    // The importer gets rights on the new backup through this mask of 8 + 2 = 10: below, right 0
    // is granted and right 1 is not.
    group.DefaultUserMask = 8 | 2;
    TKsUserStruct user{};
    CopyToCharArray(user.UserName, "importer");
    user.GroupID = db.AddGroup(group);
    const int64_t importer = db.AddUser(user);

    // Backups already there take every id up to the source's: an import that kept the source's
    // id would take one of theirs, whatever the tests before this one left in the source.
    for (int64_t there = 0; there < Source;) {
        there = db.AddBackup(BackupRecord("already there " + std::to_string(there)), importer);
    }
    TTextInput metadata(metadataText);
    TKsIDMap roots;
    int64_t newBackup = 0;
    std::string error;
    ASSERT_TRUE(ImportBackupMetadata(true, "vsa://a=1;", false, newBackup, metadata.Serializer, db, roots, true, true,
                                     false, importer, &error))
        << error;
    EXPECT_NE(newBackup, Source);
    ASSERT_EQ(roots.Count(), 1u);
    // The map leads from the old root to the new one; the content import below needs it to find
    // where the files belong.
    const int64_t newRoot = roots.GetNewID(SourceRoot);

    TKsBackupStruct imported{};
    db.GetBackupInfo(imported, newBackup);
    EXPECT_EQ(CharArrayToString(imported.Name), "Caf\xE9 = docs; 2025");
    EXPECT_TRUE(imported.Multiple);
    EXPECT_EQ(+imported.TTLTimes, 3u);
    EXPECT_TRUE(imported.ReadOnly);
    EXPECT_TRUE(imported.Cleared);
    // The exported path had A=0 and B=2. The given "a=1" replaces the value of A whatever its
    // case, and B stays.
    EXPECT_EQ(db.GetBackupAccountPath(newBackup), "vsa://A=1;B=2;");
    EXPECT_TRUE(db.HasBackupRight(0, newBackup, importer)); // from the group's mask
    EXPECT_FALSE(db.HasBackupRight(1, newBackup, importer));
    // One validator hangs on the backup and one on its root; the count takes in both.
    EXPECT_EQ(db.CountValidatorsOfBackup(newBackup), 2);
    EXPECT_EQ(db.CountProgramsOfBackup(newBackup), 1);
    EXPECT_EQ(db.CountRootsOfBackup(newBackup), 1);

    TTextInput content(contentText);
    std::vector<std::string> lines;
    ASSERT_TRUE(ImportBackupContent(db, content.Serializer, roots, lines, newBackup, &error)) << error;
    ASSERT_EQ(lines.size(), OldVersions.size());
    std::map<int64_t, int64_t> mapped;
    // Each line reads old=new. The map built from them lets the checks below find the new row of
    // each old version.
    for (const std::string& line : lines) {
        const size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos);
        mapped[StrToInt64(line.substr(0, equals))] = StrToInt64(line.substr(equals + 1));
    }
    for (const int64_t old : OldVersions) {
        // Must stop the test here: the lookup on a missing key would insert a 0 and hide the real
        // cause.
        ASSERT_EQ(mapped.count(old), 1u) << old;
        EXPECT_TRUE(db.VersionBelongsToBackup(mapped[old], newBackup));
    }
    // Three versions but two files: the first two versions share one path.
    EXPECT_EQ(db.CountFilesOfBackup(newBackup), 2);

    // The versions keep their states and name their stored files as before.
    const struct {
        int64_t Old;
        int64_t StorageID;
        int StorageOpts;
        bool Partial;
        bool Ended;
    } expected[] = {
        {OldVersions[0], OldVersions[0], 3, false, false}, // storage id 0: the old id
        {OldVersions[1], 77, 3, true, false},              // the reverted run made it partial
        {OldVersions[2], 78, 0, true, false},
    };
    for (const auto& e : expected) {
        db.SetSQL("SELECT * FROM TVERSIONS WHERE ID=:ID");
        db.SetParamInt64("ID", mapped[e.Old]);
        db.Open();
        EXPECT_EQ(db.GetFieldInt64("STORAGEID"), e.StorageID);
        EXPECT_EQ(db.GetFieldInteger("STORAGEOPTS"), e.StorageOpts);
        EXPECT_EQ(db.GetFieldBoolean("PV"), e.Partial);
        // A version is live as long as its DDATE is null, so the expected null is the opposite of
        // Ended.
        EXPECT_EQ(db.FieldIsNull("DDATE"), !e.Ended);
        EXPECT_EQ(db.GetFieldInt64("FILESIZE"), 5000000000LL);
        EXPECT_EQ(db.GetFieldString("CMPRALGO"), "zlib");
    }
    db.SetSQL("SELECT COUNT(*) AS CNT FROM TFILES WHERE ROOTID=:ID AND FILEPATH='a=b;c.txt'");
    db.SetParamInt64("ID", newRoot);
    db.Open();
    EXPECT_EQ(db.GetFieldInteger("CNT"), 1);
    // The imported versions count in their root's usage once the import commits, as a run's do.
    db.CommitAndRestart();
    db.SetSQL("SELECT VERSIONS, FILESIZES, MAXSTORAGEID FROM TROOTUSAGE WHERE ROOTID=:ID");
    db.SetParamInt64("ID", newRoot);
    db.Open();
    EXPECT_EQ(db.GetFieldInt64("VERSIONS"), 3);
    // Each of the three versions counts with its full size, the partial ones too: 3 * 5000000000 =
    // 15000000000.
    EXPECT_EQ(db.GetFieldInt64("FILESIZES"), 3 * 5000000000LL);
    // The first version was stored under its old identifier, which comes from the restarted
    // sequence and so exceeds the 77 and 78 of the others.
    EXPECT_EQ(db.GetFieldInt64("MAXSTORAGEID"), std::max<int64_t>(OldVersions[0], 78));
    db.EndTransaction(kKsEndRollback, true);
}

TEST_F(BackupsExporter, AccountsAreReusedOrBuiltFromTheAccessString)
{
    // The backup section and the account section carry the same number, O=5: that is how the
    // import finds the account that goes with the backup.
    const std::string text = "[K=1; O=5]\r\nN=b\r\n\r\n[K=9; O=5]\r\nID=3\r\nN=acc\r\nP=vsa://A=0;B=2;\r\nSS=9\r\n";
    struct TCase {
        const char* AccessString;
        bool AsIs;
        const char* Path;
    };
    for (const TCase c : {TCase{"vsa://a=1;", false, "vsa://A=1;B=2;"}, TCase{"vsa://a=1;", true, "vsa://a=1;"},
                          TCase{"", false, "vsa://A=0;B=2;"}}) {
        TTextInput in(text);
        TKsIDMap roots;
        int64_t backup = 0;
        ASSERT_TRUE(ImportBackupMetadata(false, c.AccessString, c.AsIs, backup, in.Serializer, Db(), roots, false,
                                         false, false, -1));
        // A key given again keeps its place and spelling in the exported path.
        EXPECT_EQ(Db().GetBackupAccountPath(backup), c.Path) << c.AccessString;
    }

    // The existing account has the same path but another name, "same" against "acc", so the reuse
    // asked for by the last flag goes by the path.
    const int64_t existing = MakeAccount("same", "vsa://Z=9;");
    TTextInput in("[K=1; O=5]\r\nN=b\r\n\r\n[K=9; O=5]\r\nN=acc\r\nP=vsa://Z=9;\r\n");
    TKsIDMap roots;
    int64_t backup = 0;
    ASSERT_TRUE(ImportBackupMetadata(false, "", false, backup, in.Serializer, Db(), roots, false, false, true, -1));
    TKsBackupStruct record{};
    Db().GetBackupInfo(record, backup);
    EXPECT_EQ(record.AccountID, existing);
}

TEST_F(BackupsExporter, DamagedMetadataFailsWithItsReason)
{
    struct TCase {
        const char* Text;
        const char* Error;
    };
    // Each text lacks one thing the import needs. The first has a backup without its account, the
    // second an account without a backup. In the third, validator 8 names root 99, which is not in
    // the text, so it is skipped and gets no map entry; its filter then fails the whole import.
    const TCase cases[] = {
        {"[K=1; O=5]\r\nN=b\r\n", "Cannot read storage account data"},
        {"[K=9; O=5]\r\nP=/x\r\n", "Cannot read backup data"},
        {"[K=9; O=5]\r\nP=/x\r\n[K=1; O=5]\r\n[K=3; O=8]\r\nRID=99\r\n[K=4; O=1]\r\nVID=8\r\n",
         "ID 8 not found in the map."}, // the filter of a validator of an unknown root
    };
    for (const TCase& c : cases) {
        TTextInput in(c.Text);
        TKsIDMap roots;
        int64_t backup = 0;
        std::string error;
        EXPECT_FALSE(
            ImportBackupMetadata(false, "", true, backup, in.Serializer, Db(), roots, false, false, false, -1, &error));
        EXPECT_EQ(error, c.Error);
    }
    TKsBackupSerializer out;
    std::string error;
    EXPECT_FALSE(ExportBackupMetadata(Db(), out, 999999, &error)); // no such backup
    EXPECT_FALSE(error.empty());
}

// Shows the milder rule for content: a row whose parent is unknown is left out and the import
// still succeeds, while rows that depend on a skipped one are skipped in turn.
TEST_F(BackupsExporter, ContentRowsThatCannotBeMappedAreSkipped)
{
    const int64_t backup = MakeBackup("target");
    const int64_t root = MakeRoot(backup, "/r");
    TKsIDMap roots;
    roots.AddID(1, root);
    // File 2 is kept by way of root 1; file 3 names root 5, which the map does not have. Version 7
    // is kept, version 8 names deleting run 6, which does not exist, and version 9 hangs on the
    // skipped file 3. Version 10 is kept although CV is 0: zero means no run, not an unknown one.
    const std::string text = "[K=8; O=4]\r\nID=4\r\nCSD=1735725600\r\nCED=1735729200\r\n\r\n"
                             "[K=6; O=2]\r\nID=2\r\nRID=1\r\nP=kept\r\n\r\n"
                             "[K=6; O=3]\r\nID=3\r\nRID=5\r\nP=unknown root\r\n\r\n"
                             "[K=7; O=7]\r\nID=7\r\nFID=2\r\nCV=4\r\nDV=0\r\nD=0\r\nSO=259\r\n\r\n"
                             "[K=7; O=8]\r\nID=8\r\nFID=2\r\nCV=4\r\nDV=6\r\n\r\n"
                             "[K=7; O=9]\r\nID=9\r\nFID=3\r\nCV=4\r\n\r\n"
                             "[K=7; O=10]\r\nID=10\r\nFID=2\r\nCV=0\r\nPV=-1\r\nD=12\r\n\r\n";
    TTextInput in(text);
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(ImportBackupContent(Db(), in.Serializer, roots, lines, backup, &error)) << error;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("10=", 0), 0u); // "10" sorts before "7"
    EXPECT_EQ(lines[1].rfind("7=", 0), 0u);
    // Skips the two characters "7=" to get the new identifier.
    const int64_t version7 = StrToInt64(lines[1].substr(2));
    Db().SetSQL("SELECT STORAGEID, STORAGEOPTS, DVERSION FROM TVERSIONS WHERE ID=:ID");
    Db().SetParamInt64("ID", version7);
    Db().Open();
    // D=0 gives no storage id, so the version's old identifier, 7, stands in for it.
    EXPECT_EQ(Db().GetFieldInt64("STORAGEID"), 7);
    // 259 is 256 + 3, so 3 remains.
    EXPECT_EQ(Db().GetFieldInteger("STORAGEOPTS"), 3); // the low byte
    EXPECT_EQ(Db().GetFieldInt64("DVERSION"), 0);
    EXPECT_EQ(Db().CountFilesOfBackup(backup), 1);
}

// Gives the number that CSD and CED carry for a clock reading. It names no zone: the same 10:00 in
// July is imported as 08:00 or as 10:00, depending on the clock the section names.
int64_t Reading(int Year, int Month, int Day, int Hour, int Minute)
{
    return DateTimeToLocalSeconds(EncodeDateTime({Year, Month, Day, Hour, Minute, 0, 0}));
}

// The start and end dates of a backup's runs as the catalog holds them, in the order of their
// starts.
std::vector<std::string> RunDatesOf(TKsServerDbDriver& Db, int64_t Backup)
{
    std::vector<std::string> dates;
    Db.SetSQL("SELECT CLIENTSTARTDATE, CLIENTENDDATE FROM TBACKUPVERSIONS WHERE BACKUPID=:ID ORDER BY "
              "CLIENTSTARTDATE");
    Db.SetParamInt64("ID", Backup);
    for (Db.Open(); !Db.Eof(); Db.Next()) {
        // The text stops at whole seconds, so comparing two of these lists says nothing about
        // fractions.
        dates.push_back(FormatDateTimeDefault(Db.GetFieldDateTime("CLIENTSTARTDATE")) + " - " +
                        FormatDateTimeDefault(Db.GetFieldDateTime("CLIENTENDDATE")));
    }
    return dates;
}

// Exports written while the catalog kept the server's local clock name no clock: their dates
// of runs are readings of that clock, which the import takes in its server's zone (Europe/Paris
// here), each by the offset of its own season, a reading of the hour summer time repeats as its
// first pass. Those of a catalog of instants say so and are taken as they are; a clock the
// server does not know fails the import, which shifts no date by a guess.
TEST_F(BackupsExporter, RunDatesOfExportsReadOnTheClockTheyName)
{
    struct TCase {
        const char* Name;
        const char* Clock; // the key's line, "" for none
        int64_t Start;
        int64_t End;
        const char* Imported; // the run's start and end in the catalog, "" when the import fails
    };
    // Paris is two hours ahead of UTC in summer and one in winter, so 10:00 becomes 08:00 in July
    // and 09:00 in January. On 26 October 2025 the clock reads 02:30 twice; the first pass is
    // still summer time and gives 00:30, while 03:30 is winter time and gives 02:30. That run
    // lasts two hours although its readings are one hour apart. The name of the clock is accepted
    // in either case.
    const TCase cases[] = {
        {"summer, no clock named", "", Reading(2025, 7, 10, 10, 0), Reading(2025, 7, 10, 10, 30),
         "10/07/2025 08:00:00 - 10/07/2025 08:30:00"},
        {"winter, no clock named", "", Reading(2025, 1, 10, 10, 0), Reading(2025, 1, 10, 10, 30),
         "10/01/2025 09:00:00 - 10/01/2025 09:30:00"},
        {"across the autumn change, no clock named", "", Reading(2025, 10, 26, 2, 30), Reading(2025, 10, 26, 3, 30),
         "26/10/2025 00:30:00 - 26/10/2025 02:30:00"},
        {"summer, UTC", "Z=UTC\r\n", Reading(2025, 7, 10, 10, 0), Reading(2025, 7, 10, 10, 30),
         "10/07/2025 10:00:00 - 10/07/2025 10:30:00"},
        {"winter, UTC", "Z=utc\r\n", Reading(2025, 1, 10, 10, 0), Reading(2025, 1, 10, 10, 30),
         "10/01/2025 10:00:00 - 10/01/2025 10:30:00"},
        {"a clock not known", "Z=CET\r\n", Reading(2025, 1, 10, 10, 0), Reading(2025, 1, 10, 10, 30), ""},
    };
    const TKsScopedZone paris("Europe/Paris");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case has a backup of its own, so RunDatesOf finds the one run of that case and none
        // of the others.
        const int64_t backup = MakeBackup(std::string("dated ") + c.Name);
        TKsIDMap roots;
        roots.AddID(1, MakeRoot(backup, "/r"));
        // The clock's line goes inside the run's section, after its dates; when it is empty the
        // section simply ends there.
        TTextInput in(Format("[K=8; O=4]\r\nID=4\r\nBID=2\r\nCSD=%d\r\nCED=%d\r\n%s\r\n"
                             "[K=6; O=2]\r\nID=2\r\nRID=1\r\nP=f\r\n\r\n"
                             "[K=7; O=7]\r\nID=7\r\nFID=2\r\nCV=4\r\nDV=0\r\n",
                             c.Start, c.End, c.Clock));
        std::vector<std::string> lines;
        std::string error;
        const bool imported = ImportBackupContent(Db(), in.Serializer, roots, lines, backup, &error);
        if (std::string(c.Imported).empty()) {
            EXPECT_FALSE(imported);
            // The message names the run by its number in the text, 4, and quotes the line that was
            // not understood.
            EXPECT_EQ(error, "Backup version 4 gives its dates on a clock this server does not know: Z=CET.");
            continue;
        }
        ASSERT_TRUE(imported) << error;
        EXPECT_EQ(RunDatesOf(Db(), backup), (std::vector<std::string>{c.Imported}));
    }
}

// A backup exported from a catalog of instants and imported again has the very dates of runs it
// had, whatever the zone of the server.
TEST_F(BackupsExporter, RunDatesRoundTripExactly)
{
    MakeSource();
    // One run in the hour the server's clock reads twice (summer time ending), each ending 1777 s
    // after its start.
    Run("UPDATE TBACKUPVERSIONS SET CLIENTSTARTDATE='2025-10-26 00:30:07' WHERE BACKUPID=:ID AND "
        "CLIENTSTARTDATE=(SELECT MAX(CLIENTSTARTDATE) FROM TBACKUPVERSIONS WHERE BACKUPID=:ID)",
        "ID", Source);
    // The moved run starts at 00:30:07 UTC and ends 1777 s, or 29 min 37 s, later at 00:59:44. In
    // Paris both read between 02:00 and 03:00, the hour that comes twice, so a trip through the
    // local clock could shift them by an hour.
    Run("UPDATE TBACKUPVERSIONS SET CLIENTENDDATE=DATEADD(SECOND, 1777, CLIENTSTARTDATE) WHERE BACKUPID=:ID", "ID",
        Source);
    const std::vector<std::string> source = RunDatesOf(Db(), Source);
    // Without this check, two empty lists would compare equal further down and the test would
    // prove nothing.
    ASSERT_EQ(source.size(), 2u);

    const TKsScopedZone paris("Europe/Paris");
    std::string metadataText;
    std::string contentText;
    Export(metadataText, contentText);
    // The export has to name its clock; without this line the import would take the dates as Paris
    // readings.
    EXPECT_NE(contentText.find("\r\nZ=UTC\r\n"), std::string::npos) << contentText;
    TTextInput metadata(metadataText);
    TKsIDMap roots;
    int64_t backup = 0;
    std::string error;
    ASSERT_TRUE(ImportBackupMetadata(false, "", false, backup, metadata.Serializer, Db(), roots, false, false, false,
                                     -1, &error))
        << error;
    TTextInput content(contentText);
    std::vector<std::string> lines;
    ASSERT_TRUE(ImportBackupContent(Db(), content.Serializer, roots, lines, backup, &error)) << error;
    // Compares the dates in the catalog itself, the imported backup's against those read before
    // the export.
    EXPECT_EQ(RunDatesOf(Db(), backup), source);

    // And once more from the import: the text it exports is the one it was made from, but for
    // the identifiers.
    TKsMemoryStream again;
    ASSERT_TRUE(ExportBackupContentToStream(Db(), backup, again));
    TTextInput reread(again.AsString());
    int64_t old = 0;
    std::vector<std::string> exported;
    // Collects the dates and clock of each run and leaves out its identifiers, which differ
    // between the two exports by design.
    for (bool more = reread.Serializer.FirstSection(ekBackupVersion, old); more;
         more = reread.Serializer.NextSection(old)) {
        exported.push_back(reread.Serializer.ReadExportString("CSD") + " " + reread.Serializer.ReadExportString("CED") +
                           " " + reread.Serializer.ReadExportString("Z"));
    }
    reread.Serializer.CloseSection();
    std::vector<std::string> original;
    TTextInput first(contentText);
    for (bool more = first.Serializer.FirstSection(ekBackupVersion, old); more;
         more = first.Serializer.NextSection(old)) {
        original.push_back(first.Serializer.ReadExportString("CSD") + " " + first.Serializer.ReadExportString("CED") +
                           " " + first.Serializer.ReadExportString("Z"));
    }
    first.Serializer.CloseSection();
    // Sections are walked in the order of their names, which contain the identifiers. New
    // identifiers may change that order, so both lists are sorted before they are compared.
    std::sort(exported.begin(), exported.end());
    std::sort(original.begin(), original.end());
    EXPECT_EQ(exported, original);
}

// The import's trace lines show at the detail level and not above it: entering and leaving
// each step, every record skipped with the identifier the file gives, and a time per version.
TEST_F(BackupsExporter, ImportTracesShowAtTheDetailLevelOnly)
{
    // Only file 2 and version 7 can be imported. Each other file or version fails on a different
    // parent: root 5, deleting run 6, file 3 and creating run 44.
    const std::string content = "[K=8; O=4]\r\nID=4\r\nCSD=1735725600\r\nCED=1735729200\r\n\r\n"
                                "[K=6; O=2]\r\nID=2\r\nRID=1\r\nP=kept\r\n\r\n"
                                "[K=6; O=3]\r\nID=3\r\nRID=5\r\nP=unknown root\r\n\r\n"
                                "[K=7; O=7]\r\nID=7\r\nFID=2\r\nCV=4\r\nDV=0\r\nD=0\r\n\r\n"
                                "[K=7; O=8]\r\nID=8\r\nFID=2\r\nCV=4\r\nDV=6\r\n\r\n"
                                "[K=7; O=9]\r\nID=9\r\nFID=3\r\nCV=4\r\n\r\n"
                                "[K=7; O=91]\r\nID=91\r\nFID=2\r\nCV=44\r\n\r\n";
    const std::string metadata = "[K=1; O=5]\r\nN=b\r\n\r\n[K=9; O=5]\r\nN=acc\r\nP=vsa://T=1;\r\n\r\n"
                                 "[K=3; O=8]\r\nRID=77\r\nN=mask\r\n\r\n";
    // The lines follow the walk by name: versions 7, 8, 9 and 91. Only version 7 is imported, so
    // there is a single "#" for a time. Each message gives the identifier of the parent that was
    // not found, as with 77 for the validator's root, and not the number of the skipped record.
    const std::vector<std::string> detail = {
        "Cannot import validator data 77",
        "Entering in ImportFiles()",
        "Cannot import file. Parent root ID not found (5).",
        "Leaving ImportFiles() - exec time = #",
        "Entering in ImportVersions()",
        "#",
        "Cannot import version. Parent deleting version ID not found (6).",
        "Cannot import version. Parent file ID not found (3).",
        "Cannot import version. Parent creating version ID not found (44).",
        "Leaving in ImportVersions()",
    };
    for (const int threshold : {kLogDetail, kLogInformation}) {
        SCOPED_TRACE(threshold);
        // The recorder lives for one pass of the loop, so the two levels do not see each other's
        // lines.
        TKsRecordingTraceSink sink(threshold);
        TTextInput metadataIn(metadata);
        TKsIDMap roots;
        int64_t backup = 0;
        std::string error;
        ASSERT_TRUE(ImportBackupMetadata(false, "", false, backup, metadataIn.Serializer, Db(), roots, false, false,
                                         false, -1, &error))
            << error;
        // The metadata has no root section, so the root that the files refer to as 1 is added to
        // the map by hand.
        roots.AddID(1, MakeRoot(backup, "/r"));
        TTextInput contentIn(content);
        std::vector<std::string> lines;
        ASSERT_TRUE(ImportBackupContent(Db(), contentIn.Serializer, roots, lines, backup, &error)) << error;
        // The exec times are whole seconds, whatever they are on this machine: a line of digits
        // alone (a version's time) reads as "#", and so does ImportFiles' time.
        std::vector<std::string> traced = sink.Lines();
        // Only digits are replaced. At least one must follow "exec time = ", so a line that lost
        // its time stays as it is and fails the comparison.
        for (std::string& line : traced) {
            const std::string leaving = "Leaving ImportFiles() - exec time = ";
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                line = "#";
            } else if (line.rfind(leaving, 0) == 0 && line.size() > leaving.size() &&
                       line.find_first_not_of("0123456789", leaving.size()) == std::string::npos) {
                line = leaving + "#";
            }
        }
        // The same import runs at both levels; at the information level the records are skipped
        // just the same, but no line may appear.
        EXPECT_EQ(traced, threshold == kLogDetail ? detail : std::vector<std::string>{});
    }
    EXPECT_EQ(TraceSinkFor(kLogCritical), nullptr) << "no sink once the recorder is gone";
}

} // namespace
