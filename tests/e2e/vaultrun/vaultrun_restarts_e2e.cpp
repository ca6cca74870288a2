// What the real vaultrun leaves when it ends under work, over TCP: a mail server that accepts
// and never answers holds no stop, and the report mails it kept from going leave at the next
// start in the order they were queued; a run in flight when the server is killed is in the
// history at the next start, failed, with a report that says it was interrupted.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksConnection.h"
#include "ksFakeSmtpServer.h"
#include "ksPolling.h"
#include "ksSessionRecords.h"
#include "ksTempCatalog.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
constexpr int kSigKill = 9;

// One value of the catalog, read in a connection of its own (a fresh snapshot each time).
int64_t CatalogValue(TKsVaultrunSite& Site, const std::string& Sql, int64_t BackupId)
{
    return ReadCatalogValue(Site.Server().CatalogPath(), Sql, BackupId);
}

// A session of the site's user for BackupId, as the kernel opens it; with Recipients, its
// reports are mailed to them.
int64_t OpenRunSession(TKsVaultrunSite& Site, int64_t BackupId, const std::string& Recipients = "")
{
    TKsConnectionSettings settings = Site.Settings();
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, -1, 0);
    login.Options = kKsSessionForBackup;
    login.SessionBID = BackupId;
    if (!Recipients.empty()) {
        login.Options |= kKsSessionMailReports;
        std::memset(login.ReportRecipientsMailAddresses, 0, sizeof login.ReportRecipientsMailAddresses);
        Recipients.copy(login.ReportRecipientsMailAddresses, sizeof login.ReportRecipientsMailAddresses - 1);
    }
    int64_t session = -1;
    EXPECT_EQ(ksbOpenSession(&settings, login, &session), kSuccess);
    return session;
}


size_t CountOf(const std::string& Text, const std::string& Part)
{
    size_t count = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

TEST(VaultrunRestarts, AMailServerThatNeverAnswersHoldsNoStopAndTheMailsGoAtTheNextStart)
{
    TKsFakeSmtpServer::TOptions options;
    options.Silent = true;
    TKsFakeSmtpServer smtp(options);
    TKsVaultrunConfig config;
    config.ExtraSections = KsReportMailSections(smtp.Port());
    TKsVaultrunSite site(config);
    ASSERT_TRUE(site.Ready());

    // Each run's report is queued as it ends; the first one's exchange hangs.
    constexpr int kRuns = 5;
    std::vector<std::string> names;
    for (int i = 0; i < kRuns; ++i) {
        names.push_back(Format("Mailed %d", i));
        const int64_t backup = site.CreateBackup(names.back());
        const int64_t session = OpenRunSession(site, backup, Format("ops%d@example.org", i));
        auto connection = site.Connect();
        TKsUploadClient client(*connection, session);
        client.StartTransaction(backup);
        client.Commit();
        // The kernel's end of a run: its events flushed, the report stored and mailed.
        EXPECT_EQ(ksbFlushEventLog(site.Settings(), session, backup, names.back().c_str(), tkBackup), kSuccess);
    }
    ASSERT_TRUE(WaitUntil([&] { return smtp.Connections() >= 1; }, std::chrono::seconds(60)));
    const int code = site.Server().Stop();
    EXPECT_NE(code, 128 + kSigKill) << "the server did not stop by itself";
    const std::string output = site.Server().Output();
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_NE(output.find(Format("Mail \"Report\" to ops%d@example.org kept for the next start", i)),
                  std::string::npos)
            << output;
    }

    smtp.SetSilent(false);
    ASSERT_TRUE(site.Server().Start());
    ASSERT_TRUE(smtp.WaitForTransactions(kRuns, std::chrono::seconds(120))) << site.Server().Output();
    const std::vector<TKsSmtpTransaction> mails = smtp.Transactions();
    ASSERT_EQ(mails.size(), static_cast<size_t>(kRuns));
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(mails[static_cast<size_t>(i)].RcptTo, std::vector<std::string>{Format("ops%d@example.org", i)});
        EXPECT_NE(mails[static_cast<size_t>(i)].Data.find(names[static_cast<size_t>(i)]), std::string::npos);
    }
    // Sent once: a later stop finds nothing left.
    site.Server().Stop();
    EXPECT_EQ(CountOf(site.Server().Output(), "kept for the next start"), 0u);
}

TEST(VaultrunRestarts, ARunInFlightWhenTheServerIsKilledIsRecordedAsInterrupted)
{
    TKsVaultrunSite site;
    ASSERT_TRUE(site.Ready());
    const int64_t backup = site.CreateBackup("Killed");
    const int64_t root = site.AddRoot(backup, "/data/killed");
    const int64_t finished = site.CreateBackup("Finished");
    const std::string failedRuns =
        "SELECT COUNT(*) AS N FROM TBACKUPEXECS WHERE BACKUPID=:BackupID AND TERMINAISON=1 AND ERRORSCOUNT=1";
    {
        const int64_t session = OpenRunSession(site, finished);
        auto connection = site.Connect();
        TKsUploadClient client(*connection, session);
        client.StartTransaction(finished);
        client.Commit();
    }
    const int64_t session = OpenRunSession(site, backup);
    auto connection = site.Connect();
    TKsUploadClient client(*connection, session);
    client.StartTransaction(backup);
    client.SetCurrentRoot(root);
    ASSERT_TRUE(client.PutFile("half.txt", {std::vector<uint8_t>{'h', 'a', 'l', 'f'}}));
    ASSERT_EQ(CatalogValue(site, failedRuns, backup), 0);

    site.Server().Kill();
    connection.reset();
    ASSERT_TRUE(site.Server().Start());
    EXPECT_EQ(CatalogValue(site, failedRuns, backup), 1);
    EXPECT_EQ(CatalogValue(site, "SELECT COUNT(*) AS N FROM TBACKUPEXECS WHERE BACKUPID=:BackupID", backup), 1);
    // A run that had ended is not recorded again.
    EXPECT_EQ(CatalogValue(site, "SELECT COUNT(*) AS N FROM TBACKUPEXECS WHERE BACKUPID=:BackupID", finished), 1);
    const int64_t action =
        CatalogValue(site, "SELECT MAX(ID) AS N FROM TBACKUPEXECS WHERE BACKUPID=:BackupID", backup);
    const std::string report = site.OperationReport(action, site.Server().File("interrupted.xml"));
    EXPECT_NE(report.find("The server ended while the run was in progress: the run was interrupted."),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("GlobalSuccess=\"0\""), std::string::npos) << report;
    // Recorded once: the next start finds it no more.
    site.Server().Stop();
    ASSERT_TRUE(site.Server().Start());
    EXPECT_EQ(CatalogValue(site, "SELECT COUNT(*) AS N FROM TBACKUPEXECS WHERE BACKUPID=:BackupID", backup), 1);
}
