/*
 * Turns an account, a backup folder or a storage id into the paths used on disk, and reads those
 * paths back by scanning. Ids map to a two-level folder tree, and the same mapping serves the
 * scans, which accept a file only where its id would have put it. A small ini file in the backup
 * folder records who wrote the backup, under which id and name. The functions share no state: each
 * works from its arguments and the disk, and only the stored-file path and the ini writer change
 * anything there.
 */
#include "ksStoragePaths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "ksAccessStrings.h"
#include "ksIniFiles.h"
#include "ksServerPaths.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupInfosSection = "BackupInfos";

bool IsExistingDirectory(const std::string& Path)
{
    // The error code overload keeps an unreadable or missing path from raising; it simply counts
    // as no directory.
    std::error_code error;
    return fs::is_directory(Path, error);
}

// A value on one line: a line break inside would start a key of its own.
std::string OneLine(std::string Value)
{
    for (char& c : Value) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return Value;
}

} // namespace

bool GetBackupDirectory(const std::string& AccessString, const std::string& WriterUID, std::string& Dir,
                        int64_t BackupId)
{
    // Cleared first, so a caller that gets false never sees a folder left from an earlier call.
    Dir.clear();
    std::string path;
    if (!ResolveAccountPath(AccessString, path)) {
        return false;
    }
    // The name is joined without a delimiter, so the account path must already end in one. Writer
    // "U" with backup 7 gives the folder "BU_7", which keeps backups of different writers apart
    // under one account.
    Dir = path + Format("B%s_%d", WriterUID, BackupId);
    return true;
}

std::string GetStorageDir(const std::string& BackupDir)
{
    return IncludeTrailingPathDelimiter(BackupDir) + "storage";
}

std::string GetSystemDir(const std::string& BackupDir)
{
    return IncludeTrailingPathDelimiter(BackupDir) + "system";
}

// Asking for a path also creates its missing folders, even if the caller only means to read. This
// create_directories overload raises on failure, so callers must expect an exception.
std::string GetStorageFilePath(const std::string& BackupDir, const std::string& RelativeName)
{
    std::string path = GetStorageDir(BackupDir) + kStoragePathDelimiter + RelativeName;
    const fs::path folder = fs::path(path).parent_path();
    if (!IsExistingDirectory(folder.string())) {
        fs::create_directories(folder);
    }
    return path;
}

// These names are built by hand rather than formatted: several are made for every file
// stored, where a formatted print costs more than the rest of the name's work.

std::string GetStorageSubDir(int64_t Id)
{
    // Zero and negative ids share the folder of ids 1 to 999, so the result is always a usable
    // relative folder.
    if (Id <= 0) {
        return "0/0/";
    }
    // The second number is not reduced by the first: id 1234567 goes to "12/1234/", and 99999 to
    // "0/99/". A lowest folder thus covers 1000 ids and a top folder 100 of those. Changing either
    // divisor would hide existing files from the scans.
    return IntToStr(Id / 100000) + '/' + IntToStr(Id / 1000) + '/';
}

std::string GetStoredRelativeName(int64_t Id)
{
    return GetStorageSubDir(Id) + 'S' + IntToStr(Id) + ".part";
}

std::string GetTransactionRelativeName(int64_t Id)
{
    // Differs from the stored name only in the letter, so both names of an id lie in the same
    // folder.
    return GetStorageSubDir(Id) + 'T' + IntToStr(Id) + ".part";
}

std::string GetIncomingTempName(int64_t N)
{
    // No id folder is put in front, and the leading "~~" makes ParseStorageFileName refuse the
    // name, so the scans pass over incoming files.
    return "~~T" + IntToStr(N) + ".part";
}

// Takes a bare file name, such as "S1234.part", which gives 'S' and 1234. Kind and Id are left
// untouched when the answer is false.
bool ParseStorageFileName(const std::string& FileName, char& Kind, int64_t& Id)
{
    constexpr size_t kDigitsMax = 18; // below 2^63 whatever the digits
    const std::string extension = ".part";
    // The length check guarantees at least one digit, so "S.part" is refused here and stoll below
    // never gets an empty string.
    if (FileName.size() < 2 + extension.size() || (FileName[0] != 'S' && FileName[0] != 'T') ||
        FileName.compare(FileName.size() - extension.size(), extension.size(), extension) != 0) {
        return false;
    }
    const std::string digits = FileName.substr(1, FileName.size() - 1 - extension.size());
    if (digits.size() > kDigitsMax || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    Kind = FileName[0];
    Id = std::stoll(digits);
    return true;
}

namespace {

// The folders directly below Dir whose name is a number, with that number, highest first;
// links and what cannot be read are left out.
std::vector<std::pair<int64_t, fs::path>> NumberedFolders(const fs::path& Dir)
{
    std::vector<std::pair<int64_t, fs::path>> folders;
    std::error_code error;
    for (fs::directory_iterator it(Dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        // The same limit of 18 digits as for file names keeps stoll from overflowing.
        if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos ||
            it->is_symlink(statusError) || !it->is_directory(statusError)) {
            continue;
        }
        folders.emplace_back(std::stoll(name), it->path());
    }
    // HighestStorageIdOnDisk stops at its first hit and depends on this order.
    std::sort(folders.begin(), folders.end(), [](const auto& A, const auto& B) { return A.first > B.first; });
    return folders;
}

// Each storage file (S or T) of the folder Dir that lies where its id puts it, with its kind.
void ForEachStorageFileIn(const fs::path& Dir, const std::string& SubDir,
                          const std::function<void(char Kind, int64_t Id, const fs::path& Path)>& Each)
{
    std::error_code error;
    // A folder that is missing or fails midway ends the loop quietly, so callers cannot tell it
    // from an empty one.
    for (fs::directory_iterator it(Dir, error), end; !error && it != end; it.increment(error)) {
        char kind = 0;
        int64_t id = 0;
        std::error_code statusError;
        // A misplaced file is skipped: "S1234.part" counts in "0/1/" but not in "0/2/".
        if (ParseStorageFileName(it->path().filename().string(), kind, id) && GetStorageSubDir(id) == SubDir &&
            !it->is_symlink(statusError) && it->is_regular_file(statusError)) {
            Each(kind, id, it->path());
        }
    }
}

} // namespace

// Reports only S files, folder by folder from the highest number down; within a folder the order
// is whatever the directory gives. Each runs while that folder is still being read.
void ForEachStoredFile(const std::string& StorageDir,
                       const std::function<void(int64_t Id, const std::string& Path)>& Each)
{
    for (const auto& [top, topPath] : NumberedFolders(StorageDir)) {
        for (const auto& [sub, subPath] : NumberedFolders(topPath)) {
            ForEachStorageFileIn(subPath, IntToStr(top) + '/' + IntToStr(sub) + '/',
                                 [&Each](char Kind, int64_t Id, const fs::path& Path) {
                                     if (Kind == 'S') {
                                         Each(Id, Path.string());
                                     }
                                 });
        }
    }
}

int64_t HighestStorageIdOnDisk(const std::string& StorageDir)
{
    // Every id of a folder is above every id of the folders numbered below it, at both levels:
    // the first folder, highest first, that holds a storage file holds the highest.
    for (const auto& [top, topPath] : NumberedFolders(StorageDir)) {
        for (const auto& [sub, subPath] : NumberedFolders(topPath)) {
            int64_t highest = 0;
            // Takes S and T files alike, so an id held only by a transaction file counts as used.
            ForEachStorageFileIn(subPath, IntToStr(top) + '/' + IntToStr(sub) + '/',
                                 [&highest](char, int64_t Id, const fs::path&) { highest = std::max(highest, Id); });
            // Folders without a matching file leave 0 here and the search moves on to the next
            // lower one. With files 1500 and 250000, "2/250/" is read first and 250000 returned
            // without opening "0/1/".
            if (highest > 0) {
                return highest;
            }
        }
    }
    return 0;
}

std::string GetBackupFatFilePath(const std::string& BackupDir)
{
    return GetSystemDir(BackupDir) + kStoragePathDelimiter + "backupfat.bsys";
}

std::string GetBackupMetadataFilePath(const std::string& BackupDir)
{
    return GetSystemDir(BackupDir) + kStoragePathDelimiter + "backupmd.bsys";
}

std::string GetBackupInfosFilePath(const std::string& BackupDir)
{
    return IncludeTrailingPathDelimiter(BackupDir) + "backupinfos.bsys";
}

std::string GetClearMarkerFilePath(const std::string& BackupDir)
{
    return GetSystemDir(BackupDir) + kStoragePathDelimiter + "clearing.bsys";
}

// Both strings are emptied first, but LocalBackupID keeps its old value if the folder or file
// cannot be read. False can also mean a malformed number, and then the strings are already filled
// in.
bool ReadBackupInfos(const std::string& BackupDir, std::string& WriterUID, int64_t& LocalBackupID,
                     std::string& BackupName)
{
    WriterUID.clear();
    BackupName.clear();
    TKsIniFile ini;
    if (!IsExistingDirectory(BackupDir) || !ini.LoadFromFile(GetBackupInfosFilePath(BackupDir))) {
        return false;
    }
    WriterUID = ini.ReadString(kBackupInfosSection, "WriterUID", "");
    BackupName = ini.ReadString(kBackupInfosSection, "BackupName", "");
    return TryStrToInt64(ini.ReadString(kBackupInfosSection, "LocalBackupID", "0"), LocalBackupID);
}

// Does not create the folder: a missing one is reported through Error. Standard exceptions from
// building or saving the file also end up as Error and false.
bool WriteBackupInfos(const std::string& BackupDir, const std::string& WriterUID, int64_t LocalBackupID,
                      const std::string& BackupName, std::string& Error)
{
    Error.clear();
    if (!IsExistingDirectory(BackupDir)) {
        Error = "the folder does not exist";
        return false;
    }
    try {
        TKsIniFile ini;
        // Text values pass through OneLine so that a line break in them cannot add or override a
        // key when the file is read back.
        ini.WriteString(kBackupInfosSection, "WriterUID", OneLine(WriterUID));
        ini.WriteString(kBackupInfosSection, "LocalBackupID", IntToStr(LocalBackupID));
        ini.WriteString(kBackupInfosSection, "BackupName", OneLine(BackupName));
        // Mode 0640 lets the owner write, the group read, and gives others no access.
        ini.SaveToFile(GetBackupInfosFilePath(BackupDir), 0640);
        return true;
    } catch (const std::exception& E) {
        Error = E.what();
        return false;
    }
}
