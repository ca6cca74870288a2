// renewer: finds, downloads and starts new releases of the product.

#include "RenewerMain.h"

int main(int argc, char** argv)
{
    return RenewerMain(argc, argv);
}
