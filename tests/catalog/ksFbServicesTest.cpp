// The reader of a service's output, fed the engine's replies as the engine gives them: lines,
// "not ready" while the service works without new output, a line cut by the query's wait, and
// the end. The clock is the test's own.

#include "ksFbServices.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ibase.h>

#include "ksFbClient.h"
#include "ksTempCatalog.h"

namespace {

using namespace std::chrono_literals;
using TReply = std::vector<unsigned char>;

// A fixed point, so no result depends on how fast the test runs. It also differs from a
// default-constructed time_point.
const auto kStart = std::chrono::steady_clock::time_point{} + 1000h;

// A reply to a line query: the line item with Text, then the marks, then the end (and, as
// in the engine's buffer, bytes of no meaning after it).
TReply Reply(const std::string& Text, std::vector<unsigned char> Marks = {})
{
    // The length takes two bytes, low byte first: a text of 300 characters gives 0x2C, 0x01. A
    // text above 65535 bytes would not fit. With an empty Text the marks alone decide what the
    // reply means.
    TReply reply;
    reply.reserve(Text.size() + Marks.size() + 8);
    reply.push_back(isc_info_svc_line);
    reply.push_back(static_cast<unsigned char>(Text.size() & 0xFF));
    reply.push_back(static_cast<unsigned char>(Text.size() >> 8));
    for (const char c : Text) {
        reply.push_back(static_cast<unsigned char>(c));
    }
    for (const unsigned char mark : Marks) {
        reply.push_back(mark);
    }
    // The last byte after the end looks like the start of another line item, so a reader that ran
    // past isc_info_end would meet a broken line and fail.
    for (const unsigned char tail : {isc_info_end, 0xAB, 0xCD, isc_info_svc_line}) {
        reply.push_back(tail);
    }
    return reply;
}

TEST(TKsFbServiceOutputTest, ReadsThroughNotReadyAndWaitsToTheEnginesEnd)
{
    // An empty line with a mark means that the service is still working, and it adds nothing to
    // the output. A timeout mark after text means that the line goes on in the next reply. These
    // ten replies therefore give six lines: three are empty, and "written " joins the line before
    // it.
    const std::vector<TReply> replies = {
        Reply("gbak:readied database /srv/catalog.fdb for backup "),
        Reply("gbak:writing domains "),
        Reply("", {isc_info_data_not_ready}), // the old loop took this for the end
        Reply("gbak:writing data for table TBACKUPEXECS "),
        Reply("", {isc_info_svc_timeout}),
        Reply("gbak:    1200 records ", {isc_info_svc_timeout}), // the wait ended inside a line
        Reply("written "),
        Reply("", {isc_info_data_not_ready, isc_info_svc_timeout}),
        Reply("gbak:writing names mapping "),
        Reply("gbak:closing file, committing, and finishing. 262656 bytes written "),
    };
    TKsFbServiceOutput output(60s);
    auto now = kStart;
    // The replies span 50 seconds in all, inside the 60 second bound, so silence cannot be what
    // ends this loop.
    for (const TReply& reply : replies) {
        now += 5s;
        ASSERT_FALSE(output.Take(reply.data(), reply.size(), now)) << output.Lines().size();
    }
    // An empty line without any mark is the one reply here that ends the output, and Take returns
    // true for it.
    const TReply end = Reply("");
    EXPECT_TRUE(output.Take(end.data(), end.size(), now));
    EXPECT_EQ(output.Lines(), (std::vector<std::string>{
                                  "gbak:readied database /srv/catalog.fdb for backup ",
                                  "gbak:writing domains ",
                                  "gbak:writing data for table TBACKUPEXECS ",
                                  "gbak:    1200 records written ",
                                  "gbak:writing names mapping ",
                                  "gbak:closing file, committing, and finishing. 262656 bytes written ",
                              }));
}

TEST(TKsFbServiceOutputTest, AnEngineSilentForTheBoundFailsWithTheReasonAndOutputRestartsTheBound)
{
    // The line at 50s restarts the count. At 109s the silence has lasted 59 seconds and is
    // accepted, though more than 60 have passed since the first reply. At 110s it reaches exactly
    // 60 and Take throws, so the bound itself is already too long.
    TKsFbServiceOutput output(60s);
    const TReply notReady = Reply("", {isc_info_data_not_ready});
    const TReply line = Reply("gbak:writing data for table TFILES ");
    EXPECT_FALSE(output.Take(notReady.data(), notReady.size(), kStart));
    EXPECT_TRUE(output.Idle());
    EXPECT_FALSE(output.Take(line.data(), line.size(), kStart + 50s));
    EXPECT_FALSE(output.Idle());
    EXPECT_FALSE(output.Take(notReady.data(), notReady.size(), kStart + 109s));
    try {
        output.Take(notReady.data(), notReady.size(), kStart + 110s);
        FAIL() << "an engine silent for 60 seconds was waited for";
    } catch (const EKsDatabaseError& E) {
        EXPECT_NE(std::string(E.what()).find("no output for 60 seconds"), std::string::npos) << E.what();
    }
    // The lines taken before the failure stay readable after the throw.
    EXPECT_EQ(output.Lines(), std::vector<std::string>{"gbak:writing data for table TFILES "});
}

TEST(TKsFbServiceOutputTest, RepliesThatAreNoLineRepliesFailAndNameWhatIsWrong)
{
    // The third case announces 10 bytes where only 'g' and 'b' remain. The fourth has one of the
    // two length bytes, and its error gives the offset at which the item starts, 0. The second
    // holds a valid empty line, so the reader gets as far as item 99.
    const struct {
        const char* Name;
        TReply Bytes;
        const char* Reason;
    } cases[] = {
        {"no line item", {isc_info_end}, "holds no line"},
        {"unknown item", {isc_info_svc_line, 0, 0, 99, isc_info_end}, "unexpected item 99"},
        {"line longer than the reply", {isc_info_svc_line, 10, 0, 'g', 'b'}, "a line of 10 bytes in 2"},
        {"length cut", {isc_info_svc_line, 10}, "malformed at byte 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets its own reader, so nothing is carried over from a reply that failed.
        // ADD_FAILURE does not end the test, and the remaining cases still run.
        TKsFbServiceOutput output(60s);
        try {
            output.Take(c.Bytes.data(), c.Bytes.size(), kStart);
            ADD_FAILURE() << "taken";
        } catch (const EKsDatabaseError& E) {
            EXPECT_NE(std::string(E.what()).find(c.Reason), std::string::npos) << E.what();
        }
    }
}

TEST(TKsFbServiceEngineTest, ABackupReportsItsCompletionAndTheSizeOfTheFileItWrote)
{
    TKsTempCatalog catalog;
    TKsFbBackupEngine engine;
    engine.ClientLibrary = TKsTempCatalog::ClientLibrary();
    engine.Database = catalog.FilePath();
    engine.UserName = catalog.Settings().UserName;
    engine.Password = catalog.Settings().Password;
    const std::string file = catalog.Folder().File("catalog.fbk");
    engine.BackupFiles = {file};
    engine.Run();
    // The engine's lines are joined only to be shown when a check below fails.
    std::string output;
    for (const std::string& line : engine.Output()) {
        output += line + "\n";
    }
    EXPECT_TRUE(engine.ReportedCompletion()) << output;
    // This has to stop the test before the cast below, which would turn a negative size into a
    // huge unsigned number.
    ASSERT_GT(engine.ReportedFileSize(), 0) << output;
    EXPECT_EQ(static_cast<uintmax_t>(engine.ReportedFileSize()), std::filesystem::file_size(file));
}

} // namespace
