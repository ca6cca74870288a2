#pragma once
// The two records of the profile store that the backup kernel's public header carries as
// they are: a client program fills them (through the kernel) and the kernel reads them. They
// need nothing but the fixed-width types, so a program can include them without seeing the
// store's functions.

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

// The local backup settings of this computer, read from backup.ini (section [Backup]) in the
// configuration folder. Bytes that no key fills are zero.
struct TKsLocalBackupSettings {
    int32_t BlockSize;      // key BlockSize, bytes per block (default 10485760)
    uint8_t ThreadPriority; // key ThreadPriority (default 3)
    uint8_t BlockHashCheck; // key BlockHashCheck, Boolean (default 1)
    // key RefuseServerPrograms, Boolean (default 0): the kernel runs none of the programs
    // the server lists for a backup, whoever set them there.
    uint8_t RefuseServerPrograms;
    char ReportRecipients[256]; // key ReportRecipients, the operation reports' mail addresses
    // key SenderThreads (default 0): the threads that send a root's files, each on its own
    // connection; 0 lets the kernel choose by the machine's cores.
    uint8_t SenderThreads;
    // key LimitWaitSeconds (default 0): how long a run waits for a place when the server
    // refuses its login or a connection for one of its limits, before it fails naming the
    // limit; 0 lets the kernel choose (kKsRunLimitWaitSeconds of the kernel).
    uint32_t LimitWaitSeconds;
    // key ReplyWaitSeconds (default 0): how long a run waits for any byte of a reply it awaits
    // from the server (and for the server to take the bytes it sends) before that connection
    // fails with "the server sent nothing for N s"; 0 lets the kernel choose
    // (kKsRunReplyWaitSeconds of the kernel).
    uint8_t ReplyWaitSeconds;
};
static_assert(sizeof(TKsLocalBackupSettings) == 269);
static_assert(offsetof(TKsLocalBackupSettings, BlockSize) == 0);
static_assert(offsetof(TKsLocalBackupSettings, ThreadPriority) == 4);
static_assert(offsetof(TKsLocalBackupSettings, BlockHashCheck) == 5);
static_assert(offsetof(TKsLocalBackupSettings, RefuseServerPrograms) == 6);
static_assert(offsetof(TKsLocalBackupSettings, ReportRecipients) == 7);
static_assert(offsetof(TKsLocalBackupSettings, SenderThreads) == 263);
static_assert(offsetof(TKsLocalBackupSettings, LimitWaitSeconds) == 264);
static_assert(offsetof(TKsLocalBackupSettings, ReplyWaitSeconds) == 268);

// A user profile: who logs in, to which server profile, and the run's local choices.
struct TKsUserSettings {
    char UserName[255];
    uint8_t Reserved1[255];
    char Password[255];
    char ServerID[64];     // identifier of the server profile (servers/<ServerID>.ini)
    char PassPhrase[1024]; // the key of the run's file encryption
    char WorkFolder[1024];
    char AlertName[64]; // the name under which the run's alerts are saved
    uint8_t Reserved2[255];
};
static_assert(sizeof(TKsUserSettings) == 3196);
static_assert(offsetof(TKsUserSettings, UserName) == 0);
static_assert(offsetof(TKsUserSettings, Password) == 510);
static_assert(offsetof(TKsUserSettings, ServerID) == 765);
static_assert(offsetof(TKsUserSettings, PassPhrase) == 829);
static_assert(offsetof(TKsUserSettings, WorkFolder) == 1853);
static_assert(offsetof(TKsUserSettings, AlertName) == 2877);

#pragma pack(pop)
