#pragma once
// Stand-in for the maker's profile library that the gateway library, the backup kernel, the
// console and the updater share: the client's local settings and profiles, the password hash,
// the client's folders, text expansion and the start of a program.
//
// Its files live in the client's profile folder, ${XDG_CONFIG_HOME:-$HOME/.config}/vault/:
//   backup.ini         [Backup]  BlockSize, ThreadPriority, BlockHashCheck, RefuseServerPrograms,
//                                ReportRecipients, SenderThreads, LimitWaitSeconds,
//                                ReplyWaitSeconds
//   users/<id>.ini     [User]    UserName, Password, ServerID, PassPhrase, WorkFolder, AlertName
//   servers/<id>.ini   [Server]  Host, Port, ChannelKey, AllowRedirect (0 or 1)
//   desktop.ini        [Desktop] Port
//   package.ini        [Package] Beta (0 or 1)
//   etc/, alerts/      the configuration and alert folders (made with mode 0700)
// Section names and keys ignore case; a line starting with ";" or "#" is a comment. User and
// server profiles hold secrets: nothing of this library writes to a log or to standard
// output.
//
// Every text filled into a record is NUL-terminated and cut to its array less one. A loader
// that returns false leaves its record as it was (except ksbLoadBackupSettings, which zeroes
// it); one that returns true has zeroed the record before filling the bytes named.

#include <stddef.h>
#include <stdint.h>

#include "profilerecords.h" // TKsLocalBackupSettings, TKsUserSettings

#pragma pack(push, 1)

// Where the desktop program listens for the kernel's messages (on this computer).
struct TKsDesktopSettings {
    uint8_t Reserved1[7];
    int32_t Port;
    uint8_t Reserved2;
};
static_assert(sizeof(TKsDesktopSettings) == 12);
static_assert(offsetof(TKsDesktopSettings, Port) == 7);

// The installed package.
struct TKsPackageVersion {
    uint8_t Reserved[28];
    uint8_t Beta; // non-zero: a beta release is installed
};
static_assert(sizeof(TKsPackageVersion) == 29);
static_assert(offsetof(TKsPackageVersion, Beta) == 28);

#pragma pack(pop)

// The gateway library's connection settings (linkgate.h).
struct TKsConnectionSettings;

extern "C" {
// The hash text of the Length bytes at Text (a null Text or a negative Length is the empty
// password): PBKDF2-HMAC-SHA-256 over those bytes with the store's fixed salt and 100000
// rounds, as 64 upper-case hexadecimal characters. The same password gives the same text in
// every process, which is what the server compares. Writes at most Capacity characters and a
// NUL into Buffer (Capacity + 1 bytes); returns 1 when the whole text fitted, 0 otherwise
// (also for a null Buffer or a negative Capacity, which write nothing).
int32_t ksbHashObject(const char* Text, int32_t Length, char* Buffer, int32_t Capacity);

// Fills the record from backup.ini of the configuration folder (every byte first zeroed);
// false, with the record zeroed, when that file does not exist or cannot be read, or when
// Settings is null.
bool ksbLoadBackupSettings(TKsLocalBackupSettings* Settings);

// Profile identifiers name files: 1 to 63 characters of letters, digits, ".", "_", "-" and
// "@", not beginning with "."; any other identifier is unknown (false).

// Fills the user profile ID from users/<ID>.ini. False, the record untouched, when ID is not
// a valid identifier, the file is missing, unreadable or open to others, or a pointer is null.
bool ksbLoadUserByID(const char* ID, TKsUserSettings* Settings);

// Fills Host, Port, ChannelKey and Flags bit 1 (KSB_FLAG_ALLOW_REDIRECT, from AllowRedirect)
// of the gateway's connection settings record (linkgate.h) from servers/<ID>.ini; the record's
// other bytes become zero. False, the record untouched, as for ksbLoadUserByID.
bool ksbLoadServerByID(const char* ID, TKsConnectionSettings* Settings);

// Folder getters: Buffer holds Size + 1 bytes and receives at most Size characters and a NUL,
// the folder without a trailing "/". A folder that does not fit is not cut: false. False also
// for a null Buffer or a negative Size.
// The folder of the running program.
bool ksbGetBinDir(char* Buffer, int32_t Size);
// etc/ of the profile folder, made (with the profile folder) with mode 0700 when missing.
bool ksbGetEtcDir(char* Buffer, int32_t Size);
// alerts/ of the profile folder, made like etc/.
bool ksbGetCBADir(char* Buffer, int32_t Size);

// Text with each %NAME% replaced by the environment variable NAME; a name that is not set (or
// empty, as in "%%") stays as written, as does a "%" without a closing one. Buffer holds
// Size + 1 bytes; a result longer than Size characters gives false and the empty text. A null
// Text is the empty text; a null Buffer or a negative Size gives false.
bool ksbExpandStr(const char* Text, char* Buffer, int32_t Size);

// Fills the record (zeroed first) from desktop.ini; false, the record untouched, when the file
// is missing or its Port is not a number from 1 to 65535.
bool ksbLoadDesktopSettings(TKsDesktopSettings* Settings);

// Fills the record (zeroed first) from package.ini: Beta := 1 when its Beta key is a number
// other than 0. False, the record untouched, when the file is missing.
bool ksbGetPackageVersion(TKsPackageVersion* Version);

// Starts the program at Program (a path; no search of PATH) with the arguments of Arguments
// (null: none), split as a command line is: blanks and tabs separate, double quotes group
// blanks and are dropped. The program is executed directly, never through a shell, in a
// session of its own, and is not a child of the caller (nothing is left to reap). Owner and
// Mode (the window the program would show over and how) have no meaning here. True when the
// program was executed; false when it could not be (a null or empty Program, a file that
// cannot be executed, no process to be had).
bool ksbRunModule(void* Owner, const char* Program, const char* Arguments, int32_t Mode);
}
