// vaultrun: the backup server on a console. Its log lines at the threshold are echoed to
// standard output; an empty line or the end of input stops it, a line beginning with "!"
// opens a small prompt ("q" back, "debug" every log line). SIGTERM and SIGINT stop it
// cleanly too. Switches: -loglevel:<0..4>; -sessiontick:<1000..10000>, the period in
// milliseconds of the session timer (10000), whose seven periods are the idle limit: tests
// drive it shorter so as not to wait minutes. The home folder is VAULT_HOME.

#include "ksConsoleServer.h"

int main(int argc, char** argv)
{
    return VaultrunMain(argc, argv);
}
