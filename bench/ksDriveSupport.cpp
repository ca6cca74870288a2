/*
 * Builds throwaway server homes, runs the server as a child process, plays the client's side of
 * the protocol and reads CPU, memory and disk figures from /proc for the drive programs. MakeHome
 * comes first: it lays out a folder and catalog, runs a server just long enough to create a
 * backup, then adds the root straight into the catalog. A program then starts its own TVaultrun on
 * that home, connects, logs in, opens a transaction and moves files. Requests and replies
 * alternate on a connection, so each helper reads the answer to what it sent before it returns.
 * Most failures throw; several of the /proc readers return -1 instead.
 */
#include "ksDriveSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksCacheEngine.h"
#include "ksCatalogCreate.h"
#include "ksFbClient.h"
#include "ksGatewayStack.h"
#include "ksKestrumDbDriver.h"
#include "ksMd5.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUtils.h"

namespace ksdrive {

namespace {

    // One constant for both sides: MakeCatalog stores it as the user's hash and Login sends it.
    constexpr const char* kPassHash = "0123456789ABCDEF";

    // Writes the root through the database driver in this process, not through the protocol.
    // Home.BackupId must already be set, so MakeHome calls this last.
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

    // Leaves BackupId and RootId for MakeHome to fill. The records go in by dependency: the group
    // needs the account's id and the user needs the group's.
    THome MakeCatalog(uint16_t Port, const std::string& Prefix, const std::string& ExtraSystemSettings)
    {
        // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds
        // the real folder name.
        std::string pattern = "/tmp/" + Prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        THome home;
        home.Folder = pattern;
        for (const char* sub : {"etc", "log", "db", "storage"}) {
            std::filesystem::create_directories(home.Folder + "/" + sub);
        }
        home.Storage = home.Folder + "/storage";
        home.Db.FilePath = home.Folder + "/db/kestrum.fdb";
        // The unnamed stream closes at the end of this statement, so the text is on file before
        // the mode is changed. ExtraSystemSettings lands inside [SystemSettings], directly before
        // the [DBAccess] header: each of its lines must bring its own line end, or the header
        // would be glued to the last one.
        std::ofstream(home.Folder + "/etc/vaultd.ini", std::ios::binary)
            << Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n%s[DBAccess]\r\nFilePath=%s\r\n"
                      "[LogSettings]\r\nLogLevel=2\r\n",
                      Port, ExtraSystemSettings, home.Db.FilePath);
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

} // namespace

double Seconds(TClock::time_point Start)
{
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

// Option gets each name with a function that fetches its value. Calling that function consumes the
// next argument, so a flag without a value must not call it. With "--files 50 --keep-home", the
// value call moves i from 1 to 2 and the loop goes on at 3 with --keep-home.
void ParseDriveOptions(int argc, char** argv, const TKsDriveOption& Option)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error("missing value after " + name);
            }
            return argv[++i];
        };
        if (!Option(name, value)) {
            throw std::runtime_error("unknown option " + name);
        }
    }
}

// Binding to port 0 lets the kernel choose an unused port. The listener lives only for this call,
// which leaves the number for the server to bind.
uint16_t FreePort()
{
    TKsListener listener("127.0.0.1", 0);
    return listener.Port();
}

// Returns as soon as the child is forked, without waiting for it to listen; Connect does that
// waiting. A program that cannot be executed ends with code 127 and shows up only as Connect's
// timeout.
TVaultrun::TVaultrun(const std::string& Program, const std::string& Home, uint16_t Port) : FPort(Port)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    FPid = ::fork();
    // The child reads its standard input from the pipe and closes both original ends. If it kept
    // the write end, it would never see end of input when the parent closes FConsole in Stop.
    if (FPid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        // The server's output goes to a file in its home, so that it does not mix with the figures
        // the drive program prints.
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

namespace {

    // The CPU time (user and system, or system alone) of the /proc stat file at Path, in seconds; -1
    // when it is gone (a thread that ended).
    double StatCpuSeconds(const std::string& Path, bool SystemOnly = false)
    {
        std::ifstream stat(Path);
        std::string line;
        std::getline(stat, line);
        // The fields after the program's name, which is in parentheses and may hold blanks.
        const size_t close = line.rfind(')');
        // A file that could not be opened leaves the line empty, so it ends here too.
        if (close == std::string::npos) {
            return -1;
        }
        // Skips the parenthesis and the blank after it: in "12 (a b) S 1" reading starts at S,
        // which is field 3.
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        // state is field 3; utime and stime are fields 14 and 15.
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number == 14) {
                utime = std::stoull(field);
            } else if (number == 15) {
                stime = std::stoull(field);
            }
        }
        // The fields count clock ticks. At 100 ticks a second, a utime of 250 and a stime of 50
        // give 3.0 seconds, or 0.5 with SystemOnly.
        return static_cast<double>((SystemOnly ? 0 : utime) + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

} // namespace

// The first number of /proc/loadavg, the average over one minute; -1 when it cannot be read.
double LoadAverage()
{
    double load = -1;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) {
            load = -1;
        }
        std::fclose(file);
    }
    return load;
}

// The same seed gives the same bytes in every run. Hashes[i] is the hash of Contents[i], and
// UploadFile picks both by one index, so the two must stay in step.
void RandomContents(uint64_t Seed, size_t Count, size_t Size, std::vector<std::vector<uint8_t>>& Contents,
                    std::vector<std::string>& Hashes)
{
    std::mt19937_64 random(Seed);
    Contents.assign(Count, std::vector<uint8_t>(Size));
    Hashes.clear();
    for (auto& content : Contents) {
        for (auto& byte : content) {
            byte = static_cast<uint8_t>(random());
        }
        Hashes.push_back(Md5OfBuffer(content.data(), content.size()));
    }
}

// The key must start the line and ends with the colon, so "Cached" finds neither "SwapCached:" nor
// a longer name. Returns -1 when there is no such line.
int64_t MemInfoKiB(const std::string& Name)
{
    std::ifstream info("/proc/meminfo");
    std::string line;
    const std::string key = Name + ":";
    while (std::getline(info, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtoll(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

// Returns -1 when the process is gone or its status has no VmRSS line, as for one that has ended
// but was not yet waited for.
int64_t ResidentKiB(pid_t Pid)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

// Throws where StatCpuSeconds gives -1, so that a caller's difference of two readings is never
// taken from a missing one.
double ProcessCpuSeconds(pid_t Pid)
{
    const double seconds = StatCpuSeconds(Format("/proc/%d/stat", static_cast<int>(Pid)));
    if (seconds < 0) {
        throw std::runtime_error(Format("cannot read the CPU time of process %d", static_cast<int>(Pid)));
    }
    return seconds;
}

double ProcessSystemCpuSeconds(pid_t Pid)
{
    const double seconds = StatCpuSeconds(Format("/proc/%d/stat", static_cast<int>(Pid)), true);
    if (seconds < 0) {
        throw std::runtime_error(Format("cannot read the CPU time of process %d", static_cast<int>(Pid)));
    }
    return seconds;
}

// read_bytes counts what was fetched from storage, so reads served by the page cache do not show
// in it. Returns -1 when the figure cannot be read.
int64_t ProcessDiskReadBytes(pid_t Pid)
{
    std::ifstream io(Format("/proc/%d/io", static_cast<int>(Pid)));
    std::string line;
    while (std::getline(io, line)) {
        if (line.rfind("read_bytes:", 0) == 0) {
            return std::stoll(line.substr(11));
        }
    }
    return -1;
}

// Returns the number of files handled, not of bytes.
int64_t DropFromPageCache(const std::string& Folder)
{
    int64_t dropped = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const int handle = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (handle < 0) {
            throw std::runtime_error("cannot open " + entry.path().string() + " to drop it from the page cache");
        }
        // Dirty pages are not dropped: written back first.
        ::fdatasync(handle);
        ::posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED);
        ::close(handle);
        ++dropped;
    }
    return dropped;
}

std::map<pid_t, double> ThreadCpuSeconds(pid_t Pid)
{
    std::map<pid_t, double> threads;
    // With an error code the iterator does not throw when the process is gone; the map is then
    // empty.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(Format("/proc/%d/task", static_cast<int>(Pid)), error)) {
        const double seconds = StatCpuSeconds(entry.path().string() + "/stat");
        // A thread may end between the listing and the reading of its file; it is left out.
        if (seconds >= 0) {
            threads[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = seconds;
        }
    }
    return threads;
}

// A thread missing from Before started in between and counts in full. With Before {10: 1.0, 11:
// 2.0} and After {10: 1.5, 11: 2.2, 12: 0.4} the gains are 0.5, 0.2 and 0.4, so the result is 0.5.
// Threads that ended in between are not seen.
double BusiestThreadSeconds(const std::map<pid_t, double>& Before, const std::map<pid_t, double>& After)
{
    double busiest = 0;
    for (const auto& [thread, seconds] : After) {
        const auto before = Before.find(thread);
        busiest = std::max(busiest, seconds - (before == Before.end() ? 0 : before->second));
    }
    return busiest;
}

pid_t ChildProcessNamed(const std::string& Name)
{
    // The kernel lists children under the thread that forked them, so every thread of this process
    // is looked at.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        int pid = 0;
        while (children >> pid) {
            std::ifstream comm(Format("/proc/%d/comm", pid));
            std::string command;
            // The kernel cuts comm to 15 characters, so a longer Name never matches.
            if (std::getline(comm, command) && command == Name) {
                return static_cast<pid_t>(pid);
            }
        }
    }
    return -1;
}

// Must be called before Stop, which sets FPid to -1 and so makes this throw.
double TVaultrun::CpuSeconds() const
{
    return ProcessCpuSeconds(FPid);
}

// Tries again with a new connection until the server listens. The 60 seconds are checked only
// after a failed attempt.
std::unique_ptr<TKsClientConnection> TVaultrun::Connect()
{
    const TClock::time_point start = TClock::now();
    while (true) {
        try {
            auto connection = std::make_unique<TKsClientConnection>();
            connection->Connect("127.0.0.1", FPort, 2000);
            connection->SetReadTimeout(600000);
            return connection;
        } catch (const std::exception&) {
            if (Seconds(start) > 60) {
                throw std::runtime_error("vaultrun did not start listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

// Closing the console gives the server end of input. It then has about 30 seconds, 300 waits of
// 100 ms, to end by itself before SIGTERM, after which the wait has no limit. FPid becomes -1 once
// the child is reaped, so a second call does nothing.
void TVaultrun::Stop()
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

THome MakeHome(const std::string& Vaultrun, uint16_t Port, const std::string& Prefix,
               const std::string& ExtraSystemSettings)
{
    THome home = MakeCatalog(Port, Prefix, ExtraSystemSettings);
    {
        // At the end of this block the connection is destroyed first and then the server, before
        // AddRoot opens the same catalog itself.
        TVaultrun server(Vaultrun, home.Folder, Port);
        auto connection = server.Connect();
        const int64_t session = Login(*connection, Prefix);
        home.BackupId = CreateBackup(*connection, session, Prefix);
        Query(*connection, "TerminateSession", session);
    }
    home.RootId = AddRoot(home);
    return home;
}

// Builds its message by hand instead of using Query, because it needs a property of the reply: the
// record goes out with ID -1 and the new id comes back as BackupID.
int64_t CreateBackup(TKsConnection& Connection, int64_t Session, const std::string& Name)
{
    TKsBackupStruct record{};
    record.ID = -1;
    CopyToCharArray(record.Name, Name);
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

int64_t Login(TKsConnection& Connection, const std::string& Agent)
{
    TKsOpenSessionSettings request{};
    request.Options = 0;
    request.SessionBID = -1;
    request.UserDateTime = LocalNowSeconds();
    // The user's name and the group's domain, both as MakeCatalog stored them.
    CopyToCharArray(request.UserName, "bench@bench");
    CopyToCharArray(request.PassHash, kPassHash);
    CopyToCharArray(request.UserAgent, Agent);
    TKsGatewayStack::WriteStartSessionRequest(Connection, request);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(Connection, reply);
    return reply.Result.SessionID;
}

// Takes one notification off the connection and accepts only code 100. Leaving it unread would
// make it the answer to the next request.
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

// Starts the transaction and then sets its root, each with its own reply. UploadFile names no root
// itself, so this has to come before it.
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

// Sends Count blocks taken in a circle from First: with 16 blocks, a First of 14 and a Count of 4
// it sends 14, 15, 0 and 1. Blocks must not be empty, and Count must be at least 1, as the end of
// the file is marked on its last block.
void UploadFile(TKsConnection& Connection, int64_t Session, const std::string& Path,
                const std::vector<std::vector<uint8_t>>& Blocks, const std::vector<std::string>& Hashes, int64_t Count,
                int64_t First)
{
    TKsPutFileInfos infos;
    infos.Item.RelativePath = Path;
    infos.Item.Modification = Now();
    // The request states the whole size before any block is sent, so it is added up beforehand.
    for (int64_t b = 0; b < Count; ++b) {
        infos.Item.Size += static_cast<int64_t>(Blocks[static_cast<size_t>((First + b) % Blocks.size())].size());
    }
    TKsBackupStack::WritePutFileRequest(Connection, Session, 1, 1, infos, -1, false);
    TKsPutFileReply reply;
    TKsBackupStack::ReadPutFileResponse(Connection, reply);
    if (reply.PutType != TKsPutType::SendFile) {
        throw std::runtime_error("the server refused the upload");
    }
    // States the size of the first block for the whole file, which suits the equally long contents
    // of RandomContents.
    TKsBlockStack::WriteFileHeader(Connection, static_cast<int32_t>(Blocks[0].size()), Session);
    for (int64_t b = 0; b < Count; ++b) {
        const size_t which = static_cast<size_t>((First + b) % Blocks.size());
        const int32_t size = static_cast<int32_t>(Blocks[which].size());
        // Both sizes are the block's own length, as its bytes are sent unchanged. The data may
        // follow only after the go-ahead for this header.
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

// The reverse of the upload: a header comes in, a go-ahead goes out, then the data. Each block
// overwrites the one before in Buffer, so only the byte count remains, and the hashes are not
// compared.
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
        // Buffer is not enlarged: it must hold the largest block. A negative size becomes huge in
        // the cast and is refused as well.
        if (!TKsBlockStack::ReadBlockHeader(Connection, hash, original, size, last) ||
            static_cast<size_t>(size) > Buffer.size()) {
            throw std::runtime_error("bad block header in the download");
        }
        TKsBlockStack::WriteGoAhead(Connection);
        size_t received = static_cast<size_t>(size);
        if (!TKsBlockStack::ReceiveBlockData(Connection, Buffer.data(), received)) {
            throw std::runtime_error("cannot receive a block");
        }
        // Counts the sizes as transferred, not the original ones the headers also give.
        downloaded += size;
    }
    return downloaded;
}

} // namespace ksdrive
