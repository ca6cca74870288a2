#pragma once
// A small file replaced whole: the new text goes to a temporary file beside it, which takes
// its mode and then the file's name by one rename, so a reader sees the old file or the new
// one, never part of either.

#include <string>
#include <sys/types.h>

// Writes Text as File with Mode. On failure File is as it was, no temporary file is left, and
// Error holds the system's text for the failure.
bool KsReplaceFile(const std::string& File, const std::string& Text, mode_t Mode, std::string& Error);
