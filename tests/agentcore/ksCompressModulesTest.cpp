// The compression modules on real libdeflate and zlib: the bytes of a fresh compressor from a
// reused one, streams written now read by zlib and streams zlib wrote read by the modules, the
// stored-size bound, and damaged or oversized streams refused without taking any output.
#include "ksCompressModules.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Half text-like, half random, from a fixed seed.
Bytes Sample(size_t Size, unsigned Seed = 1985)
{
    std::mt19937 random(Seed);
    Bytes bytes(Size);
    const std::string words[] = {"backup ", "restore ", "block ", "catalog ", "server ", "file\r\n"};
    size_t i = 0;
    while (i < Size / 2) {
        for (char c : words[random() % 6]) {
            if (i < Size / 2) {
                bytes[i++] = static_cast<uint8_t>(c);
            }
        }
    }
    for (; i < Size; ++i) {
        bytes[i] = static_cast<uint8_t>(random());
    }
    return bytes;
}

void Put(TKsBlockBuffer& Block, const Bytes& Data)
{
    uint8_t* data = Block.Reserve(Data.size() + 1);
    std::copy(Data.begin(), Data.end(), data);
}

Bytes Take(const TKsBlockBuffer& Block, size_t Size)
{
    return Bytes(Block.Data(), Block.Data() + Size);
}

Bytes Compress2(const Bytes& Data, int Level)
{
    uLongf size = compressBound(static_cast<uLong>(Data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, Data.data(), static_cast<uLong>(Data.size()), Level), Z_OK);
    out.resize(size);
    return out;
}

// What a fresh libdeflate compressor at Level writes in the zlib format.
Bytes LibdeflateZlib(const Bytes& Data, int Level)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(Level);
    EXPECT_NE(compressor, nullptr) << Level;
    if (compressor == nullptr) {
        return {};
    }
    Bytes out(libdeflate_zlib_compress_bound(compressor, Data.size()));
    out.resize(libdeflate_zlib_compress(compressor, Data.data(), Data.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    EXPECT_FALSE(out.empty()) << Level;
    return out;
}

// zlib's one-shot inflate of Stored, expecting PlainSize bytes; empty with a failure when zlib
// refuses it or finds another size.
Bytes ZlibUncompress(const Bytes& Stored, size_t PlainSize)
{
    Bytes plain(PlainSize + 1);
    uLongf size = static_cast<uLongf>(plain.size());
    const int rc = uncompress(plain.data(), &size, Stored.data(), static_cast<uLong>(Stored.size()));
    EXPECT_EQ(rc, Z_OK);
    EXPECT_EQ(size, PlainSize);
    plain.resize(rc == Z_OK ? size : 0);
    return plain;
}

} // namespace

TEST(CompressModulesTest, ReusedStreamsGiveTheBytesOfAFreshOne)
{
    const std::pair<const char*, int> modules[] = {{"deflate", -1}, {"fastdeflate", 1}, {"maxdeflate", 9}};
    const size_t sizes[] = {0, 1, 4096, 10 * 1024 * 1024, 4096, 0};
    // One workspace for everything: each stream is reused from block to block.
    TKsModuleWorkspace work;
    for (const auto& [name, level] : modules) {
        const TKsCompressAlgo* module = FindCompressAlgo(name);
        ASSERT_NE(module, nullptr) << name;
        for (size_t size : sizes) {
            const Bytes plain = Sample(size, static_cast<unsigned>(size));
            TKsBlockBuffer block;
            Put(block, plain);
            size_t stored = plain.size();
            ASSERT_TRUE(module->Compress(work, block, stored)) << name << " " << size;
            EXPECT_EQ(Take(block, stored), LibdeflateZlib(plain, level < 0 ? 6 : level)) << name << " " << size;
            EXPECT_LE(stored, module->MaxStoredSize(size)) << name << " " << size;

            size_t back = stored;
            ASSERT_TRUE(module->Decompress(work, block, back, size)) << name << " " << size;
            EXPECT_EQ(Take(block, back), plain) << name << " " << size;
        }
    }
}

TEST(CompressModulesTest, EmptyBlockIsAValidStreamAndRandomDataStaysWithinTheBound)
{
    TKsModuleWorkspace work;
    const TKsCompressAlgo* deflate = FindCompressAlgo("deflate");
    ASSERT_NE(deflate, nullptr);

    TKsBlockBuffer block;
    size_t size = 0;
    ASSERT_TRUE(deflate->Compress(work, block, size));
    ASSERT_GT(size, 0U);
    Bytes plain(16, 0xAA);
    uLongf plainSize = static_cast<uLongf>(plain.size());
    EXPECT_EQ(uncompress(plain.data(), &plainSize, block.Data(), static_cast<uLong>(size)), Z_OK);
    EXPECT_EQ(plainSize, 0U);
    ASSERT_TRUE(deflate->Decompress(work, block, size, 0));
    EXPECT_EQ(size, 0U);

    std::mt19937 random(7);
    Bytes noise(10 * 1024 * 1024);
    for (uint8_t& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    for (const char* name : {"deflate", "fastdeflate", "maxdeflate"}) {
        const TKsCompressAlgo* module = FindCompressAlgo(name);
        Put(block, noise);
        size = noise.size();
        ASSERT_TRUE(module->Compress(work, block, size)) << name;
        EXPECT_GT(size, noise.size()) << name;
        EXPECT_LE(size, module->MaxStoredSize(noise.size())) << name;
        EXPECT_EQ(module->MaxStoredSize(noise.size()), KsDeflateBound(noise.size()));
    }
}

TEST(CompressModulesTest, BadStreamsAndTheLimitFailWithoutTakingOutput)
{
    TKsModuleWorkspace work;
    const TKsCompressAlgo* deflate = FindCompressAlgo("deflate");
    const Bytes plain = Sample(100000);
    const Bytes stream = Compress2(plain, -1);

    Bytes flipped = stream;
    flipped[stream.size() / 2] ^= 0x20;
    Bytes badTrailer = stream;
    badTrailer.back() ^= 0x01;
    struct Case {
        const char* Name;
        Bytes Stored;
        size_t Limit;
        bool Succeeds;
        bool PastLimit; // the failure is the limit's, not damage
    };
    const Case cases[] = {
        {"whole", stream, plain.size(), true, false},
        {"limit far above", stream, plain.size() * 100, true, false},
        {"truncated", Bytes(stream.begin(), stream.end() - 10), plain.size(), false, false},
        {"header only", Bytes(stream.begin(), stream.begin() + 2), plain.size(), false, false},
        {"flipped byte", flipped, plain.size(), false, false},
        {"bad checksum", badTrailer, plain.size(), false, false},
        {"one byte past the limit", stream, plain.size() - 1, false, true},
        {"far past the limit", stream, 10, false, true},
        {"past a limit of nothing", stream, 0, false, true},
        {"not zlib at all", Bytes(plain.begin(), plain.begin() + 1000), plain.size(), false, false},
        {"nothing", Bytes(), plain.size(), false, false},
    };
    for (const Case& c : cases) {
        TKsBlockBuffer block;
        Put(block, c.Stored);
        size_t size = c.Stored.size();
        // Set beforehand: a failure on damage must clear it.
        work.SetOutputPastLimit(true);
        EXPECT_EQ(deflate->Decompress(work, block, size, c.Limit), c.Succeeds) << c.Name;
        if (!c.Succeeds) {
            EXPECT_EQ(work.OutputPastLimit(), c.PastLimit) << c.Name;
        }
        if (c.Succeeds) {
            EXPECT_EQ(Take(block, size), plain) << c.Name;
        } else {
            EXPECT_EQ(size, c.Stored.size()) << c.Name;
            EXPECT_EQ(Take(block, size), c.Stored) << c.Name;
        }
    }
}

// Blocks stored by zlib before the modules moved to libdeflate still restore, and blocks
// stored now restore through zlib alone, for every module and every kind of data.
TEST(CompressModulesTest, StreamsOfZlibAndOfTheModulesReadEachOther)
{
    const std::pair<const char*, int> modules[] = {{"deflate", -1}, {"fastdeflate", 1}, {"maxdeflate", 9}};
    std::mt19937 random(2026);
    Bytes noise(300 * 1024);
    for (uint8_t& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    Bytes text;
    const std::string line = "catalog 4711 stored the version of report.txt\n";
    while (text.size() < 300 * 1024) {
        text.insert(text.end(), line.begin(), line.end());
        text.push_back(static_cast<uint8_t>('a' + random() % 26));
    }
    const std::pair<const char*, Bytes> data[] = {
        {"random", noise},
        {"text", text},
        {"empty", Bytes()},
        {"one byte", Bytes{0x5A}},
        {"zeros", Bytes(1024 * 1024, 0)},
        {"10 MiB block", Sample(10 * 1024 * 1024)},
    };
    TKsModuleWorkspace work;
    for (const auto& [name, level] : modules) {
        const TKsCompressAlgo* module = FindCompressAlgo(name);
        ASSERT_NE(module, nullptr) << name;
        for (const auto& [kind, plain] : data) {
            TKsBlockBuffer block;
            Put(block, plain);
            size_t stored = plain.size();
            ASSERT_TRUE(module->Compress(work, block, stored)) << name << " " << kind;
            EXPECT_LE(stored, module->MaxStoredSize(plain.size())) << name << " " << kind;
            EXPECT_EQ(ZlibUncompress(Take(block, stored), plain.size()), plain) << name << " " << kind;

            const Bytes old = Compress2(plain, level);
            Put(block, old);
            size_t back = old.size();
            ASSERT_TRUE(module->Decompress(work, block, back, plain.size())) << name << " " << kind;
            EXPECT_EQ(Take(block, back), plain) << name << " " << kind;
        }
    }
}

// A large block whose samples do not shrink goes as deflate's stored blocks, with the header the
// module's compressor writes: zlib and the modules read it back, and it is as long as the stored
// form is. A block with a compressible stretch that a sample meets, and a random block too small
// to be sampled, are deflated as before.
TEST(CompressModulesTest, ABlockThatDoesNotShrinkIsStoredAsItIsAndEveryReaderTakesIt)
{
    const std::pair<const char*, int> modules[] = {{"deflate", -1}, {"fastdeflate", 1}, {"maxdeflate", 9}};
    std::mt19937 random(4711);
    const auto noise = [&random](size_t Size) {
        Bytes bytes(Size);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        return bytes;
    };
    // Not a whole number of stored blocks of 65535 bytes.
    const Bytes large = noise(3 * 1024 * 1024 + 12345);
    // Text over one of the eight samples spread evenly over the block (the fifth), random
    // bytes under the others.
    Bytes mixed = large;
    const std::string line = "a stretch of text in the middle of random bytes\n";
    const size_t fifthSample = (mixed.size() - 8192) / 7 * 4;
    for (size_t at = fifthSample - 50000; at < fifthSample + 50000; ++at) {
        mixed[at] = static_cast<uint8_t>(line[at % line.size()]);
    }
    const Bytes small = noise(256 * 1024 - 1);
    TKsModuleWorkspace work;
    for (const auto& [name, level] : modules) {
        const TKsCompressAlgo* module = FindCompressAlgo(name);
        ASSERT_NE(module, nullptr) << name;
        const size_t compressorLevel = level < 0 ? 6 : static_cast<size_t>(level);
        const Bytes emptyStream = LibdeflateZlib(Bytes(), static_cast<int>(compressorLevel));
        struct Case {
            const char* Kind;
            const Bytes* Plain;
            bool StoredAsItIs;
        };
        for (const Case& c : {Case{"random", &large, true}, Case{"random with text", &mixed, false},
                              Case{"small random", &small, false}}) {
            const Bytes& plain = *c.Plain;
            TKsBlockBuffer block;
            Put(block, plain);
            size_t stored = plain.size();
            ASSERT_TRUE(module->Compress(work, block, stored)) << name << " " << c.Kind;
            const Bytes written = Take(block, stored);
            EXPECT_LE(stored, module->MaxStoredSize(plain.size())) << name << " " << c.Kind;
            EXPECT_EQ(ZlibUncompress(written, plain.size()), plain) << name << " " << c.Kind;
            if (c.StoredAsItIs) {
                const size_t pieces = (plain.size() + 65534) / 65535;
                EXPECT_EQ(stored, 2 + pieces * 5 + plain.size() + 4) << name;
                ASSERT_GE(emptyStream.size(), 2u);
                EXPECT_EQ(written[0], emptyStream[0]) << name;
                EXPECT_EQ(written[1], emptyStream[1]) << name;
            } else if (c.Plain == &mixed) {
                EXPECT_LT(stored, plain.size()) << name << " the text was compressed";
            } else {
                EXPECT_EQ(written, LibdeflateZlib(plain, static_cast<int>(compressorLevel))) << name;
            }
            size_t back = stored;
            ASSERT_TRUE(module->Decompress(work, block, back, plain.size())) << name << " " << c.Kind;
            EXPECT_EQ(Take(block, back), plain) << name << " " << c.Kind;
        }
    }
}
