/*
 * Checks the messages and raw bytes that move a file's blocks between two connections: the put and
 * get replies, the file and block headers, the go-ahead and the block data itself. Several tests
 * compare the exact bytes first and then let the matching reader decode a second copy. Failures
 * come in two styles: some readers throw, while the block header and block data routines return
 * false and leave the cause in the connection's LastError. The larger blocks are sent from a
 * second thread, because the socket's buffers may not hold them.
 */
#include "ksBackupStack.h"

#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksInterceptCipher.h"
#include "ksMd5.h"
#include "ksSocketPair.h"

// Only the maximum block size is set, so the other lines show the defaults of the reply. Comparing
// the bytes also fixes the order of the keys.
TEST(BlockStackTest, PutFileReplyBytesForAUserWithoutQuota)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsPutFileReply reply;
    reply.BlocksMaxSize = 10485760;
    TKsBackupStack::WritePutFileResponse(*pair.Server, reply);
    const std::string expected =
        "<Response>\nStartBlock:0\nBlocksMaxSize:10485760\nStartOffset:0\nBlocksSize:0\nPutType:0\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}

TEST(BlockStackTest, PutTypesTravelAsTheirWireValues)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        TKsPutType Sent;
        uint8_t Wire;
        TKsPutType Read;
    };
    // RefusedNoWire and the undefined value 9 both travel as 255, and 255 reads back as
    // RefusedNoWire, so an unknown type ends up as a refusal and never as permission to send.
    const Case cases[] = {
        {TKsPutType::SendFile, 0, TKsPutType::SendFile},
        {TKsPutType::RefusedNoWire, 255, TKsPutType::RefusedNoWire},
        {TKsPutType::NothingToSend, 1, TKsPutType::NothingToSend},
        {TKsPutType::SoftQuota, 2, TKsPutType::SoftQuota},
        {TKsPutType::HardQuota, 3, TKsPutType::HardQuota},
        {TKsPutType::Refused, 4, TKsPutType::Refused},
        {TKsPutType::RetryLater, 5, TKsPutType::RetryLater},
        {static_cast<TKsPutType>(9), 255, TKsPutType::RefusedNoWire},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PutTypeToWire(c.Sent), c.Wire);
        // In order: put type, blocks size, start offset and maximum block size. The offset is
        // 8589934592, which needs more than 32 bits.
        TKsPutFileReply reply{c.Sent, 7, int64_t{1} << 33, 4096};
        TKsBackupStack::WritePutFileResponse(*pair.Server, reply);
        TKsPutFileReply read;
        TKsBackupStack::ReadPutFileResponse(*pair.Client, read);
        EXPECT_EQ(read.PutType, c.Read) << int(c.Wire);
        EXPECT_EQ(read.BlocksSize, 7);
        EXPECT_EQ(read.StartOffset, int64_t{1} << 33);
        EXPECT_EQ(read.BlocksMaxSize, 4096);
    }
    // The start offset is optional and must return to 0, although the last case left 2^33 in its
    // own record. The next reply drops BlocksMaxSize instead, which is required.
    WriteResponseParts(*pair.Server, {{"BlocksMaxSize", "10"}, {"BlocksSize", "0"}, {"PutType", "2"}});
    TKsPutFileReply read;
    TKsBackupStack::ReadPutFileResponse(*pair.Client, read);
    EXPECT_EQ(read.StartOffset, 0);
    EXPECT_EQ(read.PutType, TKsPutType::SoftQuota);
    WriteResponseParts(*pair.Server, {{"BlocksSize", "0"}, {"PutType", "2"}});
    EXPECT_THROW(TKsBackupStack::ReadPutFileResponse(*pair.Client, read), EKsPropertyNotExists);
}

// A file header is a query like any other, so the reader may meet a different command in its
// place. It then returns 0 and leaves that command's properties unread.
TEST(BlockStackTest, FileHeaderUnderItsNameOrAnother)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsBlockStack::WriteFileHeader(*pair.Client, 65536, 9);
    const std::string expected = "<Query FileHeader @9>\nBlockSizeChoosed:65536\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Server, expected.size()), expected);

    TKsBlockStack::WriteFileHeader(*pair.Client, 1024, 9);
    EXPECT_EQ(TKsBlockStack::ReadFileHeader(*pair.Server), 1024);

    TKsMessage other;
    TKsStackBase::AddInt64Property(other, "VersionID", 5);
    // The reader consumes this query line to learn its name, so whoever handles the command next
    // has to start at the property block, as ReadRequestMessage does below.
    WriteQuery(*pair.Client, "GetFile", other, true, 9);
    EXPECT_EQ(TKsBlockStack::ReadFileHeader(*pair.Server), 0);
    // The other query's block is still there for its own reader.
    const TKsMessage rest = ReadRequestMessage(*pair.Server);
    EXPECT_EQ(TKsStackBase::GetInt64Property(rest, "VersionID", 0, true), 5);

    // A notification is not a query at all, and this is reported by an exception and not by the 0
    // used for another command.
    TKsStackBase::SendOK(*pair.Client);
    EXPECT_THROW(TKsBlockStack::ReadFileHeader(*pair.Server), EKsInvalidStatusType);
}

// Reading a block header answers false for an error reply, an absent key, a bad number or a
// negative size. Each failed header must still be consumed in full, because the next case uses the
// same connection.
TEST(BlockStackTest, BlockHeadersRoundTripOrFailQuietly)
{
    TKsSocketPair pair = MakeSocketPair();
    ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*pair.Client, 100, true, "0123456789ABCDEF0123456789ABCDEF", 250));
    const std::string expected =
        "<Response>\nBlockSize:100\nOriginalBlockSize:250\nBlockHash:0123456789ABCDEF0123456789ABCDEF\n"
        "LastBlock:1\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Server, expected.size()), expected);

    struct Case {
        std::vector<TKsMessagePart> Parts; // empty: an error reply is sent instead
        bool Read;
        int32_t BlockSize;
        int32_t OriginalBlockSize;
        bool LastBlock;
    };
    // When OriginalBlockSize is absent it takes the value of BlockSize, so the second case gives
    // 100 for both. The hash is required, and a size of "x" or "-1" is refused.
    const Case cases[] = {
        {{{"BlockSize", "100"}, {"OriginalBlockSize", "250"}, {"BlockHash", "AB"}, {"LastBlock", "0"}},
         true,
         100,
         250,
         false},
        {{{"BlockSize", "100"}, {"BlockHash", "AB"}, {"LastBlock", "1"}}, true, 100, 100, true},
        {{{"BlockSize", "100"}, {"LastBlock", "1"}}, false, 0, 0, false},
        {{{"BlockSize", "x"}, {"BlockHash", "AB"}, {"LastBlock", "1"}}, false, 0, 0, false},
        {{{"BlockSize", "-1"}, {"BlockHash", "AB"}, {"LastBlock", "1"}}, false, 0, 0, false},
        {{}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        if (c.Parts.empty()) {
            TKsStackBase::SendError(*pair.Client, 577, "Cannot read block header (577)");
        } else {
            WriteResponseParts(*pair.Client, c.Parts);
        }
        // The hash starts with a leftover text because a failed read has to clear it.
        std::string hash = "stale";
        int32_t original = 0;
        int32_t size = 0;
        bool last = false;
        EXPECT_EQ(TKsBlockStack::ReadBlockHeader(*pair.Server, hash, original, size, last), c.Read);
        if (c.Read) {
            EXPECT_EQ(hash, "AB");
            EXPECT_EQ(size, c.BlockSize);
            EXPECT_EQ(original, c.OriginalBlockSize);
            EXPECT_EQ(last, c.LastBlock);
        } else {
            EXPECT_EQ(hash, "");
        }
    }
    // The connection stays aligned after the failures.
    TKsStackBase::SendOK(*pair.Client);
    TKsStackBase::ReadNotificationExpecting(*pair.Server, {100});

    // On a connection closed at this end the writer answers false as well, and does not throw.
    pair.Client->Close();
    EXPECT_FALSE(TKsBlockStack::WriteBlockHeader(*pair.Client, 1, true, "AB", 1));
}

// The go-ahead is a notification with one accepted code. Any other code is an error, even the one
// that means success elsewhere.
TEST(BlockStackTest, GoAheadMustBeExactly101)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsBlockStack::WriteGoAhead(*pair.Client);
    const std::string goAhead = "<Notification 101 Starting binary transfert.>\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Server, goAhead.size()), goAhead);
    TKsBlockStack::WriteGoAhead(*pair.Client);
    EXPECT_NO_THROW(TKsBlockStack::ReadGoAhead(*pair.Server));
    // SendOK produces code 100, a valid notification but not the expected 101, so the reader names
    // the code it got.
    TKsStackBase::SendOK(*pair.Client);
    try {
        TKsBlockStack::ReadGoAhead(*pair.Server);
        FAIL();
    } catch (const EKsInvalidStatusCode& e) {
        EXPECT_STREQ(e.what(), "Invalid status code read (100)");
    }
    // An error reply surfaces as a protocol error that carries the peer's own code, 573, and is
    // not reported as a wrong status code.
    TKsStackBase::SendError(*pair.Client, 573, "Block transfer failed (573)");
    try {
        TKsBlockStack::ReadGoAhead(*pair.Server);
        FAIL();
    } catch (const EKsProtocolError& e) {
        EXPECT_EQ(e.Code(), 573);
    }
}

// The size argument goes both ways: the caller passes the number of bytes wanted and gets back the
// number that arrived, also when the transfer fails.
TEST(BlockStackTest, BlockDataArrivesWholeOrReportsWhatCame)
{
    TKsSocketPair pair = MakeSocketPair();
    std::string block(300000, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 7);
    }
    // Sent from a second thread, since 300000 bytes may not fit in the socket's buffers and the
    // send would then wait for the reader below.
    std::thread sender([&] { EXPECT_TRUE(TKsBlockStack::SendBlockData(*pair.Client, block.data(), block.size())); });
    std::string received(block.size(), '\0');
    size_t size = received.size();
    // The receiver must leave the connection's read timeout as it found it, which is checked after
    // the success and again after the failure.
    const int timeoutBefore = pair.Server->ReadTimeout();
    EXPECT_TRUE(TKsBlockStack::ReceiveBlockData(*pair.Server, received.data(), size));
    sender.join();
    EXPECT_EQ(size, block.size());
    EXPECT_EQ(received, block);
    EXPECT_EQ(pair.Server->ReadTimeout(), timeoutBefore);

    ASSERT_TRUE(TKsBlockStack::SendBlockData(*pair.Client, block.data(), 10));
    pair.Client->Close();
    // Twenty bytes are wanted but only 10 were sent before the close. The call answers false, sets
    // the size to 10 and leaves those 10 bytes in the buffer.
    size = 20;
    EXPECT_FALSE(TKsBlockStack::ReceiveBlockData(*pair.Server, received.data(), size));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(received.substr(0, 10), block.substr(0, 10));
    EXPECT_EQ(pair.Server->ReadTimeout(), timeoutBefore);
    EXPECT_FALSE(TKsBlockStack::SendBlockData(*pair.Client, block.data(), 1));
}

// The routines answer false, and the connection keeps why, for the kernel's events and the
// server's log: the socket's own error, the peer's close, the error reply, the values refused.
TEST(BlockStackTest, AFailedBlockTransferLeavesItsCauseOnTheConnection)
{
    const std::string bytes(64 * 1024, 'b');
    struct TCase {
        const char* Name;
        // Makes the transfer fail on Pair; false is the routine's answer.
        std::function<bool(TKsSocketPair& Pair)> Fail;
        std::vector<std::string> Cause; // parts the last error holds
    };
    const TCase cases[] = {
        {"block bytes sent after the peer closed",
         [&](TKsSocketPair& Pair) {
             Pair.Server->Close();
             // The first writes may still go to the socket's buffer; the peer's reset ends them.
             for (int i = 0; i < 1000; ++i) {
                 if (!TKsBlockStack::SendBlockData(*Pair.Client, bytes.data(), bytes.size())) {
                     return false;
                 }
             }
             return true;
         },
         {"Socket error # ", "(send): "}},
        {"a block header on a connection closed here",
         [](TKsSocketPair& Pair) {
             Pair.Client->Close();
             return TKsBlockStack::WriteBlockHeader(*Pair.Client, 1, true, "AB", 1);
         },
         {"Not Connected."}},
        {"block bytes cut short by the peer",
         [&](TKsSocketPair& Pair) {
             // Ten of the 20 expected bytes arrive before the close, so the failure happens in the
             // middle of a block.
             Pair.Server->Write(bytes.data(), 10);
             Pair.Server->Close();
             std::string received(20, '\0');
             size_t size = received.size();
             return TKsBlockStack::ReceiveBlockData(*Pair.Client, received.data(), size);
         },
         {"Connection Closed Gracefully."}},
        {"a block header answered by an error",
         [](TKsSocketPair& Pair) {
             TKsStackBase::SendError(*Pair.Server, 577, "Cannot read block header (577)");
             std::string hash;
             int32_t original = 0;
             int32_t size = 0;
             bool last = false;
             return TKsBlockStack::ReadBlockHeader(*Pair.Client, hash, original, size, last);
         },
         {"Cannot read block header (577)"}},
        {"a block header with a negative size",
         [](TKsSocketPair& Pair) {
             // OriginalBlockSize is not sent and takes over the value of BlockSize, which is why
             // the expected message shows -1 twice.
             WriteResponseParts(*Pair.Server, {{"BlockSize", "-1"}, {"BlockHash", "AB"}, {"LastBlock", "1"}});
             std::string hash;
             int32_t original = 0;
             int32_t size = 0;
             bool last = false;
             return TKsBlockStack::ReadBlockHeader(*Pair.Client, hash, original, size, last);
         },
         {"Negative block size in a block header (BlockSize -1, OriginalBlockSize -1)"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // Each case gets a new pair because some of them close an end. The failure is provoked so
        // that the client end always holds the cause, which is the end examined here.
        TKsSocketPair pair = MakeSocketPair();
        EXPECT_EQ(pair.Client->LastError(), "");
        EXPECT_FALSE(test.Fail(pair));
        // The cause is searched for fragments and not compared whole, because the number and text
        // of a socket error depend on the platform.
        for (const std::string& part : test.Cause) {
            EXPECT_NE(pair.Client->LastError().find(part), std::string::npos) << pair.Client->LastError();
        }
    }
    // A later success leaves the cause of the failure before it.
    TKsSocketPair pair = MakeSocketPair();
    TKsStackBase::SendError(*pair.Server, 577, "Cannot read block header (577)");
    std::string hash;
    int32_t original = 0;
    int32_t size = 0;
    bool last = false;
    EXPECT_FALSE(TKsBlockStack::ReadBlockHeader(*pair.Client, hash, original, size, last));
    EXPECT_TRUE(TKsBlockStack::WriteBlockHeader(*pair.Client, 1, true, "AB", 1));
    EXPECT_EQ(pair.Client->LastError(), "Cannot read block header (577)");
}

TEST(BlockStackTest, BlockDataAfterALineIsHashedAsItArrivesWithAndWithoutTheChannelCipher)
{
    std::string block(700000, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 13 + 5);
    }
    for (const std::string key : {"", "channel key"}) {
        SCOPED_TRACE(key);
        TKsSocketPair pair = MakeSocketPair();
        if (!key.empty()) {
            // Both ends need the same key, and the intercepts are in place before the first byte
            // is written, so both start from the same point of the stream.
            pair.Client->SetIntercept(std::make_unique<TKsInterceptCipher>(key));
            pair.Server->SetIntercept(std::make_unique<TKsInterceptCipher>(key));
        }
        // The line, the block and the next line in one write: the block starts in the line
        // buffer and goes on straight from the socket, and not a byte past it is taken.
        std::thread sender([&] { pair.Client->Write("header\n" + block + "next\n"); });
        EXPECT_EQ(pair.Server->ReadLn(), "header");
        std::string received(block.size(), '\0');
        size_t size = received.size();
        TKsMd5Hasher hasher;
        // The hasher is fed by the receiver while the bytes come in. It must end with the same
        // digest as hashing the finished block in one call.
        EXPECT_TRUE(TKsBlockStack::ReceiveBlockData(*pair.Server, received.data(), size, &hasher));
        EXPECT_EQ(size, block.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print 700000 bytes.
        EXPECT_TRUE(received == block);
        EXPECT_EQ(hasher.FinishHex(), Md5OfBuffer(block.data(), block.size()));
        EXPECT_EQ(pair.Server->ReadLn(), "next");
        // Joined only after the last read, because the sender may still be waiting for room in the
        // socket's buffers until then.
        sender.join();
    }
}

// The two flags are sent in every reply, but a module's name only when its flag is set. The reader
// in turn demands the name as soon as it sees the flag.
TEST(BlockStackTest, GetFileReplyNamesOnlyTheModulesUsed)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        TKsGetFileResponse Sent;
        std::string Wire;
    };
    // The settings list the encryption values before the compression ones, while on the wire
    // compression comes first. The third case, true then false with Blowfish, would show the two
    // being mixed up.
    const Case cases[] = {
        {{{false, false, "", ""}, 3},
         "<Response>\nBlocksCount:3\nUseCustomCompressAlgo:0\nUseCustomEncryptAlgo:0\n\r\n\r\n"},
        {{{true, true, "Rijndael", "ZLib"}, 1},
         "<Response>\nBlocksCount:1\nUseCustomCompressAlgo:1\nUseCustomEncryptAlgo:1\nCustomCompressAlgoName:ZLib\n"
         "CustomEncryptAlgoName:Rijndael\n\r\n\r\n"},
        {{{true, false, "Blowfish", ""}, 2},
         "<Response>\nBlocksCount:2\nUseCustomCompressAlgo:0\nUseCustomEncryptAlgo:1\n"
         "CustomEncryptAlgoName:Blowfish\n\r\n\r\n"},
    };
    for (const Case& c : cases) {
        TKsBlockStack::WriteGetFileResponse(*pair.Server, c.Sent);
        EXPECT_EQ(ReadRaw(*pair.Client, c.Wire.size()), c.Wire);
        // The first copy was used up by the byte comparison, so the reply is written again for the
        // decoder.
        TKsBlockStack::WriteGetFileResponse(*pair.Server, c.Sent);
        TKsGetFileResponse read;
        TKsBlockStack::ReadGetFileResponse(*pair.Client, read);
        EXPECT_EQ(read.BlocksCount, c.Sent.BlocksCount);
        EXPECT_EQ(read.Algo.UseCustomEncryptAlgo, c.Sent.Algo.UseCustomEncryptAlgo);
        EXPECT_EQ(read.Algo.UseCustomCompressAlgo, c.Sent.Algo.UseCustomCompressAlgo);
        EXPECT_EQ(read.Algo.CustomEncryptAlgoName, c.Sent.Algo.CustomEncryptAlgoName);
        EXPECT_EQ(read.Algo.CustomCompressAlgoName, c.Sent.Algo.CustomCompressAlgoName);
    }
    // The compression flag is set without its name, so the reply is refused and not read as one
    // with an empty module name.
    WriteResponseParts(*pair.Server,
                       {{"BlocksCount", "1"}, {"UseCustomCompressAlgo", "1"}, {"UseCustomEncryptAlgo", "0"}});
    TKsGetFileResponse read;
    EXPECT_THROW(TKsBlockStack::ReadGetFileResponse(*pair.Client, read), EKsPropertyNotExists);
}
