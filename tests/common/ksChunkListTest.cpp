#include "ksChunkList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A record of the size class of a stored file's: a chunk holds a few thousand.
struct TWide {
    int64_t Value;
    char Padding[520];
};
using TWideList = TKsChunkList<TWide>;
constexpr size_t kPer = TWideList::kPerChunk;

// A record larger than a chunk: one a chunk, each chunk sized to it.
struct THuge {
    int64_t Value;
    char Padding[kKsChunkListChunkBytes];
};

// The runs ForEachChunk visits: their lengths, and their records joined in order.
template <typename T>
std::vector<size_t> Runs(const TKsChunkList<T>& List, std::vector<int64_t>& Values)
{
    std::vector<size_t> runs;
    Values.clear();
    List.ForEachChunk([&](const T* First, size_t Count) {
        runs.push_back(Count);
        for (size_t i = 0; i < Count; ++i) {
            Values.push_back(First[i].Value);
        }
    });
    return runs;
}

} // namespace

// Filled across chunk boundaries, every record stays where it was put and comes back in order,
// a chunk at a time.
TEST(ChunkListTest, RecordsStayInPlaceAndComeBackChunkByChunk)
{
    ASSERT_GT(kPer, 1000u);
    struct Case {
        size_t Count;
        std::vector<size_t> Runs;
    };
    const Case cases[] = {
        {0, {}}, {1, {1}}, {kPer - 1, {kPer - 1}}, {kPer, {kPer}}, {kPer + 1, {kPer, 1}}, {2 * kPer + 5, {kPer, kPer, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Count);
        TWideList list;
        std::vector<const TWide*> places;
        for (size_t i = 0; i < c.Count; ++i) {
            TWide& added = list.emplace_back();
            EXPECT_EQ(added.Value, 0);
            added.Value = static_cast<int64_t>(i) * 3;
            places.push_back(&added);
        }
        ASSERT_EQ(list.size(), c.Count);
        EXPECT_EQ(list.empty(), c.Count == 0);
        for (size_t i = 0; i < c.Count; ++i) {
            ASSERT_EQ(&list[i], places[i]) << i;
            ASSERT_EQ(list[i].Value, static_cast<int64_t>(i) * 3) << i;
        }
        std::vector<int64_t> values;
        EXPECT_EQ(Runs(list, values), c.Runs);
        ASSERT_EQ(values.size(), c.Count);
        for (size_t i = 0; i < c.Count; ++i) {
            ASSERT_EQ(values[i], static_cast<int64_t>(i) * 3) << i;
        }
    }
}

// A shortened list hides the records past its end, from ForEachChunk too; grown again, the
// new records are value-initialised, whatever was there before.
TEST(ChunkListTest, ResizeShortensAndRegrowsWithFreshRecords)
{
    TWideList list;
    for (size_t i = 0; i < kPer + 10; ++i) {
        list.emplace_back().Value = 7;
    }
    list.resize(kPer - 2);
    std::vector<int64_t> values;
    EXPECT_EQ(Runs(list, values), std::vector<size_t>{kPer - 2});
    list.resize(kPer + 3);
    ASSERT_EQ(list.size(), kPer + 3);
    EXPECT_EQ(list[kPer - 3].Value, 7);
    for (size_t i = kPer - 2; i < kPer + 3; ++i) {
        EXPECT_EQ(list[i].Value, 0) << i;
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(Runs(list, values).empty());
    list.emplace_back().Value = 9;
    EXPECT_EQ(Runs(list, values), std::vector<size_t>{1});
    EXPECT_EQ(values, std::vector<int64_t>{9});
}

TEST(ChunkListTest, ARecordLargerThanAChunkHasAChunkOfItsOwn)
{
    static_assert(TKsChunkList<THuge>::kPerChunk == 1);
    TKsChunkList<THuge> list;
    for (int64_t i = 0; i < 3; ++i) {
        THuge& added = list.emplace_back();
        added.Value = i + 1;
        added.Padding[sizeof added.Padding - 1] = 'z';
    }
    std::vector<int64_t> values;
    EXPECT_EQ(Runs(list, values), (std::vector<size_t>{1, 1, 1}));
    EXPECT_EQ(values, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(list[2].Padding[sizeof list[2].Padding - 1], 'z');
}

// The advice is a hint: any block, aligned or not, small or none, is taken without a failure.
TEST(ChunkListTest, HugePageAdviceTakesAnyBlock)
{
    std::vector<char> block(3 * kKsChunkListChunkBytes);
    KsAdviseHugePages(block.data() + 1, block.size() - 1);
    KsAdviseHugePages(block.data(), 100);
    KsAdviseHugePages(nullptr, 0);
    block.back() = 1;
    EXPECT_EQ(block.back(), 1);
}
