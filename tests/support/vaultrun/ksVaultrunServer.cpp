#include "ksVaultrunServer.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ksPolling.h"

TKsVaultrunServer::TKsVaultrunServer(const TKsVaultrunConfig& Config) : FConfig(Config)
{
    std::filesystem::create_directories(FHome.File("etc"));
    std::filesystem::create_directories(FHome.File("db"));
    FCatalog = FHome.File("db/catalog.fdb");
    FPort = FreeLoopbackPort();
    const std::string ini = FHome.File("etc/vaultd.ini");
    WriteTextFile(ini, "[SystemSettings]\nListenIP=" + FConfig.ListenIP + "\nListenPort=" + std::to_string(FPort) +
                           "\nTrustLoopbackLogins=0\nNetkey=" + FConfig.NetKey + "\n" + FConfig.ExtraSystemSettings +
                           "[DBAccess]\nFilePath=" + FCatalog + "\n[LogSettings]\nLogLevel=" +
                           std::to_string(FConfig.LogLevel) + "\n" + FConfig.ExtraSections);
    // The configuration holds the network key: readable by its owner only, as installed.
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    TKsProgramRun mkcatalog({KS_MKCATALOG_PATH, FCatalog}, FHome.Path());
    int code = -1;
    if (!mkcatalog.WaitExit(code, std::chrono::seconds(120)) || code != 0) {
        ADD_FAILURE() << "ks_mkcatalog could not make the empty catalog " << FCatalog << " (exit code " << code
                      << "): " << mkcatalog.Output();
        return;
    }
    if (FConfig.StartNow) {
        Start();
    }
}

TKsVaultrunServer::~TKsVaultrunServer()
{
    Stop();
}

bool TKsVaultrunServer::Start()
{
    if (FRun && FRun->Running()) {
        return FReady;
    }
    FReady = false;
    // Its standard input stays open while it runs: vaultrun also stops at the end of it.
    std::vector<std::string> command{KS_VAULTRUN_PATH};
    if (FConfig.SessionTickMs > 0) {
        command.push_back("-sessiontick:" + std::to_string(FConfig.SessionTickMs));
    }
    FRun = std::make_unique<TKsProgramRun>(command, FHome.Path());
    if (!FRun->Running()) {
        return false;
    }
    // A program that ended (a taken port, a bad configuration) is not waited for. The bound is
    // generous: under ThreadSanitizer on a loaded machine opening the catalog alone took more
    // than a minute.
    bool ended = false;
    const bool answered = WaitUntil(
        [this, &ended] {
            int code = 0;
            ended = FRun->WaitExit(code, std::chrono::milliseconds(0));
            return ended || EchoAnswered(FPort, FConfig.NetKey);
        },
        std::chrono::seconds(180));
    FReady = answered && !ended;
    if (!FReady) {
        ADD_FAILURE() << "vaultrun did not answer on 127.0.0.1:" << FPort << "; its output:\n" << FRun->Output();
    }
    return FReady;
}

int TKsVaultrunServer::Stop()
{
    FReady = false;
    if (!FRun) {
        return -1;
    }
    int code = -1;
    FRun->Signal(SIGTERM);
    if (!FRun->WaitExit(code, std::chrono::seconds(60))) {
        ADD_FAILURE() << "vaultrun did not end within a minute of SIGTERM; killed";
        FRun->Signal(SIGKILL);
        FRun->WaitExit(code, std::chrono::seconds(60));
    }
    FRun->CloseInput();
    return code;
}

namespace {

// Whether every thread of Pid is stopped (state "T", or "t" under a tracer), from
// /proc/<pid>/task/<tid>/stat; false while one still runs or the process is gone.
bool AllThreadsStopped(pid_t Pid)
{
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(Pid) + "/task", error);
    if (error) {
        return false;
    }
    bool any = false;
    for (const auto& task : tasks) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue; // the thread ended meanwhile
        }
        // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) {
            return false;
        }
        const char state = line[close + 2];
        if (state != 'T' && state != 't') {
            return false;
        }
        any = true;
    }
    return any;
}

} // namespace

void TKsVaultrunServer::Signal(int Number)
{
    if (FRun && FRun->Running()) {
        FRun->Signal(Number);
        if (Number == SIGSTOP && !WaitUntil([&] { return AllThreadsStopped(FRun->Pid()); }, std::chrono::minutes(1))) {
            ADD_FAILURE() << "vaultrun did not stop within a minute of SIGSTOP";
        }
    }
}

bool TKsVaultrunServer::HoldsUnreadBytes() const
{
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", FPort);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line); // the header
        while (std::getline(lines, line)) {
            // "sl local_address rem_address st tx_queue:rx_queue ...", addresses and queues in hex.
            std::istringstream fields(line);
            std::string slot, address, peer, state, queues;
            fields >> slot >> address >> peer >> state >> queues;
            const size_t colon = queues.find(':');
            // Established only: a listening socket's count there is of connections not yet
            // accepted, not of bytes.
            if (state == "01" && address.ends_with(local) && colon != std::string::npos &&
                std::strtoul(queues.c_str() + colon + 1, nullptr, 16) > 0) {
                return true;
            }
        }
    }
    return false;
}

void TKsVaultrunServer::Kill()
{
    FReady = false;
    if (!FRun) {
        return;
    }
    FRun->Signal(SIGKILL);
    int code = 0;
    if (!FRun->WaitExit(code, std::chrono::seconds(60))) {
        ADD_FAILURE() << "vaultrun did not end after SIGKILL";
    }
    FRun->CloseInput();
}

std::string TKsVaultrunServer::Output() const
{
    return FRun ? FRun->Output() : std::string();
}

std::vector<std::string> TKsVaultrunServer::OutputLines(size_t From, size_t To) const
{
    const std::string output = Output().substr(0, To);
    std::vector<std::string> lines;
    for (size_t at = std::min(From, output.size()); at < output.size();) {
        const size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(output.substr(at, end - at - (end > at && output[end - 1] == '\r' ? 1 : 0)));
        at = end + 1;
    }
    return lines;
}
