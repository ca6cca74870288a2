/*
 * Keeps named text values of the current user in INI files, picking the file by the second-last
 * part of a backslash-separated key and the section by its last part. RegReadString and
 * RegWriteString both resolve the key through RegKeyLocation, so a value is read back from where
 * it was written. Neither keeps state between calls: a write loads the whole file, changes one
 * value and saves the file again.
 */
#include "FastReg.h"

#include <sys/stat.h>

#include <vector>

#include "ksDesktopFolders.h"
#include "ksIniFiles.h"

namespace {

constexpr unsigned kFileMode = 0600;

// Empty parts are kept: "prog\" gives "prog" and "", and RegKeyLocation refuses the key for its
// empty section.
std::vector<std::string> SplitKey(const std::string& Key)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : Key) {
        if (c == '\\') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

std::string ProfileFolder()
{
    const std::string config = UserConfigFolder();
    return config.empty() ? "" : config + "/vault";
}

} // namespace

bool RegKeyLocation(const std::string& Key, std::string& FileName, std::string& Section)
{
    const std::vector<std::string> parts = SplitKey(Key);
    if (parts.size() < 2) {
        return false;
    }
    const std::string& program = parts[parts.size() - 2];
    Section = parts.back();
    const std::string folder = ProfileFolder();
    // The program part becomes a file name, and a slash or a dot name would lead out of the
    // profile folder. When this fails, Section is already set and FileName is not.
    if (folder.empty() || program.empty() || Section.empty() || program == "." || program == ".." ||
        program.find('/') != std::string::npos) {
        return false;
    }
    FileName = folder + "/" + program + ".ini";
    return true;
}

void RegReadString(const std::string& Key, const std::string& Name, const std::string& Default, std::string& Value)
{
    Value = Default;
    std::string fileName;
    std::string section;
    TKsIniFile file;
    if (!RegKeyLocation(Key, fileName, section) || !file.LoadFromFile(fileName) || !file.ValueExists(section, Name)) {
        return;
    }
    Value = file.ReadString(section, Name, Default);
}

bool RegWriteString(const std::string& Key, const std::string& Name, const std::string& Value)
{
    std::string fileName;
    std::string section;
    if (!RegKeyLocation(Key, fileName, section) || !MakePrivateFolder(ProfileFolder())) {
        return false;
    }
    TKsIniFile file;
    struct stat info {};
    if (!file.LoadFromFile(fileName) && ::stat(fileName.c_str(), &info) == 0) {
        return false; // there but unreadable: rewriting it would lose what it holds
    }
    // An equal text leaves the file untouched. Existence is tested first, because a missing value
    // reads as "" and would pass for a stored empty text.
    if (file.ValueExists(section, Name) && file.ReadString(section, Name, "") == Value) {
        return true;
    }
    try {
        file.WriteString(section, Name, Value);
        file.SaveToFile(fileName, kFileMode);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
