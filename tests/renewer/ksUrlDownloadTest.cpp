#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

} // namespace
