// Throughput of the block modules and of one block's whole road (compress, encrypt, MD5; and
// MD5, decrypt, inflate), on data of a fixed seed, half text-like and half random.
//
// Module rows time the module's callback and the library it runs on, called directly over the
// same bytes, in turn within each iteration, and print both rates and their ratio (module /
// library): zlib on one reused stream at the module's level (the deflate modules compress
// through libdeflate, so there the ratio is its gain over zlib; both inflate with zlib);
// OpenSSL's AES-192-CBC for "rijndael"; nettle's CBC for the 64-bit ciphers; the 128-bit
// ciphers' single-block function in a plain CBC loop. The 4 KiB rows set the deflate module
// (reused_MBps) against zlib's one-shot compress2. Pipeline rows are the figures the backup
// and restore drivers compare against. Every time is the benchmark thread's CPU time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
#include <nettle/serpent.h>
#include <nettle/twofish.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "ksBlockPipeline.h"
#include "ksDcpRc6.h"
#include "ksDcpSha1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The calling thread's CPU time: on a shared machine the time a thread waits for a core
// would otherwise land in whichever of the two timed calls it hit.
struct Clock {
    using time_point = double;
    static double now()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
};

constexpr size_t kLargeBlock = 10 * 1024 * 1024;
constexpr size_t kSmallBlock = 4 * 1024;
const std::string kPassPhrase = "benchmark pass phrase";

const Bytes& Sample()
{
    static const Bytes bytes = [] {
        std::mt19937 random(1985);
        Bytes data(kLargeBlock);
        const char* words[] = {"backup ", "restore ", "block ", "catalog ", "server ", "version ", "file\r\n"};
        size_t i = 0;
        while (i < data.size() / 2) {
            for (const char* c = words[random() % 7]; *c != 0 && i < data.size() / 2; ++c) {
                data[i++] = static_cast<uint8_t>(*c);
            }
        }
        for (; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(random());
        }
        return data;
    }();
    return bytes;
}

double Seconds(Clock::time_point Start)
{
    return Clock::now() - Start;
}

void Load(TKsBlockBuffer& Block, const Bytes& Data)
{
    std::memcpy(Block.Reserve(Data.size()), Data.data(), Data.size());
}

// The key the modules derive: SHA-1 of the pass phrase.
Bytes Digest()
{
    Bytes digest(20);
    TDCP_sha1 sha1;
    sha1.StartDigest();
    sha1.AddText(kPassPhrase);
    sha1.FinishDigest(digest.data());
    return digest;
}

// The library called directly: Out := the transform of In (Size bytes).
using TLibraryRun = std::function<void(const uint8_t* In, uint8_t* Out, size_t Size)>;

// What one module row needs: the plain or stored input and the two ways of transforming it.
struct TModuleRow {
    std::string Name;
    bool Compression;
    bool Restore;
};

// A reused zlib stream at Level (store) or an inflate stream (restore).
TLibraryRun ZlibLibrary(int Level, bool Restore)
{
    auto stream = std::make_shared<z_stream>();
    if (Restore) {
        inflateInit(stream.get());
    } else {
        deflateInit(stream.get(), Level);
    }
    auto out = std::make_shared<Bytes>(compressBound(kLargeBlock) + kLargeBlock);
    return [stream, out, Restore](const uint8_t* In, uint8_t* /*Out*/, size_t Size) {
        stream->next_in = const_cast<uint8_t*>(In);
        stream->avail_in = static_cast<uInt>(Size);
        stream->next_out = out->data();
        stream->avail_out = static_cast<uInt>(out->size());
        if (Restore) {
            inflateReset(stream.get());
            inflate(stream.get(), Z_FINISH);
        } else {
            deflateReset(stream.get());
            deflate(stream.get(), Z_FINISH);
        }
        benchmark::DoNotOptimize(out->data());
    };
}

TLibraryRun AesLibrary(bool Restore)
{
    Bytes key = Digest();
    key.resize(24, 0);
    auto vector = std::make_shared<Bytes>(16, 0);
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ecb, EVP_aes_192_ecb(), nullptr, key.data(), nullptr);
    EVP_EncryptUpdate(ecb, vector->data(), &length, vector->data(), 16);
    EVP_CIPHER_CTX_free(ecb);
    std::shared_ptr<EVP_CIPHER_CTX> cbc(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(cbc.get(), EVP_aes_192_cbc(), nullptr, key.data(), vector->data(), Restore ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(cbc.get(), 0);
    return [cbc, vector](const uint8_t* In, uint8_t* Out, size_t Size) {
        int done = 0;
        EVP_CipherInit_ex(cbc.get(), nullptr, nullptr, nullptr, vector->data(), -1);
        EVP_CipherUpdate(cbc.get(), Out, &done, In, static_cast<int>(Size / 16 * 16));
    };
}

template <typename Context>
TLibraryRun NettleCbcLibrary(std::shared_ptr<Context> Ctx, nettle_cipher_func* Encrypt, nettle_cipher_func* Decrypt,
                             bool Restore)
{
    auto vector = std::make_shared<Bytes>(8, 0);
    Encrypt(Ctx.get(), 8, vector->data(), vector->data());
    return [=](const uint8_t* In, uint8_t* Out, size_t Size) {
        uint8_t iv[8];
        std::memcpy(iv, vector->data(), 8);
        if (Restore) {
            cbc_decrypt(Ctx.get(), Decrypt, 8, iv, Size / 8 * 8, Out, In);
        } else {
            cbc_encrypt(Ctx.get(), Encrypt, 8, iv, Size / 8 * 8, Out, In);
        }
    };
}

template <typename Context, void (*Function)(const Context*, size_t, uint8_t*, const uint8_t*)>
void NettleFunc(const void* Ctx, size_t Length, uint8_t* Dst, const uint8_t* Src)
{
    Function(static_cast<const Context*>(Ctx), Length, Dst, Src);
}

// A 128-bit cipher's single-block function over every block in a plain CBC loop: the modules
// chain their blocks, and an encryption chain cannot overlap one block with the next, so a loop
// without the chain would measure what no CBC encryption can reach.
TLibraryRun BlockLoopLibrary(std::function<void(const uint8_t*, uint8_t*)> Block, bool Restore)
{
    return [Block = std::move(Block), Restore](const uint8_t* In, uint8_t* Out, size_t Size) {
        uint8_t chain[16] = {};
        uint8_t block[16];
        for (size_t i = 0; i + 16 <= Size; i += 16) {
            if (Restore) {
                std::memcpy(block, In + i, 16);
                Block(block, Out + i);
                for (size_t k = 0; k < 16; ++k) {
                    Out[i + k] ^= chain[k];
                }
                std::memcpy(chain, block, 16);
            } else {
                for (size_t k = 0; k < 16; ++k) {
                    block[k] = In[i + k] ^ chain[k];
                }
                Block(block, Out + i);
                std::memcpy(chain, Out + i, 16);
            }
        }
    };
}

TLibraryRun Library(const std::string& Name, bool Restore)
{
    const Bytes digest = Digest();
    if (Name == "deflate") {
        return ZlibLibrary(Z_DEFAULT_COMPRESSION, Restore);
    }
    if (Name == "fastdeflate") {
        return ZlibLibrary(Z_BEST_SPEED, Restore);
    }
    if (Name == "maxdeflate") {
        return ZlibLibrary(Z_BEST_COMPRESSION, Restore);
    }
    if (Name == "rijndael") {
        return AesLibrary(Restore);
    }
    if (Name == "blowfish") {
        auto ctx = std::make_shared<blowfish_ctx>();
        blowfish_set_key(ctx.get(), digest.size(), digest.data());
        return NettleCbcLibrary(ctx, &NettleFunc<blowfish_ctx, &blowfish_encrypt>,
                                &NettleFunc<blowfish_ctx, &blowfish_decrypt>, Restore);
    }
    if (Name == "des") {
        auto ctx = std::make_shared<des_ctx>();
        des_set_key(ctx.get(), digest.data());
        return NettleCbcLibrary(ctx, &NettleFunc<des_ctx, &des_encrypt>, &NettleFunc<des_ctx, &des_decrypt>, Restore);
    }
    if (Name == "3des") {
        Bytes key = digest;
        key.resize(24, 0);
        auto ctx = std::make_shared<des3_ctx>();
        des3_set_key(ctx.get(), key.data());
        return NettleCbcLibrary(ctx, &NettleFunc<des3_ctx, &des3_encrypt>, &NettleFunc<des3_ctx, &des3_decrypt>,
                                Restore);
    }
    if (Name == "serpent") {
        Bytes key = digest;
        key.push_back(0x01);
        key.resize(32, 0);
        auto ctx = std::make_shared<serpent_ctx>();
        serpent_set_key(ctx.get(), key.size(), key.data());
        return BlockLoopLibrary(
            [ctx, Restore](const uint8_t* In, uint8_t* Out) {
                Restore ? serpent_decrypt(ctx.get(), 16, Out, In) : serpent_encrypt(ctx.get(), 16, Out, In);
            },
            Restore);
    }
    if (Name == "twofish") {
        Bytes key = digest;
        key.resize(24, 0);
        auto ctx = std::make_shared<twofish_ctx>();
        twofish_set_key(ctx.get(), key.size(), key.data());
        return BlockLoopLibrary(
            [ctx, Restore](const uint8_t* In, uint8_t* Out) {
                Restore ? twofish_decrypt(ctx.get(), 16, Out, In) : twofish_encrypt(ctx.get(), 16, Out, In);
            },
            Restore);
    }
    // rc6: its own single-block function.
    auto cipher = std::make_shared<TDCP_rc6>();
    cipher->SetupKey(digest.data(), 160, nullptr);
    return BlockLoopLibrary(
        [cipher, Restore](const uint8_t* In, uint8_t* Out) {
            Restore ? cipher->TDCP_rc6::DecipherBlock(In, Out) : cipher->TDCP_rc6::EncipherBlock(In, Out);
        },
        Restore);
}

// The module row: each iteration runs the callback and the library over the same bytes, in
// turn first, so neither always meets the caches the other left.
void BM_Module(benchmark::State& State, const TModuleRow& Row)
{
    TKsModuleWorkspace work;
    const TKsCompressAlgo* compress = Row.Compression ? FindCompressAlgo(Row.Name) : nullptr;
    const TKsEncryptAlgo* encrypt = Row.Compression ? nullptr : FindEncryptAlgo(Row.Name);
    Bytes input = Sample();
    if (Row.Restore) {
        // The stored form, made by the module itself.
        TKsBlockBuffer block;
        Load(block, input);
        size_t size = input.size();
        const bool made =
            compress ? compress->Compress(work, block, size) : encrypt->Encrypt(work, block, size, kPassPhrase);
        if (!made) {
            State.SkipWithError("the stored form could not be made");
            return;
        }
        input.assign(block.Data(), block.Data() + size);
    }
    const TLibraryRun library = Library(Row.Name, Row.Restore);
    Bytes libraryOut(input.size() + 64);
    TKsBlockBuffer block;
    double moduleTime = 0;
    double libraryTime = 0;
    bool libraryFirst = false;
    auto runLibrary = [&] {
        const Clock::time_point start = Clock::now();
        library(input.data(), libraryOut.data(), input.size());
        libraryTime += Seconds(start);
        benchmark::DoNotOptimize(libraryOut.data());
    };
    for (auto _ : State) {
        if (libraryFirst) {
            runLibrary();
        }
        Load(block, input);
        size_t size = input.size();
        const Clock::time_point start = Clock::now();
        bool ok = false;
        if (compress) {
            ok = Row.Restore ? compress->Decompress(work, block, size, kLargeBlock)
                             : compress->Compress(work, block, size);
        } else {
            ok = Row.Restore ? encrypt->Decrypt(work, block, size, kPassPhrase)
                             : encrypt->Encrypt(work, block, size, kPassPhrase);
        }
        const double spent = Seconds(start);
        if (!ok) {
            State.SkipWithError("the module failed");
            return;
        }
        moduleTime += spent;
        State.SetIterationTime(spent);
        if (!libraryFirst) {
            runLibrary();
        }
        libraryFirst = !libraryFirst;
    }
    const double megabytes = static_cast<double>(State.iterations()) * static_cast<double>(kLargeBlock) / 1e6;
    State.counters["module_MBps"] = megabytes / moduleTime;
    State.counters["library_MBps"] = megabytes / libraryTime;
    State.counters["ratio"] = libraryTime / moduleTime;
}

// 4 KiB blocks through the module's reused compressor against one compress2 call each, in
// batches of 64 different blocks, the two in turn first.
void BM_SmallDeflate(benchmark::State& State, const std::string& Name, int Level)
{
    constexpr size_t kBatch = 64;
    TKsModuleWorkspace work;
    const TKsCompressAlgo* compress = FindCompressAlgo(Name);
    const Bytes& sample = Sample();
    const size_t slices = sample.size() / kSmallBlock;
    Bytes oneShot(compressBound(kSmallBlock));
    TKsBlockBuffer block;
    double reusedTime = 0;
    double oneShotTime = 0;
    size_t slice = 0;
    bool oneShotFirst = false;
    auto runOneShot = [&](size_t First) {
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < kBatch; ++i) {
            uLongf length = static_cast<uLongf>(oneShot.size());
            compress2(oneShot.data(), &length, sample.data() + ((First + i) % slices) * kSmallBlock, kSmallBlock,
                      Level);
            benchmark::DoNotOptimize(oneShot.data());
        }
        oneShotTime += Seconds(start);
    };
    for (auto _ : State) {
        const size_t first = slice;
        slice += kBatch;
        if (oneShotFirst) {
            runOneShot(first);
        }
        double spent = 0;
        for (size_t i = 0; i < kBatch; ++i) {
            std::memcpy(block.Reserve(kSmallBlock), sample.data() + ((first + i) % slices) * kSmallBlock, kSmallBlock);
            size_t size = kSmallBlock;
            const Clock::time_point start = Clock::now();
            const bool ok = compress->Compress(work, block, size);
            spent += Seconds(start);
            if (!ok) {
                State.SkipWithError("the module failed");
                return;
            }
        }
        reusedTime += spent;
        State.SetIterationTime(spent);
        if (!oneShotFirst) {
            runOneShot(first);
        }
        oneShotFirst = !oneShotFirst;
    }
    const double megabytes = static_cast<double>(State.iterations() * kBatch) * static_cast<double>(kSmallBlock) / 1e6;
    State.counters["reused_MBps"] = megabytes / reusedTime;
    State.counters["compress2_MBps"] = megabytes / oneShotTime;
    State.counters["ratio"] = oneShotTime / reusedTime;
}

// One block's whole road, store or restore, in blocks of Size bytes; rates in plain bytes.
void BM_Pipeline(benchmark::State& State, const char* Compress, const char* Encrypt, size_t Size, bool Restore)
{
    TKsModuleWorkspace work;
    TKsBlockModules modules;
    modules.Compress = Compress ? FindCompressAlgo(Compress) : nullptr;
    modules.Encrypt = Encrypt ? FindEncryptAlgo(Encrypt) : nullptr;
    modules.PassPhrase = &kPassPhrase;
    // Up to 64 different blocks, their stored forms made first.
    const Bytes& sample = Sample();
    const size_t count = std::min<size_t>(64, sample.size() / Size);
    std::vector<Bytes> inputs;
    for (size_t i = 0; i < count; ++i) {
        Bytes plain(sample.begin() + static_cast<long>(i * Size), sample.begin() + static_cast<long>((i + 1) * Size));
        if (Restore) {
            TKsBlockBuffer block;
            Load(block, plain);
            size_t size = Size;
            if (!KsStoreBlock(work, modules, block, size, nullptr)) {
                State.SkipWithError("the stored form could not be made");
                return;
            }
            plain.assign(block.Data(), block.Data() + size);
        }
        inputs.push_back(std::move(plain));
    }
    TKsBlockBuffer block;
    std::string hash;
    size_t next = 0;
    for (auto _ : State) {
        const Bytes& input = inputs[next++ % count];
        Load(block, input);
        size_t size = input.size();
        const Clock::time_point start = Clock::now();
        const bool ok = Restore ? KsRestoreBlock(work, modules, block, size, Size, &hash)
                                : KsStoreBlock(work, modules, block, size, &hash);
        State.SetIterationTime(Seconds(start));
        if (!ok) {
            State.SkipWithError("the block failed");
            return;
        }
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Size));
}

const bool kRegistered = [] {
    // The 4 KiB rows run first, before the large rows free blocks of 10 MiB: glibc then raises
    // its trim threshold, the heap stops shrinking, and compress2's 256 KiB of stream state
    // no longer costs fresh pages on each call. A kernel process may be in either state.
    const std::pair<const char*, int> levels[] = {{"deflate", -1}, {"fastdeflate", 1}, {"maxdeflate", 9}};
    for (const auto& [name, level] : levels) {
        const std::string module = name;
        const int zlibLevel = level;
        benchmark::RegisterBenchmark(
            (std::string("Deflate4KiB/") + name).c_str(),
            [module, zlibLevel](benchmark::State& s) { BM_SmallDeflate(s, module, zlibLevel); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (bool restore : {false, true}) {
        for (const char* name : {"deflate", "fastdeflate", "maxdeflate"}) {
            const TModuleRow row{name, true, restore};
            benchmark::RegisterBenchmark((std::string("Module/") + name + (restore ? "/inflate" : "/deflate")).c_str(),
                                         [row](benchmark::State& s) { BM_Module(s, row); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        for (const char* name : {"blowfish", "rijndael", "serpent", "des", "3des", "rc6", "twofish"}) {
            const TModuleRow row{name, false, restore};
            benchmark::RegisterBenchmark((std::string("Module/") + name + (restore ? "/decrypt" : "/encrypt")).c_str(),
                                         [row](benchmark::State& s) { BM_Module(s, row); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    const std::pair<const char*, const char*> pairs[] = {
        {"deflate", "rijndael"}, {"fastdeflate", "blowfish"}, {nullptr, "rijndael"}, {nullptr, nullptr}};
    for (bool restore : {false, true}) {
        for (size_t size : {kLargeBlock, kSmallBlock}) {
            for (const auto& [compress, encrypt] : pairs) {
                const std::string name = std::string("Pipeline/") + (restore ? "restore/" : "store/") +
                                         (compress ? compress : "none") + "+" + (encrypt ? encrypt : "none") + "/" +
                                         (size == kLargeBlock ? "10MiB" : "4KiB");
                const char* c = compress;
                const char* e = encrypt;
                benchmark::RegisterBenchmark(
                    name.c_str(), [c, e, size, restore](benchmark::State& s) { BM_Pipeline(s, c, e, size, restore); })
                    ->UseManualTime()
                    ->Unit(size == kLargeBlock ? benchmark::kMillisecond : benchmark::kMicrosecond);
            }
        }
    }
    return true;
}();

} // namespace
