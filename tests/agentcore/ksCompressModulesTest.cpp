// The compression modules on real zlib: the bytes of a fresh stream from a reused one, the
// stored-size bound, and damaged or oversized streams refused without taking any output.
#include "ksCompressModules.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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
            EXPECT_EQ(Take(block, stored), Compress2(plain, level)) << name << " " << size;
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
