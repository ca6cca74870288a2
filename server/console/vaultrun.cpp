// vaultrun: the backup server on a console. Its log lines at the threshold are echoed to
// standard output; an empty line or the end of input stops it, a line beginning with "!"
// opens a small prompt ("q" back, "debug" every log line). SIGTERM and SIGINT stop it
// cleanly too. Switch: -loglevel:<0..4>. The home folder is VAULT_HOME.

#include "ksConsoleServer.h"

int main(int argc, char** argv)
{
    return VaultrunMain(argc, argv);
}
