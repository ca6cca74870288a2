// One block's road to its stored form and back through the module pairs a backup may pick.
#include "ksBlockPipeline.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Sample(size_t Size)
{
    std::mt19937 random(11);
    Bytes bytes(Size);
    for (size_t i = 0; i < Size; ++i) {
        bytes[i] = i < Size / 2 ? static_cast<uint8_t>("abcdefgh \n"[random() % 10]) : static_cast<uint8_t>(random());
    }
    return bytes;
}

} // namespace

TEST(BlockPipelineTest, StoredBlocksComeBackWithTheHashOfTheStoredBytes)
{
    const std::string phrase = "pipeline phrase";
    struct Case {
        const char* Compress;
        const char* Encrypt;
    };
    const Case cases[] = {{"deflate", "rijndael"},
                          {"fastdeflate", "blowfish"},
                          {nullptr, "rijndael"},
                          {"maxdeflate", nullptr},
                          {nullptr, nullptr}};
    TKsModuleWorkspace store;
    TKsModuleWorkspace restore;
    for (const Case& c : cases) {
        for (size_t size : {size_t{0}, size_t{4096}, size_t{1000003}}) {
            const std::string label = std::string(c.Compress ? c.Compress : "-") + "+" + (c.Encrypt ? c.Encrypt : "-") +
                                      " " + std::to_string(size);
            TKsBlockModules modules;
            modules.Compress = c.Compress ? FindCompressAlgo(c.Compress) : nullptr;
            modules.Encrypt = c.Encrypt ? FindEncryptAlgo(c.Encrypt) : nullptr;
            modules.PassPhrase = &phrase;

            const Bytes plain = Sample(size);
            TKsBlockBuffer block;
            std::copy(plain.begin(), plain.end(), block.Reserve(size + 1));
            size_t stored = size;
            std::string storedHash;
            ASSERT_TRUE(KsStoreBlock(store, modules, block, stored, &storedHash)) << label;
            EXPECT_EQ(storedHash, Md5OfBuffer(block.Data(), stored)) << label;

            const Bytes storedBytes(block.Data(), block.Data() + stored);
            size_t back = stored;
            std::string receivedHash;
            ASSERT_TRUE(KsRestoreBlock(restore, modules, block, back, size, &receivedHash)) << label;
            EXPECT_EQ(receivedHash, storedHash) << label;
            EXPECT_EQ(Bytes(block.Data(), block.Data() + back), plain) << label;

            // A block with more plain bytes than the file lacks is refused, compressed or not.
            if (size > 0) {
                std::copy(storedBytes.begin(), storedBytes.end(), block.Reserve(stored));
                back = stored;
                EXPECT_FALSE(KsRestoreBlock(restore, modules, block, back, size - 1, nullptr)) << label;
            }
        }
    }

    // Encryption without a pass phrase fails the block.
    TKsBlockModules noPhrase;
    noPhrase.Encrypt = FindEncryptAlgo("des");
    TKsBlockBuffer block;
    block.Reserve(8);
    size_t size = 8;
    EXPECT_FALSE(KsStoreBlock(store, noPhrase, block, size, nullptr));
    EXPECT_FALSE(KsRestoreBlock(restore, noPhrase, block, size, 8, nullptr));
}
