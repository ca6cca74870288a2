#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ksHttpTestServer.h"
#include "ksTempFolder.h"
#include "ksUrlDownload.h"

namespace {

TEST(UrlDownloadTest, DownloadsOnlyFromHttpsOrFromThisComputer)
{
    struct TCase {
        const char* Url;
        bool Allowed;
    };
    const TCase cases[] = {
        {"https://downloads.example/setup.run", true},
        {"HTTPS://downloads.example/setup.run", true},
        {"http://127.0.0.1:8080/setup.run", true},
        {"http://127.0.0.1/setup.run", true},
        {"http://downloads.example/setup.run", false},
        {"http://localhost/setup.run", false},
        {"http://127.0.0.1@downloads.example/setup.run", false},
        {"http://127.0.0.2/setup.run", false},
        {"ftp://downloads.example/setup.run", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"", false},
        {"   ", false},
        {"setup.run", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsDownloadAddressAllowed(c.Url), c.Allowed) << c.Url;
    }
}

class TRecordedProgress : public TKsDownloadProgress {
public:
    void OnProgress(uint64_t Progress, uint64_t ProgressMax) override { Reports.push_back({Progress, ProgressMax}); }
    std::vector<std::pair<uint64_t, uint64_t>> Reports;
};

TEST(UrlDownloadTest, ReplacesTheFileWithWhatTheServerSends)
{
    TKsHttpTestServer server;
    const std::string body(100000, 'x');
    server.Serve("/setup.run", TKsHttpReply{body, true, 4, {}});
    TKsTempFolder folder;
    const std::string file = folder.File("upd_tmp");
    // An earlier file, even one left as a link to elsewhere, is replaced and never written through.
    WriteTextFile(folder.File("elsewhere"), "keep");
    ASSERT_EQ(::symlink(folder.File("elsewhere").c_str(), file.c_str()), 0);

    TRecordedProgress progress;
    std::string error;
    ASSERT_TRUE(DownloadUrlToFile(server.Url("/setup.run"), file, &progress, error)) << error;
    EXPECT_EQ(ReadTextFile(file), body);
    EXPECT_EQ(ReadTextFile(folder.File("elsewhere")), "keep");
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_FALSE(progress.Reports.empty());
    EXPECT_EQ(progress.Reports.back(), std::make_pair(uint64_t{100000}, uint64_t{100000}));
}

TEST(UrlDownloadTest, AFailedDownloadLeavesNoFileAndSaysWhy)
{
    TKsHttpTestServer server;
    TKsTempFolder folder;
    const std::string file = folder.File("upd_tmp");
    struct TCase {
        std::string Url;
        const char* Expected; // a part of the error
    };
    const TCase cases[] = {
        {server.Url("/missing.run"), "404"},
        {"http://127.0.0.1:" + std::to_string(server.Port() == 1 ? 2 : 1) + "/x", "failed"},
        {"http://downloads.example/setup.run", "not one to download from"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        WriteTextFile(file, "earlier");
        std::string error;
        EXPECT_FALSE(DownloadUrlToFile(c.Url, file, nullptr, error));
        EXPECT_NE(error.find(c.Expected), std::string::npos) << error;
        if (std::string(c.Expected) != "not one to download from") {
            EXPECT_NE(::access(file.c_str(), F_OK), 0);
        }
    }
}

TEST(UrlDownloadTest, TextDownloadsAreBounded)
{
    TKsHttpTestServer server;
    server.Serve("/feed.ini", std::string(2000, 'f'));
    server.Serve("/unsized.ini", TKsHttpReply{std::string(2000, 'g'), false, 3, {}});
    std::string body;
    std::string error;
    ASSERT_TRUE(DownloadUrlToText(server.Url("/feed.ini"), 2000, body, error)) << error;
    EXPECT_EQ(body, std::string(2000, 'f'));
    ASSERT_TRUE(DownloadUrlToText(server.Url("/unsized.ini"), 2000, body, error)) << error;
    EXPECT_EQ(body, std::string(2000, 'g'));
    EXPECT_FALSE(DownloadUrlToText(server.Url("/feed.ini"), 1999, body, error));
    EXPECT_TRUE(body.empty());
    EXPECT_NE(error.find("longer than 1999"), std::string::npos) << error;
}

TEST(UrlDownloadTest, AnAnswerLongerThanTheBoundFailsAndLeavesNoFile)
{
    // Beyond the bound it might as well never end: announced or not, the download stops there.
    TKsHttpTestServer server;
    const std::string endless(1 << 20, 'e');
    server.Serve("/announced.run", TKsHttpReply{endless, true, 16, {}});
    server.Serve("/unannounced.run", TKsHttpReply{endless, false, 256, {}});
    TKsTempFolder folder;
    const std::string file = folder.File("upd_tmp");
    TKsDownloadLimits limits;
    limits.MaxBytes = 64 * 1024;
    for (const char* path : {"/announced.run", "/unannounced.run"}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(DownloadUrlToFile(server.Url(path), file, nullptr, error, limits));
        EXPECT_NE(error.find("is longer than 65536 bytes"), std::string::npos) << error;
        EXPECT_NE(::access(file.c_str(), F_OK), 0);
    }
    // Within the bound the same answer goes through.
    std::string error;
    limits.MaxBytes = endless.size();
    EXPECT_TRUE(DownloadUrlToFile(server.Url("/unannounced.run"), file, nullptr, error, limits)) << error;
}

TEST(UrlDownloadTest, AServerThatStallsOrTricklesIsGivenUp)
{
    // Each server holds its answer until the download has returned: only the client's bound
    // can end it. One stops after its first piece, the other sends ten bytes a tenth of a
    // second.
    const struct {
        const char* Name;
        size_t Pieces;
        std::chrono::milliseconds Step; // 0: held until the download returned
    } cases[] = {
        {"stalled", 10, std::chrono::milliseconds(0)},
        {"trickle", 10000, std::chrono::milliseconds(100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mutex lock;
        std::condition_variable changed;
        bool returned = false;
        TKsHttpTestServer server;
        server.Serve("/setup.run", TKsHttpReply{std::string(100000, 'x'), true, c.Pieces, [&](size_t) {
                                                    std::unique_lock<std::mutex> guard(lock);
                                                    if (c.Step.count() == 0) {
                                                        changed.wait(guard, [&] { return returned; });
                                                    } else {
                                                        changed.wait_for(guard, c.Step, [&] { return returned; });
                                                    }
                                                }});
        TKsTempFolder folder;
        const std::string file = folder.File("upd_tmp");
        TKsDownloadLimits limits;
        limits.LowSpeedBytes = 1024;
        limits.LowSpeedSeconds = 3;
        std::string error;
        const bool done = DownloadUrlToFile(server.Url("/setup.run"), file, nullptr, error, limits);
        {
            std::lock_guard<std::mutex> guard(lock);
            returned = true;
        }
        changed.notify_all();
        EXPECT_FALSE(done);
        EXPECT_NE(error.find("less than 1024 bytes a second for 3 seconds"), std::string::npos) << error;
        EXPECT_NE(::access(file.c_str(), F_OK), 0);
    }
}

// A server that sends its first piece and holds the rest until the download has returned:
// only the client can end the download.
class THeldAnswer {
public:
    explicit THeldAnswer(TKsHttpTestServer& Server, const std::string& Path, size_t Size = 100000)
    {
        Server.Serve(Path, TKsHttpReply{std::string(Size, 'x'), true, 100, [this](size_t) {
                                            std::unique_lock<std::mutex> guard(FLock);
                                            FChanged.wait(guard, [this] { return FReturned; });
                                        }});
    }
    ~THeldAnswer() { Release(); }
    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FReturned = true;
        }
        FChanged.notify_all();
    }

private:
    std::mutex FLock; // guards FReturned
    std::condition_variable FChanged;
    bool FReturned = false;
};

TEST(UrlDownloadTest, AnAverageBelowItsFloorEndsTheDownloadOnceItsTimeHasPassed)
{
    // The answer's first piece comes at once, the rest never: far above the low-speed floor
    // during the first minute of the clock that the test drives (30 s each reading), and
    // far below the average floor once 60 of those seconds have passed.
    TKsHttpTestServer server;
    THeldAnswer held(server, "/setup.run");
    TKsTempFolder folder;
    const std::string file = folder.File("upd_tmp");
    TKsDownloadLimits limits;
    limits.MinAverageBytes = 1024;
    limits.AverageAfterSeconds = 60;
    int64_t now = 0;
    limits.Clock = [&now] { return now += 30000; };
    std::string error;
    const bool done = DownloadUrlToFile(server.Url("/setup.run"), file, nullptr, error, limits);
    held.Release();
    EXPECT_FALSE(done);
    EXPECT_NE(error.find("was given up: "), std::string::npos) << error;
    EXPECT_NE(error.find(" seconds, less than 1024 bytes a second on average"), std::string::npos) << error;
    EXPECT_NE(::access(file.c_str(), F_OK), 0);

    // The same bound lets an answer through whose average holds: the whole of it arrives
    // within a few readings of a clock that moves a second at each.
    server.Serve("/fast.run", std::string(1 << 20, 'y'));
    limits.Clock = [&now] { return now += 1000; };
    EXPECT_TRUE(DownloadUrlToFile(server.Url("/fast.run"), file, nullptr, error, limits)) << error;
    EXPECT_EQ(ReadTextFile(file).size(), size_t{1} << 20);
}

TEST(UrlDownloadTest, TheWholeDownloadIsBoundedAfterTheAnnouncedSizeElseByAFixedTime)
{
    // The first piece comes at once, the rest never, and the average floor of one byte a
    // second always holds: only the whole download's bound ends it, on the clock the test
    // drives (30 s at each reading once the first piece has arrived).
    class TFirstBytes final : public TKsDownloadProgress {
    public:
        void OnProgress(uint64_t Progress, uint64_t) override { Arrived = Arrived || Progress > 0; }
        bool Arrived = false;
    };
    const struct {
        const char* Name;
        uint64_t Announced;
        const char* Said;
    } cases[] = {
        {"announced", 50, "its bound of 60 seconds for the whole download"}, // 10 s of grace + 50 B at 1 B/s
        {"unannounced", 0, "its bound of 90 seconds for the whole download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TKsHttpTestServer server;
        THeldAnswer held(server, "/setup.run");
        TKsTempFolder folder;
        const std::string file = folder.File("upd_tmp");
        TKsDownloadLimits limits;
        limits.MinAverageBytes = 1;
        limits.AverageAfterSeconds = 10;
        limits.AnnouncedBytes = c.Announced;
        limits.UnannouncedSeconds = 90;
        TFirstBytes progress;
        int64_t now = 0;
        limits.Clock = [&] { return now += progress.Arrived ? 30000 : 0; };
        std::string error;
        const bool done = DownloadUrlToFile(server.Url("/setup.run"), file, &progress, error, limits);
        held.Release();
        EXPECT_FALSE(done);
        EXPECT_NE(error.find(c.Said), std::string::npos) << error;
        EXPECT_NE(::access(file.c_str(), F_OK), 0);
    }
}

// Asks for the end of the download once a byte has arrived.
class TCancelOnFirstBytes final : public TKsDownloadProgress {
public:
    void OnProgress(uint64_t Progress, uint64_t) override { FStarted = FStarted || Progress > 0; }
    bool Cancelled() override { return FStarted; }

private:
    bool FStarted = false;
};

TEST(UrlDownloadTest, ACancelEndsADownloadThatReceivesNothingMoreAndLeavesNoFile)
{
    TKsHttpTestServer server;
    THeldAnswer held(server, "/setup.run");
    TKsTempFolder folder;
    const std::string file = folder.File("upd_tmp");
    TCancelOnFirstBytes progress;
    std::string error;
    const bool done = DownloadUrlToFile(server.Url("/setup.run"), file, &progress, error);
    held.Release();
    EXPECT_FALSE(done);
    EXPECT_NE(error.find("/setup.run was cancelled"), std::string::npos) << error;
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

} // namespace
