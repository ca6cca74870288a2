#pragma once
// The one home folder of a server installation: VAULT_HOME, /var/lib/vault when it is unset
// or empty. The server-paths library finds the server's folders under it, and the service
// control keeps its records there.

#include <string>

// The home as an absolute, normalised path without a trailing "/"; "" when it cannot be made
// absolute.
std::string VaultHomeFolder();
