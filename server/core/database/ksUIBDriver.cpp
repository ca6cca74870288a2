/*
 * Runs SQL on a Firebird connection, one current statement at a time. SetSQL takes a text and
 * parks the previous prepared statement for reuse, SetParam and its typed forms store values by
 * name, and Open or Execute prepares if needed, packs the values into an input message and leaves
 * a row in the output buffer, which the field getters read until Next overwrites it. Transaction,
 * cursor, statement and buffers are shared by these methods, so a cursor is closed before its
 * transaction ends or its text changes. Backup and restore go through separate service engines and
 * report failure by a result and a text.
 */
#include "ksUIBDriver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "ksFbLockFolderClaim.h"
#include "ksFbServices.h"
#include "ksScopeExit.h"
#include "ksSqlScript.h"
#include "ksText.h"
#include "ksUtils.h"

using namespace Firebird;

namespace {

// A status object of the master for one call sequence, freed at scope end.
class TKsStatus {
public:
    explicit TKsStatus(IMaster* Master) : FStatus(Master->getStatus()), FWrapper(FStatus.Get()) {}

    // Lets &status be written where the engine's calls take a status pointer. A failed call then
    // throws an FbException, so the callers need no test after it.
    ThrowStatusWrapper* operator&() { return &FWrapper; }

private:
    // Declared before the wrapper because members are built in this order, and the wrapper is
    // built from the pointer held here.
    TKsFbRef<IStatus> FStatus;
    ThrowStatusWrapper FWrapper;
};

// Ends the interface held by Ref with End(Interface, Status), a call that gives the reference
// back itself when it succeeds (free, close, rollback). When End fails, the reference is given
// back plainly and the failure is dropped: these ends run where nothing of the interface is
// wanted any more (an old cursor, a statement out of use, work being thrown away), and the
// engine drops what a given-back reference held.
template <typename T, typename TEnd>
void EndQuietly(IMaster* Master, TKsFbRef<T>& Ref, TEnd End)
{
    if (!Ref) {
        return;
    }
    TKsStatus status(Master);
    try {
        End(Ref.Get(), &status);
        // The call that succeeded has already given the reference back. Releasing it again would
        // give back one this driver does not own, so the pointer is merely let go.
        Ref.Forget();
    } catch (const FbException&) {
        Ref.Reset();
    }
}

// The longest text a VARCHAR parameter holds, in bytes.
constexpr size_t kMaxVaryingLength = 32765;

// Days between Firebird's day 0 (1858-11-17) and the catalog's (1899-12-30).
constexpr int32_t kFbDateOffset = 15018;
constexpr int64_t kTicksPerDay = 864000000; // Firebird times count 1/10000 s

// Splits the value into whole days and a time of day, then shifts the days to Firebird's day 0.
// 1.25 gives day 15019 and 216000000 ticks (06:00); -1.25 gives day 15017 and the same ticks,
// since the fraction is taken without its sign.
ISC_TIMESTAMP ToFbTimestamp(TDateTime Value)
{
    // The fraction is the time of day even before 1899-12-30 (-1.25 is 1899-12-29 06:00).
    double whole = std::trunc(Value);
    int64_t ticks = std::llround(std::fabs(Value - whole) * static_cast<double>(kTicksPerDay));
    int64_t days = static_cast<int64_t>(whole);
    // Rounding can reach a full day when the time is within half a tick of midnight. 864000000 is
    // no time of day, so it becomes 0 on the next day. Adding 1 fits negative values too: just
    // short of -2 the whole part is -1 (1899-12-29), and the day after it is 0.
    if (ticks >= kTicksPerDay) {
        ticks -= kTicksPerDay;
        days += 1;
    }
    ISC_TIMESTAMP stamp;
    stamp.timestamp_date = static_cast<ISC_DATE>(days + kFbDateOffset);
    stamp.timestamp_time = static_cast<ISC_TIME>(ticks);
    return stamp;
}

// The inverse of ToFbTimestamp. Before 1899-12-30 the time is subtracted, because the fraction
// counts away from zero: day 15017 at 06:00 is -1 - 0.25 = -1.25. Adding would give -0.75, which
// means 18:00 on 1899-12-30.
TDateTime FromFbDate(ISC_DATE Date, ISC_TIME Time)
{
    const double days = static_cast<double>(static_cast<int64_t>(Date) - kFbDateOffset);
    const double fraction = static_cast<double>(Time) / static_cast<double>(kTicksPerDay);
    return days >= 0 ? days + fraction : days - fraction;
}

// GetFieldDouble passes the negated scale of a decimal column, so a scale of -2 gives 100. An
// exponent of 0 gives 1.
double Power10(int Exponent)
{
    double value = 1;
    for (int i = 0; i < Exponent; ++i) {
        value *= 10;
    }
    return value;
}

// NextGeneratorValue writes the name straight into its SQL text, where a blank, a quote or a ";"
// would make another statement of it. An empty name is refused as well.
bool IsIdentifier(const std::string& Name)
{
    if (Name.empty()) {
        return false;
    }
    for (char c : Name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The text kept for a statement: its lines, each followed by CR LF (as a list of lines gives
// its text back), so that setting the same text again is recognised.
std::string LinesText(const std::vector<std::string>& Lines)
{
    std::string text;
    for (const std::string& line : Lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// CR LF, a lone CR and a lone LF each end a line: "a\r\nb\rc" gives a, b and c. Blank lines inside
// the text are kept, but a line end at the very end adds no empty line after it. An empty text
// gives no lines, which LinesText turns back into an empty text.
std::vector<std::string> SplitLines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

// One parameter's value, held until the input message is filled. Type tells which member counts:
// Integer for Int32, Int64 and Boolean (0 or 1), Real for Double and DateTime, Bytes for Text and
// Blob.
struct TKsUIBDriver::TParamValue {
    enum class Kind { Null, Int32, Int64, Boolean, Double, Text, DateTime, Blob };
    Kind Type = Kind::Null;
    int64_t Integer = 0;
    double Real = 0;
    std::string Bytes;
};

// ---------------------------------------------------------------------------------------------
// Construction and settings

TKsUIBDriver::TKsUIBDriver(const TKsDBSettings& Settings, int64_t OwnerId, const std::string& ClientLibrary,
                           TKsFbDatabase* Database)
    : TKsDbDriverBase(OwnerId)
{
    // A driver that is handed a Database borrows it: the name and login in Settings are not
    // applied to it, it is not freed here, and Disconnect leaves it connected unless
    // AllowSharedDisconnect is set.
    FOwnsDatabase = Database == nullptr;
    if (FOwnsDatabase) {
        FOwnedDatabase = std::make_unique<TKsFbDatabase>();
        FDatabase = FOwnedDatabase.get();
        ConfigureDatabase(*FDatabase, Settings);
    } else {
        FDatabase = Database;
    }
    // ClientLibrary counts just for a database opened by its path. When the settings name a server
    // the default library is taken, whatever the caller passed. This holds for a borrowed database
    // too.
    if (ClientLibrary.empty() || !Settings.Server.empty()) {
        SetClientLibrary(kKsDefaultClientLibrary);
    } else {
        SetClientLibrary(ClientLibrary);
    }
}

TKsUIBDriver::~TKsUIBDriver()
{
    // An exception that left a destructor would end the program, so failures stop here. The
    // statement state goes first, because its cursor lives in the transaction that is rolled back
    // next.
    try {
        DropStatementState();
        // Work that nobody committed is not kept.
        EndQuietly(FDatabase->Master(), FTransaction,
                   [](ITransaction* Transaction, ThrowStatusWrapper* Status) { Transaction->rollback(Status); });
    } catch (const std::exception&) {
    }
    // An owned connection is closed by its own destructor.
}

void TKsUIBDriver::ConfigureDatabase(TKsFbDatabase& Database, const TKsDBSettings& Settings)
{
    // The name and login take effect when attaching, so an open connection is closed first and
    // opened again at the end with the new values.
    const bool wasConnected = Database.Connected();
    if (wasConnected) {
        Database.Disconnect();
    }
    Database.UserName = Settings.UserName;
    Database.Password = Settings.Password;
    // This has to agree with the character set id that LayOutInput gives to text parameters, as
    // the dialect below has to agree with the 3 passed to the engine with each statement text.
    // Change them together.
    Database.CharacterSet = "ISO8859_1";
    Database.SQLDialect = 3;
    Database.DatabaseName =
        Settings.Server.empty() ? Settings.FilePath : Format("%s:%s", Settings.Server, Settings.FilePath);
    if (wasConnected) {
        Database.Connect();
    }
}

void TKsUIBDriver::ApplySettings(const TKsDBSettings& Settings)
{
    // Reconnecting drops what this driver holds on the old connection.
    if (FDatabase->Connected()) {
        DropStatementState();
        // Forced, since with Retaining set a plain rollback would leave a transaction of the old
        // connection open.
        EndTransaction(kKsEndRollback, true);
    }
    ConfigureDatabase(*FDatabase, Settings);
}

void TKsUIBDriver::SetClientLibrary(const std::string& Name)
{
    FDatabase->SetClientLibrary(Name);
}

void TKsUIBDriver::RaiseStatus(const std::string& What, IStatus* Status) const
{
    FDatabase->RaiseStatus(What, Status);
}

// ---------------------------------------------------------------------------------------------
// Connection and transaction

bool TKsUIBDriver::Connect()
{
    if (FDatabase->Connected()) {
        return true;
    }
    try {
        FDatabase->Connect();
        FLastError.clear();
    } catch (const std::exception& e) {
        FLastError = e.what();
        Disconnect();
        // Disconnect may have put a failure of its own into FLastError. The caller needs the
        // reason why connecting failed, so it is written once more.
        FLastError = e.what();
        return false;
    }
    return FDatabase->Connected();
}

// False means either no connection or a connection without a transaction. In the second case the
// connection stays open, and FLastError tells why the start failed.
bool TKsUIBDriver::ConnectAndStart()
{
    const bool connected = Connect();
    if (connected) {
        try {
            StartTransaction();
        } catch (const std::exception& e) {
            FLastError = e.what();
            return false;
        }
    }
    return connected;
}

bool TKsUIBDriver::Disconnect()
{
    // A borrowed connection is left alone, and so are this driver's transaction and statement on
    // it. The caller is told true all the same.
    if (!FOwnsDatabase && !AllowSharedDisconnect) {
        return true;
    }
    // The first failure is the one reported; the steps after it still run, so that a connection
    // the engine has shut down is dropped whole and the next Connect attaches anew.
    std::string failure;
    try {
        DropStatementState();
        // Work that nobody committed is not kept.
        EndTransaction(kKsEndRollback, true);
    } catch (const std::exception& e) {
        failure = e.what();
        // The engine rolls back what the given-back reference still held.
        FTransaction.Reset();
    }
    try {
        FDatabase->Disconnect();
    } catch (const std::exception& e) {
        if (failure.empty()) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        FLastError = failure;
        return false;
    }
    return true;
}

// When ending the transaction raises, the exception leaves before Disconnect runs. After a failed
// commit the transaction is therefore still held and the caller can decide about it, where
// Disconnect would have rolled it back.
bool TKsUIBDriver::EndTransactionAndDisconnect(int Kind)
{
    EndTransaction(Kind, true);
    return Disconnect();
}

void TKsUIBDriver::StartTransaction()
{
    if (FTransaction) {
        return;
    }
    // Changes left by a transaction the engine dropped were never kept.
    FRootUsage.Clear();
    if (!FDatabase->Connected()) {
        EKsDatabaseError::RaiseMessage(
            Format("Cannot start a transaction: not connected to \"%s\".", FDatabase->DatabaseName));
    }
    IMaster* master = FDatabase->Master();
    TKsStatus status(master);
    try {
        const TKsFbRef<IXpbBuilder> tpb(
            master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::TPB, nullptr, 0));
        // Snapshot isolation: the transaction sees the data as it was committed when it started,
        // plus its own changes. On a lock conflict it waits, with no limit unless LockTimeout is
        // above 0; then the engine gives up after that many seconds.
        tpb->insertTag(&status, isc_tpb_concurrency);
        tpb->insertTag(&status, isc_tpb_write);
        tpb->insertTag(&status, isc_tpb_wait);
        if (LockTimeout > 0) {
            tpb->insertInt(&status, isc_tpb_lock_timeout, LockTimeout);
        }
        FTransaction.Reset(
            FDatabase->Attachment()->startTransaction(&status, tpb->getBufferLength(&status), tpb->getBuffer(&status)));
    } catch (const FbException& e) {
        RaiseStatus(Format("Cannot start a transaction on \"%s\"", FDatabase->DatabaseName), e.getStatus());
    }
}

// Sets the running transaction aside, so that the first statement of Work starts a new one that
// sees what others have committed since. The pending root usage is set aside as well, because
// StartTransaction clears FRootUsage and the caller's changes would be lost. What Work writes is
// rolled back unless Work commits it, and a cursor open on entry is closed and not opened again.
void TKsUIBDriver::RunInFreshSnapshot(const std::function<void()>& Work)
{
    TKsDbOperationGuard lock(*this);
    CloseCursor();
    TKsFbRef<ITransaction> own = std::move(FTransaction);
    TKsRootUsageDelta ownUsage = std::exchange(FRootUsage, {});
    // The fresh snapshot ends and the caller's transaction is back, however the work ends.
    TScopeExit endFresh([this, &own, &ownUsage] {
        CloseCursor();
        try {
            EndTransaction(kKsEndRollback, true);
        } catch (const std::exception&) {
            // Nothing of it is kept: the engine rolls back what the given-back reference held.
            FTransaction.Reset();
        }
        FTransaction = std::move(own);
        FRootUsage = std::move(ownUsage);
    });
    Work();
}

// Writes the gathered usage changes as one statement per root inside the running transaction, so
// they are kept or lost together with the data they belong to. When a statement fails, its root
// and those after it stay pending, and the error raised keeps EndTransaction from reaching its
// commit.
void TKsUIBDriver::WriteRootUsage()
{
    if (!FTransaction) {
        FRootUsage.Clear(); // its transaction ended without it: nothing of it was kept
        return;
    }
    // A copy: each root leaves the changes once written.
    const std::map<int64_t, TKsRootUsageDelta::TChange> changes = FRootUsage.Changes();
    for (const auto& [root, change] : changes) {
        const std::string statement = TKsRootUsageDelta::StatementOf(root, change);
        TKsStatus status(FDatabase->Master());
        try {
            FDatabase->Attachment()->execute(&status, FTransaction.Get(), 0, statement.c_str(), 3, nullptr, nullptr,
                                             nullptr, nullptr);
        } catch (const FbException& e) {
            RaiseStatus(Format("Cannot write a root's usage (\"%s\")", statement), e.getStatus());
        }
        FRootUsage.Forget(root);
    }
}

// Runs beside the current statement, whose text, parameters and open cursor stay as they are. Each
// distinct Text is prepared once and found again by exact comparison. Start tells whether a
// missing transaction may be started: a call that refers to an earlier savepoint would find
// nothing in a new transaction, so without Start an ended one is an error.
void TKsUIBDriver::RunSavepointStatement(const std::string& Text, const char* What, bool Start)
{
    if (!FTransaction) {
        if (!Start) {
            EKsDatabaseError::RaiseMessage(Format("%s: the transaction has ended.", What));
        }
        StartTransaction();
    }
    // Comes before the search: after a reconnect the list may still hold statements of the old
    // connection, which cannot run on this one.
    CheckKeptConnection();
    IStatement* statement = nullptr;
    for (const auto& [text, prepared] : FSavepointStatements) {
        if (text == Text) {
            statement = prepared.Get();
        }
    }
    TKsStatus status(FDatabase->Master());
    try {
        if (statement == nullptr) {
            TKsFbRef<IStatement> prepared(
                FDatabase->Attachment()->prepare(&status, FTransaction.Get(), 0, Text.c_str(), 3, 0));
            statement = prepared.Get();
            // The raw pointer taken above stays valid, because the move hands over the reference
            // and leaves the statement object where it is.
            FSavepointStatements.emplace_back(Text, std::move(prepared));
        }
        statement->execute(&status, FTransaction.Get(), nullptr, nullptr, nullptr, nullptr);
    } catch (const FbException& e) {
        RaiseStatus(Format("%s (\"%s\")", What, Text), e.getStatus());
    }
}

void TKsUIBDriver::EnsureTransaction()
{
    if (!FTransaction) {
        StartTransaction();
    }
}

// Commits or rolls back, and does nothing when no transaction is held. With Retaining and not
// Forced the same transaction goes on afterwards and FTransaction stays set, which the restarting
// methods test for. When the engine refuses, the exception leaves before Forget, so the
// transaction is still held.
void TKsUIBDriver::EndTransaction(int Kind, bool Forced)
{
    if (Kind == kKsEndNothing || !FTransaction) {
        return;
    }
    // An open cursor belongs to the transaction: it ends with it.
    CloseCursor();
    const bool retaining = Retaining && !Forced;
    if (Kind == kKsEndCommit) {
        // The usage has to be written before the commit to become part of it. A rollback drops it
        // together with the rows it was counted from.
        WriteRootUsage();
    } else {
        FRootUsage.Clear();
    }
    TKsStatus status(FDatabase->Master());
    try {
        if (Kind == kKsEndCommit) {
            if (retaining) {
                FTransaction->commitRetaining(&status);
            } else {
                FTransaction->commit(&status);
                FTransaction.Forget();
            }
        } else {
            if (retaining) {
                FTransaction->rollbackRetaining(&status);
            } else {
                FTransaction->rollback(&status);
                FTransaction.Forget();
            }
        }
    } catch (const FbException& e) {
        RaiseStatus(Kind == kKsEndCommit ? "Commit failed" : "Rollback failed", e.getStatus());
    }
}

void TKsUIBDriver::CommitAndRestart()
{
    EndTransaction(kKsEndCommit, false);
    // After a retaining commit the transaction is still here, with the snapshot it had. A new one
    // is started when the last one really ended or none was running.
    if (!FTransaction) {
        StartTransaction();
    }
}

// Forced even with Retaining set, so the caller gets a new snapshot and not a continued one. With
// kKsEndNothing a running transaction passes through both calls unchanged.
void TKsUIBDriver::EndTransactionAndRestart(int Kind)
{
    EndTransaction(Kind, true);
    StartTransaction();
}

void TKsUIBDriver::RollbackAndRestart()
{
    EndTransaction(kKsEndRollback, false);
    if (!FTransaction) {
        StartTransaction();
    }
}

// ---------------------------------------------------------------------------------------------
// Statement text and preparation

TKsUIBDriver::TStatementText TKsUIBDriver::DeriveText(const std::string& Source)
{
    // Source is the text as given and the key for finding a parked statement. Lines is its CR LF
    // form, which SetSQL compares with. Parsed holds the SQL and the parameter names, and Prepared
    // is what the engine receives: "DELETE FROM T;" becomes "DELETE FROM T".
    TStatementText text;
    text.Source = Source;
    text.Lines = LinesText(SplitLines(Source));
    text.Parsed = ParseNamedParams(text.Lines);
    // A final ";" (as scripts and some stored statements carry) is not part of the statement.
    text.Prepared = TrimRight(text.Parsed.Sql);
    if (!text.Prepared.empty() && text.Prepared.back() == ';') {
        text.Prepared.pop_back();
    }
    const std::string upper = UpperCase(Trim(text.Prepared));
    // The first word decides. "COMMIT" and "COMMIT RETAIN" both count as ending the transaction
    // and differ in Retain, while "ROLLBACK TO SAVEPOINT S" goes to the engine like an ordinary
    // statement.
    const std::string word = upper.substr(0, upper.find_first_of(" \t\r\n"));
    // ROLLBACK back to a savepoint is a statement of its own.
    text.EndsTransaction = word == "COMMIT" || (word == "ROLLBACK" && upper.find(" TO ") == std::string::npos);
    text.Commit = word == "COMMIT";
    text.Retain = upper.find("RETAIN") != std::string::npos;
    return text;
}

// A text equal to the CR LF form of the current one returns at once and leaves parameter values
// and an open cursor as they were. Any other text parks the current statement and looks for the
// new one among those parked, first by its source, which saves parsing it, then by its prepared
// text. Nothing is prepared here: a text not found waits for Prepare.
void TKsUIBDriver::SetSQL(const std::string& Text)
{
    if (Text == FText.Lines) {
        return;
    }
    CloseCursor();
    // Runs before FText is replaced, since the parked statement takes its own text along.
    KeepStatement();
    if (!TakeKeptStatement(Text)) {
        FText = DeriveText(Text);
        TakeKeptStatement();
    }
    // A reused statement starts with unset parameters as well, so no value of its last run carries
    // over.
    FParams.assign(FText.Parsed.Names.size(), TParamValue());
}

// The joined text has the form kept in FText.Lines, so the same lines given twice meet the early
// return in SetSQL.
void TKsUIBDriver::SetSQLLines(const std::vector<std::string>& Lines)
{
    SetSQL(LinesText(Lines));
}

// Parks the current statement and leaves an empty text, so an Open before the next SetSQL raises
// "Empty SQL request !" and does not rerun the old statement.
void TKsUIBDriver::LockStatement()
{
    SetSQL("");
}

void TKsUIBDriver::CloseCursor()
{
    // Cleared first, so that field reads are refused from here on: the buffer may still hold the
    // bytes of the last row.
    FHasRow = false;
    // A cursor that cannot close leaves nothing to undo: the engine drops it with its reference.
    EndQuietly(FDatabase->Master(), FCursor, [](IResultSet* Cursor, ThrowStatusWrapper* Status) { Cursor->close(Status); });
}

void TKsUIBDriver::FreeQuietly(TKsFbRef<IStatement>& Statement)
{
    // A statement that cannot be freed (its connection is gone) is out of use all the same.
    EndQuietly(FDatabase->Master(), Statement,
               [](IStatement* Prepared, ThrowStatusWrapper* Status) { Prepared->free(Status); });
}

// Drops what was derived from the prepared statement along with it. FText and the parameter values
// stay, so the next Prepare can build everything again from the same text.
void TKsUIBDriver::FreeStatement()
{
    FInput = TInputLayout();
    FOutMeta.Reset();
    FOutBuffer.clear();
    FColumns.clear();
    FreeQuietly(FStatement);
}

void TKsUIBDriver::DropStatementState()
{
    CloseCursor();
    FreeStatement();
    DropKeptStatements();
}

// A prepared statement belongs to the connection it was prepared on. When the serial differs from
// the remembered one, the parked statements and the savepoint statements are dropped before
// anything can look them up.
void TKsUIBDriver::CheckKeptConnection()
{
    if (FDatabase->ConnectionSerial() != FKeptSerial) {
        DropKeptStatements();
        FKeptSerial = FDatabase->ConnectionSerial();
    }
}

// Parks the prepared statement at the front of FKept. A reused entry is taken out and later comes
// back at the front, so the last entry is the one unused for the longest time, and it is freed
// when the list grows past kKsKeptStatements. DDL, and a statement of a closed or different
// connection, is freed and not parked.
void TKsUIBDriver::KeepStatement()
{
    if (!FStatement) {
        return;
    }
    CheckKeptConnection();
    if (FStatementType == isc_info_sql_stmt_ddl || !FDatabase->Connected() || FStatementSerial != FKeptSerial) {
        FreeStatement();
        return;
    }
    TKeptStatement kept;
    kept.Text = std::exchange(FText, TStatementText());
    kept.Statement = std::move(FStatement);
    kept.Type = FStatementType;
    kept.OutMeta = std::move(FOutMeta);
    // The size is enough: the old row is of no further use, and AdoptKeptStatement makes a zeroed
    // buffer of this length.
    kept.OutLength = FOutBuffer.size();
    kept.Columns = std::exchange(FColumns, std::vector<TColumn>());
    kept.Input = std::exchange(FInput, TInputLayout());
    FOutBuffer.clear();
    FKept.push_front(std::move(kept));
    if (FKept.size() > kKsKeptStatements) {
        FreeQuietly(FKept.back().Statement);
        FKept.pop_back(); // its message descriptions go with it
    }
}

bool TKsUIBDriver::TakeKeptStatement(const std::string& Source)
{
    CheckKeptConnection();
    for (auto it = FKept.begin(); it != FKept.end(); ++it) {
        if (it->Text.Source == Source) {
            FText = std::move(it->Text);
            AdoptKeptStatement(it);
            return true;
        }
    }
    return false;
}

// The second search compares what the engine was given, so two texts that differ by a final ";"
// share one statement. FText stays the new one, because SetParam looks up the parameter names of
// the text the caller has just set.
void TKsUIBDriver::TakeKeptStatement()
{
    CheckKeptConnection();
    for (auto it = FKept.begin(); it != FKept.end(); ++it) {
        if (it->Text.Prepared == FText.Prepared) {
            AdoptKeptStatement(it);
            return;
        }
    }
}

// Moves the parked state back, after which Prepare finds a statement and returns at once. The
// caller must have run CheckKeptConnection, which is what makes FKeptSerial the serial of this
// statement. The erase comes last, since Kept points into the list until then and is invalid
// afterwards.
void TKsUIBDriver::AdoptKeptStatement(std::list<TKeptStatement>::iterator Kept)
{
    FStatement = std::move(Kept->Statement);
    FStatementSerial = FKeptSerial;
    FStatementType = Kept->Type;
    FOutMeta = std::move(Kept->OutMeta);
    FOutBuffer.assign(Kept->OutLength, 0);
    FColumns = std::move(Kept->Columns);
    FInput = std::move(Kept->Input);
    FKept.erase(Kept);
}

void TKsUIBDriver::DropKeptStatements()
{
    for (auto& savepoint : FSavepointStatements) {
        FreeQuietly(savepoint.second);
    }
    FSavepointStatements.clear();
    for (TKeptStatement& kept : FKept) {
        FreeQuietly(kept.Statement);
    }
    FKept.clear(); // with their message descriptions
}

// Compiles the current text once and records its type, its output columns and the types of its
// inputs. The result serves every run until the text changes or the statement is dropped. When
// preparing fails the half-filled state is cleared, so the next call starts over.
void TKsUIBDriver::Prepare()
{
    if (FStatement) {
        return;
    }
    const std::string& text = PreparedText();
    if (Trim(text).empty()) {
        EKsLocalException::RaiseMessage("Empty SQL request !");
    }
    EnsureTransaction();
    TKsStatus status(FDatabase->Master());
    try {
        FStatement.Reset(FDatabase->Attachment()->prepare(&status, FTransaction.Get(), 0, text.c_str(), 3,
                                                          IStatement::PREPARE_PREFETCH_METADATA));
        FStatementSerial = FDatabase->ConnectionSerial();
        FStatementType = FStatement->getType(&status);
        FOutMeta.Reset(FStatement->getOutputMetadata(&status));
        FOutBuffer.assign(FOutMeta->getMessageLength(&status), 0);
        const unsigned count = FOutMeta->getCount(&status);
        FColumns.clear();
        FColumns.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            TColumn& column = FColumns[i];
            // Kept in upper case because FieldIndex folds just the name it is asked for and
            // compares it byte by byte.
            column.Name = UpperCase(FOutMeta->getAlias(&status, i));
            column.Type = FOutMeta->getType(&status, i);
            column.Scale = FOutMeta->getScale(&status, i);
            column.Length = FOutMeta->getLength(&status, i);
            column.Offset = FOutMeta->getOffset(&status, i);
            column.NullOffset = FOutMeta->getNullOffset(&status, i);
        }
        DescribeInput();
        if (FInput.DescribedTypes.size() != FParams.size()) {
            // Copied before FreeStatement, which empties FInput and would make the message report
            // 0 parameters.
            const auto inputs = static_cast<unsigned>(FInput.DescribedTypes.size());
            FreeStatement();
            EKsDatabaseError::RaiseMessage(Format("The statement has %u parameters, %u named: %s", inputs,
                                                  static_cast<unsigned>(FParams.size()), FlattenText(text)));
        }
    } catch (const FbException& e) {
        FreeStatement();
        RaiseStatus(Format("Cannot prepare \"%s\"", FlattenText(text)), e.getStatus());
    }
}

// ---------------------------------------------------------------------------------------------
// Parameters

void TKsUIBDriver::SetParam(const std::string& Name, const TParamValue& Value)
{
    // Names has an entry for each place a parameter stands in the text, so the loop goes on after
    // a match: for "A=:ID OR B=:ID" both FParams[0] and FParams[1] get the value. Letter case is
    // ignored. An unknown name raises an error, where silence would send NULL for a mistyped
    // parameter.
    bool found = false;
    for (size_t i = 0; i < FText.Parsed.Names.size(); ++i) {
        if (SameText(FText.Parsed.Names[i], Name)) {
            FParams[i] = Value;
            found = true;
        }
    }
    if (!found) {
        EKsDatabaseError::RaiseMessage(Format("Parameter \"%s\" not found in \"%s\".", Name, FlattenText(FText.Lines)));
    }
}

void TKsUIBDriver::SetParamString(const std::string& Name, const std::string& Value)
{
    TParamValue value;
    value.Type = TParamValue::Kind::Text;
    value.Bytes = Value;
    SetParam(Name, value);
}

void TKsUIBDriver::SetParamInteger(const std::string& Name, int32_t Value)
{
    TParamValue value;
    value.Type = TParamValue::Kind::Int32;
    value.Integer = Value; // sign-extended: -1 stays -1 in a 64-bit column
    SetParam(Name, value);
}

void TKsUIBDriver::SetParamInt64(const std::string& Name, int64_t Value)
{
    TParamValue value;
    value.Type = TParamValue::Kind::Int64;
    value.Integer = Value;
    SetParam(Name, value);
}

void TKsUIBDriver::SetParamBoolean(const std::string& Name, bool Value)
{
    TParamValue value;
    value.Type = TParamValue::Kind::Boolean;
    value.Integer = Value ? 1 : 0;
    SetParam(Name, value);
}

void TKsUIBDriver::SetParamDouble(const std::string& Name, double Value)
{
    TParamValue value;
    value.Type = TParamValue::Kind::Double;
    value.Real = Value;
    SetParam(Name, value);
}

// Reads the whole stream into memory, from its start whatever its position was, and leaves it at
// its end. The bytes reach the engine when the statement runs, so the stream may change after this
// call.
void TKsUIBDriver::SetParamBlob(const std::string& Name, TKsStream& Stream)
{
    TParamValue value;
    value.Type = TParamValue::Kind::Blob;
    const int64_t size = Stream.Size();
    value.Bytes.resize(static_cast<size_t>(size));
    Stream.SetPosition(0);
    if (size > 0) {
        Stream.ReadBuffer(value.Bytes.data(), size);
    }
    SetParam(Name, value);
}

void TKsUIBDriver::SetParamDateTime(const std::string& Name, TDateTime Value)
{
    TParamValue value;
    value.Type = TParamValue::Kind::DateTime;
    value.Real = Value;
    SetParam(Name, value);
}

// Creates a blob in the running transaction and returns its id for the input message. The bytes go
// in pieces of at most 32768: 70000 bytes are sent as 32768, 32768 and 4464. Empty input sends no
// piece but still creates a blob, so the column gets an empty value and not NULL.
ISC_QUAD TKsUIBDriver::WriteBlob(const std::string& Bytes, const std::string& Param)
{
    EnsureTransaction();
    TKsStatus status(FDatabase->Master());
    ISC_QUAD id{};
    try {
        TKsFbRef<IBlob> blob(FDatabase->Attachment()->createBlob(&status, FTransaction.Get(), &id, 0, nullptr));
        size_t done = 0;
        while (done < Bytes.size()) {
            const unsigned chunk = static_cast<unsigned>(std::min<size_t>(Bytes.size() - done, 32768));
            blob->putSegment(&status, chunk, Bytes.data() + done);
            done += chunk;
        }
        blob->close(&status);
        blob.Forget();
    } catch (const FbException& e) {
        RaiseStatus(Format("Cannot write the blob of parameter \"%s\" (%s bytes)", Param,
                           IntToStr(static_cast<int64_t>(Bytes.size()))),
                    e.getStatus());
    }
    return id;
}

std::string TKsUIBDriver::ReadBlob(const ISC_QUAD& Id, const std::string& Field)
{
    EnsureTransaction();
    TKsStatus status(FDatabase->Master());
    std::string bytes;
    try {
        ISC_QUAD id = Id;
        TKsFbRef<IBlob> blob(FDatabase->Attachment()->openBlob(&status, FTransaction.Get(), &id, 0, nullptr));
        char buffer[32768];
        for (;;) {
            unsigned got = 0;
            const int result = blob->getSegment(&status, sizeof(buffer), buffer, &got);
            // RESULT_SEGMENT means that the segment is longer than the buffer and its rest comes
            // with the next call, so the part received counts like a whole one. Any other result
            // than these two ends the blob; an error has already thrown.
            if (result != IStatus::RESULT_OK && result != IStatus::RESULT_SEGMENT) {
                break;
            }
            bytes.append(buffer, got);
        }
        blob->close(&status);
        blob.Forget();
    } catch (const FbException& e) {
        RaiseStatus(Format("Cannot read the blob of field \"%s\"", Field), e.getStatus());
    }
    return bytes;
}

namespace {

// The room of a text parameter in an input message: its length rounded up, so that the next
// values of about the same length fit the same message. A text longer than a VARCHAR holds
// keeps its own length (LayOutInput refuses it).
unsigned TextRoom(size_t Length)
{
    // Rooms go up in steps of 256: lengths 0 to 256 give 256, 257 gives 512, and 32513 or more
    // would give 32768, which is cut to 32765. A length of 0 counts as 1, so an empty text still
    // gets room.
    constexpr size_t kStep = 256;
    const size_t length = std::max<size_t>(Length, 1);
    if (length > kMaxVaryingLength) {
        return static_cast<unsigned>(length);
    }
    return static_cast<unsigned>(std::min((length + kStep - 1) / kStep * kStep, kMaxVaryingLength));
}

} // namespace

// The input message: each parameter is sent in the type of the value it was given, and the
// engine converts it to the column's type (an unset parameter is NULL). A text is sent as a
// VARCHAR with room for at least its length. The message of the last run is used again when
// every parameter has the same kind and fits its room, so that a statement run once per row
// lays out its message once.
IMessageMetadata* TKsUIBDriver::BuildInput()
{
    const auto count = static_cast<unsigned>(FInput.DescribedTypes.size());
    if (count != FParams.size()) {
        EKsDatabaseError::RaiseMessage(Format("The statement has %u parameters, %u named: %s", count,
                                              static_cast<unsigned>(FParams.size()), FlattenText(PreparedText())));
    }
    // After a text of 10 bytes (room 256) one of 200 bytes fits the same message, while one of 300
    // needs 512 and lays it out again. A change of kind, such as from NULL to a number, does so
    // too, because the type in the message changes with it.
    bool fits = static_cast<bool>(FInput.Meta);
    for (unsigned i = 0; fits && i < count; ++i) {
        const TParamShape shape = InputShape(i);
        fits = shape.Kind == FInput.Shapes[i].Kind && shape.Room <= FInput.Shapes[i].Room;
    }
    if (!fits) {
        LayOutInput();
    }
    FillInput();
    return FInput.Meta.Get();
}

// Remembers the types the engine expects. They decide later whether bytes go as a blob or as text,
// and whether a boolean goes as BOOLEAN or as a small integer. FStatement must be prepared.
void TKsUIBDriver::DescribeInput()
{
    TKsStatus status(FDatabase->Master());
    const TKsFbRef<IMessageMetadata> described(FStatement->getInputMetadata(&status));
    const unsigned count = described->getCount(&status);
    FInput.DescribedTypes.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        FInput.DescribedTypes[i] = described->getType(&status, i);
    }
}

TKsUIBDriver::TParamShape TKsUIBDriver::InputShape(unsigned Index) const
{
    const TParamValue& value = FParams[Index];
    TParamShape shape;
    shape.Kind = static_cast<int>(value.Type);
    // Room matters just for what travels as VARCHAR. For a BLOB column the message holds an id of
    // fixed size, so bytes of any length fit the layout.
    if ((value.Type == TParamValue::Kind::Text || value.Type == TParamValue::Kind::Blob) &&
        FInput.DescribedTypes[Index] != SQL_BLOB) {
        shape.Room = TextRoom(value.Bytes.size());
    }
    return shape;
}

void TKsUIBDriver::LayOutInput()
{
    const auto count = static_cast<unsigned>(FInput.DescribedTypes.size());
    TKsStatus status(FDatabase->Master());
    try {
        // Built apart and moved into FInput when complete, so an error on the way, such as a text
        // that is too long, leaves the previous layout whole.
        TInputLayout layout;
        layout.Shapes.resize(count);
        const TKsFbRef<IMessageMetadata> described(FStatement->getInputMetadata(&status));
        // The builder starts from the engine's own description. What the loop does not set keeps
        // the described type: NULL parameters, and texts or blobs meant for a BLOB column.
        const TKsFbRef<IMetadataBuilder> builder(described->getBuilder(&status));
        for (unsigned i = 0; i < count; ++i) {
            layout.Shapes[i] = InputShape(i);
            if (layout.Shapes[i].Room > kMaxVaryingLength) {
                EKsDatabaseError::RaiseMessage(Format("Text parameter \"%s\" too long (%u bytes, at most %u).",
                                                      FText.Parsed.Names[i], layout.Shapes[i].Room,
                                                      static_cast<unsigned>(kMaxVaryingLength)));
            }
            const unsigned describedType = FInput.DescribedTypes[i];
            // A number or a date: its own type, no scale, no sub-type.
            const auto setPlainType = [&](unsigned Type, unsigned Length) {
                builder->setType(&status, i, Type);
                builder->setLength(&status, i, Length);
                builder->setScale(&status, i, 0);
                builder->setSubType(&status, i, 0);
            };
            switch (FParams[i].Type) {
            case TParamValue::Kind::Null:
                break;
            case TParamValue::Kind::Int32:
                setPlainType(SQL_LONG, sizeof(ISC_LONG));
                break;
            case TParamValue::Kind::Boolean:
                // A column that is not BOOLEAN, such as a flag kept in a number, gets a small
                // integer 0 or 1, which the engine converts. FillInput makes the same choice from
                // the resulting type.
                if (describedType == SQL_BOOLEAN) {
                    builder->setType(&status, i, SQL_BOOLEAN);
                    builder->setLength(&status, i, 1);
                } else {
                    setPlainType(SQL_SHORT, sizeof(short));
                }
                break;
            case TParamValue::Kind::Int64:
                setPlainType(SQL_INT64, sizeof(ISC_INT64));
                break;
            case TParamValue::Kind::Double:
                setPlainType(SQL_DOUBLE, sizeof(double));
                break;
            case TParamValue::Kind::DateTime:
                setPlainType(SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
                break;
            case TParamValue::Kind::Text:
            case TParamValue::Kind::Blob:
                if (describedType != SQL_BLOB) {
                    builder->setType(&status, i, SQL_VARYING);
                    builder->setLength(&status, i, layout.Shapes[i].Room);
                    builder->setScale(&status, i, 0);
                    // A text column keeps the character set and sub-type described for it. Another
                    // target, such as a number passed as text, was described without a character
                    // set, so one is set here.
                    if (describedType != SQL_VARYING && describedType != SQL_TEXT) {
                        builder->setCharSet(&status, i, 21); // ISO8859_1, the connection's
                        builder->setSubType(&status, i, 0);
                    }
                }
                break;
            }
        }
        layout.Meta.Reset(builder->getMetadata(&status));
        layout.Types.resize(count);
        layout.Offsets.resize(count);
        layout.NullOffsets.resize(count);
        // Offsets depend on the types and lengths of the whole message, so they are read from the
        // finished description. FillInput then works from these arrays without asking the engine
        // again for each run.
        for (unsigned i = 0; i < count; ++i) {
            layout.Types[i] = layout.Meta->getType(&status, i);
            layout.Offsets[i] = layout.Meta->getOffset(&status, i);
            layout.NullOffsets[i] = layout.Meta->getNullOffset(&status, i);
        }
        layout.Length = layout.Meta->getMessageLength(&status);
        // Has to precede the next line, which replaces FInput and would lose the types that
        // Prepare stored there.
        layout.DescribedTypes = std::move(FInput.DescribedTypes);
        FInput = std::move(layout);
    } catch (const FbException& e) {
        RaiseStatus(Format("Cannot bind the parameters of \"%s\"", FlattenText(PreparedText())), e.getStatus());
    }
}

// Writes the values at the offsets found by LayOutInput. The buffer is zeroed first, so nothing of
// the last run remains behind a shorter text or a NULL. A parameter's null flag is a 16-bit value,
// -1 for NULL and 0 otherwise, and is set for every parameter.
void TKsUIBDriver::FillInput()
{
    FInputBuffer.assign(FInput.Length, 0);
    for (unsigned i = 0; i < FParams.size(); ++i) {
        const TParamValue& value = FParams[i];
        unsigned char* data = FInputBuffer.data() + FInput.Offsets[i];
        const short isNull = value.Type == TParamValue::Kind::Null ? -1 : 0;
        std::memcpy(FInputBuffer.data() + FInput.NullOffsets[i], &isNull, sizeof(isNull));
        const unsigned type = FInput.Types[i];
        switch (value.Type) {
        case TParamValue::Kind::Null:
            break;
        case TParamValue::Kind::Int32: {
            const ISC_LONG v = static_cast<ISC_LONG>(value.Integer);
            std::memcpy(data, &v, sizeof(v));
            break;
        }
        case TParamValue::Kind::Boolean:
            if (type == SQL_BOOLEAN) {
                *data = value.Integer != 0 ? 1 : 0;
            } else {
                const short v = value.Integer != 0 ? 1 : 0;
                std::memcpy(data, &v, sizeof(v));
            }
            break;
        case TParamValue::Kind::Int64: {
            const ISC_INT64 v = value.Integer;
            std::memcpy(data, &v, sizeof(v));
            break;
        }
        case TParamValue::Kind::Double:
            std::memcpy(data, &value.Real, sizeof(double));
            break;
        case TParamValue::Kind::DateTime: {
            const ISC_TIMESTAMP v = ToFbTimestamp(value.Real);
            std::memcpy(data, &v, sizeof(v));
            break;
        }
        case TParamValue::Kind::Text:
        case TParamValue::Kind::Blob:
            if (type == SQL_BLOB) {
                // The blob is created while the message is filled, in the transaction that will
                // run the statement, and the message carries its id. A new blob is made for each
                // run, even when the layout is reused.
                const ISC_QUAD blob = WriteBlob(value.Bytes, FText.Parsed.Names[i]);
                std::memcpy(data, &blob, sizeof(ISC_QUAD));
            } else {
                // LayOutInput refused a text longer than a VARCHAR holds.
                const auto length = static_cast<unsigned short>(value.Bytes.size());
                // A VARCHAR is a 16-bit length followed by the bytes: "abc" takes 2 + 3.
                // BuildInput has made sure that the room is at least this long.
                std::memcpy(data, &length, sizeof(length));
                std::memcpy(data + sizeof(length), value.Bytes.data(), value.Bytes.size());
            }
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Running

void TKsUIBDriver::ExecuteChecked()
{
    if (Trim(FText.Lines).empty()) {
        EKsLocalException::RaiseMessage("Empty SQL request !");
    }
    Execute();
}

void TKsUIBDriver::ExecuteAndClose(int Mode)
{
    ExecuteChecked();
    CloseStatement(Mode);
}

void TKsUIBDriver::Open()
{
    CloseCursor();
    Prepare();
    // Not covered by Prepare, which returns early for a statement already prepared, while the
    // transaction it was prepared in may have ended since. It must also come before BuildInput,
    // which may write blobs.
    EnsureTransaction();
    IMessageMetadata* const inMeta = BuildInput();
    TKsStatus status(FDatabase->Master());
    try {
        FCursor.Reset(
            FStatement->openCursor(&status, FTransaction.Get(), inMeta, FInputBuffer.data(), FOutMeta.Get(), 0));
        // The first row is fetched right away, so Eof can answer before any Next and a loop runs
        // as Open, then Eof and Next in turn.
        FHasRow = FCursor->fetchNext(&status, FOutBuffer.data()) == IStatus::RESULT_OK;
    } catch (const FbException& e) {
        CloseCursor();
        RaiseStatus(Format("Cannot open \"%s\"", FlattenText(PreparedText())), e.getStatus());
    }
}

void TKsUIBDriver::Execute()
{
    // Here the text decides whether the transaction is retained, and the Retaining setting plays
    // no part. Without a running transaction the statement has nothing to end and does nothing.
    if (FText.EndsTransaction) {
        const bool commit = FText.Commit;
        const bool retain = FText.Retain;
        // Run through the transaction itself, so that the driver knows whether it still has
        // one: the next statement starts a new one when this one ended it.
        if (FTransaction) {
            CloseCursor();
            if (commit) {
                WriteRootUsage();
            } else {
                FRootUsage.Clear();
            }
            TKsStatus status(FDatabase->Master());
            try {
                if (commit) {
                    retain ? FTransaction->commitRetaining(&status) : FTransaction->commit(&status);
                } else {
                    retain ? FTransaction->rollbackRetaining(&status) : FTransaction->rollback(&status);
                }
                if (!retain) {
                    FTransaction.Forget();
                }
            } catch (const FbException& e) {
                RaiseStatus(commit ? "Commit failed" : "Rollback failed", e.getStatus());
            }
        }
        return;
    }
    Prepare();
    // A query has to go through a cursor. Open finds the statement already prepared and does the
    // rest, so Execute can be called without knowing what kind of text was set.
    if (FStatementType == isc_info_sql_stmt_select || FStatementType == isc_info_sql_stmt_select_for_upd) {
        Open();
        return;
    }
    CloseCursor();
    if (FStatementType == isc_info_sql_stmt_ddl) {
        // A kept statement would hold the objects it names (a table it reads cannot be
        // dropped) and its plan may not hold on the changed schema.
        DropKeptStatements();
    }
    EnsureTransaction();
    IMessageMetadata* const inMeta = BuildInput();
    TKsStatus status(FDatabase->Master());
    try {
        // A statement without output columns gets no output description and no buffer. One that
        // has them delivers its single row here without a cursor, and the field getters read it as
        // they read a fetched one.
        const bool hasOutput = !FColumns.empty();
        FStatement->execute(&status, FTransaction.Get(), inMeta, FInputBuffer.data(),
                            hasOutput ? FOutMeta.Get() : nullptr, hasOutput ? FOutBuffer.data() : nullptr);
        FHasRow = hasOutput; // EXECUTE PROCEDURE and RETURNING give one row
    } catch (const FbException& e) {
        RaiseStatus(Format("Cannot execute \"%s\"", FlattenText(PreparedText())), e.getStatus());
    }
}

bool TKsUIBDriver::Eof()
{
    return !FHasRow;
}

void TKsUIBDriver::Next()
{
    // A row that came from Execute has no cursor behind it, so the first Next simply ends it and
    // Eof turns true.
    if (!FCursor || !FHasRow) {
        FHasRow = false;
        return;
    }
    TKsStatus status(FDatabase->Master());
    try {
        FHasRow = FCursor->fetchNext(&status, FOutBuffer.data()) == IStatus::RESULT_OK;
    } catch (const FbException& e) {
        FHasRow = false;
        RaiseStatus(Format("Cannot fetch the next row of \"%s\"", FlattenText(PreparedText())), e.getStatus());
    }
}

// Closes the cursor and, depending on Mode, ends the transaction, which goes on when Retaining is
// set. The prepared statement stays, so the same text can be run again without preparing. A value
// other than these three modes changes nothing.
void TKsUIBDriver::CloseStatement(int Mode)
{
    if (Mode == kKsCloseCommit || Mode == kKsCloseRollback || Mode == kKsCloseKeep) {
        CloseCursor();
    }
    if (Mode == kKsCloseCommit) {
        EndTransaction(kKsEndCommit, false);
    } else if (Mode == kKsCloseRollback) {
        EndTransaction(kKsEndRollback, false);
    }
}

void TKsUIBDriver::CloseCommit()
{
    CloseStatement(kKsCloseCommit);
}

// ---------------------------------------------------------------------------------------------
// Fields

namespace {

// Copies the bytes because the row buffer is an array of bytes: reading it through a pointer to T
// would depend on alignment and aliasing rules.
template <typename T>
T Load(const unsigned char* Data)
{
    T value;
    std::memcpy(&value, Data, sizeof(T));
    return value;
}

} // namespace

unsigned TKsUIBDriver::FieldIndex(const std::string& Name)
{
    // Without a row the buffer holds zeros or the remains of an earlier row, which would pass for
    // real values.
    if (!FStatement || !FHasRow) {
        EKsDatabaseError::RaiseMessage(Format("Field \"%s\": no current row.", Name));
    }
    // Column names are plain identifiers: ASCII case folding, without a folded copy per read.
    const auto sameName = [&Name](const std::string& Column) {
        if (Column.size() != Name.size()) {
            return false;
        }
        for (size_t c = 0; c < Name.size(); ++c) {
            const char letter = Name[c];
            if (Column[c] != (letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter)) {
                return false;
            }
        }
        return true;
    };
    for (unsigned i = 0; i < FColumns.size(); ++i) {
        if (sameName(FColumns[i].Name)) {
            return i;
        }
    }
    EKsDatabaseError::RaiseMessage(Format("Field \"%s\" not found.", Name));
}

// The pointer leads into FOutBuffer, so it holds until the next row is fetched or the statement
// changes. When IsNull comes back true, the bytes it points to have no meaning and the getters
// return before using them.
const unsigned char* TKsUIBDriver::FieldData(unsigned Index, unsigned& Type, int& Scale, unsigned& Length, bool& IsNull)
{
    const TColumn& column = FColumns[Index];
    Type = column.Type;
    Scale = column.Scale;
    Length = column.Length;
    IsNull = Load<short>(FOutBuffer.data() + column.NullOffset) != 0;
    return FOutBuffer.data() + column.Offset;
}

bool TKsUIBDriver::FieldIsNull(const std::string& Name)
{
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    bool isNull = false;
    FieldData(FieldIndex(Name), type, scale, length, isNull);
    return isNull;
}

// NULL gives 0, so a caller who must tell the two apart asks FieldIsNull. Floating point values
// are rounded to the nearest whole number, halves away from zero (2.5 gives 3), and texts and text
// blobs are parsed after trimming.
int64_t TKsUIBDriver::GetFieldInt64(const std::string& Name)
{
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    bool isNull = false;
    const unsigned char* data = FieldData(FieldIndex(Name), type, scale, length, isNull);
    if (isNull) {
        return 0;
    }
    int64_t value = 0;
    switch (type) {
    case SQL_SHORT:
        value = Load<short>(data);
        break;
    case SQL_LONG:
        value = Load<ISC_LONG>(data);
        break;
    case SQL_INT64:
        value = Load<ISC_INT64>(data);
        break;
    case SQL_BOOLEAN:
        return *data != 0 ? 1 : 0;
    case SQL_FLOAT:
        return static_cast<int64_t>(std::llround(Load<float>(data)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return static_cast<int64_t>(std::llround(Load<double>(data)));
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB:
        return StrToInt64(Trim(GetFieldString(Name)));
    default:
        EKsDatabaseError::RaiseMessage(Format("Field \"%s\" is not a number.", Name));
    }
    // A decimal column arrives as an integer with a negative scale: 123.45 is 12345 with scale -2.
    // Two divisions give 123; the digits behind the point are cut off, not rounded, and -1.99
    // gives -1.
    for (int i = 0; i < -scale; ++i) {
        value /= 10;
    }
    return value;
}

int32_t TKsUIBDriver::GetFieldInteger(const std::string& Name)
{
    return static_cast<int32_t>(GetFieldInt64(Name));
}

bool TKsUIBDriver::GetFieldBoolean(const std::string& Name)
{
    return GetFieldInt64(Name) != 0;
}

double TKsUIBDriver::GetFieldDouble(const std::string& Name)
{
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    bool isNull = false;
    const unsigned char* data = FieldData(FieldIndex(Name), type, scale, length, isNull);
    if (isNull) {
        return 0;
    }
    switch (type) {
    case SQL_FLOAT:
        return Load<float>(data);
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return Load<double>(data);
    // GetFieldDateTime sends other types back here, but handles these three itself, so the two
    // methods cannot call each other without end.
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
        return GetFieldDateTime(Name);
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
        const double raw = type == SQL_SHORT  ? Load<short>(data)
                           : type == SQL_LONG ? Load<ISC_LONG>(data)
                                              : static_cast<double>(Load<ISC_INT64>(data));
        // Divided once by the whole power: 12345 with scale -2 gives 12345 / 100 = 123.45.
        // Repeated division by 10 would round at each step.
        return scale < 0 ? raw / Power10(-scale) : raw;
    }
    default:
        return static_cast<double>(GetFieldInt64(Name));
    }
}

// NULL gives 0, which is also the value of 1899-12-30 00:00. A column that is neither a date nor a
// time is read as a number and taken as a day count.
TDateTime TKsUIBDriver::GetFieldDateTime(const std::string& Name)
{
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    bool isNull = false;
    const unsigned char* data = FieldData(FieldIndex(Name), type, scale, length, isNull);
    if (isNull) {
        return 0;
    }
    switch (type) {
    case SQL_TIMESTAMP: {
        const ISC_TIMESTAMP stamp = Load<ISC_TIMESTAMP>(data);
        return FromFbDate(stamp.timestamp_date, stamp.timestamp_time);
    }
    case SQL_TYPE_DATE:
        return FromFbDate(Load<ISC_DATE>(data), 0);
    case SQL_TYPE_TIME:
        // A time alone is a fraction of a day: 06:00 is 216000000 ticks, which gives 0.25.
        return static_cast<double>(Load<ISC_TIME>(data)) / static_cast<double>(kTicksPerDay);
    default:
        return GetFieldDouble(Name);
    }
}

std::string TKsUIBDriver::GetFieldString(const std::string& Name)
{
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    bool isNull = false;
    const unsigned char* data = FieldData(FieldIndex(Name), type, scale, length, isNull);
    if (isNull) {
        return "";
    }
    switch (type) {
    case SQL_TEXT:
        // CHAR columns come padded with blanks to their full length, and the padding is kept. A
        // caller who compares the text has to trim it.
        return std::string(reinterpret_cast<const char*>(data), length);
    case SQL_VARYING: {
        const unsigned short size = Load<unsigned short>(data);
        return std::string(reinterpret_cast<const char*>(data + sizeof(short)), size);
    }
    case SQL_BLOB:
        // The row holds just the blob's id. The content is fetched now, with further calls to the
        // engine, each time the field is read.
        return ReadBlob(Load<ISC_QUAD>(data), Name);
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
        return FormatDateTimeDefault(GetFieldDateTime(Name));
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return Format("%g", GetFieldDouble(Name));
    default:
        if (scale < 0) {
            return Format("%g", GetFieldDouble(Name));
        }
        return IntToStr(GetFieldInt64(Name));
    }
}

// Writes at the stream's current position and does not move it first. NULL and an empty value both
// write nothing. The column need not be a BLOB: any other type is written as its text form.
void TKsUIBDriver::GetFieldBlob(const std::string& Name, TKsStream& Stream)
{
    const std::string bytes = GetFieldString(Name);
    if (!bytes.empty()) {
        Stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Generators and scripts

int64_t TKsUIBDriver::NextGeneratorValue(const std::string& GeneratorName)
{
    // A generator's name cannot be sent as a parameter, so it becomes part of the text and is
    // checked before that.
    EKsDatabaseError::RaiseIfNot(IsIdentifier(GeneratorName), Format("Invalid generator name \"%s\".", GeneratorName));
    SetSQL(Format("SELECT GEN_ID(%s, 1) AS GENERATED FROM RDB$DATABASE", GeneratorName));
    // The one-row table RDB$DATABASE makes GEN_ID run exactly once per call. The engine does not
    // take the step back with a rollback, so numbers drawn in abandoned work leave gaps.
    Open();
    return GetFieldInt64("GENERATED");
}

// The guard covers setting the text, opening and reading the field as one operation. Another user
// of the driver in between would replace the statement or its row.
int64_t TKsUIBDriver::GenerateID(const std::string& GeneratorName)
{
    TKsDbOperationGuard guard(*this);
    return NextGeneratorValue(GeneratorName);
}

// Runs the statements in order in the current transaction and commits at the end, so without a
// COMMIT in the script itself they are kept together. When a statement fails the exception leaves
// at once: those before it have run but are not committed here, and the caller has to end the
// transaction.
void TKsUIBDriver::RunScript(const std::vector<std::string>& Lines)
{
    std::string script;
    for (const std::string& line : Lines) {
        script += line;
        // The line ends have to come back before splitting, because a "--" comment runs to the
        // next one and would otherwise swallow the rest of the script.
        script += '\n';
    }
    EnsureTransaction();
    for (const std::string& statement : SplitSqlScript(script)) {
        SetSQL(statement);
        Execute();
    }
    CloseCursor();
    CommitAndRestart();
}

void TKsUIBDriver::RunScriptFile(const std::string& FileName)
{
    // Opened as binary so that the bytes arrive unchanged; SplitLines copes with each kind of line
    // end.
    std::ifstream in(FileName, std::ios::binary);
    EKsDatabaseError::RaiseIfNot(static_cast<bool>(in), Format("Cannot read the script file \"%s\".", FileName));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RunScript(SplitLines(text));
}

// ---------------------------------------------------------------------------------------------
// Backup and restore

namespace {

// The last lines of a service's output (where the engine says what went wrong), as one line.
std::string JoinOutput(const std::vector<std::string>& Lines)
{
    std::string text;
    // Keeps the last ten lines: of 12 lines the output starts with index 2. With ten or fewer it
    // starts at 0, and the test avoids an unsigned subtraction below zero.
    const size_t first = Lines.size() > 10 ? Lines.size() - 10 : 0;
    for (size_t i = first; i < Lines.size(); ++i) {
        const std::string& line = Lines[i];
        if (!text.empty()) {
            text += " | ";
        }
        text += FlattenText(line);
    }
    return text;
}

} // namespace

bool TKsUIBDriver::BackupDatabase(const TKsDBSettings& Settings, const std::string& BackupFile,
                                  const std::string& ClientLibrary, std::string& Error)
{
    Error.clear();
    // Declared outside the try block, so the handler can still read the output gathered before the
    // failure.
    TKsFbBackupEngine engine;
    engine.ClientLibrary = ClientLibrary;
    try {
        engine.Database = Settings.FilePath;
        engine.Host = Settings.Server;
        engine.UserName = Settings.UserName;
        engine.Password = Settings.Password;
        engine.BackupFiles = {BackupFile};
        engine.Run();
        // The engine may stop a backup part-way and say why only in its output: without its
        // closing line the file is not a backup.
        EKsDatabaseError::RaiseIfNot(engine.ReportedCompletion(), "The backup did not report its completion.");
        // With a server named, the backup file lies on that host, and its size cannot be read from
        // here.
        if (engine.Host.empty()) {
            // The file must hold all that the engine wrote when it closed it.
            const int64_t reported = engine.ReportedFileSize();
            std::error_code failure;
            const auto size = std::filesystem::file_size(BackupFile, failure);
            EKsDatabaseError::RaiseIf(static_cast<bool>(failure), Format("Cannot read the size of the backup file \"%s\": %s", BackupFile,
                                                      failure.message()));
            // Tested before the cast below, which would turn a negative number into a huge
            // unsigned one and produce a misleading message about sizes.
            EKsDatabaseError::RaiseIf(reported < 0, "The backup did not report the size of its file.");
            EKsDatabaseError::RaiseIf(
                static_cast<uintmax_t>(reported) != size,
                Format("The backup file \"%s\" holds %d bytes where the engine reported %d written.", BackupFile,
                       static_cast<int64_t>(size), reported));
        }
    } catch (const std::exception& e) {
        Error = e.what();
        const std::string output = JoinOutput(engine.Output());
        if (!output.empty()) {
            Error += " Output: " + output;
        }
        return false;
    }
    return true;
}

bool TKsUIBDriver::RestoreDatabase(const TKsDBSettings& Settings, const std::string& BackupFile,
                                   const std::string& ClientLibrary, std::string& Error)
{
    Error.clear();
    if (!Settings.Server.empty()) {
        // The restored copy could not be checked and moved on the server's host from here.
        Error = Format("Cannot restore a catalog held by the database server \"%s\": restore it "
                       "on that host.",
                       Settings.Server);
        return false;
    }
    const std::string live = Settings.FilePath;
    // Placed beside the live file, so the rename at the end stays within one folder and needs no
    // copying.
    const std::string restored = live + ".restoring";
    std::error_code ignored;
    // The form with an error code does not throw, so a missing leftover, the usual case, is no
    // failure.
    std::filesystem::remove(restored, ignored); // a copy left by a run that died is ours
    TKsFbRestoreEngine engine;
    engine.ClientLibrary = ClientLibrary;
    engine.Database = restored;
    engine.UserName = Settings.UserName;
    engine.Password = Settings.Password;
    engine.BackupFiles = {BackupFile};
    engine.CreateOnly = true;
    try {
        engine.Run();
        EKsDatabaseError::RaiseIfNot(engine.ReportedCompletion(), "The restore did not report its completion.");
        // The copy must open and hold a readable version table before it replaces anything.
        TKsDBSettings check = Settings;
        check.FilePath = restored;
        {
            // The block ends this driver and its connection before the rename: the copy must be
            // closed when it takes the live file's name, and some systems refuse to move an open
            // file.
            TKsUIBDriver driver(check, -1, ClientLibrary);
            EKsDatabaseError::RaiseIfNot(driver.Connect(), driver.LastError());
            driver.SetSQL("SELECT VERSIONID FROM DBVERSION");
            driver.Open();
            EKsDatabaseError::RaiseIf(driver.Eof(), "The restored database has no version row.");
            // The value itself is not needed. Reading it raises an error when the column is
            // missing or is not a number, and that rejects the copy.
            driver.GetFieldInteger("VERSIONID");
            driver.EndTransaction(kKsEndRollback, true);
            EKsDatabaseError::RaiseIfNot(driver.Disconnect(), driver.LastError());
        }
        // One rename: the live file is the old database until it succeeds, the new one after.
        std::filesystem::rename(restored, live);
        // The copy's claim of its lock folder is of no use to anyone any more.
        std::filesystem::remove(LockFolderClaimFile(restored), ignored);
    } catch (const std::exception& e) {
        // When a step up to and including the rename fails, the live file is still the old
        // database. The unfinished copy and its claim file are removed, again without throwing,
        // and the caller gets the reason with the last lines of the service's output.
        Error = e.what();
        const std::string output = JoinOutput(engine.Output());
        if (!output.empty()) {
            Error += " Output: " + output;
        }
        std::filesystem::remove(restored, ignored);
        std::filesystem::remove(LockFolderClaimFile(restored), ignored);
        return false;
    }
    return true;
}
