#include "ksBlockReceiver.h"

#include <system_error>
#include <utility>

#include "ksConnection.h"

TKsBlockReceiver::~TKsBlockReceiver()
{
    End();
}

void TKsBlockReceiver::Begin(TKsConnection& Handler, const TKsBlockModules& Modules, int64_t VersionSize, bool Hash,
                             bool ReadAhead)
{
    FHandler = &Handler;
    FModules = Modules;
    FVersionSize = VersionSize;
    FHash = Hash;
    FDecoded.store(0);
    FEnded = false;
    FState = TSlotState::ssEmpty;
    FStop = false;
    FReading = false;
    FReadAhead = false;
    if (!ReadAhead) {
        return;
    }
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
        if (!Receive()) {
            FEnded = true;
            return false;
        }
    } else {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [this] { return FState != TSlotState::ssEmpty || !FRunning; });
        if (FState != TSlotState::ssFull) {
            FEnded = true;
            return false;
        }
    }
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

bool TKsBlockReceiver::Receive()
{
    try {
        TKsReceivedBlock& block = FSlot;
        block.Digest.clear();
        if (!TKsBlockStack::ReadBlockHeader(*FHandler, block.Hash, block.OriginalSize, block.StoredSize, block.Last)) {
            return false;
        }
        const int64_t lacking = FVersionSize - FDecoded.load();
        if (lacking < 0 ||
            static_cast<size_t>(block.StoredSize) > KsStoredBlockLimit(FModules, static_cast<size_t>(lacking))) {
            return false;
        }
        TKsBlockStack::WriteGoAhead(*FHandler);
        size_t size = static_cast<size_t>(block.StoredSize);
        uint8_t* bytes = FSlotBytes.Reserve(size);
        TKsMd5Hasher* hasher = nullptr;
        if (FHash) {
            hasher = &FHasher;
            hasher->Restart();
        }
        if (!TKsBlockStack::ReceiveBlockData(*FHandler, bytes, size, hasher)) {
            return false;
        }
        if (hasher != nullptr) {
            block.Digest = hasher->FinishHex();
        }
        return true;
    } catch (...) {
        return false;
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
            FReading = true;
        }
        const bool received = Receive();
        // Read before the slot is handed over: the caller may take it at once.
        const bool last = received && FSlot.Last;
        {
            std::lock_guard<std::mutex> guard(FLock);
            FReading = false;
            FState = received ? TSlotState::ssFull : TSlotState::ssFailed;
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
