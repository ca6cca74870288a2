#pragma once
// TCP connections of the line protocol, shared by the server, the gateway library and the
// client kernel: blocking POSIX sockets with TCP_NODELAY, SOCK_CLOEXEC and MSG_NOSIGNAL,
// buffered line reads, exact byte reads and read time-outs through poll().
//
// A connection is used by one thread at a time. The one exception is Shutdown, which another
// thread may call to wake a blocked read (the server does so when it stops).
//
// An intercept, when attached, sees every write whole before it goes to the socket and every
// chunk read from the socket before the reader does; the channel cipher is one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ksExceptions.h"
#include "ksMutex.h"

// A connection that failed: refused, reset, timed out, closed, or fed bytes that cannot be
// decoded. Raised by every read and write; the reader's command or connection fails with it.
class EKsNetworkError : public EKsException {
public:
    using EKsException::EKsException;
};

// The peer closed the connection, or this side did: "Connection Closed Gracefully." when the
// peer closed it, "Not Connected." on a connection already closed here.
class EKsConnectionClosed : public EKsNetworkError {
public:
    using EKsNetworkError::EKsNetworkError;
};

// No byte arrived within the read time-out: "Read timed out.".
class EKsReadTimeout : public EKsNetworkError {
public:
    using EKsNetworkError::EKsNetworkError;
};

// The longest line a connection reads (without its line end). The longest property lines of
// the protocol stay far below; a longer line closes the connection with an EKsNetworkError.
inline constexpr size_t kKsMaxLineLength = 64 * 1024;

// Read time-out that waits for ever; the default of a new connection.
inline constexpr int kKsInfiniteTimeout = -1;

// Sees the bytes of a connection on their way to and from the socket.
class TKsConnectionIntercept {
public:
    virtual ~TKsConnectionIntercept() = default;
    // The bytes of one write, turned into the bytes that go to the socket (appended to Wire).
    virtual void Send(const uint8_t* Data, size_t Size, std::string& Wire) = 0;
    // Bytes just read from the socket; the bytes for the reader are appended to Clear (none
    // while a frame is incomplete). Raises EKsNetworkError on bytes that cannot be decoded.
    virtual void Receive(const uint8_t* Data, size_t Size, std::string& Clear) = 0;
};

class TKsConnection {
public:
    virtual ~TKsConnection();
    TKsConnection(const TKsConnection&) = delete;
    TKsConnection& operator=(const TKsConnection&) = delete;

    bool Connected() const { return FHandle.load() >= 0; }
    // The socket's descriptor, -1 when closed. The connection keeps owning it: a caller may
    // duplicate it or wait on it, never close it.
    int Handle() const { return FHandle.load(); }
    // Connected, and the peer has neither closed nor reset the connection, tested without
    // blocking (bytes the peer sent and nobody read yet do not count as a close). A
    // connection found closed by its peer is closed on this side too. For a connection kept
    // open between exchanges (the gateway's pooled sockets), so that the first request after
    // a server restart connects again instead of failing.
    bool CheckConnected();
    // Closes the socket; reads and writes then raise EKsConnectionClosed "Not Connected.".
    // Bytes already read stay readable. A subclass that holds state tied to the open socket
    // (the client's channel cipher) extends it; the connection's own closes on a broken
    // stream go through it too.
    virtual void Close();
    // Shuts both directions down without releasing the socket, so that a read blocked on
    // another thread returns; safe to call from any thread.
    void Shutdown();

    // Hands the bytes to the socket in one call (through the intercept when there is one);
    // returns when all are sent. An empty write sends nothing.
    void Write(const void* Data, size_t Size);
    void Write(std::string_view Data) { Write(Data.data(), Data.size()); }
    // How many non-empty writes were made so far, held ones included: whether a command
    // answered anything is told by comparing two counts.
    uint64_t WritesMade() const { return FWrites; }
    // How many error replies (TKsStackBase::SendError) were written so far: whether a command
    // answered without an error is told by comparing two counts.
    uint64_t ErrorRepliesSent() const { return FErrorReplies; }
    void NoteErrorReply() { ++FErrorReplies; }

    // While writes are held they collect in a buffer of the connection instead of reaching
    // the socket: for a reply that may only leave once the command's catalog work has
    // committed. ReleaseHeld sends what was held in one write, DropHeld forgets it; both end
    // the holding. Not nested; a held reply must not wait for the peer.
    void HoldWrites();
    void ReleaseHeld();
    void DropHeld();
    bool Holding() const { return FHolding; }

    // One line: the bytes up to LF, without the LF and without a CR just before it (no other
    // trimming). A line longer than kKsMaxLineLength closes the connection and raises
    // EKsNetworkError.
    std::string ReadLn();
    // Exactly Count bytes.
    void ReadBytes(void* Buffer, size_t Count);
    // Between 1 and Count bytes (none when Count is 0): the buffered ones first; when none are buffered,
    // what the next receive gives, within the read time-out. Without an intercept the socket's
    // bytes go straight into Buffer, so bulk data (block bytes) is not copied through the line
    // buffer.
    size_t ReadSome(void* Buffer, size_t Count);
    // Bytes read from the socket and not yet taken by a reader.
    size_t BufferedBytes() const { return FInput.size() - FInputStart; }

    // Ends of messages and of sized transfers read so far, counted by the line protocol's
    // readers: a server tells by it whether a command had read its request when it failed,
    // so that it reads the rest before it answers. Counted by the connection's own thread;
    // another thread may read the count (the server's accept thread, which tells by it
    // whether a connection without a session is running a request it read whole).
    uint64_t MessageEndsRead() const { return FMessageEnds.load(std::memory_order_relaxed); }
    void NoteMessageEnd()
    {
        FMessageEnds.fetch_add(1, std::memory_order_relaxed);
        FHasDeadline = false;
    }

    // Bytes received from the socket so far. Any thread.
    uint64_t BytesReceived() const { return FBytesReceived.load(std::memory_order_relaxed); }

    // Milliseconds that one read waits for the next bytes; kKsInfiniteTimeout for ever.
    int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int Milliseconds) { FReadTimeout = Milliseconds; }
    // A point after which every read that needs bytes from the socket raises EKsReadTimeout
    // "Read deadline passed.", however steadily the bytes trickle in: the message being read
    // must have arrived whole by then. The next message end noted clears it; the read
    // time-out still bounds each single wait.
    void SetReadDeadline(std::chrono::steady_clock::time_point Deadline);
    void ClearReadDeadline() { FHasDeadline = false; }
    // A bound on every wait for the peer, whatever read time-out holds at the moment (a longer
    // one of a TKsReadTimeoutScope included): a read that gets no byte for Milliseconds raises
    // EKsReadTimeout "the <Peer> sent nothing for N s", a write whose bytes the peer takes none
    // of for as long raises EKsNetworkError "the <Peer> took nothing for N s" (N: the bound in
    // whole seconds, at least 1). 0, the default: none. For a client that must not hang on a
    // server that stopped answering while the connection stays open, as a dropped route or a
    // firewall leaves it: keep-alive probes go unanswered there only when the peer's machine
    // is gone. Kept across the connects of the connection.
    void SetSilenceBound(int Milliseconds, std::string Peer);
    int SilenceBound() const { return FSilenceBound; }

    // Bounds on one property block, for a peer not trusted yet: at most MaxBytes of text and
    // MaxLines property lines, lines with a colon (0: the protocol's own bound, no count
    // bound). The readers close the connection on a block above them.
    void SetBlockLimits(size_t MaxBytes, size_t MaxLines)
    {
        FBlockByteLimit = MaxBytes;
        FBlockLineLimit = MaxLines;
    }
    size_t BlockByteLimit() const { return FBlockByteLimit; }
    size_t BlockLineLimit() const { return FBlockLineLimit; }

    // TCP keep-alive: after IdleSeconds without traffic the system probes the peer every
    // IntervalSeconds and drops the connection after Count probes unanswered, so a read that
    // waits on a peer that vanished ends. Applied to the open socket at once and to every
    // socket the connection opens later. False when the system refused it on the open socket.
    bool SetKeepAlive(int IdleSeconds, int IntervalSeconds, int Count);

    // The connection owns its intercept; nullptr detaches it. Attach it before the first
    // byte travels.
    void SetIntercept(std::unique_ptr<TKsConnectionIntercept> Intercept);
    TKsConnectionIntercept* Intercept() const { return FIntercept.get(); }

    // Why the last transfer routine that answers false instead of raising failed on this
    // connection (the writers and readers of TKsStackBase and TKsBlockStack that say "false
    // on any failure"): the error's own text, such as the socket error, for the log lines and
    // events that report the failure beside their fixed texts. Empty before any such failure;
    // not cleared by a later success.
    const std::string& LastError() const { return FLastError; }
    // Keeps Cause as the last error and answers false, the failed routine's answer.
    bool NoteFailure(std::string Cause)
    {
        FLastError = std::move(Cause);
        return false;
    }

    // Addresses in dotted form, as the socket gives them ("" and 0 when not connected).
    std::string PeerAddress() const;
    uint16_t PeerPort() const;
    std::string LocalAddress() const;
    uint16_t LocalPort() const;

protected:
    TKsConnection() = default;
    // Takes over an open socket: TCP_NODELAY is set on it.
    void Attach(int Handle);

private:
    // Waits for bytes and appends what one recv gives to the input (through the intercept).
    void FillInput();
    // Waits for bytes and receives up to Size of them into Buffer; at least one.
    size_t Receive(void* Buffer, size_t Size);
    [[noreturn]] void RaiseSystemError(const char* Operation, int Error);
    // "the <peer> <Verb> nothing for N s", of the silence bound.
    std::string SilenceText(const char* Verb) const;

    // Applies the keep-alive setting to Handle; false when the system refused it.
    bool ApplyKeepAlive(int Handle) const;

    std::atomic<int> FHandle{-1};
    // Orders Close against a Shutdown from another thread: without it, the shutdown could
    // meet a descriptor number that the system has meanwhile given to another socket, and
    // cut that one. It guards no member; FHandle stays atomic for the owner's lock-free reads.
    TKsMutex FCloseLock;
    int FReadTimeout = kKsInfiniteTimeout;
    int FSilenceBound = 0;    // see SetSilenceBound; 0: none
    std::string FSilentPeer; // the peer its texts name
    // The keep-alive setting; FKeepAliveIdle 0: none.
    int FKeepAliveIdle = 0;
    int FKeepAliveInterval = 0;
    int FKeepAliveCount = 0;
    std::unique_ptr<TKsConnectionIntercept> FIntercept;
    // Bytes read and not taken yet are FInput[FInputStart..].
    std::string FInput;
    size_t FInputStart = 0;
    // Where the search for the next LF goes on, relative to FInputStart.
    size_t FLineScanned = 0;
    std::string FWire; // reused for intercepted writes
    bool FHolding = false;
    std::string FHeld; // what was written while holding
    std::atomic<uint64_t> FMessageEnds{0};
    std::atomic<uint64_t> FBytesReceived{0};
    uint64_t FWrites = 0;
    uint64_t FErrorReplies = 0;
    bool FHasDeadline = false;
    std::chrono::steady_clock::time_point FDeadline;
    size_t FBlockByteLimit = 0;
    size_t FBlockLineLimit = 0;
    std::string FLastError;
};

// Sets a connection's read time-out for a scope, and gives the previous one back however the
// scope ends. The connection outlives the scope.
class TKsReadTimeoutScope {
public:
    TKsReadTimeoutScope(TKsConnection& Handler, int Milliseconds) : FHandler(Handler), FSaved(Handler.ReadTimeout())
    {
        Handler.SetReadTimeout(Milliseconds);
    }
    ~TKsReadTimeoutScope() { FHandler.SetReadTimeout(FSaved); }
    TKsReadTimeoutScope(const TKsReadTimeoutScope&) = delete;
    TKsReadTimeoutScope& operator=(const TKsReadTimeoutScope&) = delete;

private:
    TKsConnection& FHandler;
    const int FSaved;
};

// A connection this side opens.
class TKsClientConnection : public TKsConnection {
public:
    TKsClientConnection() = default;
    // Host is a name or a dotted address. EKsNetworkError when the name does not resolve,
    // the peer refuses, or no connection is made within TimeoutMs milliseconds.
    void Connect(const std::string& Host, uint16_t Port, int TimeoutMs = 10000);
};

// A connection a listener accepted.
class TKsAcceptedConnection : public TKsConnection {
public:
    // Takes over the accepted socket.
    explicit TKsAcceptedConnection(int Handle) { Attach(Handle); }
};

// A listening TCP socket (SO_REUSEADDR). Address "" or "0.0.0.0" listens on every address;
// port 0 lets the system choose (Port tells which).
class TKsListener {
public:
    TKsListener(const std::string& Address, uint16_t Port, int Backlog = 64);
    ~TKsListener();
    TKsListener(const TKsListener&) = delete;
    TKsListener& operator=(const TKsListener&) = delete;

    uint16_t Port() const { return FPort; }
    // The next connection, or nullptr when none came within TimeoutMs milliseconds
    // (kKsInfiniteTimeout waits for ever) or the listener was shut down.
    std::unique_ptr<TKsAcceptedConnection> Accept(int TimeoutMs);
    // Stops listening; a blocked Accept on another thread returns nullptr. Safe from any thread.
    void Shutdown();

private:
    std::atomic<int> FHandle{-1};
    uint16_t FPort = 0;
};
