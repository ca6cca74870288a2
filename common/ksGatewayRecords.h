#pragma once
// The flat records of the gateway library's boundary: every catalog and administration object
// as a fixed, byte-packed, little-endian record, as the exports return and take them and as the
// record codecs of both sides fill and read them. This header needs nothing but the
// fixed-width types, so a program that sees only the public header reaches every record.
//
// A character array of N bytes holds at most N - 1 characters and a terminating NUL; a
// Boolean is one byte; identifiers are signed 64-bit, -1 for none; dates are seconds since
// 1970-01-01 00:00 of the local clock.

#include <stddef.h>
#include <stdint.h>

// The calling convention of the gateway's callbacks and exports: the platform's C convention.
// linkgate.h defines it first for its exports; a unit that sees only this header gets it here.
#ifndef KSB_CALL
#define KSB_CALL
#endif

#pragma pack(push, 1)

// ---- Memory callbacks ----------------------------------------------------------------

// The caller's memory callbacks, through which lists come back: the library calls only
// SharedMallocAlloc, once per successful list request, with count times element size; the
// caller frees the block with its own SharedMallocFree.
typedef void*(KSB_CALL* TKsSharedMallocAlloc)(int32_t Size);
typedef void*(KSB_CALL* TKsSharedMallocRealloc)(void* P, int32_t NewSize);
typedef void(KSB_CALL* TKsSharedMallocFree)(void* P);

struct TKsSharedMallocFunctions {
    TKsSharedMallocAlloc SharedMallocAlloc;
    TKsSharedMallocRealloc SharedMallocRealloc;
    TKsSharedMallocFree SharedMallocFree;
};
static_assert(sizeof(TKsSharedMallocFunctions) == 3 * sizeof(void*));
static_assert(offsetof(TKsSharedMallocFunctions, SharedMallocAlloc) == 0);
static_assert(offsetof(TKsSharedMallocFunctions, SharedMallocRealloc) == sizeof(void*));
static_assert(offsetof(TKsSharedMallocFunctions, SharedMallocFree) == 2 * sizeof(void*));

// ---- BackupRecords -----------------------------------------------------------------

// One backup (the catalog's backup row).
struct TKsBackupStruct {
    int64_t ID;
    int64_t AccountID; // storage account holding the backup
    char Name[64];
    char CategoryName[32];
    char CreatorUserName[32];
    uint8_t Platform; // platform of the client that last ran a backup
    bool Cleared;     // the backup holds no file
    bool Multiple;    // several versions of a file are kept
    uint32_t TTLMinutes;
    uint32_t TTLTimes;
    bool BackupSucceeded;
    bool Mirror;
    uint8_t CompareCriteria;
    uint32_t Options;
    uint32_t ReportOptions;
    uint32_t StorageOptions;
    bool ReadOnly;
    uint32_t Delay;
    uint8_t ProviderStorageOptions;
};
static_assert(sizeof(TKsBackupStruct) == 176);
static_assert(offsetof(TKsBackupStruct, AccountID) == 8);
static_assert(offsetof(TKsBackupStruct, Name) == 16);
static_assert(offsetof(TKsBackupStruct, CategoryName) == 80);
static_assert(offsetof(TKsBackupStruct, CreatorUserName) == 112);
static_assert(offsetof(TKsBackupStruct, Platform) == 144);
static_assert(offsetof(TKsBackupStruct, Cleared) == 145);
static_assert(offsetof(TKsBackupStruct, Multiple) == 146);
static_assert(offsetof(TKsBackupStruct, TTLMinutes) == 147);
static_assert(offsetof(TKsBackupStruct, TTLTimes) == 151);
static_assert(offsetof(TKsBackupStruct, BackupSucceeded) == 155);
static_assert(offsetof(TKsBackupStruct, Mirror) == 156);
static_assert(offsetof(TKsBackupStruct, CompareCriteria) == 157);
static_assert(offsetof(TKsBackupStruct, Options) == 158);
static_assert(offsetof(TKsBackupStruct, ReportOptions) == 162);
static_assert(offsetof(TKsBackupStruct, StorageOptions) == 166);
static_assert(offsetof(TKsBackupStruct, ReadOnly) == 170);
static_assert(offsetof(TKsBackupStruct, Delay) == 171);
static_assert(offsetof(TKsBackupStruct, ProviderStorageOptions) == 175);

// Bits of TKsBackupStruct.StorageOptions; the server and the kernel both read them.
inline constexpr uint32_t kStorageOptionKeepsContentExport = 0x1;    // the backup keeps a content export
inline constexpr uint32_t kStorageOptionContentExportPending = 0x40; // an export is due at the next commit
inline constexpr uint32_t kStorageOptionUseShadowCopies = 0x80;      // back up from volume snapshots
inline constexpr uint32_t kStorageOptionNeverRun = 0x400;            // no transaction ran on the backup yet

// Bits of TKsBackupStruct.Options; only the kernel reads them. Several are set to switch a
// default behaviour off.
inline constexpr uint32_t kBackupOptionIgnoreMetadata = 0x1;    // file properties are not compared
inline constexpr uint32_t kBackupOptionFollowJunctions = 0x2;   // follow symbolic links
inline constexpr uint32_t kBackupOptionIncludeEmptyFiles = 0x4; // back up files of size 0
inline constexpr uint32_t kBackupOptionStopAtFailedRoot = 0x10; // a failed root ends the run
inline constexpr uint32_t kBackupOptionIncludeSystemFiles = 0x20;
inline constexpr uint32_t kBackupOptionDistrustServerHash = 0x40; // the server's hash is not trusted
inline constexpr uint32_t kBackupOptionKeepArchiveBits = 0x400;   // archive bits are not reset

// Bits of TKsBackupStruct.CompareCriteria. No bit set means the modification date and the
// archive bit; any bit set adds the size to the bits set.
inline constexpr uint8_t kCompareCriteriaModification = 0x1;
inline constexpr uint8_t kCompareCriteriaArchiveBit = 0x2;
inline constexpr uint8_t kCompareCriteriaContentMd5 = 0x4;

// Content statistics of a set of file versions.
struct TKsContentCounters {
    int64_t FileCount;    // distinct files
    int64_t VersionCount; // versions
    int64_t StoredSize;   // sum of stored sizes
    int64_t TotalSize;    // sum of file sizes
};
static_assert(sizeof(TKsContentCounters) == 32);
static_assert(offsetof(TKsContentCounters, VersionCount) == 8);
static_assert(offsetof(TKsContentCounters, StoredSize) == 16);
static_assert(offsetof(TKsContentCounters, TotalSize) == 24);

// The counters of the complete versions, then of the partial ones.
struct TKsRootStatStruct {
    TKsContentCounters Complete;
    TKsContentCounters Partial;
};
static_assert(sizeof(TKsRootStatStruct) == 64);
static_assert(offsetof(TKsRootStatStruct, Partial) == 32);

// One backup as one user sees it.
struct TKsBackupExStruct {
    bool CanBackup;
    bool CanClear;
    bool CanRestore;
    int64_t BackupDate; // the user's last run, seconds since 1970
    TKsContentCounters Complete;
    TKsContentCounters Partial;
    bool HasCompressedFiles;
    bool HasEncryptedFiles;
    bool InUse; // a transaction holds the backup
};
static_assert(sizeof(TKsBackupExStruct) == 78);
static_assert(offsetof(TKsBackupExStruct, CanClear) == 1);
static_assert(offsetof(TKsBackupExStruct, CanRestore) == 2);
static_assert(offsetof(TKsBackupExStruct, BackupDate) == 3);
static_assert(offsetof(TKsBackupExStruct, Complete) == 11);
static_assert(offsetof(TKsBackupExStruct, Partial) == 43);
static_assert(offsetof(TKsBackupExStruct, HasCompressedFiles) == 75);
static_assert(offsetof(TKsBackupExStruct, HasEncryptedFiles) == 76);
static_assert(offsetof(TKsBackupExStruct, InUse) == 77);

struct TKsRootOfBackupStruct {
    int64_t ID;
    int64_t BackupID;
    char LocalPath[512];
    bool Recursive;
    uint8_t Class;
};
static_assert(sizeof(TKsRootOfBackupStruct) == 530);
static_assert(offsetof(TKsRootOfBackupStruct, BackupID) == 8);
static_assert(offsetof(TKsRootOfBackupStruct, LocalPath) == 16);
static_assert(offsetof(TKsRootOfBackupStruct, Recursive) == 528);
static_assert(offsetof(TKsRootOfBackupStruct, Class) == 529);

// One run of a backup.
struct TKsBackupVersionStruct {
    int64_t ID;
    uint32_t ClientStartDate; // seconds since 1970
    uint32_t ClientEndDate;   // seconds since 1970
    int64_t CountAddedFiles;
    int64_t CountAddedAmount;
    int64_t CountRemovedFiles;
    int64_t CountRemovedAmount;
};
static_assert(sizeof(TKsBackupVersionStruct) == 48);
static_assert(offsetof(TKsBackupVersionStruct, ClientStartDate) == 8);
static_assert(offsetof(TKsBackupVersionStruct, ClientEndDate) == 12);
static_assert(offsetof(TKsBackupVersionStruct, CountAddedFiles) == 16);
static_assert(offsetof(TKsBackupVersionStruct, CountAddedAmount) == 24);
static_assert(offsetof(TKsBackupVersionStruct, CountRemovedFiles) == 32);
static_assert(offsetof(TKsBackupVersionStruct, CountRemovedAmount) == 40);

// ---- BrowseRecords -----------------------------------------------------------------

// One file of a root, as a listing of the root shows it.
struct TKsBackupFileStruct {
    int64_t FileID;
    int64_t RootID;
    char FilePath[512];
    bool FVP; // the listed version is partial
    bool EAD; // the listed version is live
};

// One version of a file. Dates are local-clock seconds since 1970.
struct TKsBackupVersionItemStruct {
    int64_t VersionID;
    int64_t FileID;
    bool IsOverrided; // ended by a newer version
    bool IsEncrypted;
    bool IsCompressed;
    int64_t CreationDate; // when the version was stored
    int64_t OverrideDate; // when it was ended
    bool PartialVersion;
    int64_t FileSize;   // the file's data
    int64_t StoredSize; // its stored form
    uint8_t StorageOptions;
};

// One hit of a search: a backup (OKind 8, PID -1), a root (2) or a file (1).
struct TKsSearchResult {
    int64_t OID; // the object
    int64_t PID; // its parent
    int64_t BID; // its backup
    uint32_t OKind;
    char OName[512]; // the matched text
};

// One stored version whose stored file is missing. StorageID serves the server's own check
// and never travels.
struct TKsUnavailableStoredVersionStruct {
    int64_t VID;
    int64_t StorageID;
    int64_t FID;
    int64_t RID;
    char RootPath[261];
    char RelativeFilePath[261];
};

static_assert(sizeof(TKsBackupFileStruct) == 530);
static_assert(offsetof(TKsBackupFileStruct, FileID) == 0);
static_assert(offsetof(TKsBackupFileStruct, RootID) == 8);
static_assert(offsetof(TKsBackupFileStruct, FilePath) == 16);
static_assert(offsetof(TKsBackupFileStruct, FVP) == 528);
static_assert(offsetof(TKsBackupFileStruct, EAD) == 529);

static_assert(sizeof(TKsBackupVersionItemStruct) == 53);
static_assert(offsetof(TKsBackupVersionItemStruct, VersionID) == 0);
static_assert(offsetof(TKsBackupVersionItemStruct, FileID) == 8);
static_assert(offsetof(TKsBackupVersionItemStruct, IsOverrided) == 16);
static_assert(offsetof(TKsBackupVersionItemStruct, IsEncrypted) == 17);
static_assert(offsetof(TKsBackupVersionItemStruct, IsCompressed) == 18);
static_assert(offsetof(TKsBackupVersionItemStruct, CreationDate) == 19);
static_assert(offsetof(TKsBackupVersionItemStruct, OverrideDate) == 27);
static_assert(offsetof(TKsBackupVersionItemStruct, PartialVersion) == 35);
static_assert(offsetof(TKsBackupVersionItemStruct, FileSize) == 36);
static_assert(offsetof(TKsBackupVersionItemStruct, StoredSize) == 44);
static_assert(offsetof(TKsBackupVersionItemStruct, StorageOptions) == 52);

static_assert(sizeof(TKsSearchResult) == 540);
static_assert(offsetof(TKsSearchResult, OID) == 0);
static_assert(offsetof(TKsSearchResult, PID) == 8);
static_assert(offsetof(TKsSearchResult, BID) == 16);
static_assert(offsetof(TKsSearchResult, OKind) == 24);
static_assert(offsetof(TKsSearchResult, OName) == 28);

static_assert(sizeof(TKsUnavailableStoredVersionStruct) == 554);
static_assert(offsetof(TKsUnavailableStoredVersionStruct, VID) == 0);
static_assert(offsetof(TKsUnavailableStoredVersionStruct, StorageID) == 8);
static_assert(offsetof(TKsUnavailableStoredVersionStruct, FID) == 16);
static_assert(offsetof(TKsUnavailableStoredVersionStruct, RID) == 24);
static_assert(offsetof(TKsUnavailableStoredVersionStruct, RootPath) == 32);
static_assert(offsetof(TKsUnavailableStoredVersionStruct, RelativeFilePath) == 293);

// ---- EventRecords ------------------------------------------------------------------

// One event waiting for a user.
struct TKsPendingEventStruct {
    int64_t EventID;
    int64_t UserID;
    int64_t BackupID;
    uint8_t Operation;
    uint8_t Options;
};

// One finished operation. Dates are local-clock seconds since 1970.
struct TKsActionsHistoryStruct {
    int64_t ActionID;
    int64_t BackupID;
    char BackupName[64];
    int64_t UserID;      // who ran it
    uint8_t ActionClass; // its transaction kind
    int64_t StartDate;
    int64_t EndDate; // when it was validated
    int32_t Options;
    int32_t TransactionEnd; // how it ended
    int64_t Deleted;        // items deleted
    int64_t Updated;        // items updated
    int64_t Erroneous;      // items in error
};

static_assert(sizeof(TKsPendingEventStruct) == 26);
static_assert(offsetof(TKsPendingEventStruct, EventID) == 0);
static_assert(offsetof(TKsPendingEventStruct, UserID) == 8);
static_assert(offsetof(TKsPendingEventStruct, BackupID) == 16);
static_assert(offsetof(TKsPendingEventStruct, Operation) == 24);
static_assert(offsetof(TKsPendingEventStruct, Options) == 25);

static_assert(sizeof(TKsActionsHistoryStruct) == 137);
static_assert(offsetof(TKsActionsHistoryStruct, ActionID) == 0);
static_assert(offsetof(TKsActionsHistoryStruct, BackupID) == 8);
static_assert(offsetof(TKsActionsHistoryStruct, BackupName) == 16);
static_assert(offsetof(TKsActionsHistoryStruct, UserID) == 80);
static_assert(offsetof(TKsActionsHistoryStruct, ActionClass) == 88);
static_assert(offsetof(TKsActionsHistoryStruct, StartDate) == 89);
static_assert(offsetof(TKsActionsHistoryStruct, EndDate) == 97);
static_assert(offsetof(TKsActionsHistoryStruct, Options) == 105);
static_assert(offsetof(TKsActionsHistoryStruct, TransactionEnd) == 109);
static_assert(offsetof(TKsActionsHistoryStruct, Deleted) == 113);
static_assert(offsetof(TKsActionsHistoryStruct, Updated) == 121);
static_assert(offsetof(TKsActionsHistoryStruct, Erroneous) == 129);

// ---- UserRecords -------------------------------------------------------------------

struct TKsUserStruct {
    int64_t UserID;
    char UserName[32]; // login name
    char UserFullName[128];
    char PasswordHash[128];
    char LastIP[32];    // address of the user's last connection
    int32_t ServerPort; // port on which the user's client listens
    int32_t Rights;
    int64_t GroupID;
    char GroupDomain[32];   // the group's name
    int64_t VQSoft;         // version-count soft limit
    int64_t VQHard;         // version-count hard limit
    int64_t SQSoft;         // stored-size soft limit
    int64_t SQHard;         // stored-size hard limit
    int64_t GraceStartDate; // seconds since 1970 when a soft limit was first passed
    int64_t GraceTime;
    bool Connected; // the user has an open session
};
static_assert(sizeof(TKsUserStruct) == 425);
static_assert(offsetof(TKsUserStruct, UserName) == 8);
static_assert(offsetof(TKsUserStruct, UserFullName) == 40);
static_assert(offsetof(TKsUserStruct, PasswordHash) == 168);
static_assert(offsetof(TKsUserStruct, LastIP) == 296);
static_assert(offsetof(TKsUserStruct, ServerPort) == 328);
static_assert(offsetof(TKsUserStruct, Rights) == 332);
static_assert(offsetof(TKsUserStruct, GroupID) == 336);
static_assert(offsetof(TKsUserStruct, GroupDomain) == 344);
static_assert(offsetof(TKsUserStruct, VQSoft) == 376);
static_assert(offsetof(TKsUserStruct, VQHard) == 384);
static_assert(offsetof(TKsUserStruct, SQSoft) == 392);
static_assert(offsetof(TKsUserStruct, SQHard) == 400);
static_assert(offsetof(TKsUserStruct, GraceStartDate) == 408);
static_assert(offsetof(TKsUserStruct, GraceTime) == 416);
static_assert(offsetof(TKsUserStruct, Connected) == 424);

// Bits of TKsUserStruct.Rights, as the catalog and the wire carry them (the server keeps them
// as a set numbered otherwise, see TKsUser).
inline constexpr int32_t kUserRightEnabled = 0x001;
inline constexpr int32_t kUserRightTransactions = 0x002; // may open transactions
inline constexpr int32_t kUserRightCreateBackups = 0x004;
inline constexpr int32_t kUserRightModifyBackups = 0x008; // may modify its backups
inline constexpr int32_t kUserRightDeleteBackups = 0x010; // may delete its backups
inline constexpr int32_t kUserRightAdministrator = 0x020;
inline constexpr int32_t kUserRightCarried = 0x040; // kept unchanged, meaning nothing here
inline constexpr int32_t kUserRightNoBackup = 0x080;
inline constexpr int32_t kUserRightNoReinitialise = 0x100;
inline constexpr int32_t kUserRightNoRestore = 0x200;

struct TKsGroupStruct {
    int64_t GroupID;
    char Description[128];
    char GroupDomain[32]; // the group's name
    int64_t DefaultStorageAccount;
    int32_t DefaultUserMask;
};
static_assert(sizeof(TKsGroupStruct) == 180);
static_assert(offsetof(TKsGroupStruct, Description) == 8);
static_assert(offsetof(TKsGroupStruct, GroupDomain) == 136);
static_assert(offsetof(TKsGroupStruct, DefaultStorageAccount) == 168);
static_assert(offsetof(TKsGroupStruct, DefaultUserMask) == 176);

// A user's rights on a backup.
struct TKsUserBackupAssociationStruct {
    int64_t ID;
    int64_t UserID;
    int64_t BackupID;
    bool CanBackup;
    bool CanClear;
    bool CanRestore;
};
static_assert(sizeof(TKsUserBackupAssociationStruct) == 27);
static_assert(offsetof(TKsUserBackupAssociationStruct, UserID) == 8);
static_assert(offsetof(TKsUserBackupAssociationStruct, BackupID) == 16);
static_assert(offsetof(TKsUserBackupAssociationStruct, CanBackup) == 24);
static_assert(offsetof(TKsUserBackupAssociationStruct, CanClear) == 25);
static_assert(offsetof(TKsUserBackupAssociationStruct, CanRestore) == 26);

// A user's quotas and usage.
struct TKsUserQuotasStruct {
    int64_t VersionCountSoftLimit;
    int64_t VersionCountHardLimit;
    int64_t SizeSoftLimit;
    int64_t SizeHardLimit;
    int64_t GraceTime;
    int64_t GraceStartDate;
    bool QuotasExceeded;
    int64_t CountVersions;
    int64_t CountSize;
};
static_assert(sizeof(TKsUserQuotasStruct) == 65);
static_assert(offsetof(TKsUserQuotasStruct, VersionCountHardLimit) == 8);
static_assert(offsetof(TKsUserQuotasStruct, SizeSoftLimit) == 16);
static_assert(offsetof(TKsUserQuotasStruct, SizeHardLimit) == 24);
static_assert(offsetof(TKsUserQuotasStruct, GraceTime) == 32);
static_assert(offsetof(TKsUserQuotasStruct, GraceStartDate) == 40);
static_assert(offsetof(TKsUserQuotasStruct, QuotasExceeded) == 48);
static_assert(offsetof(TKsUserQuotasStruct, CountVersions) == 49);
static_assert(offsetof(TKsUserQuotasStruct, CountSize) == 57);

// A window in which a user's passive backups may run.
struct TKsTimeRangeStruct {
    int64_t ID;
    int64_t UserID;
    int32_t Day;       // day code
    int64_t StartHour; // seconds since 1970 of a date-time whose time of day starts the window
    int64_t EndHour;   // likewise, the end
};
static_assert(sizeof(TKsTimeRangeStruct) == 36);
static_assert(offsetof(TKsTimeRangeStruct, UserID) == 8);
static_assert(offsetof(TKsTimeRangeStruct, Day) == 16);
static_assert(offsetof(TKsTimeRangeStruct, StartHour) == 20);
static_assert(offsetof(TKsTimeRangeStruct, EndHour) == 28);

// ---- ValidatorRecords --------------------------------------------------------------

// One validator: a filter of the client's settings.
struct TKsValidatorStruct {
    int64_t ID;
    uint8_t Class; // validator class of the client's filter settings
    char AlgoName[32];
    bool IsWeak;
    uint8_t Behaviour;
    int64_t BackupID; // or 0
    int64_t RootID;   // or 0
};
static_assert(sizeof(TKsValidatorStruct) == 59);
static_assert(offsetof(TKsValidatorStruct, Class) == 8);
static_assert(offsetof(TKsValidatorStruct, AlgoName) == 9);
static_assert(offsetof(TKsValidatorStruct, IsWeak) == 41);
static_assert(offsetof(TKsValidatorStruct, Behaviour) == 42);
static_assert(offsetof(TKsValidatorStruct, BackupID) == 43);
static_assert(offsetof(TKsValidatorStruct, RootID) == 51);

// One filter string of a validator.
struct TKsValidatorFilterStruct {
    int64_t ID;
    int64_t ValidatorID;
    char FilterString[64];
    uint8_t Criteria;
};
static_assert(sizeof(TKsValidatorFilterStruct) == 81);
static_assert(offsetof(TKsValidatorFilterStruct, ValidatorID) == 8);
static_assert(offsetof(TKsValidatorFilterStruct, FilterString) == 16);
static_assert(offsetof(TKsValidatorFilterStruct, Criteria) == 80);

// One program the client runs around a backup.
struct TKsBackupProgramStruct {
    int64_t ID;
    int64_t BackupID;
    char PathName[512];
    char Parameters[512];
    uint32_t Options;
    uint32_t Class;
    uint32_t ReturnCode; // expected return code
    uint8_t OrderID;     // position among the programs of the backup
};
static_assert(sizeof(TKsBackupProgramStruct) == 1053);
static_assert(offsetof(TKsBackupProgramStruct, BackupID) == 8);
static_assert(offsetof(TKsBackupProgramStruct, PathName) == 16);
static_assert(offsetof(TKsBackupProgramStruct, Parameters) == 528);
static_assert(offsetof(TKsBackupProgramStruct, Options) == 1040);
static_assert(offsetof(TKsBackupProgramStruct, Class) == 1044);
static_assert(offsetof(TKsBackupProgramStruct, ReturnCode) == 1048);
static_assert(offsetof(TKsBackupProgramStruct, OrderID) == 1052);

// Bits of TKsBackupProgramStruct.Options: the operations the program runs for, then, from
// bit kProgramRecordOptionsShift on, the program's own option bits.
inline constexpr uint32_t kProgramRecordForBackups = 0x1;
inline constexpr uint32_t kProgramRecordForRestores = 0x2;
inline constexpr uint32_t kProgramRecordForClears = 0x4;
inline constexpr int kProgramRecordOptionsShift = 3;

// ---- AdminRecords ------------------------------------------------------------------

// One storage account.
struct TKsStorageAccountStruct {
    int64_t AccountID;
    char Name[33];
    char Path[512];            // storage access string of the account's root
    char DisplayLocation[128]; // the folder that Path resolves to, as shown to people (a long one
                               // as its start and end around "...")
    int64_t StorageSize;       // as the administrator gave it
    int64_t FreeSpace;         // free bytes of the drive that holds the account's folder
    int64_t TotalSize;         // total bytes of that drive
};

struct TKsAccountStatsStruct {
    int64_t CountFiles;
    int64_t CountVersions;
    int64_t TotalSize;
    int64_t StoredSize;
};

// The server's load and the memory figures of its machine.
struct TKsServerStatsStruct {
    uint32_t ConnectedUsers;
    uint32_t OpenedSessions;
    int64_t MemoryLoad;
    int64_t TotalPhys;
    int64_t AvailPhys;
    int64_t TotalVirtual;
    int64_t AvailVirtual;
};

// A TestServerObject request.
struct TKsServerObjectTest {
    uint8_t ObjectKind;
    char MailSubject[64];
    char MailBody[128];
    char MailTarget[64];
};

struct TKsDatabaseBackupRequest {
    char Filename[512];
};

struct TKsDatabaseRestoreRequest {
    char Filename[512];
    bool DeleteOldBackup;
};

static_assert(sizeof(TKsStorageAccountStruct) == 705);
static_assert(offsetof(TKsStorageAccountStruct, AccountID) == 0);
static_assert(offsetof(TKsStorageAccountStruct, Name) == 8);
static_assert(offsetof(TKsStorageAccountStruct, Path) == 41);
static_assert(offsetof(TKsStorageAccountStruct, DisplayLocation) == 553);
static_assert(offsetof(TKsStorageAccountStruct, StorageSize) == 681);
static_assert(offsetof(TKsStorageAccountStruct, FreeSpace) == 689);
static_assert(offsetof(TKsStorageAccountStruct, TotalSize) == 697);

static_assert(sizeof(TKsAccountStatsStruct) == 32);
static_assert(offsetof(TKsAccountStatsStruct, CountFiles) == 0);
static_assert(offsetof(TKsAccountStatsStruct, CountVersions) == 8);
static_assert(offsetof(TKsAccountStatsStruct, TotalSize) == 16);
static_assert(offsetof(TKsAccountStatsStruct, StoredSize) == 24);

static_assert(sizeof(TKsServerStatsStruct) == 48);
static_assert(offsetof(TKsServerStatsStruct, ConnectedUsers) == 0);
static_assert(offsetof(TKsServerStatsStruct, OpenedSessions) == 4);
static_assert(offsetof(TKsServerStatsStruct, MemoryLoad) == 8);
static_assert(offsetof(TKsServerStatsStruct, TotalPhys) == 16);
static_assert(offsetof(TKsServerStatsStruct, AvailPhys) == 24);
static_assert(offsetof(TKsServerStatsStruct, TotalVirtual) == 32);
static_assert(offsetof(TKsServerStatsStruct, AvailVirtual) == 40);

static_assert(sizeof(TKsServerObjectTest) == 257);
static_assert(offsetof(TKsServerObjectTest, ObjectKind) == 0);
static_assert(offsetof(TKsServerObjectTest, MailSubject) == 1);
static_assert(offsetof(TKsServerObjectTest, MailBody) == 65);
static_assert(offsetof(TKsServerObjectTest, MailTarget) == 193);

static_assert(sizeof(TKsDatabaseBackupRequest) == 512);
static_assert(sizeof(TKsDatabaseRestoreRequest) == 513);
static_assert(offsetof(TKsDatabaseRestoreRequest, DeleteOldBackup) == 512);

// ---- GatewayStack ------------------------------------------------------------------

struct TKsNetworkInfosStruct {
    char NetworkName[255];
    char Company[255];
    char AdminName[255];
    char AdminMail[255];
    int64_t ProtocolID;
};
static_assert(sizeof(TKsNetworkInfosStruct) == 1028);
static_assert(offsetof(TKsNetworkInfosStruct, Company) == 255);
static_assert(offsetof(TKsNetworkInfosStruct, AdminName) == 510);
static_assert(offsetof(TKsNetworkInfosStruct, AdminMail) == 765);
static_assert(offsetof(TKsNetworkInfosStruct, ProtocolID) == 1020);

#pragma pack(pop)
