#pragma once
// linkgate: the gateway library. Each export runs one request (the session functions one or
// a few) against the backup server over the line protocol, on a pooled connection of the
// caller's session, and reports the outcome as a 32-bit result code:
//
//   bit 31      1 = success (a success is 0x80000000)
//   bits 16-30  always 0
//   bits 0-15   0 on success; on failure a local code below or the status code of the
//               server's Error reply
//
// Boundary conventions: records are byte-packed and little-endian; identifiers and session
// ids are signed 64-bit, -1 for none; dates are signed 64-bit seconds since 1970-01-01 00:00
// of the local clock; strings passed in are NUL-terminated single-byte texts (a null pointer
// is an empty text); texts returned inside records are NUL-terminated and cut to their array
// length less one; a Boolean is one byte, any non-zero byte true. No exception leaves an
// export. Every export may be called from several threads at once.

#include <stddef.h>
#include <stdint.h>

#include "ksSessionRecords.h" // TKsOpenSessionSettings, TKsOpenSessionResult, TKsServerPublicInfos

// The calling convention of the exports: the platform's C convention.
#define KSB_CALL

// Local result codes.
#define KSB_NO_CONNECTION 1000u    // no connected pooled socket could be obtained
#define KSB_EXCHANGE_FAILED 1001u  // any other failure of the exchange
#define KSB_NIL_ARGUMENT 1002u     // a required pointer argument is null
#define KSB_ALLOCATION_FAILED 1003u // the caller's allocator answered null for a non-empty list
#define KSB_NO_LOCAL_FILE 1004u    // the local file to upload does not exist

// Bits of TKsConnectionSettings.Flags.
#define KSB_FLAG_CONNECT_FAILED 0x00000001u // the last connection attempt through the record failed
#define KSB_FLAG_ALLOW_REDIRECT 0x00000002u // the open exports may follow a server's redirection

#pragma pack(push, 1)

// The server to reach and how; first argument of every export but the session-opening ones.
// The profile bytes belong to the caller and the profile store; this library never reads or
// writes them.
struct TKsConnectionSettings {
    uint8_t Profile0[834];
    char Host[128];         // host name or address, at most 127 characters
    int32_t Port;
    char RedirectHost[128]; // replaces Host when not empty; written by the open exports
    int32_t RedirectPort;
    char ChannelKey[1024];  // key of the channel cipher; empty: a plain connection
    uint8_t Profile1[64];
    uint32_t Flags;         // KSB_FLAG_...; other bits are kept as they are
    uint8_t Profile2[255];
};
static_assert(sizeof(TKsConnectionSettings) == 2445);
static_assert(offsetof(TKsConnectionSettings, Host) == 834);
static_assert(offsetof(TKsConnectionSettings, Port) == 962);
static_assert(offsetof(TKsConnectionSettings, RedirectHost) == 966);
static_assert(offsetof(TKsConnectionSettings, RedirectPort) == 1094);
static_assert(offsetof(TKsConnectionSettings, ChannelKey) == 1098);
static_assert(offsetof(TKsConnectionSettings, Profile1) == 2122);
static_assert(offsetof(TKsConnectionSettings, Flags) == 2186);
static_assert(offsetof(TKsConnectionSettings, Profile2) == 2190);

// The caller's memory callbacks, through which lists come back: the library calls only
// SharedMallocAlloc, once per successful list request, with count times element size; the
// caller frees the block with its own SharedMallocFree.
typedef void* (KSB_CALL* TKsSharedMallocAlloc)(int32_t Size);
typedef void* (KSB_CALL* TKsSharedMallocRealloc)(void* P, int32_t NewSize);
typedef void (KSB_CALL* TKsSharedMallocFree)(void* P);

struct TKsSharedMallocFunctions {
    TKsSharedMallocAlloc SharedMallocAlloc;
    TKsSharedMallocRealloc SharedMallocRealloc;
    TKsSharedMallocFree SharedMallocFree;
};
static_assert(sizeof(TKsSharedMallocFunctions) == 3 * sizeof(void*));
static_assert(offsetof(TKsSharedMallocFunctions, SharedMallocAlloc) == 0);
static_assert(offsetof(TKsSharedMallocFunctions, SharedMallocRealloc) == sizeof(void*));
static_assert(offsetof(TKsSharedMallocFunctions, SharedMallocFree) == 2 * sizeof(void*));

#pragma pack(pop)

#ifdef __cplusplus
extern "C" {
#endif

// ---- Session functions --------------------------------------------------------------------

// Fills the 851 bytes of *Request: zeros, the user agent, UserName (254 characters at most),
// the hash text of Password, SessionBID, Options and the local clock. When SessionBID is not
// -1 and the local backup settings name report recipients, they are copied (63 characters)
// and bit 0x10 of Options is set. No network. A null Request does nothing.
void KSB_CALL ksbInitOpenSessionSettings(TKsOpenSessionSettings* Request, const char* UserName, const char* Password,
                                         int64_t SessionBID, int32_t Options);

// Opens a session: connects (one attempt) to *Settings' server (its redirect pair once a
// redirection was followed), sends the request and writes the new session id into *SessionID
// (when not null). Leaves in *Settings the redirect pair of the server that opened the
// session (empty when none) and Flags bit 0 (set when the connection failed); pass that
// record to the session's later requests. Redirections are followed, at most 15, only when
// Flags has KSB_FLAG_ALLOW_REDIRECT; otherwise a redirection ends the open with 1001. A null
// Settings returns 1002.
uint32_t KSB_CALL ksbOpenSession(TKsConnectionSettings* Settings, TKsOpenSessionSettings Request, int64_t* SessionID);

// The same open, its outcome in *Result: Success 1 or 0, the server's answer, and ErrorCode
// (0 on success and when no connection could be made, else the server's code or 1001). A
// null Result or Settings does nothing.
void KSB_CALL ksbOpenSessionEx(TKsOpenSessionResult* Result, TKsConnectionSettings* Settings,
                               TKsOpenSessionSettings Request);

// Keeps the session alive on the server; call it periodically.
uint32_t KSB_CALL ksbWatchDog(TKsConnectionSettings Settings, int64_t Session);

// Ends the session on the server; the socket that carried the close is disconnected.
uint32_t KSB_CALL ksbCloseSession(TKsConnectionSettings Settings, int64_t Session);

// Probes the server without a session: 0x80000000 when it acknowledges, plain 0 when it
// answers anything else or nothing readable, 1000 when it cannot be reached.
uint32_t KSB_CALL ksbTestConnection(TKsConnectionSettings Settings);

// The server's public flags (bit 0: never configured), clock and start date, without a
// session. A null Info fails with 1001 after the exchange.
uint32_t KSB_CALL ksbGetServerPublicInformation(TKsConnectionSettings Settings, TKsServerPublicInfos* Info);

// Disconnects the free pooled sockets of the session on that server (nothing is sent) and
// returns how many; a socket lent to a request at that moment is left alone.
uint32_t KSB_CALL ksbGracefullyDisconnectSockets(TKsConnectionSettings Settings, int64_t Session);

#ifdef __cplusplus
}
#endif
