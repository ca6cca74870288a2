#pragma once
// Whether the folder of a storage account can hold backups, asked before an account is kept
// with a new location: a location that fails here fails every run of the account's backups
// later (538), when nobody is at the console to hear it.
//
// The routine keeps no state and may be called from any thread; it may create the folder.

#include <string>

// "" when AccessString (a plain folder or a storage access string, see ResolveAccountPath)
// names an absolute folder that exists or could be made, in which the server can write, and that is
// neither the server's home folder nor inside one of the server's own folders (etc, log, the
// catalog's folder, the program folder unless it holds the home), where backups would mix
// with what the server itself keeps. Otherwise why not, naming the folder. Folders are compared after symbolic links are
// followed. A missing folder is made (with its parents), as the first run would.
std::string AccountFolderProblem(const std::string& AccessString);

// True when the folders two storage locations name (read as AccountFolderProblem reads them,
// links followed) are one, or one lies inside the other: the backups of two accounts there
// would share folders. A location that names no absolute folder overlaps none.
bool AccountFoldersOverlap(const std::string& AccessString, const std::string& Other);
