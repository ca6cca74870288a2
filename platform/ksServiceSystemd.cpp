/*
 * Registers, starts, stops and polls one service by running systemctl, with the unit file kept
 * under the home folder. Systemctl runs a command and collects its output, Show turns that output
 * into properties, and ReadStatus joins them with the stop flag and listening count of this object
 * to name a state. The service name passed in is ignored, since the unit name is a constant.
 * Starts and stops are merely queued, so the caller learns the outcome by polling QueryStatus on
 * the same object.
 */
#include "ksServiceSystemd.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ksFileReplace.h"
#include "ksProcessProbe.h"

extern char** environ;

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr uint32_t kWaitHintMs = 500;

std::string SystemText(int Error)
{
    return std::strerror(Error);
}

// A value of the unit file in systemd's quoting: double quotes around it, with "\" and '"'
// escaped, so that blanks in a path do not split it, and "%" doubled, so that systemd reads
// no specifier in it.
std::string Quoted(const std::string& Value)
{
    std::string text = "\"";
    // A value of /opt/my "x" 50% comes out as "/opt/my \"x\" 50%%".
    for (const char c : Value) {
        if (c == '"' || c == '\\') {
            text += '\\';
        } else if (c == '%') {
            text += '%';
        }
        text += c;
    }
    return text + "\"";
}

// A control character (a line break above all) would end the unit's line early and start
// a directive of the folder name's choosing: such a value is refused, not written.
bool HasControlCharacter(const std::string& Value)
{
    for (const char c : Value) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for codes
        // below 0x20; the cast keeps such names acceptable.
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7F) {
            return true;
        }
    }
    return false;
}

bool StartsWith(const std::string& Text, const char* Prefix)
{
    return Text.rfind(Prefix, 0) == 0;
}

// The owner and group names of Path (numbers when they have no name).
bool OwnerOf(const std::string& Path, std::string& User, std::string& Group)
{
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0) {
        return false;
    }
    const passwd* account = ::getpwuid(info.st_uid);
    User = account != nullptr ? account->pw_name : std::to_string(info.st_uid);
    const group* grp = ::getgrgid(info.st_gid);
    Group = grp != nullptr ? grp->gr_name : std::to_string(info.st_gid);
    return true;
}

} // namespace

TKsSystemdService::TKsSystemdService(std::string Home) : FHome(std::move(Home)) {}

std::string TKsSystemdService::UnitFile() const
{
    return FHome + "/service/" + kSystemdUnitName;
}

// Fills the template line by line; a line that matches no prefix is copied as it is, and a
// directive the template lacks is not added. User and Group go in unquoted, so Register has to
// check them first.
std::string TKsSystemdService::UnitText(const std::string& BinaryPath, const std::string& Home, const std::string& User,
                                        const std::string& Group)
{
    std::istringstream lines(kVaultdUnitTemplate);
    std::string text;
    std::string line;
    while (std::getline(lines, line)) {
        if (StartsWith(line, "ExecStart=")) {
            line = "ExecStart=" + Quoted(BinaryPath);
        } else if (StartsWith(line, "Environment=VAULT_HOME=")) {
            line = "Environment=" + Quoted("VAULT_HOME=" + Home);
        } else if (StartsWith(line, "User=")) {
            line = "User=" + User;
        } else if (StartsWith(line, "Group=")) {
            line = "Group=" + Group;
        }
        text += line + "\n";
    }
    return text;
}

// True when systemctl ended with exit code 0. Standard output is collected in Output, while its
// error output goes wherever the caller's goes. The arguments pass as a vector, so no shell splits
// a path with blanks.
bool TKsSystemdService::Systemctl(const std::vector<std::string>& Arguments, std::string& Output, std::string& Error)
{
    Output.clear();
    std::vector<std::string> args = {"systemctl"};
    args.insert(args.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        Error = SystemText(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output lacks close-on-exec, unlike both pipe ends, so it is the one
    // write end systemctl keeps, and the pipe ends when it does.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // This form searches PATH for systemctl and returns the error number itself instead of setting
    // errno.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        Error = "systemctl: " + SystemText(spawned);
        return false;
    }
    char buffer[4096];
    // The output is read to its end before the wait: a child that fills the pipe blocks until
    // someone reads, and waiting first would hang both. The parent's write end is closed by now,
    // or the end would not come.
    while (true) {
        const ssize_t count = ::read(pipe[0], buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        Output.append(buffer, static_cast<size_t>(count));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Error = SystemText(errno);
            return false;
        }
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) {
        char text[128];
        std::snprintf(text, sizeof(text), kSystemctlFailedText, code);
        Error = text;
        return false;
    }
    return true;
}

bool TKsSystemdService::Show(std::map<std::string, std::string>& Properties, std::string& Error)
{
    std::string output;
    // The answer is lines such as "MainPID=812". systemctl show also succeeds for a unit it does
    // not know and says so in LoadState, which is why callers test that property after a true
    // result.
    if (!Systemctl({"show", kSystemdUnitName, "-p", "LoadState,ActiveState,UnitFileState,MainPID"}, output, Error)) {
        return false;
    }
    Properties.clear();
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equal = line.find('=');
        if (equal != std::string::npos) {
            Properties[line.substr(0, equal)] = line.substr(equal + 1);
        }
    }
    return true;
}

bool TKsSystemdService::IsRegistered(const std::string& /*Name*/, bool& Registered, std::string& Error)
{
    std::map<std::string, std::string> properties;
    if (!Show(properties, Error)) {
        return false;
    }
    Registered = properties["LoadState"] == "loaded";
    return true;
}

bool TKsSystemdService::Register(const TKsServiceDefinition& Definition, std::string& Error)
{
    std::string user;
    std::string group;
    if (!OwnerOf(FHome, user, group)) {
        Error = SystemText(errno);
        return false;
    }
    // All four values end up in the unit file, so they are checked before the folder or the file
    // is made.
    const std::string* const values[] = {&Definition.BinaryPath, &FHome, &user, &group};
    for (const std::string* value : values) {
        if (HasControlCharacter(*value)) {
            Error = SystemText(EINVAL);
            return false;
        }
    }
    const std::string folder = FHome + "/service";
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        Error = SystemText(errno);
        return false;
    }
    if (!KsReplaceFile(UnitFile(), UnitText(Definition.BinaryPath, FHome, user, group), 0644, Error)) {
        return false;
    }
    std::string output;
    // Given a path, enable also links the unit file into systemd's own folders, which it needs
    // because the file lies in the home. The file must therefore be written first.
    return Systemctl({"enable", UnitFile()}, output, Error);
}

bool TKsSystemdService::Remove(const std::string& /*Name*/, std::string& Error)
{
    std::string output;
    // Disabling comes first, while the unit file is still there, and takes away the links; the
    // reload at the end makes systemd forget the deleted file. A running program is not stopped.
    if (!Systemctl({"disable", kSystemdUnitName}, output, Error)) {
        return false;
    }
    if (::unlink(UnitFile().c_str()) != 0 && errno != ENOENT) {
        Error = SystemText(errno);
        return false;
    }
    return Systemctl({"daemon-reload"}, output, Error);
}

bool TKsSystemdService::SetStartType(const std::string& /*Name*/, bool Enabled, std::string& Error)
{
    std::string output;
    return Systemctl({Enabled ? "enable" : "disable", kSystemdUnitName}, output, Error);
}

bool TKsSystemdService::ReadStatus(TKsServiceStatus& Status, std::string& Error)
{
    std::map<std::string, std::string> properties;
    if (!Show(properties, Error)) {
        return false;
    }
    if (properties["LoadState"] != "loaded") {
        Error = kServiceMissingText;
        return false;
    }
    Status = {};
    // The reference stays valid although the lookup of MainPID below may insert an entry: a map
    // does not move its elements.
    const std::string& active = properties["ActiveState"];
    if (active == "inactive" || active == "failed") {
        FListeningPolls = 0;
        Status.CurrentState = kServiceStopped;
        return true;
    }
    Status.WaitHint = kWaitHintMs;
    // The flag covers the time in which a queued stop has not yet changed ActiveState;
    // "deactivating" covers a stop that someone else asked for.
    if (FStopRequested || active == "deactivating") {
        Status.CurrentState = kServiceStopPending;
        Status.CheckPoint = ++FCheckPoint;
        return true;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(properties["MainPID"].c_str()));
    // The condition covers both tests: while the unit is "activating" no socket is looked for and
    // the count returns to 0. Two polls in a row must find the main process listening before the
    // state is running.
    FListeningPolls = active == "active" && ProcessIsListening(pid) ? FListeningPolls + 1 : 0;
    if (FListeningPolls >= 2) {
        Status.CurrentState = kServiceRunning;
        Status.WaitHint = 0;
        return true;
    }
    Status.CurrentState = kServiceStartPending;
    Status.CheckPoint = ++FCheckPoint;
    return true;
}

bool TKsSystemdService::RequestStart(const std::string& /*Name*/, TKsServiceStatus& Status, std::string& Error)
{
    std::map<std::string, std::string> properties;
    if (!Show(properties, Error)) {
        return false;
    }
    if (properties["LoadState"] != "loaded") {
        Error = kServiceMissingText;
        return false;
    }
    if (properties["UnitFileState"] == "disabled") {
        Error = kServiceDisabledText;
        return false;
    }
    FStopRequested = false;
    FCheckPoint = 0;
    // The count starts anew even when the unit is already active, so the first answer to such a
    // request is start pending and the next poll can say running.
    FListeningPolls = 0;
    std::string output;
    if (!Systemctl({"start", "--no-block", kSystemdUnitName}, output, Error)) {
        return false;
    }
    return ReadStatus(Status, Error);
}

bool TKsSystemdService::RequestStop(const std::string& /*Name*/, TKsServiceStatus& Status, std::string& Error)
{
    std::map<std::string, std::string> properties;
    if (!Show(properties, Error)) {
        return false;
    }
    if (properties["LoadState"] != "loaded") {
        Error = kServiceMissingText;
        return false;
    }
    // Stays set until the next RequestStart of this object, so polls after a stop say stop pending
    // until systemd reports the unit inactive or failed.
    FStopRequested = true;
    FCheckPoint = 0;
    std::string output;
    if (!Systemctl({"stop", "--no-block", kSystemdUnitName}, output, Error)) {
        return false;
    }
    return ReadStatus(Status, Error);
}

bool TKsSystemdService::QueryStatus(const std::string& /*Name*/, TKsServiceStatus& Status, std::string& Error)
{
    return ReadStatus(Status, Error);
}
