#pragma once
// The block transfer codecs: the file header, the block header, the go-ahead, the raw block
// bytes and the GetFile reply. See ksRecordCodec.h for how codec namespaces are extended.

#include "ksRecordCodec.h"

namespace TKsBlockStack {
} // namespace TKsBlockStack
