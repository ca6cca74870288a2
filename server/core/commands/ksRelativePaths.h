#pragma once
// The relative paths clients name files by under a root: what the server stores and hands
// back to every later restore, which writes the file at the root's place joined with it. A
// path that could leave that place, or that names no file, is refused before anything is
// stored.

#include <string>

// True for one or more names joined by "/" or "\" (a client's platform may use either). False
// for an empty path; an absolute one (a separator first, or a drive letter, a colon and a
// separator); an empty name (two separators in a row, or one at either end); a name "." or
// ".."; and a NUL, CR or LF anywhere.
bool IsStorableRelativePath(const std::string& Path);
