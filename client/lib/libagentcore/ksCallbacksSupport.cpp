/*
 * Connects the events of a backup engine and its worker threads to the C callbacks a host program
 * puts in its execute record. Constructors fill the event fields with lambdas; each lambda finds
 * the record through the object that raised the event, drops what the host's slot does not take,
 * converts the rest to flat host types and calls the slot if it is set. Factory methods on the
 * engine create worker classes wired in the same way, from the same settings and session. Host
 * calls pass through one guard that turns exceptions into trace lines. Control flows back through
 * a single event, the question whether to continue.
 */
#include "ksCallbacksSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "ksDebugTrace.h"
#include "ksRoots.h"
#include "ksSharedBackupItemsList.h"

// The host reads Speed as an x87 extended value: the first 10 bytes of a long double are that
// value only where long double is the x87 format.
static_assert(std::numeric_limits<long double>::digits == 64, "long double must be the x87 80-bit extended format");

namespace {

// Runs Call; whatever it raises is written to the trace and goes no further, so neither a
// conversion nor the host ends a worker or the run.
template <typename TCall>
void Guarded(const char* Slot, TCall&& Call) noexcept
{
    // The function is noexcept, so an exception leaving it would end the process through
    // std::terminate. Both kinds must therefore be caught here: those derived from std::exception,
    // whose text can be traced, and anything else, of which only the slot's name is known.
    try {
        Call();
    } catch (const std::exception& error) {
        // Building the message allocates and writing it may raise as well. Without this inner try,
        // a failure while reporting a failure would leave a noexcept function and terminate; here
        // the trace line is simply lost.
        try {
            TraceLine(std::string("Callback ") + Slot + " raised: " + error.what());
        } catch (...) {
        }
    } catch (...) {
        // Nested for the same reason as above: the handler itself must not raise.
        try {
            TraceLine(std::string("Callback ") + Slot + " raised");
        } catch (...) {
        }
    }
}

} // namespace

// Calls the host's slot Slot of the execute record P with UserData, BackupID and the rest, when
// the slot is set. The arguments are converted inside the guard, and only for a set slot.
#define KS_HOST_CALL(P, Slot, ...)                                                                                     \
    do {                                                                                                               \
        const TKsExecuteParams& hostParams_ = (P);                                                                     \
        const auto slot_ = hostParams_.Slot;                                                                           \
        if (slot_ != nullptr) {                                                                                        \
            Guarded(#Slot, [&] { slot_(hostParams_.UserData, hostParams_.BackupID __VA_OPT__(, ) __VA_ARGS__); });     \
        }                                                                                                              \
    } while (0)

// The three arguments of a file: RelativePath, FileHash and the flat record.
#define KS_HOST_ITEM(Item) (Item).RelativePath.c_str(), (Item).FileHash.c_str(), HostFileItem(Item)

// Builds the fixed-size part of a file for the host. The strings are not in it: KS_HOST_ITEM
// passes RelativePath and FileHash as separate C strings in front of this record, so the three
// arguments always travel together and in that order.
TKsHostFileItem HostFileItem(const TKsFileVersionItem& Item)
{
    TKsHostFileItem host;
    // Clears the whole object, gaps between fields included, before the fields are set, so that a
    // byte no assignment below covers starts as zero rather than as leftover stack content.
    std::memset(&host, 0, sizeof host);
    host.Size = Item.Size;
    // Both times change representation here, from the engine's TDateTime to seconds; the remaining
    // fields are copied as they are.
    host.Modification = DateTimeToLocalSeconds(Item.Modification);
    host.LastAccess = DateTimeToLocalSeconds(Item.LastAccess);
    host.FileID = Item.FileID;
    host.VersionID = Item.VersionID;
    host.Rights = Item.Rights;
    host.UID = Item.UID;
    host.GID = Item.GID;
    return host;
}

// Makes a copy of the progress as it stands at the call. The transfer handlers build one for each
// event, and only when the slot is set, because KS_HOST_CALL evaluates its arguments after testing
// the slot.
TKsHostTransferInfo HostTransferInfo(const TKsTransferProgress& Progress)
{
    TKsHostTransferInfo host;
    std::memset(&host, 0, sizeof host);
    host.StartTime = Progress.StartTime;
    host.EndTime = Progress.EndTime;
    // The named long double gives the speed an x87 representation in memory, whatever type
    // Progress holds it in, so that its bytes can be copied out.
    const long double speed = Progress.Speed;
    // Copies sizeof host.Speed bytes, not sizeof speed: a long double usually takes 12 or 16 bytes
    // in memory, of which only the first 10 carry the value. The static_assert above is what makes
    // this byte copy meaningful.
    std::memcpy(host.Speed, &speed, sizeof host.Speed);
    host.Total = Progress.Total;
    host.Done = Progress.Done;
    return host;
}

// The inverse of the copy in HostTransferInfo: turns the ten bytes of a host Speed field back into
// a number. The array reference in the signature makes the compiler reject a buffer of any other
// length.
long double ExtendedToLongDouble(const uint8_t (&Bytes)[10])
{
    long double value = 0;
    // Only the ten value bytes are overwritten. Whatever follows them in the long double is
    // padding and has no influence on the number returned.
    std::memcpy(&value, Bytes, sizeof Bytes);
    return value;
}

// Translates the engine's counter numbers into the host's, which count the same things in another
// order. The result is always a valid entry or 0, so an unknown kind reaches the host as kind 0
// and cannot be told apart there from engine kind 0.
int32_t HostCounterKind(uint8_t EngineKind)
{
    // Indexed by the engine's kind: 1 becomes 3, 2 becomes 5, 3 becomes 6, 4 stays 4, 5 becomes 2
    // and 6 becomes 1. If kRootCounterKinds grows without a new entry here, the added kinds are
    // zero-filled and reported as 0; if it shrinks below seven, this line no longer compiles.
    static constexpr int32_t kHostKinds[kRootCounterKinds] = {0, 3, 5, 6, 4, 2, 1};
    // Drops the top bit before the lookup, so a kind counts the same with or without it: 0x83
    // gives 3, which the table turns into 6. The bit itself is not passed on to the host.
    const uint8_t kind = EngineKind & 0x7F;
    return kind < kRootCounterKinds ? kHostKinds[kind] : 0;
}

// Gives the whole seconds between two times held as days. Half a day is 0.5 * 86400 = 43200. An
// End earlier than Start gives a negative number; nothing clamps it.
int64_t HostElapsedTime(TDateTime Start, TDateTime End)
{
    // Rounds instead of truncating: fractions of a day are rarely exact in binary, so a span of 90
    // seconds may compute as 89.9999 and would lose a second if it were cut off.
    return std::llround((End - Start) * 86400.0);
}

namespace {

// The handlers call this at each event instead of capturing the record when they are assigned. The
// worker handlers thus need no captures, and always use the settings of the very thread that
// raised the event.
const TKsExecuteParams& ParamsOf(const TKsBaseBackupClientThread& Thread)
{
    return Thread.Settings().ExecuteParams;
}

// The engine's copy of the execute record.
const TKsExecuteParams& ParamsOf(TKsBaseBackupClient& Engine)
{
    return Engine.Settings().ExecuteParams;
}

// Never gives null: an event without a root reaches the host as an empty path, so a slot that
// takes a path can read it as a C string in either case.
const char* PathOf(const TKsRootOfBackup* Root)
{
    return Root != nullptr ? Root->LocalPath().c_str() : "";
}

// An engine event whose host slot hears only that it happened (UserData and BackupID): the
// event, the slot's name for the trace and the slot's reader. The reader names the field: a
// field of the packed record is never read through a pointer that assumes its alignment.
template <typename... TArgs>
struct TNotice {
    // A pointer to the event field, not to one engine's event, so one constant table serves every
    // engine. TArgs are the event's arguments after the engine; they let the compiler refuse an
    // event of another signature in the wrong table.
    TKsEventField<TKsBaseBackupClient&, TArgs...> TKsBaseBackupClient::*Event;
    // Used only in the trace line when the call raises; the slot itself is found through Read.
    const char* Slot;
    TKsOnNotify (*Read)(const TKsExecuteParams&);
};

// Event and Slot are separate because they may differ: OnNoRootToBackup and OnNoRootToRestore both
// lead to the host's OnNoRoot. The lambda captures nothing, so it converts to the plain function
// pointer Read, and only for a slot whose type is exactly TKsOnNotify; a slot that takes more
// arguments does not compile here.
#define KS_NOTICE(Event, Slot) {&TKsBaseBackupClient::Event, #Slot, [](const TKsExecuteParams& P) { return P.Slot; }}

// The events without arguments.
const TNotice<> kNotices[] = {
    KS_NOTICE(OnBackupFailed, OnBackupFailed),
    KS_NOTICE(OnBackupSucceeded, OnBackupSucceeded),
    KS_NOTICE(OnServerInfoStart, OnServerInfoStart),
    KS_NOTICE(OnRootsLoadStart, OnRootsLoadStart),
    KS_NOTICE(OnCheckBackupAlgosStart, OnCheckBackupAlgosStart),
    KS_NOTICE(OnCheckBackupAlgosFailed, OnCheckBackupAlgosFailed),
    KS_NOTICE(OnCheckBackupAlgosDone, OnCheckBackupAlgosDone),
    KS_NOTICE(OnCheckProtocolStart, OnCheckProtocolStart),
    KS_NOTICE(OnCheckRestoreAlgosStart, OnCheckRestoreAlgosStart),
    KS_NOTICE(OnCheckRestoreAlgosFailed, OnCheckRestoreAlgosFailed),
    KS_NOTICE(OnCheckRestoreAlgosDone, OnCheckRestoreAlgosDone),
    KS_NOTICE(OnClearFailed, OnClearFailed),
    KS_NOTICE(OnClearSucceeded, OnClearSucceeded),
    KS_NOTICE(OnCommitStart, OnCommitStart),
    KS_NOTICE(OnCommitDone, OnCommitDone),
    KS_NOTICE(OnBackupInfoFailed, OnBackupInfoFailed),
    KS_NOTICE(OnRootsLoadFailed, OnRootsLoadFailed),
    KS_NOTICE(OnRootsLoaded, OnRootsLoaded),
    KS_NOTICE(OnProtocolRejected, OnProtocolRejected),
    KS_NOTICE(OnNoRootToBackup, OnNoRoot),
    KS_NOTICE(OnNoRootToRestore, OnNoRoot),
    KS_NOTICE(OnRestoreFailed, OnRestoreFailed),
    KS_NOTICE(OnRestoreSucceeded, OnRestoreSucceeded),
    KS_NOTICE(OnRollbackStart, OnRollbackStart),
    KS_NOTICE(OnRollbackFailed, OnRollbackFailed),
    KS_NOTICE(OnRollbackDone, OnRollbackDone),
    KS_NOTICE(OnBackupRunStart, OnBackupRunStart),
    KS_NOTICE(OnClearRunStart, OnClearRunStart),
    KS_NOTICE(OnRestoreRunStart, OnRestoreRunStart),
    KS_NOTICE(OnSessionStart, OnSessionStart),
    KS_NOTICE(OnSessionOpened, OnSessionOpened),
    KS_NOTICE(OnTransactionStart, OnTransactionStart),
    KS_NOTICE(OnWatchDogStarted, OnWatchDogStarted),
    KS_NOTICE(OnWatchDogStopped, OnWatchDogStopped),
    KS_NOTICE(OnTerminateStart, OnTerminateStart),
    KS_NOTICE(OnTerminateFailed, OnTerminateFailed),
    KS_NOTICE(OnTerminateDone, OnTerminateDone),
    KS_NOTICE(OnTestConnectionStart, OnTestConnectionStart),
    KS_NOTICE(OnCheckProtocolDone, OnCheckProtocolDone),
    KS_NOTICE(OnSnapshotOpenStart, OnSnapshotOpenStart),
    KS_NOTICE(OnSnapshotCloseStart, OnSnapshotCloseStart),
};

// The events of a root's phase (root and mode), whose slots take neither.
const TNotice<TKsRootOfBackup*, uint8_t> kRootNotices[] = {
    KS_NOTICE(OnArchiveResetStart, OnArchiveResetStart),
    KS_NOTICE(OnArchiveResetEnd, OnArchiveResetEnd),
    KS_NOTICE(OnMirrorStart, OnMirrorStart),
    KS_NOTICE(OnMirrorEnd, OnMirrorEnd),
};

// The events of a run's mode, whose slots do not take it.
const TNotice<uint8_t> kModeNotices[] = {
    KS_NOTICE(OnProgramsBeforeStart, OnProgramsBeforeStart),
    KS_NOTICE(OnProgramsAfterStart, OnProgramsAfterStart),
    KS_NOTICE(OnManualRestorePrepared, OnManualRestorePrepared),
};

#undef KS_NOTICE

// Each event of Table calls its slot when the slot is set, as KS_HOST_CALL does.
template <typename... TArgs, size_t N>
void AssignNotices(TKsBaseBackupClient& Engine, const TNotice<TArgs...> (&Table)[N])
{
    // Assigns one handler per row. TArgs and N are deduced from the table, so a new event of the
    // same shape needs only a new row. The event's own arguments are accepted unnamed and dropped.
    for (const TNotice<TArgs...>& notice : Table) {
        // Name and Read are copied into the handler, which therefore does not refer back to the
        // table's row. Read is called at each event, so the slot used is the one the record holds
        // at that moment.
        Engine.*notice.Event = [Name = notice.Slot, Read = notice.Read](TKsBaseBackupClient& E, TArgs...) {
            const TKsExecuteParams& p = ParamsOf(E);
            // Read once into a local, so the pointer tested is the pointer called, and the slot is
            // called with its right type from an aligned copy.
            const TKsOnNotify slot = Read(p);
            if (slot != nullptr) {
                Guarded(Name, [&] { slot(p.UserData, p.BackupID); });
            }
        };
    }
}

} // namespace

// ---- The engine ----

TKsCallbackBackupClient::TKsCallbackBackupClient(const TKsExecuteParams& Params) : TKsBaseBackupClient(Params)
{
    // The base class is complete at this point, so its event fields exist and its settings hold
    // the execute record that the handlers will look up.
    AssignHandlers();
}

// Fills the engine's events group by group. No event appears in two groups, so the order of these
// calls does not matter; an event added to a second group would silently lose its earlier handler.
void TKsCallbackBackupClient::AssignHandlers()
{
    AssignNotices(*this, kNotices);
    AssignNotices(*this, kRootNotices);
    AssignNotices(*this, kModeNotices);
    AssignQuestions();
    AssignFailures();
    AssignRecords();
    AssignRootHandlers();
    AssignProgramHandlers();
    AssignRestoreChoiceHandlers();
    AssignSnapshotHandlers();
}

// Covers the events that carry a reference for an answer. Only OnQueryContinue passes the host's
// answer back to the engine.
void TKsCallbackBackupClient::AssignQuestions()
{
    using TSelf = TKsBaseBackupClient&;
    OnAlgorithmMissing = [](TSelf E, const std::string& Name, bool Optional, bool&) {
        // The host cannot answer: the engine's own decision stands.
        KS_HOST_CALL(ParamsOf(E), OnAlgorithmMissing, Name.c_str(), static_cast<uint8_t>(Optional));
    };
    OnQueryContinue = [](TSelf E, TRoot, uint8_t, bool& Continue) {
        // Starts from the engine's own decision, so that decision stands when the slot is not set,
        // when the host leaves the byte alone, or when the call raises before writing it.
        uint8_t answer = Continue ? 1 : 0;
        KS_HOST_CALL(ParamsOf(E), OnQueryContinue, &answer);
        // Any nonzero byte counts as yes: a host that writes 1 or 255 lets the run go on, and only
        // 0 stops it.
        Continue = answer != 0;
    };
}

// Failures whose own slot has no text are told in two calls: the reason through OnFileError, then
// the slot that names the failure. The order matters to a host that shows the text when the
// failure arrives. Each call has its own guard and its own test of the slot, so one that raises or
// is not set does not keep the other from being made.
void TKsCallbackBackupClient::AssignFailures()
{
    using TSelf = TKsBaseBackupClient&;
    OnConnectionFailed = [](TSelf E, const TKsConnectionSettings& Settings) {
        // The host's slot carries no text: the reason, when the engine has one, comes first.
        if (!E.Refusal().empty()) {
            const std::string text = "The server could not be reached: " + E.Refusal();
            KS_HOST_CALL(ParamsOf(E), OnFileError, text.c_str());
        }
        KS_HOST_CALL(ParamsOf(E), OnConnectionFailed, Settings);
    };
    OnCommitFailed = [](TSelf E, const std::string& Reason) {
        // The text lives only until this handler returns, as do the other strings put together in
        // these handlers. A host that wants to keep it must copy it during the call.
        const std::string text = "The transaction could not be committed: " + Reason;
        KS_HOST_CALL(ParamsOf(E), OnFileError, text.c_str());
        KS_HOST_CALL(ParamsOf(E), OnCommitFailed);
    };
    OnSocketConnectFailed = [](TSelf E, const std::exception& Error) {
        KS_HOST_CALL(ParamsOf(E), OnSocketConnectFailed, Error.what());
    };
    // A refused connection or login the run waits on is a connection attempt that raised, and
    // so is a transaction's start refused because the backup is in use: the host hears the
    // server's refusal and the run's bound.
    OnLimitWait = [](TSelf E, const std::string& Text) {
        KS_HOST_CALL(ParamsOf(E), OnSocketConnectFailed, Text.c_str());
    };
    // The host's slot carries no text: the reason comes first, as the other failures' do.
    OnSessionFailed = [](TSelf E, const std::string& Reason) {
        const std::string text = "The session could not be opened: " + Reason;
        KS_HOST_CALL(ParamsOf(E), OnFileError, text.c_str());
        KS_HOST_CALL(ParamsOf(E), OnSessionFailed);
    };
    OnTransactionFailed = [](TSelf E, const std::string& Reason) {
        const std::string text = "The transaction could not be started: " + Reason;
        KS_HOST_CALL(ParamsOf(E), OnFileError, text.c_str());
        KS_HOST_CALL(ParamsOf(E), OnTransactionFailed);
    };
    // The host's slot for a text: the server's reason, as it gave it.
    OnTransactionEnded = [](TSelf E, const std::string& Reason) {
        KS_HOST_CALL(ParamsOf(E), OnFileError, Reason.c_str());
    };
    // The host's slots carry no text: the reason comes first, as the other refusals' do.
    OnClearRefused = [](TSelf E, const std::string& Reason) {
        KS_HOST_CALL(ParamsOf(E), OnFileError, Reason.c_str());
        KS_HOST_CALL(ParamsOf(E), OnClearRefused);
    };
    OnRestoreRefused = [](TSelf E, const std::string& Reason) {
        KS_HOST_CALL(ParamsOf(E), OnFileError, Reason.c_str());
        KS_HOST_CALL(ParamsOf(E), OnRestoreRefused);
    };
}

// The backup, network and connection records go to the host in the engine's own structures,
// without a conversion such as HostFileItem makes. Their layout is therefore part of the interface
// with the host.
void TKsCallbackBackupClient::AssignRecords()
{
    using TSelf = TKsBaseBackupClient&;
    OnBackupInfo = [](TSelf E, const TKsBackupStruct& Backup) { KS_HOST_CALL(ParamsOf(E), OnBackupInfo, Backup); };
    OnNetworkInformation = [](TSelf E, const TKsNetworkInfosStruct& Info) {
        KS_HOST_CALL(ParamsOf(E), OnNetworkInformation, Info);
    };
    OnConnectionTested = [](TSelf E, const TKsConnectionSettings& Settings) {
        KS_HOST_CALL(ParamsOf(E), OnTestConnection, Settings);
    };
    // The backup and the restore count share one slot, so the slot alone does not tell the host
    // which kind of run the number belongs to.
    OnBackupRootCount = [](TSelf E, int32_t Count) { KS_HOST_CALL(ParamsOf(E), OnRootCount, Count); };
    OnRestoreRootCount = [](TSelf E, int32_t Count) { KS_HOST_CALL(ParamsOf(E), OnRootCount, Count); };
    OnTransactionStarted = [](TSelf E, const std::string& Greetings) {
        // The call's own buffer: the greeting's start, zeros behind it; a longer greeting
        // fills it without a terminating zero.
        char buffer[kKsHostGreetingSize] = {};
        // The smaller of the two sizes keeps the copy within both the string and the buffer. A
        // greeting ten bytes longer than kKsHostGreetingSize loses its last ten; one that is
        // shorter leaves the zeros behind it in place. The buffer is on this handler's stack, so
        // the host may read it only during the call.
        std::memcpy(buffer, Greetings.data(), std::min(Greetings.size(), sizeof buffer));
        KS_HOST_CALL(ParamsOf(E), OnTransactionStarted, buffer);
    };
}

void TKsCallbackBackupClient::AssignRootHandlers()
{
    using TSelf = TKsBaseBackupClient&;
    OnRootStart = [](TSelf E, TRoot Root, uint8_t) { KS_HOST_CALL(ParamsOf(E), OnRootStart, PathOf(Root)); };
    OnRootDone = [](TSelf E, TRoot Root, uint8_t) {
        // Unlike the path slots, which pass an empty string for a missing root, this one needs the
        // root's counters and times, so without a root the host is not called at all.
        if (Root == nullptr) {
            return;
        }
        // The counters are passed by position, in the order the host's slot defines. They are
        // neighbouring numbers, so two exchanged here would still compile and only show up as
        // wrong totals in the host. The elapsed time comes last, in whole seconds.
        KS_HOST_CALL(ParamsOf(E), OnRootDone, Root->Counter(rcFilesSeen), Root->Counter(rcServerVersions),
                     Root->Counter(rcUnchanged), Root->Counter(rcSent), Root->Counter(rcMirrorDeleted),
                     Root->Counter(rcFailures), HostElapsedTime(Root->StartTime, Root->EndTime));
    };
    OnSetRootFailed = [](TSelf E, TRoot Root, uint8_t) { KS_HOST_CALL(ParamsOf(E), OnSetRootFailed, PathOf(Root)); };
    OnSetRootDone = [](TSelf E, TRoot Root, uint8_t) { KS_HOST_CALL(ParamsOf(E), OnSetRootDone, PathOf(Root)); };
    OnRootUnavailable = [](TSelf E, TRoot Root, uint8_t) {
        KS_HOST_CALL(ParamsOf(E), OnRootUnavailable, PathOf(Root));
    };
    OnArchiveBitReset = [](TSelf E, TRoot, const std::string& Name, uint8_t) {
        KS_HOST_CALL(ParamsOf(E), OnArchiveBitReset, Name.c_str());
    };
    // The kinds here are already the host's and must not go through HostCounterKind, which would
    // turn 3 into 6. Every State other than 1 is counted as failures.
    OnMirrorBatchResult = [](TSelf E, TRoot, uint8_t, uint8_t State, int32_t Count) {
        // The host's kinds: 3 deleted on the server by mirroring, 4 failures.
        KS_HOST_CALL(ParamsOf(E), OnCounter, State == 1 ? 3 : 4, Count);
    };
    OnMirrorFileToDelete = [](TSelf E, const TKsFileVersionItem& Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(E), OnMirrorFileToDelete, KS_HOST_ITEM(Item));
    };
}

void TKsCallbackBackupClient::AssignProgramHandlers()
{
    using TSelf = TKsBaseBackupClient&;
    // The slot takes a flag which the event does not have, so the constant 1 fills its place.
    OnPrivilegesMissing = [](TSelf E) { KS_HOST_CALL(ParamsOf(E), OnPrivilegesMissing, uint8_t{1}); };
    OnBeforeRun = [](TSelf E, bool PrivilegesNeeded) {
        KS_HOST_CALL(ParamsOf(E), OnBeforeRun, static_cast<uint8_t>(PrivilegesNeeded));
    };
    OnProgramStart = [](TSelf E, const std::string& Path, const std::string& Parameters) {
        KS_HOST_CALL(ParamsOf(E), OnProgramStart, Path.c_str(), Parameters.c_str());
    };
    // These two put their Boolean between UserData and BackupID.
    OnProgramsBeforeDone = [](TSelf E, bool Success, uint8_t) {
        // Written out because KS_HOST_CALL always puts BackupID straight after UserData. The steps
        // are the macro's: copy the slot, test it, call it inside the guard under its name. Any
        // change to how the macro calls the host has to be repeated here and in
        // OnProgramsAfterDone.
        const TKsExecuteParams& p = ParamsOf(E);
        const auto slot = p.OnProgramsBeforeDone;
        if (slot != nullptr) {
            Guarded("OnProgramsBeforeDone", [&] { slot(p.UserData, static_cast<uint8_t>(Success), p.BackupID); });
        }
    };
    OnProgramsAfterDone = [](TSelf E, bool Success, uint8_t) {
        const TKsExecuteParams& p = ParamsOf(E);
        const auto slot = p.OnProgramsAfterDone;
        if (slot != nullptr) {
            Guarded("OnProgramsAfterDone", [&] { slot(p.UserData, static_cast<uint8_t>(Success), p.BackupID); });
        }
    };
}

void TKsCallbackBackupClient::AssignRestoreChoiceHandlers()
{
    using TSelf = TKsBaseBackupClient&;
    // The host receives the low 32 bits of a version id.
    OnManualVersionAdded = [](TSelf E, uint8_t, int64_t VersionID) {
        // Going through uint32_t shows that the upper half is cut off on purpose. Version
        // 4294967301 arrives as 5, and 3000000000 arrives as -1294967296, so a host that wants the
        // low 32 bits has to read the value as unsigned.
        KS_HOST_CALL(ParamsOf(E), OnManualVersionAdded, static_cast<int32_t>(static_cast<uint32_t>(VersionID)));
    };
    OnManualVersionMissing = [](TSelf E, uint8_t, int64_t VersionID) {
        KS_HOST_CALL(ParamsOf(E), OnManualVersionMissing, static_cast<int32_t>(static_cast<uint32_t>(VersionID)));
    };
    OnManualRestoreTotal = [](TSelf E, uint8_t, int32_t Total) {
        KS_HOST_CALL(ParamsOf(E), OnManualRestoreTotal, Total);
    };
}

void TKsCallbackBackupClient::AssignSnapshotHandlers()
{
    using TSelf = TKsBaseBackupClient&;
    // The engine has one event with a result where the host has two slots, so exactly one of them
    // is chosen for each event. The matching start events carry no result and are in kNotices.
    OnSnapshotOpened = [](TSelf E, bool Success) {
        if (Success) {
            KS_HOST_CALL(ParamsOf(E), OnSnapshotOpened);
        } else {
            KS_HOST_CALL(ParamsOf(E), OnSnapshotOpenFailed);
        }
    };
    OnSnapshotClosed = [](TSelf E, bool Success) {
        if (Success) {
            KS_HOST_CALL(ParamsOf(E), OnSnapshotClosed);
        } else {
            KS_HOST_CALL(ParamsOf(E), OnSnapshotCloseFailed);
        }
    };
}

// This and the next four methods decide which worker classes the engine gets. Each worker receives
// the engine's settings, through which its handlers find the execute record, and the current
// session's id. The handlers are assigned in the worker's constructor, so the caller receives it
// already wired.
std::unique_ptr<TKsLocalListMakerThread> TKsCallbackBackupClient::NewLocalListMakerThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackLocalListThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsBackupThread> TKsCallbackBackupClient::NewBackupThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackBackupThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsRemoteThread> TKsCallbackBackupClient::NewRemoteThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackRemoteThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsRestoreThread> TKsCallbackBackupClient::NewRestoreThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackRestoreThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsWatchDogThread> TKsCallbackBackupClient::NewWatchDogThread(int32_t Period)
{
    // Period comes before the session id here, while the other workers take the session id
    // straight after the settings. Both are integers, so exchanging them would still compile.
    return std::make_unique<TKsCallbackWatchDogThread>(Settings(), Period, SessionID());
}

// ---- The workers ----

TKsCallbackLocalListThread::TKsCallbackLocalListThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                       TKsRootOfBackup* Root, uint8_t Mode)
    : TKsLocalListMakerThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsLocalListMakerThread&;
    using TRoot = TKsRootOfBackup*;
    // Throughout the workers the root and the mode are dropped, as the slots do not take them. The
    // host knows a run only by UserData and BackupID.
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
    OnFileFailed = [](TSelf T, const TKsFileVersionItem& Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileFailed, KS_HOST_ITEM(Item));
    };
    OnWalkEnd = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnWalkEnd); };
    OnFolderEntered = [](TSelf T, TRoot, const std::string& Folder, uint8_t) {
        const TKsExecuteParams& p = ParamsOf(T);
        if (p.OnFolderEntered == nullptr) {
            return;
        }
        // The host always gets a folder with a slash at its end: "/home" becomes "/home/",
        // "/home/" and "/" stay as they are, and an empty name becomes "/". Testing for empty
        // first is needed because back() on an empty string is undefined.
        if (!Folder.empty() && Folder.back() == '/') {
            KS_HOST_CALL(p, OnFolderEntered, Folder.c_str());
        } else {
            // The joined string is a temporary that lives until the slot returns, so the pointer
            // is valid for the whole call and no longer.
            KS_HOST_CALL(p, OnFolderEntered, (Folder + "/").c_str());
        }
    };
    OnSourceAdded = [](TSelf T, TRoot, TKsBackupSource& Source, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnSourceAdded, KS_HOST_ITEM(Source.Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        // The counters of all four kinds of worker that report them pass through HostCounterKind,
        // so the host sees one numbering whichever thread counted. Count is handed on unchanged.
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
    OnWalkStart = [](TSelf T, TRoot Root, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnWalkStart, PathOf(Root)); };
}

TKsCallbackRemoteThread::TKsCallbackRemoteThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                 TKsRootOfBackup* Root, uint8_t Mode)
    : TKsRemoteThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsRemoteThread&;
    using TRoot = TKsRootOfBackup*;
    // The second of the two trailing bytes is dropped along with the mode, so the host learns
    // which file was queued but not the extra value the event carries.
    OnFileQueued = [](TSelf T, TItem Item, TRoot, uint8_t, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileQueued, KS_HOST_ITEM(Item));
    };
    // The hash events carry just a path, so they pass one string and not the three arguments of
    // KS_HOST_ITEM. The restore worker feeds the same two slots.
    OnHashStart = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashStart, Path.c_str());
    };
    OnRemoteListStart = [](TSelf T, TRoot Root, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRemoteListStart, PathOf(Root));
    };
    OnHashDone = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashDone, Path.c_str());
    };
    OnFileUnchanged = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileUnchanged, KS_HOST_ITEM(Item));
    };
    OnRemoteListFailed = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRemoteListFailed); };
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
    OnRemoteListDone = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRemoteListDone); };
    OnRemoteVersion = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRemoteVersion, KS_HOST_ITEM(Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
}

TKsCallbackBackupThread::TKsCallbackBackupThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                 TKsRootOfBackup* Root, uint8_t Mode)
    : TKsBackupThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsBackupThread&;
    OnBlockHashStart = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashStart, Index, Size);
    };
    OnBlockHashDone = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashDone, Index, Size);
    };
    // Kind 0 compression, 1 encryption.
    OnTransformStart = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, uint8_t) {
        // One engine event is split over two host slots. Only 0 selects compression; every other
        // kind is reported as encryption, so a third kind would need a branch of its own here and
        // in OnTransformDone.
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnCompressStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnEncryptStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    // The event's bool has no place in the host's slots and is dropped: the done slot is called
    // whichever value it has.
    OnTransformDone = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, bool,
                         uint8_t) {
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnCompressDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnEncryptDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    OnBlockSending = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockSending, Index, Size);
    };
    // The engine's name and the host's differ: a block read is told through OnBlockWait, with its
    // index alone. The restore worker uses that slot too, for its own OnBlockWait.
    OnBlockRead = [](TSelf T, int32_t Index, int64_t, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockWait, Index);
    };
    OnPropertiesUpdate = [](TSelf T, TItem Item, TRoot, int32_t, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnPropertiesUpdate, KS_HOST_ITEM(Item));
    };
    OnBlockDone = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockDone, Index, Size);
    };
    OnPutterEnd = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnPutterEnd); };
    OnBlockCount = [](TSelf T, int32_t Count, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnBlockCount, Count); };
    OnFileStart = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileStart, KS_HOST_ITEM(Item));
    };
    // Put-file answer 3 is the soft quota's warning; any other notice the hard quota's refusal.
    OnQuota = [](TSelf T, TRoot, uint8_t, uint8_t PutType, TItem) {
        // The quotas handed to the host come from the thread's settings, not from the event, whose
        // item is dropped. The host therefore is not told by this call which file met the quota.
        const TKsBackupSettings& settings = T.Settings();
        if (PutType == static_cast<uint8_t>(TKsPutType::SoftQuota)) {
            KS_HOST_CALL(settings.ExecuteParams, OnSoftQuota, settings.UserQuotas);
        } else {
            KS_HOST_CALL(settings.ExecuteParams, OnHardQuota, settings.UserQuotas);
        }
    };
    OnTransferBegin = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferBegin, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnTransferEnd = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferEnd, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    // This event can come many times for one file. The item and the progress are converted anew
    // each time, but only when the host has set the slot, so a host without interest in progress
    // pays just for the test.
    OnTransferProgress = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferProgress, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnPutterStart = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnPutterStart); };
    OnBlockReady = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReady, KS_HOST_ITEM(Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
    // The trailing number is dropped here and in OnFileDone. The restore worker's events of the
    // same names lead to other slots, OnRestoreFileFailed and OnRestoreFileDone.
    OnFileFailed = [](TSelf T, TItem Item, TRoot, uint8_t, int32_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileFailed, KS_HOST_ITEM(Item));
    };
    OnFileDone = [](TSelf T, TItem Item, TRoot, uint8_t, int32_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileDone, KS_HOST_ITEM(Item));
    };
    // The attempt follows the three file arguments, so a host can tell a repeated sending of a
    // file from the first one.
    OnSendStart = [](TSelf T, TItem Item, TRoot, int32_t Attempt, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnSendStart, KS_HOST_ITEM(Item), Attempt);
    };
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
}

TKsCallbackRestoreThread::TKsCallbackRestoreThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                   TKsRootOfBackup* Root, uint8_t Mode)
    : TKsRestoreThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsRestoreThread&;
    // Kind 0 compression, 1 encryption: on restore, decompression and decryption.
    OnTransformStart = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, uint8_t) {
        // The same kinds as in the backup worker, led to the opposite slots: 0 goes to
        // decompression and anything else to decryption. Keep this choice and the one in
        // OnTransformDone alike, or a host would see a start without its end.
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnDecompressStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnDecryptStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    OnTransformDone = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, bool,
                         uint8_t) {
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnDecompressDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnDecryptDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    OnBlockHashStart = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashStart, Index, Size);
    };
    OnBlockHashDone = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashDone, Index, Size);
    };
    OnHashStart = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashStart, Path.c_str());
    };
    OnHashDone = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashDone, Path.c_str());
    };
    // The size is left out, since the host's slot takes only the index; OnBlockReceived passes
    // both.
    OnBlockReceiving = [](TSelf T, int32_t Index, int64_t, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReceiving, Index);
    };
    OnAttributesStart = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnAttributesStart, KS_HOST_ITEM(Item));
    };
    OnAttributesDone = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnAttributesDone, KS_HOST_ITEM(Item));
    };
    OnBlockVerified = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockVerified, KS_HOST_ITEM(Item));
    };
    OnBlockWait = [](TSelf T, int32_t Index, int64_t, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockWait, Index);
    };
    // Restore has its own slots for a file's end, so a host can tell a restored file from a sent
    // one although the engine's events are named alike.
    OnFileFailed = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRestoreFileFailed, KS_HOST_ITEM(Item));
    };
    OnFileDone = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRestoreFileDone, KS_HOST_ITEM(Item));
    };
    OnTryStart = [](TSelf T, TItem Item, TRoot, int32_t Attempt, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTryStart, KS_HOST_ITEM(Item), Attempt);
    };
    OnRestoreEnd = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRestoreEnd); };
    OnBlockReceived = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReceived, Index, Size);
    };
    OnBlockCount = [](TSelf T, int32_t Count, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnBlockCount, Count); };
    // Passes the temporary path first and the target second. Both are plain strings, so exchanging
    // them would still compile.
    OnReplaceFile = [](TSelf T, TRoot, const std::string& TempPath, const std::string& TargetPath, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnReplaceFile, TempPath.c_str(), TargetPath.c_str());
    };
    OnTransferBegin = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferBegin, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnTransferEnd = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferEnd, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnTransferProgress = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferProgress, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnRestoreStart = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRestoreStart); };
    // The event does not say which transformation failed, so one slot serves decompression and
    // decryption alike.
    OnTransformFailed = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransformFailed, KS_HOST_ITEM(Item));
    };
    // A decoded block is told through OnBlockReady, the slot the backup worker uses for a block
    // ready to go. The host has to know from the run which of the two is meant.
    OnBlockDecoded = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReady, KS_HOST_ITEM(Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
    OnDownloadFailed = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnDownloadFailed, KS_HOST_ITEM(Item));
    };
    OnDownloadStart = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnDownloadStart, KS_HOST_ITEM(Item));
    };
    OnDownloadDone = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnDownloadDone, KS_HOST_ITEM(Item));
    };
}

TKsCallbackWatchDogThread::TKsCallbackWatchDogThread(const TKsBackupSettings& Settings, int32_t Period,
                                                     int64_t SessionID)
    : TKsWatchDogThread(Settings, Period, SessionID)
{
    // The only event wired for this thread. It carries no data, so the host just learns that an
    // echo took place, for the backup named by BackupID.
    OnEcho = [](TKsWatchDogThread& T) { KS_HOST_CALL(ParamsOf(T), OnEcho); };
}
