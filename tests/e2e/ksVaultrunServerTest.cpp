// The vaultrun fixture that the whole-system tests of other areas build on: ready when it
// answers, stopped cleanly by SIGTERM, and after a kill started again on the same home and
// port with what it had written.

#include <gtest/gtest.h>

#include "ksProgramRun.h"
#include "ksTempFolder.h"
#include "ksVaultrunServer.h"

TEST(TKsVaultrunServerTest, AnswersSurvivesAKillOnItsPortAndStopsOnSigterm)
{
    TKsVaultrunServer server;
    ASSERT_TRUE(server.Ready());
    const uint16_t port = server.Port();
    EXPECT_TRUE(EchoAnswered(port));
    const std::string ini = ReadTextFile(server.File("etc/vaultd.ini"));
    EXPECT_NE(ini.find("TrustLoopbackLogins=0"), std::string::npos);

    server.Kill();
    EXPECT_FALSE(server.Ready());
    EXPECT_FALSE(EchoAnswered(port));
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Port(), port);
    EXPECT_TRUE(EchoAnswered(port));

    EXPECT_EQ(server.Stop(), 0) << server.Output();
    EXPECT_FALSE(EchoAnswered(port));
}

TEST(TKsVaultrunServerTest, AnswersThroughTheChannelCipherOnly)
{
    TKsVaultrunConfig config;
    config.NetKey = "fixture key";
    TKsVaultrunServer server(config);
    ASSERT_TRUE(server.Ready());
    EXPECT_TRUE(EchoAnswered(server.Port(), "fixture key"));
    EXPECT_FALSE(EchoAnswered(server.Port()));
}
