#include "ksCompressModules.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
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

// A block of this size or more is sampled before it is compressed: when none of its samples
// shrinks (random bytes, data compressed or encrypted already), the compressor would spend
// the whole block's time only to store it as it is, which StoreBlock does at once. Below this
// size the samples would cost about what they save.
constexpr size_t kSampledFrom = 256 * 1024;
constexpr size_t kSamples = 8;
constexpr size_t kSampleSize = 8 * 1024;
// The most bytes a sample may deflate to and still count as shrinking: a 32nd less than it.
constexpr size_t kShrunkSample = kSampleSize - kSampleSize / 32;
// The most bytes one stored deflate block holds (its length field is 16 bits).
constexpr size_t kStoredPiece = 65535;

// True when none of kSamples pieces spread over the block deflates (raw, at the module's level)
// by a 32nd: libdeflate gives up on a piece as soon as its output passes kShrunkSample bytes.
bool LooksIncompressible(libdeflate_compressor& Compressor, const uint8_t* Data, size_t Size)
{
    uint8_t out[kShrunkSample];
    const size_t step = (Size - kSampleSize) / (kSamples - 1);
    for (size_t i = 0; i < kSamples; ++i) {
        if (libdeflate_deflate_compress(&Compressor, Data + i * step, kSampleSize, out, sizeof out) != 0) {
            return false;
        }
    }
    return true;
}

// The zlib stream StoreBlock writes for Size plain bytes: header, the bytes in stored blocks of
// five bytes of header each, Adler-32.
size_t StoredStreamSize(size_t Size)
{
    const size_t pieces = std::max<size_t>(1, (Size + kStoredPiece - 1) / kStoredPiece);
    return 2 + pieces * 5 + Size + 4;
}

// Writes Size bytes of In into Out (StoredStreamSize(Size) bytes of room) as a zlib stream of
// stored deflate blocks, with the header Compressor writes: a stream every inflate reads, as
// it reads the stored blocks zlib and libdeflate themselves write for data that does not shrink.
void StoreBlock(libdeflate_compressor& Compressor, const uint8_t* In, size_t Size, uint8_t* Out)
{
    // The header of an empty stream is that of every stream of the compressor's level.
    uint8_t empty[16];
    if (libdeflate_zlib_compress(&Compressor, In, 0, empty, sizeof empty) < 2) {
        throw std::runtime_error("libdeflate wrote no stream for an empty block");
    }
    *Out++ = empty[0];
    *Out++ = empty[1];
    size_t left = Size;
    do {
        const size_t piece = std::min(left, kStoredPiece);
        left -= piece;
        *Out++ = left == 0 ? 1 : 0; // BFINAL on the last piece, BTYPE 00
        *Out++ = static_cast<uint8_t>(piece);
        *Out++ = static_cast<uint8_t>(piece >> 8);
        *Out++ = static_cast<uint8_t>(~piece);
        *Out++ = static_cast<uint8_t>(~piece >> 8);
        std::memcpy(Out, In, piece);
        Out += piece;
        In += piece;
    } while (left > 0);
    const uint32_t adler = libdeflate_adler32(1, In - Size, Size);
    for (int shift = 24; shift >= 0; shift -= 8) {
        *Out++ = static_cast<uint8_t>(adler >> shift);
    }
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
        const size_t stored = StoredStreamSize(Size);
        if (Size >= kSampledFrom && stored <= bound && LooksIncompressible(compressor, Block.Data(), Size)) {
            TKsBlockBuffer& out = Work.Spare();
            StoreBlock(compressor, Block.Data(), Size, out.Reserve(std::max(stored, Block.Capacity())));
            Size = stored;
            std::swap(Block, out);
            return true;
        }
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
