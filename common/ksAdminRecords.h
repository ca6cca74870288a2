#pragma once
// Records of the administration of the server itself: storage accounts and their
// statistics, the server's statistics, the test of a server object and the catalog database's
// backup and restore requests.
//
// Flat packed records whose field order, widths and sizes are an interface (see the asserts).
// A character array of N bytes holds at most N - 1 characters and a terminating NUL.

#include <cstddef>
#include <cstdint>
#include <vector>

#pragma pack(push, 1)
// One storage account.
struct TKsStorageAccountStruct {
    int64_t AccountID;
    char Name[33];
    char Path[512];            // storage access string of the account's root
    char DisplayLocation[128]; // the folder that Path resolves to, as shown to people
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
#pragma pack(pop)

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

using TKsStorageAccountStructs = std::vector<TKsStorageAccountStruct>;
