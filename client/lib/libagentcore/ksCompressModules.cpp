#include "ksCompressModules.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <libdeflate.h>
#include <zlib.h>

#include "ksDebugTrace.h"

namespace {

// zlib counts in uInt; blocks larger than that go in pieces, as compress2 feeds them.
constexpr size_t kMaxPiece = UINT_MAX;

uInt Piece(size_t Left)
{
    return static_cast<uInt>(std::min(Left, kMaxPiece));
}

// The first output room of an inflate: what the spare buffer already has, or a guess from
// the stored size, never more than the limit allows (plus the byte that shows a stream
// going past it).
constexpr size_t kFirstGuess = 64 * 1024;

// Inflates In into Out, growing Out (content kept) up to Limit bytes; the produced count in
// Produced. False on a damaged or truncated stream, or on output past Limit (PastLimit set):
// the inflating stops there, so a stream that would inflate far beyond never takes more than
// Limit bytes of memory.
bool InflateInto(z_stream& Stream, const uint8_t* In, size_t Size, size_t Limit, TKsBlockBuffer& Out, size_t& Produced,
                 bool& PastLimit)
{
    PastLimit = false;
    size_t room = std::min(Limit, std::max({Out.Capacity(), Size * 4, kFirstGuess}));
    uint8_t* data = Out.Reserve(std::max<size_t>(room, 1));
    size_t inLeft = Size;
    Stream.next_in = const_cast<uint8_t*>(In);
    Stream.avail_in = 0;
    Produced = 0;
    for (;;) {
        if (Stream.avail_in == 0 && inLeft > 0) {
            Stream.avail_in = Piece(inLeft);
            inLeft -= Stream.avail_in;
        }
        const size_t outLeft = room - Produced;
        Stream.next_out = data + Produced;
        Stream.avail_out = Piece(outLeft);
        const uInt given = Stream.avail_out;
        const int rc = inflate(&Stream, Z_NO_FLUSH);
        Produced += given - Stream.avail_out;
        if (rc == Z_STREAM_END) {
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return false; // damaged data, a preset dictionary, no memory
        }
        if (Stream.avail_out > 0) {
            if (Stream.avail_in == 0 && inLeft == 0) {
                return false; // the input ended before the stream did
            }
            continue;
        }
        if (Produced < room) {
            continue; // a piece of a large room was filled
        }
        if (room == Limit) {
            // Full at the limit: the stream may only have its trailer left. One byte of
            // room more tells whether it goes on.
            uint8_t probe = 0;
            Stream.next_out = &probe;
            Stream.avail_out = 1;
            for (;;) {
                if (Stream.avail_in == 0 && inLeft > 0) {
                    Stream.avail_in = Piece(inLeft);
                    inLeft -= Stream.avail_in;
                }
                const int end = inflate(&Stream, Z_NO_FLUSH);
                if (end == Z_STREAM_END && Stream.avail_out == 1) {
                    return true;
                }
                if (Stream.avail_out == 0) {
                    PastLimit = true;
                    return false;
                }
                if ((end != Z_OK && end != Z_BUF_ERROR) || (Stream.avail_in == 0 && inLeft == 0)) {
                    return false;
                }
            }
        }
        // Grow, keeping what is there.
        const size_t grown = std::min(Limit, std::max(room * 2, kFirstGuess));
        TKsBlockBuffer bigger;
        uint8_t* moved = bigger.Reserve(grown);
        std::memcpy(moved, data, Produced);
        std::swap(Out, bigger);
        data = moved;
        room = grown;
    }
}

// zlib's own deflate of the block into the spare buffer, swapped in; std::bad_alloc and the
// workspace's errors pass on.
bool ZlibDeflateBlock(TKsModuleWorkspace& Work, int Level, TKsBlockBuffer& Block, size_t& Size)
{
    z_stream& stream = Work.Deflater(Level);
    const size_t bound = KsDeflateBound(Size);
    TKsBlockBuffer& out = Work.Spare();
    // As large as the block's own buffer too: the two are swapped, and both settle at
    // one size instead of one of them growing again at every block.
    uint8_t* data = out.Reserve(std::max(bound, Block.Capacity()));
    stream.next_in = Block.Data();
    stream.avail_in = 0;
    stream.next_out = data;
    stream.avail_out = 0;
    size_t inLeft = Size;
    size_t outLeft = bound;
    int rc = Z_OK;
    do {
        if (stream.avail_out == 0) {
            stream.avail_out = Piece(outLeft);
            outLeft -= stream.avail_out;
        }
        if (stream.avail_in == 0) {
            stream.avail_in = Piece(inLeft);
            inLeft -= stream.avail_in;
        }
        rc = deflate(&stream, inLeft > 0 ? Z_NO_FLUSH : Z_FINISH);
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {
        return false;
    }
    Size = static_cast<size_t>(stream.next_out - data);
    std::swap(Block, out);
    return true;
}

// libdeflate writes the stream format zlib writes, several times faster. Its worst case on data that
// does not shrink may pass compressBound, which readers and the server take as the largest
// stored block: such a block, and any the library refuses, goes through zlib instead.
template <int Level>
bool DeflateBlock(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size)
{
    try {
        libdeflate_compressor& compressor = Work.Compressor(Level);
        const size_t bound = KsDeflateBound(Size);
        const size_t room = std::max(bound, libdeflate_zlib_compress_bound(&compressor, Size));
        TKsBlockBuffer& out = Work.Spare();
        // As large as the block's own buffer too: the two are swapped, and both settle at
        // one size instead of one of them growing again at every block.
        uint8_t* data = out.Reserve(std::max(room, Block.Capacity()));
        const size_t written = libdeflate_zlib_compress(&compressor, Block.Data(), Size, data, room);
        if (written == 0 || written > bound) {
            return ZlibDeflateBlock(Work, Level, Block, Size);
        }
        Size = written;
        std::swap(Block, out);
        return true;
    } catch (...) {
        TraceFailure("DeflateBlock");
        return false;
    }
}

bool InflateBlock(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, size_t Limit)
{
    try {
        z_stream& stream = Work.Inflater();
        size_t produced = 0;
        bool pastLimit = false;
        if (!InflateInto(stream, Block.Data(), Size, Limit, Work.Spare(), produced, pastLimit)) {
            Work.SetOutputPastLimit(pastLimit);
            return false;
        }
        Size = produced;
        std::swap(Block, Work.Spare());
        return true;
    } catch (...) {
        TraceFailure("InflateBlock");
        return false;
    }
}

const TKsCompressModuleEntry kModules[] = {
    {"deflate", &DeflateBlock<Z_DEFAULT_COMPRESSION>, &InflateBlock, &KsDeflateBound},
    {"fastdeflate", &DeflateBlock<Z_BEST_SPEED>, &InflateBlock, &KsDeflateBound},
    {"maxdeflate", &DeflateBlock<Z_BEST_COMPRESSION>, &InflateBlock, &KsDeflateBound},
};

} // namespace

std::span<const TKsCompressModuleEntry> KsCompressModules()
{
    return kModules;
}

size_t KsDeflateBound(size_t PlainSize)
{
    return static_cast<size_t>(compressBound(static_cast<uLong>(PlainSize)));
}
