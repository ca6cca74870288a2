/*
 * Receives an answer's blocks one at a time through a single slot. Receive checks a header, sends
 * the go-ahead and fills the slot; Next swaps the slot with the caller's block and buffer. With
 * read-ahead the slot's state, changed under the lock, passes the slot between the thread and the
 * caller, so neither touches it while the other does. Calls run Begin, then Next until it gives
 * false or the last block, then End; SetDecoded in between tightens the bound on later headers.
 */
#include "ksBlockReceiver.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "ksConnection.h"
#include "ksText.h"

// Destroying a thread that was not joined would end the process. With read-ahead the connection
// must still exist here, since End may shut it down.
TKsBlockReceiver::~TKsBlockReceiver()
{
    End();
}

size_t TKsAnswerBounds::PlainLimitAfter(int64_t Written) const
{
    // Held at 0 when more was written than the version holds, as a negative value would turn huge
    // in the cast. With 25 MiB in the version, 20 MiB written and a 10 MiB block limit, the result
    // is 5 MiB.
    const int64_t lacking = std::max<int64_t>(VersionSize - Written, 0);
    return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(lacking), PlainBlockLimit));
}

int32_t TKsAnswerBounds::AllowedBlocks() const
{
    return std::max(BlocksCount, 1);
}

void TKsBlockReceiver::Begin(TKsConnection& Handler, const TKsBlockModules& Modules, const TKsAnswerBounds& Bounds,
                             bool Hash, bool ReadAhead)
{
    FHandler = &Handler;
    FModules = Modules;
    FBounds = Bounds;
    FHash = Hash;
    FDecoded.store(0);
    FReceived = 0;
    FRefusal.clear();
    FFailure.clear();
    FEnded = false;
    FState = TSlotState::ssEmpty;
    FStop = false;
    FReading = false;
    FReadAhead = false;
    if (!ReadAhead) {
        return;
    }
    // Set before the thread starts, because the thread clears it when it returns; set afterwards,
    // it could undo that and leave Next waiting.
    FRunning = true;
    try {
        FThread = std::thread(&TKsBlockReceiver::ReadAhead, this);
        FReadAhead = true;
    } catch (const std::system_error&) {
        // No thread to be had: the blocks come as they are asked for, as they would without.
        FRunning = false;
    }
}

bool TKsBlockReceiver::Next(TKsReceivedBlock& Block, TKsBlockBuffer& Bytes)
{
    if (FEnded) {
        return false;
    }
    if (!FReadAhead) {
        if (Receive() != TSlotState::ssFull) {
            FEnded = true;
            return false;
        }
    } else {
        std::unique_lock<std::mutex> lock(FLock);
        // A thread that has returned fills no slot again, so its end must wake this wait too.
        FChanged.wait(lock, [this] { return FState != TSlotState::ssEmpty || !FRunning; });
        if (FState != TSlotState::ssFull) {
            FEnded = true;
            return false;
        }
    }
    // Swapped without the lock: the thread leaves a full slot alone until the state below turns
    // empty. Marking it empty first would let the next block overwrite this one.
    std::swap(Block, FSlot);
    std::swap(Bytes, FSlotBytes);
    FEnded = Block.Last;
    if (FReadAhead) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FState = TSlotState::ssEmpty;
        }
        FChanged.notify_all();
    }
    return true;
}

void TKsBlockReceiver::End()
{
    if (FThread.joinable()) {
        bool reading = false;
        {
            std::lock_guard<std::mutex> guard(FLock);
            // Set under the lock, so the thread cannot miss it between testing its condition and
            // going to sleep.
            FStop = true;
            reading = FReading;
        }
        FChanged.notify_all();
        if (reading || !FEnded) {
            // Wakes the blocked read or go-ahead; a shut-down connection answers every later
            // read at once, so one that starts just after is stopped too. An answer left
            // before its end is never read further, whether or not a read was under way when
            // End came (the thread may be just about to begin one).
            FHandler->Shutdown();
        }
        FThread.join();
    }
    FReadAhead = false;
    FEnded = true;
    FHandler = nullptr;
}

std::string TKsBlockReceiver::RefusalOf(const TKsReceivedBlock& Block) const
{
    // FReceived already counts this header, so the first block has index 0.
    const int32_t index = FReceived - 1;
    const size_t storedLimit = KsStoredBlockLimit(FModules, FBounds.PlainBlockLimit);
    if (static_cast<size_t>(Block.StoredSize) > storedLimit) {
        return Format("block %d announces %d stored bytes, more than the %d a block may hold", index, Block.StoredSize,
                      storedLimit);
    }
    // With three blocks announced, index 2 must be the last: 2 + 1 reaches 3, and a header that
    // promises more is refused.
    if (!Block.Last && index + 1 >= FBounds.AllowedBlocks()) {
        return Format("block %d is not the last, but the answer announced %d blocks", index, FBounds.BlocksCount);
    }
    if (!Block.Last && Block.StoredSize == 0) {
        return Format("block %d holds no byte and is not the last", index);
    }
    return {};
}

TKsBlockReceiver::TSlotState TKsBlockReceiver::Receive()
{
    try {
        TKsReceivedBlock& block = FSlot;
        // The slot may hold a block the caller swapped back, and without hashing nothing else
        // would replace its old digest.
        block.Digest.clear();
        if (!TKsBlockStack::ReadBlockHeader(*FHandler, block.Hash, block.OriginalSize, block.StoredSize, block.Last)) {
            FFailure = Format("the header of block %d could not be read: %s", FReceived, FHandler->LastError());
            return TSlotState::ssFailed;
        }
        ++FReceived;
        FRefusal = RefusalOf(block);
        if (!FRefusal.empty()) {
            return TSlotState::ssRefused;
        }
        // With read-ahead FDecoded may lag behind the block the caller is still decoding, which
        // only makes this bound looser.
        if (static_cast<size_t>(block.StoredSize) >
            KsStoredBlockLimit(FModules, FBounds.PlainLimitAfter(FDecoded.load()))) {
            // More than the version lacks: the attempt fails, as one with a damaged block does.
            FFailure = Format("block %d announces %d stored bytes, more than the version lacks", FReceived - 1,
                              block.StoredSize);
            return TSlotState::ssFailed;
        }
        TKsBlockStack::WriteGoAhead(*FHandler);
        size_t size = static_cast<size_t>(block.StoredSize);
        // The size has passed both bounds by now, so a header alone cannot make the buffer grow
        // beyond them.
        uint8_t* bytes = FSlotBytes.Reserve(size);
        TKsMd5Hasher* hasher = nullptr;
        if (FHash) {
            hasher = &FHasher;
            hasher->Restart();
        }
        if (!TKsBlockStack::ReceiveBlockData(*FHandler, bytes, size, hasher)) {
            FFailure = Format("block %d could not be received (%d of %d bytes): %s", FReceived - 1, size,
                              block.StoredSize, FHandler->LastError());
            return TSlotState::ssFailed;
        }
        if (hasher != nullptr) {
            block.Digest = hasher->FinishHex();
        }
        return TSlotState::ssFull;
    } catch (...) {
        FFailure = Format("block %d could not be received: %s", FReceived - 1, CurrentExceptionText());
        return TSlotState::ssFailed;
    }
}

void TKsBlockReceiver::ReadAhead()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(FLock);
            FChanged.wait(lock, [this] { return FStop || FState == TSlotState::ssEmpty; });
            if (FStop) {
                break;
            }
            // Set in the same hold of the lock that found FStop clear, so End either stops the
            // thread before it reads or sees it reading.
            FReading = true;
        }
        // Runs without the lock, since a read may block and End needs the lock to stop it.
        const TSlotState state = Receive();
        const bool received = state == TSlotState::ssFull;
        // Read before the slot is handed over: the caller may take it at once.
        const bool last = received && FSlot.Last;
        {
            std::lock_guard<std::mutex> guard(FLock);
            FReading = false;
            FState = state;
        }
        FChanged.notify_all();
        if (!received || last) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> guard(FLock);
        FRunning = false;
    }
    FChanged.notify_all();
}
