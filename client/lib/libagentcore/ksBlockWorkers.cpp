/*
 * Stores a file's blocks on worker threads ahead of the sender, yet hands them over in file order.
 * TKsBlocksAhead cuts the file into jobs, keeps the front one for the sender and queues the others
 * it could borrow; the pool's threads read and store them. A job's State, changed under the pool's
 * lock once it is queued, tells who may touch its buffer. A sender whose block is still being
 * stored takes its own queued blocks meanwhile, so it sleeps only when none is left. Begin comes
 * first, then at most Count calls of Next, then End.
 */
#include "ksBlockWorkers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "ksScopeExit.h"

namespace {

// Reads exactly Size bytes at Offset; false when the file ends sooner (Error 0) or cannot be
// read (Error the system's error).
bool ReadFully(int Handle, uint8_t* Buffer, size_t Size, int64_t Offset, int& Error)
{
    Error = 0;
    size_t done = 0;
    while (done < Size) {
        // Reads at an explicit offset, so threads sharing the handle do not move each other's
        // position. A short read just goes round the loop again.
        const ssize_t got = ::pread(Handle, Buffer + done, Size - done, static_cast<off_t>(Offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Error = errno;
            return false;
        }
        if (got == 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

void KsRunBlockJob(TKsBlockJob& Job, TKsModuleWorkspace& Work)
{
    Job.Read = false;
    Job.ReadError = 0;
    Job.Stored = false;
    Job.Size = Job.Plain;
    Job.Digest.clear();
    Job.Steps.Clear();
    Job.Failure.clear();
    // An exception leaving a worker thread would end the process, and one leaving Run would skip
    // the Done mark that Finish and Withdraw wait for. It is kept as text instead.
    try {
        if (!ReadFully(Job.Handle, Job.Block.Reserve(Job.Plain), Job.Plain, Job.Position, Job.ReadError)) {
            return;
        }
        Job.Read = true;
        Job.Stored = KsStoreBlock(Work, Job.Modules, Job.Block, Job.Size, Job.Hash ? &Job.Digest : nullptr, &Job.Steps);
    } catch (const std::exception& Error) {
        Job.Failure = Error.what();
    } catch (...) {
        Job.Failure = "an unknown exception";
    }
}

TKsBlockWorkers::TKsBlockWorkers(int Threads) : FThreads(std::max(Threads, 0))
{
    // Room for every job that may come back, so that giving one back never allocates.
    TKsMutexLock lock(FLock);
    FSpare.reserve(static_cast<size_t>(FThreads));
}

TKsBlockWorkers::~TKsBlockWorkers()
{
    {
        TKsMutexLock lock(FLock);
        // Serve tests this before the queue, so jobs still queued are left unrun, while those
        // under way finish before the joins return.
        FStop = true;
    }
    FQueued.notify_all();
    for (std::thread& thread : FRunning) {
        thread.join();
    }
}

int TKsBlockWorkers::ThreadsFor(int Senders, unsigned Cores)
{
    // The bounds on Cores make 0 count as one and keep the cast within int. Twelve senders on 8
    // cores get 8 threads, three get 3.
    return std::clamp(Senders, 0, static_cast<int>(std::clamp(Cores, 1u, 1024u)));
}

TKsBlockJob* TKsBlockWorkers::Borrow()
{
    TKsMutexLock lock(FLock);
    if (FLent >= FThreads) {
        return nullptr;
    }
    if (FSpare.empty()) {
        // Made before FLent is counted, so a failed allocation leaves the count right.
        FSpare.push_back(std::make_unique<TKsBlockJob>());
    }
    TKsBlockJob* job = FSpare.back().release();
    FSpare.pop_back();
    ++FLent;
    return job;
}

void TKsBlockWorkers::GiveBack(TKsBlockJob* Job)
{
    std::unique_ptr<TKsBlockJob> kept(Job);
    TKsMutexLock lock(FLock);
    FSpare.push_back(std::move(kept));
    --FLent;
}

void TKsBlockWorkers::Queue(TKsBlockJob& Job)
{
    {
        TKsMutexLock lock(FLock);
        // The threads start with the first job queued, so a pool that queues nothing has none. The
        // lock keeps two senders from both starting them.
        if (!FStarted) {
            FStarted = true;
            try {
                for (int i = 0; i < FThreads; ++i) {
                    FRunning.emplace_back([this] { Serve(); });
                }
            } catch (const std::system_error&) {
                // Fewer threads than asked: the senders store what none of them takes.
            }
        }
        Job.State = TKsBlockJob::TState::Queued;
        FQueue.push_back(&Job);
    }
    FQueued.notify_one();
}

bool TKsBlockWorkers::Unqueue(TKsBlockJob& Job)
{
    if (Job.State != TKsBlockJob::TState::Queued) {
        return false;
    }
    // State is Queued only while the job stands in FQueue, as both change in one hold of the lock.
    // The search therefore finds it; erasing the end position would be undefined.
    FQueue.erase(std::find(FQueue.begin(), FQueue.end(), &Job));
    Job.State = TKsBlockJob::TState::Idle;
    return true;
}

void TKsBlockWorkers::Run(TKsBlockJob& Job, TKsModuleWorkspace& Work)
{
    KsRunBlockJob(Job, Work);
    {
        TKsMutexLock lock(FLock);
        Job.State = TKsBlockJob::TState::Done;
    }
    // Several senders may wait here for different jobs, so waking just one could wake the wrong
    // one. Job is not touched after Done, since its owner may already be reusing it.
    FDone.notify_all();
}

void TKsBlockWorkers::Finish(TKsBlockJob& Job, TKsModuleWorkspace& Work, std::span<TKsBlockJob* const> Others)
{
    TKsMutexLock lock(FLock);
    for (;;) {
        TKsBlockJob* mine = nullptr;
        if (Job.State == TKsBlockJob::TState::Done) {
            return;
        }
        // The sender's own block comes first, if no thread has it. If block 1 is running elsewhere
        // while 2 and 3 are queued, the sender stores 2, then looks at 1 again.
        if (Job.State == TKsBlockJob::TState::Idle || Unqueue(Job)) {
            mine = &Job;
        } else {
            for (TKsBlockJob* other : Others) {
                if (Unqueue(*other)) {
                    mine = other;
                    break;
                }
            }
        }
        if (mine == nullptr) {
            // Job is running on another thread and none of Others is queued, so only a finished
            // job can change anything.
            lock.Wait(FDone);
            continue;
        }
        mine->State = TKsBlockJob::TState::Running;
        lock.Unlock();
        Run(*mine, Work);
        lock.Lock();
    }
}

void TKsBlockWorkers::Withdraw(TKsBlockJob& Job)
{
    TKsMutexLock lock(FLock);
    if (Unqueue(Job) || Job.State != TKsBlockJob::TState::Running) {
        return;
    }
    // Makes the store stop after the module under way. The wait is still needed: the thread is
    // using the job's buffer, which must not go to another borrower yet.
    Job.Steps.SetEnded(true);
    lock.Wait(FDone, [&]() KS_REQUIRES(FLock) { return Job.State == TKsBlockJob::TState::Done; });
    // Clearing the steps does not reset this flag, so left set it would end the job's next block
    // too.
    Job.Steps.SetEnded(false);
}

void TKsBlockWorkers::Serve()
{
    // The thread's own modules: their keys are wiped when it ends.
    TKsModuleWorkspace work;
    TKsMutexLock lock(FLock);
    for (;;) {
        lock.Wait(FQueued, [this]() KS_REQUIRES(FLock) { return FStop || !FQueue.empty(); });
        if (FStop) {
            return;
        }
        TKsBlockJob& job = *FQueue.front();
        FQueue.pop_front();
        job.State = TKsBlockJob::TState::Running;
        lock.Unlock();
        Run(job, work);
        lock.Lock();
    }
}

TKsBlocksAhead::TKsBlocksAhead(TKsBlockWorkers* Workers, TKsModuleWorkspace& Work, TKsBlockJob& Own)
    : FWorkers(Workers), FWork(Work), FOwn(Own)
{
}

void TKsBlocksAhead::Begin(int Handle, int64_t Start, int64_t Size, int32_t BlockSize, int32_t Count,
                           const TKsBlockModules& Modules, bool Hash)
{
    End();
    // The handle is only borrowed and must stay open until End, as a thread may be reading from
    // it.
    FHandle = Handle;
    FStart = Start;
    FSize = Size;
    FBlockSize = BlockSize;
    FCount = Count;
    FModules = Modules;
    FHash = Hash;
    FNext = 0;
}

void TKsBlocksAhead::Release(TKsBlockJob* Job)
{
    // The sender's own job does not come from the pool, which would take ownership of it if it
    // were given back.
    if (Job == &FOwn) {
        FOwnFree = true;
    } else {
        FWorkers->GiveBack(Job);
    }
}

void TKsBlocksAhead::HandOut()
{
    const bool ahead = FWorkers != nullptr && FCount > 1;
    while (FNext < FCount) {
        TKsBlockJob* job = FOwnFree ? &FOwn : ahead ? FWorkers->Borrow() : nullptr;
        if (job == nullptr) {
            return;
        }
        if (job == &FOwn) {
            FOwnFree = false;
        }
        TScopeFailure giveBack([this, job] { Release(job); });
        job->Handle = FHandle;
        job->Position = FStart + static_cast<int64_t>(FNext) * FBlockSize;
        // Size counts from the start of the file, not from Start: with Start 20, Size 45 and
        // BlockSize 10 the blocks lie at 20, 30 and 40 and hold 10, 10 and 5 bytes. A position at
        // or past the end gives 0.
        job->Plain = static_cast<size_t>(std::clamp<int64_t>(FSize - job->Position, 0, FBlockSize));
        job->Modules = FModules;
        job->Hash = FHash;
        job->State = TKsBlockJob::TState::Idle;
        // The block taken next is stored by the sender at once: it goes to the threads only
        // when it is not that one.
        const bool queued = ahead && !FOut.empty();
        FOut.push_back(job);
        ++FNext;
        if (queued) {
            FWorkers->Queue(*job);
        }
    }
}

TKsBlockJob& TKsBlocksAhead::Next()
{
    // The job returned last time is freed for reuse here, so the caller must be done with it
    // before asking for another.
    if (FTaken != nullptr) {
        Release(FTaken);
        FTaken = nullptr;
    }
    HandOut();
    // With nothing taken and nothing out, the sender's own job is free, so HandOut supplies a
    // block while any remain. Past Count the list would be empty and this access undefined.
    TKsBlockJob* job = FOut.front();
    FOut.erase(FOut.begin());
    FTaken = job;
    if (FWorkers != nullptr) {
        FWorkers->Finish(*job, FWork, FOut);
    } else {
        KsRunBlockJob(*job, FWork);
    }
    return *job;
}

void TKsBlocksAhead::End()
{
    if (FTaken != nullptr) {
        Release(FTaken);
        FTaken = nullptr;
    }
    for (TKsBlockJob* job : FOut) {
        if (FWorkers != nullptr) {
            // Must come before the release, so that no thread still holds the job when it is
            // reused.
            FWorkers->Withdraw(*job);
        }
        Release(job);
    }
    FOut.clear();
}
