#include "ksCommandHandlers.h"

#include <algorithm>
#include <exception>

#include "ksClientTracker.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksScopeExit.h"
#include "ksSessionData.h"
#include "ksSessionUsers.h"
#include "ksStackBase.h"
#include "ksText.h"

namespace {

// Holds the resource locks of a flag word for a scope.
class TResourceLocksGuard {
public:
    TResourceLocksGuard(TKsCommandHandlers& Table, uint32_t Flags) : FTable(Table), FFlags(Flags)
    {
        FTable.AcquireLocks(FFlags);
    }
    ~TResourceLocksGuard() { FTable.ReleaseLocks(FFlags); }
    TResourceLocksGuard(const TResourceLocksGuard&) = delete;
    TResourceLocksGuard& operator=(const TResourceLocksGuard&) = delete;

private:
    TKsCommandHandlers& FTable;
    const uint32_t FFlags;
};

void DiscardSizedPayload(TKsConnection& Connection)
{
    int64_t size = ReadPayloadSize(Connection);
    char buffer[65536];
    while (size > 0) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(size, sizeof buffer));
        Connection.ReadBytes(buffer, chunk);
        size -= static_cast<int64_t>(chunk);
    }
    Connection.NoteMessageEnd();
}

} // namespace

// The reply of a command held in its connection for the command's life: sent by Release,
// forgotten by Drop or when the command leaves by an exception.
class TKsCommandHandlers::THeldReply {
public:
    THeldReply(TKsConnection& Connection, bool Hold) : FConnection(Connection), FHeld(Hold)
    {
        if (FHeld) {
            FConnection.HoldWrites();
        }
    }
    ~THeldReply() { Drop(); }
    THeldReply(const THeldReply&) = delete;
    THeldReply& operator=(const THeldReply&) = delete;

    void Release()
    {
        if (FHeld) {
            FHeld = false;
            FConnection.ReleaseHeld();
        }
    }
    void Drop()
    {
        if (FHeld) {
            FHeld = false;
            FConnection.DropHeld();
        }
    }

private:
    TKsConnection& FConnection;
    bool FHeld;
};

void SendUnreadableRequest(TKsConnection& Connection, const std::string& Why)
{
    TKsStackBase::SendError(Connection, 502, Format("Error while decoding the command: %s", Why));
}

int64_t ReadPayloadSize(TKsConnection& Connection)
{
    int64_t size = -1;
    if (TKsStackBase::ReadTransferSize(Connection, kKsMaxFileTransferSize, size)) {
        return size;
    }
    const std::string why = Connection.LastError();
    if (Connection.Connected()) {
        // Nothing of the request ran: a hold waiting for a commit would keep this, its only
        // reply, from ever leaving before the close.
        Connection.DropHeld();
        SendUnreadableRequest(Connection, why);
        Connection.Close();
    }
    throw EKsNetworkError(Format("Sized transfer refused: %s.", why));
}

bool TKsCommandHandler::Serialized() const
{
    if (Kind == ckTransaction) {
        return (Flags & kKsCmdSerialize) != 0;
    }
    return (Flags & kKsCmdPassive) == 0;
}

uint32_t NormalizeCommandFlags(uint32_t Flags)
{
    for (int i = 0; i < kKsResourceClassCount; ++i) {
        if ((Flags & KsWriteLockBit(i)) != 0 && (Flags & KsReadLockBit(i)) != 0) {
            Flags &= ~KsReadLockBit(i);
        }
    }
    return Flags;
}

void DiscardRequest(TKsConnection& Connection, TKsRequestForm Form)
{
    if (Form == rfBlock || Form == rfBlockThenSized) {
        TKsStackBase::SkipToMessageEnd(Connection);
    }
    if (Form == rfBareThenSized || Form == rfBlockThenSized) {
        DiscardSizedPayload(Connection);
    }
}

void DiscardUnreadRequest(TKsConnection& Connection, TKsRequestForm Form, uint64_t EndsAtQuery)
{
    const uint64_t read = Connection.MessageEndsRead() - EndsAtQuery;
    if (read == 0) {
        DiscardRequest(Connection, Form);
    } else if (read == 1 && Form == rfBlockThenSized) {
        DiscardSizedPayload(Connection);
    }
}

size_t TKsCommandHandlers::FindIndex(const std::string& LowerName, bool& Found) const
{
    const auto position = std::lower_bound(FLowerNames.begin(), FLowerNames.end(), LowerName);
    Found = position != FLowerNames.end() && *position == LowerName;
    return static_cast<size_t>(position - FLowerNames.begin());
}

const TKsCommandHandler* TKsCommandHandlers::FindCommand(const std::string& Name) const
{
    TKsMutexLock guard(FRegistrationLock);
    bool found = false;
    const size_t index = FindIndex(Latin1LowerCase(Name), found);
    return found ? FEntries[index].get() : nullptr;
}

size_t TKsCommandHandlers::Count() const
{
    TKsMutexLock guard(FRegistrationLock);
    return FEntries.size();
}

const TKsCommandHandler& TKsCommandHandlers::GetHandler(size_t Index) const
{
    TKsMutexLock guard(FRegistrationLock);
    return *FEntries.at(Index);
}

void TKsCommandHandlers::Clear()
{
    TKsMutexLock guard(FRegistrationLock);
    FEntries.clear();
    FLowerNames.clear();
}

void TKsCommandHandlers::Register(TKsCommandHandler Entry)
{
    TKsMutexLock guard(FRegistrationLock);
    const std::string lower = Latin1LowerCase(Entry.Name);
    bool found = false;
    const size_t index = FindIndex(lower, found);
    if (found) {
        return;
    }
    Entry.Flags = NormalizeCommandFlags(Entry.Flags);
    FEntries.insert(FEntries.begin() + static_cast<std::ptrdiff_t>(index),
                    std::make_unique<TKsCommandHandler>(std::move(Entry)));
    FLowerNames.insert(FLowerNames.begin() + static_cast<std::ptrdiff_t>(index), lower);
}

void TKsCommandHandlers::RegisterSessionless(const std::string& Name, uint32_t Flags, TKsCommandProc Handler,
                                             TKsRequestForm Form)
{
    Register({ckSessionless, 0, std::move(Handler), Name, Flags, Form});
}

void TKsCommandHandlers::RegisterSessionCommand(const std::string& Name, uint32_t Flags, TKsCommandProc Handler,
                                                TKsRequestForm Form)
{
    Register({ckSession, kKsStateOpen, std::move(Handler), Name, Flags, Form});
}

void TKsCommandHandlers::RegisterTransactionCommand(const std::string& Name, uint8_t RequiredStateBit, uint32_t Flags,
                                                    TKsCommandProc Handler, TKsRequestForm Form)
{
    const uint32_t flags =
        Flags & (kKsCmdSerialize | kKsCmdChangesContent | kKsCmdTransactionWork | kKsCmdEndsTransaction);
    Register({ckTransaction, RequiredStateBit, std::move(Handler), Name, flags, Form});
}

void TKsCommandHandlers::RegisterTransactionCommands(const std::vector<std::string>& Names, uint32_t Flags,
                                                     const TKsCommandProc& Handler, uint8_t RequiredStateBit)
{
    for (const std::string& name : Names) {
        RegisterTransactionCommand(name, RequiredStateBit, Flags, Handler);
    }
}

void TKsCommandHandlers::AcquireLocks(uint32_t Flags)
{
    for (int i = 0; i < kKsResourceClassCount; ++i) {
        if ((Flags & KsReadLockBit(i)) != 0) {
            FResourceLocks[i].lock_shared();
        }
        if ((Flags & KsWriteLockBit(i)) != 0) {
            FResourceLocks[i].lock();
        }
    }
}

void TKsCommandHandlers::ReleaseLocks(uint32_t Flags)
{
    for (int i = 0; i < kKsResourceClassCount; ++i) {
        if ((Flags & KsWriteLockBit(i)) != 0) {
            FResourceLocks[i].unlock();
        }
        if ((Flags & KsReadLockBit(i)) != 0) {
            FResourceLocks[i].unlock_shared();
        }
    }
}

void TKsCommandHandlers::Report(int Level, const std::string& Text) const
{
    if (FLog) {
        FLog(Level, Text);
    }
}

int TKsCommandHandlers::ExecuteSessionCommand(TKsClientTracker& Context, const TKsCommandHandler& Entry,
                                              int64_t SessionId, TKsSessionData& Session, TKsSessionUsers* Users)
{
    if (!Entry.IsRunnable() || Entry.Kind == ckSessionless) {
        return kKsExecNotRunnable;
    }
    if (!Session.HasState(Entry.RequiredStateBit)) {
        return kKsExecMissingState;
    }
    if ((Entry.Flags & kKsCmdChangesContent) != 0) {
        Session.SetContentChanged(true);
    }
    if (Entry.Kind == ckTransaction) {
        return RunTransactionCommand(Context, Entry, SessionId, Session);
    }
    RefuseOutOfPlace(Context.Connection(), Entry, Session);
    TResourceLocksGuard locks(*this, Entry.Flags);
    return RunSessionCommand(Context, Entry, SessionId, Session, Users);
}

int TKsCommandHandlers::RunTransactionCommand(TKsClientTracker& Context, const TKsCommandHandler& Entry,
                                              int64_t SessionId, TKsSessionData& Session)
{
    // A transaction the server is ending takes no more commands: the client hears why. The
    // command that ends it is neither cut nor refused here: it waits for the server's end
    // at the gate and its handler answers it then.
    const bool cuttable = (Entry.Flags & kKsCmdEndsTransaction) == 0;
    if (cuttable && !Session.BeginTransactionCommand(Context.Connection())) {
        return kKsExecMissingState;
    }
    TScopeExit registered([&] {
        if (cuttable) {
            Session.EndTransactionCommand(Context.Connection());
        }
    });
    Session.NoteTransactionCommand();
    const uint64_t errorsBefore = Context.Connection().ErrorRepliesSent();
    Entry.Handler(Context, SessionId);
    if ((Entry.Flags & kKsCmdTransactionWork) != 0 && Context.Connection().ErrorRepliesSent() == errorsBefore) {
        Session.NoteTransactionWork();
    }
    return kKsExecRan;
}

void TKsCommandHandlers::RefuseOutOfPlace(TKsConnection& Connection, const TKsCommandHandler& Entry,
                                          TKsSessionData& Session)
{
    if (Session.InTransaction() && (Entry.Flags & kKsCmdPassive) == 0) {
        DiscardRequest(Connection, Entry.Form);
        EKsProtocolError::RaiseCode(509, "Invalid command received in transaction.");
    }
    if ((Entry.Flags & kKsCmdAdminOnly) != 0 && !Session.IsAdmin()) {
        DiscardRequest(Connection, Entry.Form);
        EKsProtocolError::RaiseCode(510, "Admin rights are needed to execute this command.");
    }
}

int TKsCommandHandlers::RunSessionCommand(TKsClientTracker& Context, const TKsCommandHandler& Entry, int64_t SessionId,
                                          TKsSessionData& Session, TKsSessionUsers* Users)
{
    TKsSessionCatalog* catalog = Session.Catalog();
    const bool transactional = (Entry.Flags & kKsCmdPassive) == 0 && catalog != nullptr;
    // A command that commits answers once its catalog work has committed: its reply waits in
    // the connection, and the changes of the server's memory that follow that work wait with
    // it; a failed commit drops both and answers the failure instead.
    const TCommandRun run{Entry, Session, catalog, transactional, transactional && (Entry.Flags & kKsCmdCommit) != 0};
    TKsConnection& connection = Context.Connection();
    THeldReply held(connection, run.Commits);
    if (run.Transactional) {
        catalog->StartTransaction();
    }
    if (run.Commits) {
        Session.BeginCommandCommit();
    }
    const THandlerOutcome outcome = RunHandlerCaught(Context, Entry, SessionId);
    if (outcome.Broken) {
        AbandonBrokenCommand(run, held, outcome.Broken);
    }
    // A command that answered an error, or raised one, keeps nothing of its catalog work: the
    // steps before the one that failed (the first ids of a list, say) would otherwise stay.
    const bool refused = outcome.Raised || Context.CommandRefused();
    const std::optional<std::string> failure = EndCommandTransaction(run, refused);
    if (failure && run.Commits) {
        return AnswerFailedCommit(connection, run, held, outcome.Unanswered, *failure);
    }
    if (run.Commits) {
        ApplyCommittedWork(run, refused);
    }
    ReloadUserAfter(run, Users);
    held.Release();
    if (outcome.Unanswered) {
        std::rethrow_exception(outcome.Unanswered);
    }
    return kKsExecRan;
}

TKsCommandHandlers::THandlerOutcome
TKsCommandHandlers::RunHandlerCaught(TKsClientTracker& Context, const TKsCommandHandler& Entry, int64_t SessionId)
{
    THandlerOutcome outcome;
    TKsConnection& connection = Context.Connection();
    const uint64_t writesBefore = connection.WritesMade();
    try {
        Entry.Handler(Context, SessionId);
    } catch (const EKsNetworkError&) {
        outcome.Broken = std::current_exception();
    } catch (...) {
        outcome.Raised = true;
        // Handlers answer their own failures; the database transaction is ended by the
        // caller. No line of the request may be taken for a command of its own. What a
        // handler raised without answering (its request did not decode: a key missing, a
        // value of the wrong type) is answered by the dispatcher once the command's work is
        // undone.
        if (connection.WritesMade() == writesBefore) {
            outcome.Unanswered = std::current_exception();
        }
        try {
            DiscardUnreadRequest(connection, Entry.Form, Context.RequestMark());
        } catch (const EKsNetworkError&) {
            outcome.Broken = std::current_exception();
        }
    }
    return outcome;
}

void TKsCommandHandlers::AbandonBrokenCommand(const TCommandRun& Run, THeldReply& Held, std::exception_ptr Broken)
{
    // The connection failed or fell out of step inside the command (a read timed out, a
    // block was too large): nothing of the command stays, and the connection ends.
    if (Run.Transactional && Run.Session.IsOpen()) {
        try {
            Run.Catalog->EndTransaction(kKsSessionRollback, true);
        } catch (const std::exception& Rollback) {
            Report(kLogCritical, Format("Error while rolling back the database transaction of command \"%s\": %s",
                                        Run.Entry.Name, Rollback.what()));
        }
    }
    if (Run.Commits) {
        Run.Session.EndCommandCommit(false);
    }
    Held.Drop();
    std::rethrow_exception(Broken);
}

std::optional<std::string> TKsCommandHandlers::EndCommandTransaction(const TCommandRun& Run, bool Refused)
{
    TKsSessionData& session = Run.Session;
    try {
        if (Run.Transactional && session.IsOpen()) {
            if (!Run.Commits || (Refused && !session.InTransaction())) {
                Run.Catalog->EndTransaction(kKsSessionRollback, false);
            } else if (!session.InTransaction()) {
                Run.Catalog->EndTransaction(kKsSessionCommit, false);
            }
        }
        return std::nullopt;
    } catch (const std::exception& E) {
        const std::string text =
            Run.Commits
                ? Format("Error while executing command \"%s\": %s", Run.Entry.Name, E.what())
                : Format("Error while ending the database transaction of command \"%s\": %s", Run.Entry.Name, E.what());
        Report(kLogCritical, text);
        try {
            // A commit that failed leaves its transaction open: nothing of it may stay.
            Run.Catalog->EndTransaction(kKsSessionRollback, true);
        } catch (const std::exception& Rollback) {
            Report(kLogCritical, Format("Error while rolling back the database transaction of command \"%s\": %s",
                                        Run.Entry.Name, Rollback.what()));
        }
        return text;
    }
}

int TKsCommandHandlers::AnswerFailedCommit(TKsConnection& Connection, const TCommandRun& Run, THeldReply& Held,
                                           std::exception_ptr Unanswered, const std::string& Failure)
{
    Run.Session.EndCommandCommit(false);
    Held.Drop();
    if (Unanswered) {
        std::rethrow_exception(Unanswered);
    }
    TKsStackBase::SendError(Connection, 500, Failure);
    return kKsExecRan;
}

void TKsCommandHandlers::ApplyCommittedWork(const TCommandRun& Run, bool Refused)
{
    // Committed: the server's memory follows the catalog before the client hears of it. What
    // fails from here on is logged; the catalog holds the command's work.
    try {
        Run.Session.EndCommandCommit(!Refused);
    } catch (const std::exception& E) {
        Report(kLogCritical,
               Format("Error while applying command \"%s\" to the server's memory: %s", Run.Entry.Name, E.what()));
    }
}

void TKsCommandHandlers::ReloadUserAfter(const TCommandRun& Run, TKsSessionUsers* Users)
{
    const uint32_t flags = Run.Entry.Flags;
    TKsSessionData& session = Run.Session;
    const bool reloads = Users != nullptr && (flags & (kKsCmdReloadTimeRanges | kKsCmdReloadQuota)) != 0;
    try {
        if (Users != nullptr && (flags & kKsCmdReloadTimeRanges) != 0) {
            Users->ReloadTimeRanges(session.UserId(), Run.Catalog);
        }
        if (Users != nullptr && (flags & kKsCmdReloadQuota) != 0) {
            Users->ReloadQuotaUsage(session.UserId(), Run.Catalog);
        }
        // The work after the commit and the reloads read in a transaction of their own: it ends
        // here, so that the session's next command reads a fresh snapshot.
        if ((reloads || Run.Commits) && Run.Transactional && session.IsOpen() && !session.InTransaction()) {
            Run.Catalog->EndTransaction(kKsSessionRollback, true);
        }
    } catch (const std::exception& E) {
        Report(kLogCritical, Format("Error while reloading the user of command \"%s\": %s", Run.Entry.Name, E.what()));
    }
}

int TKsCommandHandlers::ExecuteSessionless(TKsClientTracker& Context, const TKsCommandHandler* Entry)
{
    if (Entry == nullptr || !Entry->IsRunnable() || Entry->Kind != ckSessionless) {
        return kKsExecNotRunnable;
    }
    TResourceLocksGuard locks(*this, Entry->Flags);
    Entry->Handler(Context, -1);
    return kKsExecRan;
}
