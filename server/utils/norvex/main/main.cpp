// norvex: the administration console.

#include "ksConsoleProgram.h"

int main(int argc, char** argv)
{
    return RunConsoleProgram(argc, argv);
}
