#pragma once
// What the throughput drivers share: a home with a fresh catalog (a storage account, a group
// and the user bench@bench), vaultrun started on it, and a client's side of the protocol
// (login, a backup and its root, transactions, uploads and downloads). Every failure raises
// std::runtime_error or the protocol's own exception; the drivers print it and stop.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksConnection.h"
#include "ksServerConfig.h"

namespace ksdrive {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point Start);

// Reads a driver's command line, each option a flag "--name" or a pair "--name value". Option
// gets the name and a reader of its value (raising when the value is missing) and returns false
// for a name it does not know, which raises "unknown option <name>".
using TKsDriveOption = std::function<bool(const std::string& Name, const std::function<std::string()>& Value)>;
void ParseDriveOptions(int argc, char** argv, const TKsDriveOption& Option);
uint16_t FreePort();

// The load average of the last minute (-1 when it cannot be read), to print beside a figure.
double LoadAverage();
// The line Name of /proc/meminfo in KiB ("Dirty": what waits to be written back), -1 when it
// cannot be read.
int64_t MemInfoKiB(const std::string& Name);
// The resident memory of process Pid in KiB (VmRSS), -1 when it cannot be read.
int64_t ResidentKiB(pid_t Pid);
// The CPU time (user and system, from /proc) that process Pid spent so far, in seconds.
double ProcessCpuSeconds(pid_t Pid);
// The part of it spent in the system (system calls, page faults, the disk's reads).
double ProcessSystemCpuSeconds(pid_t Pid);
// The bytes process Pid made the system read from the disk so far (its page cache did not
// hold them), -1 when it cannot be read.
int64_t ProcessDiskReadBytes(pid_t Pid);
// Writes back and drops from the page cache every file below Folder, so that the next reader
// reads each from the disk; returns the files dropped. Throws naming a file it cannot open.
int64_t DropFromPageCache(const std::string& Folder);
// The CPU time of each thread of process Pid so far, in seconds, by thread id (a thread that
// ended is in the process's time, not here).
std::map<pid_t, double> ThreadCpuSeconds(pid_t Pid);
// The most CPU time one thread spent between two readings of ThreadCpuSeconds: with cores to
// spare, the pace of a thread that never waits is bound by it.
double BusiestThreadSeconds(const std::map<pid_t, double>& Before, const std::map<pid_t, double>& After);
// A child of this process whose program is Name (as /proc shows it), or -1.
pid_t ChildProcessNamed(const std::string& Name);
// Count buffers of Size random bytes drawn from Seed, and the MD5 of each as the protocol
// sends it: what the drivers upload.
void RandomContents(uint64_t Seed, size_t Count, size_t Size, std::vector<std::vector<uint8_t>>& Contents,
                    std::vector<std::string>& Hashes);

// vaultrun on the home, its console fed by a pipe that closing stops it.
class TVaultrun {
public:
    TVaultrun(const std::string& Program, const std::string& Home, uint16_t Port);
    ~TVaultrun() { Stop(); }
    TVaultrun(const TVaultrun&) = delete;
    TVaultrun& operator=(const TVaultrun&) = delete;

    // A connection once the server answers, within 60 s.
    std::unique_ptr<TKsClientConnection> Connect();
    // Closes the console and waits for the end (SIGTERM after 30 s).
    void Stop();
    // The CPU time the server spent so far (user and system, from /proc), in seconds: on a
    // busy machine a steadier measure of the server's work than the wall clock.
    double CpuSeconds() const;
    pid_t Pid() const { return FPid; }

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
    int64_t RootId = -1;
};

// A home in a new folder /tmp/<Prefix>-XXXXXX listening on Port, with the catalog rows, then
// a backup made by the user over the protocol (so the server lays out its folder) and a root
// of it. ExtraSystemSettings: lines of the SystemSettings section, each ended by "\r\n".
THome MakeHome(const std::string& Vaultrun, uint16_t Port, const std::string& Prefix,
               const std::string& ExtraSystemSettings = "");

// A session of bench@bench; its id.
int64_t Login(TKsConnection& Connection, const std::string& Agent);
// A backup of the session's user, named Name, made over the protocol (UpdateBackupInfos, linked
// to the user); its id.
int64_t CreateBackup(TKsConnection& Connection, int64_t Session, const std::string& Name);
// Reads an acknowledgement.
void Ok(TKsConnection& Connection);
// A query without properties, acknowledged.
void Query(TKsConnection& Connection, const std::string& Command, int64_t Session);
// A transaction of Kind on the backup with its root selected.
void OpenTransaction(TKsConnection& Connection, int64_t Session, int64_t BackupId, int64_t RootId,
                     TKsTransactionKind Kind);
// One file of Count blocks taken in turn from Blocks (with their Hashes), starting at First.
void UploadFile(TKsConnection& Connection, int64_t Session, const std::string& Path,
                const std::vector<std::vector<uint8_t>>& Blocks, const std::vector<std::string>& Hashes, int64_t Count,
                int64_t First);
// The blocks of one version into Buffer, one after another; their byte count.
int64_t DownloadFile(TKsConnection& Connection, int64_t Session, int64_t VersionId, std::vector<uint8_t>& Buffer);

} // namespace ksdrive
