// A shared file of the embedded engine left locked by a process that died: the engine's mutex
// is a plain process-shared one, so a process killed while holding it leaves it locked for
// good. The files here have the engine's form (a 16-byte header, version 1, then the mutex),
// and the dead holder is a real child process that took the mutex and ended.

#include "ksFbLockCheck.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ksFbDatabase.h"
#include "ksTempCatalog.h"
#include "ksText.h"

namespace {

constexpr size_t kFileSize = 4096;

// A file of the engine's form, mapped here as the engine maps it.
class TEngineFile {
public:
    explicit TEngineFile(const std::string& Path, uint16_t HeaderVersion = 1, bool Robust = false) : FPath(Path)
    {
        const int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << Path;
        EXPECT_EQ(::ftruncate(fd, kFileSize), 0);
        FView = static_cast<unsigned char*>(::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        EXPECT_NE(FView, MAP_FAILED);
        std::memcpy(FView + 2, &HeaderVersion, sizeof(HeaderVersion));
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        if (Robust) {
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        }
        pthread_mutex_init(Mutex(), &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~TEngineFile()
    {
        Unmap();
        ::unlink(FPath.c_str());
    }
    TEngineFile(const TEngineFile&) = delete;
    TEngineFile& operator=(const TEngineFile&) = delete;

    pthread_mutex_t* Mutex() { return reinterpret_cast<pthread_mutex_t*>(FView + 16); }
    const std::string& Path() const { return FPath; }

    // A child process takes the mutex and ends without giving it back; returns its id.
    pid_t LeaveLockedByDeadChild()
    {
        const pid_t child = ::fork();
        if (child == 0) {
            pthread_mutex_lock(Mutex());
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return child;
    }

    void Unmap()
    {
        if (FView != nullptr && FView != MAP_FAILED) {
            ::munmap(FView, kFileSize);
        }
        FView = nullptr;
    }

private:
    std::string FPath;
    unsigned char* FView = nullptr;
};

TEST(FbLockCheck, OnlyAMutexLeftByADeadProcessIsStale)
{
    TKsTempFolder folder;
    {
        TEngineFile file(folder.File("free"));
        EXPECT_FALSE(FindStaleEngineLock(file.Path()));
    }
    {
        // Held by a thread that runs (this one).
        TEngineFile file(folder.File("live"));
        pthread_mutex_lock(file.Mutex());
        EXPECT_FALSE(FindStaleEngineLock(file.Path()));
        pthread_mutex_unlock(file.Mutex());
    }
    {
        // Held by a running thread other than the process's first.
        TEngineFile file(folder.File("live-thread"));
        std::promise<void> taken;
        std::promise<void> checked;
        std::thread holder([&] {
            pthread_mutex_lock(file.Mutex());
            taken.set_value();
            checked.get_future().wait();
            pthread_mutex_unlock(file.Mutex());
        });
        taken.get_future().wait();
        EXPECT_FALSE(FindStaleEngineLock(file.Path()));
        checked.set_value();
        holder.join();
    }
    {
        // Another layout than the engine's: never taken for a stale lock.
        TEngineFile file(folder.File("other-version"), 2);
        file.LeaveLockedByDeadChild();
        EXPECT_FALSE(FindStaleEngineLock(file.Path()));
    }
    {
        // A robust mutex heals itself at its next lock.
        TEngineFile file(folder.File("robust"), 1, true);
        file.LeaveLockedByDeadChild();
        EXPECT_FALSE(FindStaleEngineLock(file.Path()));
    }
    WriteTextFile(folder.File("short"), "tiny");
    EXPECT_FALSE(FindStaleEngineLock(folder.File("short")));
    EXPECT_FALSE(FindStaleEngineLock(folder.File("missing")));
}

TEST(FbLockCheck, ADeadHolderIsNamedWithTheProcessesThatStillMapTheFile)
{
    TKsTempFolder folder;
    TEngineFile file(folder.File("fb_lock_test"));
    const pid_t dead = file.LeaveLockedByDeadChild();

    auto stale = FindStaleEngineLock(file.Path());
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->DeadOwner, dead);
    ASSERT_EQ(stale->Holders.size(), 1u);
    EXPECT_EQ(stale->Holders[0].rfind(Format("%d (", ::getpid()), 0), 0u) << stale->Holders[0];
    EXPECT_NE(stale->Holders[0].find("this process"), std::string::npos) << stale->Holders[0];
    const std::string text = stale->Describe();
    EXPECT_NE(text.find(Format("left locked by process %d", dead)), std::string::npos) << text;
    EXPECT_NE(text.find("this process"), std::string::npos) << text;

    // Once no process maps it, the engine rebuilds it at the next attachment.
    file.Unmap();
    stale = FindStaleEngineLock(file.Path());
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->Holders.empty());
    EXPECT_NE(stale->Describe().find("the next attachment rebuilds it"), std::string::npos) << stale->Describe();
}

// The attachment is refused at once, with the reason, instead of waiting for ever; once no
// process holds the stale file, the engine rebuilds it and the same connection attaches.
TEST(FbLockCheck, AConnectionRefusesACatalogLeftLockedWhileProcessesHoldIt)
{
    TKsTempCatalog catalog;
    TKsFbDatabase database;
    database.SetClientLibrary(TKsTempCatalog::ClientLibrary());
    database.DatabaseName = catalog.FilePath();
    database.UserName = catalog.Settings().UserName;
    database.Password = catalog.Settings().Password;
    // Loads the engine, so that the lock folder is the one it uses.
    database.Connect();
    database.Disconnect();

    struct stat info {};
    ASSERT_EQ(::stat(catalog.FilePath().c_str(), &info), 0);
    const uint64_t numbers[2] = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    unsigned char bytes[sizeof(numbers)];
    std::memcpy(bytes, numbers, sizeof(bytes));
    std::string id;
    for (const unsigned char byte : bytes) {
        id += Format("%02x", static_cast<unsigned>(byte));
    }
    const std::string lockTable = EngineLockFolder() + "/fb_lock_" + id;
    // The engine drops its lock table with the last attachment; the made one stands in for it.
    ASSERT_NE(::access(lockTable.c_str(), F_OK), 0) << lockTable;
    {
        TEngineFile file(lockTable);
        // The root's trace area is among them while any process of the root has the engine.
        const std::vector<std::string> files = EngineFilesOfDatabase(EngineLockFolder(), catalog.FilePath());
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files[0], lockTable);
        const pid_t dead = file.LeaveLockedByDeadChild();
        try {
            database.Connect();
            ADD_FAILURE() << "connected to a catalog left locked";
        } catch (const EKsDatabaseError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(Format("Cannot connect to the database \"%s\": ", catalog.FilePath()), 0), 0u)
                << text;
            EXPECT_NE(text.find(Format("left locked by process %d", dead)), std::string::npos) << text;
        }
        EXPECT_FALSE(database.Connected());
        // The file goes with its last holder, as the engine's own files do.
    }
    database.Connect();
    EXPECT_TRUE(database.Connected());
    database.Disconnect();
}

} // namespace
