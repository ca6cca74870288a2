#pragma once
// Where a backup lies on disk. An account path (a plain folder or a storage access string)
// resolves to a folder; each backup of it has a folder of its own, named after the writer
// identity of the installation and the backup's id:
//
//   (account)/B(writer)_(id)/backupinfos.bsys        who wrote the folder
//   (account)/B(writer)_(id)/system/backupfat.bsys   content export, written at commit
//   (account)/B(writer)_(id)/system/backupmd.bsys    metadata export, written at commit
//   (account)/B(writer)_(id)/system/clearing.bsys    a clear is on its way (see the broker)
//   (account)/B(writer)_(id)/storage/(sub)S(id).part stored file of a storage id
//   (account)/B(writer)_(id)/storage/(sub)T(id).part file validated in the open transaction
//   (account)/B(writer)_(id)/storage/~~T(n).part     upload in progress
//
// The storage checker walks the same tree, so these names are an outside interface. "/" is
// the path delimiter. The routines keep no state and may be called from any thread.

#include <cstdint>
#include <functional>
#include <string>

#include "ksAccessStrings.h" // ResolveAccountPath

inline constexpr char kStoragePathDelimiter = '/';

// ResolveAccountPath, then Path + "B<WriterUID>_<BackupId>" (no trailing delimiter); false
// and Dir empty when the account path does not resolve.
bool GetBackupDirectory(const std::string& AccessString, const std::string& WriterUID, std::string& Dir,
                        int64_t BackupId);

std::string GetStorageDir(const std::string& BackupDir);
std::string GetSystemDir(const std::string& BackupDir);
// The storage folder joined with RelativeName; the file's folder is created (with all
// missing parents) when it does not exist. Raises std::filesystem::filesystem_error when the
// folder cannot be created.
std::string GetStorageFilePath(const std::string& BackupDir, const std::string& RelativeName);

// "<Id div 100000>/<Id div 1000>/" for Id > 0, "0/0/" otherwise: a sub-folder holds at most
// 1000 storage ids, a first-level folder at most 100 sub-folders.
std::string GetStorageSubDir(int64_t Id);
std::string GetStoredRelativeName(int64_t Id);      // (sub)S<Id>.part
std::string GetTransactionRelativeName(int64_t Id); // (sub)T<Id>.part
std::string GetIncomingTempName(int64_t N);         // ~~T<N>.part, directly in the storage folder

// The storage id that a stored (S) or transaction (T) file of that name stands for; false for
// any other name.
bool ParseStorageFileName(const std::string& FileName, char& Kind, int64_t& Id);
// Calls Each with the storage id and the path of every stored (S) file found where its id
// puts it below StorageDir, in no particular order. Links are not followed, and what cannot
// be read is passed over.
void ForEachStoredFile(const std::string& StorageDir,
                       const std::function<void(int64_t Id, const std::string& Path)>& Each);
// The highest storage id that a stored or transaction file below StorageDir bears where its
// id puts it; 0 when none does. Reads the folders of the highest ids first, so it mostly
// reads one folder of each level, not the whole tree.
int64_t HighestStorageIdOnDisk(const std::string& StorageDir);

std::string GetBackupFatFilePath(const std::string& BackupDir);
std::string GetBackupMetadataFilePath(const std::string& BackupDir);
std::string GetBackupInfosFilePath(const std::string& BackupDir);
std::string GetClearMarkerFilePath(const std::string& BackupDir);

// Reads backupinfos.bsys of BackupDir. WriterUID and BackupName are cleared first; false
// when the folder or the file is missing or unreadable; otherwise the keys are read (empty
// when absent, LocalBackupID "0" when absent) and the result is whether LocalBackupID is a
// 64-bit integer.
bool ReadBackupInfos(const std::string& BackupDir, std::string& WriterUID, int64_t& LocalBackupID,
                     std::string& BackupName);
// Writes backupinfos.bsys (WriterUID, LocalBackupID, BackupName in that order); false when
// BackupDir does not exist or the file cannot be written, with why in Error.
bool WriteBackupInfos(const std::string& BackupDir, const std::string& WriterUID, int64_t LocalBackupID,
                      const std::string& BackupName, std::string& Error);
