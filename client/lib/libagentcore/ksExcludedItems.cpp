/*
 * Turns an ini file into three pairs of lists: the routine that looks up the configuration folder
 * hands over to the one that loads a named file, which then sorts each section by its values.
 * Reading twice into the same object doubles its entries.
 */
#include "ksExcludedItems.h"

#include "ksDebugTrace.h"
#include "ksIniFiles.h"
#include "ksProfileHelpers.h"
#include "ksText.h"

namespace {

void SortSection(const TKsIniFile& File, const char* Section, std::vector<std::string>& Excluded,
                 std::vector<std::string>& Other)
{
    for (const auto& [key, value] : File.ReadSectionValues(Section)) {
        (StrToIntDef(value, 0) != 0 ? Excluded : Other).push_back(key);
    }
}

} // namespace

bool ReadExcludedItemsFile(TKsExcludedItems& Items)
{
    std::string folder;
    try {
        folder = GetEtcDir();
    } catch (const std::exception&) {
        TraceFailure("ReadExcludedItemsFile");
        return false;
    }
    return ReadExcludedItemsFrom(folder + "/" + kKsExcludedItemsFile, Items);
}

bool ReadExcludedItemsFrom(const std::string& FileName, TKsExcludedItems& Items)
{
    TKsIniFile file;
    // No list is touched before the load succeeds, which is what keeps them unchanged on failure.
    if (!file.LoadFromFile(FileName)) {
        return false;
    }
    SortSection(file, "Files", Items.ExcludedFiles, Items.OtherFiles);
    SortSection(file, "Folders", Items.ExcludedFolders, Items.OtherFolders);
    SortSection(file, "Junctions", Items.ExcludedJunctions, Items.OtherJunctions);
    return true;
}
