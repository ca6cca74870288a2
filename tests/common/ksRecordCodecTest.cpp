/*
 * Checks the codec that turns records into named message properties and back, driven by a table of
 * fields per record type. Most tests encode a record or build a message by hand, send it as a
 * response over a socket pair, and decode what arrives, so the wire format is covered as well. Two
 * sample types serve as subjects: a packed one with fixed-size members and an ordinary one with a
 * string and computed defaults. Further tests cover indexed lists, their counts, splitting into
 * packets, property lookup in large messages, and the raw bytes of queries.
 */
#include "ksRecordCodec.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "ksCommandCodec.h"
#include "ksPlatforms.h"
#include "ksSocketPair.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

#pragma pack(push, 1)
// Packed, so members may lie misaligned. Name has room for seven characters and the closing null.
struct TSample {
    int64_t ID;
    char Name[8];
    uint32_t Flags;
    uint8_t Small;
    bool On;
    int32_t Port;
};
#pragma pack(pop)

// The same codec has to work on an ordinary struct with a std::string, not just on packed records.
struct TLoose {
    std::string Path;
    TDateTime When = 0;
    int64_t Size = 0;
    int64_t Copy = 0;
};

const TKsRecordFields<TSample>& SampleFields()
{
    // Built once, on the first call. The order here is the order on the wire, not that of the
    // struct: Name goes before ID. A field without Optional must be present when read, the others
    // fall back to the given default. On travels under the key "Enabled", and Port is written as a
    // 64-bit value but read as a 32-bit one.
    static const TKsRecordFields<TSample> fields = {
        KS_FIELD(TSample, Name, wtText),
        KS_FIELD(TSample, ID, wtInt64),
        KS_FIELD(TSample, Flags, wtCardinal).Optional(7),
        KS_FIELD(TSample, Small, wtInteger).Optional(0),
        KS_FIELD_KEY(TSample, On, "Enabled", wtBoolean).Optional(1),
        KS_FIELD(TSample, Port, wtInt64).ReadAs(wtInteger).Optional(-1),
    };
    return fields;
}

const TKsRecordFields<TLoose>& LooseFields()
{
    // Keep(5) shortens the path on reading, not on writing. WrittenWith leaves a field out unless
    // the feature mask passed to the encoder includes it. The default of Copy is computed from
    // Size, so Size must be decoded by then and stands earlier in the table.
    static const TKsRecordFields<TLoose> fields = {
        KS_FIELD(TLoose, Path, wtText).Keep(5),
        KS_FIELD(TLoose, Size, wtInt64).WrittenWith(pfSize),
        KS_FIELD(TLoose, When, wtDate).WrittenWith(pfModification).OptionalDate(0),
        KS_FIELD(TLoose, Copy, wtInt64).OptionalBy([](TLoose& r) { r.Copy = r.Size * 2; }),
    };
    return fields;
}

// Shows the parts in their order, one "name:value" line each, so that a whole message can be
// compared as one string.
std::string Wire(const TKsMessage& Message)
{
    std::string text;
    for (const TKsMessagePart& part : Message.Parts) {
        text += part.Name + ":" + part.Value + "\n";
    }
    return text;
}

// Sends Message as a Response over a real connection and reads it back.
TKsMessage Travel(TKsSocketPair& Pair, TKsMessage Message)
{
    // Written and read on the same thread, so the message must fit in the connection's buffers;
    // otherwise the write would wait for a reader that has not started.
    TKsStackBase::WriteResponse(*Pair.Server, Message);
    return ReadResponseMessage(*Pair.Client);
}

} // namespace

TEST(RecordCodecTest, KeysInTableOrderUnderEachIndex)
{
    const TSample sample{5, "abc", 4000000000u, 200, true, 1985};
    struct Case {
        int32_t Index;
        std::string Wire;
    };
    // Index -1 gives plain keys, any other index used here is appended in brackets to each key.
    // The flags value 4000000000 does not fit in a signed 32-bit integer, so it also shows that
    // the field is written unsigned.
    const Case cases[] = {
        {-1, "Name:abc\nID:5\nFlags:4000000000\nSmall:200\nEnabled:1\nPort:1985\n"},
        {3, "Name[3]:abc\nID[3]:5\nFlags[3]:4000000000\nSmall[3]:200\nEnabled[3]:1\nPort[3]:1985\n"},
    };
    for (const Case& c : cases) {
        TKsMessage message;
        EncodeRecord(SampleFields(), sample, message, c.Index);
        EXPECT_EQ(Wire(message), c.Wire) << c.Index;
    }
}

TEST(RecordCodecTest, RoundTripDefaultsAndErrors)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        std::string Lines; // name:value pairs separated by ';'
        bool Fails;
        TSample Expected;
    };
    // Ten characters are cut to seven to leave room for the null. Small keeps the low byte, 300 -
    // 256 = 44. Names match without regard to case, and of id:2 and ID:3 the later one wins. A
    // missing ID, flags that are not a number, and a port of 4294967296, one past 32 bits, make
    // the decoding throw.
    const Case cases[] = {
        {"Name:abcdefghij;ID:9;Flags:4294967295;Small:300;Enabled:0;Port:22",
         false,
         {9, "abcdefg", 4294967295u, 44, false, 22}},
        {"Name:x;ID:1", false, {1, "x", 7, 0, true, -1}},
        {"name:x;id:2;ID:3", false, {3, "x", 7, 0, true, -1}},
        {"Name:x", true, {}},
        {"Name:x;ID:1;Flags:abc", true, {}},
        {"Name:x;ID:1;Port:4294967296", true, {}},
    };
    for (const Case& c : cases) {
        TKsMessage message;
        size_t start = 0;
        while (start < c.Lines.size()) {
            // For the last pair find returns npos, which min turns into the end of the text; start
            // then moves past the end and the loop stops.
            const size_t end = std::min(c.Lines.find(';', start), c.Lines.size());
            const std::string line = c.Lines.substr(start, end - start);
            const size_t colon = line.find(':');
            TKsStackBase::AppendProperty(message, line.substr(0, colon), line.substr(colon + 1));
            start = end + 1;
        }
        const TKsMessage read = Travel(pair, message);
        TSample sample{};
        if (c.Fails) {
            EXPECT_ANY_THROW(DecodeRecord(SampleFields(), read, -1, sample)) << c.Lines;
            continue;
        }
        DecodeRecord(SampleFields(), read, -1, sample);
        EXPECT_EQ(+sample.ID, +c.Expected.ID) << c.Lines;
        EXPECT_STREQ(sample.Name, c.Expected.Name) << c.Lines;
        EXPECT_EQ(+sample.Flags, +c.Expected.Flags) << c.Lines;
        EXPECT_EQ(sample.Small, c.Expected.Small) << c.Lines;
        EXPECT_EQ(sample.On, c.Expected.On) << c.Lines;
        EXPECT_EQ(+sample.Port, +c.Expected.Port) << c.Lines;
    }
    TKsMessage missing;
    // Only the name of element 2 is there, so decoding stops at its ID, and the error must quote
    // the key with its index.
    TKsStackBase::AddStringProperty(missing, "Name[2]", "x");
    TSample sample{};
    try {
        DecodeRecord(SampleFields(), Travel(pair, missing), 2, sample);
        FAIL() << "no exception";
    } catch (const EKsPropertyNotExists& e) {
        EXPECT_STREQ(e.what(), "The requested property (\"ID[2]\") does not exists.");
    }
}

TEST(RecordCodecTest, FeaturesTruncationAndComputedDefaults)
{
    TKsSocketPair pair = MakeSocketPair();
    const TLoose item{"abcdefgh", LocalSecondsToDateTime(1000000), 12, 99};
    struct Case {
        uint8_t Features;
        std::string Wire;
        TLoose Expected;
    };
    // The path goes out whole and comes back as "abcde". Platforms 1 and 0 do not share
    // pfModification, so When is not written and is read as its default 0; platforms 1 and 2 do
    // share it.
    const Case cases[] = {
        {kKsAllFeatures, "Path:abcdefgh\nSize:12\nWhen:1000000\nCopy:99\n", {"abcde", item.When, 12, 99}},
        {KsCommonFeatures(1, 0), "Path:abcdefgh\nSize:12\nCopy:99\n", {"abcde", 0, 12, 99}},
        {KsCommonFeatures(1, 2), "Path:abcdefgh\nSize:12\nWhen:1000000\nCopy:99\n", {"abcde", item.When, 12, 99}},
    };
    for (const Case& c : cases) {
        TKsMessage message;
        EncodeRecord(LooseFields(), item, message, -1, c.Features);
        EXPECT_EQ(Wire(message), c.Wire);
        TLoose read;
        DecodeRecord(LooseFields(), Travel(pair, message), -1, read);
        EXPECT_EQ(read.Path, c.Expected.Path);
        EXPECT_EQ(read.When, c.Expected.When);
        EXPECT_EQ(read.Size, c.Expected.Size);
        EXPECT_EQ(read.Copy, c.Expected.Copy);
    }
    // Copy is absent here, so it is computed as 21 * 2 = 42. When is absent too and falls back to
    // its default without an error.
    TKsMessage message;
    TKsStackBase::AddStringProperty(message, "Path", "p");
    TKsStackBase::AddInt64Property(message, "Size", 21);
    TLoose read;
    DecodeRecord(LooseFields(), Travel(pair, message), -1, read);
    EXPECT_EQ(read.Copy, 42);
}

TEST(RecordCodecTest, ListsRoundTripAndBadCounts)
{
    TKsSocketPair pair = MakeSocketPair();
    for (size_t count : {0u, 1u, 40u}) {
        std::vector<TSample> items(count);
        for (size_t i = 0; i < count; ++i) {
            // IDs in steps of ten and an alternating flag make swapped or shifted elements
            // visible.
            items[i] = TSample{static_cast<int64_t>(i) * 10, "n", static_cast<uint32_t>(i), 1, i % 2 == 0, 5};
        }
        WriteListResponse(*pair.Server, SampleFields(), items);
        std::vector<TSample> read;
        DecodeRecordList(SampleFields(), ReadResponseMessage(*pair.Client), read);
        // Has to stop the test on a wrong size, since the loop below indexes both lists by count.
        ASSERT_EQ(read.size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(+read[i].ID, +items[i].ID);
            EXPECT_EQ(read[i].On, items[i].On);
        }
    }
    // A negative count, one far beyond what the message holds, and one that is not a number are
    // all refused, and the list stays empty.
    for (const char* count : {"-1", "1000000", "x"}) {
        TKsMessage message;
        TKsStackBase::AddStringProperty(message, "Count", count);
        std::vector<TSample> read;
        EXPECT_THROW(DecodeRecordList(SampleFields(), Travel(pair, message), read), EKsPropertyBadType) << count;
        EXPECT_TRUE(read.empty());
    }
    // The count promises two elements, but element 1 has no ID, which is required. That is
    // reported as a missing property, not as a bad count.
    TKsMessage message;
    TKsStackBase::AddIntegerProperty(message, "Count", 2);
    TKsStackBase::AddStringProperty(message, "Name[0]", "a");
    TKsStackBase::AddInt64Property(message, "ID[0]", 1);
    TKsStackBase::AddStringProperty(message, "Name[1]", "b");
    std::vector<TSample> read;
    EXPECT_THROW(DecodeRecordList(SampleFields(), Travel(pair, message), read), EKsPropertyNotExists);
}

TEST(RecordCodecTest, LargeMessagesFindTheLastArrivalWithoutRegardToCase)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsMessage message;
    for (int i = 0; i < 100; ++i) {
        TKsStackBase::AddIntegerProperty(message, Format("Key%d", i), i);
    }
    // Arrives after Key5 and differs only in case, so a lookup of "key5" on the receiving side
    // must give 500 instead of 5.
    TKsStackBase::AddIntegerProperty(message, "KEY5", 500);
    const TKsMessage read = Travel(pair, message);
    const TKsPropertyLookup lookup(read);
    std::string value;
    ASSERT_TRUE(lookup.Find("key5", value));
    EXPECT_EQ(value, "500");
    ASSERT_TRUE(lookup.Find("Key99", value));
    EXPECT_EQ(value, "99");
    EXPECT_FALSE(lookup.Find("Key100", value));
}

// The guess at the neighbours of the part found last must give what a search from the start
// gives: the first part of a name, also when a later duplicate sits next to the last one found.
TEST(RecordCodecTest, LargeMessagesFindWhatASearchFromTheStartFinds)
{
    TKsMessage message;
    for (int i = 0; i < 40; ++i) {
        message.Parts.push_back({Format("Key%d", i), Format("%d", i)});
    }
    // Inserting from the back first keeps the second position simple: index 11 is right behind
    // Key10, and index 5 is then still between Key4 and Key5.
    message.Parts.insert(message.Parts.begin() + 11, {"KEY3", "dup3"});  // after Key10
    message.Parts.insert(message.Parts.begin() + 5, {"key12", "dup12"}); // before Key12
    const TKsPropertyLookup lookup(message);
    // The order of the names matters. Key3 is asked for right after Key10, whose next neighbour is
    // the duplicate KEY3, yet the answer must be "3". Key12 follows key11, whose neighbour is the
    // real Key12, yet the earlier "dup12" must be found.
    const char* names[] = {"Key10", "Key3",  "Key4",  "Key3", "key11", "Key12", "Key13", "Key39",
                           "Key0",  "Key40", "Key12", "Key5", "KEY4",  "Key1",  "Key2",  "Key2"};
    for (const char* name : names) {
        int32_t index = -1;
        // The search in the message itself is the yardstick. For a name that is not there, such as
        // Key40, the lookup must return false and leave the value empty.
        const bool expected = TKsStackBase::FindProperty(message, name, index);
        std::string value;
        ASSERT_EQ(lookup.Find(name, value), expected) << name;
        EXPECT_EQ(value, expected ? message.Parts[static_cast<size_t>(index)].Value : "") << name;
    }
}

TEST(RecordCodecTest, PacketCountIsTheLowHalfOfA64BitValue)
{
    struct Case {
        const char* Text;
        int32_t Count; // -1: the read fails
    };
    // 4294967298 is 2^32 + 2, so its low half is 2, and 2^32 gives 0. 8589934591 is 2^33 - 1,
    // whose low half has all bits set; as a signed number that is -1, and a negative count is
    // refused.
    const Case cases[] = {{"2", 2}, {"4294967298", 2}, {"4294967296", 0}, {"8589934591", -1}, {"-1", -1}};
    for (const Case& c : cases) {
        TKsMessage message;
        TKsStackBase::AddStringProperty(message, "PacketCount", c.Text);
        TKsStackBase::AddIntegerProperty(message, "A", 1);
        TKsStackBase::AddIntegerProperty(message, "B", 2);
        const TKsPropertyLookup lookup(message);
        if (c.Count < 0) {
            EXPECT_THROW(KsReadElementCount(lookup, "PacketCount", wtInt64), EKsPropertyBadType) << c.Text;
        } else {
            EXPECT_EQ(KsReadElementCount(lookup, "PacketCount", wtInt64), c.Count) << c.Text;
        }
    }
    TKsMessage message;
    TKsStackBase::AddStringProperty(message, "Count", "4294967298");
    // Without the 64-bit type the same number is not cut down but refused.
    EXPECT_THROW(KsReadElementCount(TKsPropertyLookup(message), "Count"), EKsPropertyBadType);
}

TEST(RecordCodecTest, PacketsCarryTheLastFlagOnTheLastFullPacket)
{
    struct Case {
        size_t Count;
        std::vector<size_t> Sizes;
    };
    // With at most three per packet, zero items still make one empty packet, because the reader
    // needs a last flag. Six items make two full packets with the flag on the second, and no empty
    // third one follows.
    const Case cases[] = {{0, {0}}, {1, {1}}, {3, {3}}, {6, {3, 3}}, {7, {3, 3, 1}}};
    for (const Case& c : cases) {
        std::vector<size_t> sizes;
        std::vector<bool> lasts;
        WriteInPackets(c.Count, 3, [&](size_t, size_t Count, bool Last) {
            sizes.push_back(Count);
            lasts.push_back(Last);
        });
        EXPECT_EQ(sizes, c.Sizes) << c.Count;
        ASSERT_FALSE(lasts.empty());
        EXPECT_TRUE(lasts.back());
        // Together with the check above this means that the flag is set once, on the final packet.
        EXPECT_EQ(std::count(lasts.begin(), lasts.end(), true), 1);
    }

    TKsSocketPair pair = MakeSocketPair();
    std::vector<TSample> items(7);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i] = TSample{static_cast<int64_t>(i), "p", 0, 0, false, 0};
    }
    // Writer and reader must use the same keys, as these name the count and the last flag in each
    // packet.
    const TKsPacketKeys keys{"PacketFileCount", "LastPacket", true};
    // Seven items go out as packets of 3, 3 and 1, all written before the first is read.
    WriteInPackets(items.size(), 3, [&](size_t First, size_t Count, bool Last) {
        WriteRecordPacket(*pair.Server, SampleFields(), keys, items, First, Count, Last);
    });
    std::vector<TSample> read;
    // Reads until the packet marked last and joins the elements in order, so the IDs must run from
    // 0 to 6.
    ReadRecordPackets(*pair.Client, SampleFields(), keys, read);
    ASSERT_EQ(read.size(), 7u);
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(+read[i].ID, static_cast<int64_t>(i));
    }
}

TEST(RecordCodecTest, QueriesWithAndWithoutSession)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsMessage message;
    TKsStackBase::AddInt64Property(message, "BackupID", 4);
    // With a session the number follows the query name as "@42"; without one, as below, the header
    // has no such part and the -1 does not appear.
    WriteQuery(*pair.Client, "GetBackupInfos", message, true, 42);
    TKsMessage plain;
    WriteQuery(*pair.Client, "Echo", plain, false, -1);
    const std::string expected = "<Query GetBackupInfos @42>\nBackupID:4\n\r\n\r\n<Query Echo>\n\r\n\r\n";
    std::string bytes(expected.size(), '\0');
    // Both queries are read as one run of raw bytes, so anything extra between them would shift
    // the rest and fail the comparison.
    pair.Server->ReadBytes(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, expected);
}
