#pragma once
// The receiving side of one download (a GetFile answer): its blocks read from the connection in
// their order, each header held to the answer's bounds before the go-ahead (see Next), the
// bytes received into a block buffer and hashed while they arrive.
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

// What one answer may hold, whatever its headers say: a hostile or damaged server must neither
// make the kernel take more memory than a block's worth nor keep it receiving without end.
struct TKsAnswerBounds {
    int64_t VersionSize = 0; // the version's plain bytes, as the version list gave them
    // The blocks the GetFile reply announced; an empty version may come as one empty block
    // announced as none.
    int32_t BlocksCount = 0;
    size_t PlainBlockLimit = kKsDefaultPlainBlockLimit; // the largest plain block (KsPlainBlockLimit)

    // The most plain bytes the next block may hold once Written bytes of the version were
    // taken: what the version lacks, never more than the largest block.
    size_t PlainLimitAfter(int64_t Written) const;
    // The blocks the answer may hold: BlocksCount, at least one.
    int32_t AllowedBlocks() const;
};

// Used by one caller thread; the read-ahead thread is its own and never outlives End.
class TKsBlockReceiver {
public:
    TKsBlockReceiver() = default;
    // Ends an answer still open.
    ~TKsBlockReceiver();
    TKsBlockReceiver(const TKsBlockReceiver&) = delete;
    TKsBlockReceiver& operator=(const TKsBlockReceiver&) = delete;

    // Begins the blocks of one answer on Handler, held to Bounds, of a version that goes
    // through Modules; every block is hashed when Hash is set.
    // With ReadAhead the receiving thread starts now (at the caller's priority, which it
    // inherits) and is the only user of Handler until End; when no thread can be made, the
    // blocks are received when asked for. The receiver must not be begun twice without End.
    void Begin(TKsConnection& Handler, const TKsBlockModules& Modules, const TKsAnswerBounds& Bounds, bool Hash,
               bool ReadAhead);
    // The next block: its header into Block and its bytes into Bytes, whose buffer is exchanged
    // with the receiver's (so its previous room is reused for a block to come). False when it
    // could not be received: the connection failed, timed out or was shut down, the header
    // was malformed or an error reply, its stored size could hold more plain bytes than the
    // bounds' PlainLimitAfter the bytes decoded so far, the header was refused (Refusal), or
    // the answer has ended. After false, or once the last block was taken, only End.
    //
    // A header is refused when its stored size could hold more than the largest plain block,
    // when it is not the last block yet the answer may hold no more, or when it holds no byte
    // and is not the last (an answer could go on so without end). Neither a refused block nor
    // one past what the version lacks gets its go-ahead, so none of its bytes is taken.
    bool Next(TKsReceivedBlock& Block, TKsBlockBuffer& Bytes);
    // After Next gave false: what the refused header broke, with its values; empty when the
    // block was not refused but could not be received. A refusal is the answer's own, which
    // another attempt at the same version would meet again.
    const std::string& Refusal() const { return FRefusal; }
    // After Next gave false for a block that was neither refused nor past the end: why it
    // could not be received, with the block's index and the connection's own error. Empty
    // otherwise.
    const std::string& Failure() const { return FFailure; }
    // The plain bytes the caller has taken from the blocks so far, which bound the next header.
    // The caller still checks each block against what the version lacks when it takes it: one
    // received ahead was bounded by what was known then.
    void SetDecoded(int64_t PlainBytes) { FDecoded.store(PlainBytes); }
    // Ends the answer: with a read-ahead thread, Handler is shut down unless the last block was
    // taken or a block failed, so a read or go-ahead in flight, or about to begin, is stopped
    // (an answer left before its last block is never read further: the caller reconnects),
    // and the thread is joined. Does nothing when no answer is open.
    void End();

private:
    enum class TSlotState { ssEmpty, ssFull, ssFailed, ssRefused };

    // Receives the next block into the slot: ssFull, or ssFailed (FFailure set) when it could
    // not be, or ssRefused (FRefusal set) when its header broke the bounds. Never raises. On the
    // read-ahead thread, or on the caller's without read-ahead.
    TSlotState Receive();
    // What the header in the slot breaks, or empty when it keeps within the bounds.
    std::string RefusalOf(const TKsReceivedBlock& Block) const;
    // The read-ahead thread's body: fills the slot each time the caller has taken it, until
    // the last block, a failure or End.
    void ReadAhead();

    TKsConnection* FHandler = nullptr;
    TKsBlockModules FModules;
    TKsAnswerBounds FBounds;
    bool FHash = false;
    bool FReadAhead = false;
    bool FEnded = true; // no more blocks: the last was taken, one failed, or no answer is open
    std::atomic<int64_t> FDecoded{0};
    // The slot: the next block, filled by Receive. Without read-ahead the caller's alone; with
    // it the thread's while FState is ssEmpty and the caller's otherwise. FReceived (the
    // headers read so far), FRefusal and FFailure go with it.
    TKsReceivedBlock FSlot;
    int32_t FReceived = 0;
    std::string FRefusal;
    std::string FFailure;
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
