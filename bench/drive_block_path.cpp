// Throughput of the server's block path through the real protocol: makes a home with a fresh
// catalog (a storage account, a group and a user), starts vaultrun on it, uploads a given
// amount of data in blocks of a given size spread over several files, commits, downloads
// every file back, stops vaultrun and prints MB/s for the upload and the download next to the
// single-core MD5 throughput measured in the same run (OpenSSL EVP), so the ratio shows how
// close the server's block path comes to its hashing limit. Beside them, the server's CPU
// time for each direction and that of its busiest thread (for the upload, the connection's
// thread; the hashing and appending threads of each file end with it): on a busy machine the
// wall clock measures the scheduler, while the busiest thread's MB per CPU second tells the
// pace the path would keep with cores to spare.
//
// Usage: drive_block_path --vaultrun PATH [--total-mib 1024] [--block-mib 10] [--files 8]
//                         [--keep-home]
// Run by hand, never by ctest. The client side sends a few prepared blocks whose hashes it
// computed once, so the figures measure the server rather than the driver.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksBackupStack.h"
#include "ksDriveSupport.h"
#include "ksMd5.h"
#include "ksText.h"

namespace {

using namespace ksdrive;

struct TOptions {
    std::string Vaultrun;
    int64_t TotalMiB = 1024;
    int64_t BlockMiB = 10;
    int Files = 8;
    bool KeepHome = false;
};

// Single-core MD5 throughput in MB/s (10^6 bytes) over BlockBytes buffers, about a second.
double Md5Throughput(const std::vector<uint8_t>& Block)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    int64_t bytes = 0;
    const TClock::time_point start = TClock::now();
    while (Seconds(start) < 1.0) {
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, Block.data(), Block.size());
        EVP_DigestFinal_ex(ctx, digest, &length);
        bytes += static_cast<int64_t>(Block.size());
    }
    const double seconds = Seconds(start);
    EVP_MD_CTX_free(ctx);
    return static_cast<double>(bytes) / seconds / 1e6;
}

constexpr const char* kWarmUpFile = "warm-up.bin";

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    ParseDriveOptions(argc, argv, [&](const std::string& Name, const std::function<std::string()>& Value) {
        if (Name == "--vaultrun") {
            options.Vaultrun = Value();
        } else if (Name == "--total-mib") {
            options.TotalMiB = std::stoll(Value());
        } else if (Name == "--block-mib") {
            options.BlockMiB = std::stoll(Value());
        } else if (Name == "--files") {
            options.Files = std::stoi(Value());
        } else if (Name == "--keep-home") {
            options.KeepHome = true;
        } else {
            return false;
        }
        return true;
    });
    if (options.Vaultrun.empty() || options.TotalMiB <= 0 || options.BlockMiB <= 0 || options.BlockMiB > 10 ||
        options.Files <= 0) {
        throw std::runtime_error("usage: drive_block_path --vaultrun PATH [--total-mib N] [--block-mib 1..10] "
                                 "[--files N] [--keep-home]");
    }
    return options;
}

int Run(const TOptions& Options)
{
    const size_t blockBytes = static_cast<size_t>(Options.BlockMiB) << 20;
    const int64_t totalBlocks = std::max<int64_t>(Options.Files, Options.TotalMiB / Options.BlockMiB);
    const int64_t blocksPerFile = totalBlocks / Options.Files;
    const int64_t totalBytes = blocksPerFile * Options.Files * static_cast<int64_t>(blockBytes);

    // A few prepared blocks of random bytes and their hashes.
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::string> hashes;
    RandomContents(42, 4, blockBytes, blocks, hashes);
    const double md5 = Md5Throughput(blocks[0]);

    const uint16_t port = FreePort();
    const THome home = MakeHome(Options.Vaultrun, port, "blockpath");
    const int64_t rootId = home.RootId;

    TVaultrun server(Options.Vaultrun, home.Folder, port);
    auto connection = server.Connect();
    const int64_t session = Login(*connection, "block path driver");
    OpenTransaction(*connection, session, home.BackupId, rootId, tkBackup);
    // One small file first, out of the timing: the first catalog work of a fresh server
    // process loads what the database engine loads once (its collation libraries among them),
    // which is no part of the block path.
    const std::vector<uint8_t> warmUp(1000, 7);
    UploadFile(*connection, session, kWarmUpFile, {warmUp}, {Md5OfBuffer(warmUp.data(), warmUp.size())}, 1, 0);
    const double uploadCpuStart = server.CpuSeconds();
    const std::map<pid_t, double> uploadThreadsStart = ThreadCpuSeconds(server.Pid());
    const TClock::time_point uploadStart = TClock::now();
    for (int f = 0; f < Options.Files; ++f) {
        UploadFile(*connection, session, Format("file%03d.bin", f), blocks, hashes, blocksPerFile, f);
    }
    const double uploadSeconds = Seconds(uploadStart);
    const double uploadCpu = server.CpuSeconds() - uploadCpuStart;
    const double uploadBusiest = BusiestThreadSeconds(uploadThreadsStart, ThreadCpuSeconds(server.Pid()));
    Query(*connection, "CommitTransaction", session);

    OpenTransaction(*connection, session, home.BackupId, rootId, tkRestore);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*connection, session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*connection, items);
    std::vector<uint8_t> buffer(blockBytes);
    for (const TKsFileVersionItem& item : items) {
        if (item.RelativePath == kWarmUpFile) {
            DownloadFile(*connection, session, item.VersionID, buffer);
        }
    }
    int64_t downloaded = 0;
    const double downloadCpuStart = server.CpuSeconds();
    const std::map<pid_t, double> downloadThreadsStart = ThreadCpuSeconds(server.Pid());
    const TClock::time_point downloadStart = TClock::now();
    for (const TKsFileVersionItem& item : items) {
        if (item.RelativePath != kWarmUpFile) {
            downloaded += DownloadFile(*connection, session, item.VersionID, buffer);
        }
    }
    const double downloadSeconds = Seconds(downloadStart);
    const double downloadCpu = server.CpuSeconds() - downloadCpuStart;
    const double downloadBusiest = BusiestThreadSeconds(downloadThreadsStart, ThreadCpuSeconds(server.Pid()));
    Query(*connection, "TerminateTransaction", session);
    Query(*connection, "TerminateSession", session);
    connection.reset();
    server.Stop();
    if (downloaded != totalBytes) {
        throw std::runtime_error(Format("downloaded %d bytes of %d", downloaded, totalBytes));
    }

    const double upload = static_cast<double>(totalBytes) / uploadSeconds / 1e6;
    const double download = static_cast<double>(downloaded) / downloadSeconds / 1e6;
    std::printf("block path over loopback: %lld MiB in %d files of %lld blocks of %lld MiB\n",
                static_cast<long long>(totalBytes >> 20), Options.Files, static_cast<long long>(blocksPerFile),
                static_cast<long long>(Options.BlockMiB));
    std::printf("MD5 single core (OpenSSL EVP): %8.1f MB/s\n", md5);
    std::printf("upload:                        %8.1f MB/s  (%.0f%% of MD5; target: at least 80%%)\n", upload,
                100.0 * upload / md5);
    std::printf("download:                      %8.1f MB/s  (%.0f%% of upload)\n", download, 100.0 * download / upload);
    const double megabytes = static_cast<double>(totalBytes) / 1e6;
    std::printf("server CPU, upload:   %6.2f s (%.0f MB per CPU second); busiest thread %6.2f s (%.0f MB/s, %.0f%% of "
                "MD5)\n",
                uploadCpu, megabytes / uploadCpu, uploadBusiest, megabytes / uploadBusiest,
                100.0 * megabytes / uploadBusiest / md5);
    std::printf("server CPU, download: %6.2f s (%.0f MB per CPU second); busiest thread %6.2f s (%.0f MB/s)\n",
                downloadCpu, megabytes / downloadCpu, downloadBusiest, megabytes / downloadBusiest);
    std::printf("load %.1f\n", LoadAverage());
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
        std::fprintf(stderr, "drive_block_path: %s\n", E.what());
        return 1;
    }
}
