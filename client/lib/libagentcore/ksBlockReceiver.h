#pragma once
// The receiving side of one download (a GetFile answer): its blocks read from the connection in
// their order, each header's stored size held to what the version still lacks before the
// go-ahead, the bytes received into a block buffer and hashed while they arrive.
//
// With read-ahead the receiving runs on a thread of the receiver's own, at most one block ahead
// of the caller: while the caller decodes and writes a block, the next one arrives and is
// hashed. The receiver only reads and sends go-aheads; every check of a block, every event and
// every decision stays with the caller, which takes the blocks in their order. Without
// read-ahead the caller receives each block itself when it asks for it, through the same code.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ksBlockPipeline.h"
#include "ksBlockStack.h"
#include "ksMd5.h"

class TKsConnection;

// A block's header as received, and the MD5 of its bytes.
struct TKsReceivedBlock {
    std::string Hash; // the header's BlockHash; empty when the server sent none
    int32_t OriginalSize = 0;
    int32_t StoredSize = 0;
    bool Last = false;
    // The MD5 text of the bytes received; empty when hashing was not asked.
    std::string Digest;
};

// Used by one caller thread; the read-ahead thread is its own and never outlives End.
class TKsBlockReceiver {
public:
    TKsBlockReceiver() = default;
    // Ends an answer still open.
    ~TKsBlockReceiver();
    TKsBlockReceiver(const TKsBlockReceiver&) = delete;
    TKsBlockReceiver& operator=(const TKsBlockReceiver&) = delete;

    // Begins the blocks of one answer on Handler, of a version of VersionSize plain bytes that
    // goes through Modules; every block is hashed when Hash is set.
    // With ReadAhead the receiving thread starts now (at the caller's priority, which it
    // inherits) and is the only user of Handler until End; when no thread can be made, the
    // blocks are received when asked for. The receiver must not be begun twice without End.
    void Begin(TKsConnection& Handler, const TKsBlockModules& Modules, int64_t VersionSize, bool Hash, bool ReadAhead);
    // The next block: its header into Block and its bytes into Bytes, whose buffer is exchanged
    // with the receiver's (so its previous room is reused for a block to come). False when it
    // could not be received: the connection failed, timed out or was shut down, the header
    // was malformed or an error reply, its stored size passed the bound below, or the answer
    // has ended. After false, or once the last block was taken, only End.
    bool Next(TKsReceivedBlock& Block, TKsBlockBuffer& Bytes);
    // The plain bytes the caller has taken from the blocks so far. A block whose stored size
    // could hold more than the rest of the version is refused before its go-ahead, so a damaged
    // or hostile answer never makes the receiver take more memory than the version's size.
    // The caller still checks each block against what the version lacks when it takes it: one
    // received ahead was bounded by what was known then.
    void SetDecoded(int64_t PlainBytes) { FDecoded.store(PlainBytes); }
    // Ends the answer: with a read-ahead thread, Handler is shut down unless the last block was
    // taken or a block failed, so a read or go-ahead in flight, or about to begin, is stopped
    // (an answer left before its last block is never read further: the caller reconnects),
    // and the thread is joined. Does nothing when no answer is open.
    void End();

private:
    enum class TSlotState { ssEmpty, ssFull, ssFailed };

    // Receives the next block into the slot; false when it could not be. Never raises. On
    // the read-ahead thread, or on the caller's without read-ahead.
    bool Receive();
    // The read-ahead thread's body: fills the slot each time the caller has taken it, until
    // the last block, a failure or End.
    void ReadAhead();

    TKsConnection* FHandler = nullptr;
    TKsBlockModules FModules;
    int64_t FVersionSize = 0;
    bool FHash = false;
    bool FReadAhead = false;
    bool FEnded = true; // no more blocks: the last was taken, one failed, or no answer is open
    std::atomic<int64_t> FDecoded{0};
    // The slot: the next block, filled by Receive. Without read-ahead the caller's alone; with
    // it the thread's while FState is ssEmpty and the caller's otherwise.
    TKsReceivedBlock FSlot;
    TKsBlockBuffer FSlotBytes;
    TKsMd5Hasher FHasher;
    std::thread FThread;
    std::mutex FLock; // guards FState, FStop, FReading and FRunning
    std::condition_variable FChanged;
    TSlotState FState = TSlotState::ssEmpty;
    bool FStop = false;    // End asks the thread to stop
    bool FReading = false; // the thread is receiving: End must shut the connection down
    bool FRunning = false; // the thread has not returned yet
};
