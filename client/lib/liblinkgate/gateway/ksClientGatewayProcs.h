#pragma once
// The client family of the gateway library: the catalog requests of the backup kernel and of
// the console (network information, backups and their versions, flags and locks, roots,
// validators and their filters, backup programs, users' quotas, time ranges and passive
// backup questions, pending events, history and reports, catalog browsing and search).
// Every export is its pointer checks and one request variant of ksGatewayRequest.h; the
// exports themselves are declared in linkgate.h.
