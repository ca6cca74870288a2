#pragma once
// The machine's list of items no backup takes: excludedfiles.ksconf in the client's
// configuration folder (GetEtcDir), an ini file with the sections "Files", "Folders" and
// "Junctions". Each key is a path or a wildcard pattern; an integer value other than 0 makes
// it an excluded entry of its kind, 0 or a value that is not a number puts it in the other
// list. Keys are kept as written, also two that differ only in case.

#include <string>
#include <vector>

struct TKsExcludedItems {
    std::vector<std::string> ExcludedFiles;
    std::vector<std::string> OtherFiles;
    std::vector<std::string> ExcludedFolders;
    std::vector<std::string> OtherFolders;
    std::vector<std::string> ExcludedJunctions;
    std::vector<std::string> OtherJunctions;
};

inline constexpr char kKsExcludedItemsFile[] = "excludedfiles.ksconf";

// Appends the entries of the file to the lists. False, the lists as they were, when the file
// does not exist or cannot be read (also when there is no configuration folder).
bool ReadExcludedItemsFile(TKsExcludedItems& Items);
// The same from a file named by the caller.
bool ReadExcludedItemsFrom(const std::string& FileName, TKsExcludedItems& Items);
