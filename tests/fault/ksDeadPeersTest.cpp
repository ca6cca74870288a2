// A dead observer and a mail server that never answers. The observer accepts no connection;
// the SMTP server accepts and stays silent, so the report mail of a session that ends its
// transaction and its session waits on it. Meanwhile another user's session goes on: watchdogs, a login, a
// whole upload transaction to its commit, and the log keeps being written. The mailing
// session gets its answer, at the latest when the mail server goes away; in fact at once, as
// the mail waits in the server's mail queue, and its loss is logged.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ksAdminRecords.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksFakeSmtpServer.h"
#include "ksFaultServer.h"
#include "ksGatewayStack.h"
#include "ksPolling.h"
#include "ksSessionData.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

enum class TEnd { Commit, Rollback };

// User 0's backup "Mailed" and a session for it whose reports are mailed to
// owner@example.org; the caller runs its transaction.
struct TMailedRun {
    std::unique_ptr<TKsClientConnection> Connection;
    int64_t Session = -1;
    int64_t Backup = -1;
    int64_t Root = -1;
};

TMailedRun StartMailedRun(uint16_t Port)
{
    TMailedRun run;
    {
        auto setup = FaultConnect(Port);
        TKsUploadClient client(*setup, FaultLogin(*setup, TKsFaultHome::UserName(0)));
        run.Backup = client.CreateBackup("Mailed");
        run.Root = client.AddRoot(run.Backup, "C:\\Mailed");
    }
    run.Connection = FaultConnect(Port, 180000);
    TKsOpenSessionSettings login{};
    login.UserDateTime = LocalNowSeconds();
    login.Options = kKsSessionForBackup | kKsSessionMailReports;
    login.SessionBID = run.Backup;
    CopyToCharArray(login.UserName, TKsFaultHome::UserName(0));
    CopyToCharArray(login.PassHash, kFaultPassHash);
    CopyToCharArray(login.UserAgent, "fault tests");
    CopyToCharArray(login.ReportRecipientsMailAddresses, "owner@example.org");
    TKsGatewayStack::WriteStartSessionRequest(*run.Connection, login);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(*run.Connection, reply);
    run.Session = reply.Result.SessionID;
    return run;
}

class TKsDeadPeersTest : public ::testing::TestWithParam<TEnd> {};

TEST_P(TKsDeadPeersTest, ASilentMailServerAndADeadObserverSlowNobodyElse)
{
    TKsFakeSmtpServer::TOptions smtpOptions;
    smtpOptions.Silent = true;
    auto smtp = std::make_unique<TKsFakeSmtpServer>(smtpOptions);
    // An observer that listens and never accepts: once its backlog is full, connecting to
    // it hangs until the collector's time-out.
    TKsListener observer("127.0.0.1", 0, 1);

    TKsFaultConfig config;
    config.Users = 2;
    config.ExtraSections = Format("[MailSettings]\r\nMailSMTP=127.0.0.1\r\nMailSMTPPort=%d\r\n"
                                  "[ReportsMailSendingSettings]\r\nFromAddr=vault@example.org\r\n",
                                  static_cast<int>(smtp->Port()));
    // The mailing session waits idle: it must not expire meanwhile.
    TKsServerOptions options = TKsFaultServer::ShortOptions();
    options.SessionMaxIdleTicks = 600;
    TKsFaultServer server(config, options);

    auto admin = FaultConnect(server.Port());
    const int64_t adminSession = FaultLogin(*admin, "admin@corp");
    TKsObserverRequest request;
    request.Host = "127.0.0.1";
    request.Port = observer.Port();
    TKsAdminStack::WriteRegisterObserverRequest(*admin, adminSession, request);
    TKsStackBase::ExpectOk(*admin);

    // User 0 makes a backup, then a session for it that mails its reports.
    TMailedRun run = StartMailedRun(server.Port());
    auto& mailed = run.Connection;
    const int64_t mailedSession = run.Session;
    TKsUploadClient mailer(*mailed, mailedSession);
    mailer.StartTransaction(run.Backup);
    mailer.SetCurrentRoot(run.Root);
    ASSERT_TRUE(mailer.PutFile("mailed.txt", {FaultPattern(500, 1)}));
    if (GetParam() == TEnd::Commit) {
        mailer.Commit();
    } else {
        mailer.Rollback();
    }
    // The session's end mails its report.
    TKsMessage end;
    end.Status.Kind = stQuery;
    end.Status.Text = "TerminateSession";
    end.Status.SessionID = mailedSession;
    TKsStackBase::WriteMessage(*mailed, end);
    ASSERT_TRUE(WaitUntil([&] { return smtp->Connections() > 0; }, std::chrono::seconds(30)));

    // The mail waits; user 1 is served meanwhile.
    auto other = FaultConnect(server.Port());
    const int64_t otherSession = FaultLogin(*other, TKsFaultHome::UserName(1));
    TKsUploadClient client(*other, otherSession);
    for (int i = 0; i < 20; ++i) {
        FaultWatchDog(*other, otherSession);
    }
    const int64_t otherBackup = client.CreateBackup("Served");
    const int64_t otherRoot = client.AddRoot(otherBackup, "C:\\Served");
    client.UploadSmallFiles(otherBackup, otherRoot, 3);
    auto third = FaultConnect(server.Port());
    EXPECT_GT(FaultLogin(*third, TKsFaultHome::UserName(1)), 0);
    EXPECT_TRUE(server.Home().MainLog().find("Now connected to the backup server") != std::string::npos);
    EXPECT_EQ(smtp->Transactions().size(), 0u);

    // The mail server goes away: the mail fails, and the session has its answer.
    smtp.reset();
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*mailed, {100}));
    FaultCommand(*other, otherSession, "TerminateSession");
}

TEST(TKsStalledMailTest, TheMailingSessionIsAnsweredWhileTheMailServerStallsAndTheLossIsLogged)
{
    TKsFakeSmtpServer::TOptions smtpOptions;
    smtpOptions.Silent = true;
    auto smtp = std::make_unique<TKsFakeSmtpServer>(smtpOptions);
    TKsFaultConfig config;
    config.Users = 1;
    config.ExtraSections = Format("[MailSettings]\r\nMailSMTP=127.0.0.1\r\nMailSMTPPort=%d\r\n"
                                  "[ReportsMailSendingSettings]\r\nFromAddr=vault@example.org\r\n",
                                  static_cast<int>(smtp->Port()));
    TKsFaultServer server(config, TKsFaultServer::ShortOptions());
    TMailedRun run = StartMailedRun(server.Port());
    auto& mailed = run.Connection;
    const int64_t mailedSession = run.Session;
    TKsUploadClient mailer(*mailed, mailedSession);
    mailer.StartTransaction(run.Backup);
    mailer.SetCurrentRoot(run.Root);
    ASSERT_TRUE(mailer.PutFile("mailed.txt", {FaultPattern(500, 1)}));
    mailer.Commit();
    TKsMessage end;
    end.Status.Kind = stQuery;
    end.Status.Text = "TerminateSession";
    end.Status.SessionID = mailedSession;
    TKsStackBase::WriteMessage(*mailed, end);
    // The answer comes while the mail server still holds the mail: nothing failed yet, so
    // nothing waited for it to fail.
    EXPECT_NO_THROW(TKsStackBase::ReadNotificationExpecting(*mailed, {100}));
    EXPECT_TRUE(WaitUntil([&] { return smtp->Connections() > 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(server.Home().MainLog().find("to owner@example.org not sent: "), std::string::npos);

    // The mail server goes away: the loss is logged, with what went wrong.
    smtp.reset();
    EXPECT_TRUE(WaitUntil(
        [&] { return server.Home().MainLog().find("to owner@example.org not sent: ") != std::string::npos; },
        std::chrono::seconds(60)))
        << server.Home().MainLog();
}

INSTANTIATE_TEST_SUITE_P(Ends, TKsDeadPeersTest, ::testing::Values(TEnd::Commit, TEnd::Rollback),
                         [](const ::testing::TestParamInfo<TEnd>& Info) {
                             return Info.param == TEnd::Commit ? std::string("Commit") : std::string("Rollback");
                         });

} // namespace
