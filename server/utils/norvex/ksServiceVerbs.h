#pragma once
// The console's local verbs: they act on the server installed on this computer (its service,
// its configuration folders, its database settings) without logging in. Each shows its own
// messages through KsDialogs() and returns false when it reported a failure, which the
// program turns into exit code 1.

#include <memory>
#include <string>

class TDatabaseSettingsForm;

// The server's service and program.
inline constexpr const char* kServerServiceName = "KestrumServer";
inline constexpr const char* kServerServiceDisplayName = "Halvern KestrumBackup Storage Service";
inline constexpr const char* kServerProgramFileName = "vaultd";

// The server's program folder with its trailing "/", set once by the program start.
void SetServerProgramFolder(const std::string& Folder);
const std::string& ServerProgramFolder();

// The user's trash folder as the desktop's rules place it: $XDG_DATA_HOME/Trash when that
// variable holds an absolute path, else ~/.local/share/Trash; "" without a home.
std::string HomeTrashFolder();
// Moves Path (a file or a folder) to the user's trash (HomeTrashFolder, made with its files/
// and info/ when missing); false, with ErrorCode (Qt's file error) and ErrorText, when the
// trash cannot take it: then it stays where it is, it is never deleted instead nor left
// anywhere but in that trash's files/.
bool DeleteFolderToRecycleBin(const std::string& Path, int& ErrorCode, std::string& ErrorText);

// Nothing happens, and nothing is said, when the server program is not in its folder.
bool RegisterServerService();
bool UnregisterServerService();
bool EnableServerService();
bool DisableServerService();
bool StopServerService();
bool StartServerService();
// StartServerService, and when it succeeded and Verbose, the box that says so.
bool StartServerGracefully(bool Verbose);
// The question "Voulez-vous supprimer les fichiers de configuration locaux ?", then, on Yes,
// ResetLocalConfiguration. No is no failure.
bool ResetServerConfig();
// The configuration folder, then the database folder, to the trash; a failure on the first
// does not stop the second.
bool ResetLocalConfiguration();
// The database settings window over the configuration file, or the error when the file does
// not exist (null then). The caller shows it as its main window and keeps it while it runs.
std::unique_ptr<TDatabaseSettingsForm> ShowDatabaseSettings();
