#pragma once
// The records of opening a session and of the server's public information, as the gateway
// library's callers pass them and as the StartSession and GetServerPublicInfos codecs fill
// them. They cross the gateway library's boundary, so this header needs nothing but the
// fixed-width types and can be included by a program that sees only the public header.

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

// A session request: what the client fills and StartSession carries.
struct TKsOpenSessionSettings {
    uint32_t Options;
    int64_t SessionBID;   // -1 = none
    int64_t UserDateTime; // seconds since 1970 of the client's clock
    char UserName[255];
    char PassHash[256];
    char UserAgent[256];
    char ReportRecipientsMailAddresses[64];
};
static_assert(sizeof(TKsOpenSessionSettings) == 851);
static_assert(offsetof(TKsOpenSessionSettings, SessionBID) == 4);
static_assert(offsetof(TKsOpenSessionSettings, UserDateTime) == 12);
static_assert(offsetof(TKsOpenSessionSettings, UserName) == 20);
static_assert(offsetof(TKsOpenSessionSettings, PassHash) == 275);
static_assert(offsetof(TKsOpenSessionSettings, UserAgent) == 531);
static_assert(offsetof(TKsOpenSessionSettings, ReportRecipientsMailAddresses) == 787);

// Bits of TKsOpenSessionSettings.Options (StartSession's Options).
inline constexpr uint32_t kKsSessionForBackup = 0x4;    // the session works for the backup SessionBID
inline constexpr uint32_t kKsSessionExtraOption = 0x8;  // the kernel's extra option; the server keeps it
inline constexpr uint32_t kKsSessionMailReports = 0x10; // report recipients given
inline constexpr uint32_t kKsSessionNoReport = 0x20;    // reporting switched off

// What StartSession answers. Success and ErrorCode do not travel: the gateway library fills
// them.
struct TKsOpenSessionResult {
    uint8_t Success;
    int64_t SessionID;
    uint8_t LoggedAsSysAdmin;         // a Boolean at the boundary: any non-zero byte is true
    int32_t SessionAutoCloseInterval; // idle milliseconds before the server closes the session
    int64_t ProtocolVersion;
    char ServerSoftware[129];
    int32_t SessionOptions;
    uint16_t ErrorCode;
};
static_assert(sizeof(TKsOpenSessionResult) == 157);
static_assert(offsetof(TKsOpenSessionResult, SessionID) == 1);
static_assert(offsetof(TKsOpenSessionResult, LoggedAsSysAdmin) == 9);
static_assert(offsetof(TKsOpenSessionResult, SessionAutoCloseInterval) == 10);
static_assert(offsetof(TKsOpenSessionResult, ProtocolVersion) == 14);
static_assert(offsetof(TKsOpenSessionResult, ServerSoftware) == 22);
static_assert(offsetof(TKsOpenSessionResult, SessionOptions) == 151);
static_assert(offsetof(TKsOpenSessionResult, ErrorCode) == 155);

struct TKsServerPublicInfos {
    uint32_t Flags;    // kKsServerNeverConfigured
    int64_t DateTime;  // the server's clock when it answered, seconds since 1970
    int64_t StartDate; // when the server started, seconds since 1970
};
static_assert(sizeof(TKsServerPublicInfos) == 20);
static_assert(offsetof(TKsServerPublicInfos, DateTime) == 4);
static_assert(offsetof(TKsServerPublicInfos, StartDate) == 12);

#pragma pack(pop)

// Bit of TKsServerPublicInfos.Flags: the server was never configured (only the built-in user
// exists).
inline constexpr uint32_t kKsServerNeverConfigured = 0x1;
