#pragma once
// The operations of a catalog database driver: one connection, one transaction and one
// statement with named parameters. Every catalog access of the server goes through one.
//
// Locks: the driver is a lock of its own, the operation lock, held from Lock to Unlock around
// a catalog operation (and by GenerateID), re-entrant for the thread that holds it. It guards
// the driver's statement, cursor and transaction: whoever uses the statement holds it from
// SetSQL to the last field read. A driver serves one owner at a time; the owner serialises
// its callers (server database section, session gate), and a session's connection threads
// meet on this lock. Members it guards are declared KS_GUARDED_BY(this), as for a
// TKsLockObject.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksClock.h"
#include "ksMutex.h"
#include "ksServerConfig.h"
#include "ksStreams.h"

// Modes of ExecuteAndClose and CloseStatement.
inline constexpr int kKsCloseCommit = 0;
inline constexpr int kKsCloseRollback = 1;
inline constexpr int kKsCloseKeep = 2; // close the statement, stay in the transaction
// Kinds of EndTransaction: 0 commit, 2 nothing, any other rolls back.
inline constexpr int kKsEndCommit = 0;
inline constexpr int kKsEndRollback = 1;
inline constexpr int kKsEndNothing = 2;

// A critical section: re-entrant for the thread that holds it. Unlock by a thread that does
// not hold it does nothing (an unbalanced Unlock must not break the lock of another thread).
// The primitive under a driver's operation lock, which is what the analysis checks.
class TKsReentrantLock {
public:
    void lock();
    void unlock();
    bool HeldByMe();

private:
    TKsMutex FMutex; // guards FOwner and FDepth
    std::condition_variable FFree;
    std::thread::id FOwner KS_GUARDED_BY(FMutex);
    int FDepth KS_GUARDED_BY(FMutex) = 0;
};

class KS_CAPABILITY("mutex") TKsDbDriverBase {
public:
    explicit TKsDbDriverBase(int64_t OwnerId);
    virtual ~TKsDbDriverBase() = default;
    TKsDbDriverBase(const TKsDbDriverBase&) = delete;
    TKsDbDriverBase& operator=(const TKsDbDriverBase&) = delete;

    // Owner of the driver: the session id, or -1 for server-level drivers; written into rows
    // that the driver marks for deletion.
    int64_t OwnerId() const { return FOwnerId; }
    // A driver lent to another owner (see ksCatalogPool) takes its id; only between owners,
    // never while an operation runs.
    void SetOwnerId(int64_t OwnerId) { FOwnerId = OwnerId; }

    // The operation lock (see above).
    void Lock() KS_ACQUIRE() { FOperationLock.lock(); }
    void Unlock() KS_RELEASE() { FOperationLock.unlock(); }

    virtual void ExecuteAndClose(int Mode) = 0;
    virtual void StartTransaction() = 0;
    // Never raise: failures give false.
    virtual bool Connect() = 0;
    virtual bool ConnectAndStart() = 0;
    virtual bool Disconnect() = 0;
    virtual bool EndTransactionAndDisconnect(int Kind) = 0;
    virtual void EndTransaction(int Kind, bool Forced) = 0;
    virtual void CloseCommit() = 0;
    virtual void SetClientLibrary(const std::string& Name) = 0;
    virtual void SetSQL(const std::string& Text) = 0;
    virtual void SetSQLLines(const std::vector<std::string>& Lines) = 0;
    virtual void SetParamString(const std::string& Name, const std::string& Value) = 0;
    virtual void SetParamInteger(const std::string& Name, int32_t Value) = 0;
    virtual void SetParamInt64(const std::string& Name, int64_t Value) = 0;
    virtual void SetParamBoolean(const std::string& Name, bool Value) = 0;
    virtual void SetParamDouble(const std::string& Name, double Value) = 0;
    virtual void SetParamBlob(const std::string& Name, TKsStream& Stream) = 0;
    virtual void SetParamDateTime(const std::string& Name, TDateTime Value) = 0;
    virtual std::string GetFieldString(const std::string& Name) = 0;
    virtual int32_t GetFieldInteger(const std::string& Name) = 0;
    virtual int64_t GetFieldInt64(const std::string& Name) = 0;
    virtual bool GetFieldBoolean(const std::string& Name) = 0;
    virtual double GetFieldDouble(const std::string& Name) = 0;
    virtual TDateTime GetFieldDateTime(const std::string& Name) = 0;
    virtual void GetFieldBlob(const std::string& Name, TKsStream& Stream) = 0;
    virtual void ExecuteChecked() = 0;
    virtual void Open() = 0;
    virtual void Execute() = 0;
    virtual bool Eof() = 0;
    virtual void Next() = 0;
    // Ends the statement's use as Mode says; takes and releases no lock.
    virtual void CloseStatement(int Mode) = 0;
    // Begins a new statement (empties its text); takes no lock.
    virtual void LockStatement() = 0;
    virtual void CommitAndRestart() = 0;
    virtual void EndTransactionAndRestart(int Kind) = 0;
    virtual void RollbackAndRestart() = 0;
    virtual int64_t GenerateID(const std::string& GeneratorName) = 0;
    virtual void RunScript(const std::vector<std::string>& Lines) = 0;
    virtual void RunScriptFile(const std::string& FileName) = 0;
    virtual bool FieldIsNull(const std::string& Name) = 0;
    virtual bool GetCachedFetch() = 0;
    virtual void SetCachedFetch(bool Value) = 0;

private:
    TKsReentrantLock FOperationLock; // the driver's own lock: guards what the derived class says
    int64_t FOwnerId;
};

// Holds a driver's operation lock for a scope (Lock ... Unlock in a finally block).
class KS_SCOPED_CAPABILITY TKsDbOperationGuard {
public:
    explicit TKsDbOperationGuard(TKsDbDriverBase& Driver) KS_ACQUIRE(Driver) : FDriver(Driver) { FDriver.Lock(); }
    ~TKsDbOperationGuard() KS_RELEASE() { FDriver.Unlock(); }
    TKsDbOperationGuard(const TKsDbOperationGuard&) = delete;
    TKsDbOperationGuard& operator=(const TKsDbOperationGuard&) = delete;

private:
    TKsDbDriverBase& FDriver;
};
