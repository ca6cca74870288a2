// drive_limit_runs: RUNS kernel runs started at once from one address (127.0.0.1) against a
// vaultrun with the server's default limits (MaxConnections, MaxConnectionsPerAddress,
// MaxUsersConnected, and with --one-user the limits of one user's sessions and transactions), as
// an office behind one router starts them. Each run is a kshost process of its own, logged in as
// a user of its own (with --one-user all as the site's user), on a backup of its own shared with
// that user: first RUNS backups of a small
// folder at once, then, once they all ended, RUNS restores of those backups at once. For each
// wave it prints how many runs ended whole, how many with failed files, how many failed, and of
// the failed ones how many named a limit (MaxConnections, MaxConnectionsPerAddress or
// MaxUsersConnected) in the host's events and in the history row's report; beside them the
// wave's wall time and the machine's load. A run that failed without the limit named in both
// places is listed with its host's events. Run by hand, like drive_kernel.
//
// --per-address N sets MaxConnectionsPerAddress (the default leaves it to the server: room for
// MaxUsersConnected runs), so that the runs meet the connection limit and wait for room.
//
// Usage: drive_limit_runs [--runs 24] [--files 20] [--one-user] [--per-address N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksDriveSupport.h"
#include "ksHostRun.h"
#include "ksTempFolder.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kBackupClass = 0;
constexpr uint8_t kRestoreClass = 1;
constexpr int32_t kEndCompleted = 0; // TransactionEnd of the history

struct TRun {
    std::string Login; // the run's user and password
    std::string Password;
    int64_t UserID = -1;
    int64_t BackupID = -1;
    int64_t RootID = -1;
    std::string Folder; // the run's own: its tree, its events, its profile and runtime folders
    THostRun Host;
};

// Whether Text names one of the server's connection or user limits.
bool NamesALimit(const std::string& Text)
{
    for (const char* name : {"MaxConnectionsPerAddress", "MaxConnections", "MaxUsersConnected", "MaxSessionsPerUser",
                             "MaxTransactionsPerUsers", "(529)", "(521)"}) {
        if (Text.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The files a run's restore wrote whole: each as its backup wave wrote it.
int RestoredFiles(const TRun& Run)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(Run.Folder + "/restored", error)) {
        if (entry.is_regular_file() &&
            ReadTextFile(entry.path().string()) == ReadTextFile(Run.Folder + "/tree/" + entry.path().filename().string())) {
            ++count;
        }
    }
    return count;
}

// Every run of Runs at once: kshost with the login and Options(Run); waits for them all.
double RunWave(std::vector<TRun>& Runs, uint16_t Port,
               const std::function<std::vector<std::string>(const TRun&)>& Options)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<TKsHostProcess>> processes;
    for (TRun& run : Runs) {
        std::vector<std::string> options = {"--server",   "127.0.0.1:" + std::to_string(Port), "--user",      run.Login,
                                            "--password", run.Password, "--backup-id", std::to_string(run.BackupID)};
        const std::vector<std::string> more = Options(run);
        options.insert(options.end(), more.begin(), more.end());
        processes.push_back(std::make_unique<TKsHostProcess>(options, run.Folder, run.Folder + "/config",
                                                             run.Folder + "/runtime"));
    }
    for (size_t index = 0; index < Runs.size(); ++index) {
        Runs[index].Host = processes[index]->Finish(std::chrono::minutes(20));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many connections the server's log says it refused for a connection limit so far.
int RefusedConnections(TKsVaultrunSite& Site)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(Site.Server().File("log"), error)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::istringstream lines(ReadTextFile(entry.path().string()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Too many connections") != std::string::npos) {
                ++count;
            }
        }
    }
    return count;
}

// Counts and prints the outcomes of a wave of ActionClass runs.
void Report(const char* Wave, std::vector<TRun>& Runs, TKsVaultrunSite& Site, uint8_t ActionClass, double Seconds,
            int64_t PreviousAction, const std::string& Work, int ExpectedFiles = 0)
{
    const std::string slot = ActionClass == kBackupClass ? "OnBackup" : "OnRestore";
    std::map<int64_t, TKsActionsHistoryStruct> rows; // the wave's row of each backup
    std::map<int64_t, bool> users;
    for (const TRun& run : Runs) {
        users[run.UserID] = true;
    }
    for (const auto& [userID, read] : users) {
        for (const TKsActionsHistoryStruct& action : Site.HistoryOf(userID)) {
            if (action.ActionClass == ActionClass && action.ActionID > PreviousAction) {
                const int64_t backupID = action.BackupID; // a copy: the wire record is packed
                rows[backupID] = action;
            }
        }
    }
    int whole = 0;
    int withFailures = 0;
    int failed = 0;
    int failedNamed = 0;    // the limit named in the host's events and the row's report
    int failedNoRow = 0;    // no history row: refused before the server knew the run
    int failedHostOnly = 0; // the limit named to the host only
    std::vector<const TRun*> unexplained;
    std::string namedExample; // the first line of a host's that named a limit
    for (const TRun& run : Runs) {
        const bool succeeded = run.Host.LinesOf(slot + "Succeeded").size() == 1;
        int64_t failures = 0;
        for (const std::string& line : run.Host.LinesOf("OnRootDone")) {
            const std::string value = HostEventField(line, "Failures");
            failures += value.empty() ? 0 : std::atoll(value.c_str());
        }
        if (succeeded && run.Host.ExitCode == 0) {
            if (failures == 0 && ActionClass == kRestoreClass && RestoredFiles(run) != ExpectedFiles) {
                std::printf("  backup %lld: restored whole by the host's word, but %d of %d files are there\n",
                            static_cast<long long>(run.BackupID), RestoredFiles(run), ExpectedFiles);
            }
            (failures == 0 ? whole : withFailures) += 1;
            continue;
        }
        ++failed;
        std::string told = run.Host.Output; // what the host printed and the events it was given
        for (const std::string& line : run.Host.Lines) {
            told += line + "\n";
        }
        const bool hostNamed = NamesALimit(told);
        if (hostNamed && namedExample.empty()) {
            std::istringstream lines(told);
            for (std::string line; std::getline(lines, line);) {
                if (NamesALimit(line)) {
                    namedExample = line;
                    break;
                }
            }
        }
        const auto row = rows.find(run.BackupID);
        if (row == rows.end()) {
            ++failedNoRow;
            if (hostNamed) {
                ++failedHostOnly;
            } else {
                unexplained.push_back(&run);
            }
            continue;
        }
        const int64_t actionID = row->second.ActionID;
        const int32_t end = row->second.TransactionEnd;
        const std::string report =
            Site.OperationReport(actionID, Work + "/report-" + std::to_string(actionID) + ".xml");
        const bool rowNamed = end != kEndCompleted && NamesALimit(report);
        if (hostNamed && rowNamed) {
            ++failedNamed;
        } else if (hostNamed) {
            ++failedHostOnly;
        } else {
            unexplained.push_back(&run);
        }
    }
    std::printf("%s: %zu runs at once in %.1f s (load %.1f): %d whole, %d with failed files, %d failed "
                "(%d with the limit named to the host and in the history row's report, %d named to the host "
                "only, %d of them without a history row, %zu without the limit named); %d connections refused "
                "for a connection limit by the server so far\n",
                Wave, Runs.size(), Seconds, ksdrive::LoadAverage(), whole, withFailures, failed, failedNamed,
                failedHostOnly, failedNoRow, unexplained.size(), RefusedConnections(Site));
    if (!namedExample.empty()) {
        std::printf("  as the host was told: %s\n", namedExample.c_str());
    }
    for (const TRun* run : unexplained) {
        std::printf("  backup %lld, exit %d: %s\n", static_cast<long long>(run->BackupID), run->Host.ExitCode,
                    run->Host.Output.c_str());
        // The run's alert says why it failed ("Raison: ...").
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(run->Folder + "/config", error)) {
            if (entry.path().extension() == ".ksa") {
                std::string bytes = ReadTextFile(entry.path().string());
                for (char& c : bytes) {
                    c = c == '\0' ? ' ' : c;
                }
                std::printf("    alert: %s\n", bytes.c_str());
            }
        }
        for (const std::string& line : run->Host.Lines) {
            if (line.find("Failed") != std::string::npos || line.find("Error") != std::string::npos || line.find("Session") != std::string::npos || line.find("Transaction") != std::string::npos || line.find("Reason") != std::string::npos) {
                std::printf("    %s\n", line.c_str());
            }
        }
    }
    std::fflush(stdout);
}

int64_t NewestAction(TKsVaultrunSite& Site, const std::vector<TRun>& Runs)
{
    int64_t newest = -1;
    for (const TRun& run : Runs) {
        for (const TKsActionsHistoryStruct& action : Site.HistoryOf(run.UserID)) {
            newest = std::max<int64_t>(newest, +action.ActionID);
        }
    }
    return newest;
}

} // namespace

int main(int argc, char** argv)
{
    int runCount = 24;
    int files = 20;
    bool oneUser = false;
    int perAddress = 0; // the server's default
    try {
        ksdrive::ParseDriveOptions(argc, argv, [&](const std::string& Name, const std::function<std::string()>& Value) {
            if (Name == "--runs") {
                runCount = std::max(1, std::atoi(Value().c_str()));
            } else if (Name == "--per-address") {
                perAddress = std::max(1, std::atoi(Value().c_str()));
            } else if (Name == "--one-user") {
                oneUser = true;
            } else if (Name == "--files") {
                files = std::max(1, std::atoi(Value().c_str()));
            } else {
                return false;
            }
            return true;
        });
        TKsTempFolder work;
        TKsVaultrunConfig config; // the server's default limits, but for --per-address
        if (perAddress > 0) {
            config.ExtraSystemSettings = "MaxConnectionsPerAddress=" + std::to_string(perAddress) + "\n";
        }
        TKsVaultrunSite site(config);
        if (!site.Ready()) {
            throw std::runtime_error("vaultrun did not start");
        }
        std::vector<TRun> runs(static_cast<size_t>(runCount));
        for (int index = 0; index < runCount; ++index) {
            TRun& run = runs[static_cast<size_t>(index)];
            run.Folder = work.File("run" + std::to_string(index));
            fs::create_directories(run.Folder + "/tree");
            fs::create_directories(run.Folder + "/config");
            fs::create_directories(run.Folder + "/runtime");
            for (int file = 0; file < files; ++file) {
                WriteTextFile(run.Folder + "/tree/f" + std::to_string(file) + ".txt",
                              "run " + std::to_string(index) + " file " + std::to_string(file) + "\n");
            }
            run.BackupID = site.CreateBackup("Limit runs " + std::to_string(index));
            run.RootID = site.AddRoot(run.BackupID, run.Folder + "/tree/");
            if (run.BackupID < 0 || run.RootID < 0) {
                throw std::runtime_error("the backups could not be made");
            }
            if (oneUser) {
                run.Login = TKsVaultrunSite::kUserLogin;
                run.Password = TKsVaultrunSite::kUserPassword;
                run.UserID = site.UserID();
            } else {
                const std::string name = "office" + std::to_string(index);
                run.Login = name + "@corp";
                run.Password = "office secret " + std::to_string(index);
                run.UserID = site.AddSharingUser(name, run.Password, run.BackupID, true, true, false);
                if (run.UserID < 0) {
                    throw std::runtime_error("the users could not be made");
                }
            }
        }
        int64_t previous = NewestAction(site, runs);
        double seconds = RunWave(runs, site.Port(), [](const TRun&) { return std::vector<std::string>{"--op", "backup"}; });
        Report("backups", runs, site, kBackupClass, seconds, previous, work.Path());
        // The backups the wave's refusals left without a version are run again, fewer at once,
        // so that every restore of the next wave has something to restore.
        std::vector<TRun> again;
        for (const TRun& run : runs) {
            if (run.Host.LinesOf("OnBackupSucceeded").size() != 1) {
                again.push_back(run);
            }
        }
        previous = NewestAction(site, runs);
        seconds = RunWave(again, site.Port(), [](const TRun&) { return std::vector<std::string>{"--op", "backup"}; });
        Report("the failed backups again", again, site, kBackupClass, seconds, previous, work.Path());
        previous = NewestAction(site, runs);
        seconds = RunWave(runs, site.Port(), [](const TRun& Run) {
            return std::vector<std::string>{"--op", "restore", "--target",
                                            std::to_string(Run.RootID) + ":" + Run.Folder + "/restored"};
        });
        Report("restores", runs, site, kRestoreClass, seconds, previous, work.Path(), files);
        return 0;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "drive_limit_runs: %s\n", Error.what());
        return 1;
    }
}
