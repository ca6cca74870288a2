#pragma once
// The user's own folders as the desktop names them (the XDG base directories): where a
// program of this system keeps the user's settings and what it may throw away.

#include <string>

// ${XDG_CONFIG_HOME:-$HOME/.config}, or "" when neither variable names a place.
std::string UserConfigFolder();
// ${XDG_CACHE_HOME:-$HOME/.cache}, or "" when neither variable names a place.
std::string UserCacheFolder();

// Makes Path, and every missing folder above it, with mode 0700; then insists that Path is a
// folder (not a link) owned by this user, and takes the group's and others' rights away from
// it. False when any of that fails: nothing another account could change is used.
bool MakePrivateFolder(const std::string& Path);
