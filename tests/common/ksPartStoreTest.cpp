#include "ksPartStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<TKsMessagePart> Copy(const TKsPartStore& Store)
{
    return std::vector<TKsMessagePart>(Store.begin(), Store.end());
}

void ExpectParts(const TKsPartStore& Store, const std::vector<std::pair<std::string, std::string>>& Expected)
{
    ASSERT_EQ(Store.size(), Expected.size());
    for (size_t i = 0; i < Expected.size(); ++i) {
        EXPECT_EQ(Store[i].Name, Expected[i].first) << i;
        EXPECT_EQ(Store[i].Value, Expected[i].second) << i;
    }
}

} // namespace

// Texts of every length class the store encodes (one and two length bytes, none at all), with
// bytes a line never holds but a built message may: each comes back as it went in.
TEST(PartStoreTest, TextsOfAnyLengthAndByteComeBackWhole)
{
    const std::string long127(127, 'x');
    const std::string long128(128, 'y');
    const std::string huge(70000, 'z');
    const std::string withNul("a\0b", 3);
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"", ""}, {"A", long127}, {long128, "v"}, {"Big", huge}, {withNul, "\xFF\x80"}, {"A", "again"},
    };
    TKsPartStore store;
    for (const auto& part : parts) {
        store.push_back(part.first, part.second);
    }
    ExpectParts(store, parts);
    const TKsPartStore copy = store;
    store.clear();
    EXPECT_TRUE(store.empty());
    ExpectParts(copy, parts);
}

TEST(PartStoreTest, InsertSetAndWalkKeepTheOrderOfPlaces)
{
    TKsPartStore store;
    store.push_back("A", "1");
    store.push_back("C", "3");
    store.insert(store.begin() + 1, TKsMessagePart{"B", "2"});
    store.Set(0, "A", "one");
    ExpectParts(store, {{"A", "one"}, {"B", "2"}, {"C", "3"}});

    std::string backwards;
    for (auto it = store.rbegin(); it != store.rend(); ++it) {
        backwards += (*it).Name;
    }
    EXPECT_EQ(backwards, "CBA");
    EXPECT_EQ(store.back().Value, "3");
    const std::vector<TKsMessagePart> owned = Copy(store);
    ASSERT_EQ(owned.size(), 3u);
    EXPECT_EQ(owned[1].Name, "B");
}

// A reader keeps texts as they arrive and places them last first after the parts already
// there; one that failed drops what it kept, and the store is as it was.
TEST(PartStoreTest, TextsKeptByAReaderArePlacedLastFirstOrDropped)
{
    TKsPartStore store;
    store.push_back("Before", "0");

    const size_t failed = store.TextMark();
    store.StoreText("Lost", "x");
    store.DropText(failed);
    EXPECT_EQ(store.TextMark(), failed);

    const size_t mark = store.TextMark();
    store.StoreText("A", "1");
    store.StoreText("B", std::string(300, 'b'));
    store.StoreText("A", "3");
    store.PlaceLastFirst(mark);
    ExpectParts(store, {{"Before", "0"}, {"A", "3"}, {"B", std::string(300, 'b')}, {"A", "1"}});

    // A block without properties places nothing.
    const size_t empty = store.TextMark();
    store.PlaceLastFirst(empty);
    EXPECT_EQ(store.size(), 4u);
}
