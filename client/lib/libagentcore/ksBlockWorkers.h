#pragma once
// The blocks of one file stored on several threads while its sender sends them one after the
// other. The senders of a root share one TKsBlockWorkers: its threads read blocks and store
// them (KsStoreBlock: compressed, encrypted, hashed) ahead of the block each sender is
// sending, and each sender takes its blocks back in their order through a TKsBlocksAhead, so
// that its connection carries exactly what one thread alone would send, and every event of
// the file still comes from the sender's thread (the steps of a block stored elsewhere are
// written down there and told to the sender's watcher when the sender takes the block).
//
// A sender never waits while one of its blocks is left that no thread has begun: it stores that
// block itself. A file of one block, or a crew without threads, has every block stored by its
// sender as it comes. Blocks are independent (each compressed and encrypted from a fresh
// start), so where one is stored changes none of its bytes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ksBlockPipeline.h"
#include "ksMutex.h"

// One block of a file: where it is read and what it goes through, then what came of it.
struct TKsBlockJob {
    // Asked: set by the sender before the job is handed on.
    int Handle = -1; // read with pread; kept open by the sender until the job is back
    int64_t Position = 0;
    size_t Plain = 0; // the block's plain bytes
    TKsBlockModules Modules;
    bool Hash = false; // whether Digest is asked for

    // Found: set by whichever thread stores the block.
    bool Read = false;         // all Plain bytes were read
    int ReadError = 0;         // when not Read: the system's error of the read, 0 when the file ended sooner
    bool Stored = false;       // KsStoreBlock's answer
    TKsBlockBuffer Block;      // the stored bytes (the plain ones when storing failed)
    size_t Size = 0;           // their count
    std::string Digest;        // the MD5 text of the stored bytes, when Hash
    TKsStoreBlockSteps Steps;  // the watcher's calls, for the sender to tell
    std::string Failure;       // what was raised while the block was read or stored; empty if nothing

    enum class TState : uint8_t { Idle, Queued, Running, Done };
    TState State = TState::Idle; // guarded by the lock of the TKsBlockWorkers it is handed to
};

// Reads and stores Job's block on the calling thread with Work, setting what Job found.
// Raises nothing: an exception's text goes to Failure.
void KsRunBlockJob(TKsBlockJob& Job, TKsModuleWorkspace& Work);

// The threads of a crew of senders that store blocks ahead, and the jobs they lend for them.
// Any thread; a job is handed to one TKsBlockWorkers at a time.
class TKsBlockWorkers {
public:
    // Threads: the threads it runs (started when the first job is queued; fewer when the
    // system gives fewer), and the jobs it lends at most at once. 0: no thread and nothing lent.
    explicit TKsBlockWorkers(int Threads);
    // Stops and joins the threads. Every job lent must be back and none queued or running.
    ~TKsBlockWorkers();
    TKsBlockWorkers(const TKsBlockWorkers&) = delete;
    TKsBlockWorkers& operator=(const TKsBlockWorkers&) = delete;

    // A job for one block ahead, kept (with its buffer) from lending to lending; null when
    // Threads jobs are lent already. Raises std::bad_alloc.
    TKsBlockJob* Borrow();
    // Takes back a job Borrow gave; it must be idle or done (Withdraw).
    void GiveBack(TKsBlockJob* Job);

    // Queues an idle or done Job for the threads; starts them on first use.
    void Queue(TKsBlockJob& Job);
    // Returns once Job is stored. Job is stored with Work on the calling thread when no thread
    // has begun it (or it was never queued); while a thread stores it, the caller stores the
    // first of Others (its own blocks queued after Job) that no thread has begun, and waits
    // only when none is left.
    void Finish(TKsBlockJob& Job, TKsModuleWorkspace& Work, std::span<TKsBlockJob* const> Others);
    // Takes Job back: out of the queue when no thread has begun it, else told to end after the
    // module it runs (Steps ended) and waited for. Job is then the caller's, idle or done.
    void Withdraw(TKsBlockJob& Job);

    // The threads of a crew of Senders senders on a machine of Cores cores: one per sender,
    // never more than the cores.
    static int ThreadsFor(int Senders, unsigned Cores);

private:
    // Stores Job with Work; the lock is not held. Marks it done and wakes the waiters.
    void Run(TKsBlockJob& Job, TKsModuleWorkspace& Work) KS_EXCLUDES(FLock);
    // Takes Job out of the queue when it is queued there; true when it was.
    bool Unqueue(TKsBlockJob& Job) KS_REQUIRES(FLock);
    // A thread's body: runs queued jobs until Stop.
    void Serve() KS_EXCLUDES(FLock);

    const int FThreads;
    TKsMutex FLock;
    std::condition_variable FQueued; // a job was queued, or Stop set
    std::condition_variable FDone;   // a job is done
    std::deque<TKsBlockJob*> FQueue KS_GUARDED_BY(FLock);
    std::vector<std::unique_ptr<TKsBlockJob>> FSpare KS_GUARDED_BY(FLock); // jobs not lent
    int FLent KS_GUARDED_BY(FLock) = 0;
    bool FStop KS_GUARDED_BY(FLock) = false;
    bool FStarted KS_GUARDED_BY(FLock) = false;
    std::vector<std::thread> FRunning; // started under FLock, joined by the destructor
};

// The blocks of one file attempt as its sender takes them: Begin, Next for each block in
// order, End (which the destructor calls, so a sender that leaves by an exception leaves no
// block behind on a thread that reads its file). One sender's.
class TKsBlocksAhead {
public:
    // Workers null: every block stored by the sender, with Work, into Own. Own and Work are
    // the sender's, kept from file to file.
    TKsBlocksAhead(TKsBlockWorkers* Workers, TKsModuleWorkspace& Work, TKsBlockJob& Own);
    ~TKsBlocksAhead() { End(); }
    TKsBlocksAhead(const TKsBlocksAhead&) = delete;
    TKsBlocksAhead& operator=(const TKsBlocksAhead&) = delete;

    // The Count blocks of BlockSize bytes of Handle from Start (the last one up to Size),
    // each through Modules, hashed when Hash. Modules' pass phrase must outlive End.
    void Begin(int Handle, int64_t Start, int64_t Size, int32_t BlockSize, int32_t Count,
               const TKsBlockModules& Modules, bool Hash);
    // The next block in order, stored, read from its job (valid until the next Next or End);
    // further blocks are handed out ahead as jobs are free. Only while blocks are left.
    TKsBlockJob& Next();
    // Withdraws the blocks still out and gives back what was borrowed; nothing is left reading
    // the file. Raises nothing.
    void End();

private:
    // Hands out the blocks after the next, as far as jobs can be had.
    void HandOut();
    void Release(TKsBlockJob* Job);

    TKsBlockWorkers* const FWorkers;
    TKsModuleWorkspace& FWork;
    TKsBlockJob& FOwn;
    bool FOwnFree = true;
    int FHandle = -1;
    int64_t FStart = 0;
    int64_t FSize = 0;
    int32_t FBlockSize = 0;
    int32_t FCount = 0;
    TKsBlockModules FModules;
    bool FHash = false;
    int32_t FNext = 0;              // the next block to hand out
    std::vector<TKsBlockJob*> FOut; // handed out and not taken, in the blocks' order
    TKsBlockJob* FTaken = nullptr;  // the block Next gave last
};
