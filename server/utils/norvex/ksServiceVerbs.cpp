#include "ksServiceVerbs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <filesystem>

#include "DatabaseSettingsFormUnit.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksProcessLock.h"
#include "ksQtText.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksUtils.h"
#include "ksWinSvcUtils.h"

namespace {

std::string gServerProgramFolder;

bool ShowError(const std::string& Caption, const std::string& Text)
{
    KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, Caption, Text);
    return false;
}

std::string ServerProgramFile()
{
    return gServerProgramFolder + kServerProgramFileName;
}

// The server program a build made, seen from the console's own folder, or "" when the console
// was not run from a build or its build made none.
std::string BuildServerProgramFile()
{
    std::error_code error;
    const std::filesystem::path console = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return "";
    }
    const std::filesystem::path program =
        (console.parent_path() / KS_BUILD_SERVER_FOLDER / kServerProgramFileName).lexically_normal();
    return IsExistingFile(program.string()) ? program.string() : "";
}

// The folder as the server-paths library gives it, without its trailing "/".
std::string WithoutTrailingDelimiter(std::string Folder)
{
    while (Folder.size() > 1 && Folder.back() == '/') {
        Folder.pop_back();
    }
    return Folder;
}

} // namespace

void SetServerProgramFolder(const std::string& Folder)
{
    gServerProgramFolder = Folder;
}

const std::string& ServerProgramFolder()
{
    return gServerProgramFolder;
}

std::string HomeTrashFolder()
{
    // XDG: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    std::string data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        data = std::string(home) + "/.local/share";
    } else {
        return "";
    }
    return WithoutTrailingDelimiter(data) + "/Trash";
}

bool DeleteFolderToRecycleBin(const std::string& Path, int& ErrorCode, std::string& ErrorText, std::string* TrashedPath)
{
    const auto fail = [&](QFileDevice::FileError Code, const std::string& Text) {
        ErrorCode = static_cast<int>(Code);
        ErrorText = Text;
        return false;
    };
    // Qt 6.4 takes a trash it cannot make for the current folder: it would write files/ and
    // info/ there and report success. The trash is made here first, and Qt's result checked.
    const std::string trash = HomeTrashFolder();
    if (trash.empty()) {
        return fail(QFileDevice::RenameError, "aucun dossier personnel pour la corbeille");
    }
    const QString trashFiles = QFile::decodeName(QByteArray::fromStdString(trash + "/files"));
    const QString trashInfo = QFile::decodeName(QByteArray::fromStdString(trash + "/info"));
    for (const QString& folder : {QFile::decodeName(QByteArray::fromStdString(trash)), trashFiles, trashInfo}) {
        if (QFileInfo(folder).isDir()) {
            continue;
        }
        // The trash is the user's alone, as the desktop's own makes it.
        if (!QDir().mkpath(folder) ||
            !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
            return fail(QFileDevice::RenameError,
                        FormatShown("impossible de cr\xE9\x65r la corbeille \"%s\"", QStringToText(folder)));
        }
    }
    const QString original = QFile::decodeName(QByteArray(Path.data(), static_cast<qsizetype>(Path.size())));
    QFile file(original);
    if (!file.moveToTrash()) {
        return fail(file.error(), QStringToText(file.errorString()));
    }
    const QString moved = QFileInfo(file.fileName()).absoluteFilePath();
    if (QFileInfo(QFileInfo(moved).absolutePath()).canonicalFilePath() != QFileInfo(trashFiles).canonicalFilePath()) {
        // Somewhere else than the trash: put it back where it was, with no record left behind.
        const QFileInfo movedInfo(moved);
        QFile::remove(
            movedInfo.absoluteDir().absoluteFilePath(QStringLiteral("../info/%1.trashinfo").arg(movedInfo.fileName())));
        const bool restored = QDir().rename(moved, original);
        return fail(QFileDevice::RenameError,
                    restored ? FormatShown("la corbeille \"%s\" n'a pas pu le recevoir", trash)
                             : FormatShown("la corbeille \"%s\" n'a pas pu le recevoir et il se trouve maintenant dans "
                                           "\"%s\"",
                                           trash, QStringToText(moved)));
    }
    ErrorCode = 0;
    ErrorText.clear();
    if (TrashedPath != nullptr) {
        *TrashedPath = QStringToText(moved);
    }
    return true;
}

std::string RegisteredServerProgram()
{
    if (IsExistingFile(ServerProgramFile())) {
        return ServerProgramFile();
    }
    // A folder the administrator named is the only place looked at.
    if (const char* named = std::getenv("VAULT_BIN_DIR"); named != nullptr && *named != '\0') {
        return "";
    }
    return BuildServerProgramFile();
}

bool RegisterServerService()
{
    const std::string program = RegisteredServerProgram();
    if (program.empty()) {
        return ShowError(GetApplicationTitle(), FormatShown(kServerProgramMissingText, kServerServiceName,
                                                            kServerProgramFileName, ServerProgramFolder()));
    }
    if (!InstallServerService(program, kServerServiceName, kServerServiceDisplayName)) {
        return ShowError(GetApplicationTitle(), FormatShown("Impossible d'installer le service \"%s\" : %s.",
                                                            kServerProgramFileName, ServiceLastErrorText()));
    }
    return true;
}

bool UnregisterServerService()
{
    if (RegisteredServerProgram().empty()) {
        return true;
    }
    if (!RemoveService(kServerServiceName)) {
        return ShowError(GetApplicationTitle(), FormatShown("Impossible de d\xE9sinstaller le service \"%s\" : %s.",
                                                            kServerProgramFileName, ServiceLastErrorText()));
    }
    return true;
}

bool EnableServerService()
{
    if (!SetServiceStartType(kServerServiceName, true)) {
        return ShowError("Erreur d'activation du service", FormatShown("Impossible d'activer le service %s: %s.",
                                                                       kServerServiceName, ServiceLastErrorText()));
    }
    return true;
}

bool DisableServerService()
{
    if (!SetServiceStartType(kServerServiceName, false)) {
        return ShowError(
            "Erreur de d\xE9sactivation du service",
            FormatShown("Impossible de d\xE9sactiver le service %s: %s.", kServerServiceName, ServiceLastErrorText()));
    }
    return true;
}

void ShowServiceStopFailure(const std::string& Why)
{
    ShowError("Erreur d'arr\xEAt du service",
              FormatShown("Impossible d'arr\xEAter le service \"%s\" : %s.", kServerServiceName, Why));
}

bool StopServerService()
{
    if (!StopNamedService("", kServerServiceName)) {
        ShowServiceStopFailure(ServiceLastErrorText());
        return false;
    }
    return true;
}

bool StartServerService()
{
    if (!StartNamedService("", kServerServiceName)) {
        return ShowError("Erreur de d\xE9marrage du service",
                         FormatShown("Impossible de d\xE9marrer le service \"%s\" : %s.", kServerServiceName,
                                     ServiceLastErrorText()));
    }
    return true;
}

bool StartServerGracefully(bool Verbose)
{
    if (!StartServerService()) {
        return false;
    }
    if (Verbose) {
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Information, TKsMessageButtons::Ok,
                               "Succ\xE8s du d\xE9marrage du service",
                               "Le service a \xE9t\xE9 d\xE9marr\xE9 avec succ\xE8s.");
    }
    return true;
}

std::string RunningServerText()
{
    std::string etc;
    try {
        etc = QueryServerEtcDir();
    } catch (const std::exception&) {
        // No installation to ask: its service may still be known.
    }
    if (!etc.empty()) {
        const std::string lockFile = IncludeTrailingPathDelimiter(etc) + kKsServerLockFileName;
        if (TKsProcessLock::IsHeldElsewhere(lockFile)) {
            return FormatShown("son programme d\xE9tient le verrou \"%s\"", lockFile);
        }
    }
    TKsServiceStatus status;
    std::string error;
    if (!ServiceControl().QueryStatus(kServerServiceName, status, error)) {
        return ""; // not registered, or its manager cannot tell: the lock answered for the program
    }
    switch (status.CurrentState) {
    case kServiceRunning:
        return FormatShown("le service \"%s\" est d\xE9marr\xE9", kServerServiceName);
    case kServiceStartPending:
        return FormatShown("le service \"%s\" est en cours de d\xE9marrage", kServerServiceName);
    case kServiceStopPending:
        return FormatShown("le service \"%s\" est en cours d'arr\xEAt", kServerServiceName);
    default:
        return "";
    }
}

bool ResetServerConfig()
{
    // The catalog of a running server is open: moved, the server would refuse every login and
    // write into files nobody finds any more.
    const std::string running = RunningServerText();
    if (!running.empty()) {
        return ShowError(GetApplicationTitle(), FormatShown(kResetRefusedText, running));
    }
    const TKsMessageAnswer answer =
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Information, TKsMessageButtons::YesNo, GetApplicationTitle(),
                               FormatShown(kResetQuestionText, WithoutTrailingDelimiter(QueryServerEtcDir()),
                                           WithoutTrailingDelimiter(QueryServerDatabaseDir())));
    if (answer != TKsMessageAnswer::Yes) {
        return true;
    }
    // A server may have started while the question was open: asked again, and its lock held
    // while the folders move, so that none starts meanwhile.
    TKsProcessLock serverLock;
    std::string refused;
    if (!HoldServerLock(serverLock, refused)) {
        return ShowError(GetApplicationTitle(), refused);
    }
    return ResetLocalConfiguration();
}

bool HoldServerLock(TKsProcessLock& Lock, std::string& Refused)
{
    const std::string running = RunningServerText();
    if (!running.empty()) {
        Refused = FormatShown(kResetRefusedText, running);
        return false;
    }
    std::string etc;
    try {
        etc = QueryServerEtcDir();
    } catch (const std::exception&) {
        return true; // no installation: no server of it to keep out
    }
    // Only an existing lock file is taken: one made here (by root, say) would shut out a
    // server running under its own account, should the folder stay.
    const std::string lockFile = IncludeTrailingPathDelimiter(etc) + kKsServerLockFileName;
    if (!IsExistingFile(lockFile)) {
        return true;
    }
    bool busy = false;
    std::string error;
    if (Lock.TryAcquire(lockFile, busy, error)) {
        return true;
    }
    Refused = busy ? FormatShown(kResetRefusedText, FormatShown("son programme d\xE9tient le verrou \"%s\"", lockFile))
                   : FormatShown("Impossible de r\xE9initialiser la configuration locale : le verrou \"%s\" du serveur "
                                 "n'a pas pu \xEAtre pris (%s). Rien n'a \xE9t\xE9 d\xE9plac\xE9.",
                                 lockFile, error);
    return false;
}

bool ResetLocalConfiguration()
{
    bool done = true;
    std::string moves;
    // The catalog first: the server's lock lies in the configuration folder, and a server
    // started once that folder moved would find no catalog to open, never a catalog moving.
    for (const std::string& folder : {QueryServerDatabaseDir(), QueryServerEtcDir()}) {
        int errorCode = 0;
        std::string errorText;
        std::string trashed;
        const std::string original = WithoutTrailingDelimiter(folder);
        if (!DeleteFolderToRecycleBin(original, errorCode, errorText, &trashed)) {
            done = ShowError(GetApplicationTitle(),
                             FormatShown("Impossible de supprimer \"%s\" : %s.", folder, errorText));
        } else {
            moves += FormatShown("\"%s\" est maintenant \"%s\".\r\n", original, trashed);
        }
    }
    if (!moves.empty()) {
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Information, TKsMessageButtons::Ok, GetApplicationTitle(),
                               FormatShown(kResetDoneText, moves));
    }
    return done;
}

std::unique_ptr<TDatabaseSettingsForm> ShowDatabaseSettings()
{
    const std::string path = QueryServerConfigFile();
    if (!IsExistingFile(path)) {
        ShowError(GetApplicationTitle(),
                  FormatShown("Le fichier de configuration \"%s\" n'existe pas et ne peut \xEAtre "
                              "charg\xE9 par l'application.",
                              path));
        return nullptr;
    }
    auto window = std::make_unique<TDatabaseSettingsForm>();
    window->SetConfigFileName(path);
    window->show();
    return window;
}
