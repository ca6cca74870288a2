/*
 * Implements the wire codecs of the server administration commands as thin functions over shared
 * helpers. Static field tables fix the keys, wire types and defaults. A command's request goes
 * from its Write...Request on the client to its Read...Request on the server, and a reply with
 * data goes back through the matching Response pair. Both ends use the same table, so an edit to
 * one changes reading and writing together. The functions keep no state besides these tables, so
 * callers must read from the connection in the order in which the other side writes.
 */
#include "ksAdminRecords.h"

#include "ksCommandCodec.h"

namespace {

using RAccount = TKsStorageAccountStruct;
using RAccountStats = TKsAccountStatsStruct;
using RServerStats = TKsServerStatsStruct;
using RObjectTest = TKsServerObjectTest;
using RDbBackup = TKsDatabaseBackupRequest;
using RDbRestore = TKsDatabaseRestoreRequest;
using RObserver = TKsObserverRequest;
using RExport = TKsExportBackupRequest;
using RImport = TKsImportBackupRequest;

// Each line defines a table function for a message with one property. One table can serve several
// commands: AccountIDFields is used for the requests of GetAccountInfos, DeleteAccount and
// GetAccountStats and for the reply of UpdateStorageAccount, so changing its key or type affects
// them all.
KS_SINGLE_KEY(NewStateFields, int32_t, "NewState", wtInteger)
KS_SINGLE_KEY(CurrentStateFields, int32_t, "CurrentState", wtInteger)
KS_SINGLE_KEY(AccountIDFields, int64_t, "AccountID", wtInt64)
KS_SINGLE_KEY(LogIDFields, uint8_t, "LogID", wtByte)
KS_SINGLE_KEY(ActionCodeFields, int32_t, "ActionCode", wtInteger)
KS_SINGLE_KEY(NewBackupIDFields, int64_t, "NewBackupID", wtInt64)

} // namespace

// ---- Records ------------------------------------------------------------------------------

const TKsRecordFields<TKsStorageAccountStruct>& TKsAdminStack::StorageAccountFields()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this initialization safe when threads race to it. The keys "Name" and
    // "Path" are spelled again as strings in ReadUpdateStorageAccountRequest and must stay in step
    // with this table.
    static const TKsRecordFields<RAccount> fields = {
        KS_FIELD(RAccount, AccountID, wtInt64),
        KS_FIELD(RAccount, Name, wtText),
        KS_FIELD(RAccount, Path, wtText),
        KS_FIELD(RAccount, DisplayLocation, wtText).Optional(),
        KS_FIELD(RAccount, StorageSize, wtInt64).Optional(0),
        KS_FIELD(RAccount, FreeSpace, wtInt64).Optional(0),
        KS_FIELD(RAccount, TotalSize, wtInt64).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsAccountStatsStruct>& TKsAdminStack::AccountStatsFields()
{
    // A reply without StoredSize decodes with 0, which a caller cannot tell from a real size of 0.
    static const TKsRecordFields<RAccountStats> fields = {
        KS_FIELD(RAccountStats, CountFiles, wtInt64),
        KS_FIELD(RAccountStats, CountVersions, wtInt64),
        KS_FIELD(RAccountStats, TotalSize, wtInt64),
        KS_FIELD(RAccountStats, StoredSize, wtInt64).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsServerStatsStruct>& TKsAdminStack::ServerStatsFields()
{
    // No field has a default, so a field added here without Optional would also be demanded from a
    // peer that does not send it.
    static const TKsRecordFields<RServerStats> fields = {
        KS_FIELD(RServerStats, ConnectedUsers, wtCardinal), KS_FIELD(RServerStats, OpenedSessions, wtCardinal),
        KS_FIELD(RServerStats, MemoryLoad, wtInt64),        KS_FIELD(RServerStats, TotalPhys, wtInt64),
        KS_FIELD(RServerStats, AvailPhys, wtInt64),         KS_FIELD(RServerStats, TotalVirtual, wtInt64),
        KS_FIELD(RServerStats, AvailVirtual, wtInt64),
    };
    return fields;
}

const TKsRecordFields<TKsServerObjectTest>& TKsAdminStack::ServerObjectTestFields()
{
    // The texts end in fixed arrays and are cut to fit. The reader of this request has no output
    // that reports a cut, unlike those for database file names.
    static const TKsRecordFields<RObjectTest> fields = {
        KS_FIELD(RObjectTest, ObjectKind, wtByte),
        KS_FIELD(RObjectTest, MailSubject, wtText),
        KS_FIELD(RObjectTest, MailBody, wtText),
        KS_FIELD(RObjectTest, MailTarget, wtText),
    };
    return fields;
}

const TKsRecordFields<TKsObserverRequest>& TKsAdminStack::ObserverRequestFields()
{
    // Host is a std::string in the request, so no array length limits it as in the flat records.
    static const TKsRecordFields<RObserver> fields = {
        KS_FIELD(RObserver, Host, wtText),
        KS_FIELD(RObserver, Port, wtCardinal),
    };
    return fields;
}

const TKsRecordFields<TKsExportBackupRequest>& TKsAdminStack::ExportBackupRequestFields()
{
    // Options travels as one number holding the bits: 3 is kMoveMetadata (1) plus kMoveContent
    // (2).
    static const TKsRecordFields<RExport> fields = {
        KS_FIELD(RExport, BackupID, wtInt64),
        KS_FIELD(RExport, Options, wtCardinal),
    };
    return fields;
}

const TKsRecordFields<TKsImportBackupRequest>& TKsAdminStack::ImportBackupRequestFields()
{
    // Options 11, for example, is 1 + 2 + 8: metadata, content, and NewAccessStrKeys taken as the
    // account path as it is. NewAccessStrKeys is a std::string, so a long path is not cut by the
    // record.
    static const TKsRecordFields<RImport> fields = {
        KS_FIELD(RImport, ParentUserID, wtInt64),
        KS_FIELD(RImport, AutoLink, wtBoolean),
        KS_FIELD(RImport, Options, wtCardinal),
        KS_FIELD(RImport, NewAccessStrKeys, wtText),
        KS_FIELD(RImport, ReadOnly, wtBoolean).Optional(0),
    };
    return fields;
}

const TKsRecordFields<TKsDatabaseBackupRequest>& TKsGatewayStack::DatabaseBackupRequestFields()
{
    static const TKsRecordFields<RDbBackup> fields = {
        KS_FIELD(RDbBackup, Filename, wtText),
    };
    return fields;
}

const TKsRecordFields<TKsDatabaseRestoreRequest>& TKsGatewayStack::DatabaseRestoreRequestFields()
{
    // DeleteOldBackup has no default, so the client has to state its choice instead of leaving it
    // out.
    static const TKsRecordFields<RDbRestore> fields = {
        KS_FIELD(RDbRestore, Filename, wtText),
        KS_FIELD(RDbRestore, DeleteOldBackup, wtBoolean),
    };
    return fields;
}

void TKsAdminStack::EncodeStorageAccountStruct(const TKsStorageAccountStruct& Record, TKsMessage& Message,
                                               int32_t Index)
{
    // Index selects the numbered keys of a list item; the calls in this unit that pass -1 work on
    // the keys without an index.
    EncodeRecord(StorageAccountFields(), Record, Message, Index);
}

void TKsAdminStack::DecodeStorageAccountStruct(const TKsMessage& Message, int32_t Index,
                                               TKsStorageAccountStruct& Record)
{
    // Clears the record first, so that nothing from an earlier use of the same variable shows
    // through where the message gives no value.
    Record = {};
    DecodeRecord(StorageAccountFields(), Message, Index, Record);
}

void TKsAdminStack::EncodeAccountStats(const TKsAccountStatsStruct& Record, TKsMessage& Message)
{
    EncodeRecord(AccountStatsFields(), Record, Message, -1);
}

void TKsAdminStack::DecodeAccountStats(const TKsMessage& Message, TKsAccountStatsStruct& Record)
{
    // Cleared for the same reason as in DecodeStorageAccountStruct: callers may pass a record that
    // was used before.
    Record = {};
    DecodeRecord(AccountStatsFields(), Message, -1, Record);
}

// ---- Server state and statistics ----------------------------------------------------------

int32_t TKsAdminStack::ReadChangeServerStateRequest(TKsConnection& Handler)
{
    // The value is handed on as received; this function adds no check that it lies in 0 to 4, so
    // the caller has to deal with other numbers.
    return KsReadSingleKeyRequest(Handler, NewStateFields());
}

void TKsAdminStack::WriteChangeServerStateRequest(TKsConnection& Handler, int64_t SessionID, int32_t NewState)
{
    KsWriteSingleKeyQuery(Handler, "ChangeServerState", SessionID, NewStateFields(), NewState);
}

void TKsAdminStack::ReadGetServerStateRequest(TKsConnection& Handler)
{
    // The message is read and dropped. Even without properties its block must be taken off the
    // connection, or the next read would start inside it.
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteGetServerStateRequest(TKsConnection& Handler, int64_t SessionID)
{
    KsWriteEmptyQuery(Handler, "GetServerState", SessionID);
}

void TKsAdminStack::WriteGetServerStateResponse(TKsConnection& Handler, int32_t CurrentState)
{
    KsWriteSingleKeyResponse(Handler, CurrentStateFields(), CurrentState);
}

int32_t TKsAdminStack::ReadGetServerStateResponse(TKsConnection& Handler)
{
    // Uses the block reader, where the reply of UpdateStorageAccount goes through the response
    // reader. Swapping one for the other changes whether the status line is checked.
    return KsReadSingleKeyBlock(Handler, CurrentStateFields());
}

void TKsAdminStack::ReadCancelDisablingRequest(TKsConnection& Handler)
{
    // Discards the empty property block, as in ReadGetServerStateRequest.
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteCancelDisablingRequest(TKsConnection& Handler, int64_t SessionID)
{
    KsWriteEmptyQuery(Handler, "CancelDisabling", SessionID);
}

void TKsAdminStack::ReadGetServerStatsRequest(TKsConnection&)
{
    // A bare query: its line, already read, is the whole request.
}

void TKsAdminStack::WriteGetServerStatsRequest(TKsConnection& Handler, int64_t SessionID)
{
    // Must stay a bare query: the server's reader above takes nothing from the connection, so a
    // property block sent here would be left there and be mistaken for the next input.
    TKsStackBase::SendBareQuery(Handler, "GetServerStats", SessionID);
}

void TKsAdminStack::WriteGetServerStatsResponse(TKsConnection& Handler, const TKsServerStatsStruct& Stats)
{
    WriteRecordResponse(Handler, ServerStatsFields(), Stats);
}

void TKsAdminStack::ReadGetServerStatsResponse(TKsConnection& Handler, TKsServerStatsStruct& Stats)
{
    KsReadRecordBlock(Handler, ServerStatsFields(), Stats);
}

// ---- Storage accounts ---------------------------------------------------------------------

void TKsAdminStack::ReadGetAccountsListRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsAdminStack::WriteGetAccountsListRequest(TKsConnection& Handler, int64_t SessionID)
{
    KsWriteEmptyQuery(Handler, "GetAccountsList", SessionID);
}

void TKsAdminStack::WriteGetAccountsListResponse(TKsConnection& Handler, const TKsStorageAccountStructs& Accounts)
{
    // List items use the same table as the single account of GetAccountInfos, so a field added to
    // it appears in both replies.
    WriteListResponse(Handler, StorageAccountFields(), Accounts);
}

void TKsAdminStack::ReadGetAccountsListResponse(TKsConnection& Handler, TKsStorageAccountStructs& Accounts)
{
    KsReadListResponse(Handler, StorageAccountFields(), Accounts);
}

int64_t TKsAdminStack::ReadGetAccountInfosRequest(TKsConnection& Handler)
{
    return KsReadSingleKeyRequest(Handler, AccountIDFields());
}

void TKsAdminStack::WriteGetAccountInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t AccountID)
{
    KsWriteSingleKeyQuery(Handler, "GetAccountInfos", SessionID, AccountIDFields(), AccountID);
}

void TKsAdminStack::WriteGetAccountInfosResponse(TKsConnection& Handler, const TKsStorageAccountStruct& Account)
{
    WriteRecordResponse(Handler, StorageAccountFields(), Account);
}

void TKsAdminStack::ReadGetAccountInfosResponse(TKsConnection& Handler, TKsStorageAccountStruct& Account)
{
    // Read as a response, not as a block like the two statistics replies.
    KsReadRecordResponse(Handler, StorageAccountFields(), Account);
}

void TKsAdminStack::ReadUpdateStorageAccountRequest(TKsConnection& Handler, TKsStorageAccountStruct& Account,
                                                    std::string* WholePath, TKsLongText* LongName)
{
    // The message is kept because it is read up to three times below, while the connection gives
    // it only once. The record alone would not do, since decoding cuts long texts.
    const TKsMessage message = ReadRequestMessage(Handler);
    Account = {};
    DecodeRecord(StorageAccountFields(), message, -1, Account);
    // With a name of 40 characters, Account.Name keeps the first 32 and LongName reports the name,
    // so the caller can tell a cut name from one that fits.
    if (LongName != nullptr) {
        *LongName = KsFirstLongText(StorageAccountFields(), message, {"Name"});
    }
    if (WholePath != nullptr) {
        // The lookup needs this flag, but it is not used afterwards: Path is a required field, so
        // its absence is a matter for DecodeRecord above. With a path of 600 characters,
        // Account.Path keeps 511 and WholePath gets all 600.
        bool found = false;
        *WholePath = TKsPropertyLookup(message).Text("Path", false, found);
    }
}

void TKsAdminStack::WriteUpdateStorageAccountRequest(TKsConnection& Handler, int64_t SessionID,
                                                     const TKsStorageAccountStruct& Account)
{
    // The texts come from the record and so are already within its limits; the longer ones that
    // the reader reports can only come from a client that builds its request another way.
    KsWriteRecordQuery(Handler, "UpdateStorageAccount", SessionID, StorageAccountFields(), Account);
}

void TKsAdminStack::WriteUpdateStorageAccountResponse(TKsConnection& Handler, int64_t AccountID)
{
    KsWriteSingleKeyResponse(Handler, AccountIDFields(), AccountID);
}

int64_t TKsAdminStack::ReadUpdateStorageAccountResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, AccountIDFields());
}

int64_t TKsAdminStack::ReadDeleteAccountRequest(TKsConnection& Handler)
{
    return KsReadSingleKeyRequest(Handler, AccountIDFields());
}

void TKsAdminStack::WriteDeleteAccountRequest(TKsConnection& Handler, int64_t SessionID, int64_t AccountID)
{
    KsWriteSingleKeyQuery(Handler, "DeleteAccount", SessionID, AccountIDFields(), AccountID);
}

int64_t TKsAdminStack::ReadGetAccountStatsRequest(TKsConnection& Handler)
{
    return KsReadSingleKeyRequest(Handler, AccountIDFields());
}

void TKsAdminStack::WriteGetAccountStatsRequest(TKsConnection& Handler, int64_t SessionID, int64_t AccountID)
{
    KsWriteSingleKeyQuery(Handler, "GetAccountStats", SessionID, AccountIDFields(), AccountID);
}

void TKsAdminStack::WriteGetAccountStatsResponse(TKsConnection& Handler, const TKsAccountStatsStruct& Stats)
{
    WriteRecordResponse(Handler, AccountStatsFields(), Stats);
}

void TKsAdminStack::ReadGetAccountStatsResponse(TKsConnection& Handler, TKsAccountStatsStruct& Stats)
{
    KsReadRecordBlock(Handler, AccountStatsFields(), Stats);
}

// ---- Logs, observers, server objects, actions ---------------------------------------------

uint8_t TKsAdminStack::ReadReadServerLogRequest(TKsConnection& Handler)
{
    // The result is a single byte, so a LogID of 258 sent by a client is read as 2 (258 - 256).
    return KsReadSingleKeyRequest(Handler, LogIDFields());
}

void TKsAdminStack::WriteReadServerLogRequest(TKsConnection& Handler, int64_t SessionID, uint8_t LogID)
{
    KsWriteSingleKeyQuery(Handler, "ReadServerLog", SessionID, LogIDFields(), LogID);
}

bool TKsAdminStack::WriteReadServerLogResponse(TKsConnection& Handler, TKsStream& Log)
{
    // No SendOK comes first, unlike in WriteExportBackupResponse. The client goes straight to the
    // transfer and would take a status line for its beginning.
    return TKsStackBase::SendStream(Handler, Log, true, 0);
}

bool TKsAdminStack::ReadReadServerLogResponse(TKsConnection& Handler, TKsStream& Log, int64_t MaxSize)
{
    // MaxSize bounds what is accepted into Log. Its default is the limit for transfers to memory,
    // whereas the export reader defaults to the one for files.
    return KsReceiveSizedTransfer(Handler, Log, MaxSize);
}

uint8_t TKsAdminStack::ReadClearServerLogRequest(TKsConnection& Handler)
{
    // Shares LogIDFields with ReadServerLog, so the same number names the same log in both
    // commands and is narrowed to a byte in the same way.
    return KsReadSingleKeyRequest(Handler, LogIDFields());
}

void TKsAdminStack::WriteClearServerLogRequest(TKsConnection& Handler, int64_t SessionID, uint8_t LogID)
{
    KsWriteSingleKeyQuery(Handler, "ClearServerLog", SessionID, LogIDFields(), LogID);
}

void TKsAdminStack::ReadRegisterObserverRequest(TKsConnection& Handler, TKsObserverRequest& Request)
{
    // Reads and decodes in one step, which is enough here because nothing needs the raw message
    // afterwards.
    KsReadRecordRequest(Handler, ObserverRequestFields(), Request);
}

void TKsAdminStack::WriteRegisterObserverRequest(TKsConnection& Handler, int64_t SessionID,
                                                 const TKsObserverRequest& Request)
{
    KsWriteRecordQuery(Handler, "RegisterObserver", SessionID, ObserverRequestFields(), Request);
}

void TKsAdminStack::ReadTestServerObjectRequest(TKsConnection& Handler, TKsServerObjectTest& Request)
{
    KsReadRecordRequest(Handler, ServerObjectTestFields(), Request);
}

void TKsAdminStack::WriteTestServerObjectRequest(TKsConnection& Handler, int64_t SessionID,
                                                 const TKsServerObjectTest& Request)
{
    KsWriteRecordQuery(Handler, "TestServerObject", SessionID, ServerObjectTestFields(), Request);
}

int32_t TKsAdminStack::ReadExecActionRequest(TKsConnection& Handler)
{
    // The code is returned without being interpreted; deciding which actions exist is left to the
    // caller.
    return KsReadSingleKeyRequest(Handler, ActionCodeFields());
}

void TKsAdminStack::WriteExecActionRequest(TKsConnection& Handler, int64_t SessionID, int32_t ActionCode)
{
    KsWriteSingleKeyQuery(Handler, "ExecAction", SessionID, ActionCodeFields(), ActionCode);
}

// ---- Catalog database backup and restore --------------------------------------------------

void TKsGatewayStack::ReadBackupDatabaseRequest(TKsConnection& Handler, TKsDatabaseBackupRequest& Request,
                                                TKsLongText* LongText)
{
    // Read and decoded in separate steps so that the uncut file name can still be looked up in the
    // message after the record is filled.
    const TKsMessage message = ReadRequestMessage(Handler);
    Request = {};
    DecodeRecord(DatabaseBackupRequestFields(), message, -1, Request);
    // A file name of 600 characters leaves its first 511 in Request.Filename. A caller that passes
    // no LongText gets that shortened name with no sign of the cut.
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(DatabaseBackupRequestFields(), message, {"Filename"});
    }
}

void TKsGatewayStack::WriteBackupDatabaseRequest(TKsConnection& Handler, int64_t SessionID,
                                                 const TKsDatabaseBackupRequest& Request)
{
    KsWriteRecordQuery(Handler, "BackupDatabase", SessionID, DatabaseBackupRequestFields(), Request);
}

void TKsGatewayStack::ReadRestoreDatabaseRequest(TKsConnection& Handler, TKsDatabaseRestoreRequest& Request,
                                                 TKsLongText* LongText)
{
    // Follows the same steps as ReadBackupDatabaseRequest. The check matters here too, since a
    // shortened name could point the restore at a different file.
    const TKsMessage message = ReadRequestMessage(Handler);
    Request = {};
    DecodeRecord(DatabaseRestoreRequestFields(), message, -1, Request);
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(DatabaseRestoreRequestFields(), message, {"Filename"});
    }
}

void TKsGatewayStack::WriteRestoreDatabaseRequest(TKsConnection& Handler, int64_t SessionID,
                                                  const TKsDatabaseRestoreRequest& Request)
{
    KsWriteRecordQuery(Handler, "RestoreDatabase", SessionID, DatabaseRestoreRequestFields(), Request);
}

// ---- Backup export and import -------------------------------------------------------------

void TKsAdminStack::ReadExportBackupRequest(TKsConnection& Handler, TKsExportBackupRequest& Request)
{
    KsReadRecordRequest(Handler, ExportBackupRequestFields(), Request);
}

void TKsAdminStack::WriteExportBackupRequest(TKsConnection& Handler, int64_t SessionID,
                                             const TKsExportBackupRequest& Request)
{
    KsWriteRecordQuery(Handler, "ExportBackup", SessionID, ExportBackupRequestFields(), Request);
}

bool TKsAdminStack::WriteExportBackupResponse(TKsConnection& Handler, TKsStream& Export)
{
    // The acknowledgement has to precede the stream, because ReadExportBackupResponse waits for it
    // before it starts the transfer. Once it is sent, a failure of the stream can no longer be
    // reported through this status; the server learns of it from the false returned below.
    TKsStackBase::SendOK(Handler);
    return TKsStackBase::SendStream(Handler, Export, true, 0);
}

bool TKsAdminStack::ReadExportBackupResponse(TKsConnection& Handler, TKsStream& Export, int64_t MaxSize)
{
    // Code 100 is the only one accepted. An error reply raises here, before anything is written to
    // Export.
    TKsStackBase::ReadNotificationExpecting(Handler, {100});
    return KsReceiveSizedTransfer(Handler, Export, MaxSize);
}

void TKsAdminStack::ReadImportBackupRequest(TKsConnection& Handler, TKsImportBackupRequest& Request)
{
    // Takes only the settings of the import; the export text is not part of this message and is
    // exchanged separately, after it.
    KsReadRecordRequest(Handler, ImportBackupRequestFields(), Request);
}

void TKsAdminStack::WriteImportBackupRequest(TKsConnection& Handler, int64_t SessionID,
                                             const TKsImportBackupRequest& Request)
{
    KsWriteRecordQuery(Handler, "ImportBackup", SessionID, ImportBackupRequestFields(), Request);
}

void TKsAdminStack::WriteImportBackupResponse(TKsConnection& Handler, int64_t NewBackupID)
{
    // To be sent only after the export text has been exchanged, as the client reads the new
    // identifier last.
    KsWriteSingleKeyResponse(Handler, NewBackupIDFields(), NewBackupID);
}

int64_t TKsAdminStack::ReadImportBackupResponse(TKsConnection& Handler)
{
    // Call this after the text has been handed over; called earlier, it would wait for a reply
    // that the server sends only at the end.
    return KsReadSingleKeyResponse(Handler, NewBackupIDFields());
}
