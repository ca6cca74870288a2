#pragma once
// What one thread keeps from block to block for the compression and encryption modules, so
// that a block costs no set-up: the second block buffer the callbacks write into, one
// libdeflate compressor per level (it keeps nothing from one block to the next), one zlib
// deflate stream per level and one inflate stream (reset before each block, so the bytes are
// those of a fresh stream), one keyed cipher per cipher class with the pass phrase it was keyed from
// (only its chain is restarted while the pass phrase stays the same), and an MD5 hasher.
//
// A worker thread owns one workspace and passes it to every module call it makes; a workspace
// is never used by two threads at once. Its destruction (when the thread ends) wipes the kept
// keys and pass phrases.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ksBlockStack.h"
#include "ksDcpCrypt.h"
#include "ksMd5.h"

struct z_stream_s;
struct libdeflate_compressor;

// The class of a cipher, as the workspace keys one: a maker of a fresh instance.
using TKsCipherClass = std::unique_ptr<TDCP_blockcipher> (*)();

template <typename Cipher>
std::unique_ptr<TDCP_blockcipher> KsMakeCipher()
{
    return std::make_unique<Cipher>();
}

class TKsModuleWorkspace {
public:
    TKsModuleWorkspace();
    ~TKsModuleWorkspace();
    TKsModuleWorkspace(const TKsModuleWorkspace&) = delete;
    TKsModuleWorkspace& operator=(const TKsModuleWorkspace&) = delete;

    // The buffer a callback writes its result into before swapping it with the caller's.
    TKsBlockBuffer& Spare() { return FSpare; }
    TKsMd5Hasher& Hasher() { return FHasher; }

    // The libdeflate compressor of Level (zlib's -1 to 9, -1 being 6); made on first use.
    // std::bad_alloc when libdeflate cannot make it, std::invalid_argument for another level.
    libdeflate_compressor& Compressor(int Level);
    // The deflate stream of Level (zlib's -1 to 9; zlib format, default window and memory
    // level), reset for a new stream; made on first use. std::bad_alloc when zlib cannot
    // make it, std::invalid_argument for another level.
    z_stream_s& Deflater(int Level);
    // The inflate stream (zlib format), reset; made on first use. std::bad_alloc when zlib
    // cannot make it.
    z_stream_s& Inflater();

    // The cipher of Class, keyed from PassPhrase (SetupKeyFromText with SHA-1) with its chain
    // at the start. The kept cipher is keyed again only when PassPhrase differs from the one
    // it was keyed from, or when it is not keyed; otherwise RestartChain. Keying errors pass
    // on, and the cipher is then keyed afresh on the next call.
    TDCP_blockcipher& KeyedCipher(TKsCipherClass Class, const std::string& PassPhrase);
    // Wipes every kept key and pass phrase now; the next KeyedCipher keys again.
    void WipeKeys();

    // Whether the last decompression stopped because its output passed its limit, not on a
    // damaged stream: set by the decompressing module, cleared by the caller before each block.
    // Its caller gives the version up at once on it, since the same stored block would pass
    // the limit again at every attempt; a module that never sets it leaves every failure
    // taken for damage.
    bool OutputPastLimit() const { return FOutputPastLimit; }
    void SetOutputPastLimit(bool Value) { FOutputPastLimit = Value; }

private:
    struct TKeyedCipher {
        TKsCipherClass Class;
        std::unique_ptr<TDCP_blockcipher> Cipher;
        std::string PassPhrase; // what Cipher was keyed from; empty and unused while not keyed
    };

    TKsBlockBuffer FSpare;
    TKsMd5Hasher FHasher;
    struct TCompressorFree {
        void operator()(libdeflate_compressor* Compressor) const;
    };

    std::unique_ptr<libdeflate_compressor, TCompressorFree> FCompressors[10]; // by level, as FDeflaters
    std::unique_ptr<z_stream_s> FDeflaters[10];                               // by level; level -1 is zlib's 6
    std::unique_ptr<z_stream_s> FInflater;
    std::vector<TKeyedCipher> FCiphers;
    bool FOutputPastLimit = false;
};
