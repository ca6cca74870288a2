#pragma once
// Stand-in for the maker's server-paths library: where the server's folders and its
// configuration file are, and the writer identity of this installation.
//
// Everything but the programs lives under one home folder, VAULT_HOME (default /var/lib/vault):
//   etc/vaultd.ini   the configuration file
//   etc/writer.uid   the writer identity (one line of text)
//   etc/             the server's own data files
//   log/             the log files
//   db/              the catalog
// A folder that is missing is created (mode 0750) by the call that names it.
//
// Each getter fills Buffer, which holds Size bytes, with the text and a NUL; a text that does
// not fit is not cut but reported as a failure. Folders come without a trailing "/". Every
// call returns false when it fails (no home, a folder that cannot be created, a null or too
// small buffer, an unreadable identity file), leaving Buffer's content undefined.

extern "C" {
bool ksbGetServerConfigFile(char* Buffer, int Size);
bool ksbGetServerLogDir(char* Buffer, int Size);
bool ksbGetServerEtcDir(char* Buffer, int Size);
bool ksbGetServerDatabaseDir(char* Buffer, int Size);
// The server's program folder: VAULT_BIN_DIR when set (made absolute), else the folder of the
// running executable, where the programs of one installation lie side by side.
bool ksbGetServerBinDir(char* Buffer, int Size);

// Starts the program FileName of the server's program folder with Arguments (null: none;
// split as a command line is) in a session of its own, and returns at once: the caller does
// not wait for it and has nothing to reap. Owner and Mode (the window and how the program
// would show) have no meaning here. False when FileName is not a bare file name (empty, "."
// or "..", or holding a "/") or the program could not be executed.
bool ksbServerRunBin(void* Owner, const char* FileName, const char* Arguments, int Mode);

// The identity may be empty (none stored yet).
bool ksbGetLocalWriterUID(char* Buffer, int Size);
// Stores UID, replacing the one kept; an empty text clears it. Fails on a null pointer, a
// text of 127 characters or more, or one holding a control character.
bool ksbSetLocalWriterUID(const char* UID);
}
