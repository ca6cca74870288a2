#pragma once
// The transaction and file codecs. A backup codec is a block codec too: every TKsBlockStack
// operation is reached as TKsBackupStack::... as well. See ksRecordCodec.h for the scheme.

#include "ksBlockStack.h"

namespace TKsBackupStack {
using namespace TKsBlockStack;
} // namespace TKsBackupStack
