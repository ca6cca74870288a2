#include "ksDbDriver.h"
