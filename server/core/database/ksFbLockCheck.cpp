#include "ksFbLockCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ksFbClient.h"
#include "ksText.h"
#include "ksThreads.h"

namespace {

// Every shared file of the engine starts with a 16-byte header (type, header version 1,
// version, time stamp) followed by its mutex.
constexpr size_t kHeaderSize = 16;
constexpr uint16_t kHeaderVersion = 1;
// glibc's mutex kind bits: shared between processes, robust (a robust mutex heals itself).
constexpr int kKindProcessShared = 128;
constexpr int kKindRobust = 16;
// Between the two looks at a held mutex: its holder may have been caught between taking it
// and writing its id.
constexpr auto kSecondLook = std::chrono::milliseconds(200);
constexpr auto kWatchPeriod = std::chrono::seconds(5);

struct TMutexState {
    int Lock = 0;
    int Owner = 0;
};

// The mutex of File as it stands; nothing when File has not the engine's form.
std::optional<TMutexState> ReadMutex(const std::string& File)
{
    const int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    const size_t length = kHeaderSize + sizeof(pthread_mutex_t);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) < length) {
        ::close(fd);
        return std::nullopt;
    }
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const unsigned char*>(view);
    uint16_t headerVersion = 0;
    std::memcpy(&headerVersion, bytes + 2, sizeof(headerVersion));
    const auto* mutex = reinterpret_cast<const pthread_mutex_t*>(bytes + kHeaderSize);
    // Other processes change the mutex while it is read.
    const int kind = __atomic_load_n(&mutex->__data.__kind, __ATOMIC_ACQUIRE);
    TMutexState state;
    state.Lock = __atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE);
    state.Owner = __atomic_load_n(&mutex->__data.__owner, __ATOMIC_ACQUIRE);
    ::munmap(view, length);
    if (headerVersion != kHeaderVersion || (kind & kKindProcessShared) == 0 || (kind & kKindRobust) != 0) {
        return std::nullopt;
    }
    return state;
}

bool ProcFileSystemMounted()
{
    struct stat info {};
    return ::stat("/proc/self/maps", &info) == 0;
}

// Whether a thread of that id runs: /proc knows every thread by its id, not only the first
// thread of each process (kill(2) knows only those).
bool ThreadRuns(int Id)
{
    struct stat info {};
    return ::stat(Format("/proc/%d", Id).c_str(), &info) == 0;
}

bool HeldByTheDead(const TMutexState& State)
{
    return State.Lock != 0 && State.Owner > 0 && !ThreadRuns(State.Owner);
}

std::string ReadWholeFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the maps text names File as a mapped file (the name ends its line).
bool MapsName(const std::string& Maps, const std::string& File)
{
    const std::string wanted = " " + File + "\n";
    return Maps.find(wanted) != std::string::npos;
}

// The processes that map File, "pid (program)"; this one too, marked, when IncludeSelf.
std::vector<std::string> ProcessesMapping(const std::string& File, bool IncludeSelf = true)
{
    std::vector<std::string> holders;
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr) {
        return holders;
    }
    const int self = static_cast<int>(::getpid());
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != 0 || (!IncludeSelf && pid == self)) {
            continue;
        }
        if (!MapsName(ReadWholeFile(Format("/proc/%d/maps", pid)), File)) {
            continue;
        }
        std::string name = ReadWholeFile(Format("/proc/%d/comm", pid));
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.pop_back();
        }
        holders.push_back(pid == self ? Format("%d (%s, this process)", pid, name) : Format("%d (%s)", pid, name));
    }
    ::closedir(folder);
    return holders;
}

std::string CanonicalPath(const std::string& File)
{
    char* resolved = ::realpath(File.c_str(), nullptr);
    if (resolved == nullptr) {
        return File;
    }
    std::string path(resolved);
    std::free(resolved);
    return path;
}

// The engine's name of a database file: its device and file numbers, as bytes in the
// machine's order, in hexadecimal.
std::string EngineDatabaseId(const struct stat& Info)
{
    const uint64_t numbers[2] = {static_cast<uint64_t>(Info.st_dev), static_cast<uint64_t>(Info.st_ino)};
    unsigned char bytes[sizeof(numbers)];
    std::memcpy(bytes, numbers, sizeof(bytes));
    std::string id;
    for (const unsigned char byte : bytes) {
        id += Format("%02x", static_cast<unsigned>(byte));
    }
    return id;
}

// The files of the engine that this process maps in LockFolder, as /proc/self/maps names them.
std::vector<std::string> MappedEngineFiles(const std::string& LockFolder)
{
    std::vector<std::string> files;
    const std::string prefix = LockFolder + "/";
    std::istringstream maps(ReadWholeFile("/proc/self/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find(prefix);
        if (at == std::string::npos || at == 0 || line[at - 1] != ' ') {
            continue;
        }
        std::string file = line.substr(at);
        bool known = false;
        for (const std::string& seen : files) {
            known = known || seen == file;
        }
        if (!known) {
            files.push_back(std::move(file));
        }
    }
    return files;
}

[[noreturn]] void EndProcess(const TKsStaleEngineLock& Stale)
{
    const std::string line =
        Format("The catalog engine cannot go on: %s This process ends now (exit code %d).", Stale.Describe(),
               kKsEngineLockedExitCode);
    DbLog(3, line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    ::_exit(kKsEngineLockedExitCode);
}

// The process's watch thread; joined when the process exits normally.
class TKsEngineLockWatch {
public:
    TKsEngineLockWatch() : FLockFolder(CanonicalPath(EngineLockFolder())) {}
    TKsEngineLockWatch(const TKsEngineLockWatch&) = delete;
    TKsEngineLockWatch& operator=(const TKsEngineLockWatch&) = delete;

private:
    void Check() const
    {
        for (const std::string& file : MappedEngineFiles(FLockFolder)) {
            if (const auto stale = FindStaleEngineLock(file)) {
                EndProcess(*stale);
            }
        }
    }

    const std::string FLockFolder;
    // The common periodic thread; declared last, so that it starts once the folder is set
    // and stops before anything it reads goes.
    TKsTimerThread FTimer{static_cast<uint32_t>(std::chrono::milliseconds(kWatchPeriod).count()), true,
                          [this](TKsTimerThread&) { Check(); }};
};

} // namespace

std::string TKsStaleEngineLock::Describe() const
{
    std::string text = Format("the engine's shared file \"%s\" was left locked by process %d, which ended without "
                              "releasing it, and every catalog call of a process that has the file open waits for ever",
                              File, DeadOwner);
    if (Holders.empty()) {
        return text + "; no process has it open any more, and the next attachment rebuilds it.";
    }
    std::string holders;
    for (const std::string& holder : Holders) {
        holders += (holders.empty() ? "" : ", ") + holder;
    }
    return text + Format(" (open in %s). The engine rebuilds the file once none of these processes runs.", holders);
}

std::string EngineLockFolder()
{
    if (const char* folder = std::getenv("FIREBIRD_LOCK"); folder != nullptr && *folder != 0) {
        return folder;
    }
    return FirebirdRoot() + "/lock";
}

std::vector<std::string> EngineFilesOfDatabase(const std::string& LockFolder, const std::string& DatabaseFile)
{
    std::vector<std::string> files;
    struct stat info {};
    if (DatabaseFile.empty() || ::stat(DatabaseFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return files;
    }
    const std::string id = EngineDatabaseId(info);
    for (const std::string& name : {"fb_lock_" + id, "fb12_monitor_" + id, std::string("fb12_trace")}) {
        const std::string file = Format("%s/%s", LockFolder, name);
        struct stat fileInfo {};
        if (::stat(file.c_str(), &fileInfo) == 0) {
            files.push_back(file);
        }
    }
    return files;
}

std::optional<TKsStaleEngineLock> FindStaleEngineLock(const std::string& File)
{
    // Without /proc no thread could be told alive: nothing is called stale.
    if (!ProcFileSystemMounted()) {
        return std::nullopt;
    }
    const auto first = ReadMutex(File);
    if (!first || !HeldByTheDead(*first)) {
        return std::nullopt;
    }
    std::this_thread::sleep_for(kSecondLook);
    const auto second = ReadMutex(File);
    if (!second || !HeldByTheDead(*second) || second->Owner != first->Owner) {
        return std::nullopt;
    }
    TKsStaleEngineLock stale;
    stale.File = CanonicalPath(File);
    stale.DeadOwner = second->Owner;
    stale.Holders = ProcessesMapping(stale.File);
    return stale;
}

std::vector<std::string> ProcessesAttachedToDatabase(const std::string& DatabaseFile)
{
    std::set<std::string> holders;
    const std::vector<std::string> files = EngineFilesOfDatabase(EngineLockFolder(), DatabaseFile);
    for (const std::string& file : files) {
        // The trace area is shared by every database: mapping it says nothing of this one.
        if (file.ends_with("/fb12_trace")) {
            continue;
        }
        for (std::string& holder : ProcessesMapping(CanonicalPath(file), false)) {
            holders.insert(std::move(holder));
        }
    }
    return {holders.begin(), holders.end()};
}

std::vector<std::string> EngineLockFoldersOfDatabase(const std::string& DatabaseFile)
{
    std::set<std::string> folders;
    struct stat info {};
    if (DatabaseFile.empty() || ::stat(DatabaseFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    const std::string id = EngineDatabaseId(info);
    const std::string names[] = {"/fb_lock_" + id, "/fb12_monitor_" + id};
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return {};
    }
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != 0) {
            continue;
        }
        std::istringstream maps(ReadWholeFile(Format("/proc/%d/maps", pid)));
        std::string line;
        while (std::getline(maps, line)) {
            // The file's name is the line's last field, and the first to hold a "/".
            const size_t at = line.find('/');
            if (at == std::string::npos) {
                continue;
            }
            const std::string file = line.substr(at);
            for (const std::string& name : names) {
                if (file.size() > name.size() && file.ends_with(name)) {
                    folders.insert(file.substr(0, file.size() - name.size()));
                }
            }
        }
    }
    ::closedir(processes);
    return {folders.begin(), folders.end()};
}

void CheckEngineLocksBeforeAttach(const std::string& DatabaseFile)
{
    for (const std::string& file : EngineFilesOfDatabase(EngineLockFolder(), DatabaseFile)) {
        const auto stale = FindStaleEngineLock(file);
        if (stale && !stale->Holders.empty()) {
            EKsDatabaseError::RaiseMessage(
                Format("Cannot connect to the database \"%s\": %s", DatabaseFile, stale->Describe()));
        }
    }
}

void StartEngineLockWatch()
{
    static TKsEngineLockWatch watch;
}
