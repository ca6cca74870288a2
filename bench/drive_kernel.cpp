// drive_kernel: the kernel's runs against a real server. Starts vaultrun through the test
// support (a storage account, a group and a user set up as the console would) and measures:
// - clear: the fixed cost of a run: RUNS clear runs (mode 5: connection test, login with the
//   password hash, protocol and server checks, the transaction, InitBackup, commit, event log,
//   close) of a backup with one empty root that ran once; the median and the slowest run.
// - sender: a data set of a fixed seed (SENDER_MIB in SENDER_FILES files of 1 KiB to 64 MiB,
//   half text-like, half random) backed up by a root's remote thread and sender, once with
//   "deflate"+"rijndael" and once with "fastdeflate"+"blowfish": the sender's MB/s (file bytes
//   from OnPutterStart to OnPutterEnd), the single-core block pipeline's MB/s over the same
//   files in the same run, and their ratio; beside them the CPU seconds of the kernel's process
//   and of the server over the backup, and of the pipeline.
// - restore: the same data set backed up without modules and with "deflate"+"rijndael", each
//   restored by a host's run (ksbExecute, operation 1, owners and rights, block-hash check on unless --block-hash 0)
//   into a fresh folder and checked byte for byte: file bytes over the whole run's wall time and
//   over the restore thread's (OnRestoreStart to OnRestoreEnd); with the modules, the single-core
//   decode pipeline's MB/s (MD5, decrypt, inflate) over blocks stored the same way in the same
//   run, and the ratio of the thread's to it. Where the thread's time went is printed beside:
//   waiting for the server and for blocks (received and hashed while the block before is
//   decoded), decoding, writing, finishing each file (put in place, its client event), and the
//   time of the downloads of one block and of several, and the CPU time the kernel's process
//   and the server spent in the run (on a busy machine steadier than the wall time).
//   RESTORE_INTO (a tmpfs) puts the restored files apart from the disk.
// - rescan: RESCAN_FILES files of 1 to 8 KiB backed up once, then a second run without change,
//   each a host's backup run (ksbExecute, operation 0: login, transaction, the walk overlapped
//   with the server's listing and the comparison, nothing sent, commit): files per second over
//   the second run's wall time, where its time went, and the queries the server received in it
//   (the whole run through a recording relay) beside the version packets.
// - peers (only when named): our kernel beside restic (run as a black box, Debian's restic) on
//   the same two data sets in the same run (ksPeerRuns: A of 2 GiB in six large and about 2,000
//   medium files, B of 100,000 files of 4 KiB): full backup of B (files/s), full backup of A
//   with "fastdeflate" on every file and with no modules, as a new backup has it (MB/s), backup
//   of B with nothing changed (files/s), restore of A (MB/s); each the median of PEER_RUNS runs,
//   printed with the ratio ours / restic. --scale shrinks both data sets for a quick check
//   (0.1: A of 205 MiB, B of 10,000 files). Everything it writes is removed at the end.
// - senders: SMALL_FILES files of 4 KiB, each run a host's first backup of them (ksbExecute,
//   operation 0) into a backup of its own, with one sender per root, with four, and with the
//   kernel's own count (one per core, at most 4), each three times: files per second over the
//   whole run's wall time and over the root's (the sending), the medians of the three, the
//   commit's seconds and the machine's load.
// - growth (only when named): trees of GROWTH_FILES files of 1 KiB (20,000, 100,000 and 400,000
//   by default), each on a server of its own whose reports are mailed to a loopback listener,
//   GROWTH_ROUNDS rounds (3) of a first backup, a backup after a tenth of the files changed and
//   a restore: the server's and the kernel's CPU time per file of each (the median of the
//   rounds, the server's from the operation's start until its report was mailed, with the part
//   of it spent in the system and the bytes it read from the disk: a tree whose stored copies
//   the machine's page cache no longer holds costs the system its reads, so the stored copies
//   are dropped from the page cache before each restore, at every size), the server's
//   resident memory, the mailed report's size and the files it names, the load; then the
//   largest size's cost per file over the smallest's, which should stay within 1.20.
// Run by hand, like drive_block_path.
//
// --block-hash 0 turns the block-hash check off in every run (the kernel's default, and the
// driver's, is on), to measure what the check costs.
//
// Usage: drive_kernel [--runs 20] [--measure all|clear|sender|restore|rescan|senders] [--sender-mib 2048]
//                     [--sender-files 2000] [--rescan-files 100000] [--small-files 10000]
//                     [--restore-into DIR] [--block-hash 0|1]
//        drive_kernel --measure growth [--growth-files 20000,100000,400000] [--growth-rounds 3]
//        drive_kernel --measure peers [--scale 1] [--peer-runs 3]

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agentcore.h"
#include "ksAlgoRegistry.h"
#include "ksBlockPipeline.h"
#include "ksCoreEngine.h"
#include "ksDriveSupport.h"
#include "ksFakeSmtpServer.h"
#include "ksModuleWorkspace.h"
#include "ksPeerRuns.h"
#include "ksRecordingRelay.h"
#include "ksRootWorkersRun.h"
#include "ksTempFolder.h"
#include "ksVaultrunSite.h"

namespace {

// The block-hash check of every run (--block-hash).
uint8_t GBlockHashCheck = 1;

using TClock = std::chrono::steady_clock;

double Milliseconds(TClock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

double SecondsBetween(TClock::time_point Start, TClock::time_point End)
{
    return std::chrono::duration<double>(End - Start).count();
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

void MeasureClearRuns(TKsVaultrunSite& Site, TKsTempFolder& Profile, int Runs)
{
    std::filesystem::create_directories(Profile.File("root"));
    const int64_t backup = Site.CreateBackup("Drive kernel");
    const int64_t root = Site.AddRoot(backup, Profile.File("root") + "/");
    Site.UploadFiles(backup, root, 1);
    if (!ClearRun(Site, backup)) {
        throw std::runtime_error("the first clear run failed");
    }
    std::vector<double> times;
    for (int run = 0; run < Runs; ++run) {
        const auto start = TClock::now();
        if (!ClearRun(Site, backup)) {
            throw std::runtime_error("clear run " + std::to_string(run + 1) + " failed");
        }
        times.push_back(Milliseconds(start));
    }
    std::sort(times.begin(), times.end());
    const double median =
        times.size() % 2 == 1 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("clear runs (mode 5) of a backup with one empty root: %d runs\n", Runs);
    std::printf("  median  %8.1f ms\n", median);
    std::printf("  slowest %8.1f ms\n", times.back());
}

// A session of the site's user on BackupID, closed with the object.
class TSession {
public:
    TSession(TKsVaultrunSite& Site, int64_t BackupID) : FSite(Site)
    {
        TKsConnectionSettings settings = Site.Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, BackupID, 4);
        TKsOpenSessionResult session{};
        ksbOpenSessionEx(&session, &settings, request);
        if (session.Success != 1) {
            throw std::runtime_error("no session: error " + std::to_string(session.ErrorCode));
        }
        FID = session.SessionID;
    }
    ~TSession()
    {
        const TKsConnectionSettings settings = FSite.Settings();
        ksbCloseSession(settings, FID);
        ksbGracefullyDisconnectSockets(settings, FID);
    }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;
    int64_t ID() const { return FID; }

private:
    TKsVaultrunSite& FSite;
    int64_t FID = -1;
};

// The settings of a backup run once the engine has read the server (ksCoreEngine).
std::unique_ptr<TKsBackupSettings> RunSettings(TKsVaultrunSite& Site, uint16_t Port, int64_t BackupID)
{
    auto settings = std::make_unique<TKsBackupSettings>();
    settings->ConnectionSettings = Site.Settings(Port);
    settings->BackupInfos.ID = BackupID;
    settings->ExecuteParams.BackupID = BackupID;
    settings->ExecuteParams.LocalSettings.BlockHashCheck = GBlockHashCheck;
    TKsBackupParams& params = settings->Params;
    params.OriginalPlatform = kKsKernelPlatform;
    params.CompareFlags = CompareFlagsOf(0);
    params.CompareMetadata = true;
    params.TrustServerHash = true;
    params.SaveAlerts = false;
    params.ReportEvents = true;
    SetText(settings->UserSettings.PassPhrase, "drive_kernel pass phrase");
    return settings;
}

// Every file below Folder (a trailing "/"), relative, in the order a walk finds them.
std::vector<std::string> Walk(const std::string& Folder)
{
    std::vector<std::string> files;
    std::vector<std::string> folders = {""};
    while (!folders.empty()) {
        const std::string relative = folders.back();
        folders.pop_back();
        DIR* dir = ::opendir((Folder + relative).c_str());
        if (dir == nullptr) {
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat status {};
            if (::lstat((Folder + relative + name).c_str(), &status) != 0) {
                continue;
            }
            if (S_ISDIR(status.st_mode)) {
                folders.push_back(relative + name + "/");
            } else if (S_ISREG(status.st_mode)) {
                files.push_back(relative + name);
            }
        }
    }
    return files;
}

// Text that deflate shortens about as much as documents: words and numbers in lines.
std::string TextLike(size_t Size, std::mt19937& Random)
{
    static const char* const kWords[] = {"backup",  "server", "version", "the",  "of", "file",
                                         "block",   "root",   "client",  "and",  "a",  "transaction",
                                         "storage", "report", "user",    "quota"};
    std::string text;
    text.reserve(Size + 64);
    while (text.size() < Size) {
        text += kWords[Random() % 16];
        text += (Random() % 9 == 0) ? "\n" : " ";
        if (Random() % 7 == 0) {
            text += std::to_string(Random() % 100000) + " ";
        }
    }
    text.resize(Size);
    return text;
}

// SenderFiles files of about TotalBytes in all, sizes from 1 KiB to 64 MiB with a fixed seed;
// even files text-like, odd ones random. Their total size.
int64_t MakeDataSet(const std::string& Folder, int SenderFiles, int64_t TotalBytes)
{
    std::mt19937 random(20261214);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> draws(static_cast<size_t>(SenderFiles));
    for (double& draw : draws) {
        draw = unit(random);
    }
    // size = 1 KiB * 65536^(u^p): p chosen so that the sizes add up to about TotalBytes.
    const auto sizesFor = [&](double P) {
        std::vector<int64_t> sizes;
        for (const double draw : draws) {
            sizes.push_back(static_cast<int64_t>(1024.0 * std::pow(65536.0, std::pow(draw, P))));
        }
        return sizes;
    };
    double low = 0.1;
    double high = 64;
    for (int i = 0; i < 60; ++i) {
        const double middle = (low + high) / 2;
        int64_t sum = 0;
        for (const int64_t size : sizesFor(middle)) {
            sum += size;
        }
        (sum > TotalBytes ? low : high) = middle;
    }
    const std::vector<int64_t> sizes = sizesFor(high);
    const std::string text = TextLike(8 << 20, random);
    std::string noise(8 << 20, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    int64_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string folder = Folder + "d" + std::to_string(i / 100) + "/";
        std::filesystem::create_directories(folder);
        const std::string& source = i % 2 == 0 ? text : noise;
        const int handle = ::open((folder + "f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (handle < 0) {
            throw std::runtime_error("cannot write the data set in " + folder);
        }
        int64_t left = sizes[i];
        size_t at = (i * 7919) % source.size();
        while (left > 0) {
            const size_t piece = std::min<size_t>(static_cast<size_t>(left), source.size() - at);
            if (::write(handle, source.data() + at, piece) != static_cast<ssize_t>(piece)) {
                ::close(handle);
                throw std::runtime_error("cannot write the data set in " + folder);
            }
            left -= static_cast<int64_t>(piece);
            at = 0;
        }
        ::close(handle);
        total += sizes[i];
    }
    return total;
}

// The single-core block pipeline over the files: blocks of BlockSize read, compressed,
// encrypted and hashed as the sender stores them. Its seconds.
double PipelineSeconds(const std::string& Folder, const std::vector<std::string>& Files, const TKsBlockModules& Modules,
                       size_t BlockSize)
{
    TKsModuleWorkspace work;
    TKsBlockBuffer block;
    std::string hash;
    const auto start = TClock::now();
    for (const std::string& file : Files) {
        const int handle = ::open((Folder + file).c_str(), O_RDONLY);
        if (handle < 0) {
            throw std::runtime_error("cannot read " + file);
        }
        for (off_t at = 0;; at += static_cast<off_t>(BlockSize)) {
            const ssize_t got = ::pread(handle, block.Reserve(BlockSize), BlockSize, at);
            if (got <= 0) {
                break;
            }
            size_t size = static_cast<size_t>(got);
            if (!KsStoreBlock(work, Modules, block, size, &hash)) {
                ::close(handle);
                throw std::runtime_error("the pipeline failed on " + file);
            }
        }
        ::close(handle);
    }
    return SecondsBetween(start, TClock::now());
}

// The seconds of a root's sender, from OnPutterStart to OnPutterEnd.
struct TBackedUp {
    double SenderSeconds = 0;
    std::string PassPhrase; // the one the blocks were encrypted with
};

// A backup of the files below Folder by a root's remote thread and sender into RootID of
// BackupID, with the modules named ("" for none), committed.
TBackedUp BackUp(TKsVaultrunSite& Site, const std::string& Folder, const std::vector<std::string>& Files,
                 int64_t BackupID, int64_t RootID, const std::string& CompressName, const std::string& EncryptName)
{
    TSession session(Site, BackupID);
    auto settings = RunSettings(Site, Site.Port(), BackupID);
    TKsRootOfBackup root;
    root.SetLocalPath(Folder);
    if (!CompressName.empty()) {
        TKsValidator& compress = root.CompressValidators.Add();
        compress.AlgoName = CompressName;
        compress.Algo = FindCompressAlgo(CompressName);
    }
    if (!EncryptName.empty()) {
        TKsValidator& encrypt = root.EncryptValidators.Add();
        encrypt.AlgoName = EncryptName;
        encrypt.Algo = FindEncryptAlgo(EncryptName);
    }
    KsQueueLocalSources(root, Files);

    TKsClientConnection main;
    KsOpenTransaction(main, Site.Port(), session.ID(), BackupID, RootID, tkBackup);
    TClock::time_point putterStart;
    TClock::time_point putterEnd;
    const TKsRootWorkersResult run =
        KsRunRootWorkers(*settings, root, session.ID(), [&](TKsRemoteThread&, TKsBackupThread& Sender) {
            Sender.OnPutterStart = [&](TKsBackupThread&, TKsRootOfBackup*, uint8_t) { putterStart = TClock::now(); };
            Sender.OnPutterEnd = [&](TKsBackupThread&, TKsRootOfBackup*, uint8_t) { putterEnd = TClock::now(); };
        });
    KsAcknowledgedCommand(main, session.ID(), "CommitTransaction");
    if (run.SenderReturn != 0 || !run.Failed.empty() || root.Counter(rcSent) != static_cast<int64_t>(Files.size())) {
        throw std::runtime_error("the backup failed with modules \"" + CompressName + "\" and \"" + EncryptName + "\"");
    }
    return {SecondsBetween(putterStart, putterEnd), settings->GetEncryptionPassPhrase()};
}

// The data set of the sender and restore measures, written once.
struct TDataSet {
    std::string Folder;
    std::vector<std::string> Files;
    int64_t Bytes = 0;
};

const TDataSet& DataSet(TKsTempFolder& Profile, int SenderFiles, int64_t SenderMiB)
{
    static TDataSet set;
    if (set.Folder.empty()) {
        set.Folder = Profile.File("sender") + "/";
        std::filesystem::create_directories(set.Folder);
        set.Bytes = MakeDataSet(set.Folder, SenderFiles, SenderMiB << 20);
        set.Files = Walk(set.Folder);
        std::printf("data set: %zu files, %.1f MiB, fixed seed, half text-like, half random\n", set.Files.size(),
                    static_cast<double>(set.Bytes) / 1048576.0);
    }
    return set;
}

using ksdrive::LoadAverage;

void MeasureSender(TKsVaultrunSite& Site, TKsTempFolder& Profile, int SenderFiles, int64_t SenderMiB)
{
    const TDataSet& data = DataSet(Profile, SenderFiles, SenderMiB);
    std::printf("sender:\n");
    const std::pair<const char*, const char*> pairs[] = {{"deflate", "rijndael"}, {"fastdeflate", "blowfish"}};
    // Both backups made at once: the site's own session may expire while a run goes on.
    std::vector<std::pair<int64_t, int64_t>> backups;
    for (const auto& [compressName, encryptName] : pairs) {
        const int64_t backup = Site.CreateBackup(std::string("Sender ") + compressName + "+" + encryptName);
        backups.emplace_back(backup, Site.AddRoot(backup, data.Folder));
    }
    // CPU seconds beside the rates: on a shared machine they move far less with its load.
    const pid_t server = ksdrive::ChildProcessNamed("vaultrun");
    const auto serverCpu = [server] { return server > 0 ? ksdrive::ProcessCpuSeconds(server) : 0.0; };
    const auto threadCpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    for (size_t pair = 0; pair < backups.size(); ++pair) {
        const auto& [compressName, encryptName] = pairs[pair];
        const auto [backup, rootID] = backups[pair];
        const double serverStart = serverCpu();
        const double kernelStart = ksdrive::ProcessCpuSeconds(::getpid());
        const TBackedUp backedUp = BackUp(Site, data.Folder, data.Files, backup, rootID, compressName, encryptName);
        const double kernelSeconds = ksdrive::ProcessCpuSeconds(::getpid()) - kernelStart;
        const double serverSeconds = serverCpu() - serverStart;
        const TKsBlockModules modules{FindCompressAlgo(compressName), FindEncryptAlgo(encryptName),
                                      &backedUp.PassPhrase};
        // The sender's blocks: the server's largest block (10 MiB unless its settings say less).
        const double pipelineStart = threadCpu();
        const double pipelineSeconds = PipelineSeconds(data.Folder, data.Files, modules, 10485760);
        const double pipelineCpu = threadCpu() - pipelineStart;
        const double mib = static_cast<double>(data.Bytes) / 1048576.0;
        std::printf("  %s+%s: sender %8.1f MB/s, pipeline %8.1f MB/s, ratio %.2f (load %.1f)\n", compressName,
                    encryptName, mib / backedUp.SenderSeconds, mib / pipelineSeconds,
                    pipelineSeconds / backedUp.SenderSeconds, LoadAverage());
        std::printf("    CPU seconds: kernel %.1f (its threads together), server %.1f; the pipeline %.1f\n",
                    kernelSeconds, serverSeconds, pipelineCpu);
    }
}

// The decode pipeline on one core over the blocks the sender stores for Files: each block of
// BlockSize read and stored as the sender stores it (not timed), then hashed, decrypted and
// inflated as a restore decodes it (timed). Its seconds.
double DecodeSeconds(const std::string& Folder, const std::vector<std::string>& Files, const TKsBlockModules& Modules,
                     size_t BlockSize)
{
    TKsModuleWorkspace storeWork;
    TKsModuleWorkspace decodeWork;
    TKsBlockBuffer block;
    std::string storedHash;
    std::string receivedHash;
    TClock::duration decoding{};
    for (const std::string& file : Files) {
        const int handle = ::open((Folder + file).c_str(), O_RDONLY);
        if (handle < 0) {
            throw std::runtime_error("cannot read " + file);
        }
        for (off_t at = 0;; at += static_cast<off_t>(BlockSize)) {
            const ssize_t got = ::pread(handle, block.Reserve(BlockSize), BlockSize, at);
            if (got <= 0) {
                break;
            }
            size_t size = static_cast<size_t>(got);
            if (!KsStoreBlock(storeWork, Modules, block, size, &storedHash)) {
                ::close(handle);
                throw std::runtime_error("the pipeline could not store a block of " + file);
            }
            const auto start = TClock::now();
            const bool decoded = KsRestoreBlock(decodeWork, Modules, block, size, BlockSize, &receivedHash);
            decoding += TClock::now() - start;
            if (!decoded || size != static_cast<size_t>(got) || receivedHash != storedHash) {
                ::close(handle);
                throw std::runtime_error("the pipeline could not decode a block of " + file);
            }
        }
        ::close(handle);
    }
    return std::chrono::duration<double>(decoding).count();
}

// What a host's restore run of whole roots saw, and where its restore threads' time went, from
// their callbacks. The threads of a root's crew call them side by side: each keeps its own
// marks, and the steps add up over the threads.
struct TRestoreRun {
    TClock::time_point RestoreStart;
    TClock::time_point RestoreEnd;
    int64_t Failures = -1;
    std::mutex Lock;                   // guards the sums below
    std::set<std::thread::id> Threads; // that called
    // From a request to its answer, and from asking for a block to having it: the server, and
    // receiving and hashing where they did not overlap the decoding of the block before.
    TClock::duration Wait{};
    TClock::duration Decode{}; // decrypted and inflated
    TClock::duration Write{};  // written into the file
    // From the end of a file's transfer to the end of its download: the file put in place and
    // its client event.
    TClock::duration Finish{};
    // The files downloaded, apart by their number of blocks (one, several), and their time
    // from the download's start to its end.
    int64_t Files[2] = {};
    TClock::duration FileTime[2] = {};

    // The calling thread's marks.
    struct TMarks {
        TClock::time_point Mark; // the last callback that starts a step
        TClock::time_point FileStart;
        int32_t Blocks = 0;
    };
    static TMarks& Marks()
    {
        thread_local TMarks marks;
        return marks;
    }
    // Adds the time since the thread's mark to Step and moves the mark.
    void Step(TClock::duration& Into)
    {
        const auto now = TClock::now();
        std::lock_guard<std::mutex> guard(Lock);
        Threads.insert(std::this_thread::get_id());
        Into += now - Marks().Mark;
        Marks().Mark = now;
    }
    static void Start() { Marks().Mark = TClock::now(); }
    void DownloadDone()
    {
        Step(Finish);
        TMarks& marks = Marks();
        const int kind = marks.Blocks > 1 ? 1 : 0;
        std::lock_guard<std::mutex> guard(Lock);
        ++Files[kind];
        FileTime[kind] += marks.Mark - marks.FileStart;
        marks.Blocks = 0;
    }
};
TRestoreRun* GRestoreRun = nullptr; // the run under way, for the host's callbacks

// The parameters of a host's run of Operation on BackupID as a user's scheduled run has them:
// no alert files, block-hash check on, the site's user (PassPhrase empty for none). Worker
// threads run at normal priority: without a local configuration they would run idle (0), and
// a busy machine would measure its scheduler. User is filled here; User and Server must
// outlive the run.
TKsExecuteParams HostParams(int32_t Operation, int64_t BackupID, TKsUserSettings& User, TKsConnectionSettings& Server,
                            const std::string& PassPhrase)
{
    TKsExecuteParams params;
    ksbInitialize(&params);
    params.Operation = Operation;
    params.BackupID = BackupID;
    params.ExecFlags |= 2; // no alert files
    params.LocalSettings.BlockHashCheck = GBlockHashCheck;
    params.LocalSettings.ThreadPriority = 3;
    for (uint8_t& priority : params.ThreadPriorities) {
        priority = 3;
    }
    std::memset(&User, 0, sizeof User);
    SetText(User.UserName, TKsVaultrunSite::kUserLogin);
    SetText(User.Password, TKsVaultrunSite::kUserPassword);
    SetText(User.PassPhrase, PassPhrase);
    SetText(User.WorkFolder, std::filesystem::temp_directory_path().string());
    params.UserSettings = &User;
    params.ServerSettings = &Server;
    return params;
}

// A host's restore of RootID of BackupID into Target (ksbExecute, operation 1, owners and
// rights, block-hash check on), decrypting with PassPhrase. Its wall seconds.
double HostRestore(TKsVaultrunSite& Site, int64_t BackupID, int64_t RootID, const std::string& Target,
                   const std::string& PassPhrase, TRestoreRun& Run)
{
    TKsUserSettings user;
    TKsConnectionSettings server = Site.Settings();
    TKsExecuteParams params = HostParams(1, BackupID, user, server, PassPhrase);
    TKsRestoreRootOption option;
    std::memset(&option, 0, sizeof option);
    option.RootID = RootID;
    option.Restore = 1;
    SetText(option.TargetPath, Target);
    params.RestoreRootOptionCount = 1;
    params.RestoreRootOptions = &option;
    params.RestoreAttributeFlags = 12;
    params.OnRestoreStart = [](void*, int64_t) { GRestoreRun->RestoreStart = TClock::now(); };
    params.OnRestoreEnd = [](void*, int64_t) { GRestoreRun->RestoreEnd = TClock::now(); };
    params.OnRootDone = [](void*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t Failures, int64_t) {
        GRestoreRun->Failures = Failures;
    };
    params.OnTryStart = [](void*, int64_t, const char*, const char*, TKsHostFileItem, int32_t) {
        GRestoreRun->Start();
    };
    params.OnBlockCount = [](void*, int64_t, int32_t Count) {
        GRestoreRun->Step(GRestoreRun->Wait);
        TRestoreRun::Marks().Blocks = Count;
    };
    params.OnDownloadStart = [](void*, int64_t, const char*, const char*, TKsHostFileItem) {
        TRestoreRun::Marks().FileStart = TClock::now();
    };
    params.OnTransferEnd = [](void*, int64_t, const char*, const char*, TKsHostFileItem, TKsHostTransferInfo) {
        GRestoreRun->Start();
    };
    params.OnDownloadDone = [](void*, int64_t, const char*, const char*, TKsHostFileItem) {
        GRestoreRun->DownloadDone();
    };
    params.OnBlockWait = [](void*, int64_t, int32_t) { GRestoreRun->Start(); };
    params.OnBlockReceived = [](void*, int64_t, int32_t, int64_t) { GRestoreRun->Step(GRestoreRun->Wait); };
    params.OnBlockVerified = [](void*, int64_t, const char*, const char*, TKsHostFileItem) { GRestoreRun->Start(); };
    // Decryption ends before inflation: the last of the two ends the decoding.
    params.OnDecryptDone = [](void*, int64_t, const char*, int64_t, const char*, const char*, TKsHostFileItem) {
        GRestoreRun->Step(GRestoreRun->Decode);
    };
    params.OnDecompressDone = [](void*, int64_t, const char*, int64_t, const char*, const char*, TKsHostFileItem) {
        GRestoreRun->Step(GRestoreRun->Decode);
    };
    params.OnTransferProgress = [](void*, int64_t, const char*, const char*, TKsHostFileItem, TKsHostTransferInfo) {
        GRestoreRun->Step(GRestoreRun->Write);
    };
    GRestoreRun = &Run;
    const auto start = TClock::now();
    const int32_t result = ksbExecute(&params);
    const double seconds = SecondsBetween(start, TClock::now());
    GRestoreRun = nullptr;
    if (result != 0 || Run.Failures != 0) {
        throw std::runtime_error("the restore run answered " + std::to_string(result) + " with " +
                                 std::to_string(Run.Failures) + " failures");
    }
    return seconds;
}

// The bytes of the file at Path.
std::string ReadWhole(const std::string& Path)
{
    std::string bytes;
    const int handle = ::open(Path.c_str(), O_RDONLY);
    struct stat status {};
    if (handle < 0 || ::fstat(handle, &status) != 0) {
        if (handle >= 0) {
            ::close(handle);
        }
        throw std::runtime_error("cannot read " + Path);
    }
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(handle, bytes.data() + done, bytes.size() - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    ::close(handle);
    bytes.resize(done);
    return bytes;
}

// Every file of the data set below Target, byte for byte.
void CheckRestored(const TDataSet& Data, const std::string& Target)
{
    std::string original;
    std::string restored;
    for (const std::string& file : Data.Files) {
        original = ReadWhole(Data.Folder + file);
        restored = ReadWhole(Target + file);
        if (original != restored) {
            throw std::runtime_error("the restored " + file + " differs from its original");
        }
    }
}

// Where the restore threads' time went, summed over the threads.
void PrintRestoreSteps(const TRestoreRun& Run)
{
    const int threads = static_cast<int>(Run.Threads.size());
    const auto seconds = [](TClock::duration Span) { return std::chrono::duration<double>(Span).count(); };
    const double restore = SecondsBetween(Run.RestoreStart, Run.RestoreEnd);
    const double steps = seconds(Run.Wait) + seconds(Run.Decode) + seconds(Run.Write) + seconds(Run.Finish);
    std::printf("    restore %.2f s, %d threads: waiting for the server and the blocks %.2f s, decoding %.2f s, "
                "writing %.2f s, finishing files %.2f s, the rest %.2f s\n",
                restore, threads, seconds(Run.Wait), seconds(Run.Decode), seconds(Run.Write), seconds(Run.Finish),
                restore * threads - steps);
    std::printf("    downloads of one block: %lld in %.2f s; of several: %lld in %.2f s\n",
                static_cast<long long>(Run.Files[0]), seconds(Run.FileTime[0]), static_cast<long long>(Run.Files[1]),
                seconds(Run.FileTime[1]));
}

// Into (a folder, "" for the driver's own) takes the restored files, so that a restore can be
// measured apart from the disk (a tmpfs).
void MeasureRestore(TKsVaultrunSite& Site, TKsTempFolder& Profile, int SenderFiles, int64_t SenderMiB,
                    const std::string& Into)
{
    const TDataSet& data = DataSet(Profile, SenderFiles, SenderMiB);
    const double mib = static_cast<double>(data.Bytes) / 1048576.0;
    std::printf("restore: into a fresh folder, owners and rights restored, block-hash check %s\n",
                GBlockHashCheck != 0 ? "on" : "off");
    const std::pair<const char*, const char*> pairs[] = {{"", ""}, {"deflate", "rijndael"}};
    // CPU time beside the wall time: on a busy machine the wall time measures the scheduler.
    const pid_t server = ksdrive::ChildProcessNamed("vaultrun");
    const auto serverCpu = [server] { return server > 0 ? ksdrive::ProcessCpuSeconds(server) : 0.0; };
    const auto printCpu = [mib](double Kernel, double Server) {
        std::printf("    CPU: kernel %.2f s (%.0f MB per CPU second), server %.2f s (%.0f MB per CPU second)\n", Kernel,
                    mib / Kernel, Server, mib / Server);
    };
    std::vector<std::pair<int64_t, int64_t>> backups;
    for (const auto& [compressName, encryptName] : pairs) {
        const std::string name = *compressName == '\0' ? "no modules" : std::string(compressName) + "+" + encryptName;
        const int64_t backup = Site.CreateBackup("Restore " + name);
        backups.emplace_back(backup, Site.AddRoot(backup, data.Folder));
    }
    for (size_t pair = 0; pair < backups.size(); ++pair) {
        const auto& [compressName, encryptName] = pairs[pair];
        const auto [backup, rootID] = backups[pair];
        const TBackedUp backedUp = BackUp(Site, data.Folder, data.Files, backup, rootID, compressName, encryptName);
        const std::string name = "drive_kernel-restored-" + std::to_string(pair);
        const std::string target = (Into.empty() ? Profile.File(name) : Into + "/" + name) + "/";
        TRestoreRun run;
        const double load = LoadAverage();
        const double serverStart = serverCpu();
        const double kernelStart = ksdrive::ProcessCpuSeconds(::getpid());
        const double wall = HostRestore(Site, backup, rootID, target, backedUp.PassPhrase, run);
        const double kernelCpu = ksdrive::ProcessCpuSeconds(::getpid()) - kernelStart;
        const double serverCpuSpent = serverCpu() - serverStart;
        const double thread = SecondsBetween(run.RestoreStart, run.RestoreEnd);
        CheckRestored(data, target);
        std::filesystem::remove_all(target);
        if (*compressName == '\0') {
            std::printf("  no modules: whole run %8.1f MB/s (target 306), restore thread %8.1f MB/s (load %.1f)\n",
                        mib / wall, mib / thread, load);
            PrintRestoreSteps(run);
            printCpu(kernelCpu, serverCpuSpent);
            continue;
        }
        const TKsBlockModules modules{FindCompressAlgo(compressName), FindEncryptAlgo(encryptName),
                                      &backedUp.PassPhrase};
        const double decode = DecodeSeconds(data.Folder, data.Files, modules, 10485760);
        std::printf("  %s+%s: whole run %8.1f MB/s, restore thread %8.1f MB/s, decode pipeline %8.1f MB/s, ratio "
                    "%.2f (target 0.90) (load %.1f)\n",
                    compressName, encryptName, mib / wall, mib / thread, mib / decode, decode / thread, load);
        PrintRestoreSteps(run);
        printCpu(kernelCpu, serverCpuSpent);
    }
}

// What a host's backup run saw, from its callbacks: the root's counters and when its parts ran
// (the walk, the server's listing and the commit are each called once per root and run).
struct TBackupRun {
    TClock::time_point RunStart;
    TClock::time_point RunEnd;
    TClock::time_point RootStart;
    TClock::time_point RootEnd;
    TClock::time_point WalkStart;
    TClock::time_point WalkEnd;
    TClock::time_point ListStart;
    TClock::time_point ListEnd;
    TClock::time_point CommitStart;
    TClock::time_point CommitEnd;
    int64_t FilesSeen = -1;
    int64_t Unchanged = -1;
    int64_t Sent = -1;
    int64_t Failures = -1;
    uint8_t SenderThreads = 0;         // the local settings' count; 0: the kernel's own
    std::function<void()> OnListStart; // beside the listing's start and end, when set
    std::function<void()> OnListDone;
};
TBackupRun* GBackupRun = nullptr; // the run under way, for the host's callbacks

// A host's backup run of BackupID through the server at 127.0.0.1:Port (ksbExecute, operation
// 0, block-hash check on), as a user's scheduled run goes: its roots, options and validators
// read from the server. Its wall seconds.
double HostBackup(TKsVaultrunSite& Site, uint16_t Port, int64_t BackupID, TBackupRun& Run)
{
    TKsUserSettings user;
    TKsConnectionSettings server = Site.Settings(Port);
    TKsExecuteParams params = HostParams(0, BackupID, user, server, "");
    params.LocalSettings.SenderThreads = Run.SenderThreads;
    params.OnRootStart = [](void*, int64_t, const char*) { GBackupRun->RootStart = TClock::now(); };
    params.OnRootDone = [](void*, int64_t, int64_t FilesSeen, int64_t, int64_t Unchanged, int64_t Sent, int64_t,
                           int64_t Failures, int64_t) {
        GBackupRun->RootEnd = TClock::now();
        GBackupRun->FilesSeen = FilesSeen;
        GBackupRun->Unchanged = Unchanged;
        GBackupRun->Sent = Sent;
        GBackupRun->Failures = Failures;
    };
    params.OnWalkStart = [](void*, int64_t, const char*) { GBackupRun->WalkStart = TClock::now(); };
    params.OnWalkEnd = [](void*, int64_t) { GBackupRun->WalkEnd = TClock::now(); };
    params.OnRemoteListStart = [](void*, int64_t, const char*) {
        GBackupRun->ListStart = TClock::now();
        if (GBackupRun->OnListStart) {
            GBackupRun->OnListStart();
        }
    };
    params.OnRemoteListDone = [](void*, int64_t) {
        GBackupRun->ListEnd = TClock::now();
        if (GBackupRun->OnListDone) {
            GBackupRun->OnListDone();
        }
    };
    params.OnCommitStart = [](void*, int64_t) { GBackupRun->CommitStart = TClock::now(); };
    params.OnCommitDone = [](void*, int64_t) { GBackupRun->CommitEnd = TClock::now(); };
    GBackupRun = &Run;
    Run.RunStart = TClock::now();
    const int32_t result = ksbExecute(&params);
    Run.RunEnd = TClock::now();
    GBackupRun = nullptr;
    if (result != 0 || Run.Failures != 0) {
        throw std::runtime_error("the backup run answered " + std::to_string(result) + " with " +
                                 std::to_string(Run.Failures) + " failures");
    }
    return SecondsBetween(Run.RunStart, Run.RunEnd);
}

void MeasureRescan(TKsVaultrunSite& Site, TKsTempFolder& Profile, int RescanFiles)
{
    const std::string folder = Profile.File("rescan") + "/";
    // Made first: the site's own session may expire while the tree is written.
    const int64_t backup = Site.CreateBackup("Rescan");
    Site.AddRoot(backup, folder);
    std::mt19937 random(42);
    for (int i = 0; i < RescanFiles; ++i) {
        const std::string sub = folder + "d" + std::to_string(i / 500) + "/";
        if (i % 500 == 0) {
            std::filesystem::create_directories(sub);
        }
        const std::string bytes(1024 + random() % 7169, static_cast<char>('a' + i % 26));
        const int handle = ::open((sub + "f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (handle < 0 || ::write(handle, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("cannot write the rescan tree");
        }
        ::close(handle);
    }
    {
        TBackupRun first;
        const double seconds = HostBackup(Site, Site.Port(), backup, first);
        std::printf("rescan: %d files of 1 to 8 KiB; first run %.1f s (%lld sent)\n", RescanFiles, seconds,
                    static_cast<long long>(first.Sent));
        if (first.Sent != RescanFiles) {
            throw std::runtime_error("the first run sent " + std::to_string(first.Sent) + " files");
        }
    }
    // The server's CPU time, of the whole run and of the listing: figures the machine's load
    // does not inflate.
    const pid_t server = ksdrive::ChildProcessNamed("vaultrun");
    const auto serverCpu = [server] { return server > 0 ? ksdrive::ProcessCpuSeconds(server) : 0.0; };
    double listingCpu = 0;
    TBackupRun second;
    second.OnListStart = [&] { listingCpu = serverCpu(); };
    second.OnListDone = [&] { listingCpu = serverCpu() - listingCpu; };
    TKsRecordingRelay relay(Site.Port());
    // What the run's write-back of the tree's file system has before it: the first run's
    // storage and catalog writes, and whatever else the machine wrote.
    const int64_t dirtyKiB = ksdrive::MemInfoKiB("Dirty");
    const double serverStart = serverCpu();
    const double kernelStart = ksdrive::ProcessCpuSeconds(::getpid());
    const double seconds = HostBackup(Site, relay.Port(), backup, second);
    const double serverSeconds = serverCpu() - serverStart;
    // The relay's copying counts in this process too; it is small beside the kernel's work.
    const double kernelSeconds = ksdrive::ProcessCpuSeconds(::getpid()) - kernelStart;
    if (second.Unchanged != RescanFiles || second.Sent != 0) {
        throw std::runtime_error("the second run found " + std::to_string(second.Unchanged) +
                                 " files unchanged and sent " + std::to_string(second.Sent));
    }
    const auto span = [](TClock::time_point From, TClock::time_point To) {
        return From == TClock::time_point{} || To == TClock::time_point{} ? 0.0 : SecondsBetween(From, To);
    };
    std::printf("  second run: before the root %.2f s, root %.2f s (before the walk, the file system's write-back "
                "among it, %.3f s with %lld KiB dirty in the machine at the run's start; walk %.2f s, server's "
                "listing %.2f s, after the walk and the listing %.2f s), commit %.2f s, after it %.2f s\n",
                span(second.RunStart, second.RootStart), span(second.RootStart, second.RootEnd),
                span(second.RootStart, second.WalkStart), static_cast<long long>(dirtyKiB),
                span(second.WalkStart, second.WalkEnd), span(second.ListStart, second.ListEnd),
                span(std::max(second.WalkEnd, second.ListEnd), second.RootEnd),
                span(second.CommitStart, second.CommitEnd), span(second.CommitEnd, second.RunEnd));
    const std::vector<TKsRelayQuery> queries = relay.Queries();
    std::map<std::string, int> byCommand;
    for (const TKsRelayQuery& query : queries) {
        ++byCommand[query.Command];
    }
    std::string commands;
    for (const auto& [command, count] : byCommand) {
        commands += (commands.empty() ? "" : ", ") + command + " " + std::to_string(count);
    }
    const size_t packets =
        (static_cast<size_t>(RescanFiles) + kKsRootVersionsPacketSize - 1) / kKsRootVersionsPacketSize;
    std::printf("  second run: %.2f s, %.0f files/s (target 43000), %lld unchanged; %zu queries to the server (%s), "
                "%zu version packets\n",
                seconds, RescanFiles / seconds, static_cast<long long>(second.Unchanged), queries.size(),
                commands.c_str(), packets);
    std::printf("  second run's CPU: server %.2f s (listing %.2f s, %.1f us per file), kernel and relay %.2f s "
                "(load %.1f)\n",
                serverSeconds, listingCpu, serverSeconds * 1e6 / RescanFiles, kernelSeconds, LoadAverage());
}

// One figure of the peers measure: its unit's amount over the median of the runs' seconds.
struct TPeerFigure {
    const char* Name;
    double Amount;
    std::vector<double> Seconds;
    double Rate() const { return Seconds.empty() ? 0 : Amount / ksdrive::Median(Seconds); }
};

// Trials runs of Run (each its seconds), each after Prepare (not timed), printed as they go.
std::vector<double> Trials(const char* Name, int Count, const std::function<void(int)>& Prepare,
                           const std::function<double(int)>& Run)
{
    std::vector<double> seconds;
    for (int trial = 0; trial < Count; ++trial) {
        Prepare(trial);
        const double load = LoadAverage();
        seconds.push_back(Run(trial));
        std::printf("    %s run %d: %.2f s (load %.1f)\n", Name, trial + 1, seconds.back(), load);
        std::fflush(stdout);
    }
    return seconds;
}

// The restored tree below Target holds as many files and bytes as Data's A.
void CheckRestoredTree(const ksdrive::TKsPeerData& Data, const std::string& Target, const char* Who)
{
    int64_t files = 0;
    int64_t bytes = 0;
    ksdrive::CountTree(Target, files, bytes);
    if (files != Data.AFiles || bytes != Data.ABytes) {
        throw std::runtime_error(std::string(Who) + "'s restore of A holds " + std::to_string(files) + " files, " +
                                 std::to_string(bytes) + " bytes; expected " + std::to_string(Data.AFiles) + ", " +
                                 std::to_string(Data.ABytes));
    }
}

// The bytes the server stores for BackupID: its folder's in the site's storage account.
int64_t StoredBytes(TKsVaultrunSite& Site, int64_t BackupID)
{
    const std::string suffix = "_" + std::to_string(BackupID);
    int64_t stored = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Site.StoragePath())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && name.size() > suffix.size() && name[0] == 'B' &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            int64_t files = 0;
            int64_t bytes = 0;
            ksdrive::CountTree(entry.path().string(), files, bytes);
            stored += bytes;
        }
    }
    return stored;
}

// Our kernel and restic on the same data sets in the same run: full backups of A (with no
// modules, as a new backup has it, and with "fastdeflate" on every file), a full backup of B, a
// backup of B with nothing changed and a restore of A, each the median of Count runs. Ours are
// host runs (ksbExecute) against the site's vaultrun; restic's are its own command lines, each
// full backup into a fresh repository. Rates in MB/s are of 10^6 bytes.
void MeasurePeers(TKsVaultrunSite& Site, TKsTempFolder& Profile, double Scale, int Count)
{
    const std::string restic = ksdrive::TKsRestic::Version();
    if (restic.empty()) {
        throw std::runtime_error("restic cannot be run: apt-get install restic");
    }
    // The backups first: the site's own session may expire while the data sets are written.
    // Each full backup goes into a backup of its own that never ran, as restic's into a fresh
    // repository: one that a clear run emptied takes longer to fill again.
    const std::string work = Profile.File("peers");
    const std::string dataFolder = work + "/data";
    struct TTrialBackups {
        std::vector<int64_t> IDs;
        std::vector<int64_t> Roots;
    };
    const auto makeBackups = [&](const std::string& Name, const std::string& Folder, const char* Compress) {
        TTrialBackups made;
        for (int trial = 0; trial < Count; ++trial) {
            made.IDs.push_back(Site.CreateBackup(Name + " " + std::to_string(trial + 1)));
            made.Roots.push_back(Site.AddRoot(made.IDs.back(), Folder));
            if (Compress != nullptr) {
                Site.AddValidator(made.IDs.back(), -1, 2, Compress, false, {{2, "NID|*"}});
            }
        }
        return made;
    };
    const TTrialBackups plainA = makeBackups("Peers A", dataFolder + "/A/", nullptr);
    const TTrialBackups fastA = makeBackups("Peers A fastdeflate", dataFolder + "/A/", "fastdeflate");
    const TTrialBackups plainB = makeBackups("Peers B", dataFolder + "/B/", nullptr);

    const auto generateStart = TClock::now();
    const ksdrive::TKsPeerData data = ksdrive::MakePeerData(dataFolder, Scale);
    std::printf("peers: scale %.3g; A = %lld files, %.1f MiB; B = %lld files of 4 KiB; written in %.1f s\n", Scale,
                static_cast<long long>(data.AFiles), static_cast<double>(data.ABytes) / 1048576.0,
                static_cast<long long>(data.BFiles), SecondsBetween(generateStart, TClock::now()));
    const double megabytesA = static_cast<double>(data.ABytes) / 1e6;
    const double filesB = static_cast<double>(data.BFiles);

    // Ours. The backup of the trial before is cleared (not timed) so that the server's
    // storage holds one copy of a data set at a time; the last one stays for what follows.
    const auto clearBefore = [&](const TTrialBackups& Backups) {
        return [&Site, &Backups](int Trial) {
            if (Trial > 0) {
                const int64_t before = Backups.IDs[static_cast<size_t>(Trial - 1)];
                if (!ClearRun(Site, before)) {
                    throw std::runtime_error("the clear run of backup " + std::to_string(before) + " failed");
                }
            }
            ::sync();
        };
    };
    const auto fullBackup = [&](const TTrialBackups& Backups, int64_t Files) {
        return [&Site, &Backups, Files](int Trial) {
            TBackupRun run;
            const double seconds = HostBackup(Site, Site.Port(), Backups.IDs[static_cast<size_t>(Trial)], run);
            if (run.Sent != Files) {
                throw std::runtime_error("a full backup sent " + std::to_string(run.Sent) + " of " +
                                         std::to_string(Files) + " files");
            }
            return seconds;
        };
    };
    std::printf("  ours:\n");
    TPeerFigure oursB{"full backup B (files/s)", filesB,
                      Trials("full backup B", Count, clearBefore(plainB), fullBackup(plainB, data.BFiles))};
    TPeerFigure oursFastA{
        "full backup A, fastdeflate (MB/s)", megabytesA,
        Trials("full backup A, fastdeflate", Count, clearBefore(fastA), fullBackup(fastA, data.AFiles))};
    TPeerFigure oursA{"full backup A (MB/s)", megabytesA,
                      Trials("full backup A", Count, clearBefore(plainA), fullBackup(plainA, data.AFiles))};
    const int64_t lastPlainA = plainA.IDs.back();
    const int64_t lastPlainB = plainB.IDs.back();
    // What the server keeps shows that the validator compressed the blocks.
    const int64_t storedPlainA = StoredBytes(Site, lastPlainA);
    const int64_t storedFastA = StoredBytes(Site, fastA.IDs.back());
    std::printf("    stored: A with no modules %.1f MiB, with fastdeflate %.1f MiB\n",
                static_cast<double>(storedPlainA) / 1048576.0, static_cast<double>(storedFastA) / 1048576.0);
    if (storedFastA >= storedPlainA) {
        throw std::runtime_error("the backup of A with fastdeflate stores no fewer bytes than the one without");
    }
    TPeerFigure oursRescan{"no-change backup B (files/s)", filesB,
                           Trials(
                               "no-change backup B", Count, [](int) { ::sync(); },
                               [&](int) {
                                   TBackupRun run;
                                   const double seconds = HostBackup(Site, Site.Port(), lastPlainB, run);
                                   if (run.Sent != 0 || run.Unchanged != data.BFiles) {
                                       throw std::runtime_error("a no-change backup of B sent " +
                                                                std::to_string(run.Sent) + " files and kept " +
                                                                std::to_string(run.Unchanged));
                                   }
                                   return seconds;
                               })};
    const std::string oursTarget = work + "/restored-ours/";
    TPeerFigure oursRestore{"restore A (MB/s)", megabytesA,
                            Trials(
                                "restore A", Count,
                                [&](int) {
                                    std::filesystem::remove_all(oursTarget);
                                    ::sync();
                                },
                                [&](int) {
                                    TRestoreRun run;
                                    const double seconds =
                                        HostRestore(Site, lastPlainA, plainA.Roots.back(), oursTarget, "", run);
                                    CheckRestoredTree(data, oursTarget, "our");
                                    return seconds;
                                })};
    std::filesystem::remove_all(oursTarget);

    // restic: every full backup into a fresh repository; the last one of A and of B is kept
    // for the restore and for the backups with nothing changed.
    std::printf("  %s:\n", restic.c_str());
    const ksdrive::TKsRestic peer(work);
    const auto repository = [&](const char* Set, int Trial) {
        return work + "/restic-" + Set + "-" + std::to_string(Trial);
    };
    const auto freshRepository = [&](const char* Set) {
        return [&, Set](int Trial) {
            if (Trial > 0) {
                std::filesystem::remove_all(repository(Set, Trial - 1));
            }
            peer.Init(repository(Set, Trial));
        };
    };
    const int last = Count - 1;
    TPeerFigure resticB{"", filesB, Trials("full backup B", Count, freshRepository("B"), [&](int Trial) {
                            return peer.Backup(repository("B", Trial), data.B);
                        })};
    TPeerFigure resticA{"", megabytesA, Trials("full backup A", Count, freshRepository("A"), [&](int Trial) {
                            return peer.Backup(repository("A", Trial), data.A);
                        })};
    TPeerFigure resticRescan{
        "", filesB,
        Trials(
            "no-change backup B", Count, [](int) {}, [&](int) { return peer.Backup(repository("B", last), data.B); })};
    const std::string resticTarget = work + "/restored-restic";
    TPeerFigure resticRestore{"", megabytesA,
                              Trials(
                                  "restore A", Count, [&](int) { std::filesystem::remove_all(resticTarget); },
                                  [&](int) {
                                      const double seconds = peer.Restore(repository("A", last), resticTarget);
                                      CheckRestoredTree(data, resticTarget, "restic");
                                      return seconds;
                                  })};
    std::filesystem::remove_all(resticTarget);

    std::printf("\n  %-36s %12s %12s %12s\n", "median of runs", "ours", "restic", "ours/restic");
    const std::pair<const TPeerFigure*, const TPeerFigure*> rows[] = {{&oursB, &resticB},
                                                                      {&oursFastA, &resticA},
                                                                      {&oursA, &resticA},
                                                                      {&oursRescan, &resticRescan},
                                                                      {&oursRestore, &resticRestore}};
    for (const auto& [ours, theirs] : rows) {
        std::printf("  %-36s %12.1f %12.1f %12.2f\n", ours->Name, ours->Rate(), theirs->Rate(),
                    ours->Rate() / theirs->Rate());
    }
    std::filesystem::remove_all(work);
}

void MeasureSenders(TKsVaultrunSite& Site, TKsTempFolder& Profile, int SmallFiles)
{
    const std::string folder = Profile.File("small") + "/";
    for (int i = 0; i < SmallFiles; ++i) {
        const std::string sub = folder + "d" + std::to_string(i / 500) + "/";
        if (i % 500 == 0) {
            std::filesystem::create_directories(sub);
        }
        std::string bytes(4096, static_cast<char>('a' + i % 26));
        std::memcpy(bytes.data(), &i, sizeof i); // no two files alike
        const int handle = ::open((sub + "f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (handle < 0 || ::write(handle, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("cannot write the small files");
        }
        ::close(handle);
    }
    constexpr int kRuns = 3;
    int made = 0;
    // CPU time per file, of the server and of this process (the kernel): figures the machine's
    // load does not inflate, unlike the wall time.
    const pid_t server = ksdrive::ChildProcessNamed("vaultrun");
    const auto serverCpu = [server] { return server > 0 ? ksdrive::ProcessCpuSeconds(server) : 0.0; };
    for (const uint8_t senders : {uint8_t{1}, uint8_t{4}, uint8_t{0}}) {
        std::vector<double> rates;
        std::vector<double> rootRates;
        std::vector<double> commits;
        const double serverStart = serverCpu();
        const double kernelStart = ksdrive::ProcessCpuSeconds(::getpid());
        for (int run = 0; run < kRuns; ++run) {
            const int64_t backup = Site.CreateBackup("Senders " + std::to_string(++made));
            Site.AddRoot(backup, folder);
            TBackupRun backedUp;
            backedUp.SenderThreads = senders;
            const double seconds = HostBackup(Site, Site.Port(), backup, backedUp);
            if (backedUp.Sent != SmallFiles) {
                throw std::runtime_error("the run sent " + std::to_string(backedUp.Sent) + " files");
            }
            rates.push_back(SmallFiles / seconds);
            rootRates.push_back(SmallFiles / SecondsBetween(backedUp.RootStart, backedUp.RootEnd));
            commits.push_back(SecondsBetween(backedUp.CommitStart, backedUp.CommitEnd));
        }
        const double perFile = 1e6 / (static_cast<double>(SmallFiles) * kRuns);
        const double serverUs = (serverCpu() - serverStart) * perFile;
        const double kernelUs = (ksdrive::ProcessCpuSeconds(::getpid()) - kernelStart) * perFile;
        std::sort(rates.begin(), rates.end());
        std::sort(rootRates.begin(), rootRates.end());
        std::sort(commits.begin(), commits.end());
        const std::string who = senders == 0 ? "the kernel's count of senders (" +
                                                   std::to_string(std::thread::hardware_concurrency()) + " cores)"
                                             : std::to_string(senders) + " sender(s)";
        std::printf("senders: %d files of 4 KiB, %s: run %.0f files/s (median of %d: %.0f, %.0f, %.0f); root (walk, "
                    "comparison and sending) %.0f files/s (%.0f, %.0f, %.0f); commit %.2f s; CPU per file: server %.0f us, "
                    "kernel %.0f us; load %.1f\n",
                    SmallFiles, who.c_str(), rates[kRuns / 2], kRuns, rates[0], rates[1], rates[2],
                    rootRates[kRuns / 2], rootRates[0], rootRates[1], rootRates[2], commits[kRuns / 2], serverUs, kernelUs,
                    LoadAverage());
    }
}

// One operation of the growth measure: what each round cost, per file of the tree.
struct TGrowthFigures {
    std::vector<double> ServerUs;
    std::vector<double> ServerSystemUs; // the part of ServerUs spent in the system
    std::vector<double> DiskReadBytes;  // what the server read from the disk, per file
    std::vector<double> KernelUs;
    int64_t ServerKiB = 0;    // the server's resident memory after the last round's operation
    size_t MailBytes = 0;     // the last round's mailed report
    int64_t FilesMailed = 0;  // the tree's files its text names
    double Load = 0;          // the machine's, after the last round's operation
};

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values.empty() ? 0 : Values[Values.size() / 2];
}

// Writes file Index of a growth tree below Folder, of about 1 KiB; Generation changes its
// length and bytes.
void WriteGrowthFile(const std::string& Folder, int Index, int Generation)
{
    const std::string sub = Folder + "d" + std::to_string(Index / 500) + "/";
    if (Index % 500 == 0 && Generation == 0) {
        std::filesystem::create_directories(sub);
    }
    std::string bytes(1024 + Generation, static_cast<char>('a' + (Index + Generation) % 26));
    std::memcpy(bytes.data(), &Index, sizeof Index);
    const std::string path = sub + "g" + std::to_string(Index) + ".dat";
    const int handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (handle < 0 || ::write(handle, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot write " + path);
    }
    ::close(handle);
}

// How many times the mail's text names a file of the tree (".dat" ends every name).
int64_t FilesNamed(const std::string& Mail)
{
    int64_t count = 0;
    for (size_t at = Mail.find(".dat"); at != std::string::npos; at = Mail.find(".dat", at + 4)) {
        ++count;
    }
    return count;
}

// For each size, a server of its own that mails every report to a loopback listener, and
// Rounds rounds, each a new backup of the size's tree: its first run, a run after a tenth of
// the files changed, and a restore of the root into a fresh folder. Each operation is measured
// from its start until its report was mailed (the server stores the report, renders it and
// mails it at the run's end), so the report's writing, rendering and mailing count in the
// server's figure. Prints the medians per file and, per operation, the largest over the
// smallest.
void MeasureGrowth(TKsTempFolder& Profile, const std::vector<int>& Sizes, int Rounds)
{
    const char* const kOperations[] = {"first backup", "backup, a tenth changed", "restore"};
    std::vector<std::array<TGrowthFigures, 3>> figures;
    std::filesystem::create_directories(Profile.File("config/vault"));
    WriteTextFile(Profile.File("config/vault/backup.ini"), "[Backup]\nReportRecipients = admin@example.org\n");
    for (const int files : Sizes) {
        TKsFakeSmtpServer smtp;
        TKsVaultrunConfig config;
        config.ExtraSections = KsReportMailSections(smtp.Port());
        TKsVaultrunSite site(config);
        if (!site.Ready()) {
            throw std::runtime_error("vaultrun did not start or could not be set up");
        }
        const pid_t server = ksdrive::ChildProcessNamed("vaultrun");
        const std::string tree = Profile.File("growth-" + std::to_string(files)) + "/";
        for (int i = 0; i < files; ++i) {
            WriteGrowthFile(tree, i, 0);
        }
        std::array<TGrowthFigures, 3>& sized = figures.emplace_back();
        for (int round = 0; round < Rounds; ++round) {
            // Report options 3: client events, and the lists of files in the rendered report.
            const int64_t backup = site.CreateBackup("Growth " + std::to_string(round + 1), 0, 3);
            const int64_t root = site.AddRoot(backup, tree);
            for (int operation = 0; operation < 3; ++operation) {
                if (operation == 1) {
                    for (int i = round; i < files; i += 10) {
                        WriteGrowthFile(tree, i, round + 1);
                    }
                }
                if (operation == 2) {
                    // Whether the page cache still holds the stored copies depends on the size
                    // of the tree and on whatever else the machine did: every size restores them
                    // from the disk, as a restore long after the backup does.
                    ksdrive::DropFromPageCache(site.StoragePath());
                }
                const size_t mailed = smtp.Transactions().size();
                const double serverStart = ksdrive::ProcessCpuSeconds(server);
                const double serverSystemStart = ksdrive::ProcessSystemCpuSeconds(server);
                const int64_t diskStart = ksdrive::ProcessDiskReadBytes(server);
                const double kernelStart = ksdrive::ProcessCpuSeconds(::getpid());
                const std::string target = Profile.File("growth-restored") + "/";
                if (operation < 2) {
                    TBackupRun run;
                    HostBackup(site, site.Port(), backup, run);
                    const int64_t expected = operation == 0 ? files : (files - round + 9) / 10;
                    if (run.Sent != expected) {
                        throw std::runtime_error("the " + std::string(kOperations[operation]) + " sent " +
                                                 std::to_string(run.Sent) + " files of " + std::to_string(expected));
                    }
                } else {
                    TRestoreRun run;
                    HostRestore(site, backup, root, target, "", run);
                }
                if (!smtp.WaitForTransactions(mailed + 1, std::chrono::minutes(10))) {
                    throw std::runtime_error("no report mailed after the " + std::string(kOperations[operation]));
                }
                const double serverCpu = ksdrive::ProcessCpuSeconds(server) - serverStart;
                const double serverSystemCpu = ksdrive::ProcessSystemCpuSeconds(server) - serverSystemStart;
                const int64_t diskRead = ksdrive::ProcessDiskReadBytes(server) - diskStart;
                const double kernelCpu = ksdrive::ProcessCpuSeconds(::getpid()) - kernelStart;
                TGrowthFigures& figure = sized[static_cast<size_t>(operation)];
                figure.ServerUs.push_back(serverCpu * 1e6 / files);
                figure.ServerSystemUs.push_back(serverSystemCpu * 1e6 / files);
                figure.DiskReadBytes.push_back(static_cast<double>(diskRead) / files);
                figure.KernelUs.push_back(kernelCpu * 1e6 / files);
                figure.ServerKiB = ksdrive::ResidentKiB(server);
                const std::string mail = KsUnquotedMail(smtp.Transactions()[mailed].Data);
                figure.MailBytes = mail.size();
                figure.FilesMailed = FilesNamed(mail);
                figure.Load = LoadAverage();
                // Each operation as it ends: a long measure shows how far it got.
                std::printf("growth: %7d files, round %d, %-24s server %6.1f us (system %5.1f, disk read %5.0f "
                            "bytes), kernel %6.1f us per file (load %.1f)\n",
                            files, round + 1, kOperations[operation], figure.ServerUs.back(),
                            figure.ServerSystemUs.back(), figure.DiskReadBytes.back(), figure.KernelUs.back(),
                            figure.Load);
                std::fflush(stdout);
                if (operation == 2) {
                    std::filesystem::remove_all(target);
                }
            }
        }
        std::filesystem::remove_all(tree);
        for (int operation = 0; operation < 3; ++operation) {
            const TGrowthFigures& figure = sized[static_cast<size_t>(operation)];
            std::printf("growth: %7d files of 1 KiB, %-24s CPU per file (median of %d): server %6.1f us (system "
                        "%5.1f, disk read %5.0f bytes), kernel %6.1f us; server resident %lld MiB; report mailed %zu "
                        "KiB naming %lld files; load %.1f\n",
                        files, kOperations[operation], Rounds, Median(figure.ServerUs),
                        Median(figure.ServerSystemUs), Median(figure.DiskReadBytes), Median(figure.KernelUs),
                        static_cast<long long>(figure.ServerKiB / 1024), figure.MailBytes / 1024,
                        static_cast<long long>(figure.FilesMailed), figure.Load);
            std::fflush(stdout);
        }
    }
    for (int operation = 0; figures.size() > 1 && operation < 3; ++operation) {
        const double smallest = Median(figures.front()[static_cast<size_t>(operation)].ServerUs);
        const double largest = Median(figures.back()[static_cast<size_t>(operation)].ServerUs);
        const double smallestKernel = Median(figures.front()[static_cast<size_t>(operation)].KernelUs);
        const double largestKernel = Median(figures.back()[static_cast<size_t>(operation)].KernelUs);
        // The server's time outside the system: its own work, which no page cache changes.
        const double smallestOwn = smallest - Median(figures.front()[static_cast<size_t>(operation)].ServerSystemUs);
        const double largestOwn = largest - Median(figures.back()[static_cast<size_t>(operation)].ServerSystemUs);
        std::printf("growth: %-24s %d files over %d files, per file: server %.2f (outside the system %.2f), kernel "
                    "%.2f (target: within 1.20)\n",
                    kOperations[operation], Sizes.back(), Sizes.front(), largest / smallest, largestOwn / smallestOwn,
                    largestKernel / smallestKernel);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    std::string measure = "all";
    int senderFiles = 2000;
    int64_t senderMiB = 2048;
    int rescanFiles = 100000;
    int smallFiles = 10000;
    std::vector<int> growthFiles = {20000, 100000, 400000};
    int growthRounds = 3;
    std::string restoreInto;
    double peersScale = 1;
    int peersRuns = 3;
    try {
        ksdrive::ParseDriveOptions(argc, argv, [&](const std::string& Name, const auto& Value) {
            if (Name == "--runs") {
                runs = std::max(1, std::atoi(Value().c_str()));
            } else if (Name == "--measure") {
                measure = Value();
            } else if (Name == "--sender-files") {
                senderFiles = std::max(2, std::atoi(Value().c_str()));
            } else if (Name == "--sender-mib") {
                senderMiB = std::max<int64_t>(1, std::atoll(Value().c_str()));
            } else if (Name == "--restore-into") {
                restoreInto = Value();
            } else if (Name == "--block-hash") {
                GBlockHashCheck = std::atoi(Value().c_str()) != 0 ? 1 : 0;
            } else if (Name == "--small-files") {
                smallFiles = std::max(1, std::atoi(Value().c_str()));
            } else if (Name == "--rescan-files") {
                rescanFiles = std::max(1, std::atoi(Value().c_str()));
            } else if (Name == "--growth-files") {
                growthFiles.clear();
                const std::string sizes = Value();
                for (size_t at = 0; at < sizes.size();) {
                    const size_t comma = std::min(sizes.find(',', at), sizes.size());
                    growthFiles.push_back(std::max(10, std::atoi(sizes.substr(at, comma - at).c_str())));
                    at = comma + 1;
                }
            } else if (Name == "--growth-rounds") {
                growthRounds = std::max(1, std::atoi(Value().c_str()));
            } else if (Name == "--scale") {
                peersScale = std::atof(Value().c_str());
                if (!(peersScale > 0 && peersScale <= 1)) {
                    throw std::runtime_error("--scale wants a number above 0, at most 1");
                }
            } else if (Name == "--peer-runs") {
                peersRuns = std::max(1, std::atoi(Value().c_str()));
            } else {
                return false;
            }
            return true;
        });
        // The kernel's profile and runtime folders in a folder of the driver's own.
        TKsTempFolder profile;
        ::setenv("XDG_CONFIG_HOME", profile.File("config").c_str(), 1);
        ::setenv("AGENTCORE_RUNTIME_DIR", profile.File("run").c_str(), 1);

        // Each measure on a server of its own: the site's session would expire while a long
        // measure before it runs.
        const auto measureOnSite = [&](const char* Name, const std::function<void(TKsVaultrunSite&)>& Measure) {
            // The peers measure needs restic and long runs: only when named.
            if (measure != Name && (measure != "all" || std::strcmp(Name, "peers") == 0)) {
                return;
            }
            TKsVaultrunSite site;
            if (!site.Ready()) {
                throw std::runtime_error("vaultrun did not start or could not be set up");
            }
            Measure(site);
        };
        measureOnSite("clear", [&](TKsVaultrunSite& Site) { MeasureClearRuns(Site, profile, runs); });
        measureOnSite("sender", [&](TKsVaultrunSite& Site) { MeasureSender(Site, profile, senderFiles, senderMiB); });
        measureOnSite("restore", [&](TKsVaultrunSite& Site) {
            MeasureRestore(Site, profile, senderFiles, senderMiB, restoreInto);
        });
        measureOnSite("rescan", [&](TKsVaultrunSite& Site) { MeasureRescan(Site, profile, rescanFiles); });
        measureOnSite("peers", [&](TKsVaultrunSite& Site) { MeasurePeers(Site, profile, peersScale, peersRuns); });
        measureOnSite("senders", [&](TKsVaultrunSite& Site) { MeasureSenders(Site, profile, smallFiles); });
        // Long (a first backup of 400,000 files among them), and on servers of its own: only
        // when named.
        if (measure == "growth") {
            MeasureGrowth(profile, growthFiles, growthRounds);
        }
        return 0;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "drive_kernel: %s\n", Error.what());
        return 1;
    }
}
