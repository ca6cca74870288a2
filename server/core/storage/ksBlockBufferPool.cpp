/*
 * Lends block buffers and takes them back under one lock, within a bound on the bytes kept. Take
 * and TrimLocked both work from the end of a list sorted by capacity, so Give must insert in order
 * and keep the byte total in step.
 */
#include "ksBlockBufferPool.h"

#include <algorithm>

std::unique_ptr<TKsBlockBuffer> TKsBlockBufferPool::Take()
{
    {
        // The lock ends with this block, so a new buffer is made without holding it.
        TKsMutexLock guard(FLock);
        if (!FKept.empty()) {
            std::unique_ptr<TKsBlockBuffer> buffer = std::move(FKept.back());
            FKept.pop_back();
            FKeptBytes -= buffer->Capacity();
            return buffer;
        }
    }
    return std::make_unique<TKsBlockBuffer>();
}

void TKsBlockBufferPool::Give(std::unique_ptr<TKsBlockBuffer> Buffer)
{
    if (!Buffer || Buffer->Capacity() == 0) {
        return;
    }
    TKsMutexLock guard(FLock);
    // The inner min keeps the unsigned subtraction from wrapping when the bound is already used
    // up. With a bound of 100 and 70 kept, a buffer of 40 exceeds the 30 left and is freed.
    if (Buffer->Capacity() > FMaxBytes - std::min(FMaxBytes, FKeptBytes)) {
        return; // beyond the bound: freed as it goes out of scope
    }
    FKeptBytes += Buffer->Capacity();
    const auto at = std::upper_bound(
        FKept.begin(), FKept.end(), Buffer->Capacity(),
        [](size_t Capacity, const std::unique_ptr<TKsBlockBuffer>& Kept) { return Capacity < Kept->Capacity(); });
    FKept.insert(at, std::move(Buffer));
}

void TKsBlockBufferPool::SetMaxBytes(size_t MaxBytes)
{
    TKsMutexLock guard(FLock);
    FMaxBytes = MaxBytes;
    TrimLocked();
}

void TKsBlockBufferPool::TrimLocked()
{
    // The total is the sum of the kept capacities, so an empty list ends the loop. Kept 10, 20 and
    // 40 with a bound of 35: the 40 goes and 30 remain.
    while (FKeptBytes > FMaxBytes) {
        FKeptBytes -= FKept.back()->Capacity();
        FKept.pop_back();
    }
}

size_t TKsBlockBufferPool::MaxBytes() const
{
    TKsMutexLock guard(FLock);
    return FMaxBytes;
}

size_t TKsBlockBufferPool::KeptBytes() const
{
    TKsMutexLock guard(FLock);
    return FKeptBytes;
}

size_t TKsBlockBufferPool::KeptCount() const
{
    TKsMutexLock guard(FLock);
    return FKept.size();
}
