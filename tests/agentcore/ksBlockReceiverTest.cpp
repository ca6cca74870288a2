// The receiver of a download's blocks over a real loopback connection, the test playing the
// server: block headers, go-aheads and block bytes as the server sends them.

#include "ksBlockReceiver.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksBlockStack.h"
#include "ksConnection.h"
#include "ksMd5.h"
#include "ksPolling.h"
#include "ksSocketPair.h"

namespace {

// A block as the server stores it: its bytes, and whether its header carries their hash.
struct TServed {
    std::string Bytes;
    bool Hashed = true;
};

std::string Pattern(size_t Size, int Seed)
{
    std::string bytes(Size, '\0');
    for (size_t i = 0; i < Size; ++i) {
        bytes[i] = static_cast<char>(i * 31 + static_cast<size_t>(Seed) * 7);
    }
    return bytes;
}

// Serves Blocks on Server as a GetFile answer does, the last one marked last; each block's
// bytes follow its go-ahead. Sent counts the blocks whose bytes went. False on the first step
// that failed.
bool ServeBlocks(TKsConnection& Server, const std::vector<TServed>& Blocks, std::atomic<size_t>& Sent)
{
    try {
        for (size_t i = 0; i < Blocks.size(); ++i) {
            const std::string& bytes = Blocks[i].Bytes;
            const std::string hash = Blocks[i].Hashed ? Md5OfBuffer(bytes.data(), bytes.size()) : "";
            if (!TKsBlockStack::WriteBlockHeader(Server, static_cast<int32_t>(bytes.size()), i + 1 == Blocks.size(),
                                                 hash, static_cast<int32_t>(bytes.size()))) {
                return false;
            }
            TKsBlockStack::ReadGoAhead(Server);
            if (!TKsBlockStack::SendBlockData(Server, bytes.data(), bytes.size())) {
                return false;
            }
            ++Sent;
        }
        return true;
    } catch (...) {
        return false;
    }
}

int64_t TotalSize(const std::vector<TServed>& Blocks)
{
    int64_t total = 0;
    for (const TServed& block : Blocks) {
        total += static_cast<int64_t>(block.Bytes.size());
    }
    return total;
}

// The bounds of an answer that holds exactly Blocks.
TKsAnswerBounds BoundsOf(const std::vector<TServed>& Blocks)
{
    TKsAnswerBounds bounds;
    bounds.VersionSize = TotalSize(Blocks);
    bounds.BlocksCount = static_cast<int32_t>(Blocks.size());
    return bounds;
}

} // namespace

TEST(BlockReceiver, BlocksComeInTheirOrderWithTheDigestOfTheirBytesAskedForOrReadAhead)
{
    const std::vector<TServed> blocks = {
        {Pattern(300000, 1)}, {Pattern(1, 2)}, {Pattern(70000, 3), false}, {Pattern(1 << 20, 4)}};
    for (const bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead ? "read ahead" : "asked for");
        TKsSocketPair pair = MakeSocketPair();
        std::atomic<size_t> sent{0};
        std::thread server([&] { EXPECT_TRUE(ServeBlocks(*pair.Server, blocks, sent)); });
        TKsBlockReceiver receiver;
        receiver.Begin(*pair.Client, TKsBlockModules{}, BoundsOf(blocks), true, readAhead);
        TKsReceivedBlock block;
        TKsBlockBuffer bytes;
        int64_t taken = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (readAhead && i > 0) {
                // The next block comes while the caller still holds this one.
                EXPECT_TRUE(WaitUntil([&] { return sent.load() == i + 1; }, std::chrono::seconds(60))) << i;
            }
            ASSERT_TRUE(receiver.Next(block, bytes)) << i;
            const std::string& served = blocks[i].Bytes;
            ASSERT_EQ(block.StoredSize, static_cast<int32_t>(served.size())) << i;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), served.size()), served) << i;
            EXPECT_EQ(block.Last, i + 1 == blocks.size()) << i;
            // Every block is hashed, a block served without a hash too, so that the caller
            // can refuse it as one whose hash does not match.
            EXPECT_EQ(block.Digest, Md5OfBuffer(served.data(), served.size())) << i;
            EXPECT_EQ(block.Hash, blocks[i].Hashed ? block.Digest : "") << i;
            taken += block.StoredSize;
            receiver.SetDecoded(taken);
        }
        EXPECT_FALSE(receiver.Next(block, bytes)) << "nothing after the last block";
        receiver.End();
        server.join();
        // The answer was read to its end and no further: the connection serves the next one.
        pair.Server->Write("after\n");
        EXPECT_EQ(pair.Client->ReadLn(), "after");
    }
}

TEST(BlockReceiver, ABlockLargerThanTheRestOfTheVersionIsRefusedBeforeItsGoAhead)
{
    for (const bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead ? "read ahead" : "asked for");
        TKsSocketPair pair = MakeSocketPair();
        // A version of 1000 bytes whose second block claims more than the whole version.
        const std::vector<TServed> blocks = {{Pattern(600, 1)}, {Pattern(1001, 2)}};
        std::atomic<size_t> sent{0};
        std::thread server([&] { EXPECT_FALSE(ServeBlocks(*pair.Server, blocks, sent)); });
        TKsBlockReceiver receiver;
        receiver.Begin(*pair.Client, TKsBlockModules{}, {1000, 2}, true, readAhead);
        TKsReceivedBlock block;
        TKsBlockBuffer bytes;
        ASSERT_TRUE(receiver.Next(block, bytes));
        receiver.SetDecoded(600);
        EXPECT_FALSE(receiver.Next(block, bytes));
        // Past the version, not past the largest block: a failure another attempt may mend.
        EXPECT_EQ(receiver.Refusal(), "");
        receiver.End();
        // The caller gives the connection up after a refused block: no go-ahead reached the
        // server before the close.
        pair.Client->Close();
        server.join();
        EXPECT_EQ(sent.load(), 1u);
    }
}

TEST(BlockReceiver, HeadersPastTheAnswersBoundsAreRefusedBeforeTheirGoAheadAndSayWhy)
{
    struct TCase {
        const char* Name;
        TKsAnswerBounds Bounds;
        std::vector<TServed> Blocks;
        size_t Taken;        // the blocks Next gives before it gives false
        const char* Because; // a part of the refusal; null when nothing is refused
    };
    const TCase cases[] = {
        {"a block larger than the largest block", {int64_t{1} << 40, 1, 1000}, {{Pattern(1001, 1)}}, 0, "1001"},
        {"more blocks than the answer announced",
         {3000, 2},
         {{Pattern(1000, 1)}, {Pattern(1000, 2)}, {Pattern(1000, 3)}},
         1,
         "announced 2 blocks"},
        {"an empty block that is not the last", {1000, 5}, {{""}, {Pattern(1000, 1)}}, 0, "holds no byte"},
        {"an empty version announced as no block", {0, 0}, {{""}}, 1, nullptr},
    };
    for (const TCase& c : cases) {
        for (const bool readAhead : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (readAhead ? ", read ahead" : ", asked for"));
            TKsSocketPair pair = MakeSocketPair();
            std::atomic<size_t> sent{0};
            std::thread server([&] { ServeBlocks(*pair.Server, c.Blocks, sent); });
            TKsBlockReceiver receiver;
            receiver.Begin(*pair.Client, TKsBlockModules{}, c.Bounds, true, readAhead);
            TKsReceivedBlock block;
            TKsBlockBuffer bytes;
            size_t taken = 0;
            int64_t decoded = 0;
            while (receiver.Next(block, bytes)) {
                ++taken;
                decoded += block.StoredSize;
                receiver.SetDecoded(decoded);
            }
            EXPECT_EQ(taken, c.Taken);
            if (c.Because != nullptr) {
                EXPECT_NE(receiver.Refusal().find(c.Because), std::string::npos) << receiver.Refusal();
            } else {
                EXPECT_EQ(receiver.Refusal(), "");
            }
            receiver.End();
            pair.Client->Close();
            server.join();
            // No bytes of a refused block were asked for.
            EXPECT_EQ(sent.load(), c.Taken);
        }
    }
}

TEST(BlockReceiver, EndStopsAReadAheadThatWaitsOnASilentServer)
{
    TKsSocketPair pair = MakeSocketPair();
    // Block headers are read with the connection's own time-out: none here, so only End can
    // stop the wait.
    pair.Client->SetReadTimeout(kKsInfiniteTimeout);
    const std::string first = Pattern(200000, 1);
    std::atomic<size_t> sent{0};
    std::thread server([&] {
        // The first block of several, then silence with the connection left open.
        ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*pair.Server, static_cast<int32_t>(first.size()), false,
                                                    Md5OfBuffer(first.data(), first.size()),
                                                    static_cast<int32_t>(first.size())));
        TKsBlockStack::ReadGoAhead(*pair.Server);
        ASSERT_TRUE(TKsBlockStack::SendBlockData(*pair.Server, first.data(), first.size()));
        ++sent;
    });
    TKsBlockReceiver receiver;
    receiver.Begin(*pair.Client, TKsBlockModules{}, {1 << 20, 2}, true, true);
    TKsReceivedBlock block;
    TKsBlockBuffer bytes;
    ASSERT_TRUE(receiver.Next(block, bytes));
    EXPECT_FALSE(block.Last);
    server.join();

    // A caller that gives the answer up (a damaged block, a cancel) ends the receiver while
    // it waits for the next header.
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        receiver.End();
        ended = true;
    });
    const bool stopped = WaitUntil([&] { return ended.load(); }, std::chrono::seconds(60));
    if (!stopped) {
        pair.Client->Shutdown(); // lets the test end
    }
    ender.join();
    EXPECT_TRUE(stopped) << "End waited on a server that sends nothing";
    // The connection was shut down: the server sees it closed, not a silence.
    EXPECT_THROW(pair.Server->ReadLn(), EKsConnectionClosed);
    // Another answer can begin on another connection with the same receiver.
    TKsSocketPair next = MakeSocketPair();
    const std::vector<TServed> blocks = {{Pattern(5000, 3)}, {Pattern(7000, 4)}};
    std::thread nextServer([&] { EXPECT_TRUE(ServeBlocks(*next.Server, blocks, sent)); });
    receiver.Begin(*next.Client, TKsBlockModules{}, BoundsOf(blocks), true, true);
    ASSERT_TRUE(receiver.Next(block, bytes));
    ASSERT_TRUE(receiver.Next(block, bytes));
    EXPECT_TRUE(block.Last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), 7000), blocks[1].Bytes);
    receiver.End();
    nextServer.join();
}
