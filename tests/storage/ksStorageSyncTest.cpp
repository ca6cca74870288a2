// The durability of what the storage writes: the syncs of a commit come after the renames
// and before anything else may rely on the files, a failed sync fails the step, and a file
// replaced as a whole is synced before its rename and its folder after it.

#include "ksStorageSync.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStorageBroker.h"
#include "ksFileReplace.h"
#include "ksStoragePaths.h"
#include "ksStorageTestHelpers.h"
#include "ksTempFolder.h"

namespace fs = std::filesystem;

namespace {

// Installs a sync that records each call (with what the disk shows at that moment) and
// fails the calls of one kind on demand; the real sync comes back at the end.
class TSyncRecorder {
public:
    struct TCall {
        TKsSyncKind Kind;
        std::string Path;
        bool operator==(const TCall&) const = default;
    };

    TSyncRecorder()
    {
        SetStorageSyncProc([this](TKsSyncKind Kind, const std::string& Path, std::string& Error) {
            Calls.push_back({Kind, Path});
            if (OnSync) {
                OnSync();
            }
            if (Failing && *Failing == Kind) {
                Error = "injected sync failure";
                return false;
            }
            return true;
        });
    }
    ~TSyncRecorder() { SetStorageSyncProc(nullptr); }
    TSyncRecorder(const TSyncRecorder&) = delete;
    TSyncRecorder& operator=(const TSyncRecorder&) = delete;

    std::vector<TCall> Calls;
    std::optional<TKsSyncKind> Failing;
    std::function<void()> OnSync;
};

struct TBroker {
    TKsTempFolder Temp;
    TKsLogRecorder Log;
    std::string Dir = Temp.File("BW_3");
    std::unique_ptr<TKsBackupStorageBroker> Broker =
        std::make_unique<TKsBackupStorageBroker>(Log.Logger(), tkBackup, 7, 3, "Docs", "W", Dir);

    std::string Stored(int64_t Id) const { return GetStorageDir(Dir) + "/" + GetStoredRelativeName(Id); }
    void Validate(int64_t StorageId, const std::string& Text)
    {
        int64_t incoming = 0;
        TKsStoredFileInfo info = EmptyStoredFileInfo();
        std::unique_ptr<TKsFileStream> file;
        ASSERT_TRUE(Broker->CreateIncomingFile(incoming, info, file, EmptyAlgorithmField()));
        file->WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
        file.reset();
        ASSERT_TRUE(Broker->FinishIncoming(TKsBackupStorageBroker::kFinishValidate, StorageId, incoming));
    }
};

} // namespace

TEST(TKsStorageSyncTest, TheStoredFilesAreSyncedOnceAfterTheirRenames)
{
    TBroker b;
    b.Validate(4, "four");
    b.Validate(5, "five");
    TSyncRecorder sync;
    std::vector<bool> storedAtSync;
    sync.OnSync = [&] { storedAtSync = {fs::exists(b.Stored(4)), fs::exists(b.Stored(5))}; };
    ASSERT_TRUE(b.Broker->StoreValidated());
    const std::vector<TSyncRecorder::TCall> expected = {{TKsSyncKind::FileSystem, GetStorageDir(b.Dir)}};
    EXPECT_EQ(sync.Calls, expected);
    EXPECT_EQ(storedAtSync, (std::vector<bool>{true, true}));

    // A commit with nothing stored (a restore, a transaction without files) has nothing to sync.
    sync.Calls.clear();
    EXPECT_TRUE(b.Broker->StoreValidated());
    EXPECT_TRUE(b.Broker->Commit());
    EXPECT_TRUE(sync.Calls.empty());
}

TEST(TKsStorageSyncTest, AFailedSyncFailsTheStoreAndIsLogged)
{
    TBroker b;
    b.Validate(4, "four");
    TSyncRecorder sync;
    sync.Failing = TKsSyncKind::FileSystem;
    EXPECT_FALSE(b.Broker->StoreValidated());
    EXPECT_TRUE(b.Log.Contains("Storage error for backup #3: cannot make the stored files durable (injected sync "
                               "failure)."))
        << ::testing::PrintToString(b.Log.Lines());
    // The catalog does not commit after a failed store; the commit of the storage says so too.
    EXPECT_FALSE(b.Broker->Commit());
}

TEST(TKsStorageSyncTest, AFileReplacedAsAWholeIsSyncedBeforeItsRenameAndItsFolderAfter)
{
    TKsTempFolder temp;
    const std::string path = temp.File("locks.txt");
    struct TCase {
        std::optional<TKsSyncKind> Failing;
        std::string Content; // of the file afterwards
        bool Fails;
    };
    const std::vector<TCase> cases = {
        {std::nullopt, "new", false},
        {TKsSyncKind::File, "old", true},   // never renamed: the old list stays
        {TKsSyncKind::Folder, "new", true}, // renamed, but its name may not have reached the disk
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Content + (test.Fails ? " fails" : ""));
        WriteTextFile(path, "old");
        TSyncRecorder sync;
        sync.Failing = test.Failing;
        std::string contentAtFileSync;
        std::string newAtFileSync;
        sync.OnSync = [&] {
            if (sync.Calls.size() == 1) {
                contentAtFileSync = ReadTextFile(path);
                newAtFileSync = ReadTextFile(sync.Calls[0].Path);
            }
        };
        std::string error;
        EXPECT_EQ(KsReplaceFileDurably(path, "new", 0640, error), !test.Fails);
        EXPECT_EQ(error, test.Fails ? "injected sync failure" : "");
        EXPECT_EQ(ReadTextFile(path), test.Content);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
        // Nothing but the file is left in its folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
        EXPECT_EQ(contentAtFileSync, "old"); // the new file was synced before the rename
        EXPECT_EQ(newAtFileSync, "new");     // whole
        ASSERT_GE(sync.Calls.size(), 1u);
        EXPECT_EQ(sync.Calls[0].Kind, TKsSyncKind::File);
        EXPECT_TRUE(sync.Calls[0].Path.starts_with(path + ".")) << sync.Calls[0].Path; // beside it
        if (test.Failing != TKsSyncKind::File) {
            ASSERT_EQ(sync.Calls.size(), 2u);
            EXPECT_EQ(sync.Calls[1], (TSyncRecorder::TCall{TKsSyncKind::Folder, temp.Path()}));
        }
    }
}

TEST(TKsStorageSyncTest, TheRealSyncWorksOnEachKindAndNamesWhatItCannotOpen)
{
    TKsTempFolder temp;
    WriteTextFile(temp.File("a"), "a");
    std::string error;
    EXPECT_TRUE(KsStorageSync(TKsSyncKind::FileSystem, temp.Path(), error)) << error;
    EXPECT_TRUE(KsStorageSync(TKsSyncKind::Folder, temp.Path(), error)) << error;
    EXPECT_TRUE(KsStorageSync(TKsSyncKind::File, temp.File("a"), error)) << error;
    EXPECT_FALSE(KsStorageSync(TKsSyncKind::File, temp.File("missing"), error));
    EXPECT_NE(error.find(temp.File("missing")), std::string::npos) << error;
}
