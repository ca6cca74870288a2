#pragma once
// Where and how a restored version is written on this platform, and how its stored
// properties are put back.
//
// A relative path comes from the server, so it is checked before anything is made from it: a
// server, or whoever speaks for it, must not make the kernel write outside the destination.
// Below the destination no link is ever followed: folders are made one level at a time and a
// component that is a link (or anything but a folder) is refused. The destination itself may
// be a link: the host chose it.
//
// A version is always written into a temporary file beside its target, mode 0600 while it is
// written, and takes the target's place by one rename only when whole and checked: whenever
// anything fails (a wrong pass phrase, a damaged block, a cut connection, a cancel) the
// temporary file is removed and the local copy stays exactly as it was, bytes, rights and
// dates. The rename never follows a link: a link, or a hard link to another file, standing at
// the target's name is replaced, never written through.
//
// The temporary file has no name while it is written (O_TMPFILE), so that a restore killed
// then leaves nothing behind: it is named only to be renamed onto the target. Where the file
// system makes no unnamed file, it is named from the start. Its name is the target's followed
// by ".~tmp" and eight characters that make it unique, taken with O_EXCL (or a link that
// fails on a name in use), so that no file already there (the user's, or another restore
// thread's temporary file) is ever taken; the target's name is cut short in it when the whole
// would pass the longest name a folder holds. What a killed restore left under such a name is
// removed when its file is restored again (TKsRestoreLeftovers).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ksBackupStack.h"
#include "ksMutex.h"

// What follows the target's name in the name of its temporary file, before the unique part.
inline constexpr char kKsRestoreTempSuffix[] = ".~tmp";

// Bits of the attribute flags of a restore.
inline constexpr uint8_t kKsRestoreAttributes = 0x1; // nothing carries attributes here
inline constexpr uint8_t kKsRestoreDates = 0x2;
inline constexpr uint8_t kKsRestoreOwner = 0x4;
inline constexpr uint8_t kKsRestoreRights = 0x8;

// A relative path the server may name: not empty, not starting with "/", no empty, "." or
// ".." component, no NUL.
bool IsSafeRelativePath(const std::string& Path);

// The relative path of a version as this platform names it: when the backup's original
// platform separates folders with "\", each "\" becomes "/". This platform forbids no other
// character. Only a relative path is translated, never a destination.
std::string TranslateRelativePath(const std::string& RelativePath, uint8_t OriginalPlatform);

// The folder part and the name of a path ("a/b/c" gives "a/b" and "c"; "c" gives "" and "c").
void SplitFolderAndName(const std::string& Path, std::string& Folder, std::string& Name);

// A handle of the folder RelativeFolder ("" for the destination itself) below Destination,
// walked one component at a time without following a link. With Create, missing folders are
// made (the destination with its parents, following links, since the host named it; those
// below it one level at a time). RelativeFolder must be safe (IsSafeRelativePath) or empty.
// -1 with errno when a component is missing (without Create), a link or not a folder. With
// Made, the folders this call made are appended to it: those from the destination upwards
// that were missing as absolute paths, then those below it as paths relative to Destination.
struct TKsFoldersMade {
    std::vector<std::string> Above; // the destination and its parents, absolute
    std::vector<std::string> Below; // relative to the destination
};
int OpenFolderBeneath(const std::string& Destination, const std::string& RelativeFolder, bool Create,
                      TKsFoldersMade* Made = nullptr);

// The mode a new file of this process gets: 0666 less the process's umask.
mode_t NewFileMode();

// The properties of the entry Name in the folder of FolderHandle, read without following a
// link, as a backup reads them: size, rights, owner ids, modification and last access times.
// False when it cannot be read or is not a regular file.
bool ReadLocalItem(int FolderHandle, const std::string& Name, TKsFileVersionItem& Item);

// The MD5 text of the file Name in the folder of FolderHandle (never through a link); "" when
// it cannot be read.
std::string LocalFileMd5(int FolderHandle, const std::string& Name);

// Whether a local file's properties equal its version's as far as a restore puts them back:
// size and modification second always; rights when CompareRights, owner and group when
// CompareOwners.
bool SameRestoredMetadata(const TKsFileVersionItem& Local, const TKsFileVersionItem& Version, bool CompareRights,
                          bool CompareOwners);

// What of Flags a restore puts back on this platform for a backup of OriginalPlatform: each
// part only when both platforms carry it (dates: the modification or last access time; owner:
// user and group ids; rights). kKsRestoreAttributes never stays.
uint8_t EffectiveRestoreFlags(uint8_t Flags, uint8_t OriginalPlatform);

// Puts back the stored properties of Item on the entry Name of the folder of FolderHandle,
// never through a link, in this order: dates (modification and last access time in one call),
// owner and group (a refusal when the process may not give files away is ignored), rights
// (st_mode & 07777, after the owner, whose change clears the set-id bits). Flags are
// effective flags (EffectiveRestoreFlags). False when the dates or the rights could not be set.
bool RestoreItemProperties(int FolderHandle, const std::string& Name, const TKsFileVersionItem& Item, uint8_t Flags);

// Whether Entry is a name TKsRestoreFile gives the temporary file of Name in a folder whose
// names hold at most Longest bytes: Name (cut short as it would be), ".~tmp" and eight digits
// or small letters.
bool IsRestoreTemporaryName(const std::string& Entry, const std::string& Name, size_t Longest);

// The temporary files that restores killed before they could remove them left in the folders a
// run writes into. A folder is listed once, the first time a file of it is restored, so that a
// run never lists a folder per file; a file then removes what is listed under its own name
// alone. What this run's threads make there comes after the listing: no file being written is
// ever removed. Any thread.
class TKsRestoreLeftovers {
public:
    // Removes the regular files of the folder of FolderHandle (a handle of it, O_PATH will
    // do) that IsRestoreTemporaryName says are Name's, as the folder was when first listed.
    void RemoveFor(int FolderHandle, const std::string& Name);

private:
    TKsMutex FLock;
    // Per folder (device, inode): the names that may be temporary files, not yet removed.
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> FFolders KS_GUARDED_BY(FLock);
};

// The folders a restore made for the files it writes. A folder made for files that all failed
// would stay behind empty: once no thread of the restore writes any more, RemoveEmpty removes
// every folder made that is still empty, the deepest first. A folder that holds anything (a
// file restored, or put there by someone else meanwhile) stays. Any thread.
class TKsMadeFolders {
public:
    // Keeps what one OpenFolderBeneath of Destination made.
    void Add(const std::string& Destination, const TKsFoldersMade& Made);
    // Removes the folders kept that are empty, never through a link below a destination, and
    // forgets them all.
    void RemoveEmpty();

private:
    TKsMutex FLock;
    // (destination, relative folder), or (absolute folder, "") for the destination and its
    // parents.
    std::set<std::pair<std::string, std::string>> FFolders KS_GUARDED_BY(FLock);
};

// The file a restored version is written into. One object per download, one thread.
class TKsRestoreFile {
public:
    // Prepares the temporary file of RelativePath (safe, checked by the caller) below
    // Destination: the folders are made (and kept in Made when given), the leftovers of the
    // target's name are removed (when Leftovers is given) and the temporary file is created
    // 0600, unnamed when Unnamed and the file system can; nothing at the target's name is
    // touched. EKsLocalException, with nothing left behind, when any of that fails (a folder
    // component that is a link, a folder at the target's name).
    TKsRestoreFile(const std::string& Destination, const std::string& RelativePath,
                   TKsRestoreLeftovers* Leftovers = nullptr, bool Unnamed = true, TKsMadeFolders* Made = nullptr);
    // Closes the temporary file and removes it when not committed.
    ~TKsRestoreFile();
    TKsRestoreFile(const TKsRestoreFile&) = delete;
    TKsRestoreFile& operator=(const TKsRestoreFile&) = delete;

    // Empties the temporary file for a new attempt.
    void Rewind();
    // Appends Size bytes; EKsLocalException when the system refuses.
    void Write(const void* Data, size_t Size);
    // The bytes written since the last Rewind.
    int64_t Written() const { return FWritten; }
    // Gives the temporary file Mode, names it when it has no name, closes it and renames it
    // onto the target (a link at the target's name is replaced, never followed).
    // EKsLocalException when any of it fails; the temporary file is then removed and the
    // target stays as it was.
    void Commit(mode_t Mode);
    // Whether the temporary file has no name (yet).
    bool Unnamed() const { return !FNamed; }

    // The handle of the target's folder, open while the object lives.
    int FolderHandle() const { return FFolder; }
    const std::string& TargetName() const { return FName; }
    const std::string& WriteName() const { return FWriteName; }
    // Destination and relative path joined, for messages and events.
    const std::string& TargetPath() const { return FTargetPath; }
    // The temporary file's path: the name it has, or the one it is to get at the commit.
    const std::string& WritePath() const { return FWritePath; }

private:
    // Picks a new name for the temporary file.
    void NameAgain();

    int FFolder = -1;
    int FHandle = -1;
    std::string FName;
    std::string FWriteName;
    std::string FTargetPath;
    std::string FWritePath;
    size_t FLongest = 0; // the longest name the folder holds
    bool FNamed = false; // the temporary file has FWriteName in the folder
    bool FCommitted = false;
    int64_t FWritten = 0;
};
