#pragma once
// The console's local verbs: they act on the server installed on this computer (its service,
// its configuration folders, its database settings) without logging in. Each shows its own
// messages through KsDialogs() and returns false when it reported a failure, which the
// program turns into exit code 1.

#include <memory>
#include <string>

class TDatabaseSettingsForm;
class TKsProcessLock;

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
// TrashedPath (when given) receives where it went.
bool DeleteFolderToRecycleBin(const std::string& Path, int& ErrorCode, std::string& ErrorText,
                              std::string* TrashedPath = nullptr);

// The server program that -register installs as the service: the one in the server's
// program folder; when VAULT_BIN_DIR names no folder, else the one a build puts beside the
// console's own program (the console run from its build). "" when there is none.
std::string RegisteredServerProgram();
// Fails, saying kServerProgramMissingText, when there is no server program to register.
inline constexpr char kServerProgramMissingText[] =
    "Impossible d'installer le service \"%s\" : le programme du serveur \"%s\" est introuvable dans \"%s\". "
    "Indiquez le dossier qui le contient par la variable d'environnement VAULT_BIN_DIR.";
bool RegisterServerService();
// Nothing happens, and nothing is said, when there is no server program to unregister
// (RegisteredServerProgram).
bool UnregisterServerService();
bool EnableServerService();
bool DisableServerService();
bool StopServerService();
// The box of a stop that failed, with Why (the service layer's text).
void ShowServiceStopFailure(const std::string& Why);
bool StartServerService();
// StartServerService, and when it succeeded and Verbose, the box that says so.
bool StartServerGracefully(bool Verbose);
// What of the server runs on this computer, as the end of a sentence: its program (it holds its
// single-instance lock) or its service (started, starting or stopping); "" when nothing does.
std::string RunningServerText();

// The reset's texts: the refusal while the server runs (with RunningServerText), the question
// (with the configuration folder and the catalog's folder), and what was moved where (one line
// per folder moved).
inline constexpr char kResetRefusedText[] =
    "Impossible de r\xE9initialiser la configuration locale : le serveur de sauvegarde fonctionne (%s).\r\n"
    "Arr\xEAtez-le d'abord, puis recommencez. Rien n'a \xE9t\xE9 d\xE9plac\xE9.";
inline constexpr char kResetQuestionText[] =
    "Voulez-vous supprimer les fichiers de configuration locaux ?\r\n\r\n"
    "La configuration du serveur (\"%s\") et son catalogue des sauvegardes (\"%s\") seront d\xE9plac\xE9s "
    "dans la corbeille. Le serveur ne conna\xEEtra plus ni ses utilisateurs, ni ses sauvegardes, tant qu'ils "
    "n'auront pas \xE9t\xE9 remis en place.";
inline constexpr char kResetDoneText[] =
    "La configuration locale a \xE9t\xE9 d\xE9plac\xE9\x65 dans la corbeille :\r\n%s\r\n"
    "Pour la remettre en place, le serveur arr\xEAt\xE9, d\xE9placez ces dossiers \xE0 leur emplacement "
    "d'origine (ou restaurez-les depuis la corbeille du bureau).";

// Refuses while the server runs (kResetRefusedText, a failure); otherwise the question
// kResetQuestionText, then, on Yes, ResetLocalConfiguration while HoldServerLock holds the
// server's lock (refused, its box and a failure). No is no failure.
bool ResetServerConfig();
// Asks again what of the server runs and takes its single-instance lock into Lock when its
// file exists, so that no server starts while the folders move; false, with Refused the box's
// text, when the server runs or its lock cannot be taken.
bool HoldServerLock(TKsProcessLock& Lock, std::string& Refused);
// The database folder, then the configuration folder, to the trash; a failure on the first
// does not stop the second. Then a box says where the moved folders went.
bool ResetLocalConfiguration();
// The database settings window over the configuration file, or the error when the file does
// not exist (null then). The caller shows it as its main window and keeps it while it runs.
std::unique_ptr<TDatabaseSettingsForm> ShowDatabaseSettings();
