// Logins through the real protocol: makes a home with a fresh catalog, starts vaultrun on it,
// then times login/logout pairs, first one after another, then from many clients at once, and
// prints the logins per second and the server's CPU time per login of each phase, with the
// machine's load average beside them. Every pair is a new connection, a StartSession and a
// TerminateSession, as a client's short visit is. --pool sets the server's CatalogPoolSize
// (0: every session attaches to the catalog and detaches on its own).
//
// Usage: drive_logins --vaultrun PATH [--sequential 200] [--clients 50] [--logins 20]
//                     [--pool N] [--keep-home]
// Run by hand, never by ctest. The logins come from the loopback as the server's own user, so
// the server asks who owns the peer's socket, as it does for a local client.

#include <cstdio>
#include <filesystem>
#include <fstream>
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
    int Sequential = 200;
    int Clients = 50;
    int Logins = 20;
    int Pool = -1; // the server's default
    bool KeepHome = false;
};

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    ParseDriveOptions(argc, argv, [&](const std::string& Name, const std::function<std::string()>& Value) {
        if (Name == "--vaultrun") {
            options.Vaultrun = Value();
        } else if (Name == "--sequential") {
            options.Sequential = std::stoi(Value());
        } else if (Name == "--clients") {
            options.Clients = std::stoi(Value());
        } else if (Name == "--logins") {
            options.Logins = std::stoi(Value());
        } else if (Name == "--pool") {
            options.Pool = std::stoi(Value());
        } else if (Name == "--keep-home") {
            options.KeepHome = true;
        } else {
            return false;
        }
        return true;
    });
    if (options.Vaultrun.empty() || options.Sequential <= 0 || options.Clients <= 0 || options.Logins <= 0 ||
        options.Clients > 1000) {
        throw std::runtime_error("usage: drive_logins --vaultrun PATH [--sequential N] [--clients 1..1000] "
                                 "[--logins N] [--pool N] [--keep-home]");
    }
    return options;
}

// One visit: a new connection, a login and its logout. A refused connection raises: a retry
// would hide the refusal in the figures.
void LoginPair(uint16_t Port, const std::string& Agent)
{
    TKsClientConnection connection;
    connection.Connect("127.0.0.1", Port, 10000);
    connection.SetReadTimeout(600000);
    const int64_t session = Login(connection, Agent);
    Query(connection, "TerminateSession", session);
}

struct TPhase {
    int Logins = 0;
    double Seconds = 0;
    double Cpu = 0;
    std::string Load; // the one-minute load average at its start and end
};

// The machine's one-minute load average.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string load;
    file >> load;
    return load.empty() ? "?" : load;
}

void Print(const char* Name, const TPhase& Phase, const std::string& Target)
{
    std::printf("%-11s %5d logins  %8.1f logins/s  %8.1f us of server CPU per login  %5.2f cores  load %s  (%s)\n",
                Name, Phase.Logins, Phase.Logins / Phase.Seconds, Phase.Cpu * 1e6 / Phase.Logins,
                Phase.Cpu / Phase.Seconds, Phase.Load.c_str(), Target.c_str());
}

int Run(const TOptions& Options)
{
    const uint16_t port = FreePort();
    // Room for every client's session at once, for one user.
    std::string settings = Format("MaxSessionsPerUser=%d\r\nMaxConnections=%d\r\nMaxConnectionsPerAddress=%d\r\n",
                                  Options.Clients + 10, Options.Clients + 64, Options.Clients + 64);
    if (Options.Pool >= 0) {
        settings += Format("CatalogPoolSize=%d\r\n", Options.Pool);
    }
    const THome home = MakeHome(Options.Vaultrun, port, "logins", settings);
    TVaultrun server(Options.Vaultrun, home.Folder, port);
    server.Connect();
    // One pair first, out of the timing: the first catalog work of a fresh process loads what
    // the database engine loads once.
    LoginPair(port, "logins driver");

    TPhase sequential;
    sequential.Load = LoadAverage();
    double cpuStart = server.CpuSeconds();
    TClock::time_point start = TClock::now();
    for (int i = 0; i < Options.Sequential; ++i) {
        LoginPair(port, "logins driver");
    }
    sequential.Logins = Options.Sequential;
    sequential.Seconds = Seconds(start);
    sequential.Cpu = server.CpuSeconds() - cpuStart;
    sequential.Load += "-" + LoadAverage();

    TPhase parallel;
    parallel.Load = LoadAverage();
    std::vector<std::string> failures(static_cast<size_t>(Options.Clients));
    std::vector<std::thread> clients;
    cpuStart = server.CpuSeconds();
    start = TClock::now();
    for (int c = 0; c < Options.Clients; ++c) {
        clients.emplace_back([&, c] {
            try {
                for (int i = 0; i < Options.Logins; ++i) {
                    LoginPair(port, Format("logins driver %d", c));
                }
            } catch (const std::exception& E) {
                failures[static_cast<size_t>(c)] = E.what();
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    parallel.Logins = Options.Clients * Options.Logins;
    parallel.Seconds = Seconds(start);
    parallel.Cpu = server.CpuSeconds() - cpuStart;
    parallel.Load += "-" + LoadAverage();
    server.Stop();
    for (size_t c = 0; c < failures.size(); ++c) {
        if (!failures[c].empty()) {
            throw std::runtime_error(Format("client %d: %s", static_cast<int>(c), failures[c]));
        }
    }

    std::printf("logins over loopback, each a new connection, StartSession and TerminateSession; %s\n",
                Options.Pool < 0 ? "catalog pool of the server's default size"
                                 : Format("CatalogPoolSize=%d", Options.Pool).c_str());
    Print("sequential", sequential, "target: at least 500 logins/s");
    Print(Format("parallel %d", Options.Clients).c_str(), parallel,
          Format("target: above 4 cores, or at least %.0f logins/s (4x sequential)",
                 4 * sequential.Logins / sequential.Seconds));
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
        std::fprintf(stderr, "drive_logins: %s\n", E.what());
        return 1;
    }
}
