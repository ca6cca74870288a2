#pragma once
// The driver class that the server's catalog driver and the console tools derive from.

#include "ksUIBDriver.h"

class TKsDbDriver : public TKsUIBDriver {
public:
    using TKsUIBDriver::TKsUIBDriver;
};
