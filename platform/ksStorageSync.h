#pragma once
// Durability of the files the server writes before the catalog (or a later read) relies on
// them. The catalog commits with forced writes; a stored file it names must be on the disk
// first, bytes and name both, or a power cut leaves a catalog that names a file that never
// reached the disk. The same holds for the small files the server keeps for its next start
// (see KsReplaceFileDurably in ksFileReplace.h).
//
// Every such sync goes through one seam, KsStorageSync, so that a test can see when the syncs
// happen (between the renames and the catalog commit) and make one fail. The seam is
// process-wide; the default does the real work.

#include <functional>
#include <string>

enum class TKsSyncKind {
    FileSystem, // syncfs of the file system that holds the path: every file and rename there
    File,       // fsync of one file: its bytes
    Folder,     // fsync of one folder: the names created, renamed or removed in it
};

// True when done; false with the reason in Error (the system's text).
using TKsStorageSyncProc = std::function<bool(TKsSyncKind Kind, const std::string& Path, std::string& Error)>;

// Runs the installed sync (by default KsSyncNow). Thread-safe.
bool KsStorageSync(TKsSyncKind Kind, const std::string& Path, std::string& Error);
// The real sync, whatever is installed.
bool KsSyncNow(TKsSyncKind Kind, const std::string& Path, std::string& Error);
// Installs Proc in place of the real sync; an empty Proc puts the real one back. For tests.
void SetStorageSyncProc(TKsStorageSyncProc Proc);
