// ExportBackup, ImportBackup and CheckBackupFilesAvaibility over TCP: a backup exported with
// its metadata and content goes into a second server as a new backup whose version lines map
// every old version, and an export written while catalogs kept the server's local clock has
// its runs at the instants that clock read; refused imports leave the connection in step; the
// storage check of 2500 versions answers in packets of 1000 and names the one missing stored
// file, and names every stored file damaged in place (bytes overwritten, cut short, emptied)
// and no sound one.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminContentFixture.h"
#include "ksAdminRecords.h"
#include "ksBackupsExporter.h"
#include "ksBlockFileStream.h"
#include "ksBrowseRecords.h"
#include "ksClock.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksDriverUsersCatalog.h"
#include "ksMd5.h"
#include "ksScopedEnvironment.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksStoragePaths.h"
#include "ksStreams.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksUtils.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class TKsBackupMoveCommandsTest : public TKsAdminContentTest {
protected:
    std::string Export(TKsTestLogin& Login, int64_t BackupId, uint32_t Options)
    {
        TKsExportBackupRequest request;
        request.BackupID = BackupId;
        request.Options = Options;
        TKsAdminStack::WriteExportBackupRequest(*Login, Login.Session, request);
        TKsMemoryStream text;
        EXPECT_TRUE(TKsAdminStack::ReadExportBackupResponse(*Login, text));
        return text.AsString();
    }

    // The import request followed at once by the text, as the console sends it.
    static void SendImport(TKsTestLogin& Login, const TKsImportBackupRequest& Request, const std::string& Text)
    {
        TKsAdminStack::WriteImportBackupRequest(*Login, Login.Session, Request);
        TKsMemoryStream stream(std::vector<uint8_t>(Text.begin(), Text.end()));
        ASSERT_TRUE(TKsStackBase::SendStream(*Login, stream, true, 0));
    }
};

// Text stored at Path as an upload leaves it: a container of one block with its hash.
void WriteStoredContainer(const std::string& Path, const std::string& Text)
{
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    TKsBlockFileStream container(std::make_unique<TKsFileStream>(Path, TKsFileStream::Mode::Create),
                                 TKsBlockStreamMode::Write, EmptyStoredFileInfo(), EmptyAlgorithmField());
    ASSERT_TRUE(container.WriteBlockData(Text.data(), static_cast<int32_t>(Text.size()),
                                         Md5OfBuffer(Text.data(), Text.size())));
    container.FlushHeader();
}

// Size bytes at Offset of the file overwritten with Byte.
void OverwriteBytes(const std::string& Path, int64_t Offset, size_t Size, uint8_t Byte)
{
    TKsFileStream file(Path, TKsFileStream::Mode::OpenReadWrite);
    const std::vector<uint8_t> bytes(Size, Byte);
    file.SetPosition(Offset);
    file.WriteBuffer(bytes.data(), static_cast<int64_t>(Size));
}

// The relative paths of the versions a storage check names, in the order they came.
std::vector<std::string> CheckedPaths(TKsTestLogin& Login, int64_t BackupId)
{
    TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(*Login, Login.Session, BackupId);
    TKsUnavailableStoredVersionStructs unreadable;
    TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(*Login, unreadable);
    std::vector<std::string> paths;
    for (const TKsUnavailableStoredVersionStruct& item : unreadable) {
        paths.push_back(CharArrayToString(item.RelativeFilePath));
    }
    return paths;
}

std::map<int64_t, int64_t> ParseLines(const std::string& Text)
{
    std::map<int64_t, int64_t> map;
    size_t start = 0;
    while (start < Text.size()) {
        const size_t end = Text.find("\r\n", start);
        const std::string line = Text.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            map[StrToInt64(line.substr(0, equals))] = StrToInt64(line.substr(equals + 1));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    return map;
}

TEST_F(TKsBackupMoveCommandsTest, AnExportedBackupImportsIntoASecondServerWithEveryVersionMapped)
{
    TKsTestLogin alice = Login("alice");
    const int64_t backupId = BackupWithFiles(alice, "Moving", 4);
    std::vector<int64_t> oldVersions;
    {
        TKsServerDbDriver& db = Db();
        db.SetSQL("SELECT TVERSIONS.ID FROM TVERSIONS, TFILES, TROOTS WHERE TVERSIONS.FILEID=TFILES.ID AND "
                  "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID");
        db.SetParamInt64("BackupID", backupId);
        db.Open();
        while (!db.Eof()) {
            oldVersions.push_back(db.GetFieldInt64("ID"));
            db.Next();
        }
    }
    ASSERT_EQ(oldVersions.size(), 4u);
    TKsBackupVersionStructs oldRuns;
    TKsDbFileVersions(Db()).GetBackupVersions(oldRuns, backupId);
    ASSERT_EQ(oldRuns.size(), 1u);
    ASSERT_EQ(oldRuns[0].CountAddedFiles, 4);

    const std::string text = Export(alice, backupId, 3);
    EXPECT_NE(text.find("K=1; O=" + std::to_string(backupId)), std::string::npos);
    EXPECT_NE(text.find("K=7; O=" + std::to_string(oldVersions[0])), std::string::npos);
    // Nothing of the user's password travels.
    EXPECT_EQ(text.find("0123456789ABCDEF"), std::string::npos);
    TKsTestLogin bob = Login("bob");
    TKsExportBackupRequest other;
    other.BackupID = backupId;
    other.Options = 3;
    TKsAdminStack::WriteExportBackupRequest(*bob, bob.Session, other);
    EXPECT_EQ(ReadErrorReply(*bob).Code, 568);
    other.BackupID = 999999;
    TKsAdminStack::WriteExportBackupRequest(*bob, bob.Session, other);
    EXPECT_EQ(ReadErrorReply(*bob).Code, 566);

    // Another server, with its own catalog.
    alice = {};
    bob = {};
    NewSite();
    TKsTestLogin root = Login("root");
    TKsTestLogin carol = Login("carol");
    TKsImportBackupRequest request;
    request.ParentUserID = FAlice;
    request.AutoLink = true;
    request.NewAccessStrKeys = FStorage;
    request.Options = 3 | 0x8;

    // Refusals: each leaves the text read, so the next command is understood.
    struct TCase {
        const char* Name;
        TKsTestLogin* Who;
        int64_t Parent;
        uint32_t Options;
        int Code;
    };
    const TCase refusals[] = {
        {"not an administrator (refused by the command layer)", &carol, FAlice, 3 | 0x8, 502},
        {"an unknown parent", &root, 999999, 3 | 0x8, 566},
        {"content without metadata", &root, FAlice, 2, 578},
        {"neither part", &root, FAlice, 0x8, 576},
    };
    for (const TCase& c : refusals) {
        SCOPED_TRACE(c.Name);
        TKsImportBackupRequest refused = request;
        refused.ParentUserID = c.Parent;
        refused.Options = c.Options;
        SendImport(*c.Who, refused, text);
        EXPECT_EQ(ReadErrorReply(**c.Who).Code, c.Code);
    }

    SendImport(root, request, text);
    const int64_t newBackupId = TKsAdminStack::ReadImportBackupResponse(*root);
    TKsMemoryStream lines;
    ASSERT_TRUE(TKsStackBase::ReceiveStream(*root, lines, -1));
    const std::map<int64_t, int64_t> map = ParseLines(lines.AsString());
    // The session's next command runs once the import is committed.
    SendQuery(*root, "GetBackupInfos", root.Session, {{"BackupID", std::to_string(newBackupId)}});
    TKsMessage infos;
    TKsStackBase::ReadResponse(*root, infos);
    ASSERT_EQ(map.size(), oldVersions.size());
    TKsServerDbDriver& db = Db();
    for (const int64_t oldId : oldVersions) {
        ASSERT_EQ(map.count(oldId), 1u) << oldId;
        int64_t owner = -1;
        TKsDbCatalogBrowser(db).GetBackupOfVersion(owner, map.at(oldId));
        EXPECT_EQ(owner, newBackupId);
    }
    EXPECT_TRUE(db.BackupExists(newBackupId));
    EXPECT_TRUE(db.IsBackupOfUser(newBackupId, FAlice));
    EXPECT_EQ(db.CountFilesOfBackup(newBackupId), 4);
    TKsBackupStruct imported{};
    db.GetBackupInfo(imported, newBackupId);
    EXPECT_EQ(CharArrayToString(imported.Name), "Moving");
    // The run that added the files came along, with its dates, and every imported version
    // names the new run.
    TKsBackupVersionStructs runs;
    TKsDbFileVersions(db).GetBackupVersions(runs, newBackupId);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ClientStartDate, oldRuns[0].ClientStartDate);
    EXPECT_EQ(runs[0].ClientEndDate, oldRuns[0].ClientEndDate);
    EXPECT_EQ(runs[0].CountAddedFiles, 4);
    EXPECT_EQ(runs[0].CountRemovedFiles, 0);
    for (const auto& [oldId, newId] : map) {
        db.SetSQL("SELECT CVERSION FROM TVERSIONS WHERE ID=:ID");
        db.SetParamInt64("ID", newId);
        db.Open();
        ASSERT_FALSE(db.Eof()) << newId;
        EXPECT_EQ(db.GetFieldInt64("CVERSION"), runs[0].ID) << oldId;
    }
}

// The text as a server wrote it while its catalog kept its local clock: no clock named in the
// runs' sections, whose dates are readings of that clock (Start and End here).
std::string WrittenBeforeRunsWereInstants(const std::string& Text, int64_t Start, int64_t End)
{
    std::string old;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find("\r\n", start);
        end = end == std::string::npos ? Text.size() : end + 2;
        const std::string line = Text.substr(start, end - start);
        start = end;
        if (line.rfind(std::string(kRunDatesClockKey) + "=", 0) == 0) {
            continue;
        }
        old += line.rfind("CSD=", 0) == 0   ? "CSD=" + std::to_string(Start) + "\r\n"
               : line.rfind("CED=", 0) == 0 ? "CED=" + std::to_string(End) + "\r\n"
                                            : line;
    }
    return old;
}

// An export written before the catalog kept instants, imported into a server of the zone that
// wrote it (Europe/Paris), has its runs at the instants that server's
// clock read: a summer reading two hours ahead of UTC, a winter one an hour.
TEST_F(TKsBackupMoveCommandsTest, AnExportWrittenOnTheServersLocalClockImportsAtTheInstantsItRead)
{
    // The zone of both servers while the test runs, and this process's own back afterwards.
    const TKsScopedZone paris("Europe/Paris");
    TKsTestLogin alice = Login("alice");
    const int64_t backupId = BackupWithFiles(alice, "Old clock", 2);
    const std::string text = Export(alice, backupId, 3);
    ASSERT_NE(text.find("\r\nZ=UTC\r\n"), std::string::npos) << text;
    const auto reading = [](int Month, int Day, int Hour) {
        return DateTimeToLocalSeconds(EncodeDateTime({2025, Month, Day, Hour, 0, 0, 0}));
    };
    const std::string old = WrittenBeforeRunsWereInstants(text, reading(7, 10, 10), reading(12, 10, 10));
    ASSERT_EQ(old.find("UTC"), std::string::npos) << old;

    alice = {};
    NewSite();
    TKsTestLogin root = Login("root");
    TKsImportBackupRequest request;
    request.ParentUserID = FAlice;
    request.NewAccessStrKeys = FStorage;
    request.Options = 3 | 0x8;
    SendImport(root, request, old);
    const int64_t newBackupId = TKsAdminStack::ReadImportBackupResponse(*root);
    TKsMemoryStream lines;
    ASSERT_TRUE(TKsStackBase::ReceiveStream(*root, lines, -1));
    EXPECT_EQ(ParseLines(lines.AsString()).size(), 2u);
    // The session's next command runs once the import is committed.
    SendQuery(*root, "GetBackupInfos", root.Session, {{"BackupID", std::to_string(newBackupId)}});
    TKsMessage infos;
    TKsStackBase::ReadResponse(*root, infos);

    TKsBackupVersionStructs runs;
    TKsDbFileVersions(Db()).GetBackupVersions(runs, newBackupId);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(int64_t{runs[0].ClientStartDate}, reading(7, 10, 8));
    EXPECT_EQ(int64_t{runs[0].ClientEndDate}, reading(12, 10, 9));
}

TEST_F(TKsBackupMoveCommandsTest, AStorageCheckOf2500VersionsAnswersInThreePacketsNamingTheMissingOne)
{
    TKsTestLogin alice = Login("alice");
    int64_t rootId = -1;
    const int64_t backupId = BackupWithFiles(alice, "Checked", 1, &rootId);
    TKsTestLogin root = Login("root");
    // An empty check first: every file present, one packet.
    TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(*root, root.Session, backupId);
    TKsUnavailableStoredVersionStructs missing;
    TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(*root, missing);
    EXPECT_TRUE(missing.empty());

    // 2499 more versions, written straight into the catalog and the backup folder.
    int64_t missingVersion = -1;
    {
        TKsServerDbDriver& db = Db();
        TKsDbFileVersions files(db);
        const int64_t run = files.AddBackupVersion(Now(), backupId);
        for (int i = 0; i < 2499; ++i) {
            const int64_t storageId = 100000 + i;
            TKsPutFileInfos infos;
            infos.Item.RelativePath = Format("bulk\\f%04d.txt", i);
            infos.Item.FileHash = "ABCDEF0123456789ABCDEF0123456789";
            infos.Item.Size = 10;
            infos.Item.StoredSize = 10;
            infos.Item.Modification = Now();
            TKsFileVersionResult result;
            files.AddFileVersion(false, infos, result, 0, false, storageId, run, rootId);
            WriteStoredContainer(GetStorageFilePath(BackupDir(backupId), GetStoredRelativeName(storageId)),
                                 "0123456789");
            if (i == 1234) {
                missingVersion = result.VersionID;
            }
        }
        db.CommitAndRestart();
        ASSERT_TRUE(std::filesystem::remove(StoredFile(backupId, 100000 + 1234)));
    }
    FServer->ClearCatalogCache();

    TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(*root, root.Session, backupId);
    std::vector<int64_t> counts;
    std::vector<bool> lasts;
    TKsUnavailableStoredVersionStruct found{};
    for (int packet = 0; packet < 10; ++packet) {
        TKsMessage message;
        TKsStackBase::ReadResponse(*root, message);
        counts.push_back(TKsStackBase::GetInt64Property(message, "PacketCount", -1, true));
        lasts.push_back(TKsStackBase::GetBoolProperty(message, "IsLastPacket", false, true));
        if (counts.back() == 1) {
            TKsAdminStack::DecodeUnavailableStoredVersionStruct(message, 0, found);
        }
        if (lasts.back()) {
            break;
        }
    }
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(lasts, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 1);
    EXPECT_EQ(+found.VID, missingVersion);
    EXPECT_EQ(+found.RID, rootId);
    EXPECT_EQ(CharArrayToString(found.RelativeFilePath), "bulk\\f1234.txt");

    // Only an administrator checks; an unknown backup is not found.
    TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(*alice, alice.Session, backupId);
    const TKsErrorReply refused = ReadErrorReply(*alice);
    EXPECT_EQ(refused.Code, 502);
    EXPECT_NE(refused.Text.find("Admin rights are needed to execute this command."), std::string::npos);
    TKsAdminStack::WriteCheckBackupFilesAvaibilityRequest(*root, root.Session, 999999);
    EXPECT_EQ(ReadErrorReply(*root).Code, 566);
}

TEST_F(TKsBackupMoveCommandsTest, TheStorageCheckReadsEveryStoredFileAndNamesEachDamagedOne)
{
    TKsTestLogin alice = Login("alice");
    TKsUploadClient client(*alice, alice.Session);
    const int64_t backupId = client.CreateBackup("Damaged");
    const int64_t rootId = client.AddRoot(backupId, "C:\\Data");
    // Blocks of 4 KiB, three to a file; the last file's blocks went without hashes, as from a
    // client that checks none: it can only be read, and reads whole.
    const std::vector<std::string> names = {
        "overwritten.bin",       "hash-overwritten.bin", "cut-in-a-block.bin", "cut-between-blocks.bin",
        "cut-in-the-header.bin", "emptied.bin",          "sound.bin",          "sound-without-hashes.bin"};
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<std::vector<uint8_t>> blocks;
        for (int b = 0; b < 3; ++b) {
            blocks.emplace_back(4096, static_cast<uint8_t>('a' + i + b));
        }
        client.BlockHashes = names[i] != "sound-without-hashes.bin";
        ASSERT_TRUE(client.PutFile(names[i], blocks)) << names[i];
    }
    client.Commit();
    TKsTestLogin root = Login("root");
    EXPECT_EQ(CheckedPaths(root, backupId), std::vector<std::string>{});

    std::map<std::string, std::string> stored;
    {
        TKsDbCatalogBrowser browser(Db());
        browser.OpenBackupFilesQuery(backupId);
        TKsUnavailableStoredVersionStructs rows;
        browser.FetchBackupFiles(100, rows);
        browser.CloseBackupFilesQuery();
        for (const TKsUnavailableStoredVersionStruct& row : rows) {
            stored[CharArrayToString(row.RelativeFilePath)] = StoredFile(backupId, row.StorageID);
        }
    }
    ASSERT_EQ(stored.size(), names.size());
    // Where the second block's bytes lie: after the header and the first block.
    const int64_t firstData = TKsBlockFileStream::kVersion2DataStart + TKsBlockFileStream::kBlockHeaderSize;
    const int64_t secondData = firstData + 4096 + TKsBlockFileStream::kBlockHeaderSize;
    struct TDamage {
        const char* Name;
        std::function<void(const std::string&)> Apply;
    };
    const TDamage damages[] = {
        {"overwritten.bin", [&](const std::string& P) { OverwriteBytes(P, secondData + 100, 16, 0xEE); }},
        {"hash-overwritten.bin",
         [&](const std::string& P) {
             OverwriteBytes(P, secondData - static_cast<int64_t>(TKsBlockFileStream::kHashSize), 8, '0');
         }},
        {"cut-in-a-block.bin", [&](const std::string& P) { std::filesystem::resize_file(P, secondData + 1000); }},
        {"cut-between-blocks.bin",
         [&](const std::string& P) {
             std::filesystem::resize_file(P, secondData - TKsBlockFileStream::kBlockHeaderSize);
         }},
        {"cut-in-the-header.bin", [&](const std::string& P) { std::filesystem::resize_file(P, 100); }},
        {"emptied.bin", [&](const std::string& P) { std::filesystem::resize_file(P, 0); }},
    };
    std::vector<std::string> expected;
    for (const TDamage& damage : damages) {
        damage.Apply(stored.at(damage.Name));
        expected.push_back(damage.Name);
    }
    std::vector<std::string> named = CheckedPaths(root, backupId);
    std::sort(named.begin(), named.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected);
    // Each is logged with what was wrong with it.
    EXPECT_TRUE(LogHas("does not match its hash"));
    EXPECT_TRUE(LogHas("is cut short: 1 whole blocks of the 3 its header counts"));
    EXPECT_TRUE(LogHas("is empty"));
}

TEST_F(TKsBackupMoveCommandsTest, ImportsRefusedOrUndecodableLeaveTheConnectionInStep)
{
    // An administrator without the right to create backups.
    {
        TKsServerDbDriver& db = Db();
        TKsUserStruct root{};
        db.ReadUser(root, FRoot);
        root.Rights &= ~0x4;
        db.UpdateUser(root);
        db.CommitAndRestart();
        TKsDriverUsersCatalog<TKsServerDbDriver> catalog(db);
        ASSERT_TRUE(FServer->TransactionUsers()->UpdateUserFromRecord(root, &catalog));
    }
    TKsTestLogin alice = Login("alice");
    const int64_t backupId = BackupWithFiles(alice, "Busy", 1);
    TKsTestLogin root = Login("root");
    const std::string text = Export(root, backupId, 3);
    ASSERT_FALSE(text.empty());

    TKsImportBackupRequest request;
    request.ParentUserID = FAlice;
    request.NewAccessStrKeys = FStorage;
    request.Options = 3 | 0x8;
    SendImport(root, request, text);
    EXPECT_EQ(ReadErrorReply(*root).Code, 565);

    // A request without its required keys is refused at once; its text is read all the same.
    SendQuery(*root, "ImportBackup", root.Session, {{"AutoLink", "1"}});
    TKsMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(TKsStackBase::SendStream(*root, stream, true, 0));
    const TKsErrorReply undecoded = ReadErrorReply(*root);
    EXPECT_EQ(undecoded.Code, 502);
    EXPECT_NE(undecoded.Text.find("Error while decoding the command: The requested property"), std::string::npos)
        << undecoded.Text;
    TKsMessage infos;
    SendQuery(*root, "GetBackupInfos", root.Session, {{"BackupID", std::to_string(backupId)}});
    TKsStackBase::ReadResponse(*root, infos);
    EXPECT_EQ(TKsStackBase::GetStringProperty(infos, "Name", "", true), "Busy");

    // An export while a client transaction holds the backup.
    TKsUploadClient client(*alice, alice.Session);
    client.StartTransaction(backupId);
    TKsExportBackupRequest busy;
    busy.BackupID = backupId;
    busy.Options = 1;
    TKsAdminStack::WriteExportBackupRequest(*root, root.Session, busy);
    const TKsErrorReply inUse = ReadErrorReply(*root);
    EXPECT_EQ(inUse.Code, 500);
    EXPECT_EQ(inUse.Text, "Backup currently in use.");
    client.Rollback();
}

} // namespace
