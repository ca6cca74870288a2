#pragma once
// The command table: every protocol command the server understands, with its kind, the
// session state it needs, its handler and its flag word; and the two executors that run an
// entry for the dispatcher (resource locks, administrator test, the command's database
// transaction, the handler).
//
// Locks: the registration lock guards the entries (registrations and lookups); entries are
// never changed once registered, so a found entry is used without it. Nine resource locks,
// one per resource class, admit many readers or one writer; every command takes its locks in
// the one fixed order of the classes (roots, backups, validators, time ranges, groups,
// users, accounts, backup programs, events) and releases them when it ends, so two commands
// never wait for each other's locks. They are not re-entrant: no handler runs another
// command.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ksConnection.h"
#include "ksMutex.h"
#include "ksStackBase.h" // kKsTransactionEndedByServer

class TKsClientTracker;
class TKsSessionCatalog;
class TKsSessionData;
class TKsSessionUsers;

enum TKsCommandKind : uint8_t {
    ckTransaction = 0, // bound to the session's open transaction
    ckSession = 1,     // needs an open session
    ckSessionless = 2, // runs without a session
};

// What follows the query line of a command, so that a refused query can be read to its end
// and the client stays in step.
enum TKsRequestForm : uint8_t {
    rfBlock,          // a property block (possibly empty)
    rfBare,           // the query line alone: nothing to discard
    rfBareThenSized,  // the query line, then a size line and that many raw bytes
    rfBlockThenSized, // a property block, then a size line and that many raw bytes
};

// Flag word bits.
inline constexpr uint32_t kKsCmdPassive = 0x1; // may run in a transaction; no database transaction; not serialised
inline constexpr uint32_t kKsCmdChangesContent = 0x2;    // sets the session's content-changed mark first
inline constexpr uint32_t kKsCmdMayEndSession = 0x4;     // the session may have ended after it
inline constexpr uint32_t kKsCmdAdminOnly = 0x8;         // administrator sessions only
inline constexpr uint32_t kKsCmdReloadQuota = 0x10;      // reload the user's quota usage after it
inline constexpr uint32_t kKsCmdReloadTimeRanges = 0x20; // reload the user's time ranges after it
inline constexpr uint32_t kKsCmdCommit = 0x40;           // commit its database transaction (else roll back)
inline constexpr uint32_t kKsCmdSerialize = 0x80;        // serialise a transaction-bound command
// A transaction-bound command that answered without an error is a sign that the transaction
// is at work (a transfer, a listing or change of versions, the kernel's "still working"
// check): it restarts the transaction's idle count (TKsSessionData::NoteTransactionWork).
// Above the resource classes' bits.
inline constexpr uint32_t kKsCmdTransactionWork = 0x4000000;
// A transaction-bound command that ends the transaction (its commit, rollback or end): the
// server's own end of the transaction never cuts it nor refuses it at its start, so that its
// client always hears its answer. It waits for such an end at the transaction's gate and is
// then answered as a command that came after it (the handler checks, under the gate).
inline constexpr uint32_t kKsCmdEndsTransaction = 0x8000000;
// The session's keep-alive beat, which the kernel sends on a connection of its own: a beat
// written as its run closed the session is read after the close, and its unknown session is
// then no fault of the client's (TKsSessionManager::ClosedByClient).
inline constexpr uint32_t kKsCmdSessionBeat = 0x10000000;
// Resource classes in lock order; class i has the write bit 0x100 << 2i and the read bit
// 0x200 << 2i.
inline constexpr int kKsResourceClassCount = 9;
inline constexpr uint32_t KsWriteLockBit(int ResourceClass)
{
    return 0x100u << (2 * ResourceClass);
}
inline constexpr uint32_t KsReadLockBit(int ResourceClass)
{
    return 0x200u << (2 * ResourceClass);
}

// Results of the executors.
inline constexpr int kKsExecNotRunnable = 0;  // answered 504 by the dispatcher
inline constexpr int kKsExecMissingState = 2; // answered 503 by the dispatcher
inline constexpr int kKsExecRan = 3;          // the handler ran and answered itself

// A handler answers its command itself. Session-less commands receive the session id -1.
using TKsCommandProc = std::function<void(TKsClientTracker& Context, int64_t SessionId)>;

class TKsCommandHandler {
public:
    TKsCommandKind Kind = ckSessionless;
    // The state bit that must be present: 2, 3 or 4; 0 for session-less commands.
    uint8_t RequiredStateBit = 0;
    TKsCommandProc Handler;
    std::string Name;
    uint32_t Flags = 0;
    TKsRequestForm Form = rfBlock;

    bool IsRunnable() const { return static_cast<bool>(Handler) && !Name.empty(); }
    // A transaction-bound command is serialised with bit 0x80, any other one unless passive.
    bool Serialized() const;
};

// Flags with the read bit cleared wherever the write bit of the same class is set.
uint32_t NormalizeCommandFlags(uint32_t Flags);

// The one reply to a request that cannot be read: 502 "Error while decoding the command: "
// and Why.
void SendUnreadableRequest(TKsConnection& Connection, const std::string& Why);
// The size line of a request's sized transfer, at most kKsMaxFileTransferSize bytes. A size
// that cannot be taken is answered as a request that cannot be read, with the refusal, then
// the connection, whose next bytes could not be told apart from the protocol, is closed and
// EKsNetworkError raised, so that the session's loop reads nothing more.
int64_t ReadPayloadSize(TKsConnection& Connection);
// Reads the rest of a refused query as its form says (a sized transfer's size through
// ReadPayloadSize).
void DiscardRequest(TKsConnection& Connection, TKsRequestForm Form);
// Reads what a command left unread of its request, so that a refusal or failure answered
// after it is the request's only reply: EndsAtQuery is the connection's MessageEndsRead()
// just after the query line; the request's block and sized transfer each end once.
void DiscardUnreadRequest(TKsConnection& Connection, TKsRequestForm Form, uint64_t EndsAtQuery);

class TKsCommandHandlers {
public:
    // Where the executors report failures that come after a handler has answered.
    using TLogProc = std::function<void(int Level, const std::string& Text)>;

    TKsCommandHandlers() = default;
    TKsCommandHandlers(const TKsCommandHandlers&) = delete;
    TKsCommandHandlers& operator=(const TKsCommandHandlers&) = delete;

    void SetLog(TLogProc Log) { FLog = std::move(Log); }

    // The entry of Name (any case) or nullptr.
    const TKsCommandHandler* FindCommand(const std::string& Name) const;
    size_t Count() const;
    // Entries in name order.
    const TKsCommandHandler& GetHandler(size_t Index) const;
    // Empties the table; only before the server serves.
    void Clear();

    // Each registration does nothing when the name is already registered.
    void RegisterSessionless(const std::string& Name, uint32_t Flags, TKsCommandProc Handler,
                             TKsRequestForm Form = rfBlock);
    void RegisterSessionCommand(const std::string& Name, uint32_t Flags, TKsCommandProc Handler,
                                TKsRequestForm Form = rfBlock);
    // Flags: kKsCmdSerialize, kKsCmdChangesContent and kKsCmdTransactionWork are kept, the
    // rest dropped.
    void RegisterTransactionCommand(const std::string& Name, uint8_t RequiredStateBit, uint32_t Flags,
                                    TKsCommandProc Handler, TKsRequestForm Form = rfBlock);
    void RegisterTransactionCommands(const std::vector<std::string>& Names, uint32_t Flags,
                                     const TKsCommandProc& Handler, uint8_t RequiredStateBit);

    void AcquireLocks(uint32_t Flags);
    void ReleaseLocks(uint32_t Flags);

    // For a query that named a session. Session is the connection's bound session; Users
    // serves the reloads (may be null). A session command with the commit flag (kKsCmdCommit:
    // the administration and catalog changes, ImportBackup, FlushEventLog, LockBackup) holds
    // its reply in the connection until its catalog work has committed, then applies the
    // server's memory changes the handler queued (TKsSessionData::AfterCommit) and the
    // reloads, then sends the reply; when the commit fails the reply and the queued changes
    // are dropped and the client gets 500 "Error while executing command \"<name>\": <reason>".
    // Replies that stream large data (downloads, logs, reports, lists in packets) come from
    // commands without the commit flag and are never held. Raises EKsProtocolError 509 "Invalid command received
    // in transaction." and 510 "Admin rights are needed to execute this command." after
    // discarding the request; a transaction-bound handler's errors pass through. A session
    // command's handler errors are swallowed once the handler answered them (handlers answer
    // their own; what the handler left unread of its request is read and dropped); one the
    // handler raised without writing anything (its request did not decode) passes through
    // after the command's catalog work is rolled back, for the dispatcher to answer (502).
    // Network errors pass through too, ending the connection.
    int ExecuteSessionCommand(TKsClientTracker& Context, const TKsCommandHandler& Entry, int64_t SessionId,
                              TKsSessionData& Session, TKsSessionUsers* Users);
    // For a query without a session; the handler's errors pass through.
    int ExecuteSessionless(TKsClientTracker& Context, const TKsCommandHandler* Entry);

private:
    // A session command under way: what its flags and its session make of it.
    struct TCommandRun {
        const TKsCommandHandler& Entry;
        TKsSessionData& Session;
        TKsSessionCatalog* Catalog;
        bool Transactional; // not passive and the session has a catalog: the command's own database transaction
        bool Commits;       // transactional with kKsCmdCommit: the reply waits for the commit
    };
    // What a session command's handler left behind when it raised.
    struct THandlerOutcome {
        std::exception_ptr Broken;     // a network error: the connection ends
        std::exception_ptr Unanswered; // raised without writing anything: the dispatcher answers it
        bool Raised = false;
    };
    // The reply of a committing command, held in its connection until the commit.
    class THeldReply;

    // A transaction-bound command: registered with the transaction unless it ends it (refused
    // with kKsExecMissingState when the server is ending the transaction), run, and its work
    // noted. No resource lock: the handler takes the transaction's gate itself.
    int RunTransactionCommand(TKsClientTracker& Context, const TKsCommandHandler& Entry, int64_t SessionId,
                              TKsSessionData& Session);
    // Raises 509 for a command that is not passive inside a transaction, then 510 for an
    // administrators' command in another session, each after discarding the request.
    static void RefuseOutOfPlace(TKsConnection& Connection, const TKsCommandHandler& Entry, TKsSessionData& Session);
    // A session command from its database transaction's start to its reply, under its resource
    // locks (taken by the caller).
    int RunSessionCommand(TKsClientTracker& Context, const TKsCommandHandler& Entry, int64_t SessionId,
                          TKsSessionData& Session, TKsSessionUsers* Users);
    // Runs the handler; what it raises is caught and sorted, and the rest of a request it
    // raised on is read and dropped.
    static THandlerOutcome RunHandlerCaught(TKsClientTracker& Context, const TKsCommandHandler& Entry,
                                            int64_t SessionId);
    // The connection broke inside the command: its catalog work rolled back, its memory changes
    // and held reply dropped, and the network error raised again.
    [[noreturn]] void AbandonBrokenCommand(const TCommandRun& Run, THeldReply& Held, std::exception_ptr Broken);
    // Ends the command's own database transaction, when it has one and the session is open:
    // rolled back when the command does not commit, or was Refused outside a transaction;
    // committed when it commits outside a transaction. When that fails, the failure is logged,
    // the work rolled back and the logged text returned.
    std::optional<std::string> EndCommandTransaction(const TCommandRun& Run, bool Refused);
    // The answer of a command whose commit failed: memory changes and held reply dropped, then
    // the handler's unanswered error raised again, or 500 with Failure.
    static int AnswerFailedCommit(TKsConnection& Connection, const TCommandRun& Run, THeldReply& Held,
                                  std::exception_ptr Unanswered, const std::string& Failure);
    // After the commit: the server's memory follows the catalog (the queued changes run, or
    // are dropped when Refused); a failure is logged.
    void ApplyCommittedWork(const TCommandRun& Run, bool Refused);
    // The reloads the command's flags ask of Users, then the end of the transaction they and
    // the work after the commit read in; a failure is logged.
    void ReloadUserAfter(const TCommandRun& Run, TKsSessionUsers* Users);

    void Register(TKsCommandHandler Entry);
    // Index of Name, or its insertion position with Found false. Registration lock held.
    size_t FindIndex(const std::string& LowerName, bool& Found) const KS_REQUIRES(FRegistrationLock);
    void Report(int Level, const std::string& Text) const;

    mutable TKsMutex FRegistrationLock; // guards FEntries and FLowerNames
    // Sorted by lower-cased name.
    std::vector<std::unique_ptr<TKsCommandHandler>> FEntries KS_GUARDED_BY(FRegistrationLock);
    std::vector<std::string> FLowerNames KS_GUARDED_BY(FRegistrationLock); // FEntries' names, lower-cased
    // One per resource class; they guard no member but the catalog's resources, which commands
    // take by their flag word (so the set held is known at run time only, not to the compiler).
    std::array<std::shared_mutex, kKsResourceClassCount> FResourceLocks;
    TLogProc FLog;
};
