/*
 * Keeps services as record files under the home folder and starts, stops and polls their programs
 * with plain process calls. Launch forks a program and writes its pid file, LivePid checks that
 * file against /proc, and ReadStatus joins the answer with the stop flag, exit code and listening
 * count held in the object. That state exists once per object, not per name, so the object that
 * requested a start or stop should also do the polling. A start is reported as running after two
 * listening polls, the first of which RequestStart makes itself.
 */
#include "ksServiceSupervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ksFileReplace.h"
#include "ksProcessLock.h"
#include "ksProcessProbe.h"

extern char** environ;

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kRecordMode = 0640;
constexpr uint32_t kWaitHintMs = 500;
constexpr const char* kSection = "[Service]";

std::string SystemText(int Error)
{
    return std::strerror(Error);
}

// A service name names files: letters, digits, "-" and "_" only.
bool IsValidName(const std::string& Name)
{
    if (Name.empty() || Name.size() > 64) {
        return false;
    }
    for (const char c : Name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool HasLineBreak(const std::string& Text)
{
    return Text.find_first_of("\r\n") != std::string::npos;
}

// The name of the account that owns Path (its number when it has no name); "" when Path
// cannot be read.
std::string OwnerName(const std::string& Path)
{
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0) {
        return "";
    }
    if (const passwd* account = ::getpwuid(info.st_uid)) {
        return account->pw_name;
    }
    return std::to_string(info.st_uid);
}

} // namespace

// FFolder is built from the member FHome, as the parameter has been moved from by then; this
// relies on the class declaring FHome first.
TKsSupervisorService::TKsSupervisorService(std::string Home) : FHome(std::move(Home)), FFolder(FHome + "/service") {}

std::string TKsSupervisorService::File(const std::string& Name, const char* Extension) const
{
    return FFolder + "/" + Name + Extension;
}

bool TKsSupervisorService::ReadRecord(const std::string& Name, TRecord& Record, bool& Exists, std::string& Error) const
{
    Exists = false;
    if (!IsValidName(Name)) {
        return true; // no file can hold it
    }
    const std::string path = File(Name, ".ini");
    // A missing file alone counts as "no record". Other causes, such as a folder that may not be
    // searched, go on to the open below and come back as an error.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return true;
    }
    std::ifstream file(path);
    if (!file) {
        Error = SystemText(errno != 0 ? errno : EIO);
        return false;
    }
    Exists = true;
    TRecord read;
    std::string line;
    bool inSection = false;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            inSection = line == kSection;
            continue;
        }
        // The first "=" splits, so "BinaryPath=/opt/a=b" gives "/opt/a=b". Blanks are not trimmed,
        // hence "User =x" matches no key, and when a key comes twice the later one wins.
        const size_t equal = line.find('=');
        if (!inSection || equal == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equal);
        const std::string value = line.substr(equal + 1);
        if (key == "DisplayName") {
            read.DisplayName = value;
        } else if (key == "Description") {
            read.Description = value;
        } else if (key == "BinaryPath") {
            read.BinaryPath = value;
        } else if (key == "StartType") {
            read.StartType = std::atoi(value.c_str());
        } else if (key == "Home") {
            read.Home = value;
        } else if (key == "User") {
            read.User = value;
        }
    }
    Record = read;
    return true;
}

bool TKsSupervisorService::WriteRecord(const std::string& Name, const TRecord& Record, std::string& Error) const
{
    // A line break in a value would read back as a further line: a User of "a\nBinaryPath=/x"
    // would replace the program path at the next ReadRecord.
    for (const std::string* value :
         {&Record.DisplayName, &Record.Description, &Record.BinaryPath, &Record.Home, &Record.User}) {
        if (HasLineBreak(*value)) {
            Error = SystemText(EINVAL);
            return false;
        }
    }
    std::ostringstream text;
    text << kSection << "\n"
         << "DisplayName=" << Record.DisplayName << "\n"
         << "Description=" << Record.Description << "\n"
         << "BinaryPath=" << Record.BinaryPath << "\n"
         << "StartType=" << Record.StartType << "\n"
         << "Home=" << Record.Home << "\n"
         << "User=" << Record.User << "\n";
    return KsReplaceFile(File(Name, ".ini"), text.str(), kRecordMode, Error);
}

bool TKsSupervisorService::IsRegistered(const std::string& Name, bool& Registered, std::string& Error)
{
    TRecord record;
    return ReadRecord(Name, record, Registered, Error);
}

bool TKsSupervisorService::Register(const TKsServiceDefinition& Definition, std::string& Error)
{
    if (!IsValidName(Definition.Name)) {
        Error = SystemText(EINVAL);
        return false;
    }
    // The folder comes first because the lock file lies in it. mkdir makes just this last level,
    // so the home must exist already.
    if (::mkdir(FFolder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        Error = SystemText(errno);
        return false;
    }
    TKsProcessLock lock;
    if (!lock.Acquire(File(Definition.Name, ".lock"), Error)) {
        return false;
    }
    TRecord record;
    bool exists = false;
    if (!ReadRecord(Definition.Name, record, exists, Error)) {
        return false;
    }
    if (exists) {
        return true; // registered meanwhile: it counts as registered
    }
    record.DisplayName = Definition.DisplayName;
    record.Description = Definition.DisplayName;
    record.BinaryPath = Definition.BinaryPath;
    record.StartType = static_cast<int>(kServiceAutoStart);
    record.Home = FHome;
    record.User = OwnerName(FHome);
    if (record.User.empty()) {
        Error = SystemText(errno);
        return false;
    }
    return WriteRecord(Definition.Name, record, Error);
}

// Takes away the record alone: a running program is not signalled, and its pid, log and lock files
// stay behind.
bool TKsSupervisorService::Remove(const std::string& Name, std::string& Error)
{
    if (!IsValidName(Name)) {
        Error = kServiceMissingText;
        return false;
    }
    TKsProcessLock lock;
    if (!lock.Acquire(File(Name, ".lock"), Error)) {
        return false;
    }
    if (::unlink(File(Name, ".ini").c_str()) != 0) {
        Error = errno == ENOENT ? kServiceMissingText : SystemText(errno);
        return false;
    }
    return true;
}

bool TKsSupervisorService::LockAndReadRecord(const std::string& Name, TKsProcessLock& Lock, TRecord& Record,
                                             std::string& Error) const
{
    bool exists = false;
    if (!ReadRecord(Name, Record, exists, Error)) {
        return false;
    }
    // The second read picks up what another process wrote while this one waited for the lock. If
    // Remove ran in between, exists turns false and the caller gets the missing text, not a stale
    // record.
    if (exists && (!Lock.Acquire(File(Name, ".lock"), Error) || !ReadRecord(Name, Record, exists, Error))) {
        return false;
    }
    if (!exists) {
        Error = kServiceMissingText;
        return false;
    }
    return true;
}

bool TKsSupervisorService::SetStartType(const std::string& Name, bool Enabled, std::string& Error)
{
    TRecord record;
    TKsProcessLock lock;
    if (!LockAndReadRecord(Name, lock, record, Error)) {
        return false;
    }
    record.StartType = static_cast<int>(Enabled ? kServiceAutoStart : kServiceDisabled);
    return WriteRecord(Name, record, Error);
}

pid_t TKsSupervisorService::LivePid(const std::string& Name)
{
    // Looks without waiting. After the reap the pid may be reused, so FChild is cleared and the
    // exit code kept: exit(3) gives 3, an end by SIGKILL gives 128 + 9 = 137.
    const auto reapChild = [this] {
        int status = 0;
        if (FChild > 0 && ::waitpid(FChild, &status, WNOHANG) == FChild) {
            FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            FChild = -1;
        }
    };
    reapChild();
    std::ifstream file(File(Name, ".pid"));
    long pid = 0;
    uint64_t startTime = 0;
    // Without a readable pid file nothing counts as running. Zero and negative numbers are turned
    // away because kill() would take them as process groups.
    if (!(file >> pid >> startTime) || pid <= 0) {
        reapChild();
        return 0;
    }
    const TKsProcessState state = ProbeProcess(static_cast<pid_t>(pid));
    // The start time tells a reused pid apart: with "4711 90210" in the file and a process 4711
    // that started at tick 95500, the program counts as ended.
    if (!state.Exists || state.Ended || state.StartTime != startTime) {
        // Our own program may have ended after the first reap: reaped now, its exit code is
        // told with the stop.
        reapChild();
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// Called under the service's lock once LivePid found nothing alive. True means that the fork
// worked, not that the program runs: a failed setup in the child shows up later as exit code 126
// and a failed exec as 127, through LivePid and ReadStatus.
bool TKsSupervisorService::Launch(const std::string& Name, const TRecord& Record, std::string& Error)
{
    // Everything the child needs is made before the fork: after it, a process that may have
    // other threads can only call what is safe in a signal handler until it executes.
    const std::string logFile = File(Name, ".log");
    // Opened before the switch of account, so the service needs no right of its own to the log.
    // The copies dup2 makes in the child lack close-on-exec and survive the exec.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kRecordMode);
    if (log < 0) {
        Error = SystemText(errno);
        return false;
    }
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        Error = SystemText(errno);
        ::close(log);
        return false;
    }
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (::geteuid() == 0 && !Record.User.empty() && Record.User != "root") {
        const passwd* account = ::getpwnam(Record.User.c_str());
        if (account == nullptr) {
            Error = "unknown account " + Record.User;
            ::close(log);
            ::close(input);
            return false;
        }
        switchUser = true;
        uid = account->pw_uid;
        gid = account->pw_gid;
        // Room for 64 groups is a first try. For an account with 70, getgrouplist returns -1 and
        // sets count to 70, so the second call fits; for one with 3, the last resize trims the
        // list.
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(account->pw_name, gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(account->pw_name, gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
    }
    std::vector<std::string> environment;
    // The caller's own VAULT_HOME is left out (the prefix is 11 characters long), because of two
    // entries a program would usually find the first, the caller's.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "VAULT_HOME=", 11) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("VAULT_HOME=" + Record.Home);
    std::vector<char*> envp;
    // Pointers are taken after the list is complete: a vector that grows moves its strings and
    // would leave them dangling.
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = Record.BinaryPath;
    char* argv[] = {program.data(), nullptr};
    const std::string home = Record.Home;

    const pid_t pid = ::fork();
    if (pid < 0) {
        Error = SystemText(errno);
        ::close(log);
        ::close(input);
        return false;
    }
    // The child leaves through execve or _exit, not by return or exit, which would run the
    // caller's exit handlers and flush its buffers a second time.
    if (pid == 0) {
        ::setsid();
        // An exec keeps the signal mask: a SIGTERM blocked in the calling thread would stay
        // blocked in the service, and RequestStop could not end it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int number : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) {
            ::signal(number, SIG_DFL);
        }
        ::dup2(input, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // Nothing else of the caller's: a pipe it holds must not be kept open by the service.
        ::close_range(3, ~0U, 0);
        // Groups go first and the user last, since after setuid the process no longer has the
        // right to change its groups.
        if (switchUser &&
            (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        if (::chdir(home.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(input);
    FChild = pid;
    FExitCode = -1;
    // Read before the child can be reaped: an ended child stays in /proc until then.
    const TKsProcessState state = ProbeProcess(pid);
    std::string ignored;
    if (!KsReplaceFile(File(Name, ".pid"), std::to_string(pid) + " " + std::to_string(state.StartTime) + "\n",
                       kRecordMode, ignored)) {
        // Without its pid file the program can still be waited for by this object, but not
        // stopped by another caller; it was started, so this is no failure of the start.
    }
    return true;
}

void TKsSupervisorService::ReadStatus(const std::string& Name, TKsServiceStatus& Status)
{
    Status = {};
    const pid_t pid = LivePid(Name);
    if (pid == 0) {
        FListeningPolls = 0;
        Status.CurrentState = kServiceStopped;
        // A reason is given when the program ended unasked. The exit code is known to the object
        // that started it; another process sees a plain stop.
        if (FExitCode >= 0 && !FStopRequested) {
            char text[128];
            std::snprintf(text, sizeof(text), kServiceProgramEndedText, FExitCode);
            Status.Reason = text;
        }
        return;
    }
    Status.WaitHint = kWaitHintMs;
    if (FStopRequested) {
        Status.CurrentState = kServiceStopPending;
        Status.CheckPoint = ++FCheckPoint;
        return;
    }
    // One miss starts the count anew: listening, not listening, listening gives 1, 0, 1 and stays
    // start pending, while two hits in a row give running. A running program that closes its
    // socket falls back to start pending.
    FListeningPolls = ProcessIsListening(pid) ? FListeningPolls + 1 : 0;
    if (FListeningPolls >= 2) {
        Status.CurrentState = kServiceRunning;
        Status.WaitHint = 0;
        return;
    }
    Status.CurrentState = kServiceStartPending;
    Status.CheckPoint = ++FCheckPoint;
}

bool TKsSupervisorService::RequestStart(const std::string& Name, TKsServiceStatus& Status, std::string& Error)
{
    TRecord record;
    TKsProcessLock lock;
    if (!LockAndReadRecord(Name, lock, record, Error)) {
        return false;
    }
    if (record.StartType == static_cast<int>(kServiceDisabled)) {
        Error = kServiceDisabledText;
        return false;
    }
    FStopRequested = false;
    FCheckPoint = 0;
    FListeningPolls = 0;
    // Check and launch fall under one lock, so two processes asking at once do not both find
    // nothing alive and start it twice. A program that already runs is left alone.
    if (LivePid(Name) == 0 && !Launch(Name, record, Error)) {
        return false;
    }
    ReadStatus(Name, Status);
    return true;
}

bool TKsSupervisorService::RequestStop(const std::string& Name, TKsServiceStatus& Status, std::string& Error)
{
    bool exists = false;
    TRecord record;
    if (!ReadRecord(Name, record, exists, Error)) {
        return false;
    }
    if (!exists) {
        Error = kServiceMissingText;
        return false;
    }
    TKsProcessLock lock;
    if (!lock.Acquire(File(Name, ".lock"), Error)) {
        return false;
    }
    // Set before LivePid may reap the child, so that ReadStatus does not report the end as
    // unasked.
    FStopRequested = true;
    FCheckPoint = 0;
    // Sends SIGTERM and does not wait; the caller follows the stop through QueryStatus. ESRCH
    // means the program ended between check and signal, which is what was asked for.
    if (const pid_t pid = LivePid(Name); pid != 0 && ::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
        Error = SystemText(errno);
        return false;
    }
    ReadStatus(Name, Status);
    return true;
}

bool TKsSupervisorService::QueryStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error)
{
    bool exists = false;
    TRecord record;
    if (!ReadRecord(Name, record, exists, Error)) {
        return false;
    }
    if (!exists) {
        Error = kServiceMissingText;
        return false;
    }
    // A poll takes no lock, yet it moves the counters of this object.
    ReadStatus(Name, Status);
    return true;
}
