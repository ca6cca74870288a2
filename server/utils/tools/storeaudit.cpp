// storeaudit: checks that every stored file the catalog lists exists in its backup's storage
// folder. "-global-check" checks every backup; "-verbosity:high|low"; "-help" lists the actions.

#include "ksStorageAudit.h"

int main(int argc, char** argv)
{
    ExitConsoleTool(RunConsoleTool(argc, argv, true, RunStorageAudit));
}
