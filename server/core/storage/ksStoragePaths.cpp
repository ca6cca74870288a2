#include "ksStoragePaths.h"

#include <filesystem>
#include <system_error>

#include "ksAccessStrings.h"
#include "ksIniFiles.h"
#include "ksServerPaths.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupInfosSection = "BackupInfos";

bool IsExistingDirectory(const std::string& Path)
{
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
    Dir.clear();
    std::string path;
    if (!ResolveAccountPath(AccessString, path)) {
        return false;
    }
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
    if (Id <= 0) {
        return "0/0/";
    }
    return IntToStr(Id / 100000) + '/' + IntToStr(Id / 1000) + '/';
}

std::string GetStoredRelativeName(int64_t Id)
{
    return GetStorageSubDir(Id) + 'S' + IntToStr(Id) + ".part";
}

std::string GetTransactionRelativeName(int64_t Id)
{
    return GetStorageSubDir(Id) + 'T' + IntToStr(Id) + ".part";
}

std::string GetIncomingTempName(int64_t N)
{
    return "~~T" + IntToStr(N) + ".part";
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
        ini.WriteString(kBackupInfosSection, "WriterUID", OneLine(WriterUID));
        ini.WriteString(kBackupInfosSection, "LocalBackupID", IntToStr(LocalBackupID));
        ini.WriteString(kBackupInfosSection, "BackupName", OneLine(BackupName));
        ini.SaveToFile(GetBackupInfosFilePath(BackupDir), 0640);
        return true;
    } catch (const std::exception& E) {
        Error = E.what();
        return false;
    }
}
