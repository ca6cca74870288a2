/*
 * Turns the results of opening and closing storages and backups into one outcome: nothing on
 * success, otherwise a report event followed by a protocol error. The two Check routines for
 * opening take the event's code from the mapping functions. StorageOpenFailureText raises nothing:
 * it words the OpenStorage result for the server's failure record.
 */
#include "ksBackupStorageManager.h"

#include "ksAccessStrings.h"
#include "ksExceptions.h"
#include "ksStoragePaths.h"
#include "ksText.h"

// Event codes have their own numbering, chosen by the low seven bits of the result: 5 (no backup
// directory) gives 4, 4 (no account folder) gives 3, and a value without a case, such as 0, gives
// 1.
int32_t TKsBackupStorageManager::OpenStorageEventCode(int Result)
{
    switch (Result & 0x7F) {
    case 1:
        return 5;
    case 2:
        return 6;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 4;
    default:
        return 1;
    }
}

int32_t TKsBackupStorageManager::OpenBackupEventCode(int Result)
{
    const int code = Result & 0x7F;
    // Results 2 to 8 keep their number; 1 and anything outside, such as 0 or 9, give 1.
    return code >= 2 && code <= 8 ? code : 1;
}

void TKsBackupStorageManager::CheckOpenStorageResult(int Result, TKsStorageErrorReport* Report, TDateTime Time)
{
    if (Result == kOpenStorageOpened) {
        return;
    }
    // The event must be added before the raise, which leaves the routine; a null Report skips the
    // event, not the error.
    if (Report != nullptr) {
        Report->AddOpenStorageError(OpenStorageEventCode(Result), Time);
    }
    EKsProtocolError::RaiseCode(538, "Error while opening the storage device.");
}

void TKsBackupStorageManager::CheckOpenBackupResult(int Result, TKsStorageErrorReport* Report, TDateTime Time)
{
    if (Result == kOpenBackupOpened) {
        return;
    }
    if (Report != nullptr) {
        Report->AddOpenBackupError(OpenBackupEventCode(Result), Time);
    }
    EKsProtocolError::RaiseCode(539, "Cannot open the backup file with the requested mode.");
}

void TKsBackupStorageManager::CheckCloseBackupResult(bool Result, TKsStorageErrorReport* Report, TDateTime Time)
{
    if (Result) {
        return;
    }
    if (Report != nullptr) {
        Report->AddCloseBackupError(Time);
    }
    EKsProtocolError::RaiseCode(540, "Error while closing the backup.");
}

void TKsBackupStorageManager::CheckCloseStorageResult(bool Result, TKsStorageErrorReport* Report, TDateTime Time)
{
    if (Result) {
        return;
    }
    if (Report != nullptr) {
        Report->AddCloseStorageError(Time);
    }
    EKsProtocolError::RaiseCode(538, "Error while closing the storage device.");
}

std::string StorageOpenFailureText(const TKsBackupStruct& Backup, const TKsStorageAccountStruct& Account, int Opened,
                                   const std::string& WriterUID)
{
    const std::string path = CharArrayToString(Account.Path);
    std::string folder;
    // A path that cannot be resolved is shown as stored, so the text still names a folder.
    if (!ResolveAccountPath(path, folder)) {
        folder = path;
    }
    const std::string backup = Format("backup #%d (\"%s\")", Backup.ID, CharArrayToString(Backup.Name));
    const std::string account = Format("storage account #%d (\"%s\", folder \"%s\")", Backup.AccountID,
                                       CharArrayToString(Account.Name), folder);
    std::string backupFolder;
    // The backup's folder is worked out for this result alone; when that fails, the general text
    // at the end serves.
    if (Opened == kOpenStorageNoBackupDirectory && GetBackupDirectory(path, WriterUID, backupFolder, Backup.ID)) {
        return Format("The folder \"%s\" of %s is missing from its %s: its stored files are not there (was the "
                      "backup moved from another storage account, or its folder removed?).",
                      backupFolder, backup, account);
    }
    if (Opened == kOpenStorageNoAccountFolder) {
        return Format("The folder of the %s of %s does not exist (a volume not mounted, a folder removed?).", account,
                      backup);
    }
    return Format("The storage of %s could not be opened in its %s (result %d).", backup, account, Opened);
}
