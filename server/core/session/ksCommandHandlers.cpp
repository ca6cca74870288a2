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

// The reply of a command held in its connection for the command's life: sent by Release,
// forgotten by Drop or when the command leaves by an exception.
class THeldReply {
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
    const uint32_t flags = Entry.Flags;
    if ((flags & kKsCmdChangesContent) != 0) {
        Session.SetContentChanged(true);
    }
    if (Entry.Kind == ckTransaction) {
        // A transaction the server is ending takes no more commands: the client hears why. The
        // command that ends it is neither cut nor refused here: it waits for the server's end
        // at the gate and its handler answers it then.
        const bool cuttable = (flags & kKsCmdEndsTransaction) == 0;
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
        if ((flags & kKsCmdTransactionWork) != 0 && Context.Connection().ErrorRepliesSent() == errorsBefore) {
            Session.NoteTransactionWork();
        }
        return kKsExecRan;
    }

    const bool passive = (flags & kKsCmdPassive) != 0;
    if (Session.InTransaction() && !passive) {
        DiscardRequest(Context.Connection(), Entry.Form);
        EKsProtocolError::RaiseCode(509, "Invalid command received in transaction.");
    }
    if ((flags & kKsCmdAdminOnly) != 0 && !Session.IsAdmin()) {
        DiscardRequest(Context.Connection(), Entry.Form);
        EKsProtocolError::RaiseCode(510, "Admin rights are needed to execute this command.");
    }

    TResourceLocksGuard locks(*this, flags);
    TKsSessionCatalog* catalog = Session.Catalog();
    const bool transactional = !passive && catalog != nullptr;
    // A command that commits answers once its catalog work has committed: its reply waits in
    // the connection, and the changes of the server's memory that follow that work wait with
    // it; a failed commit drops both and answers the failure instead.
    const bool commits = transactional && (flags & kKsCmdCommit) != 0;
    TKsConnection& connection = Context.Connection();
    THeldReply held(connection, commits);
    if (transactional) {
        catalog->StartTransaction();
    }
    if (commits) {
        Session.BeginCommandCommit();
    }
    std::exception_ptr broken;
    // What a handler raised without answering (its request did not decode: a key missing, a
    // value of the wrong type): the dispatcher answers it once the command's work is undone.
    std::exception_ptr unanswered;
    bool raised = false;
    const uint64_t writesBefore = connection.WritesMade();
    try {
        Entry.Handler(Context, SessionId);
    } catch (const EKsNetworkError&) {
        broken = std::current_exception();
    } catch (...) {
        raised = true;
        // Handlers answer their own failures; the database transaction is ended below. No
        // line of the request may be taken for a command of its own.
        if (connection.WritesMade() == writesBefore) {
            unanswered = std::current_exception();
        }
        try {
            DiscardUnreadRequest(connection, Entry.Form, Context.RequestMark());
        } catch (const EKsNetworkError&) {
            broken = std::current_exception();
        }
    }
    if (broken) {
        // The connection failed or fell out of step inside the command (a read timed out, a
        // block was too large): nothing of the command stays, and the connection ends.
        if (transactional && Session.IsOpen()) {
            try {
                catalog->EndTransaction(kKsSessionRollback, true);
            } catch (const std::exception& Rollback) {
                Report(kLogCritical, Format("Error while rolling back the database transaction of command \"%s\": %s",
                                            Entry.Name, Rollback.what()));
            }
        }
        if (commits) {
            Session.EndCommandCommit(false);
        }
        held.Drop();
        std::rethrow_exception(broken);
    }
    // A command that answered an error, or raised one, keeps nothing of its catalog work: the
    // steps before the one that failed (the first ids of a list, say) would otherwise stay.
    const bool refused = raised || Context.CommandRefused();
    try {
        if (transactional && Session.IsOpen()) {
            if (!commits || (refused && !Session.InTransaction())) {
                catalog->EndTransaction(kKsSessionRollback, false);
            } else if (!Session.InTransaction()) {
                catalog->EndTransaction(kKsSessionCommit, false);
            }
        }
    } catch (const std::exception& E) {
        const std::string text =
            commits ? Format("Error while executing command \"%s\": %s", Entry.Name, E.what())
                    : Format("Error while ending the database transaction of command \"%s\": %s", Entry.Name, E.what());
        Report(kLogCritical, text);
        try {
            // A commit that failed leaves its transaction open: nothing of it may stay.
            catalog->EndTransaction(kKsSessionRollback, true);
        } catch (const std::exception& Rollback) {
            Report(kLogCritical, Format("Error while rolling back the database transaction of command \"%s\": %s",
                                        Entry.Name, Rollback.what()));
        }
        if (commits) {
            Session.EndCommandCommit(false);
            held.Drop();
            if (unanswered) {
                std::rethrow_exception(unanswered);
            }
            TKsStackBase::SendError(connection, 500, text);
            return kKsExecRan;
        }
    }
    // Committed: the server's memory follows the catalog before the client hears of it. What
    // fails from here on is logged; the catalog holds the command's work.
    if (commits) {
        try {
            Session.EndCommandCommit(!refused);
        } catch (const std::exception& E) {
            Report(kLogCritical,
                   Format("Error while applying command \"%s\" to the server's memory: %s", Entry.Name, E.what()));
        }
    }
    const bool reloads = Users != nullptr && (flags & (kKsCmdReloadTimeRanges | kKsCmdReloadQuota)) != 0;
    try {
        if (Users != nullptr && (flags & kKsCmdReloadTimeRanges) != 0) {
            Users->ReloadTimeRanges(Session.UserId(), catalog);
        }
        if (Users != nullptr && (flags & kKsCmdReloadQuota) != 0) {
            Users->ReloadQuotaUsage(Session.UserId(), catalog);
        }
        // The work after the commit and the reloads read in a transaction of their own: it ends
        // here, so that the session's next command reads a fresh snapshot.
        if ((reloads || commits) && transactional && Session.IsOpen() && !Session.InTransaction()) {
            catalog->EndTransaction(kKsSessionRollback, true);
        }
    } catch (const std::exception& E) {
        Report(kLogCritical, Format("Error while reloading the user of command \"%s\": %s", Entry.Name, E.what()));
    }
    held.Release();
    if (unanswered) {
        std::rethrow_exception(unanswered);
    }
    return kKsExecRan;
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
