#pragma once
// The deflate callbacks of the compression modules: "deflate" (level -1, zlib's default),
// "fastdeflate" (1) and "maxdeflate" (9) compress a block into one zlib-format stream (two-byte
// header, deflate data, Adler-32 trailer; nothing else around it) written by libdeflate at the
// same level, or by zlib itself when libdeflate's stream would not fit in compressBound; the
// bytes may differ from zlib's, the format does not, so blocks stored by either restore through
// the other. A block of 256 KiB or more whose samples spread over it do not shrink is written
// at once as the stream of stored deflate blocks the compressor would have come to. All three
// decompress with zlib's inflate. The compressors and streams are the calling thread's
// (TKsModuleWorkspace).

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
