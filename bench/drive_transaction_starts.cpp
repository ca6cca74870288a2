// Transaction starts through the real protocol: makes a home with a fresh catalog, starts
// vaultrun on it, then lets many clients at once, each in a session of its own on a backup of
// its own, start and commit backup transactions in a loop for a few seconds, and prints the
// starts per second with the mean time a start and an end took, the server's CPU per start and
// the machine's load average. A start never waits for another client's backup here: what it
// waits for is the server.
//
// Usage: drive_transaction_starts --vaultrun PATH [--clients 24] [--seconds 5] [--keep-home]
// Run by hand, never by ctest.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ksDriveSupport.h"
#include "ksText.h"

namespace {

using namespace ksdrive;

struct TOptions {
    std::string Vaultrun;
    int Clients = 24;
    int Seconds = 5;
    bool KeepHome = false;
};

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    ParseDriveOptions(argc, argv, [&](const std::string& Name, const std::function<std::string()>& Value) {
        if (Name == "--vaultrun") {
            options.Vaultrun = Value();
        } else if (Name == "--clients") {
            options.Clients = std::stoi(Value());
        } else if (Name == "--seconds") {
            options.Seconds = std::stoi(Value());
        } else if (Name == "--keep-home") {
            options.KeepHome = true;
        } else {
            return false;
        }
        return true;
    });
    if (options.Vaultrun.empty() || options.Clients <= 0 || options.Clients > 200 || options.Seconds <= 0 ||
        options.Seconds > 600) {
        throw std::runtime_error("usage: drive_transaction_starts --vaultrun PATH [--clients 1..200] "
                                 "[--seconds 1..600] [--keep-home]");
    }
    return options;
}

// What one client did in the timed part: the runs whose start was answered within it.
struct TClientFigures {
    int Starts = 0;
    double StartSeconds = 0; // spent in their StartTransaction exchanges
    double EndSeconds = 0;   // spent in their CommitTransaction exchanges
    std::string Failure;
};

// A backup transaction on BackupId, started and committed; counted in Figures when its start
// was answered before Until.
void StartAndEnd(TKsConnection& Connection, int64_t Session, int64_t BackupId, TClock::time_point Until,
                 TClientFigures& Figures)
{
    TKsTransactionRequest request;
    request.BackupID = BackupId;
    request.Kind = tkBackup;
    request.ClientPlatform = 1;
    const TClock::time_point start = TClock::now();
    TKsBackupStack::WriteStartTransactionRequest(Connection, Session, request);
    bool cleared = false;
    uint8_t platform = 0;
    std::string greetings;
    TKsBackupStack::ReadStartTransactionResponse(Connection, cleared, platform, greetings);
    const TClock::time_point started = TClock::now();
    Query(Connection, "CommitTransaction", Session);
    if (started < Until) {
        ++Figures.Starts;
        Figures.StartSeconds += std::chrono::duration<double>(started - start).count();
        Figures.EndSeconds += Seconds(started);
    }
}

int Run(const TOptions& Options)
{
    const uint16_t port = FreePort();
    // Room for every client's session and transaction at once, for one user.
    const std::string settings =
        Format("MaxSessionsPerUser=%d\r\nMaxTransactionsPerUsers=%d\r\nMaxConnections=%d\r\n"
               "MaxConnectionsPerAddress=%d\r\n",
               Options.Clients + 10, Options.Clients + 10, Options.Clients + 64, Options.Clients + 64);
    const THome home = MakeHome(Options.Vaultrun, port, "starts", settings);
    TVaultrun server(Options.Vaultrun, home.Folder, port);
    server.Connect();

    // Each client logs in, makes its backup and runs it once before the timing: the first run
    // of a backup lays out its folder, and the first catalog work of a fresh process loads what
    // the database engine loads once.
    std::vector<TClientFigures> figures(static_cast<size_t>(Options.Clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    TClock::time_point until; // set before go
    std::vector<std::thread> clients;
    for (int c = 0; c < Options.Clients; ++c) {
        clients.emplace_back([&, c] {
            TClientFigures& mine = figures[static_cast<size_t>(c)];
            try {
                TKsClientConnection connection;
                connection.Connect("127.0.0.1", port, 10000);
                connection.SetReadTimeout(600000);
                const int64_t session = Login(connection, Format("starts driver %d", c));
                const int64_t backupId = CreateBackup(connection, session, Format("starts %d", c));
                TClientFigures warmUp;
                StartAndEnd(connection, session, backupId, TClock::time_point{}, warmUp);
                ++ready;
                while (!go) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                while (TClock::now() < until) {
                    StartAndEnd(connection, session, backupId, until, mine);
                }
                Query(connection, "TerminateSession", session);
            } catch (const std::exception& E) {
                mine.Failure = E.what();
                ++ready;
            }
        });
    }
    // Bounded: a client that fails counts as ready and says so below.
    const TClock::time_point setUp = TClock::now();
    while (ready < Options.Clients && Seconds(setUp) < 600) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double loadBefore = LoadAverage();
    const double cpuStart = server.CpuSeconds();
    until = TClock::now() + std::chrono::seconds(Options.Seconds);
    go = true;
    std::this_thread::sleep_until(until);
    const double cpu = server.CpuSeconds() - cpuStart;
    const double loadAfter = LoadAverage();
    for (auto& client : clients) {
        client.join();
    }
    server.Stop();

    TClientFigures total;
    for (size_t c = 0; c < figures.size(); ++c) {
        if (!figures[c].Failure.empty()) {
            throw std::runtime_error(Format("client %d: %s", static_cast<int>(c), figures[c].Failure));
        }
        total.Starts += figures[c].Starts;
        total.StartSeconds += figures[c].StartSeconds;
        total.EndSeconds += figures[c].EndSeconds;
    }
    const int starts = std::max(total.Starts, 1);
    std::printf("backup transactions started and committed over loopback by %d clients, each on its own backup, "
                "for %d s\n",
                Options.Clients, Options.Seconds);
    std::printf("%6d starts  %8.1f starts/s  start %7.1f ms  end %7.1f ms (means)  %8.1f us of server CPU per "
                "start  load %.2f-%.2f\n",
                total.Starts, total.Starts / static_cast<double>(Options.Seconds), total.StartSeconds * 1000 / starts,
                total.EndSeconds * 1000 / starts, cpu * 1e6 / starts, loadBefore, loadAfter);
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
        std::fprintf(stderr, "drive_transaction_starts: %s\n", E.what());
        return 1;
    }
}
