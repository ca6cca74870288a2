#pragma once
// Stand-in for the maker's profile library that the gateway library, the backup kernel, the
// console and the updater share: the client's local settings and the password hash. This
// build holds the calls the gateway library makes; the others come with their callers.
//
// Its files live in the client's configuration folder, ${XDG_CONFIG_HOME:-$HOME/.config}/vault/.

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

// The local backup settings of this computer, read from backup.ini (section [Backup]) in the
// configuration folder. Bytes that no key fills are zero.
struct TKsLocalBackupSettings {
    int32_t BlockSize;          // key BlockSize, bytes per block (default 10485760)
    uint8_t ThreadPriority;     // key ThreadPriority (default 3)
    uint8_t BlockHashCheck;     // key BlockHashCheck, Boolean (default 1)
    uint8_t Reserved1;
    char ReportRecipients[256]; // key ReportRecipients, the operation reports' mail addresses
    uint8_t Reserved2[6];
};
static_assert(sizeof(TKsLocalBackupSettings) == 269);
static_assert(offsetof(TKsLocalBackupSettings, BlockSize) == 0);
static_assert(offsetof(TKsLocalBackupSettings, ThreadPriority) == 4);
static_assert(offsetof(TKsLocalBackupSettings, BlockHashCheck) == 5);
static_assert(offsetof(TKsLocalBackupSettings, ReportRecipients) == 7);

#pragma pack(pop)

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
}
