/*
 * Fills gateway records for a new backup, its roots and its validators, sends each to the library
 * and hands back the library's result unchanged. An ID of -1 marks a record as new. The backup
 * comes first, because roots and validators carry its id.
 */
#include "ksBackupMaker.h"

uint32_t MakeOwnedBackup(const TKsConnectionSettings& Settings, int64_t Session, TKsBackupStruct Backup,
                         int64_t& BackupID)
{
    // Backup is a by-value copy, so the caller's record keeps its own ID and can be used again.
    Backup.ID = -1;
    BackupID = -1;
    // AutolinkWithCurrentUser: the session's user becomes the owner, through the backup's
    // first association.
    return ksbUpdateBackupSettings(Settings, Session, &Backup, -1, 1, &BackupID);
}

uint32_t MakeBackupRoot(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID,
                        const std::string& LocalPath, bool SingleFile, int64_t& RootID)
{
    TKsRootOfBackupStruct root{};
    root.ID = -1;
    root.BackupID = BackupID;
    SetRecordText(root.LocalPath, LocalPath);
    // A single file gets Recursive false and Class 1, a folder Recursive true and Class 0.
    root.Recursive = !SingleFile;
    root.Class = SingleFile ? 1 : 0;
    RootID = -1;
    return ksbUpdateRoot(Settings, &root, &RootID, Session);
}

uint32_t MakeBackupValidator(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID, int64_t RootID,
                             uint8_t Class, const std::string& Module, bool Optional, int64_t& ValidatorID)
{
    TKsValidatorStruct validator{};
    validator.ID = -1;
    validator.Class = Class;
    SetRecordText(validator.AlgoName, Module);
    validator.IsWeak = Optional;
    validator.BackupID = BackupID;
    validator.RootID = RootID;
    ValidatorID = -1;
    return ksbUpdateValidator(Settings, &validator, &ValidatorID, Session);
}
