#pragma once
// Records of catalog browsing: the files of a root, the versions of a file, search hits and
// the stored versions whose file is missing from the storage.
//
// Flat packed records: their field order, widths and sizes are an interface (the gateway
// library copies them into memory of its callers), hence the asserts below. A character
// array of N bytes holds at most N - 1 characters and a terminating NUL.

#include <cstddef>
#include <cstdint>
#include <vector>

#pragma pack(push, 1)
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
#pragma pack(pop)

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

using TKsBackupFileStructs = std::vector<TKsBackupFileStruct>;
using TKsBackupVersionItemStructs = std::vector<TKsBackupVersionItemStruct>;
using TKsSearchResults = std::vector<TKsSearchResult>;
using TKsUnavailableStoredVersionStructs = std::vector<TKsUnavailableStoredVersionStruct>;

// How many records one packet of a root's file listing holds at most, and how many catalog
// rows one round of the storage check examines.
inline constexpr int32_t kKsRootFileListPacketSize = 100;
inline constexpr int32_t kKsStorageCheckRoundSize = 1000;
