/*
 * Drives the one shared lock manager against a temporary home and compares its sorted in-memory
 * list with the text file etc/lockslist.lock, which holds one folder path per line. Sessions
 * acquire and release by backup id, and the file is rewritten to match. A start-up cleanup then
 * reads the file that an ended process left, clears unfinished files from the folders it names and
 * removes it. The manager outlives each test, so a test has to release what it acquired, or the
 * next one starts with a filled list.
 */
#include "ksBackupLockManager.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ksStoragePaths.h"
#include "ksStorageTestHelpers.h"
#include "ksTempHome.h"

namespace fs = std::filesystem;

TEST(BackupLockManagerTest, ListSortedByIdDescendingAndMirroredOnDisk)
{
    TKsTempHome home;
    TKsBackupLockManager& locks = TKsBackupLockManager::Instance();
    const std::string list = home.File("etc/lockslist.lock");
    // The value is 4294967301. An id cut to 32 bits would become 5 and count as a second lock on
    // "/b/5"; compared in full, it sorts first.
    const int64_t high = (int64_t{1} << 32) + 5; // same low 32 bits as 5
    locks.Acquire("/b/5", 5);
    locks.Acquire("/b/high", high);
    locks.Acquire("/b/9", 9);
    // A second lock on a held id only raises its count: the list keeps the first path, "/b/5", and
    // gains no line.
    locks.Acquire("/b/5-again", 5);
    EXPECT_EQ(ReadTextFile(list), "/b/high\r\n/b/9\r\n/b/5\r\n");

    // Find also reports where a missing id belongs. With high, 9 and 5 at indexes 0, 1 and 2, id 7
    // would go in at 2 and id 100 at 1.
    size_t index = 99;
    EXPECT_TRUE(locks.Find(9, index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(locks.Find(7, index));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(locks.Find(100, index));
    EXPECT_EQ(index, 1u);

    // Id 5 was acquired twice, so the first release leaves the file as it is and only the second
    // drops the line.
    locks.Release(5);
    EXPECT_EQ(ReadTextFile(list), "/b/high\r\n/b/9\r\n/b/5\r\n");
    locks.Release(5);
    EXPECT_EQ(ReadTextFile(list), "/b/high\r\n/b/9\r\n");
    locks.Release(42);
    locks.Release(high);
    locks.Release(9);
    EXPECT_EQ(ReadTextFile(list), "");
    EXPECT_TRUE(locks.Locks().empty());
}

TEST(BackupLockManagerTest, CleanupDeletesIncomingAndTransactionFilesOnly)
{
    TKsTempHome home;
    const std::string dir = home.File("acct/BW_1");
    const std::string storage = GetStorageDir(dir);
    fs::create_directories(storage + "/0/0");
    fs::create_directories(storage + "/12/1234");
    // A file goes when its name begins with T or t, or with "~~", and ends in ".part" in either
    // case, at the top of the storage folder as well as two levels down.
    const std::vector<std::string> removed = {storage + "/0/0/T1.part", storage + "/12/1234/T1234567.PART",
                                              storage + "/0/0/t2.part", storage + "/~~T3.part"};
    const std::vector<std::string> kept = {storage + "/0/0/S1.part", storage + "/12/1234/S1234567.part",
                                           storage + "/0/0/T4.tmp", dir + "/backupinfos.bsys"};
    for (const std::string& path : removed) {
        WriteTextFile(path, "x");
    }
    for (const std::string& path : kept) {
        WriteTextFile(path, "x");
    }
    const std::string list = home.File("etc/lockslist.lock");
    fs::create_directories(home.File("etc"));
    // The second folder does not exist. It must neither stop the cleanup nor keep the list from
    // being deleted, and it is still logged.
    WriteTextFile(list, dir + "\r\n" + home.File("acct/gone") + "\r\n");

    TKsLogRecorder log;
    TKsBackupLockManager::CleanupLockedDirectories(log.Logger());
    for (const std::string& path : removed) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const std::string& path : kept) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_FALSE(fs::exists(list));
    const std::vector<std::string> lines = {"Cleaning up directory \"" + dir + "\"...",
                                            "Cleaning up directory \"" + home.File("acct/gone") + "\"..."};
    EXPECT_EQ(log.Lines(), lines);
    EXPECT_EQ(log.Levels(), (std::vector<int>{1, 1}));

    // Without a list nothing happens.
    TKsLogRecorder quiet;
    TKsBackupLockManager::CleanupLockedDirectories(quiet.Logger());
    EXPECT_TRUE(quiet.Lines().empty());
}

TEST(BackupLockManagerTest, AFailedListWriteRaisesAndKeepsNothing)
{
    TKsTempHome home;
    fs::create_directories(home.File("etc/lockslist.lock/x")); // the new list cannot take the list's name
    EXPECT_ANY_THROW(TKsBackupLockManager::Instance().Acquire("/b/1", 1));
    // The entry has to leave memory again when the write fails, or the manager would hold a lock
    // that the file does not show.
    EXPECT_TRUE(TKsBackupLockManager::Instance().Locks().empty());
    for (const auto& entry : fs::directory_iterator(home.File("etc"))) {
        EXPECT_EQ(entry.path().filename(), "lockslist.lock"); // no new list left beside it
    }
}

TEST(BackupLockManagerTest, SessionsOnSeveralThreads)
{
    TKsTempHome home;
    TKsBackupLockManager& locks = TKsBackupLockManager::Instance();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&locks, t] {
            for (int i = 0; i < 50; ++i) {
                // Thread 0 starts at id 0, thread 1 at 1, thread 2 at 2 and thread 3 at 0 again,
                // so the same id is often held by several threads and its count is really
                // contended.
                const int64_t id = (t + i) % 3;
                locks.Acquire("/b/" + std::to_string(id), id);
                locks.Release(id);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(locks.Locks().empty());
    EXPECT_EQ(ReadTextFile(home.File("etc/lockslist.lock")), "");
}
