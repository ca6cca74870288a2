// Many small files in one backup transaction through the real protocol: makes a home with a
// fresh catalog, starts vaultrun on it, uploads a given number of files of a given size
// (4 KiB by default, one block each) in one transaction, commits, stops vaultrun and prints
// the files per second of the upload and the duration of the commit, which stores and syncs
// every file before the catalog commits, and the server's CPU time per file during the upload;
// then the catalog file's growth per version and the time of listing the whole root back.
//
// Usage: drive_small_files --vaultrun PATH [--files 10000] [--file-kib 4] [--keep-home]
// Run by hand, never by ctest. The files cycle through a few prepared contents whose hashes
// were computed once, so the figures measure the server rather than the driver.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksBrowseRecords.h"
#include "ksDriveSupport.h"
#include "ksMd5.h"
#include "ksText.h"

namespace {

using namespace ksdrive;

struct TOptions {
    std::string Vaultrun;
    int Files = 10000;
    int FileKiB = 4;
    bool KeepHome = false;
};

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    ParseDriveOptions(argc, argv, [&](const std::string& Name, const std::function<std::string()>& Value) {
        if (Name == "--vaultrun") {
            options.Vaultrun = Value();
        } else if (Name == "--files") {
            options.Files = std::stoi(Value());
        } else if (Name == "--file-kib") {
            options.FileKiB = std::stoi(Value());
        } else if (Name == "--keep-home") {
            options.KeepHome = true;
        } else {
            return false;
        }
        return true;
    });
    if (options.Vaultrun.empty() || options.Files <= 0 || options.FileKiB <= 0 || options.FileKiB > 10240) {
        throw std::runtime_error("usage: drive_small_files --vaultrun PATH [--files N] [--file-kib 1..10240] "
                                 "[--keep-home]");
    }
    return options;
}

int Run(const TOptions& Options)
{
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::string> hashes;
    RandomContents(7, 16, static_cast<size_t>(Options.FileKiB) << 10, contents, hashes);

    const uint16_t port = FreePort();
    const THome home = MakeHome(Options.Vaultrun, port, "smallfiles");
    TVaultrun server(Options.Vaultrun, home.Folder, port);
    auto connection = server.Connect();
    const int64_t session = Login(*connection, "small files driver");
    OpenTransaction(*connection, session, home.BackupId, home.RootId, tkBackup);
    // One file first, out of the timing: the first catalog work of a fresh server process
    // loads what the database engine loads once.
    UploadFile(*connection, session, "warm-up.bin", contents, hashes, 1, 0);
    const auto catalogStart = std::filesystem::file_size(home.Db.FilePath);
    const double cpuStart = server.CpuSeconds();
    const TClock::time_point uploadStart = TClock::now();
    for (int f = 0; f < Options.Files; ++f) {
        UploadFile(*connection, session, Format("dir%03d/file%05d.bin", f / 100, f), contents, hashes, 1, f);
    }
    const double uploadSeconds = Seconds(uploadStart);
    const double uploadCpu = server.CpuSeconds() - cpuStart;
    const TClock::time_point commitStart = TClock::now();
    Query(*connection, "CommitTransaction", session);
    const double commitSeconds = Seconds(commitStart);
    // The whole root listed back, as a console or a restore selection asks for it.
    TKsRootFileListRequest listing;
    listing.RootID = home.RootId;
    const TClock::time_point listStart = TClock::now();
    TKsGatewayStack::WriteGetRootFileListRequest(*connection, session, listing);
    TKsBackupFileStructs files;
    TKsGatewayStack::ReadGetRootFileListResponse(*connection, files);
    const double listSeconds = Seconds(listStart);
    Query(*connection, "TerminateSession", session);
    connection.reset();
    server.Stop();
    const auto catalogGrowth = std::filesystem::file_size(home.Db.FilePath) - catalogStart;

    std::printf("small files over loopback: %d files of %d KiB in one transaction\n", Options.Files, Options.FileKiB);
    std::printf("upload:  %10.1f files/s  (%.2f s)  (target: at least 5000 files/s)\n", Options.Files / uploadSeconds,
                uploadSeconds);
    std::printf("server:  %10.1f us of CPU per file during the upload  (target: at most 150 us)\n",
                uploadCpu * 1e6 / Options.Files);
    std::printf("commit:  %10.3f s\n", commitSeconds);
    std::printf("overall: %10.1f files/s\n", Options.Files / (uploadSeconds + commitSeconds));
    std::printf("catalog: %10.1f bytes of catalog file per version\n",
                static_cast<double>(catalogGrowth) / Options.Files);
    std::printf("listing: %10.1f records/s  (%zu records in %.2f s, GetRootFileList)\n",
                static_cast<double>(files.size()) / listSeconds, files.size(), listSeconds);
    if (!Options.KeepHome) {
        std::filesystem::remove_all(home.Folder);
    } else {
        std::printf("home kept: %s\n", home.Folder.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const std::exception& E) {
        std::fprintf(stderr, "drive_small_files: %s\n", E.what());
        return 1;
    }
}
