// vaultd: the backup server as a daemon. It runs in the foreground (as systemd starts it),
// stops on SIGTERM or SIGINT, and exits 0 when stopped, 1 when the start failed and 2 when
// the stop failed. The home folder is VAULT_HOME (default /var/lib/vault).

#include <cstdio>
#include <exception>

#include "ksServiceUnit.h"
#include "ksStopSignals.h"

int main()
{
    // Before any thread exists, so that every thread inherits the mask.
    BlockStopSignals();
    try {
        TKestrumServer service;
        return service.Run();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "vaultd: %s\n", E.what());
        return 1;
    }
}
