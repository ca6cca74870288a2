// The server's resident memory over a life of many restores: makes a home with a fresh
// catalog, starts vaultrun on it, backs up a given number of files of several blocks in one
// transaction, then serves restores one after another, each as a client's run makes it (a new
// connection and session, a transaction of kind restore, the root's versions listed, every
// file downloaded, the transaction and the session ended). Prints the server's resident memory
// (VmRSS) after the backup and at checkpoints of the restores, with the load of the machine: a
// server that keeps nothing per restore served is flat after the first ones. With --sessions
// N, N - 1 other sessions are logged in during each restore, as a client's restore threads
// are: each session holds a catalog attachment of the server's pool while it lasts.
//
// Usage: drive_restore_memory --vaultrun PATH [--restores 300] [--files 50] [--blocks 4] [--sessions 1]
// Run by hand, never by ctest.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksClock.h"
#include "ksDriveSupport.h"
#include "ksMd5.h"
#include "ksText.h"

namespace {

using namespace ksdrive;

struct TOptions {
    std::string Vaultrun;
    int Restores = 300;
    int Files = 50;
    int Blocks = 4; // of 64 KiB each, a file
    int Sessions = 1;
};

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    ParseDriveOptions(argc, argv, [&](const std::string& Name, const std::function<std::string()>& Value) {
        if (Name == "--vaultrun") {
            options.Vaultrun = Value();
        } else if (Name == "--restores") {
            options.Restores = std::stoi(Value());
        } else if (Name == "--files") {
            options.Files = std::stoi(Value());
        } else if (Name == "--blocks") {
            options.Blocks = std::stoi(Value());
        } else if (Name == "--sessions") {
            options.Sessions = std::stoi(Value());
        } else {
            return false;
        }
        return true;
    });
    if (options.Vaultrun.empty() || options.Restores <= 0 || options.Files <= 0 || options.Files > 10000 ||
        options.Blocks <= 0 || options.Blocks > 64 || options.Sessions < 1 || options.Sessions > 16) {
        throw std::runtime_error("usage: drive_restore_memory --vaultrun PATH [--restores N] [--files 1..10000] "
                                 "[--blocks 1..64] [--sessions 1..16]");
    }
    return options;
}

// One restore as a client's run makes it, beside Others other sessions; the bytes downloaded.
int64_t RestoreOnce(TVaultrun& Server, const THome& Home, int Others, std::vector<uint8_t>& Buffer)
{
    std::vector<std::pair<std::unique_ptr<TKsClientConnection>, int64_t>> others;
    for (int other = 0; other < Others; ++other) {
        auto connection = Server.Connect();
        const int64_t session = Login(*connection, "restore memory driver");
        others.emplace_back(std::move(connection), session);
    }
    auto connection = Server.Connect();
    const int64_t session = Login(*connection, "restore memory driver");
    OpenTransaction(*connection, session, Home.BackupId, Home.RootId, tkRestore);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*connection, session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*connection, items);
    int64_t bytes = 0;
    for (const TKsFileVersionItem& item : items) {
        bytes += DownloadFile(*connection, session, item.VersionID, Buffer);
    }
    Query(*connection, "TerminateTransaction", session);
    Query(*connection, "TerminateSession", session);
    for (auto& [other, otherSession] : others) {
        Query(*other, "TerminateSession", otherSession);
    }
    return bytes;
}

int Run(const TOptions& Options)
{
    constexpr size_t kBlockBytes = 64 * 1024;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::string> hashes;
    RandomContents(5, 16, kBlockBytes, blocks, hashes);

    const uint16_t port = FreePort();
    const THome home = MakeHome(Options.Vaultrun, port, "restorememory");
    TVaultrun server(Options.Vaultrun, home.Folder, port);
    {
        auto connection = server.Connect();
        const int64_t session = Login(*connection, "restore memory driver");
        OpenTransaction(*connection, session, home.BackupId, home.RootId, tkBackup);
        for (int f = 0; f < Options.Files; ++f) {
            UploadFile(*connection, session, Format("dir%02d/file%04d.bin", f / 100, f), blocks, hashes, Options.Blocks,
                       f);
        }
        Query(*connection, "CommitTransaction", session);
        Query(*connection, "TerminateSession", session);
    }
    std::printf("server resident memory over %d restores of %d files of %d blocks of 64 KiB, one after another, "
                "each beside %d other sessions\n",
                Options.Restores, Options.Files, Options.Blocks, Options.Sessions - 1);
    std::printf("%10s %12s %8s\n", "restores", "VmRSS KiB", "load");
    std::printf("%10d %12lld %8.1f  (after the backup)\n", 0, static_cast<long long>(ResidentKiB(server.Pid())),
                LoadAverage());
    std::fflush(stdout);
    std::vector<uint8_t> buffer(2 * kBlockBytes);
    const int64_t expected = static_cast<int64_t>(Options.Files) * Options.Blocks * static_cast<int64_t>(kBlockBytes);
    int next = 1;
    for (int restore = 1; restore <= Options.Restores; ++restore) {
        const int64_t bytes = RestoreOnce(server, home, Options.Sessions - 1, buffer);
        if (bytes <= 0 || bytes > expected) {
            throw std::runtime_error(Format("restore %d downloaded %d bytes", restore, bytes));
        }
        if (restore == next || restore == Options.Restores) {
            std::printf("%10d %12lld %8.1f\n", restore, static_cast<long long>(ResidentKiB(server.Pid())),
                        LoadAverage());
            std::fflush(stdout);
            next = next < 10 ? next * 2 : next + (next < 50 ? 10 : 50);
        }
    }
    server.Stop();
    std::filesystem::remove_all(home.Folder);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const std::exception& E) {
        std::fprintf(stderr, "drive_restore_memory: %s\n", E.what());
        return 1;
    }
}
