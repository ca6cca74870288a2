// One block's road to its stored form and back through the module pairs a backup may pick.
#include "ksBlockPipeline.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a block whose first half, drawn from ten characters, compresses well and whose second half
// is random bytes that hardly do. The seed is fixed, so the same size gives the same bytes on each
// call.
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
    // Each side keeps one workspace through all the pairs and sizes, so anything a module leaves
    // in it from one block must not disturb the next, even when the module changes.
    TKsModuleWorkspace store;
    TKsModuleWorkspace restore;
    for (const Case& c : cases) {
        // An empty block, a small one, and a large one whose size is no multiple of 8 or 16, so a
        // block cipher cannot split it evenly.
        for (size_t size : {size_t{0}, size_t{4096}, size_t{1000003}}) {
            const std::string label = std::string(c.Compress ? c.Compress : "-") + "+" + (c.Encrypt ? c.Encrypt : "-") +
                                      " " + std::to_string(size);
            TKsBlockModules modules;
            modules.Compress = c.Compress ? FindCompressAlgo(c.Compress) : nullptr;
            modules.Encrypt = c.Encrypt ? FindEncryptAlgo(c.Encrypt) : nullptr;
            modules.PassPhrase = &phrase;

            const Bytes plain = Sample(size);
            TKsBlockBuffer block;
            // One byte more than needed, so that the empty block also asks for some memory.
            std::copy(plain.begin(), plain.end(), block.Reserve(size + 1));
            // Goes in as the plain size and comes back as the stored size, which is the count of
            // valid bytes in the buffer from here on.
            size_t stored = size;
            std::string storedHash;
            ASSERT_TRUE(KsStoreBlock(store, modules, block, stored, &storedHash)) << label;
            // Hashing comes last when storing: the hash covers the compressed and encrypted bytes,
            // not the plain ones.
            EXPECT_EQ(storedHash, Md5OfBuffer(block.Data(), stored)) << label;

            // Restoring works in the same buffer and overwrites the stored form, so a copy is kept
            // for the refusal below.
            const Bytes storedBytes(block.Data(), block.Data() + stored);
            size_t back = stored;
            std::string receivedHash;
            // Restoring hashes the bytes as received, before undoing anything, which is why the
            // two hashes can be compared. The plain size is passed as the upper limit for the
            // result.
            ASSERT_TRUE(KsRestoreBlock(restore, modules, block, back, size, &receivedHash)) << label;
            EXPECT_EQ(receivedHash, storedHash) << label;
            EXPECT_EQ(Bytes(block.Data(), block.Data() + back), plain) << label;

            // A block with more plain bytes than the file lacks is refused, compressed or not.
            if (size > 0) {
                // The buffer holds plain bytes by now, so the stored form is put back first. With
                // a limit of 4095 the block of 4096 must fail, also where no module is set and the
                // bytes would pass through unchanged.
                std::copy(storedBytes.begin(), storedBytes.end(), block.Reserve(stored));
                back = stored;
                EXPECT_FALSE(KsRestoreBlock(restore, modules, block, back, size - 1, nullptr)) << label;
            }
        }
    }

    // Encryption without a pass phrase fails the block.
    TKsBlockModules noPhrase;
    // The module is set and PassPhrase is not; both directions have to report failure.
    noPhrase.Encrypt = FindEncryptAlgo("des");
    TKsBlockBuffer block;
    block.Reserve(8);
    size_t size = 8;
    EXPECT_FALSE(KsStoreBlock(store, noPhrase, block, size, nullptr));
    EXPECT_FALSE(KsRestoreBlock(restore, noPhrase, block, size, 8, nullptr));
}

namespace {

// Writes down each step it is told of; ends the block after the module named StopAfter.
class TStepRecorder : public TKsStoreBlockWatcher {
public:
    void TransformStart(uint8_t Kind, const std::string& Name, size_t Size) override
    {
        Steps.push_back("start " + std::to_string(Kind) + " " + Name + " " + std::to_string(Size));
    }
    // The size given here is left out of the record; the start or ready line that follows carries
    // one.
    bool TransformDone(uint8_t Kind, const std::string& Name, size_t, bool Ok) override
    {
        Steps.push_back("done " + std::to_string(Kind) + " " + Name + (Ok ? " ok" : " failed"));
        return Name != StopAfter;
    }
    void Ready(size_t Size) override { Steps.push_back("ready " + std::to_string(Size)); }
    void HashStart(size_t) override { Steps.push_back("hash start"); }
    void HashDone(size_t) override { Steps.push_back("hash done"); }

    std::string StopAfter;
    std::vector<std::string> Steps;
};

} // namespace

TEST(BlockPipelineTest, AWatcherFollowsEveryStepAndCanEndTheBlock)
{
    const std::string phrase = "pipeline phrase";
    struct Case {
        const char* Name;
        const char* Compress;
        const char* Encrypt;
        const std::string* PassPhrase;
        bool Hash;
        std::string StopAfter;
        bool Stored;
        std::vector<std::string> Steps; // "<n>" stands for the stored size
    };
    // "<c>" stands for the size after compression alone. A block that ends early shows it by what
    // is absent: no ready and no hash lines follow. A failing module is still told as done, marked
    // failed, so each start has its done.
    const Case cases[] = {
        {"both and the hash",
         "deflate",
         "rijndael",
         &phrase,
         true,
         "",
         true,
         {"start 0 deflate 4096", "done 0 deflate ok", "start 1 rijndael <c>", "done 1 rijndael ok", "ready <n>",
          "hash start", "hash done"}},
        {"no module, no hash", nullptr, nullptr, &phrase, false, "", true, {"ready 4096"}},
        {"ended after compression",
         "deflate",
         "rijndael",
         &phrase,
         true,
         "deflate",
         false,
         {"start 0 deflate 4096", "done 0 deflate ok"}},
        {"encryption without a pass phrase",
         nullptr,
         "des",
         nullptr,
         true,
         "",
         false,
         {"start 1 des 4096", "done 1 des failed"}},
    };
    TKsModuleWorkspace work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TKsBlockModules modules;
        modules.Compress = c.Compress ? FindCompressAlgo(c.Compress) : nullptr;
        modules.Encrypt = c.Encrypt ? FindEncryptAlgo(c.Encrypt) : nullptr;
        modules.PassPhrase = c.PassPhrase;
        const Bytes plain = Sample(4096);
        TKsBlockBuffer block;
        std::copy(plain.begin(), plain.end(), block.Reserve(plain.size()));
        size_t size = plain.size();
        std::string hash;
        TStepRecorder recorder;
        recorder.StopAfter = c.StopAfter;
        // Checked without ending the test, so a wrong answer still gets its list of steps compared
        // below.
        EXPECT_EQ(KsStoreBlock(work, modules, block, size, c.Hash ? &hash : nullptr, &recorder), c.Stored);

        // The sizes: what compression made goes into encryption; what is stored is told ready.
        TKsBlockBuffer compressed;
        // The size between compression and encryption is not handed out by KsStoreBlock, so the
        // same plain bytes are compressed once more on their own to learn it.
        std::copy(plain.begin(), plain.end(), compressed.Reserve(plain.size()));
        size_t compressedSize = plain.size();
        if (modules.Compress != nullptr) {
            ASSERT_TRUE(modules.Compress->Compress(work, compressed, compressedSize));
        }
        std::vector<std::string> expected;
        // Taken by value, because the placeholders are replaced in the copy and the table is
        // const.
        for (std::string step : c.Steps) {
            if (const size_t at = step.find("<c>"); at != std::string::npos) {
                step.replace(at, 3, std::to_string(compressedSize));
            }
            // Here size is what KsStoreBlock left in it. With encryption on it may differ from
            // compressedSize, hence two placeholders.
            if (const size_t at = step.find("<n>"); at != std::string::npos) {
                step.replace(at, 3, std::to_string(size));
            }
            expected.push_back(step);
        }
        EXPECT_EQ(recorder.Steps, expected);
        // A block that ended early never reached the hash, so there is nothing to compare.
        if (c.Stored && c.Hash) {
            EXPECT_EQ(hash, Md5OfBuffer(block.Data(), size));
        }
    }
}
