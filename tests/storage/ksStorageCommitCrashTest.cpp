// A process that dies anywhere in a commit, between the renames of the transaction files and
// the deletion of the replaced stored files, must leave every version that the catalog holds
// with its stored file after the clean-up at the next start.

#include <cstring>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ksBackupLockManager.h"
#include "ksServerStorageManager.h"
#include "ksStoragePaths.h"
#include "ksStorageTestHelpers.h"
#include "ksTempHome.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCrashed = 42;
constexpr int kCompleted = 0;
constexpr int kChildFailed = 1;

// The committed versions of the catalog (version id -> storage id), replaced whole at
// every commit as a database commit is: a crash leaves the old state or the new one.
using TCatalog = std::map<int64_t, int64_t>;

void SaveCatalog(const std::string& Path, const TCatalog& Catalog)
{
    std::string text;
    for (const auto& [version, storage] : Catalog) {
        text += Format("%d=%d\n", version, storage);
    }
    WriteTextFile(Path + ".new", text);
    fs::rename(Path + ".new", Path);
}

TCatalog LoadCatalog(const std::string& Path)
{
    TCatalog catalog;
    const std::string text = ReadTextFile(Path);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        catalog[StrToInt64(line.substr(0, equals))] = StrToInt64(line.substr(equals + 1));
        start = end + 1;
    }
    return catalog;
}

std::string DataOf(int64_t StorageId)
{
    return Format("content of storage id %d", StorageId);
}

TKsBackupStruct Record(bool Cleared)
{
    TKsBackupStruct record;
    std::memset(&record, 0, sizeof record);
    record.ID = 3;
    CopyToCharArray(record.Name, "Docs");
    record.Cleared = Cleared;
    return record;
}

struct TCrashFixture {
    TKsTempHome Home;
    std::string Account = Home.File("storage");
    std::string Dir = Account + "/BW_3";
    std::string CatalogFile = Home.File("catalog.txt");

    TCrashFixture() { fs::create_directories(Account); }

    bool Open(TKsServerStorageManager& Manager, bool First)
    {
        return Manager.OpenStorage(tkBackup, First, false, 0, "W", Account, "Docs", 3) == kOpenStorageOpened &&
               Manager.OpenBackup(Record(First)) == kOpenBackupOpened;
    }
    std::string Stored(int64_t Id) const { return GetStorageDir(Dir) + "/" + GetStoredRelativeName(Id); }

    // Versions 1 to 3 in storage ids 1 to 3, committed.
    void FirstBackup()
    {
        TKsServerStorageManager manager;
        TKsFakeCatalogExporter exporter;
        ASSERT_TRUE(Open(manager, true));
        for (int64_t id = 1; id <= 3; ++id) {
            ASSERT_TRUE(UploadFile(manager, id, DataOf(id)));
        }
        ASSERT_TRUE(manager.StoreValidatedFiles());
        SaveCatalog(CatalogFile, {{1, 1}, {2, 2}, {3, 3}});
        ASSERT_TRUE(manager.CommitWithExport(exporter, true));
        ASSERT_TRUE(manager.CloseBackup());
    }

    // In a child process: versions 1 and 2 get new contents (storage ids 4 and 5) and their
    // old stored files are marked; the process ends at point CrashPoint of the commit.
    [[noreturn]] void SecondBackupInChild(int CrashPoint)
    {
        int point = 0;
        auto reach = [&] {
            if (++point == CrashPoint) {
                _exit(kCrashed);
            }
        };
        TKsServerStorageManager manager;
        if (!Open(manager, false) || !UploadFile(manager, 4, DataOf(4)) || !UploadFile(manager, 5, DataOf(5)) ||
            !manager.MarkFileForDeletion(0, EmptyStoredFileInfo(), 1) ||
            !manager.MarkFileForDeletion(0, EmptyStoredFileInfo(), 2)) {
            _exit(kChildFailed);
        }
        manager.SetCommitProbe([&](TKsCommitStep, int64_t) { reach(); });
        reach();                              // 1: nothing renamed yet
        if (!manager.StoreValidatedFiles()) { // 2, 3: after each rename
            _exit(kChildFailed);
        }
        SaveCatalog(CatalogFile, {{1, 4}, {2, 5}, {3, 3}});
        reach();                                  // 4: the catalog committed
        if (!manager.Commit(TKsCommitExport{})) { // 5, 6: after each deletion
            _exit(kChildFailed);
        }
        reach(); // 7: committed, backup still open
        manager.CloseBackup();
        _exit(kCompleted);
    }
};

} // namespace

TEST(CommitCrashTest, EveryCommittedVersionKeepsItsStoredFile)
{
    for (int crashPoint = 1; crashPoint <= 8; ++crashPoint) {
        SCOPED_TRACE(Format("crash point %d", crashPoint));
        TCrashFixture f;
        f.FirstBackup();

        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            f.SecondBackupInChild(crashPoint);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), crashPoint <= 7 ? kCrashed : kCompleted);

        // The next start.
        TKsLogRecorder log;
        TKsBackupLockManager::CleanupLockedDirectories(log.Logger());
        EXPECT_EQ(log.Lines().size(), crashPoint <= 7 ? 1u : 0u);

        const TCatalog catalog = LoadCatalog(f.CatalogFile);
        ASSERT_EQ(catalog.size(), 3u);
        const bool committed = crashPoint >= 4;
        EXPECT_EQ(catalog.at(1), committed ? 4 : 1);
        for (const auto& [version, storage] : catalog) {
            EXPECT_EQ(ReadSingleBlock(f.Stored(storage)), DataOf(storage)) << "version " << version;
        }
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(GetStorageDir(f.Dir))) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(entry.is_directory() || name[0] == 'S') << name;
        }

        // The next transaction numbers its files above both the catalog's largest id and the
        // files on disk: what an interrupted commit left unreferenced is never written over.
        int64_t catalogNext = 0;
        for (const auto& [version, storage] : catalog) {
            catalogNext = std::max(catalogNext, storage + 1);
        }
        TKsServerStorageManager manager;
        ASSERT_TRUE(f.Open(manager, false));
        const bool leftOver = manager.StorageIdTaken(catalogNext);
        EXPECT_EQ(leftOver, !committed && crashPoint >= 2) << "id " << catalogNext;
        const int64_t next = std::max(catalogNext, manager.HighestStorageIdOnDisk() + 1);
        EXPECT_FALSE(manager.StorageIdTaken(next));
        ASSERT_TRUE(UploadFile(manager, next, "again"));
        ASSERT_TRUE(manager.StoreValidatedFiles());
        ASSERT_TRUE(manager.Commit(TKsCommitExport{}));
        EXPECT_EQ(ReadSingleBlock(f.Stored(next)), "again");
        if (leftOver) {
            EXPECT_EQ(ReadSingleBlock(f.Stored(catalogNext)), DataOf(catalogNext));
        }
        ASSERT_TRUE(manager.CloseBackup());
    }
}
