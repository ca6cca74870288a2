// What one user's backup run costs the server beside a growing catalog: a run of 1,000 changed
// files (root versions listed first, as a client compares with them; each file uploaded in one
// transaction; commit) against a vaultrun on a catalog that also holds other users' backups of
// 10,000 or 1,000,000 versions, the run's files holding 2 or 20 versions each once it ends.
// A single-version case measures instead a backup keeping one version a file: a first run
// stores every file, the measured second run changes CHANGED of them (0: a run that finds
// nothing new lists the root and commits), beside other users' ended versions.
// Prints the server's CPU time of the measured run (the last), the median of three fresh
// homes per case, with the load of the machine. A server whose statements follow the run's
// work, not the catalog's size, costs the same in every case (within 20%).
//
// The other users' rows are written in bulk inside the engine (ksCatalogFill), not by runs;
// the run's own earlier versions are made by earlier runs, over the protocol.
//
// Usage: drive_catalog_growth --vaultrun PATH [--files 1000] [--repeat 3]
//        [--case OTHERS:VERSIONS | --case OTHERS:single:CHANGED]...
// (default cases 10000:2 1000000:2 10000:20 1000000:20 10000:single:100 1000000:single:100).
// Run by hand, never by ctest.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksCatalogFill.h"
#include "ksDbDriver.h"
#include "ksDriveSupport.h"
#include "ksFbClient.h"
#include "ksMd5.h"
#include "ksPeerRuns.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

using namespace ksdrive;

struct TCase {
    int64_t OtherVersions = 0;
    int Versions = 0;  // of each of the run's files once the measured run ends
    int Changed = -1;  // files the measured run changes in a backup keeping one version a file; -1: not such a backup
};

struct TOptions {
    std::string Vaultrun;
    int Files = 1000;
    int Repeat = 3;
    std::vector<TCase> Cases;
};

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    ParseDriveOptions(argc, argv, [&](const std::string& Name, const std::function<std::string()>& Value) {
        if (Name == "--vaultrun") {
            options.Vaultrun = Value();
        } else if (Name == "--files") {
            options.Files = std::stoi(Value());
        } else if (Name == "--repeat") {
            options.Repeat = std::stoi(Value());
        } else if (Name == "--case") {
            const std::string text = Value();
            const size_t colon = text.find(':');
            if (colon == std::string::npos) {
                throw std::runtime_error("--case takes OTHERS:VERSIONS or OTHERS:single:CHANGED, not " + text);
            }
            const std::string rest = text.substr(colon + 1);
            if (rest.rfind("single:", 0) == 0) {
                options.Cases.push_back({std::stoll(text.substr(0, colon)), 2, std::stoi(rest.substr(7))});
            } else {
                options.Cases.push_back({std::stoll(text.substr(0, colon)), std::stoi(rest)});
            }
        } else {
            return false;
        }
        return true;
    });
    if (options.Cases.empty()) {
        options.Cases = {{10000, 2}, {1000000, 2}, {10000, 20}, {1000000, 20}, {10000, 2, 100}, {1000000, 2, 100}};
    }
    bool valid = !options.Vaultrun.empty() && options.Files > 0 && options.Files <= 100000 && options.Repeat > 0;
    for (const TCase& item : options.Cases) {
        valid = valid && item.OtherVersions >= 2 && item.Versions >= 1 && item.Versions <= 100 &&
                item.Changed <= options.Files;
    }
    if (!valid) {
        throw std::runtime_error("usage: drive_catalog_growth --vaultrun PATH [--files 1..100000] [--repeat N] "
                                 "[--case OTHERS:VERSIONS | --case OTHERS:single:CHANGED]...");
    }
    return options;
}

// gfix of the Firebird root the programs use, with Arguments, on the catalog File.
void Gfix(const std::vector<std::string>& Arguments, const std::string& File)
{
    const std::string root = FirebirdRoot();
    std::vector<std::string> words = {"env", "FIREBIRD=" + root, "FIREBIRD_LOCK=" + root + "/lock", "gfix"};
    words.insert(words.end(), Arguments.begin(), Arguments.end());
    words.push_back(File);
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawnp(&pid, "env", nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("gfix failed on " + File);
    }
}

// Other users' backups holding OtherVersions versions in all, two per file, in backups of at
// most 100,000 files. Written without waiting for the disk, then put back as the server has
// it: a million versions are then a minute's work. The indexes stay as they are, with the
// statistics of a catalog that grew by runs (those of its creation), which the engine's
// choices depend on.
void FillOthers(const THome& Home, int64_t OtherVersions)
{
    const int64_t files = OtherVersions / 2;
    const int backups = static_cast<int>(std::max<int64_t>(10, (files + 99999) / 100000));
    const TClock::time_point start = TClock::now();
    Gfix({"-write", "async"}, Home.Db.FilePath);
    {
        TKsDbDriver driver(Home.Db, -1, EmbeddedClientLibrary());
        if (!driver.ConnectAndStart()) {
            throw std::runtime_error("cannot open the catalog: " + driver.LastError());
        }
        KsFillOtherBackups(driver, backups, static_cast<int>(files / backups), 2);
        driver.EndTransactionAndDisconnect(kKsEndCommit);
    }
    Gfix({"-write", "sync"}, Home.Db.FilePath);
    std::fprintf(stderr, "filled %lld other versions in %.1f s\n", static_cast<long long>(files / backups * backups * 2),
                 Seconds(start));
}

// The root's versions as a client lists them before it compares its files.
size_t ListRootVersions(TKsConnection& Connection, int64_t Session)
{
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(Connection, Session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(Connection, items);
    return items.size();
}

// The server's CPU seconds of the last of Case.Versions runs, each changing every file; in a
// backup keeping one version a file, the last changes Case.Changed files.
double MeasureOnce(const TOptions& Options, const TCase& Case, const std::vector<std::vector<uint8_t>>& Contents,
                   const std::vector<std::string>& Hashes)
{
    const uint16_t port = FreePort();
    const THome home = MakeHome(Options.Vaultrun, port, "growth");
    FillOthers(home, Case.OtherVersions);
    const bool single = Case.Changed >= 0;
    if (single) {
        TKsDbDriver driver(home.Db, -1, EmbeddedClientLibrary());
        if (!driver.ConnectAndStart()) {
            throw std::runtime_error("cannot open the catalog: " + driver.LastError());
        }
        driver.SetSQL("UPDATE TBACKUPS SET MULTIPLEVERS=0 WHERE ID=:ID");
        driver.SetParamInt64("ID", home.BackupId);
        driver.Execute();
        driver.EndTransactionAndDisconnect(kKsEndCommit);
    }
    double cpu = 0;
    {
        TVaultrun server(Options.Vaultrun, home.Folder, port);
        auto connection = server.Connect();
        const int64_t session = Login(*connection, "catalog growth driver");
        for (int run = 0; run < Case.Versions; ++run) {
            const bool measured = run + 1 == Case.Versions;
            const double start = server.CpuSeconds();
            // The client's session first selects the root, as a run's transaction does.
            OpenTransaction(*connection, session, home.BackupId, home.RootId, tkBackup);
            const size_t listed = ListRootVersions(*connection, session);
            if (listed != static_cast<size_t>(run == 0 ? 0 : Options.Files)) {
                throw std::runtime_error(Format("run %d listed %d root versions", run, static_cast<int64_t>(listed)));
            }
            const int uploaded = single && measured ? Case.Changed : Options.Files;
            for (int f = 0; f < uploaded; ++f) {
                // Each run gives every file other bytes than the run before.
                UploadFile(*connection, session, Format("dir%03d/file%05d.bin", f / 100, f), Contents, Hashes, 1,
                           (f + run) % static_cast<int>(Contents.size()));
            }
            Query(*connection, "CommitTransaction", session);
            if (measured) {
                cpu = server.CpuSeconds() - start;
            }
        }
        Query(*connection, "TerminateSession", session);
        connection.reset();
        server.Stop();
    }
    std::filesystem::remove_all(home.Folder);
    return cpu;
}

int Run(const TOptions& Options)
{
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::string> hashes;
    RandomContents(11, 16, 4096, contents, hashes);
    std::printf("one user's run of %d changed files of 4 KiB beside other users' versions; server CPU of the run, "
                "median of %d\n",
                Options.Files, Options.Repeat);
    std::printf("%16s %10s %12s %12s %s\n", "other versions", "versions", "CPU s", "us per file", "each (load)");
    // Before any child starts: it would write what the buffer holds again.
    std::fflush(stdout);
    for (const TCase& item : Options.Cases) {
        std::vector<double> values;
        std::string each;
        for (int repeat = 0; repeat < Options.Repeat; ++repeat) {
            values.push_back(MeasureOnce(Options, item, contents, hashes));
            each += Format(" %.3f (%.1f)", values.back(), LoadAverage());
        }
        const double median = Median(values);
        const std::string versions = item.Changed >= 0 ? Format("1 (%d new)", item.Changed) : std::to_string(item.Versions);
        std::printf("%16lld %10s %12.3f %12.1f%s\n", static_cast<long long>(item.OtherVersions), versions.c_str(), median,
                    median * 1e6 / Options.Files, each.c_str());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const std::exception& E) {
        std::fprintf(stderr, "drive_catalog_growth: %s\n", E.what());
        return 1;
    }
}
