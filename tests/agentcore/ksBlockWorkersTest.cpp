// The blocks of a file stored ahead on the block threads: they come back in their order with
// the bytes, hash and steps one thread alone gives, with threads shared by several senders, and
// a sender that ends early or meets a failed block leaves nothing behind.
#include "ksBlockWorkers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksTempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks of BlockSize, text-like and random by turns after Slow text blocks at the start (which
// the modules take far longer over than the random ones, so that blocks finish out of order),
// the last one Tail bytes.
Bytes FileBytes(size_t BlockSize, int Blocks, size_t Tail, int Slow, uint32_t Seed)
{
    std::mt19937 random(Seed);
    Bytes bytes;
    const std::string line = "a line of the file whose blocks are stored ahead\n";
    for (int i = 0; i < Blocks; ++i) {
        const size_t size = i + 1 == Blocks ? Tail : BlockSize;
        const bool text = i < Slow || i % 2 == 0;
        for (size_t at = 0; at < size; ++at) {
            const uint32_t draw = random();
            if (!text) {
                bytes.push_back(static_cast<uint8_t>(draw));
            } else {
                bytes.push_back(static_cast<uint8_t>(draw % 16 == 0 ? 'a' + draw % 26 : line[at % line.size()]));
            }
        }
    }
    return bytes;
}

// A file of Bytes below Folder, open for reading while it lives.
class TOpenFile {
public:
    TOpenFile(const TKsTempFolder& Folder, const std::string& Name, const Bytes& Content)
    {
        const std::string path = Folder.File(Name);
        WriteTextFile(path, std::string(Content.begin(), Content.end()));
        FHandle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(FHandle, 0) << path;
    }
    ~TOpenFile() { ::close(FHandle); }
    TOpenFile(const TOpenFile&) = delete;
    TOpenFile& operator=(const TOpenFile&) = delete;
    int Handle() const { return FHandle; }

private:
    int FHandle = -1;
};

// Writes down the steps it is told of; ends the block after the module named StopAfter.
class TStepText final : public TKsStoreBlockWatcher {
public:
    void TransformStart(uint8_t Kind, const std::string& Name, size_t Size) override
    {
        Text += "start " + std::to_string(Kind) + " " + Name + " " + std::to_string(Size) + "; ";
    }
    bool TransformDone(uint8_t Kind, const std::string& Name, size_t Size, bool Ok) override
    {
        Text += "done " + std::to_string(Kind) + " " + Name + " " + std::to_string(Size) + (Ok ? " ok; " : " failed; ");
        return Name != StopAfter;
    }
    void Ready(size_t Size) override { Text += "ready " + std::to_string(Size) + "; "; }
    void HashStart(size_t Size) override { Text += "hash " + std::to_string(Size) + "; "; }
    void HashDone(size_t) override { Text += "hashed; "; }

    std::string StopAfter;
    std::string Text;
};

// What one thread alone makes of the block of Plain at Offset: stored bytes, hash, steps.
struct TAlone {
    Bytes Stored;
    std::string Digest;
    std::string Steps;
    bool Ok = false;
};

TAlone StoreAlone(const Bytes& Plain, size_t Offset, size_t Size, const TKsBlockModules& Modules)
{
    TKsModuleWorkspace work;
    TKsBlockBuffer block;
    std::copy(Plain.begin() + static_cast<ptrdiff_t>(Offset), Plain.begin() + static_cast<ptrdiff_t>(Offset + Size),
              block.Reserve(Size));
    TStepText steps;
    TAlone alone;
    size_t stored = Size;
    alone.Ok = KsStoreBlock(work, Modules, block, stored, &alone.Digest, &steps);
    alone.Stored.assign(block.Data(), block.Data() + stored);
    alone.Steps = steps.Text;
    return alone;
}

// Takes every block of File (Content's bytes) through Ahead and checks each against what one
// thread alone makes of it.
void TakeEveryBlock(TKsBlocksAhead& Ahead, int Handle, const Bytes& Content, int32_t BlockSize,
                    const TKsBlockModules& Modules, const std::string& Label)
{
    const auto count = static_cast<int32_t>((Content.size() + BlockSize - 1) / BlockSize);
    Ahead.Begin(Handle, 0, static_cast<int64_t>(Content.size()), BlockSize, count, Modules, true);
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(Label + " block " + std::to_string(i));
        const TKsBlockJob& block = Ahead.Next();
        const size_t offset = static_cast<size_t>(i) * static_cast<size_t>(BlockSize);
        const size_t plain = std::min(Content.size() - offset, static_cast<size_t>(BlockSize));
        ASSERT_EQ(block.Plain, plain);
        ASSERT_TRUE(block.Failure.empty()) << block.Failure;
        ASSERT_TRUE(block.Read);
        const TAlone alone = StoreAlone(Content, offset, plain, Modules);
        EXPECT_EQ(block.Stored, alone.Ok);
        EXPECT_TRUE(Bytes(block.Block.Data(), block.Block.Data() + block.Size) == alone.Stored);
        EXPECT_EQ(block.Digest, alone.Digest);
        TStepText told;
        EXPECT_TRUE(block.Steps.TellTo(told));
        EXPECT_EQ(told.Text, alone.Steps);
    }
    Ahead.End();
}

const std::string kPhrase = "a pass phrase of the block threads";

} // namespace

TEST(BlockWorkersTest, BlocksComeBackInTheirOrderAsOneThreadAloneStoresThem)
{
    constexpr int32_t kBlock = 300 * 1024; // sampled for the stored form: the random ones go fast
    const Bytes content = FileBytes(kBlock, 12, 1000, 3, 5);
    TKsTempFolder folder;
    const TOpenFile file(folder, "file", content);
    struct Modules {
        const char* Compress;
        const char* Encrypt;
    };
    for (const Modules& m : {Modules{"maxdeflate", nullptr}, Modules{"fastdeflate", "blowfish"}, Modules{}}) {
        const TKsBlockModules modules{m.Compress ? FindCompressAlgo(m.Compress) : nullptr,
                                      m.Encrypt ? FindEncryptAlgo(m.Encrypt) : nullptr, &kPhrase};
        for (const int threads : {0, 1, 3}) {
            const std::string label = std::string(m.Compress ? m.Compress : "-") + "+" +
                                      (m.Encrypt ? m.Encrypt : "-") + " on " + std::to_string(threads) + " threads";
            TKsBlockWorkers workers(threads);
            TKsModuleWorkspace work;
            TKsBlockJob own;
            TKsBlocksAhead ahead(threads > 0 ? &workers : nullptr, work, own);
            TakeEveryBlock(ahead, file.Handle(), content, kBlock, modules, label);
            // A second file on the same sender reuses its jobs.
            TakeEveryBlock(ahead, file.Handle(), Bytes(content.begin(), content.begin() + kBlock + 17), kBlock,
                           modules, label + ", second file");
        }
    }

    // A watcher that ends the block after compression hears no step after it.
    TKsBlockWorkers workers(2);
    TKsModuleWorkspace work;
    TKsBlockJob own;
    TKsBlocksAhead ahead(&workers, work, own);
    const TKsBlockModules modules{FindCompressAlgo("deflate"), FindEncryptAlgo("rijndael"), &kPhrase};
    ahead.Begin(file.Handle(), 0, static_cast<int64_t>(content.size()), kBlock, 3, modules, true);
    const TKsBlockJob& block = ahead.Next();
    TStepText told;
    told.StopAfter = "deflate";
    EXPECT_FALSE(block.Steps.TellTo(told));
    const TAlone deflated = StoreAlone(content, 0, kBlock, {FindCompressAlgo("deflate"), nullptr, nullptr});
    EXPECT_EQ(told.Text, "start 0 deflate " + std::to_string(kBlock) + "; done 0 deflate " +
                             std::to_string(deflated.Stored.size()) + " ok; ");
}

TEST(BlockWorkersTest, SendersSharingTheThreadsEachGetTheirOwnBlocksAndGiveEveryJobBack)
{
    constexpr int32_t kBlock = 64 * 1024;
    constexpr int kSenders = 3;
    constexpr int kThreads = 2;
    TKsTempFolder folder;
    std::vector<Bytes> contents;
    std::vector<std::unique_ptr<TOpenFile>> files;
    for (int i = 0; i < kSenders; ++i) {
        contents.push_back(FileBytes(kBlock, 10 + 3 * i, 100 + static_cast<size_t>(i), i, static_cast<uint32_t>(i)));
        files.push_back(std::make_unique<TOpenFile>(folder, "file" + std::to_string(i), contents.back()));
    }
    const TKsBlockModules modules{FindCompressAlgo("fastdeflate"), FindEncryptAlgo("rijndael"), &kPhrase};
    TKsBlockWorkers workers(kThreads);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            TKsModuleWorkspace work;
            TKsBlockJob own;
            TKsBlocksAhead ahead(&workers, work, own);
            for (int round = 0; round < 3; ++round) {
                TakeEveryBlock(ahead, files[static_cast<size_t>(i)]->Handle(), contents[static_cast<size_t>(i)], kBlock,
                               modules, "sender " + std::to_string(i) + " round " + std::to_string(round));
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    std::vector<TKsBlockJob*> lent;
    for (int i = 0; i < kThreads; ++i) {
        lent.push_back(workers.Borrow());
        EXPECT_NE(lent.back(), nullptr) << "every job came back";
    }
    EXPECT_EQ(workers.Borrow(), nullptr);
    for (TKsBlockJob* job : lent) {
        workers.GiveBack(job);
    }
}

// A sender that stops after two blocks of many (a cancel, a failed block) takes back every
// block still out; a file shorter than announced fails only the blocks past its end, and a
// module that fails fails its block without an exception.
TEST(BlockWorkersTest, EndingEarlyLeavesNothingOutAndAFailedBlockFailsAlone)
{
    constexpr int32_t kBlock = 256 * 1024;
    constexpr int kThreads = 3;
    const Bytes content = FileBytes(kBlock, 24, 5000, 24, 9); // all text: slow under maxdeflate
    TKsTempFolder folder;
    const TOpenFile file(folder, "file", content);
    TKsBlockWorkers workers(kThreads);
    TKsModuleWorkspace work;
    TKsBlockJob own;
    {
        TKsBlocksAhead ahead(&workers, work, own);
        const TKsBlockModules slow{FindCompressAlgo("maxdeflate"), nullptr, nullptr};
        ahead.Begin(file.Handle(), 0, static_cast<int64_t>(content.size()), kBlock, 24, slow, true);
        EXPECT_TRUE(ahead.Next().Stored);
        EXPECT_TRUE(ahead.Next().Stored);
        ahead.End();
        std::vector<TKsBlockJob*> lent;
        for (int i = 0; i < kThreads; ++i) {
            lent.push_back(workers.Borrow());
            ASSERT_NE(lent.back(), nullptr) << "no block left out";
        }
        for (TKsBlockJob* job : lent) {
            workers.GiveBack(job);
        }

        // Announced one block longer than it is, from an offset: the blocks within it are read.
        const TKsBlockModules fast{FindCompressAlgo("fastdeflate"), nullptr, nullptr};
        const int64_t start = 4096;
        const auto size = static_cast<int64_t>(content.size()) + kBlock;
        const auto count = static_cast<int32_t>((size - start + kBlock - 1) / kBlock);
        ahead.Begin(file.Handle(), start, size, kBlock, count, fast, false);
        for (int32_t i = 0; i < count; ++i) {
            const TKsBlockJob& block = ahead.Next();
            const int64_t end = start + static_cast<int64_t>(i + 1) * kBlock;
            EXPECT_EQ(block.Read, end <= static_cast<int64_t>(content.size())) << i;
            EXPECT_EQ(block.ReadError, 0) << i << ": the file ended, no read failed";
            EXPECT_EQ(block.Stored, block.Read) << i;
            EXPECT_TRUE(block.Digest.empty()) << "no hash asked for";
        }
        // The destructor ends what is left after a sender raised in the middle of a file.
        const TKsBlockModules noPhrase{nullptr, FindEncryptAlgo("blowfish"), nullptr};
        ahead.Begin(file.Handle(), 0, static_cast<int64_t>(content.size()), kBlock, 24, noPhrase, true);
        const TKsBlockJob& failed = ahead.Next();
        EXPECT_TRUE(failed.Read);
        EXPECT_FALSE(failed.Stored);
        EXPECT_TRUE(failed.Failure.empty());
        TStepText told;
        EXPECT_TRUE(failed.Steps.TellTo(told));
        EXPECT_EQ(told.Text, "start 1 blowfish " + std::to_string(kBlock) + "; done 1 blowfish " +
                                 std::to_string(kBlock) + " failed; ");
    }
    std::vector<TKsBlockJob*> lent;
    for (int i = 0; i < kThreads; ++i) {
        lent.push_back(workers.Borrow());
        EXPECT_NE(lent.back(), nullptr) << "no block left out";
    }
    for (TKsBlockJob* job : lent) {
        workers.GiveBack(job);
    }
}

TEST(BlockWorkersTest, AReadTheSystemRefusesKeepsItsReason)
{
    // A folder's handle reads nothing but the system's refusal, EISDIR.
    TKsTempFolder folder;
    const int handle = ::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(handle, 0);
    TKsModuleWorkspace work;
    TKsBlockJob job;
    job.Handle = handle;
    job.Plain = 4096;
    KsRunBlockJob(job, work);
    ::close(handle);
    EXPECT_FALSE(job.Read);
    EXPECT_FALSE(job.Stored);
    EXPECT_EQ(job.ReadError, EISDIR);
    EXPECT_TRUE(job.Failure.empty());
}
