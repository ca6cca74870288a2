#pragma once
// The administration family of the gateway library: the console's requests on the server's
// state and statistics, storage accounts, groups and users, logs and actions, the check of a
// backup's stored files, and whole files to and from the server (configuration, logs, backup
// export and import). Every export is its pointer checks and one request variant of
// ksGatewayRequest.h (downloads: ksGatewayDownload.h; uploads: ksGatewayUpload.h); the
// exports themselves are declared in linkgate.h.

#include "linkgate.h"
