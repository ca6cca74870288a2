#include "ksBackupStorageManager.h"

#include "ksExceptions.h"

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
    return code >= 2 && code <= 8 ? code : 1;
}

void TKsBackupStorageManager::CheckOpenStorageResult(int Result, TKsStorageErrorReport* Report, TDateTime Time)
{
    if (Result == kOpenStorageOpened) {
        return;
    }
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
