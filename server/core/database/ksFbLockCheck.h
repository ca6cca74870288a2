#pragma once
// A catalog engine left locked by a process that died.
//
// Processes that share a catalog through the embedded engine share its lock table, its
// monitoring area and the root's trace area: files in the private root's lock folder, mapped by
// every process, each headed by a process-shared mutex. The engine as packaged makes that
// mutex a plain one, not a robust one: a process killed while it holds it (a lock-table mutex
// is taken by every lock, lock release and commit) leaves it locked for good, and every
// process still using the file, or attaching while one such process lives, waits on it for
// ever, deaf even to SIGTERM. The engine rebuilds the file only when no process has it open.
//
// These checks turn that wait into a clear error: a connection refuses to attach to a catalog
// whose file is in that state while other processes hold it, and a watch in every process
// that attached ends the process, with the reason in its log, once a file it maps is in that
// state (none of its catalog calls could ever return, its own exit included).
//
// The mutex is read where the engine puts it (after the 16-byte header that every shared file
// of the engine starts with) and only when it has the form of a process-shared mutex: another
// layout is never taken for a stale lock.

#include <optional>
#include <string>
#include <vector>

// Exit code of a process that the watch ends.
inline constexpr int kKsEngineLockedExitCode = 75;

// A shared file of the engine whose mutex a thread that no longer runs holds.
struct TKsStaleEngineLock {
    std::string File;
    int DeadOwner = 0; // the thread (process) id that took the mutex
    // The processes that still map the file, "pid (program)", this one included when it does;
    // empty when none does (the next attachment rebuilds the file). Only the processes whose
    // maps this one may read are seen.
    std::vector<std::string> Holders;
    // One line: which file, which process left it locked, who still waits on it.
    std::string Describe() const;
};

// The lock folder of the embedded engine as this process uses it: FIREBIRD_LOCK when set
// (PrepareFirebirdEnvironment sets it), else "lock" in FirebirdRoot().
std::string EngineLockFolder();

// The shared files of the embedded engine that an attachment to the database file
// DatabaseFile uses in LockFolder (its lock table, its monitoring area, the trace area), as
// the engine names them; only those that exist. None for a name that is not a local file.
std::vector<std::string> EngineFilesOfDatabase(const std::string& LockFolder, const std::string& DatabaseFile);

// The processes other than this one attached to DatabaseFile through the embedded engine in
// this process's lock folder (they map its lock table or monitoring area), each once as
// "pid (program)"; none when no such area exists.
std::vector<std::string> ProcessesAttachedToDatabase(const std::string& DatabaseFile);

// The lock folders in which live processes map the engine's lock table or monitoring area of
// DatabaseFile, canonical, each once: the folders of the engines that have the file open, by
// whatever name (the engine names those areas by the file's device and file numbers). Only the
// processes whose maps this one may read are seen; none for a name that is not a local file.
std::vector<std::string> EngineLockFoldersOfDatabase(const std::string& DatabaseFile);

// File's state: a stale lock when its mutex is held, on two looks a moment apart, by the same
// thread id and that id names no running thread. Nothing for a free mutex, a live holder,
// a file too short or of another form, or one that cannot be read.
std::optional<TKsStaleEngineLock> FindStaleEngineLock(const std::string& File);

// Raises EKsDatabaseError (prefixed by "Cannot connect to the database \"<DatabaseFile>\": ")
// when a shared file of DatabaseFile is left locked and processes still hold it, so that an
// attachment would wait for ever. A stale file that no process holds is no obstacle: the
// engine rebuilds it.
void CheckEngineLocksBeforeAttach(const std::string& DatabaseFile);

// Starts the process's watch (once; later calls do nothing): every few seconds it looks at
// the engine's shared files this process maps and, on a stale lock, logs the reason (DbLog,
// level 3, and standard error) and ends the process with kKsEngineLockedExitCode at once,
// without the exit handlers, which would call the engine and wait too. The watch thread is
// joined when the process exits normally.
void StartEngineLockWatch();
