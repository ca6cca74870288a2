#pragma once
// A small file replaced whole: the new text goes to a temporary file beside it, which takes
// its mode and then the file's name by one rename, so a reader sees the old file or the new
// one, never part of either.

#include <string>
#include <sys/types.h>

// Writes Text as File with Mode (whatever the process's umask). On failure File is as it was,
// no temporary file is left, and Error holds the system's text for the failure. A crash or a
// power cut soon after may still leave the old file, or an empty one: for files that a reader
// only needs while the system runs (settings the user saves again, a service's records).
bool KsReplaceFile(const std::string& File, const std::string& Text, mode_t Mode, std::string& Error);

// The same, for a file that must outlive a power cut once the call returned true (a later
// start or the catalog relies on it): the new file is synced before its rename and its folder
// after it (through KsStorageSync), so the disk holds the old content or the new one. When the
// new file's sync fails File is as it was; when the folder's sync fails, File holds Text but
// its name may not have reached the disk, and the call returns false all the same.
bool KsReplaceFileDurably(const std::string& File, const std::string& Text, mode_t Mode, std::string& Error);
