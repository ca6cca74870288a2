/*
 * Checks how TKsBlockCipherIntercept frames a byte stream into 16-byte blocks: up to 15 bytes of
 * data, zero padding, and the count of data bytes in the last position. A subclass with empty
 * cipher steps keeps the wire readable, so the layout can be compared directly. One test covers
 * cutting and rejoining, the other covers blocks that arrive in pieces and counts out of range.
 */
#include "ksBlockCipherIntercept.h"

#include <gtest/gtest.h>

namespace {

// The framing alone, blocks left as they are.
class TPlainFraming : public TKsBlockCipherIntercept {
protected:
    void EncryptBlock(uint8_t*) override {}
    void DecryptBlock(uint8_t*) override {}
};

} // namespace

TEST(BlockCipherInterceptTest, WritesAreCutIntoCountedBlocks)
{
    struct Case {
        size_t Size;
        std::vector<int> Counts;
    };
    // No data gives no block. Sixteen bytes are one too many for a block, so they become counts 15
    // and 1 and take 32 bytes on the wire.
    const Case cases[] = {{0, {}}, {1, {1}}, {15, {15}}, {16, {15, 1}}, {30, {15, 15}}, {31, {15, 15, 1}}};
    for (const Case& c : cases) {
        TPlainFraming framing;
        std::string data;
        for (size_t i = 0; i < c.Size; ++i) {
            data += static_cast<char>('a' + i % 26);
        }
        std::string wire;
        framing.Send(reinterpret_cast<const uint8_t*>(data.data()), data.size(), wire);
        ASSERT_EQ(wire.size(), c.Counts.size() * 16) << c.Size;
        for (size_t b = 0; b < c.Counts.size(); ++b) {
            const int count = c.Counts[b];
            EXPECT_EQ(static_cast<uint8_t>(wire[b * 16 + 15]), count) << c.Size;
            EXPECT_EQ(wire.substr(b * 16, static_cast<size_t>(count)), data.substr(b * 15, static_cast<size_t>(count)));
            EXPECT_EQ(wire.substr(b * 16 + static_cast<size_t>(count), 15 - static_cast<size_t>(count)),
                      std::string(15 - static_cast<size_t>(count), '\0'));
        }
        std::string clear;
        framing.Receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), clear);
        EXPECT_EQ(clear, data);
    }
}

TEST(BlockCipherInterceptTest, PartialBlocksWaitAndBadCountsAreRefused)
{
    TPlainFraming sender;
    std::string wire;
    const std::string data = "0123456789abcdefghij"; // 20 bytes: blocks of 15 and 5
    sender.Send(reinterpret_cast<const uint8_t*>(data.data()), data.size(), wire);

    TPlainFraming receiver;
    std::string clear;
    // Of the 32 wire bytes, 20 arrive first: one whole block is delivered and 4 bytes wait. The
    // second call appends to the same output, which then holds all 20 data bytes.
    receiver.Receive(reinterpret_cast<const uint8_t*>(wire.data()), 20, clear);
    EXPECT_EQ(clear, data.substr(0, 15));
    EXPECT_EQ(receiver.PendingBytes(), 4u);
    receiver.Receive(reinterpret_cast<const uint8_t*>(wire.data()) + 20, wire.size() - 20, clear);
    EXPECT_EQ(clear, data);
    EXPECT_EQ(receiver.PendingBytes(), 0u);

    // Only 1 to 15 can be a count. The value 255 also checks that the byte is reported as
    // unsigned.
    for (const int count : {0, 16, 255}) {
        std::string block(16, 'x');
        block[15] = static_cast<char>(count);
        TPlainFraming framing;
        std::string out;
        try {
            framing.Receive(reinterpret_cast<const uint8_t*>(block.data()), block.size(), out);
            ADD_FAILURE() << "no exception for count " << count;
        } catch (const EKsNetworkError& e) {
            EXPECT_EQ(std::string(e.what()), "Incorrect length in received block (" + std::to_string(count) + ")");
        }
    }
}
