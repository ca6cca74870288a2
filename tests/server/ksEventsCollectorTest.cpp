/*
 * Tests a collector of log lines: AddEvent queues a line, and a pass run at a time the test
 * chooses writes the queued lines to a daily log file behind a fixed-size header that holds the
 * file's creation time. A file at least a day old by that header is handed over as a mail and
 * removed, provided there is a recipient and daily logs are wanted. The tests check the file's
 * exact bytes and the mails kept by a shared setup; two go further, over local sockets to
 * observers and through a mail sender to a fake SMTP server. The quota report that joins the mail
 * is also tested alone, as text and as a snapshot of users.
 */
#include "ksEventsCollector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ksClock.h"
#include "ksConnection.h"
#include "ksFakeSmtpServer.h"
#include "ksMailSender.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksUsersManager.h"
#include "ksUtils.h"

namespace {

// Reads in binary, so the header's NUL bytes and the "\r\n" line ends come back unchanged. A file
// that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& FileName)
{
    std::ifstream file(FileName, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces the whole file. The tests use it to plant a log whose header carries an age of their
// choice before the pass runs.
void WriteWhole(const std::string& FileName, const std::string& Text)
{
    std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
    file << Text;
}

// A collector driven by the test: no timer, its daily log in a temporary folder, the mails
// it hands over kept in Mails.
struct TCollectorSetup {
    // Either argument set to false is enough to keep an old log from being mailed: Recipient
    // empties the address, SendDailyLogs turns the sending off.
    explicit TCollectorSetup(bool Recipient = true, bool SendDailyLogs = true)
    {
        TKsEventsCollector::TOptions options;
        options.StartTimer = false;
        options.DailyLogFile = FileName;
        options.ObserverConnectTimeoutMs = 2000;
        Collector = std::make_unique<TKsEventsCollector>(options);
        // The lambda holds this, so the setup must stay where it was built for as long as the
        // collector can call it.
        Collector->SetMailProc([this](TKsDailyLogMail Mail) { Mails.push_back(std::move(Mail)); });
        // Captures by value: the constructor's parameters are gone by the time a pass asks for the
        // recipient.
        Collector->SetRecipientProc([=] {
            return TKsEventsCollector::TRecipient{"server@example.org", Recipient ? "admin@example.org" : "",
                                                  SendDailyLogs};
        });
    }

    // The order of these members matters. FileName is made from Folder, and Collector comes last
    // so that it is destroyed first, while the mails and the folder it uses still exist.
    TKsTempFolder Folder;
    const std::string FileName = Folder.File("daylog.log");
    std::vector<TKsDailyLogMail> Mails;
    std::unique_ptr<TKsEventsCollector> Collector;
};

// Passes take their time as an argument, so a file's age is exact and does not depend on the clock
// of the machine.
constexpr int64_t kNow = 1'800'000'000;

} // namespace

TEST(EventsCollector, TheFirstPassWritesTheHeaderTheStartMarkAndTheLines)
{
    TCollectorSetup setup;
    setup.Collector->AddEvent("[13/12/2026 10:00:00] first", 0);
    setup.Collector->AddEvent("[13/12/2026 10:00:01] an alert", 1);
    setup.Collector->AddEvent("[13/12/2026 10:00:02] second", 0);
    setup.Collector->CollectDailyLogAt(kNow);
    const std::string text = ReadWhole(setup.FileName);
    ASSERT_GE(text.size(), kKsDailyLogHeaderSize);
    EXPECT_EQ(text.substr(0, kKsDailyLogHeaderSize), FormatDailyLogHeader(kNow));
    // The header starts with the creation time in decimal seconds, and a NUL ends the digits.
    EXPECT_EQ(text.substr(0, 10), "1800000000");
    EXPECT_EQ(text[10], '\0');
    // Alerts reach the observers only.
    EXPECT_EQ(text.substr(kKsDailyLogHeaderSize),
              "***\r\n[13/12/2026 10:00:00] first\r\n[13/12/2026 10:00:02] second\r\n");
    EXPECT_EQ(setup.Collector->PendingLineCount(), 0u);
    // A pass without lines leaves the file alone.
    setup.Collector->CollectDailyLogAt(kNow + 2 * 86400);
    // By this pass the file is two days old, past the age for mailing, yet with nothing to write
    // it is neither changed nor mailed.
    EXPECT_EQ(ReadWhole(setup.FileName), text);
    EXPECT_TRUE(setup.Mails.empty());
}

// The file is UTF-8, as the mail that carries it declares: the server's Latin-1 text and a
// Linux client's UTF-8 name are each written in it as their characters.
TEST(EventsCollector, TheDailyLogIsWrittenInUtf8)
{
    TCollectorSetup setup;
    // The literal is split after \xe9 because a hex escape takes every hex digit that follows, and
    // the "e" of "es" is one. The single byte E9 must come out as the two bytes C3 A9.
    setup.Collector->AddEvent("[13/12/2026 10:00:00] Sauvegarde \"Donn\xe9" "es\" ouverte", 0);
    // This name is UTF-8 already, so its bytes must pass through as they are and not be encoded a
    // second time.
    setup.Collector->AddEvent("[13/12/2026 10:00:01] File \"\xc3\xa9t\xc3\xa9 \xe6\x96\x87.txt\" stored", 0);
    setup.Collector->CollectDailyLogAt(kNow);
    const std::string text = ReadWhole(setup.FileName).substr(kKsDailyLogHeaderSize);
    EXPECT_EQ(text, "***\r\n[13/12/2026 10:00:00] Sauvegarde \"Donn\xc3\xa9" "es\" ouverte\r\n"
                    "[13/12/2026 10:00:01] File \"\xc3\xa9t\xc3\xa9 \xe6\x96\x87.txt\" stored\r\n");
}

TEST(EventsCollector, TheDailyLogIsMailedOnceADayOld)
{
    struct Case {
        int64_t Age;
        bool Recipient;
        bool SendDailyLogs;
        bool Mailed;
    };
    // The limit is inclusive: 23 hours is too young, exactly 24 is enough. The two rows of 48
    // hours are old enough and fail only for want of a recipient or of the setting.
    const Case cases[] = {
        {23 * 3600, true, true, false},
        {24 * 3600, true, true, true},
        {48 * 3600, false, true, false},
        {48 * 3600, true, false, false},
    };
    for (const Case& c : cases) {
        // A new setup for each row gives each an empty folder and a collector on its first pass,
        // which is why "***" is expected every time.
        TCollectorSetup setup(c.Recipient, c.SendDailyLogs);
        WriteWhole(setup.FileName, FormatDailyLogHeader(kNow - c.Age) + "old line\r\n");
        setup.Collector->AddEvent("new line", 0);
        setup.Collector->CollectDailyLogAt(kNow);
        ASSERT_EQ(setup.Mails.size(), c.Mailed ? 1u : 0u) << c.Age;
        if (c.Mailed) {
            const TKsDailyLogMail& mail = setup.Mails[0];
            EXPECT_EQ(mail.From, "server@example.org");
            EXPECT_EQ(mail.To, "admin@example.org");
            EXPECT_EQ(mail.Subject.substr(0, 11), "Daily log (");
            EXPECT_EQ(mail.Body, "This is the daily log sent by your backup server.\r\n\r\n");
            EXPECT_EQ(mail.AttachmentName, "daylog.txt");
            // The new lines are in the mail too: the pass adds them to the old file before handing
            // it over, then removes the file.
            EXPECT_EQ(mail.Lines, (std::vector<std::string>{"old line", "***", "new line"}));
            EXPECT_FALSE(IsExistingFile(setup.FileName));
        } else {
            EXPECT_EQ(ReadWhole(setup.FileName).substr(kKsDailyLogHeaderSize), "old line\r\n***\r\nnew line\r\n");
        }
    }
}

TEST(EventsCollector, AHeaderThatDoesNotParseCountsAsADayOld)
{
    TCollectorSetup setup;
    // No digits can be read from this header, so the file has no known age. Counting it as old
    // gets it mailed and replaced.
    WriteWhole(setup.FileName, std::string(kKsDailyLogHeaderSize, 'x') + "line\r\n");
    setup.Collector->CollectDailyLogAt(kNow);
    ASSERT_EQ(setup.Mails.size(), 1u);
    int64_t created = 0;
    EXPECT_FALSE(ParseDailyLogHeader("12a", created));
    EXPECT_FALSE(ParseDailyLogHeader(std::string(kKsDailyLogHeaderSize, '\0'), created));
    EXPECT_TRUE(ParseDailyLogHeader(FormatDailyLogHeader(42), created));
    EXPECT_EQ(created, 42);
}

TEST(EventsCollector, APassThatCannotWriteKeepsItsLinesUpToTheCap)
{
    TCollectorSetup setup;
    // A folder where the file should be: it can be neither opened nor created.
    ASSERT_EQ(::mkdir(setup.FileName.c_str(), 0700), 0);
    setup.Collector->AddEvent("kept", 0);
    EXPECT_THROW(setup.Collector->CollectDailyLogAt(kNow), std::exception);
    // Two lines wait, not one: the start mark "***" and "kept".
    EXPECT_EQ(setup.Collector->PendingLineCount(), 2u);
    // With the two lines already waiting, the queue is offered the cap plus 2, so the two oldest,
    // "***" and "kept", are dropped.
    for (size_t i = 0; i < kKsDailyLogMaxLines; ++i) {
        setup.Collector->AddEvent("line", 0);
    }
    EXPECT_EQ(setup.Collector->PendingLineCount(), kKsDailyLogMaxLines);
    ASSERT_EQ(::rmdir(setup.FileName.c_str()), 0);
    setup.Collector->CollectDailyLogAt(kNow);
    const std::string text = ReadWhole(setup.FileName);
    // The count of dropped lines opens the log, directly followed by the first surviving "line";
    // the start mark was among those dropped.
    const std::string marker = "*** 2 older lines dropped: the daily log could not be written.\r\nline\r\n";
    EXPECT_EQ(text.substr(kKsDailyLogHeaderSize, marker.size()), marker);
    EXPECT_EQ(setup.Collector->PendingLineCount(), 0u);
}

TEST(EventsCollector, ObserversReceiveEachLineAndOneThatRefusesIsDropped)
{
    TCollectorSetup setup;
    TKsListener listener("127.0.0.1", 0);
    uint16_t deadPort = 0;
    {
        // Opened on port 0 to be given a free port, then closed at the end of the block, which
        // leaves a port number that refuses connections.
        TKsListener closed("127.0.0.1", 0);
        deadPort = closed.Port();
    }
    setup.Collector->RegisterObserver("127.0.0.1", listener.Port());
    setup.Collector->RegisterObserver("127.0.0.1", deadPort);
    // Registering does not weed out the dead observer; it is dropped only once a line fails to
    // reach it.
    EXPECT_EQ(setup.Collector->ObserverCount(), 2u);
    const std::vector<std::string> lines = {"[13/12/2026 10:00:00] one", "[13/12/2026 10:00:01] alert"};
    setup.Collector->AddEvent(lines[0], 0);
    setup.Collector->AddEvent(lines[1], 1);
    for (const std::string& line : lines) {
        // One connection per line, closed after it.
        std::unique_ptr<TKsAcceptedConnection> peer = listener.Accept(10000);
        ASSERT_TRUE(peer);
        peer->SetReadTimeout(60000);
        // Room for the line and its "\r\n".
        std::string received(line.size() + 2, '\0');
        peer->ReadBytes(received.data(), received.size());
        EXPECT_EQ(received, line + "\r\n");
        EXPECT_THROW(peer->ReadLn(), EKsNetworkError);
    }
    // Delivery goes on apart from this thread, so the count is read only after the observers are
    // idle; earlier it could still be 2.
    ASSERT_TRUE(setup.Collector->WaitObserversIdle(10000));
    EXPECT_EQ(setup.Collector->ObserverCount(), 1u);
}

TEST(EventsCollector, TheQuotaReportListsUsersBySection)
{
    EXPECT_EQ(BuildQuotaReport({}), "");
    TKsQuotaReportEntry within;
    within.UserId = 1;
    within.LoginName = "alice@office";
    within.UsedVersions = 12;
    within.VersionsSoftLimit = 10;
    within.UsedSize = 2048;
    within.SizeSoftLimit = 1024;
    within.ExceedDate = 86400;           // 02/01/1970
    within.GraceExpirationDate = 172800; // 03/01/1970
    // A copy, so the two entries differ only in user and in the expired grace, which alone decides
    // the section.
    TKsQuotaReportEntry over = within;
    over.UserId = 2;
    over.LoginName = "bob@office";
    over.GraceExpired = true;
    const std::string report = BuildQuotaReport({within, over});
    // rfind from position 0 can match only at the start, so this checks that the report begins
    // with the users still in grace.
    EXPECT_EQ(report.rfind("The following users have their versions or disk quota exceeded but have time to clean "
                           "their accounts :\r\n  alice@office - (12v./10v. - ",
                           0),
              0u);
    EXPECT_NE(report.find(", since 02/01/1970, grace expiration date: 03/01/1970)\r\n"), std::string::npos);
    EXPECT_NE(report.find("The following users have their versions or disk quota exceeded : \r\n  bob@office - "
                          "(12v./10v. - "),
              std::string::npos);
    // The last 21 characters are the end of bob's line: once the grace is over, its expiration
    // date is no longer given.
    EXPECT_EQ(report.substr(report.size() - 21), ", since 02/01/1970)\r\n");
    // A section without users is absent.
    EXPECT_EQ(BuildQuotaReport({over}).find("have time"), std::string::npos);
}

TEST(EventsCollector, TheDailyLogMailReachesTheMailServerWithItsAttachment)
{
    TKsFakeSmtpServer smtp;
    TKsMailConfigSettings settings;
    settings.MailSMTP = "127.0.0.1";
    settings.MailSMTPPort = smtp.Port();
    TKsMailSender sender(settings, false);
    sender.SetTimeouts({5000, 10000});
    TCollectorSetup setup;
    // Takes the place of the setup's own proc, so the mail goes to the sender's queue and not to
    // Mails. The sender is declared before the setup and so outlives the collector that uses it.
    setup.Collector->SetMailProc(DailyLogMailQueue(sender));
    TKsQuotaReportEntry entry;
    entry.UserId = 4;
    entry.LoginName = "carol@office";
    entry.UsedVersions = 3;
    entry.VersionsSoftLimit = 2;
    entry.GraceExpired = true;
    setup.Collector->SetQuotaSnapshotProc([=] { return std::vector<TKsQuotaReportEntry>{entry}; });
    WriteWhole(setup.FileName, FormatDailyLogHeader(kNow - 86400) + "[12/12/2026 09:00:00] yesterday\r\n");
    setup.Collector->AddEvent("[13/12/2026 09:00:00] today", 0);
    setup.Collector->CollectDailyLogAt(kNow);
    // The pass only queues the mail; nothing is sent until FlushQueue.
    ASSERT_EQ(sender.QueuedCount(), 1u);
    EXPECT_EQ(sender.FlushQueue(), 1);
    ASSERT_TRUE(smtp.WaitForTransactions(1, std::chrono::seconds(10)));
    const TKsSmtpTransaction mail = smtp.Transactions()[0];
    EXPECT_EQ(mail.MailFrom, "server@example.org");
    EXPECT_EQ(mail.RcptTo, std::vector<std::string>{"admin@example.org"});
    EXPECT_NE(mail.Data.find("Subject: Daily log ("), std::string::npos);
    EXPECT_NE(mail.Data.find("This is the daily log sent by your backup server."), std::string::npos);
    EXPECT_NE(mail.Data.find("  carol@office - (3v./2v. - "), std::string::npos);
    EXPECT_NE(mail.Data.find("daylog.txt"), std::string::npos);
    EXPECT_NE(mail.Data.find("[12/12/2026 09:00:00] yesterday"), std::string::npos);
    EXPECT_NE(mail.Data.find("[13/12/2026 09:00:00] today"), std::string::npos);
    EXPECT_FALSE(IsExistingFile(setup.FileName));
}

TEST(EventsCollector, TheQuotaSnapshotTakesTheUsersPastASoftLimitInIdOrder)
{
    TKsUsersManager users;
    // Added out of order, so that the ascending ids expected below come from the snapshot and not
    // from the order of adding.
    for (const int64_t id : {7, 3, 5}) {
        TKsUserStruct record{};
        record.UserID = id;
        CopyToCharArray(record.UserName, Format("user%d", id));
        record.Rights = 1;
        record.GroupID = -1;
        users.AddUserFromRecord(record, nullptr);
    }
    const int64_t now = LocalNowSeconds();
    // 3: past the version soft limit, grace over; 5: within its limits; 7: past the size soft
    // limit, within grace.
    TKsUserQuotas& three = users.FindUser(3)->Quotas();
    three.SetLimits(10, 0, 0, 0);
    three.SetBaseUsage(11, 0);
    // The grace is in hours: exceeded 7200 s ago with 1 hour of grace, it ran out 3600 s ago.
    three.SetGracePeriod(1);
    three.SetExceedDate(now - 7200);
    users.FindUser(5)->Quotas().SetLimits(10, 0, 0, 0);
    TKsUserQuotas& seven = users.FindUser(7)->Quotas();
    seven.SetLimits(0, 0, 1000, 0);
    seven.SetBaseUsage(1, 2000);
    // Exceeded one hour ago with 48 hours of grace, so 47 remain; the margins of an hour or more
    // keep the few moments the test takes from changing either result.
    seven.SetGracePeriod(48);
    seven.SetExceedDate(now - 3600);
    const std::vector<TKsQuotaReportEntry> entries = SnapshotQuotaReport(users);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].UserId, 3);
    EXPECT_EQ(entries[0].LoginName, users.FindUser(3)->GetLoginName());
    EXPECT_EQ(entries[0].UsedVersions, 11);
    EXPECT_EQ(entries[0].VersionsSoftLimit, 10);
    EXPECT_TRUE(entries[0].GraceExpired);
    EXPECT_EQ(entries[1].UserId, 7);
    EXPECT_EQ(entries[1].UsedSize, 2000);
    EXPECT_EQ(entries[1].SizeSoftLimit, 1000);
    EXPECT_FALSE(entries[1].GraceExpired);
    EXPECT_EQ(entries[1].GraceExpirationDate, now - 3600 + 48 * 3600);
}
