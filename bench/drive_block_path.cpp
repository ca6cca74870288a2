// Throughput of the server's block path through the real protocol: makes a home with a fresh
// catalog (a storage account, a group and a user), starts vaultrun on it, uploads a given
// amount of data in blocks of a given size spread over several files, commits, downloads
// every file back, stops vaultrun and prints MB/s for the upload and the download next to the
// single-core MD5 throughput measured in the same run (OpenSSL EVP), so the ratio shows how
// close the server's block path comes to its hashing limit.
//
// Usage: drive_block_path --vaultrun PATH [--total-mib 1024] [--block-mib 10] [--files 8]
//                         [--keep-home]
// Run by hand, never by ctest. The client side sends a few prepared blocks whose hashes it
// computed once, so the figures measure the server rather than the driver.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksCacheEngine.h"
#include "ksCatalogCreate.h"
#include "ksConnection.h"
#include "ksFbClient.h"
#include "ksGatewayStack.h"
#include "ksKestrumDbDriver.h"
#include "ksMd5.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* kPassHash = "0123456789ABCDEF";

struct TOptions {
    std::string Vaultrun;
    int64_t TotalMiB = 1024;
    int64_t BlockMiB = 10;
    int Files = 8;
    bool KeepHome = false;
};

double Seconds(TClock::time_point Start)
{
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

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

uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// vaultrun on the home, its console fed by a pipe that closing stops it.
class TVaultrun {
public:
    TVaultrun(const std::string& Program, const std::string& Home, uint16_t Port) : FPort(Port)
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string log = Home + "/vaultrun.out";
            std::freopen(log.c_str(), "w", stdout);
            ::setenv("VAULT_HOME", Home.c_str(), 1);
            ::execl(Program.c_str(), Program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        FConsole = fds[1];
        if (FPid < 0) {
            throw std::runtime_error("fork failed");
        }
    }

    ~TVaultrun() { Stop(); }

    // A connection once the server answers, within 60 s.
    std::unique_ptr<TKsClientConnection> Connect()
    {
        const TClock::time_point start = TClock::now();
        while (true) {
            try {
                auto connection = std::make_unique<TKsClientConnection>();
                connection->Connect("127.0.0.1", FPort, 2000);
                connection->SetReadTimeout(120000);
                return connection;
            } catch (const std::exception&) {
                if (Seconds(start) > 60) {
                    throw std::runtime_error("vaultrun did not start listening");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }

    void Stop()
    {
        if (FPid <= 0) {
            return;
        }
        ::close(FConsole);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, &status, 0);
        FPid = -1;
    }

private:
    uint16_t FPort;
    pid_t FPid = -1;
    int FConsole = -1;
};

struct THome {
    std::string Folder;
    std::string Storage;
    TKsDBSettings Db;
    int64_t BackupId = -1;
};

THome MakeHome(uint16_t Port)
{
    char pattern[] = "/tmp/blockpath-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    THome home;
    home.Folder = pattern;
    for (const char* sub : {"etc", "log", "db", "storage"}) {
        std::filesystem::create_directories(home.Folder + "/" + sub);
    }
    home.Storage = home.Folder + "/storage";
    home.Db.FilePath = home.Folder + "/db/kestrum.fdb";
    std::ofstream(home.Folder + "/etc/vaultd.ini", std::ios::binary)
        << Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n[DBAccess]\r\nFilePath=%s\r\n"
                         "[LogSettings]\r\nLogLevel=2\r\n",
                  Port, home.Db.FilePath);
    ::chmod((home.Folder + "/etc/vaultd.ini").c_str(), 0600);
    CreateCatalogDatabase(home.Db, EmbeddedClientLibrary());
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, EmbeddedClientLibrary(), -1, home.Db);
    if (!db.ConnectAndStart()) {
        throw std::runtime_error("cannot open the new catalog: " + db.LastError());
    }
    TKsStorageAccountStruct account{};
    CopyToCharArray(account.Name, "bench");
    CopyToCharArray(account.Path, home.Storage);
    const int64_t accountId = db.AddAccount(account);
    TKsGroupStruct group{};
    CopyToCharArray(group.GroupDomain, "bench");
    group.DefaultStorageAccount = accountId;
    group.DefaultUserMask = 0xe;
    const int64_t groupId = db.AddGroup(group);
    TKsUserStruct user{};
    CopyToCharArray(user.UserName, "bench");
    CopyToCharArray(user.PasswordHash, kPassHash);
    user.GroupID = groupId;
    user.Rights = 0x1 | 0x2 | 0x4 | 0x8 | 0x10;
    db.AddUser(user);
    db.CommitAndRestart();
    db.EndTransactionAndDisconnect(0);
    return home;
}

int64_t AddRoot(const THome& Home)
{
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, EmbeddedClientLibrary(), -1, Home.Db);
    if (!db.ConnectAndStart()) {
        throw std::runtime_error("cannot open the catalog: " + db.LastError());
    }
    TKsRootOfBackupStruct root{};
    root.BackupID = Home.BackupId;
    CopyToCharArray(root.LocalPath, "/data");
    root.Recursive = true;
    const int64_t id = db.AddRoot(root);
    db.EndTransactionAndDisconnect(0);
    return id;
}

int64_t Login(TKsConnection& Connection)
{
    TKsOpenSessionSettings request{};
    request.Options = 0;
    request.SessionBID = -1;
    request.UserDateTime = LocalNowSeconds();
    CopyToCharArray(request.UserName, "bench@bench");
    CopyToCharArray(request.PassHash, kPassHash);
    CopyToCharArray(request.UserAgent, "block path driver");
    TKsGatewayStack::WriteStartSessionRequest(Connection, request);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(Connection, reply);
    return reply.Result.SessionID;
}

int64_t CreateBackup(TKsConnection& Connection, int64_t Session)
{
    TKsBackupStruct record{};
    record.ID = -1;
    CopyToCharArray(record.Name, "BlockPath");
    record.Multiple = true;
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = "UpdateBackupInfos";
    message.Status.SessionID = Session;
    TKsStackBase::AppendProperty(message, "AutolinkWithCurrentUser", "1");
    TKsStackBase::AppendProperty(message, "UserCreatorID", "-1");
    TKsGatewayStack::EncodeBackupStruct(record, message, -1);
    TKsStackBase::WriteMessage(Connection, message);
    TKsMessage reply;
    TKsStackBase::ReadResponse(Connection, reply);
    return TKsStackBase::GetInt64Property(reply, "BackupID", -1, true);
}

void Ok(TKsConnection& Connection)
{
    TKsStackBase::ReadNotificationExpecting(Connection, {100});
}

void Query(TKsConnection& Connection, const std::string& Command, int64_t Session)
{
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Command;
    message.Status.SessionID = Session;
    TKsStackBase::WriteMessage(Connection, message);
    Ok(Connection);
}

void OpenTransaction(TKsConnection& Connection, int64_t Session, int64_t BackupId, int64_t RootId,
                     TKsTransactionKind Kind)
{
    TKsTransactionRequest request;
    request.BackupID = BackupId;
    request.Kind = Kind;
    request.ClientPlatform = 1;
    TKsBackupStack::WriteStartTransactionRequest(Connection, Session, request);
    bool cleared = false;
    uint8_t platform = 0;
    std::string greetings;
    TKsBackupStack::ReadStartTransactionResponse(Connection, cleared, platform, greetings);
    TKsBackupStack::WriteSetCurrentRootRequest(Connection, Session, RootId);
    Ok(Connection);
}

constexpr const char* kWarmUpFile = "warm-up.bin";

// One file of Count blocks taken in turn from Blocks, starting at First.
void UploadFile(TKsConnection& Connection, int64_t Session, const std::string& Path,
                const std::vector<std::vector<uint8_t>>& Blocks, const std::vector<std::string>& Hashes, int64_t Count,
                int64_t First)
{
    TKsPutFileInfos infos;
    infos.Item.RelativePath = Path;
    infos.Item.Modification = Now();
    for (int64_t b = 0; b < Count; ++b) {
        infos.Item.Size += static_cast<int64_t>(Blocks[static_cast<size_t>((First + b) % Blocks.size())].size());
    }
    TKsBackupStack::WritePutFileRequest(Connection, Session, 1, 1, infos, -1, false);
    TKsPutFileReply reply;
    TKsBackupStack::ReadPutFileResponse(Connection, reply);
    if (reply.PutType != ptSendFile) {
        throw std::runtime_error("the server refused the upload");
    }
    TKsBlockStack::WriteFileHeader(Connection, static_cast<int32_t>(Blocks[0].size()), Session);
    for (int64_t b = 0; b < Count; ++b) {
        const size_t which = static_cast<size_t>((First + b) % Blocks.size());
        const int32_t size = static_cast<int32_t>(Blocks[which].size());
        if (!TKsBlockStack::WriteBlockHeader(Connection, size, b + 1 == Count, Hashes[which], size)) {
            throw std::runtime_error("cannot send a block header");
        }
        TKsBlockStack::ReadGoAhead(Connection);
        if (!TKsBlockStack::SendBlockData(Connection, Blocks[which].data(), Blocks[which].size())) {
            throw std::runtime_error("cannot send a block");
        }
    }
    Ok(Connection);
}

// The blocks of one version into Buffer, one after another; their byte count.
int64_t DownloadFile(TKsConnection& Connection, int64_t Session, int64_t VersionId, std::vector<uint8_t>& Buffer)
{
    TKsBackupStack::WriteGetFileRequest(Connection, Session, VersionId, 0);
    TKsGetFileResponse response;
    TKsBlockStack::ReadGetFileResponse(Connection, response);
    int64_t downloaded = 0;
    bool last = false;
    while (!last) {
        std::string hash;
        int32_t original = 0;
        int32_t size = 0;
        if (!TKsBlockStack::ReadBlockHeader(Connection, hash, original, size, last) ||
            static_cast<size_t>(size) > Buffer.size()) {
            throw std::runtime_error("bad block header in the download");
        }
        TKsBlockStack::WriteGoAhead(Connection);
        size_t received = static_cast<size_t>(size);
        if (!TKsBlockStack::ReceiveBlockData(Connection, Buffer.data(), received)) {
            throw std::runtime_error("cannot receive a block");
        }
        downloaded += size;
    }
    return downloaded;
}

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error("missing value after " + name);
            }
            return argv[++i];
        };
        if (name == "--vaultrun") {
            options.Vaultrun = value();
        } else if (name == "--total-mib") {
            options.TotalMiB = std::stoll(value());
        } else if (name == "--block-mib") {
            options.BlockMiB = std::stoll(value());
        } else if (name == "--files") {
            options.Files = std::stoi(value());
        } else if (name == "--keep-home") {
            options.KeepHome = true;
        } else {
            throw std::runtime_error("unknown option " + name);
        }
    }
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
    std::mt19937_64 random(42);
    std::vector<std::vector<uint8_t>> blocks(4, std::vector<uint8_t>(blockBytes));
    std::vector<std::string> hashes;
    for (auto& block : blocks) {
        for (auto& byte : block) {
            byte = static_cast<uint8_t>(random());
        }
        hashes.push_back(Md5OfBuffer(block.data(), block.size()));
    }
    const double md5 = Md5Throughput(blocks[0]);

    const uint16_t port = FreePort();
    const THome home = [&] {
        THome made = MakeHome(port);
        TVaultrun server(Options.Vaultrun, made.Folder, port);
        auto connection = server.Connect();
        const int64_t session = Login(*connection);
        made.BackupId = CreateBackup(*connection, session);
        Query(*connection, "TerminateSession", session);
        connection.reset();
        server.Stop();
        return made;
    }();
    const int64_t rootId = AddRoot(home);

    TVaultrun server(Options.Vaultrun, home.Folder, port);
    auto connection = server.Connect();
    const int64_t session = Login(*connection);
    OpenTransaction(*connection, session, home.BackupId, rootId, tkBackup);
    // One small file first, out of the timing: the first catalog work of a fresh server
    // process loads what the database engine loads once (its collation libraries among them),
    // which is no part of the block path.
    const std::vector<uint8_t> warmUp(1000, 7);
    UploadFile(*connection, session, kWarmUpFile, {warmUp}, {Md5OfBuffer(warmUp.data(), warmUp.size())}, 1, 0);
    const TClock::time_point uploadStart = TClock::now();
    for (int f = 0; f < Options.Files; ++f) {
        UploadFile(*connection, session, Format("file%03d.bin", f), blocks, hashes, blocksPerFile, f);
    }
    const double uploadSeconds = Seconds(uploadStart);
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
    const TClock::time_point downloadStart = TClock::now();
    for (const TKsFileVersionItem& item : items) {
        if (item.RelativePath != kWarmUpFile) {
            downloaded += DownloadFile(*connection, session, item.VersionID, buffer);
        }
    }
    const double downloadSeconds = Seconds(downloadStart);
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
    std::printf("upload:                        %8.1f MB/s  (%.0f%% of MD5)\n", upload, 100.0 * upload / md5);
    std::printf("download:                      %8.1f MB/s  (%.0f%% of upload)\n", download, 100.0 * download / upload);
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
