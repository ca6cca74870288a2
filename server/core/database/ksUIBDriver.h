#pragma once
// The catalog driver over the Firebird object-oriented API: a connection (own or shared), one
// transaction, one statement with named parameters, scripts, and backup and restore of the
// database through the services API.
//
// Transactions are snapshots (concurrency), read-write, waiting on lock conflicts (at most
// LockTimeout seconds when it is not 0). A statement run without a transaction starts one.
// Firebird's errors become EKsDatabaseError with one-line messages.
//
// Prepared statements are kept, keyed by the text sent to Firebird, for the connection's life:
// a statement run again (the same text set again by SetSQL, for instance once per stored file)
// is not prepared again. Every statement is kept except data definition (freed after it runs;
// it also drops every kept statement, whose plan a changed schema may make stale) and COMMIT
// or ROLLBACK (run through the transaction, never prepared). At most kKsKeptStatements are
// kept, the least recently used freed first; all are freed when the driver disconnects, is
// given other settings or dies, and when the connection it uses was replaced in between.
// A kept statement also keeps what was derived from its text (lines, named parameters) and
// its last input message, so that a statement run once per stored file costs neither a parse
// of its text nor a new message description while its parameters keep their types.
//
// Threads: the statement, its cursor, the kept statements and the transaction are guarded by
// the operation lock (Lock/Unlock, TKsDbOperationGuard): a caller holds it from SetSQL until
// it has read its last field, and a driver shared by several threads (a session's
// connections) is used only that way. No call of the driver takes another lock.

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <firebird/Interface.h>

#include "ksDbDriverBase.h"
#include "ksFbDatabase.h"
#include "ksFbRef.h"
#include "ksRootUsageDelta.h"
#include "ksSqlParams.h"

// How many prepared statements a driver keeps besides its current one.
inline constexpr size_t kKsKeptStatements = 64;

// How long the server-wide driver waits for a row that another transaction holds, in seconds.
inline constexpr int kKsServerDriverLockTimeout = 60;

class TKsUIBDriver : public TKsDbDriverBase {
public:
    // Database none: the driver makes its own connection from Settings. Otherwise it uses the
    // given one as it is (and never frees it). The client library is ClientLibrary, except
    // kKsDefaultClientLibrary when ClientLibrary is empty or Settings.Server names a host.
    TKsUIBDriver(const TKsDBSettings& Settings, int64_t OwnerId, const std::string& ClientLibrary,
                 TKsFbDatabase* Database = nullptr);
    // Rolls back an open transaction, frees the statement, and the connection when owned.
    ~TKsUIBDriver() override;

    // The full constructor with owner id -1, as the maintenance tools make their drivers:
    // TDriver is TKsUIBDriver or a class derived from it with the same constructor (the tools
    // pass TKsDbDriver and no Database, so the driver owns its connection).
    template <typename TDriver = TKsUIBDriver>
    static std::unique_ptr<TDriver> CreateWithDefaults(const TKsDBSettings& Settings, TKsFbDatabase* Database,
                                                       const std::string& ClientLibrary)
    {
        return std::make_unique<TDriver>(Settings, -1, ClientLibrary, Database);
    }

    // Applies Settings to Database (user, password, ISO8859_1, dialect 3, "host:path" or the
    // path); a connected Database is reconnected with the new values.
    static void ConfigureDatabase(TKsFbDatabase& Database, const TKsDBSettings& Settings);
    void ApplySettings(const TKsDBSettings& Settings);

    // "SELECT GEN_ID(<name>, 1) AS GENERATED FROM RDB$DATABASE"; takes no lock (callers hold
    // the operation lock). A name that is not a plain identifier is refused.
    int64_t NextGeneratorValue(const std::string& GeneratorName);

    // Backup and restore of Settings' database through the services API, with the client
    // library as given. Never raise: false with the engine's message in Error (and the last
    // lines of its output). Both wait for the engine's end of the service, however slow.
    // Backup is true only when the engine reported its completion and, for the embedded engine,
    // the file holds every byte the engine reported written; a false one leaves the file to the
    // caller to remove. Restore never touches the live file until a complete copy has been restored beside it,
    // opened and its version table read; then it replaces the live file in one rename.
    static bool BackupDatabase(const TKsDBSettings& Settings, const std::string& BackupFile,
                               const std::string& ClientLibrary, std::string& Error);
    static bool RestoreDatabase(const TKsDBSettings& Settings, const std::string& BackupFile,
                                const std::string& ClientLibrary, std::string& Error);

    // When true, Disconnect also closes a shared connection. False after construction.
    bool AllowSharedDisconnect = false;
    // While true, commits and rollbacks that are not forced keep the transaction (retaining).
    bool Retaining = true;
    // Lock time-out of the transactions started from now on, in seconds; 0 waits for ever.
    int LockTimeout = 0;

    bool OwnsDatabase() const { return FOwnsDatabase; }
    TKsFbDatabase& Database() { return *FDatabase; }
    bool InTransaction() const { return static_cast<bool>(FTransaction); }
    // The message of the last failure of Connect, ConnectAndStart or Disconnect (they never
    // raise): what failed, with the engine's words.
    const std::string& LastError() const { return FLastError; }
    // The statement text as kept: its lines, each followed by CR LF.
    const std::string& SQL() const { return FText.Lines; }
    // Prepares the current statement without running it (checks a text against the schema).
    void Prepare();
    // Runs Work under the operation lock in a transaction of its own, started for it: Work's
    // statements see every commit made before the call and nothing that the driver's own
    // transaction has not committed. That transaction is rolled back afterwards, whatever
    // Work did, and the driver's own transaction (kept aside, with its uncommitted changes)
    // is the current one again on return. An open cursor is closed first. Work must not end
    // the transaction. Errors of Work pass.
    void RunInFreshSnapshot(const std::function<void()>& Work);
    // Writes the transaction's changes of its roots' usage rows (ksDbVersionRows.h) into it
    // now, a statement per root, for a read of the usage rows that must see them before the
    // commit; each root written leaves the changes kept, so that a failure in between writes
    // no root twice. Without a transaction, nothing.
    void WriteRootUsage();

    void ExecuteAndClose(int Mode) override;
    void StartTransaction() override;
    bool Connect() override;
    bool ConnectAndStart() override;
    // Closes the connection when the driver owns it or AllowSharedDisconnect: frees the
    // statements and rolls back the transaction first. A failure there (a connection the
    // engine has shut down) still drops the transaction and the connection, so that the next
    // Connect attaches anew; the result is then false with the first failure in LastError.
    bool Disconnect() override;
    bool EndTransactionAndDisconnect(int Kind) override;
    void EndTransaction(int Kind, bool Forced) override;
    void CloseCommit() override;
    void SetClientLibrary(const std::string& Name) override;
    void SetSQL(const std::string& Text) override;
    void SetSQLLines(const std::vector<std::string>& Lines) override;
    void SetParamString(const std::string& Name, const std::string& Value) override;
    void SetParamInteger(const std::string& Name, int32_t Value) override;
    void SetParamInt64(const std::string& Name, int64_t Value) override;
    void SetParamBoolean(const std::string& Name, bool Value) override;
    void SetParamDouble(const std::string& Name, double Value) override;
    void SetParamBlob(const std::string& Name, TKsStream& Stream) override;
    void SetParamDateTime(const std::string& Name, TDateTime Value) override;
    // Getters read the current row by column name (alias), without regard to case; the first
    // column of that name wins. NULL reads as "", 0, false. An unknown name raises.
    std::string GetFieldString(const std::string& Name) override;
    int32_t GetFieldInteger(const std::string& Name) override;
    int64_t GetFieldInt64(const std::string& Name) override;
    bool GetFieldBoolean(const std::string& Name) override;
    double GetFieldDouble(const std::string& Name) override;
    TDateTime GetFieldDateTime(const std::string& Name) override;
    void GetFieldBlob(const std::string& Name, TKsStream& Stream) override;
    void ExecuteChecked() override;
    void Open() override;
    void Execute() override;
    bool Eof() override;
    void Next() override;
    // Ends the use of the statement as Mode says (kKsCloseCommit, kKsCloseRollback: closes the
    // cursor and commits or rolls back, retaining while Retaining; kKsCloseKeep: closes the
    // cursor; any other mode: nothing). Takes and releases no lock: the caller holds the
    // operation lock around the statement's use.
    void CloseStatement(int Mode) override;
    // Begins a new statement: empties the statement text. Takes no lock (see CloseStatement).
    void LockStatement() override;
    void CommitAndRestart() override;
    void EndTransactionAndRestart(int Kind) override;
    void RollbackAndRestart() override;
    int64_t GenerateID(const std::string& GeneratorName) override;
    // Runs the statements of the script one by one in the driver's transaction (replacing the
    // driver's statement text), then CommitAndRestart. "SET TERM" changes the terminator;
    // "COMMIT" and "ROLLBACK" statements end the transaction, and the next statement starts
    // a new one.
    void RunScript(const std::vector<std::string>& Lines) override;
    void RunScriptFile(const std::string& FileName) override;
    bool FieldIsNull(const std::string& Name) override;
    bool GetCachedFetch() override { return FCachedFetch; }
    void SetCachedFetch(bool Value) override { FCachedFetch = Value; }

private:
    // Declared first, so that the connection goes last: every interface below is given back
    // while the attachment it was made on is still there.
    std::unique_ptr<TKsFbDatabase> FOwnedDatabase;
    TKsFbDatabase* FDatabase = nullptr;
    bool FOwnsDatabase = false;
    std::string FLastError;

    // Savepoints are set, released and rolled back only through TKsDbSavepoint, which holds
    // the operation lock for the savepoint's life.
    friend class TKsDbSavepoint;
    // Runs one savepoint statement (SAVEPOINT, RELEASE SAVEPOINT, ROLLBACK TO SAVEPOINT) in
    // the driver's transaction, without touching the current statement or its cursor; What
    // names the step in the error. Outside a transaction it starts one only when Start. Each
    // text is prepared once and kept with the kept statements (a stored file runs three).
    void RunSavepointStatement(const std::string& Text, const char* What, bool Start) KS_REQUIRES(this);
    // Savepoints nest: each is named after its depth, so that their texts repeat.
    std::string OpenSavepointName() KS_REQUIRES(this) { return "KS_SAVEPOINT_" + std::to_string(++FSavepointDepth); }
    void CloseSavepointName() KS_REQUIRES(this) { --FSavepointDepth; }
    int FSavepointDepth KS_GUARDED_BY(this) = 0;
    // What the transaction changed in its roots' usage rows (see ksRootUsageDelta.h): written
    // before each commit, dropped at each rollback; the fresh snapshot of RunInFreshSnapshot
    // has its own. Only the writer of version rows adds to it, in the same call as the rows
    // it writes. The caller holds the operation lock.
    friend class TKsDbVersionRows;
    TKsRootUsageDelta& RootUsage() KS_REQUIRES(this) { return FRootUsage; }
    TKsRootUsageDelta FRootUsage;
    // The prepared savepoint statements by text, freed with the kept statements.
    std::vector<std::pair<std::string, TKsFbRef<Firebird::IStatement>>> FSavepointStatements;

    struct TParamValue;
    // An output column as the prepared statement describes it, read once at prepare time so
    // that a row's fields are read without asking the engine again.
    struct TColumn {
        std::string Name; // upper-case alias
        unsigned Type = 0;
        int Scale = 0;
        unsigned Length = 0;
        unsigned Offset = 0;
        unsigned NullOffset = 0;
    };

    TKsFbRef<Firebird::ITransaction> FTransaction;

    // What SetSQL derives from a text.
    struct TStatementText {
        std::string Source; // as given to SetSQL
        std::string Lines;  // its lines, each followed by CR LF (SQL())
        TKsParsedSql Parsed;
        std::string Prepared; // as sent to Firebird
        // COMMIT or ROLLBACK of the transaction (not back to a savepoint): never prepared.
        bool EndsTransaction = false;
        bool Commit = false;
        bool Retain = false;
    };

    // A parameter as an input message was built for it: its kind and, for a text, the room
    // given to it (texts of about the same length share a message).
    struct TParamShape {
        int Kind = 0;
        unsigned Room = 0;
        bool operator==(const TParamShape&) const = default;
    };
    // The input message of a prepared statement as last built, with what filling it needs.
    struct TInputLayout {
        std::vector<unsigned> DescribedTypes; // as the statement describes its inputs
        TKsFbRef<Firebird::IMessageMetadata> Meta;
        std::vector<TParamShape> Shapes;
        std::vector<unsigned> Types;
        std::vector<unsigned> Offsets;
        std::vector<unsigned> NullOffsets;
        unsigned Length = 0;
    };

    // The statement: its text as kept, the text sent to Firebird, the parameter names by
    // position and their values, the prepared form and an open cursor with its current row.
    TStatementText FText;
    std::vector<TParamValue> FParams;
    TKsFbRef<Firebird::IStatement> FStatement;
    unsigned FStatementType = 0;
    uint64_t FStatementSerial = 0; // the connection's serial when it was prepared
    TKsFbRef<Firebird::IMessageMetadata> FOutMeta;
    std::vector<unsigned char> FOutBuffer;
    std::vector<TColumn> FColumns; // by position
    TInputLayout FInput;
    // The input message of the last run, kept so that a run costs no new buffer.
    std::vector<unsigned char> FInputBuffer;
    TKsFbRef<Firebird::IResultSet> FCursor;
    bool FHasRow = false;
    bool FCachedFetch = false;

    // A prepared statement put aside while another is current.
    struct TKeptStatement {
        TStatementText Text;
        TKsFbRef<Firebird::IStatement> Statement;
        unsigned Type = 0;
        TKsFbRef<Firebird::IMessageMetadata> OutMeta;
        size_t OutLength = 0;
        std::vector<TColumn> Columns;
        TInputLayout Input;
    };
    std::list<TKeptStatement> FKept; // most recently used first
    // The connection the kept statements were prepared on (its serial).
    uint64_t FKeptSerial = 0;

    void EnsureTransaction();
    void CloseCursor();
    void FreeStatement();
    void DropStatementState();
    // Puts the current statement aside (a data definition is freed instead).
    void KeepStatement();
    // Makes the kept statement of the given text (as given to SetSQL) the current one, with
    // the text derived from it, when there is one.
    bool TakeKeptStatement(const std::string& Source);
    // Makes the kept statement of the current text (as sent to Firebird) the current one,
    // when there is one.
    void TakeKeptStatement();
    // Makes Kept the current statement and removes it from the kept ones; its text is the
    // caller's to set.
    void AdoptKeptStatement(std::list<TKeptStatement>::iterator Kept);
    // Frees every kept statement.
    void DropKeptStatements();
    // Drops the kept statements when the connection is no longer the one they were made on.
    void CheckKeptConnection();
    static TStatementText DeriveText(const std::string& Source);
    const std::string& PreparedText() const { return FText.Prepared; }
    // Frees the statement held by Statement; the engine's errors there are dropped (see the
    // source).
    void FreeQuietly(TKsFbRef<Firebird::IStatement>& Statement);
    void SetParam(const std::string& Name, const TParamValue& Value);
    // The input message of the current values in FInputBuffer, and its description (held by
    // FInput while the statement is current): LayOutInput when the current values do not fit
    // the last layout, then FillInput. Runs once per row: allocates nothing while the layout
    // holds.
    Firebird::IMessageMetadata* BuildInput();
    // Reads the types of the statement's inputs into FInput; Prepare calls it once per
    // prepared statement.
    void DescribeInput();
    // The shape of parameter Index's current value in an input message.
    TParamShape InputShape(unsigned Index) const;
    // Builds the input message description for the current values' shapes into FInput.
    void LayOutInput();
    // Writes the current values into FInputBuffer as FInput lays them out (a text for a blob
    // column is written as a blob first).
    void FillInput();
    unsigned FieldIndex(const std::string& Name);
    const unsigned char* FieldData(unsigned Index, unsigned& Type, int& Scale, unsigned& Length, bool& IsNull);
    // Field and Param name the blob in errors.
    std::string ReadBlob(const ISC_QUAD& Id, const std::string& Field);
    ISC_QUAD WriteBlob(const std::string& Bytes, const std::string& Param);
    [[noreturn]] void RaiseStatus(const std::string& What, Firebird::IStatus* Status) const;
};
