#pragma once
// The console's small registry of the current user. A key "Software\<maker>\<program>\<section>"
// is the section [<section>] of <program>.ini in the profile folder,
// ${XDG_CONFIG_HOME:-$HOME/.config}/vault/, where the profile store keeps the rest of the
// user's settings. Failures are silent: a read gives the default, a write returns false.
//
// The files may hold a password ([NvLocalAccess]), so they are written with mode 0600 in a
// folder made with mode 0700. GUI thread only (no lock around the read-modify-write).

#include <string>

// The login dialog's last remote server, port and user.
inline constexpr char kLoginWindowCacheKey[] = "Software\\Halvern\\KestrumAdmin\\NvLoginWindowCache";
// The local access of default mode and of the graceful stop; read, never written.
inline constexpr char kLocalAccessKey[] = "Software\\Halvern\\KestrumAdmin\\NvLocalAccess";

// The file and the section that hold Key; false for a key of fewer than two parts or whose
// program part could not be a file name.
bool RegKeyLocation(const std::string& Key, std::string& FileName, std::string& Section);

// Value := Default, or the text of Name under Key when the file and the value exist.
void RegReadString(const std::string& Key, const std::string& Name, const std::string& Default, std::string& Value);
// Writes Value under Key when Name is missing or holds another text (compared exactly),
// making the folder and the file when missing. False when the file cannot be read or
// written, or Value cannot be kept (a line break).
bool RegWriteString(const std::string& Key, const std::string& Name, const std::string& Value);
