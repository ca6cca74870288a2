/*
 * Checks the container format that wraps a stored file: a header, then blocks that each carry a
 * size, a hash and their data. Tests write through OpenContainer, compare the raw bytes at fixed
 * offsets, then open the file again and read the blocks in order. Stream blocks (WriteBlock,
 * ReadBlock) and memory blocks (WriteBlockData, ReadBlockData) share one current position and one
 * format. Other tests cut or alter the file to show that a reader goes by the blocks really
 * present. The last ones cover the helpers that fill the header record, and the error text.
 */
#include "ksBlockFileStream.h"

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksTempFolder.h"
#include "ksText.h"

namespace {

// A field of a packed record as a value: a reference to it may be misaligned.
template <typename T>
T Unpacked(T Value)
{
    // Passing by value copies the field into an aligned temporary, which the test macros can then
    // bind a reference to.
    return Value;
}

TKsStoredFileInfo SampleInfo()
{
    // Eight different bytes make a wrong byte order visible: the lowest, 0x08, has to come first
    // in the file.
    TKsStoredFileInfo info = EmptyStoredFileInfo();
    info.RootId = 0x0102030405060708LL;
    info.RootClass = 3;
    CopyToCharArray(info.RootPath, "C:\\Data");
    CopyToCharArray(info.RelativePath, "docs\\a.txt");
    CopyToCharArray(info.FileHash, "0123456789abcdef0123456789abcdef");
    info.Attributes = 0x20;
    info.Size = 70000;
    info.Modification = 1700000000;
    info.Creation = 1600000000;
    info.LastAccess = 1700000100;
    info.Rights = 0644;
    info.UID = 1000;
    info.GID = 100;
    return info;
}

std::unique_ptr<TKsBlockFileStream> OpenContainer(const std::string& Path, TKsBlockStreamMode Mode)
{
    auto file = std::make_unique<TKsFileStream>(
        Path, Mode == TKsBlockStreamMode::Write ? TKsFileStream::Mode::Create : TKsFileStream::Mode::OpenRead);
    // The container takes over the file stream, so freeing the container also closes the file. The
    // record and the names matter for writing; a reader reports what the file holds, even though
    // it is given the same ones.
    return std::make_unique<TKsBlockFileStream>(std::move(file), Mode, SampleInfo(),
                                                MakeAlgorithmField("zlib-9", "aes-256-cbc-extra-long-name"));
}

std::string Bytes(size_t Count, uint8_t Seed)
{
    std::string data(Count, '\0');
    for (size_t i = 0; i < Count; ++i) {
        // The sum is cut to one byte, so the pattern repeats after 256 bytes. Seed 1 at index 37
        // gives 1 + 259 = 260, stored as 4. Different seeds make blocks that cannot be mistaken
        // for each other.
        data[i] = static_cast<char>(static_cast<uint8_t>(Seed + i * 7));
    }
    return data;
}

TKsMemoryStream MemoryOf(const std::string& Data)
{
    return TKsMemoryStream(std::vector<uint8_t>(Data.begin(), Data.end()));
}

template <typename T>
T ReadAt(const std::string& File, size_t Offset)
{
    T value;
    // Offsets such as 1179 are not multiples of 4, so the value is copied out instead of being
    // read through a cast pointer.
    std::memcpy(&value, File.data() + Offset, sizeof value);
    return value;
}

struct TBlock {
    std::string Data;
    std::string Hash;
};

void WriteBlocks(const std::string& Path, const std::vector<TBlock>& Blocks)
{
    // The container is freed on return, and callers read the file right after that. The block
    // count in the header has to be right by then without a call to FlushHeader.
    auto container = OpenContainer(Path, TKsBlockStreamMode::Write);
    for (const TBlock& block : Blocks) {
        TKsMemoryStream source = MemoryOf(block.Data);
        bool finished = false;
        // With -1 there is no limit: the block takes the whole source, which is why finished is
        // true each time.
        ASSERT_TRUE(container->WriteBlock(source, block.Hash, -1, finished));
        EXPECT_TRUE(finished);
    }
}

} // namespace

TEST(BlockFileStreamTest, SeveralBlocksByteForByteAndBack)
{
    TKsTempFolder temp;
    const std::string path = temp.File("S1.part");
    const std::vector<TBlock> blocks = {
        {Bytes(10, 1), "hash-one"},
        {Bytes(150000, 2), std::string(70, 'h')}, // cut to 63 characters
        {Bytes(1, 3), ""},
    };
    WriteBlocks(path, blocks);

    const std::string file = ReadTextFile(path);
    // The header takes 1183 bytes: 1 for the version, 1146 for the file record, 16 for each of two
    // names and 4 for the block count. A block adds 68, a 4-byte size and a 64-byte hash field.
    // The sum is 1183 + 78 + 150068 + 69 = 151398.
    const size_t expected = 1183 + (10 + 68) + (150000 + 68) + (1 + 68);
    ASSERT_EQ(file.size(), expected);
    EXPECT_EQ(file[0], 2);
    TKsStoredFileInfo info;
    std::memcpy(&info, file.data() + 1, sizeof info);
    const TKsStoredFileInfo sample = SampleInfo();
    // The comparison covers the unused bytes behind each text too, so the record has to be written
    // exactly as it was given.
    EXPECT_EQ(std::memcmp(&info, &sample, sizeof info), 0);
    EXPECT_EQ(std::string(file.data() + 1147, 16), std::string("zlib-9") + std::string(10, '\0'));
    // A name field holds 15 characters and a closing zero, so the longer name is cut to
    // "aes-256-cbc-ext".
    EXPECT_EQ(std::string(file.data() + 1163, 16), std::string("aes-256-cbc-ext") + '\0');
    EXPECT_EQ(ReadAt<int32_t>(file, 1179), 3);
    // The blocks follow each other without gaps and start at 1183, 1261 and 151329.
    size_t offset = 1183;
    for (const TBlock& block : blocks) {
        EXPECT_EQ(ReadAt<int32_t>(file, offset), static_cast<int32_t>(block.Data.size()));
        // The hash field keeps its last byte for the closing zero, so 70 characters become 63 and
        // shorter hashes are filled up with zeros.
        const std::string hash = block.Hash.substr(0, 63);
        EXPECT_EQ(std::string(file.data() + offset + 4, 64), hash + std::string(64 - hash.size(), '\0'));
        EXPECT_EQ(file.substr(offset + 68, block.Data.size()), block.Data);
        offset += 68 + block.Data.size();
    }
    // The root id is little-endian at offset 1.
    EXPECT_EQ(static_cast<uint8_t>(file[1]), 0x08);

    auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
    EXPECT_FALSE(reader->IsDamaged());
    ASSERT_EQ(reader->BlockCount(), 3);
    EXPECT_EQ(reader->Version(), 2);
    EXPECT_EQ(std::memcmp(&reader->FileInfo(), &info, sizeof info), 0);
    EXPECT_EQ(CharArrayToString(reader->AlgorithmField().EncryptionName), "aes-256-cbc-ext");
    for (size_t i = 0; i < blocks.size(); ++i) {
        TKsMemoryStream dest;
        std::string hash;
        bool finished = false;
        ASSERT_TRUE(reader->ReadBlock(dest, hash, finished)) << i;
        EXPECT_EQ(dest.AsString(), blocks[i].Data) << i;
        EXPECT_EQ(hash, blocks[i].Hash.substr(0, 63)) << i;
        // The last block itself reports finished, so a caller can stop there and needs no extra
        // read that fails.
        EXPECT_EQ(finished, i + 1 == blocks.size()) << i;
    }
    TKsMemoryStream past;
    std::string hash;
    bool finished = false;
    EXPECT_FALSE(reader->ReadBlock(past, hash, finished));
    EXPECT_EQ(past.Size(), 0);
}

TEST(BlockFileStreamTest, BlocksFromMemoryReadBackIntoOneBufferAndMixWithStreamBlocks)
{
    TKsTempFolder temp;
    const std::string path = temp.File("S9.part");
    const std::vector<TBlock> blocks = {
        {Bytes(150000, 4), "big"},
        {Bytes(10, 5), std::string(70, 'x')},
        {Bytes(90000, 6), "streamed"},
        {Bytes(3, 7), "small"},
    };
    {
        auto container = OpenContainer(path, TKsBlockStreamMode::Write);
        for (size_t i = 0; i < blocks.size(); ++i) {
            // One block goes through the stream call between memory blocks. Both ways have to
            // leave the write position where the other one continues.
            if (i == 2) {
                TKsMemoryStream source = MemoryOf(blocks[i].Data);
                bool finished = false;
                ASSERT_TRUE(container->WriteBlock(source, blocks[i].Hash, -1, finished));
            } else {
                ASSERT_TRUE(container->WriteBlockData(blocks[i].Data.data(),
                                                      static_cast<int32_t>(blocks[i].Data.size()), blocks[i].Hash));
            }
            // An empty block writes nothing.
            ASSERT_TRUE(container->WriteBlockData(nullptr, 0, "empty"));
        }
        // Four empty blocks were offered as well; they are accepted but not counted.
        EXPECT_EQ(container->BlockCount(), 4);
        container->FlushHeader();
    }
    auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
    ASSERT_EQ(reader->BlockCount(), 4);
    TKsBlockBuffer buffer;
    for (size_t i = 0; i < blocks.size(); ++i) {
        int32_t size = -1;
        std::string hash;
        bool finished = false;
        ASSERT_TRUE(reader->ReadBlockData(buffer, size, hash, finished)) << i;
        ASSERT_EQ(size, static_cast<int32_t>(blocks[i].Data.size())) << i;
        // The buffer is reused and stays as large as its biggest block, so only the first size
        // bytes belong to this one.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), static_cast<size_t>(size)), blocks[i].Data)
            << i;
        EXPECT_EQ(hash, blocks[i].Hash.substr(0, 63)) << i;
        EXPECT_EQ(finished, i + 1 == blocks.size()) << i;
    }
    // The buffer grew to the largest block only.
    EXPECT_EQ(buffer.Capacity(), 150000u);
    int32_t size = -1;
    std::string hash;
    bool finished = false;
    // A read past the end fails and sets size to 0, so a caller cannot take the previous block's
    // size for a valid one.
    EXPECT_FALSE(reader->ReadBlockData(buffer, size, hash, finished));
    EXPECT_EQ(size, 0);

    // No blocks: nothing to read and finished at once; a reader refuses to append.
    auto empty = OpenContainer(temp.File("S10.part"), TKsBlockStreamMode::Write);
    // Having no blocks is not an error: the read succeeds and reports finished, unlike a read past
    // the last block of a filled container.
    EXPECT_TRUE(empty->ReadBlockData(buffer, size, hash, finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(reader->WriteBlockData("abc", 3, "h"));
}

TEST(BlockFileStreamTest, EmptyFileGivesNoBlocks)
{
    TKsTempFolder temp;
    const std::string path = temp.File("S2.part");
    {
        auto container = OpenContainer(path, TKsBlockStreamMode::Write);
        TKsMemoryStream empty;
        bool finished = true;
        // An empty source writes no block and sets finished to false, although the call succeeds.
        EXPECT_TRUE(container->WriteBlock(empty, "h", -1, finished));
        EXPECT_FALSE(finished);
        EXPECT_EQ(container->BlockCount(), 0);
    }
    EXPECT_EQ(ReadTextFile(path).size(), 1183u);
    auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
    TKsMemoryStream dest;
    // An old value shows that a read without a block clears the hash instead of leaving the
    // caller's text in place.
    std::string hash = "stale";
    bool finished = false;
    EXPECT_TRUE(reader->ReadBlock(dest, hash, finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(hash, "");
    EXPECT_EQ(dest.Size(), 0);

    // A file of no bytes at all reads as a new, empty container.
    WriteTextFile(temp.File("zero.part"), "");
    auto zero = OpenContainer(temp.File("zero.part"), TKsBlockStreamMode::Read);
    EXPECT_FALSE(zero->IsDamaged());
    EXPECT_EQ(zero->BlockCount(), 0);
}

TEST(BlockFileStreamTest, TruncatedContainerReadsAsItsWholeBlocks)
{
    TKsTempFolder temp;
    const std::string path = temp.File("S3.part");
    WriteBlocks(path, {{Bytes(100, 1), "a"}, {Bytes(200, 2), "b"}, {Bytes(300, 3), "c"}});
    const std::string whole = ReadTextFile(path);
    struct Case {
        size_t Length;
        int32_t Blocks;
    };
    // The whole file has 1183 + 168 + 268 + 368 = 1987 bytes. One byte less leaves the third block
    // incomplete, so two count; 1233 bytes end inside the first block, so none does. The header
    // still says 3 in each case.
    const Case cases[] = {
        {whole.size(), 3}, {whole.size() - 1, 2}, {1183 + 168 + 268 + 10, 2}, // inside the third block's header
        {1183 + 168, 1},   {1183 + 50, 0},        {1183, 0},
    };
    for (const Case& c : cases) {
        WriteTextFile(path, whole.substr(0, c.Length));
        auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
        EXPECT_FALSE(reader->IsDamaged()) << c.Length;
        ASSERT_EQ(reader->BlockCount(), c.Blocks) << c.Length;
        for (int32_t i = 0; i < c.Blocks; ++i) {
            TKsMemoryStream dest;
            std::string hash;
            bool finished = false;
            ASSERT_TRUE(reader->ReadBlock(dest, hash, finished));
            // The sizes 100, 200 and 300 identify the block, so this also checks that the reads
            // come in order.
            EXPECT_EQ(dest.Size(), 100 * (i + 1));
            // The last whole block ends the file for the reader, whatever count the header names.
            EXPECT_EQ(finished, i + 1 == c.Blocks);
        }
    }
}

TEST(BlockFileStreamTest, CountInTheFileNeverSizesTheIndex)
{
    TKsTempFolder temp;
    const std::string path = temp.File("S4.part");
    WriteBlocks(path, {{Bytes(10, 1), "a"}, {Bytes(20, 2), "b"}});
    std::string file = ReadTextFile(path);

    // Reserving 2147483647 index entries on the word of the file would exhaust memory. The reader
    // has to stop at the end of the data and find two blocks.
    const int32_t huge = 0x7FFFFFFF;
    std::memcpy(file.data() + 1179, &huge, 4);
    WriteTextFile(path, file);
    EXPECT_EQ(OpenContainer(path, TKsBlockStreamMode::Read)->BlockCount(), 2);

    // A negative size stops the index at that block.
    const int32_t negative = -5;
    // The first block takes 68 + 10 bytes, so the second one's size field is at 1261. Only the
    // block before it can still be used.
    std::memcpy(file.data() + 1183 + 78, &negative, 4);
    WriteTextFile(path, file);
    EXPECT_EQ(OpenContainer(path, TKsBlockStreamMode::Read)->BlockCount(), 1);

    // The bad size from the step before is still in the file and would leave one block; a result
    // of 0 therefore comes from the negative count alone.
    const int32_t count = -1;
    std::memcpy(file.data() + 1179, &count, 4);
    WriteTextFile(path, file);
    EXPECT_EQ(OpenContainer(path, TKsBlockStreamMode::Read)->BlockCount(), 0);
}

TEST(BlockFileStreamTest, VersionOneAndUnknownVersions)
{
    TKsTempFolder temp;
    const std::string path = temp.File("S5.part");
    // Version 1 has a header of only 5 bytes, the version and the count. There is no file record
    // and there are no algorithm names, and the blocks have the same layout as in version 2.
    std::string v1;
    v1 += '\1';
    const int32_t count = 2;
    v1.append(reinterpret_cast<const char*>(&count), 4);
    for (const std::string& data : {Bytes(5, 9), Bytes(3, 4)}) {
        const int32_t size = static_cast<int32_t>(data.size());
        v1.append(reinterpret_cast<const char*>(&size), 4);
        v1 += std::string("md5") + std::string(61, '\0');
        v1 += data;
    }
    WriteTextFile(path, v1);
    auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
    EXPECT_EQ(reader->Version(), 1);
    ASSERT_EQ(reader->BlockCount(), 2);
    // The record stays empty even though OpenContainer passed a filled one, so a caller cannot
    // take its own values for those of the file.
    EXPECT_EQ(Unpacked(reader->FileInfo().RootId), 0);
    TKsMemoryStream dest;
    std::string hash;
    bool finished = false;
    ASSERT_TRUE(reader->ReadBlock(dest, hash, finished));
    EXPECT_EQ(dest.AsString(), Bytes(5, 9));
    EXPECT_EQ(hash, "md5");

    // These are the values on both sides of the known versions 1 and 2, and 255, which is negative
    // where char is signed.
    for (char version : {'\0', '\3', '\xFF'}) {
        std::string bad = v1;
        bad[0] = version;
        WriteTextFile(path, bad);
        // Opening does not throw. The container is marked as damaged, shows no blocks and refuses
        // each read.
        auto damaged = OpenContainer(path, TKsBlockStreamMode::Read);
        EXPECT_TRUE(damaged->IsDamaged());
        EXPECT_EQ(damaged->BlockCount(), 0);
        TKsMemoryStream out;
        EXPECT_FALSE(damaged->ReadBlock(out, hash, finished)) << static_cast<int>(version);
    }
}

TEST(BlockFileStreamTest, MaxBytesCutsTheRestOfTheSource)
{
    TKsTempFolder temp;
    const std::string path = temp.File("S6.part");
    const std::string data = Bytes(250, 5);
    {
        auto container = OpenContainer(path, TKsBlockStreamMode::Write);
        TKsMemoryStream source = MemoryOf(data);
        bool finished = true;
        // 250 bytes with a limit of 100 become blocks of 100, 100 and 50. The source keeps its
        // position between the calls, and finished turns true only with the block that uses it up.
        ASSERT_TRUE(container->WriteBlock(source, "x", 100, finished));
        EXPECT_FALSE(finished);
        ASSERT_TRUE(container->WriteBlock(source, "y", 100, finished));
        EXPECT_FALSE(finished);
        ASSERT_TRUE(container->WriteBlock(source, "z", 100, finished));
        EXPECT_TRUE(finished);
        EXPECT_EQ(container->BlockCount(), 3);
        // The index one past the last block is allowed and gives the end of the data: 1183 + 204 +
        // 250 = 1637.
        EXPECT_EQ(container->GetBlockOffset(3), 1183 + 3 * 68 + 250);
    }
    auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
    ASSERT_EQ(reader->BlockCount(), 3);
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        TKsMemoryStream dest;
        std::string hash;
        bool finished = false;
        ASSERT_TRUE(reader->ReadBlock(dest, hash, finished));
        joined += dest.AsString();
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(reader->BlockSize(2), 50);
    EXPECT_EQ(reader->BlockHash(1), "y");
}

TEST(BlockFileStreamTest, CopyStreamData)
{
    const std::string data = Bytes(300000, 1);
    TKsMemoryStream source = MemoryOf(data);
    TKsMemoryStream dest;
    source.SetPosition(1000);
    // The position 1000 is ignored for a count of 0, while a count above 0 starts where the source
    // stands.
    EXPECT_EQ(CopyStreamData(dest, source, 0), 300000); // 0: the whole source from its start
    EXPECT_EQ(dest.AsString(), data);

    TKsMemoryStream part;
    source.SetPosition(10);
    EXPECT_EQ(CopyStreamData(part, source, 20), 20);
    EXPECT_EQ(part.AsString(), data.substr(10, 20));

    source.SetPosition(299990);
    TKsMemoryStream shortDest;
    // Only 10 bytes are left. A short copy has to raise, since a caller that got fewer bytes than
    // it asked for would store an incomplete block.
    EXPECT_THROW(CopyStreamData(shortDest, source, 20), EStreamError);
}

TEST(BlockFileStreamTest, FileInfoFromTheRootAndTheVersion)
{
    TKsRootOfBackupStruct root;
    std::memset(&root, 0, sizeof root);
    // This id and the size below need more than 32 bits, so a field or a conversion that is too
    // narrow would show.
    root.ID = 5000000000LL;
    root.Class = 2;
    CopyToCharArray(root.LocalPath, "C:\\Users\\anne");
    TKsPutFileInfos put;
    // Both texts are longer than their fields and have to be cut to 511 and 63 characters, which
    // leaves room for the closing zero.
    put.Item.RelativePath = std::string(600, 'r');
    put.Item.FileHash = std::string(70, 'f');
    put.Item.Attributes = 0x21;
    put.Item.Size = 123456789012LL;
    put.Item.Modification = LocalSecondsToDateTime(1700000000);
    put.Item.Creation = LocalSecondsToDateTime(0);
    put.Item.LastAccess = LocalSecondsToDateTime(1700000001);
    put.Item.Rights = 0755;
    put.Item.UID = 1000;
    // The highest unsigned 32-bit value would turn negative in a signed field.
    put.Item.GID = 4294967295u;

    TKsStoredFileInfo info;
    // The fill makes any byte that BuildStoredFileInfo leaves unset visible, for instance in
    // Reserved or behind the end of a text.
    std::memset(&info, 0xEE, sizeof info);
    BuildStoredFileInfo(root, put, info);
    EXPECT_EQ(Unpacked(info.RootId), 5000000000LL);
    EXPECT_EQ(Unpacked(info.RootClass), 2);
    EXPECT_EQ(CharArrayToString(info.RootPath), "C:\\Users\\anne");
    EXPECT_EQ(CharArrayToString(info.RelativePath), std::string(511, 'r'));
    EXPECT_EQ(CharArrayToString(info.FileHash), std::string(63, 'f'));
    EXPECT_EQ(Unpacked(info.Attributes), 0x21u);
    EXPECT_EQ(Unpacked(info.Size), 123456789012LL);
    // The times went in as date values and have to come back as the same whole seconds, with no
    // rounding on the way.
    EXPECT_EQ(Unpacked(info.Modification), 1700000000);
    EXPECT_EQ(Unpacked(info.Creation), 0);
    EXPECT_EQ(Unpacked(info.LastAccess), 1700000001);
    EXPECT_EQ(Unpacked(info.Rights), 0755u);
    EXPECT_EQ(Unpacked(info.UID), 1000u);
    EXPECT_EQ(Unpacked(info.GID), 4294967295u);
    EXPECT_EQ(Unpacked(info.Reserved), 0);

    TKsStoredFileInfo fromVersion;
    BuildStoredFileInfoFromVersion(root, put.Item, fromVersion);
    // Both builders have to give the same bytes, including the unused ones, for the same root and
    // version.
    EXPECT_EQ(std::memcmp(&info, &fromVersion, sizeof info), 0);
}

// Blocks from memory go to a file with positioned writes (the first with the header) and to
// any other stream through its position: both must give the same container, whole once
// flushed, and a container of one block is whole as soon as its block is written.
TEST(BlockFileStreamTest, BlocksFromMemoryGiveTheSameContainerOnAFileAsOnAnyStream)
{
    TKsTempFolder temp;
    const std::vector<std::vector<TBlock>> cases = {
        {},
        {{Bytes(4096, 8), "one"}},
        {{Bytes(70000, 9), std::string(70, 'a')}, {Bytes(5, 10), ""}, {Bytes(300000, 11), "third"}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        const std::string path = temp.File(Format("S%d.part", static_cast<int64_t>(c + 20)));
        auto onFile = OpenContainer(path, TKsBlockStreamMode::Write);
        auto onMemory = std::make_unique<TKsBlockFileStream>(
            std::make_unique<TKsMemoryStream>(), TKsBlockStreamMode::Write, SampleInfo(),
            MakeAlgorithmField("zlib-9", "aes-256-cbc-extra-long-name"));
        for (const TBlock& block : cases[c]) {
            const auto size = static_cast<int32_t>(block.Data.size());
            ASSERT_TRUE(onFile->WriteBlockData(block.Data.data(), size, block.Hash)) << c;
            ASSERT_TRUE(onMemory->WriteBlockData(block.Data.data(), size, block.Hash)) << c;
        }
        onMemory->FlushHeader();
        // The container still owns the stream, so the text is copied out while it exists. The cast
        // holds because the stream was created above as a memory stream.
        const std::string expected = static_cast<TKsMemoryStream*>(onMemory->Wrapped())->AsString();
        // The offset behind the last block is the full length: 1183 for no block, 5347 for the
        // single one and 371392 for the three.
        ASSERT_EQ(expected.size(), static_cast<size_t>(onFile->GetBlockOffset(onFile->BlockCount()))) << c;
        // Only a single block promises a complete file this early; with more blocks the count in
        // the header may be behind until the flush.
        if (cases[c].size() == 1) {
            EXPECT_EQ(ReadTextFile(path), expected) << "one block, before the flush";
        }
        onFile->FlushHeader();
        EXPECT_EQ(ReadTextFile(path), expected) << c;
        onFile.reset();
        // Freeing the container after a flush must not change or append anything.
        EXPECT_EQ(ReadTextFile(path), expected) << c;

        auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
        EXPECT_EQ(reader->BlockCount(), static_cast<int32_t>(cases[c].size())) << c;
        EXPECT_FALSE(reader->IsDamaged()) << c;
    }
}

// A helper that answers false keeps why, with the container's file: the server logs it beside
// the fixed alert, which names no cause.
TEST(BlockFileStreamTest, AFailureKeepsItsCauseWithTheFile)
{
    TKsTempFolder temp;
    const std::string path = temp.File("T7.part");
    {
        auto writer = OpenContainer(path, TKsBlockStreamMode::Write);
        const std::string data = Bytes(100, 3);
        ASSERT_TRUE(writer->WriteBlockData(data.data(), 100, "h1"));
        EXPECT_EQ(writer->LastError(), "");
        // A negative size is refused before anything is written, so the container stays usable and
        // is later read back with its one good block.
        EXPECT_FALSE(writer->WriteBlockData(data.data(), -1, "h2"));
        EXPECT_NE(writer->LastError().find(path), std::string::npos) << writer->LastError();
        writer->FlushHeader();
    }
    struct TCase {
        const char* Name;
        std::function<bool(TKsBlockFileStream&)> Fail;
        std::string Cause;
    };
    const std::string data = Bytes(10, 1);
    const TCase cases[] = {
        {"a write to a container opened to read",
         [&](TKsBlockFileStream& C) { return C.WriteBlockData(data.data(), 10, "h"); }, "open for reading"},
        {"a stream block written to a container opened to read",
         [&](TKsBlockFileStream& C) {
             TKsMemoryStream source = MemoryOf(data);
             bool finished = false;
             return C.WriteBlock(source, "h", -1, finished);
         },
         "open for reading"},
        {"a read past the last block",
         [&](TKsBlockFileStream& C) {
             // Blocks count from 0, so position 1 is already behind the only block.
             C.SetCurrentBlock(1);
             TKsBlockBuffer buffer;
             int32_t size = 0;
             std::string hash;
             bool finished = false;
             return C.ReadBlockData(buffer, size, hash, finished);
         },
         "Invalid part read."},
    };
    // Each case opens its own reader, so an error text kept from the case before cannot satisfy
    // the checks.
    for (const TCase& c : cases) {
        auto reader = OpenContainer(path, TKsBlockStreamMode::Read);
        ASSERT_EQ(reader->BlockCount(), 1) << c.Name;
        EXPECT_FALSE(c.Fail(*reader)) << c.Name;
        EXPECT_NE(reader->LastError().find(c.Cause), std::string::npos) << c.Name << ": " << reader->LastError();
        EXPECT_NE(reader->LastError().find(path), std::string::npos) << c.Name << ": " << reader->LastError();
    }

    // A damaged container says so at every read, with what was wrong.
    std::string bad = ReadTextFile(path);
    // Only the version byte changes, to a value that is not known; the block behind it is still
    // intact.
    bad[0] = '\7';
    WriteTextFile(path, bad);
    auto damaged = OpenContainer(path, TKsBlockStreamMode::Read);
    ASSERT_TRUE(damaged->IsDamaged());
    TKsMemoryStream out;
    std::string hash;
    bool finished = false;
    // The second read shows that the reason is kept and given again, not used up by the first one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(damaged->ReadBlock(out, hash, finished));
        EXPECT_EQ(damaged->LastError(), "Container \"" + path + "\" is damaged. Unrecognized file stream.");
    }
}
