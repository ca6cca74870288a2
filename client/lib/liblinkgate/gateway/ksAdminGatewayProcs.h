#pragma once
// The administration family of the gateway library: the console's requests on the server's
// state and statistics, storage accounts, groups and users, logs and actions, and the check
// of a backup's stored files. Every export is its pointer checks and one request variant of
// ksGatewayRequest.h; the exports themselves are declared in linkgate.h.

#include "linkgate.h"
