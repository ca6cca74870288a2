/*
 * Pins down where the storage puts things on disk and how it finds them again. Ids and account
 * strings go in and exact paths are expected out, so a change to a path rule that would orphan
 * existing backups fails here. The later tests work on real temporary folders: they write and read
 * back the small text file that identifies a backup, and scan a storage tree for its files and
 * highest id. Many checks start from stale values, because a failing call must also clear its
 * outputs.
 */
#include "ksStoragePaths.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ksTempFolder.h"

namespace fs = std::filesystem;

TEST(StoragePathsTest, SubFoldersAndNames)
{
    struct Case {
        int64_t Id;
        const char* Sub;
    };
    // The first folder is the id divided by 100000, the second the id divided by 1000, not a
    // remainder: 1234567 gives 12 and 1234. Zero and negative ids fall into 0/0/.
    const Case cases[] = {
        {1, "0/0/"},        {5, "0/0/"},           {999, "0/0/"}, {1000, "0/1/"}, {99999, "0/99/"},
        {100000, "1/100/"}, {1234567, "12/1234/"}, {0, "0/0/"},   {-7, "0/0/"},   {5000000000LL, "50000/5000000/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetStorageSubDir(c.Id), c.Sub) << c.Id;
    }
    EXPECT_EQ(GetStoredRelativeName(1234567), "12/1234/S1234567.part");
    EXPECT_EQ(GetTransactionRelativeName(5), "0/0/T5.part");
    EXPECT_EQ(GetIncomingTempName(3), "~~T3.part");
    EXPECT_EQ(GetStorageDir("/a/B1_2"), "/a/B1_2/storage");
    EXPECT_EQ(GetSystemDir("/a/B1_2/"), "/a/B1_2/system");
    EXPECT_EQ(GetBackupFatFilePath("/a/B1_2"), "/a/B1_2/system/backupfat.bsys");
    EXPECT_EQ(GetBackupMetadataFilePath("/a/B1_2"), "/a/B1_2/system/backupmd.bsys");
}

TEST(StoragePathsTest, ResolveAccountPath)
{
    struct Case {
        const char* Access;
        bool Resolves;
        const char* Path;
    };
    // A resolved path ends in exactly one slash. In the vsa form, keys and the values of p and fm
    // match in any case, backslashes in sp become slashes, and a missing sp leaves the fv folder
    // alone. A drive letter in fv does not resolve.
    const Case cases[] = {
        {"/srv/backups", true, "/srv/backups/"},
        {"/srv/backups/", true, "/srv/backups/"},
        {"", false, ""},
        {"vsa://p=win-native;fm=bydrivepath;fv=/mnt/e;sp=Store;", true, "/mnt/e/Store/"},
        {"VSA://P=WIN-NATIVE;FM=ByDrivePath;fv=/mnt/e;sp=a\\b;s=x;sm=df;", true, "/mnt/e/a/b/"},
        {"vsa://p=win-native;fm=bydrivepath;fv=/mnt/e;", true, "/mnt/e/"},
        {"vsa://p=win-native;fm=bydrivepath;fv=E:;sp=Store;", false, ""},
        {"vsa://p=unix;fm=bydrivepath;fv=/mnt/e;sp=Store;", false, ""},
        {"vsa://p=win-native;fm=byname;fv=/mnt/e;sp=Store;", false, ""},
        {"vsa://", false, ""},
    };
    for (const Case& c : cases) {
        std::string path = "stale";
        EXPECT_EQ(ResolveAccountPath(c.Access, path), c.Resolves) << c.Access;
        EXPECT_EQ(path, c.Path) << c.Access;
    }

    std::string dir;
    EXPECT_TRUE(GetBackupDirectory("/srv/backups", "ABC", dir, 42));
    EXPECT_EQ(dir, "/srv/backups/BABC_42");
    // dir still holds the previous result here, so the empty string below shows that the failure
    // cleared it.
    EXPECT_FALSE(GetBackupDirectory("vsa://p=x;", "ABC", dir, 42));
    EXPECT_EQ(dir, "");
}

TEST(StoragePathsTest, StorageFilePathCreatesItsFolder)
{
    TKsTempFolder temp;
    const std::string backup = temp.File("B1_2");
    // The folders are created down to the last level, but not the file, which is left to the
    // caller.
    const std::string path = GetStorageFilePath(backup, GetStoredRelativeName(1234567));
    EXPECT_EQ(path, backup + "/storage/12/1234/S1234567.part");
    EXPECT_TRUE(fs::is_directory(backup + "/storage/12/1234"));
    EXPECT_FALSE(fs::exists(path));
}

TEST(StoragePathsTest, BackupInfosRoundTripAndLayout)
{
    TKsTempFolder temp;
    std::string writer;
    std::string name = "stale";
    int64_t id = 0;
    std::string error;
    EXPECT_FALSE(WriteBackupInfos(temp.File("missing"), "W", 1, "n", error));
    EXPECT_EQ(error, "the folder does not exist");
    // A missing file is a failure, whereas an empty one reads successfully with default values.
    EXPECT_FALSE(ReadBackupInfos(temp.Path(), writer, id, name));
    EXPECT_EQ(name, "");
    // A file that cannot be written says why.
    {
        TKsTempFolder blocked;
        // A folder under the file's own name blocks the write whatever rights the test runs with.
        std::filesystem::create_directory(blocked.File("backupinfos.bsys"));
        EXPECT_FALSE(WriteBackupInfos(blocked.Path(), "W", 1, "n", error));
        EXPECT_NE(error.find("backupinfos.bsys"), std::string::npos) << error;
    }

    // The line break inside the name must not start a second LocalBackupID line: CR and LF each
    // become a space, hence the two spaces below. The id exceeds 32 bits.
    ASSERT_TRUE(WriteBackupInfos(temp.Path(), "{AB-12}", 5000000000LL, "Docs\r\nLocalBackupID=9", error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(ReadTextFile(temp.File("backupinfos.bsys")),
              "[BackupInfos]\r\nWriterUID={AB-12}\r\nLocalBackupID=5000000000\r\nBackupName=Docs  LocalBackupID=9\r\n");
    ASSERT_TRUE(ReadBackupInfos(temp.Path(), writer, id, name));
    EXPECT_EQ(writer, "{AB-12}");
    EXPECT_EQ(id, 5000000000LL);
    EXPECT_EQ(name, "Docs  LocalBackupID=9");
}

TEST(StoragePathsTest, ReadBackupInfosCases)
{
    struct Case {
        const char* Text;
        bool Ok;
        const char* Writer;
        int64_t Id;
        const char* Name;
    };
    // Section and key names match in any case, values are trimmed, and the first of two equal keys
    // wins. A missing id reads as 0, but one that is not a number fails the read, with the name
    // still delivered.
    const Case cases[] = {
        {"[backupinfos]\nwriteruid = W1 \nlocalbackupid=7\nbackupname=N\n", true, "W1", 7, "N"},
        {"[BackupInfos]\r\nWriterUID=W\r\n", true, "W", 0, ""},
        {"[BackupInfos]\r\nLocalBackupID=abc\r\nBackupName=N\r\n", false, "", 0, "N"},
        {"[Other]\r\nWriterUID=X\r\n[BackupInfos]\r\nWriterUID=W\r\nWriterUID=Y\r\nLocalBackupID=3\r\n", true, "W", 3,
         ""},
        {"", true, "", 0, ""},
    };
    for (const Case& c : cases) {
        TKsTempFolder temp;
        WriteTextFile(temp.File("backupinfos.bsys"), c.Text);
        std::string writer;
        std::string name;
        int64_t id = -1;
        EXPECT_EQ(ReadBackupInfos(temp.Path(), writer, id, name), c.Ok) << c.Text;
        EXPECT_EQ(writer, c.Writer) << c.Text;
        EXPECT_EQ(name, c.Name) << c.Text;
        // After a failure the id is unspecified, so the 0 in that row is not compared.
        if (c.Ok) {
            EXPECT_EQ(id, c.Id) << c.Text;
        }
    }
}

// The stored files where their ids put them, and the highest id of a stored or transaction
// file, found from the highest folders down; names and places of anything else are passed over.
TEST(StoragePathsTest, StoredFilesOnDiskAndTheHighestId)
{
    TKsTempFolder temp;
    const std::string storage = temp.File("storage");
    fs::create_directories(storage);
    EXPECT_EQ(HighestStorageIdOnDisk(storage), 0);
    EXPECT_EQ(HighestStorageIdOnDisk(temp.File("none")), 0);
    const auto put = [&](const std::string& Relative) {
        fs::create_directories(fs::path(storage + "/" + Relative).parent_path());
        WriteTextFile(storage + "/" + Relative, "x");
    };
    put(GetStoredRelativeName(7));
    put(GetStoredRelativeName(1500));
    put(GetTransactionRelativeName(2100));
    // Id 999999 belongs in 9/999/, so here it must not count as the highest.
    put("0/1/S999999.part"); // not where its id puts it
    put("0/1/Sx.part");
    put("0/1/notes.txt");
    // The scan must back out of empty folders at both levels: 3/300 would hold ids from 300000,
    // and 0/5 ids from 5000.
    fs::create_directories(storage + "/3/300"); // an empty folder above every file
    fs::create_directories(storage + "/0/5");
    // The transaction file counts here, so its id is not handed out again, but the walk over
    // stored files below leaves it out.
    EXPECT_EQ(HighestStorageIdOnDisk(storage), 2100);

    std::map<int64_t, std::string> stored;
    ForEachStoredFile(storage, [&](int64_t Id, const std::string& Path) { stored[Id] = Path; });
    EXPECT_EQ(stored, (std::map<int64_t, std::string>{{7, storage + "/0/0/S7.part"},
                                                      {1500, storage + "/0/1/S1500.part"}}));

    char kind = 0;
    int64_t id = 0;
    EXPECT_TRUE(ParseStorageFileName("T42.part", kind, id));
    EXPECT_EQ(kind, 'T');
    EXPECT_EQ(id, 42);
    // The last name has 19 digits and is refused although its number would still fit in int64_t.
    for (const char* name : {"S.part", "S42.txt", "U42.part", "S-4.part", "S4 .part", "S1234567890123456789.part"}) {
        EXPECT_FALSE(ParseStorageFileName(name, kind, id)) << name;
    }
}
