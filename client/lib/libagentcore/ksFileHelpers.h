#pragma once
// File operations of the kernel on this platform (the "unix" entry of the platform table:
// size, owner ids, rights, modification and last access time; no attributes, no creation
// time). Paths are byte texts with "/" as the delimiter.
//
// Times are local date-times (TDateTime of the local clock, whole seconds): a file's UTC time
// goes through local-clock seconds with the zone offset of its own instant (ksFileTimes.h),
// so a time read here and set again gives the file the same seconds.
//
// No routine raises: failures come back as the results stated (false, 0, -1, 128, "").
// Nothing here follows a symbolic link unless it says so. Every routine may be called from
// any thread.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ksClock.h"

// The attribute values the kernel still speaks of; this platform sets only the first two.
inline constexpr uint32_t kKsAttrReadOnly = 0x01;
inline constexpr uint32_t kKsAttrDirectory = 0x10;
inline constexpr uint32_t kKsAttrArchive = 0x20;
inline constexpr uint32_t kKsAttrNormal = 0x80;

// Bits of SetFileTimes' Which.
inline constexpr int kKsTimeLastAccess = 1;
inline constexpr int kKsTimeLastWrite = 2;
inline constexpr int kKsTimeCreation = 4;

// Opens an existing file for a backup or a restore. Mode: bits 0-1 the access (0 read, 1
// write, 2 both; 3 invalid), bits 4-7 the sharing (0 to 4; above 4 invalid). An invalid mode
// gives -1 without a system call. This platform has no share modes: the sharing is checked,
// not enforced, and a reader must cope with a file that changes while it is read. Reads do
// not change the file's last access time when the process may ask for that (its own files,
// or root). A link is opened only with FollowLinks. The handle is the caller's to close.
int OpenForBackup(const std::string& Path, uint8_t Mode, bool FollowLinks = false);
// Creates the file, or truncates an existing one, for reading and writing, mode 0600; never
// through a link. -1 when that fails.
int CreateForBackup(const std::string& Path);
// True when the file opens for reading (not through a link).
bool CanOpenFile(const std::string& Path);

// Sets the last write (Which bit 2) and last access (bit 1) times in one call without
// following a link; the creation time (bit 4) cannot be set here and counts as not set.
// True when at least one time was set.
bool SetFileTimes(const std::string& Path, int Which, TDateTime Creation, TDateTime LastAccess, TDateTime LastWrite);
bool SetLastWriteTime(const std::string& Path, TDateTime Value);
bool SetLastAccessTime(const std::string& Path, TDateTime Value);
bool SetCreationTime(const std::string& Path, TDateTime Value);
// The times of the entry itself (a link's own times); 0 when it cannot be read. The creation
// time is the file system's birth time where it keeps one, else 0.
TDateTime GetCreationTime(const std::string& Path);
TDateTime GetLastAccessTime(const std::string& Path);
TDateTime GetLastWriteTime(const std::string& Path);

// Attributes answered from the mode: kKsAttrDirectory for a folder, kKsAttrReadOnly when the
// owner may not write, kKsAttrNormal when neither (also when the entry cannot be read).
uint32_t GetAttributes(const std::string& Path);
// Maps only the read-only bit: the owner's write right is taken away or given back.
bool SetAttributes(const std::string& Path, uint32_t Value);
// Nothing carries an archive bit here: touches nothing and answers true.
bool ClearArchiveBit(const std::string& Path);
bool IsArchiveBitSet(uint32_t Attributes);
// Equal when the archive and normal bits are ignored.
bool SameAttributes(uint32_t A, uint32_t B);

// The entry's owner user and group ids, and its rights (st_mode & 07777).
bool GetOwnerIds(const std::string& Path, uint32_t& UID, uint32_t& GID);
bool GetRights(const std::string& Path, uint32_t& Rights);
// Never through a link; false when refused (changing the owner needs root).
bool SetOwnerIds(const std::string& Path, uint32_t UID, uint32_t GID);
bool SetRights(const std::string& Path, uint32_t Rights);

// The entry's size; 0 when it cannot be read.
int64_t GetFileSize(const std::string& Path);

// Whether Text matches Pattern as a whole, exact case: "*" any run of characters (also
// none), "?" exactly one character, anything else itself. An empty pattern raises
// EKsException "Search string cannot be blank" (the one routine here that raises).
bool WildcardMatch(std::string_view Pattern, std::string_view Text);

// $TMPDIR, else the system's temporary folder, with a trailing "/".
std::string GetTempDir();

// What a read of a file's content stands for: its size and its modification and change times
// to the nanosecond, as fstat gave them on the read's handle. Equal stamps before and after a
// read say that nothing wrote to the file, or changed its status, in between. Size -1: no
// read.
struct TKsContentStamp {
    int64_t Size = -1;
    timespec Modified{};
    timespec Changed{};
};
TKsContentStamp ContentStampOf(const struct stat& Status);
bool SameStamp(const TKsContentStamp& A, const TKsContentStamp& B);

// fstat of Handle into Status, taken once the coarse clock that stamps file times has passed
// the file's modification and change times: a write after that moment changes them, where
// writes within the tick of the last one leave them as they were. Waits a few milliseconds at
// most, only for a file written just now. False when fstat fails.
bool StatPastLastWrite(int Handle, struct stat& Status);

// The MD5 text (32 upper-case hexadecimal characters) of the whole file, read from one handle
// in 1 MiB pieces without changing its last access time, through a link only with
// FollowLinks; Stamp is the file's status just before the read. "" (and Stamp's Size -1) when
// the file cannot be opened or read, or changed while it was read: a hash that stands for no
// one content is none.
std::string ComputeFileMd5(const std::string& Path, bool FollowLinks, TKsContentStamp& Stamp);
// The same, never through a link, without the stamp.
std::string ComputeFileMd5(const std::string& Path);
