#include "ksStoragePaths.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ksAccessStrings.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupInfosSection = "BackupInfos";

bool IsExistingDirectory(const std::string& Path)
{
    std::error_code error;
    return fs::is_directory(Path, error);
}

// The value of Key in Section of an ini text: section and key names in any case, the first
// section and the first key of that name win, the value trimmed. False when absent.
bool FindIniValue(const std::string& Text, const std::string& Section, const std::string& Key, std::string& Value)
{
    bool inSection = false;
    bool sectionSeen = false;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string::npos) {
            end = Text.size();
        }
        const std::string line = Trim(std::string_view(Text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            if (inSection) {
                return false;
            }
            inSection = !sectionSeen && SameText(Trim(line.substr(1, line.size() - 2)), Section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        const size_t equals = line.find('=');
        if (inSection && equals != std::string::npos && SameText(Trim(line.substr(0, equals)), Key)) {
            Value = Trim(line.substr(equals + 1));
            return true;
        }
    }
    return false;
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

std::string IncludeTrailingDelimiter(const std::string& Path)
{
    if (!Path.empty() && Path.back() == kStoragePathDelimiter) {
        return Path;
    }
    return Path + kStoragePathDelimiter;
}

bool ResolveAccountPath(const std::string& AccessString, std::string& Path)
{
    Path.clear();
    if (!IsAccessString(AccessString)) {
        if (AccessString.empty()) {
            return false;
        }
        Path = IncludeTrailingDelimiter(AccessString);
        return true;
    }
    const TKsAccessStringsKeyArray items = ParseAccessString(AccessString);
    const std::string volume = GetAccessStringKey(items, "fv");
    if (!SameText(GetAccessStringKey(items, "p"), "win-native") ||
        !SameText(GetAccessStringKey(items, "fm"), "bydrivepath") || volume.empty() ||
        volume.front() != kStoragePathDelimiter) {
        return false;
    }
    std::string subPath = GetAccessStringKey(items, "sp");
    for (char& c : subPath) {
        if (c == '\\') {
            c = kStoragePathDelimiter;
        }
    }
    while (!subPath.empty() && subPath.front() == kStoragePathDelimiter) {
        subPath.erase(0, 1);
    }
    Path = IncludeTrailingDelimiter(volume);
    if (!subPath.empty()) {
        Path += IncludeTrailingDelimiter(subPath);
    }
    return true;
}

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
    return IncludeTrailingDelimiter(BackupDir) + "storage";
}

std::string GetSystemDir(const std::string& BackupDir)
{
    return IncludeTrailingDelimiter(BackupDir) + "system";
}

std::string GetStorageFilePath(const std::string& BackupDir, const std::string& RelativeName)
{
    const std::string path = GetStorageDir(BackupDir) + kStoragePathDelimiter + RelativeName;
    const fs::path folder = fs::path(path).parent_path();
    if (!IsExistingDirectory(folder.string())) {
        fs::create_directories(folder);
    }
    return path;
}

std::string GetStorageSubDir(int64_t Id)
{
    if (Id <= 0) {
        return "0/0/";
    }
    return Format("%d/%d/", Id / 100000, Id / 1000);
}

std::string GetStoredRelativeName(int64_t Id)
{
    return GetStorageSubDir(Id) + Format("S%d.part", Id);
}

std::string GetTransactionRelativeName(int64_t Id)
{
    return GetStorageSubDir(Id) + Format("T%d.part", Id);
}

std::string GetIncomingTempName(int64_t N)
{
    return "~~" + Format("T%d.part", N);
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
    return IncludeTrailingDelimiter(BackupDir) + "backupinfos.bsys";
}

bool ReadBackupInfos(const std::string& BackupDir, std::string& WriterUID, int64_t& LocalBackupID,
                     std::string& BackupName)
{
    WriterUID.clear();
    BackupName.clear();
    if (!IsExistingDirectory(BackupDir)) {
        return false;
    }
    std::ifstream in(GetBackupInfosFilePath(BackupDir), std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return false;
    }
    FindIniValue(text, kBackupInfosSection, "WriterUID", WriterUID);
    FindIniValue(text, kBackupInfosSection, "BackupName", BackupName);
    std::string localId = "0";
    FindIniValue(text, kBackupInfosSection, "LocalBackupID", localId);
    return TryStrToInt64(localId, LocalBackupID);
}

bool WriteBackupInfos(const std::string& BackupDir, const std::string& WriterUID, int64_t LocalBackupID,
                      const std::string& BackupName)
{
    if (!IsExistingDirectory(BackupDir)) {
        return false;
    }
    const std::string text = Format("[%s]\r\nWriterUID=%s\r\nLocalBackupID=%d\r\nBackupName=%s\r\n",
                                     kBackupInfosSection, OneLine(WriterUID), LocalBackupID, OneLine(BackupName));
    std::ofstream out(GetBackupInfosFilePath(BackupDir), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return static_cast<bool>(out);
}
