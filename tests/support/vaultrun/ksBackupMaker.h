#pragma once
// A backup made by its owner through the gateway library, as a client program makes one: the
// backup's record (made with the session's user as its owner), its roots and the validators
// that name its modules. The vaultrun site of the tests and kshost's "--op create" both make
// their backups here.
//
// Each call is one request on the caller's open session; its result is the library's (see
// linkgate.h), and ksbGetLastFailureText on the same thread tells why it failed. Thread-safe
// as the library's exports are.

#include <cstdint>
#include <string>

#include "linkgate.h"

// A new backup owned by the session's user: Backup is the record as the client fills it (its
// ID is set to -1 here); the new id in BackupID.
uint32_t MakeOwnedBackup(const TKsConnectionSettings& Settings, int64_t Session, TKsBackupStruct Backup,
                         int64_t& BackupID);

// A root of BackupID for LocalPath: a folder walked with its sub-folders, or one file when
// SingleFile; the new id in RootID.
uint32_t MakeBackupRoot(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID,
                        const std::string& LocalPath, bool SingleFile, int64_t& RootID);

// Classes of a validator.
inline constexpr uint8_t kValidatorSelection = 0;
inline constexpr uint8_t kValidatorEncryption = 1;
inline constexpr uint8_t kValidatorCompression = 2;

// A validator of Class naming Module, bound to RootID (-1: every root of BackupID); an
// Optional one is left out by a kernel that lacks the module. The new id in ValidatorID.
uint32_t MakeBackupValidator(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID, int64_t RootID,
                             uint8_t Class, const std::string& Module, bool Optional, int64_t& ValidatorID);

// Copies Text into a fixed text field of a record, cut to leave its final NUL; false when it
// had to be cut.
template <typename T>
bool SetRecordText(T& Field, const std::string& Text)
{
    static_assert(sizeof Field > 0);
    const size_t room = sizeof Field - 1;
    const size_t length = Text.size() < room ? Text.size() : room;
    for (size_t index = 0; index < sizeof Field; ++index) {
        Field[index] = index < length ? Text[index] : '\0';
    }
    return Text.size() <= room;
}
