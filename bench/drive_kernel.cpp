// drive_kernel: the kernel's runs against a real server. Starts vaultrun through the test
// support (a storage account, a group and a user set up as the console would), makes a backup
// with one empty root that ran once, then times the fixed cost of a run: RUNS clear runs
// (mode 5: connection test, login with the password hash, protocol and server checks, the
// transaction, InitBackup, commit, event log, close). Prints the median and the slowest run.
// Run by hand, like drive_block_path.
//
// Usage: drive_kernel [--runs 20]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksCoreEngine.h"
#include "ksDriveSupport.h"
#include "ksTempFolder.h"
#include "ksVaultrunSite.h"

namespace {

using TClock = std::chrono::steady_clock;

double Milliseconds(TClock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

template <typename T>
void SetText(T& Field, const std::string& Text)
{
    std::memset(Field, 0, sizeof Field);
    std::memcpy(Field, Text.data(), std::min(Text.size(), sizeof Field - 1));
}

// One clear run of BackupID as the site's user; its success.
bool ClearRun(TKsVaultrunSite& Site, int64_t BackupID)
{
    TKsExecuteParams params;
    std::memset(&params, 0, sizeof params);
    params.BackupID = BackupID;
    params.SessionResult.SessionID = -1;
    params.ExecFlags = 2; // no alert files
    TKsBaseBackupClient engine(params);
    engine.Settings().ConnectionSettings = Site.Settings();
    SetText(engine.Settings().UserSettings.UserName, TKsVaultrunSite::kUserLogin);
    SetText(engine.Settings().UserSettings.Password, TKsVaultrunSite::kUserPassword);
    return engine.Execute(5);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    try {
        ksdrive::ParseDriveOptions(argc, argv, [&](const std::string& Name, const auto& Value) {
            if (Name == "--runs") {
                runs = std::max(1, std::atoi(Value().c_str()));
                return true;
            }
            return false;
        });
        // The kernel's profile and runtime folders in a folder of the driver's own.
        TKsTempFolder profile;
        ::setenv("XDG_CONFIG_HOME", profile.File("config").c_str(), 1);
        ::setenv("AGENTCORE_RUNTIME_DIR", profile.File("run").c_str(), 1);
        std::filesystem::create_directories(profile.File("root"));

        TKsVaultrunSite site;
        if (!site.Ready()) {
            throw std::runtime_error("vaultrun did not start or could not be set up");
        }
        const int64_t backup = site.CreateBackup("Drive kernel");
        const int64_t root = site.AddRoot(backup, profile.File("root") + "/");
        site.UploadFiles(backup, root, 1);
        if (!ClearRun(site, backup)) {
            throw std::runtime_error("the first clear run failed");
        }

        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            const auto start = TClock::now();
            if (!ClearRun(site, backup)) {
                throw std::runtime_error("clear run " + std::to_string(run + 1) + " failed");
            }
            times.push_back(Milliseconds(start));
        }
        std::sort(times.begin(), times.end());
        const double median = times.size() % 2 == 1 ? times[times.size() / 2]
                                                    : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
        std::printf("clear runs (mode 5) of a backup with one empty root: %d runs\n", runs);
        std::printf("  median  %8.1f ms\n", median);
        std::printf("  slowest %8.1f ms\n", times.back());
        return 0;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "drive_kernel: %s\n", Error.what());
        return 1;
    }
}
