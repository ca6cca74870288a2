#pragma once
// The console's side of linkgate's list exports: each wrapper runs one list request with the
// console's allocator callbacks, copies the returned block into a vector, releases the block
// and, for the lists that have a name, sorts the vector by that name (French, case ignored).
// Each returns the number of items; a failed request gives an empty list, as a successful
// request with no item does: a caller that must tell the two apart passes Result, which
// receives the request's linkgate result. The wrappers keep no state and may run on any
// thread at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksClock.h"
#include "linkgate.h"

using TKsBackupStructs = std::vector<TKsBackupStruct>;
using TKsBackupExStructs = std::vector<TKsBackupExStruct>;
using TKsRootsOfBackupStructs = std::vector<TKsRootOfBackupStruct>;
using TKsBackupFileStructs = std::vector<TKsBackupFileStruct>;
using TKsUnavailableStoredVersionStructs = std::vector<TKsUnavailableStoredVersionStruct>;
using TKsGroupStructs = std::vector<TKsGroupStruct>;
using TKsUserStructs = std::vector<TKsUserStruct>;
using TKsStorageAccountStructs = std::vector<TKsStorageAccountStruct>;
using TKsActionsHistoryStructs = std::vector<TKsActionsHistoryStruct>;
using TKsUsersBackupsAssociations = std::vector<TKsUserBackupAssociationStruct>;

// Bit 31 of a linkgate result.
inline bool IsSuccess(uint32_t Result)
{
    return (Result & KSB_SUCCESS) != 0;
}

// Sorted by Name.
int32_t LoadBackupsOfUser(const TKsConnectionSettings& Settings, TKsBackupStructs& Items, int64_t UserID,
                          int64_t Session, uint32_t* Result = nullptr);
// Sorted by LocalPath.
int32_t LoadRootsOfBackup(const TKsConnectionSettings& Settings, TKsRootsOfBackupStructs& Items, int64_t Session,
                          int64_t BackupID, uint32_t* Result = nullptr);
// The stored files of a root as they were at Date (when AtDate is set), partial versions
// included when IncludePVs is set; sorted by FilePath.
int32_t LoadRootFiles(const TKsConnectionSettings& Settings, TKsBackupFileStructs& Items, bool AtDate, int64_t Session,
                      int64_t RootID, TDateTime Date, bool IncludePVs, uint32_t* Result = nullptr);
// The stored versions of a backup that the server could not read; true when the server
// answered (an empty list is then a sound backup).
bool CheckBackupFiles(const TKsConnectionSettings& Settings, TKsUnavailableStoredVersionStructs& Items, int64_t Session,
                      int64_t BackupID);
// The number of files a backup holds complete stored versions of, summed over its roots;
// false (Files untouched) when the server could not say.
bool CountStoredFiles(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID, int64_t& Files);
// Sorted by GroupDomain (the group's name).
int32_t LoadGroups(const TKsConnectionSettings& Settings, TKsGroupStructs& Items, int64_t Session,
                   uint32_t* Result = nullptr);
// Sorted by UserName.
int32_t LoadUsersOfGroup(const TKsConnectionSettings& Settings, TKsUserStructs& Items, int64_t GroupID, int64_t Session,
                         uint32_t* Result = nullptr);
// Sorted by Name.
int32_t LoadStorageAccounts(const TKsConnectionSettings& Settings, TKsStorageAccountStructs& Items, int64_t Session,
                            uint32_t* Result = nullptr);
// The operations since StartDate, in the server's order; Options goes to the server as it is.
int32_t LoadUserEvents(const TKsConnectionSettings& Settings, int32_t Options, TKsActionsHistoryStructs& Items,
                       int64_t UserID, int64_t Session, TDateTime StartDate, uint32_t* Result = nullptr);
// The users linked to a backup, in the server's order.
int32_t LoadUsersOfBackup(const TKsConnectionSettings& Settings, TKsUsersBackupsAssociations& Items, int64_t Session,
                          int64_t BackupID, uint32_t* Result = nullptr);
// The users of every group: by group name first, by user name within a group. The reading
// stops at the first request that failed, whose result Result receives (so the calling
// thread's failure text is that request's): Items then holds the users read before it.
int32_t LoadAllUsers(const TKsConnectionSettings& Settings, TKsUserStructs& Items, int64_t Session,
                     uint32_t* Result = nullptr);

// The sorts of the wrappers, ascending by their key, French and case ignored; equal keys come
// out in no defined order.
void SortBackupStructs(TKsBackupStructs& Items);
void SortRootsOfBackupStructs(TKsRootsOfBackupStructs& Items);
void SortBackupFileStructs(TKsBackupFileStructs& Items);
void SortGroupStructs(TKsGroupStructs& Items);
void SortUserStructs(TKsUserStructs& Items);
void SortStorageAccountStructs(TKsStorageAccountStructs& Items);

// One stored file beside its entry of a path list.
class TKsBackupFileItemWrapper {
public:
    explicit TKsBackupFileItemWrapper(const TKsBackupFileStruct& File) : FFile(File) {}
    const TKsBackupFileStruct& File() const { return FFile; }

private:
    TKsBackupFileStruct FFile;
};

// A path list: texts with the object each owns.
struct TKsPathListEntry {
    std::string Text;
    std::unique_ptr<TKsBackupFileItemWrapper> Object;
};
using TKsPathList = std::vector<TKsPathListEntry>;

// Appends one entry per file, in order, under the decimal text of its FileID, each with its
// own copy of the file. List is not cleared first.
void BuildBackupFileItems(const TKsBackupFileStructs& Files, TKsPathList& List);
