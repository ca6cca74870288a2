#pragma once
// Block buffers kept between transfers, for the whole server. The first touch of a fresh
// buffer of several MiB costs more than receiving a block into it, so every upload or
// download borrows its buffers here and gives them back when it ends; a later transfer, on
// any connection, starts with memory already mapped. The pool keeps at most a given number
// of bytes: a buffer given back beyond that bound is freed, and a bound of 0 keeps nothing.
// Idle connections hold no buffer. Thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "ksBlockStack.h"
#include "ksMutex.h"

class TKsBlockBufferPool {
public:
    explicit TKsBlockBufferPool(size_t MaxBytes) : FMaxBytes(MaxBytes) {}
    TKsBlockBufferPool(const TKsBlockBufferPool&) = delete;
    TKsBlockBufferPool& operator=(const TKsBlockBufferPool&) = delete;

    // The largest buffer kept, taken out of the pool, or a new empty one.
    std::unique_ptr<TKsBlockBuffer> Take();
    // Keeps Buffer when the bytes kept stay within the bound, else frees it. Null is ignored.
    void Give(std::unique_ptr<TKsBlockBuffer> Buffer);
    // A lower bound frees kept buffers, largest first, until the rest fits.
    void SetMaxBytes(size_t MaxBytes);

    size_t MaxBytes() const;
    size_t KeptBytes() const;
    size_t KeptCount() const;

private:
    void TrimLocked() KS_REQUIRES(FLock);

    mutable TKsMutex FLock; // guards every member below
    size_t FMaxBytes KS_GUARDED_BY(FLock);
    size_t FKeptBytes KS_GUARDED_BY(FLock) = 0;
    std::vector<std::unique_ptr<TKsBlockBuffer>> FKept KS_GUARDED_BY(FLock); // ascending capacity
};

// One buffer borrowed from a pool for a scope, given back when the scope ends.
class TKsPooledBlockBuffer {
public:
    explicit TKsPooledBlockBuffer(TKsBlockBufferPool& Pool) : FPool(Pool), FBuffer(Pool.Take()) {}
    ~TKsPooledBlockBuffer() { FPool.Give(std::move(FBuffer)); }
    TKsPooledBlockBuffer(const TKsPooledBlockBuffer&) = delete;
    TKsPooledBlockBuffer& operator=(const TKsPooledBlockBuffer&) = delete;

    TKsBlockBuffer& operator*() const { return *FBuffer; }
    TKsBlockBuffer* operator->() const { return FBuffer.get(); }

private:
    TKsBlockBufferPool& FPool;
    std::unique_ptr<TKsBlockBuffer> FBuffer;
};
