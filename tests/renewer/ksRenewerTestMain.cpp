/*
 * Passes the command line to RunQtTests and returns its result.
 */
#include "ksQtTestSupport.h"

int main(int argc, char** argv)
{
    return RunQtTests(argc, argv);
}
