#include "ksBlockBufferPool.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<TKsBlockBuffer> BufferOf(size_t Size)
{
    auto buffer = std::make_unique<TKsBlockBuffer>();
    buffer->Reserve(Size);
    return buffer;
}

} // namespace

TEST(BlockBufferPoolTest, KeepsWhatFitsTheBoundAndHandsOutTheLargestFirst)
{
    TKsBlockBufferPool pool(1000);
    // Nothing kept: a new empty buffer.
    EXPECT_EQ(pool.Take()->Capacity(), 0u);

    pool.Give(BufferOf(300));
    pool.Give(BufferOf(500));
    pool.Give(BufferOf(400)); // beyond the bound: freed
    pool.Give(BufferOf(200));
    pool.Give(std::make_unique<TKsBlockBuffer>()); // empty: not worth keeping
    pool.Give(nullptr);
    EXPECT_EQ(pool.KeptBytes(), 1000u);
    EXPECT_EQ(pool.KeptCount(), 3u);

    const uint8_t* largest = nullptr;
    {
        auto taken = pool.Take();
        EXPECT_EQ(taken->Capacity(), 500u);
        largest = taken->Data();
        pool.Give(std::move(taken));
    }
    {
        // A borrowed buffer is the kept one, memory and all, and goes back at the end.
        TKsPooledBlockBuffer borrowed(pool);
        EXPECT_EQ(borrowed->Data(), largest);
        EXPECT_EQ(borrowed->Reserve(500), largest);
        EXPECT_EQ(pool.KeptBytes(), 500u);
    }
    EXPECT_EQ(pool.KeptBytes(), 1000u);

    // A lower bound frees the largest first; 0 keeps nothing.
    pool.SetMaxBytes(600);
    EXPECT_EQ(pool.KeptBytes(), 500u);
    EXPECT_EQ(pool.Take()->Capacity(), 300u);
    pool.SetMaxBytes(0);
    EXPECT_EQ(pool.KeptCount(), 0u);
    pool.Give(BufferOf(1));
    EXPECT_EQ(pool.KeptBytes(), 0u);
}
