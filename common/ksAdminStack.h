#pragma once
// The administration codecs: server state and statistics, groups, user lists, storage
// accounts, user-backup associations, logs, observers, server-object tests, storage
// availability. An administration codec is a gateway codec too: every TKsGatewayStack
// operation is reached as TKsAdminStack::... as well. Each family reopens the namespace in
// its own unit (see ksRecordCodec.h for the scheme).

#include "ksGatewayStack.h"

namespace TKsAdminStack {
using namespace TKsGatewayStack;
} // namespace TKsAdminStack
