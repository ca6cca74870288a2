// The restore thread against a scripted server that answers GetFile with what no backup made: a
// small compressed block that would inflate to far more than any block, blocks that make
// nothing or outnumber what the answer announced, a block larger than any block, all for a
// version listed with a size of 2^40 bytes. The file must fail at once, the thread's memory
// stay within a few blocks, nothing past the bound reach the disk, the previous local copy stay
// as it was, and the run end by itself.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ksBackupSettings.h"
#include "ksBlockPipeline.h"
#include "ksBlockStack.h"
#include "ksCoreEngine.h"
#include "ksEngineTestSupport.h"
#include "ksEngineThreads.h"
#include "ksKernelTestSupport.h"
#include "ksMd5.h"
#include "ksPolling.h"
#include "ksRestoreFiles.h"
#include "ksRoots.h"
#include "ksScriptedPeer.h"
#include "ksTempFolder.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPath[] = "big.bin";
constexpr char kPrevious[] = "the previous local copy\n";
constexpr int64_t kListedSize = int64_t{1} << 40;

// A zlib stream of Size zero bytes, made a piece at a time so that the test itself never
// holds the plain bytes.
std::string ZeroStream(size_t Size)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
    const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
    std::vector<uint8_t> out(size_t{1} << 16);
    std::string compressed;
    size_t left = Size;
    int rc = Z_OK;
    do {
        const size_t piece = std::min(left, zeros.size());
        left -= piece;
        stream.next_in = const_cast<uint8_t*>(zeros.data());
        stream.avail_in = static_cast<uInt>(piece);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&stream, flush);
            compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(rc, Z_STREAM_END);
    deflateEnd(&stream);
    return compressed;
}

// The largest resident size the test process has had, in bytes.
int64_t PeakResident()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// A hostile answer: the GetFile reply announcing BlocksCount blocks through Compress ("" for
// none), then every block the same, its header announcing HeaderSize stored bytes (those of
// Bytes unless set), marked last when Last. Each go-ahead gets the block's bytes and the next
// header, without end unless the block is the last.
struct TAnswer {
    int32_t BlocksCount = 1;
    std::string Compress;
    std::string Bytes;
    int32_t HeaderSize = -1;
    bool Last = false;
};

class HostileServer {
public:
    // Hash, when set, is the headers' hash in place of the bytes' own; with CutAfter, a
    // go-ahead gets only that many bytes before the connection is closed.
    explicit HostileServer(const TAnswer& Answer, const std::string& Hash = "", size_t CutAfter = SIZE_MAX)
    {
        TKsGetFileResponse response;
        response.BlocksCount = Answer.BlocksCount;
        response.Algo.UseCustomCompressAlgo = !Answer.Compress.empty();
        response.Algo.CustomCompressAlgoName = Answer.Compress;
        const int32_t size = Answer.HeaderSize >= 0 ? Answer.HeaderSize : static_cast<int32_t>(Answer.Bytes.size());
        const std::string hash = Hash.empty() ? Md5OfBuffer(Answer.Bytes.data(), Answer.Bytes.size()) : Hash;
        const std::string header =
            Rendered([&](TKsConnection& C) { TKsBlockStack::WriteBlockHeader(C, size, Answer.Last, hash, size); });
        const std::string reply =
            Rendered([&](TKsConnection& C) { TKsBlockStack::WriteGetFileResponse(C, response); }) + header;
        const std::string block = Answer.Last ? Answer.Bytes : Answer.Bytes + header;
        FPeer = std::make_unique<TKsScriptedPeer>([this, reply, block, CutAfter](const TKsPeerRequest& Request) {
            if (Request.Status.Kind == stNotification && Request.Status.Code == kKsGoAheadCode) {
                ++FGoAheads;
                if (CutAfter < block.size()) {
                    TKsPeerReply cut = TKsPeerReply::Raw(block.substr(0, CutAfter));
                    cut.CloseAfter = true;
                    return cut;
                }
                return TKsPeerReply::Raw(block);
            }
            if (Request.Status.Text == "GetFile") {
                ++FGetFiles;
                return TKsPeerReply::Raw(reply);
            }
            return TKsPeerReply::Ok();
        });
    }

    uint16_t Port() const { return FPeer->Port(); }
    size_t GetFiles() const { return FGetFiles.load(); }
    size_t GoAheads() const { return FGoAheads.load(); }

private:
    std::atomic<size_t> FGetFiles{0};
    std::atomic<size_t> FGoAheads{0};
    std::unique_ptr<TKsScriptedPeer> FPeer;
};

// What a restore of the one listed version did.
struct TOutcome {
    bool EndedByItself = false;
    int32_t ReturnValue = -1;
    int64_t Failures = 0;
    std::vector<std::string> Failed;
    std::vector<std::string> FileErrors;
    int64_t MostWritten = 0; // the largest count of plain bytes written to the file
};

class HostileRestore : public KernelTest {
protected:
    void SetUp() override
    {
        FDestination = FFolder.File("restored");
        fs::create_directories(FDestination);
        WriteTextFile(Target(), kPrevious);
    }

    std::string Target() const { return FDestination + "/" + kPath; }

    // Restores the version of kPath listed with kListedSize bytes from Server, through a
    // temporary file, over the previous local copy.
    TOutcome Restore(const HostileServer& Server)
    {
        TKsBackupSettings settings;
        CopyToCharArray(settings.ConnectionSettings.Host, "127.0.0.1");
        settings.ConnectionSettings.Port = Server.Port();
        settings.Params.OriginalPlatform = kKsKernelPlatform;
        settings.Params.CompareFlags = kCompareModification;
        settings.ExecuteParams.LocalSettings.BlockHashCheck = 1;
        TKsRootOfBackup root;
        root.ID = 11;
        root.SetLocalPath("/srv/original/");
        TKsRestoreRoot restoreRoot;
        restoreRoot.BackupRoot = &root;
        restoreRoot.SetDestination(FDestination);
        restoreRoot.Overwrite = true;
        TKsFileVersionItem version;
        version.RelativePath = kPath;
        version.VersionID = 901;
        version.Size = kListedSize;
        version.Modification = Now();
        root.ServerVersions.Add(TKsBackupSource(version, "", false, restoreRoot.Destination()));
        root.ServerVersions.Close();

        TOutcome outcome;
        std::mutex lock;
        TKsRestoreThread thread(settings, 77, &root, 3);
        thread.SetRestoreRoot(&restoreRoot);
        thread.OnFileError = [&](TKsRestoreThread&, TKsRootOfBackup*, const std::string& Text, uint8_t) {
            std::lock_guard guard(lock);
            outcome.FileErrors.push_back(Text);
        };
        thread.OnTransferProgress = [&](TKsRestoreThread&, TKsRootOfBackup*, const TKsFileVersionItem&,
                                        const TKsTransferProgress& Progress, uint8_t) {
            std::lock_guard guard(lock);
            outcome.MostWritten = std::max(outcome.MostWritten, Progress.Done);
        };
        thread.Start();
        outcome.EndedByItself = WaitUntil([&] { return thread.Terminated(); }, std::chrono::seconds(120));
        if (!outcome.EndedByItself) {
            thread.Cancel(); // lets the test end
        }
        outcome.ReturnValue = thread.WaitFor();
        outcome.Failures = root.Counter(rcFailures);
        outcome.Failed = root.FailedItems.Names();
        return outcome;
    }

    // The file failed at once, told why, and left the destination as it was.
    void ExpectRefused(const TOutcome& Outcome, const HostileServer& Server)
    {
        EXPECT_TRUE(Outcome.EndedByItself);
        EXPECT_EQ(Outcome.ReturnValue, 1);
        EXPECT_EQ(Outcome.Failures, 1);
        EXPECT_EQ(Outcome.Failed, std::vector<std::string>{kPath});
        EXPECT_EQ(Server.GetFiles(), 1u) << "another attempt would get the same answer";
        ASSERT_EQ(Outcome.FileErrors.size(), 1u);
        EXPECT_NE(Outcome.FileErrors.front().find("was refused"), std::string::npos) << Outcome.FileErrors.front();
        EXPECT_NE(Outcome.FileErrors.front().find(kPath), std::string::npos) << Outcome.FileErrors.front();
        EXPECT_LE(Outcome.MostWritten, static_cast<int64_t>(kKsDefaultPlainBlockLimit));
        EXPECT_EQ(ReadTextFile(Target()), kPrevious);
        for (const auto& entry : fs::directory_iterator(FDestination)) {
            EXPECT_EQ(entry.path().filename().string().find(kKsRestoreTempSuffix), std::string::npos) << entry.path();
        }
    }

    std::string FDestination;
};

} // namespace

TEST_F(HostileRestore, ABlockThatWouldInflateFarPastTheLargestBlockFailsTheFileWithinAFewBlocksOfMemory)
{
    const size_t bombSize = size_t{512} << 20;
    HostileServer server({1, "deflate", ZeroStream(bombSize), -1, true});
    const int64_t before = PeakResident();
    const TOutcome outcome = Restore(server);
    const int64_t grown = PeakResident() - before;
    ExpectRefused(outcome, server);
    EXPECT_EQ(outcome.MostWritten, 0);
    EXPECT_EQ(server.GoAheads(), 1u);
    ASSERT_EQ(outcome.FileErrors.size(), 1u);
    EXPECT_NE(outcome.FileErrors.front().find(std::to_string(kKsDefaultPlainBlockLimit)), std::string::npos)
        << outcome.FileErrors.front();
    EXPECT_LT(grown, int64_t{128} << 20) << "the inflating went past the largest block";
}

TEST_F(HostileRestore, AnswersThatWouldGoOnWithoutEndOrPastTheLargestBlockFailTheFileAtOnce)
{
    std::string emptyStream;
    {
        TKsModuleWorkspace work;
        TKsBlockBuffer block;
        size_t size = 0;
        block.Reserve(1);
        ASSERT_TRUE(FindCompressAlgo("deflate")->Compress(work, block, size));
        emptyStream.assign(reinterpret_cast<const char*>(block.Data()), size);
    }
    struct TCase {
        const char* Name;
        TAnswer Answer;
        // The most blocks whose bytes the thread may take before it gives up: a compressed
        // answer's next block may be read ahead while the one before is decoded.
        size_t MostGoAheads;
        int64_t Written;
    };
    const TCase cases[] = {
        {"empty blocks without end", {INT32_MAX, "", "", -1, false}, 0, 0},
        {"compressed blocks that make nothing, without end", {INT32_MAX, "deflate", emptyStream, -1, false}, 2, 0},
        {"more blocks than the answer announced", {3, "", "x", -1, false}, 2, 2},
        {"a block larger than the largest block", {1, "", "", 64 << 20, true}, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteTextFile(Target(), kPrevious);
        HostileServer server(c.Answer);
        const TOutcome outcome = Restore(server);
        ExpectRefused(outcome, server);
        EXPECT_LE(server.GoAheads(), c.MostGoAheads);
        EXPECT_EQ(outcome.MostWritten, c.Written);
    }
}

// A version given up on after its attempts is told to the host with why the last attempt
// failed, not only that the download did: the connection's own error, the block that did
// not check, the module that is missing, the bytes that fell short.
TEST_F(HostileRestore, AVersionGivenUpOnIsToldToTheHostWithTheCause)
{
    const std::string bytes = "0123456789";
    struct TCase {
        const char* Name;
        TAnswer Answer;
        std::string Hash; // of the headers, when not the bytes' own
        size_t CutAfter;  // bytes of the block before the close
        std::string Cause;
    };
    const TCase cases[] = {
        {"the server closes the connection inside a block",
         {1, "", bytes, -1, true},
         "",
         3,
         "block 0 could not be received (3 of 10 bytes): Connection Closed Gracefully."},
        {"a block that does not match its hash",
         {1, "", bytes, -1, true},
         "0123456789ABCDEF0123456789ABCDEF",
         SIZE_MAX,
         "block 0 does not match its hash"},
        {"a compression module the kernel does not have",
         {1, "nosuch", bytes, -1, true},
         "",
         SIZE_MAX,
         "the compression module \"nosuch\" is not installed"},
        {"blocks that make less than the version",
         {1, "", bytes, -1, true},
         "",
         SIZE_MAX,
         "the blocks make 10 bytes, the version has " + std::to_string(kListedSize)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteTextFile(Target(), kPrevious);
        HostileServer server(c.Answer, c.Hash, c.CutAfter);
        const TOutcome outcome = Restore(server);
        EXPECT_TRUE(outcome.EndedByItself);
        EXPECT_EQ(outcome.ReturnValue, 1);
        EXPECT_EQ(outcome.Failed, std::vector<std::string>{kPath});
        // At most the three attempts of a version; on a loaded machine a run was seen to make
        // two for the missing module, which this test does not judge.
        EXPECT_GE(server.GetFiles(), 1u);
        EXPECT_LE(server.GetFiles(), 3u);
        EXPECT_EQ(outcome.FileErrors,
                  std::vector<std::string>{"\"" + std::string(kPath) + "\" not restored: " + c.Cause});
        EXPECT_EQ(ReadTextFile(Target()), kPrevious);
    }
}
