#pragma once
// The zlib callbacks of the compression modules: "deflate" (level -1, zlib's default),
// "fastdeflate" (1) and "maxdeflate" (9) compress a block into one zlib-format stream (two-byte
// header, deflate data, Adler-32 trailer; default window and memory level), byte for byte what
// zlib's compress2 gives at the same level; all three decompress with the same inflate. The
// streams are the calling thread's, reset before each block (TKsModuleWorkspace).

#include <span>

#include "ksAlgoRegistry.h"

struct TKsCompressModuleEntry {
    const char* Name;
    TKsCompressProc Compress;
    TKsDecompressProc Decompress;
    TKsStoredBoundProc Bound;
};

// The kernel's compression modules in registration order: "deflate", "fastdeflate",
// "maxdeflate". Decompression fails (false, Block and Size untouched) on a stream that is
// truncated or damaged, or that inflates to more than Limit bytes (the workspace's
// OutputPastLimit then set, and inflating stopped at Limit); bytes after the end of the
// stream are not looked at.
std::span<const TKsCompressModuleEntry> KsCompressModules();

// zlib's compressBound: the largest stream a plain block of PlainSize bytes gives.
size_t KsDeflateBound(size_t PlainSize);
