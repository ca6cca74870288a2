// Names beyond ASCII at the edges where a run's texts leave the system, as a client program
// (kshost) runs a backup against vaultrun: a backup named in the console (UTF-8) and a Linux
// root folder whose name holds characters beyond Latin-1. The saved alert is ISO-8859-1, as
// its record says, and the report mail is UTF-8, as its header says, each whole.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksFakeSmtpServer.h"
#include "ksHostRun.h"
#include "ksHostMailSite.h"
#include "ksKernelTestSupport.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

// "Données 文" as the console sends it, and a folder "文件 été" of a Linux client.
const std::string kBackupName = "Donn\xc3\xa9" "es \xe6\x96\x87";
const std::string kFolderName = "\xe6\x96\x87\xe4\xbb\xb6 \xc3\xa9t\xc3\xa9";

class HostTextEdges : public HostMailSiteTest {
protected:
    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }
};

} // namespace

TEST_F(HostTextEdges, TheAlertIsLatin1AndTheMailUtf8Whole)
{
    const std::string tree = FFolder.File(kFolderName) + "/";
    fs::create_directories(tree);
    WriteTextFile(tree + "\xc3\xa9t\xc3\xa9.txt", "summer");
    const int64_t backup = FSite->CreateBackup(kBackupName);
    ASSERT_GE(FSite->AddRoot(backup, tree), 0);
    fs::create_directories(ProfileFile(""));
    WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nReportRecipients=ann@example.org\n");
    fs::remove(ProfileFile("alerts/kshost.ksa"));

    const size_t mailed = FSmtp->Transactions().size();
    std::vector<std::string> options = KshostLogin(FSite->Port(), backup);
    options.insert(options.end(), {"--op", "backup"});
    const THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    ASSERT_EQ(run.ExitCode, 0) << run.Output;

    // ISO-8859-1 throughout: "é" is one byte, "文" has no Latin-1 form.
    const std::string alert = KshostAlertText(ConfigHome());
    EXPECT_EQ(alert.rfind("La sauvegarde \"Donn\xe9" "es ?\" a \xe9t\xe9 ex\xe9" "cut\xe9" "e avec succ\xe8s", 0), 0u)
        << alert;

    ASSERT_TRUE(FSmtp->WaitForTransactions(mailed + 1, std::chrono::seconds(60))) << "no report mailed";
    const std::string mail = KsUnquotedMail(FSmtp->Transactions()[mailed].Data);
    EXPECT_NE(mail.find("charset=\"utf-8\""), std::string::npos) << mail;
    EXPECT_NE(mail.find(kBackupName), std::string::npos) << mail;
    EXPECT_NE(mail.find("Traitement de \"" + tree + "\"."), std::string::npos) << mail;
    EXPECT_EQ(mail.find("?\xe6"), std::string::npos) << mail;
}
