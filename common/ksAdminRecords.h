#pragma once
// Records of the administration of the server itself: storage accounts and their
// statistics, the server's statistics, the test of a server object and the catalog database's
// backup and restore requests; with the codecs of the commands that act on the server and
// its storage accounts (server state and statistics, storage accounts, logs, observers,
// server-object tests, actions, the catalog's backup and restore, backup export and import).
//
// Flat packed records whose field order, widths and sizes are an interface (see the asserts).
// A character array of N bytes holds at most N - 1 characters and a terminating NUL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ksAdminStack.h"
#include "ksGatewayRecords.h"
#include "ksStreams.h"

using TKsStorageAccountStructs = std::vector<TKsStorageAccountStruct>;

// A RegisterObserver request: where the server sends its log lines and alerts.
struct TKsObserverRequest {
    std::string Host;
    uint32_t Port = 0;
};

// An ExportBackup request; Options: kMoveMetadata, kMoveContent.
struct TKsExportBackupRequest {
    int64_t BackupID = -1;
    uint32_t Options = 0;
};

// Bits of the Options of an ExportBackup or ImportBackup request.
inline constexpr uint32_t kMoveMetadata = 0x1;
inline constexpr uint32_t kMoveContent = 0x2;
inline constexpr uint32_t kMoveAccessStringAsIs = 0x8; // import: NewAccessStrKeys is the account path as it is

// An ImportBackup request; Options as for the export, and kMoveAccessStringAsIs.
struct TKsImportBackupRequest {
    int64_t ParentUserID = -1;
    bool AutoLink = false;
    std::string NewAccessStrKeys;
    bool ReadOnly = false;
    uint32_t Options = 0;
};

namespace TKsGatewayStack {

// BackupDatabase: Filename (511 characters kept); acknowledged. LongText, when given, receives
// the file name when it is longer than the record keeps (KsFirstLongText): cut, it would name
// another file.
const TKsRecordFields<TKsDatabaseBackupRequest>& DatabaseBackupRequestFields();
void ReadBackupDatabaseRequest(TKsConnection& Handler, TKsDatabaseBackupRequest& Request,
                               TKsLongText* LongText = nullptr);
void WriteBackupDatabaseRequest(TKsConnection& Handler, int64_t SessionID, const TKsDatabaseBackupRequest& Request);

// RestoreDatabase: Filename (511 characters kept), DeleteOldBackup; acknowledged. LongText as
// for BackupDatabase.
const TKsRecordFields<TKsDatabaseRestoreRequest>& DatabaseRestoreRequestFields();
void ReadRestoreDatabaseRequest(TKsConnection& Handler, TKsDatabaseRestoreRequest& Request,
                                TKsLongText* LongText = nullptr);
void WriteRestoreDatabaseRequest(TKsConnection& Handler, int64_t SessionID, const TKsDatabaseRestoreRequest& Request);

} // namespace TKsGatewayStack

namespace TKsAdminStack {

// The wire forms. Storage account: AccountID, Name (32 characters kept) and Path required,
// DisplayLocation optional (empty), the three sizes optional (0). Account statistics:
// StoredSize optional (0), the others required. Server statistics: all required.
const TKsRecordFields<TKsStorageAccountStruct>& StorageAccountFields();
const TKsRecordFields<TKsAccountStatsStruct>& AccountStatsFields();
const TKsRecordFields<TKsServerStatsStruct>& ServerStatsFields();
const TKsRecordFields<TKsServerObjectTest>& ServerObjectTestFields();
const TKsRecordFields<TKsObserverRequest>& ObserverRequestFields();
const TKsRecordFields<TKsExportBackupRequest>& ExportBackupRequestFields();
const TKsRecordFields<TKsImportBackupRequest>& ImportBackupRequestFields();

void EncodeStorageAccountStruct(const TKsStorageAccountStruct& Record, TKsMessage& Message, int32_t Index);
void DecodeStorageAccountStruct(const TKsMessage& Message, int32_t Index, TKsStorageAccountStruct& Record);
// Written without index.
void EncodeAccountStats(const TKsAccountStatsStruct& Record, TKsMessage& Message);
void DecodeAccountStats(const TKsMessage& Message, TKsAccountStatsStruct& Record);

// ChangeServerState: NewState (0 run, 1 or 2 maintenance, 3 or 4 stop); acknowledged.
int32_t ReadChangeServerStateRequest(TKsConnection& Handler);
void WriteChangeServerStateRequest(TKsConnection& Handler, int64_t SessionID, int32_t NewState);

// GetServerState: no properties; CurrentState, read by the client as a block (the reply's
// status line not checked).
void ReadGetServerStateRequest(TKsConnection& Handler);
void WriteGetServerStateRequest(TKsConnection& Handler, int64_t SessionID);
void WriteGetServerStateResponse(TKsConnection& Handler, int32_t CurrentState);
int32_t ReadGetServerStateResponse(TKsConnection& Handler);

// CancelDisabling: no properties; acknowledged.
void ReadCancelDisablingRequest(TKsConnection& Handler);
void WriteCancelDisablingRequest(TKsConnection& Handler, int64_t SessionID);

// GetServerStats: a bare query line (no property block); the statistics under the bare keys,
// read by the client as a block.
void ReadGetServerStatsRequest(TKsConnection& Handler);
void WriteGetServerStatsRequest(TKsConnection& Handler, int64_t SessionID);
void WriteGetServerStatsResponse(TKsConnection& Handler, const TKsServerStatsStruct& Stats);
void ReadGetServerStatsResponse(TKsConnection& Handler, TKsServerStatsStruct& Stats);

// GetAccountsList: no properties; a list of storage accounts.
void ReadGetAccountsListRequest(TKsConnection& Handler);
void WriteGetAccountsListRequest(TKsConnection& Handler, int64_t SessionID);
void WriteGetAccountsListResponse(TKsConnection& Handler, const TKsStorageAccountStructs& Accounts);
void ReadGetAccountsListResponse(TKsConnection& Handler, TKsStorageAccountStructs& Accounts);

// GetAccountInfos: AccountID; one storage account under the bare keys.
int64_t ReadGetAccountInfosRequest(TKsConnection& Handler);
void WriteGetAccountInfosRequest(TKsConnection& Handler, int64_t SessionID, int64_t AccountID);
void WriteGetAccountInfosResponse(TKsConnection& Handler, const TKsStorageAccountStruct& Account);
void ReadGetAccountInfosResponse(TKsConnection& Handler, TKsStorageAccountStruct& Account);

// UpdateStorageAccount: one storage account under the bare keys; the reply is AccountID.
// WholePath, when given, receives Path as it came, before the record kept its first 511
// characters: the server refuses what the record would cut. LongName, when given, receives the
// name when it is longer than the record keeps (KsFirstLongText), else an empty Key.
void ReadUpdateStorageAccountRequest(TKsConnection& Handler, TKsStorageAccountStruct& Account,
                                     std::string* WholePath = nullptr, TKsLongText* LongName = nullptr);
void WriteUpdateStorageAccountRequest(TKsConnection& Handler, int64_t SessionID,
                                      const TKsStorageAccountStruct& Account);
void WriteUpdateStorageAccountResponse(TKsConnection& Handler, int64_t AccountID);
int64_t ReadUpdateStorageAccountResponse(TKsConnection& Handler);

// DeleteAccount: AccountID; acknowledged.
int64_t ReadDeleteAccountRequest(TKsConnection& Handler);
void WriteDeleteAccountRequest(TKsConnection& Handler, int64_t SessionID, int64_t AccountID);

// GetAccountStats: AccountID; the statistics without index, read by the client as a block.
int64_t ReadGetAccountStatsRequest(TKsConnection& Handler);
void WriteGetAccountStatsRequest(TKsConnection& Handler, int64_t SessionID, int64_t AccountID);
void WriteGetAccountStatsResponse(TKsConnection& Handler, const TKsAccountStatsStruct& Stats);
void ReadGetAccountStatsResponse(TKsConnection& Handler, TKsAccountStatsStruct& Stats);

// ReadServerLog: LogID (low byte kept); the reply is the log as a sized binary transfer of
// the whole of Log, without a status line before it. False when the transfer failed.
uint8_t ReadReadServerLogRequest(TKsConnection& Handler);
void WriteReadServerLogRequest(TKsConnection& Handler, int64_t SessionID, uint8_t LogID);
bool WriteReadServerLogResponse(TKsConnection& Handler, TKsStream& Log);
// An Error reply raises EKsProtocolError.
bool ReadReadServerLogResponse(TKsConnection& Handler, TKsStream& Log, int64_t MaxSize = kKsMaxMemoryTransferSize);

// ClearServerLog: LogID (low byte kept); acknowledged.
uint8_t ReadClearServerLogRequest(TKsConnection& Handler);
void WriteClearServerLogRequest(TKsConnection& Handler, int64_t SessionID, uint8_t LogID);

// RegisterObserver: Host, Port; acknowledged.
void ReadRegisterObserverRequest(TKsConnection& Handler, TKsObserverRequest& Request);
void WriteRegisterObserverRequest(TKsConnection& Handler, int64_t SessionID, const TKsObserverRequest& Request);

// TestServerObject: ObjectKind, MailSubject (63 kept), MailBody (127), MailTarget (63), all
// required; acknowledged.
void ReadTestServerObjectRequest(TKsConnection& Handler, TKsServerObjectTest& Request);
void WriteTestServerObjectRequest(TKsConnection& Handler, int64_t SessionID, const TKsServerObjectTest& Request);

// ExecAction: ActionCode; acknowledged.
int32_t ReadExecActionRequest(TKsConnection& Handler);
void WriteExecActionRequest(TKsConnection& Handler, int64_t SessionID, int32_t ActionCode);

// ExportBackup: BackupID, Options; acknowledged, then the export text as a sized binary
// transfer of the whole of Export. False when the transfer failed.
void ReadExportBackupRequest(TKsConnection& Handler, TKsExportBackupRequest& Request);
void WriteExportBackupRequest(TKsConnection& Handler, int64_t SessionID, const TKsExportBackupRequest& Request);
bool WriteExportBackupResponse(TKsConnection& Handler, TKsStream& Export);
// The acknowledgement (an Error reply raises EKsProtocolError), then the text into Export.
bool ReadExportBackupResponse(TKsConnection& Handler, TKsStream& Export, int64_t MaxSize = kKsMaxFileTransferSize);

// ImportBackup: ParentUserID, AutoLink, Options, NewAccessStrKeys, ReadOnly (optional,
// false); after the exchange of the export text the reply is NewBackupID.
void ReadImportBackupRequest(TKsConnection& Handler, TKsImportBackupRequest& Request);
void WriteImportBackupRequest(TKsConnection& Handler, int64_t SessionID, const TKsImportBackupRequest& Request);
void WriteImportBackupResponse(TKsConnection& Handler, int64_t NewBackupID);
int64_t ReadImportBackupResponse(TKsConnection& Handler);

} // namespace TKsAdminStack
