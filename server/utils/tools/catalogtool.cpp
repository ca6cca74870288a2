// catalogtool: maintenance of the server's catalog database file (backup, restore, pack,
// export, replace, schema export, flag rebuild). "-help" lists the actions.

#include <sys/stat.h>

#include "ksCatalogTool.h"

int main(int argc, char** argv)
{
    // Every file the tool writes holds the catalog: none is readable by others.
    ::umask(077);
    ExitConsoleTool(RunConsoleTool(argc, argv, false, RunCatalogTool));
}
