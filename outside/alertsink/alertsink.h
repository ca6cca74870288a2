#pragma once
// Stand-in for the maker's alert library: an alert is a small file that the desktop program
// picks up and shows. The kernel saves one per failed run.

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

struct TKsAlertRecord {
    int64_t Date;   // seconds since 1970-01-01 00:00 of the local clock
    int32_t Kind;   // 0 an error
    char Text[256]; // ISO-8859-1, at most 255 characters and a NUL
};
static_assert(sizeof(TKsAlertRecord) == 268);
static_assert(offsetof(TKsAlertRecord, Date) == 0);
static_assert(offsetof(TKsAlertRecord, Kind) == 8);
static_assert(offsetof(TKsAlertRecord, Text) == 12);

#pragma pack(pop)

extern "C" {
// Writes the 268 bytes of Alert as the whole of FileName (mode 0644), replacing an older alert
// at once (a new file renamed over it, never written through a link). False when FileName is
// null or empty or the file cannot be written.
bool ksbSaveAlert(const char* FileName, TKsAlertRecord Alert);
}
