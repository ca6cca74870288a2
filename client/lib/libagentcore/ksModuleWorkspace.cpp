/*
 * Compressors, streams and ciphers are made on first request and then handed out again by
 * reference, so the workspace keeps ownership and callers must not free them. A deflate or inflate
 * stream is reset on each later request, which ends whatever its previous user was doing with it.
 * Ciphers are found by their maker function and keyed again only when the pass phrase no longer
 * matches.
 */
#include "ksModuleWorkspace.h"

#include <new>
#include <stdexcept>

#include <libdeflate.h>
#include <zlib.h>

#include "ksDcpNettle.h"
#include "ksDcpSha1.h"

namespace {

void WipeText(std::string& Text)
{
    // The wipe must come before clear(), which sets the length to zero but need not overwrite the
    // characters.
    KsWipeSecret(Text.data(), 0, Text.size());
    Text.clear();
}

// The slot of a deflate level: -1 is zlib's 6, so one compressor or stream serves both.
int LevelSlot(int Level)
{
    if (Level < Z_DEFAULT_COMPRESSION || Level > Z_BEST_COMPRESSION) {
        throw std::invalid_argument("No deflate level " + std::to_string(Level));
    }
    return Level == Z_DEFAULT_COMPRESSION ? 6 : Level;
}

} // namespace

TKsModuleWorkspace::TKsModuleWorkspace() = default;

TKsModuleWorkspace::~TKsModuleWorkspace()
{
    WipeKeys();
    for (std::unique_ptr<z_stream>& stream : FDeflaters) {
        if (stream) {
            // The unique_ptr frees only the z_stream struct; zlib's internal state has to be
            // released here first.
            deflateEnd(stream.get());
        }
    }
    if (FInflater) {
        inflateEnd(FInflater.get());
    }
}

void TKsModuleWorkspace::TCompressorFree::operator()(libdeflate_compressor* Compressor) const
{
    libdeflate_free_compressor(Compressor);
}

libdeflate_compressor& TKsModuleWorkspace::Compressor(int Level)
{
    const int slot = LevelSlot(Level);
    auto& compressor = FCompressors[slot];
    if (!compressor) {
        // Level 0 is libdeflate's "stored blocks only", as zlib's 0 is.
        compressor.reset(libdeflate_alloc_compressor(slot));
        if (!compressor) {
            throw std::bad_alloc();
        }
    }
    return *compressor;
}

z_stream_s& TKsModuleWorkspace::Deflater(int Level)
{
    const int slot = LevelSlot(Level);
    std::unique_ptr<z_stream>& stream = FDeflaters[slot];
    if (!stream) {
        // The stream is stored only once its initialisation succeeded, so a failure leaves the
        // slot empty and neither deflateReset nor deflateEnd meets a half-made stream.
        auto made = std::make_unique<z_stream>();
        if (deflateInit(made.get(), slot) != Z_OK) {
            throw std::bad_alloc();
        }
        stream = std::move(made);
    } else if (deflateReset(stream.get()) != Z_OK) {
        throw std::runtime_error("The deflate stream could not be reset");
    }
    return *stream;
}

z_stream_s& TKsModuleWorkspace::Inflater()
{
    if (!FInflater) {
        auto made = std::make_unique<z_stream>();
        if (inflateInit(made.get()) != Z_OK) {
            throw std::bad_alloc();
        }
        FInflater = std::move(made);
    } else if (inflateReset(FInflater.get()) != Z_OK) {
        throw std::runtime_error("The inflate stream could not be reset");
    }
    return *FInflater;
}

TDCP_blockcipher& TKsModuleWorkspace::KeyedCipher(TKsCipherClass Class, const std::string& PassPhrase)
{
    TKeyedCipher* kept = nullptr;
    for (TKeyedCipher& entry : FCiphers) {
        if (entry.Class == Class) {
            kept = &entry;
            break;
        }
    }
    if (kept == nullptr) {
        // Growing the vector moves the entries but not the ciphers they point to, so references
        // returned earlier stay valid.
        FCiphers.push_back({Class, Class(), {}});
        kept = &FCiphers.back();
    }
    TDCP_blockcipher& cipher = *kept->Cipher;
    if (cipher.Initialized() && kept->PassPhrase == PassPhrase) {
        cipher.RestartChain();
        return cipher;
    }
    // The empty text stands for "not keyed" only together with an unkeyed cipher, so an
    // empty pass phrase is kept like any other.
    WipeText(kept->PassPhrase);
    cipher.SetupKeyFromText(PassPhrase, &TDCP_sha1::Create);
    // Recorded only after keying succeeded: if SetupKeyFromText throws, the kept text stays empty
    // and cannot match a non-empty pass phrase.
    kept->PassPhrase = PassPhrase;
    return cipher;
}

void TKsModuleWorkspace::WipeKeys()
{
    for (TKeyedCipher& entry : FCiphers) {
        entry.Cipher->WipeKey();
        WipeText(entry.PassPhrase);
    }
}
