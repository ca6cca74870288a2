// A run is counted as it went, against vaultrun through kshost: a file the kernel stored on a
// later try, after the server had failed its first upload, is one stored file in the history,
// the report and the mail, and no failure anywhere. A run that meets a full storage (a small
// file system mounted over its backup's storage folder) says so once, to the host, in the log,
// the report and the mail, sends nothing more, and files what it could not store under an
// error of writing.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "ksFakeSmtpServer.h"
#include "ksHostMailSite.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kBackupClass = 0; // the operation's transaction kind
constexpr int32_t kEndCompleted = 0;
constexpr uint32_t kSuccess = 0x80000000u;

// Bytes no compression shortens, so that the file goes as several whole blocks.
std::string Incompressible(size_t Size, unsigned Seed)
{
    std::mt19937 random(Seed);
    std::string bytes(Size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

class HostRunCounts : public HostMailSiteTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FSite != nullptr && FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        fs::create_directories(FTree);
        fs::create_directories(ProfileFile(""));
        WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nReportRecipients=ann@example.org\n");
    }

    // A backup of the test's tree, named after the test.
    int64_t NewBackup()
    {
        const int64_t backup = FSite->CreateBackup(::testing::UnitTest::GetInstance()->current_test_info()->name());
        FRoot = FSite->AddRoot(backup, FTree);
        return backup;
    }

    // The newest run of Class on Backup in the user's history; ActionID -1 when none.
    static TKsActionsHistoryStruct Newest(int64_t Backup, uint8_t Class)
    {
        TKsActionsHistoryStruct newest{};
        newest.ActionID = -1;
        for (const TKsActionsHistoryStruct& action : FSite->History()) {
            if (action.BackupID == Backup && action.ActionClass == Class && action.ActionID > newest.ActionID) {
                newest = action;
            }
        }
        return newest;
    }

    std::string ReportOf(const TKsActionsHistoryStruct& Action)
    {
        return FSite->OperationReport(Action.ActionID,
                                      FFolder.File("report-" + std::to_string(Action.ActionID) + ".xml"));
    }

    // The first mail from the From'th on that holds Text, unquoted, waited for: the suite's
    // earlier runs mail at their own pace. "" (and a test failure) when none comes.
    static std::string MailOf(const std::string& Text, size_t From)
    {
        std::string found;
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::vector<TKsSmtpTransaction> mails = FSmtp->Transactions();
                for (size_t index = From; index < mails.size(); ++index) {
                    std::string text = KsUnquotedMail(mails[index].Data);
                    if (text.find(Text) != std::string::npos) {
                        found = std::move(text);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60)))
            << "no mail holds " << Text;
        return found;
    }

    // How many times Text stands in Whole.
    static size_t Occurrences(const std::string& Whole, const std::string& Text)
    {
        size_t count = 0;
        for (size_t at = Whole.find(Text); at != std::string::npos; at = Whole.find(Text, at + 1)) {
            ++count;
        }
        return count;
    }

    std::string FTree;
    int64_t FRoot = -1;
};

} // namespace

// The connection of a file's upload is lost in the middle of a block: the server fails that
// upload, the kernel tries the file again on a fresh connection and stores it. The file is
// stored, once: no error in the history, no failure in the report, the mail says the run
// succeeded, and the host heard success.
TEST_F(HostRunCounts, AFileStoredOnALaterTryIsStoredNotFailed)
{
    const int64_t backup = NewBackup();
    const std::string big = Incompressible(600 << 10, 17);
    WriteTextFile(FTree + "big.bin", big);
    WriteTextFile(FTree + "small-1.txt", "the first small file");
    WriteTextFile(FTree + "small-2.txt", "the second small file");
    const size_t mailed = FSmtp->Transactions().size();

    TKsRecordingRelay relay(FSite->Port());
    // Well inside the file's first block: past the request, its header and the block's header.
    relay.ArmFault(TKsRelayFault::Cut, "big.bin", TKsRelaySide::FromClient, 100 << 10);
    std::vector<std::string> options = KshostLogin(relay.Port(), backup);
    options.insert(options.end(), {"--op", "backup"});
    const THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    ASSERT_TRUE(relay.FaultHit());
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(run.LinesOf("OnBackupSucceeded").size(), 1u) << run.Output;
    size_t puts = 0;
    for (const TKsRelayQuery& put : relay.QueriesOf("PutFile")) {
        puts += put.Properties.count("RelativePath") != 0 && put.Properties.at("RelativePath") == "big.bin" ? 1 : 0;
    }
    EXPECT_GE(puts, 2u) << "the file was tried again";

    const TKsActionsHistoryStruct action = Newest(backup, kBackupClass);
    ASSERT_GE(+action.ActionID, 0);
    EXPECT_EQ(+action.TransactionEnd, kEndCompleted);
    EXPECT_EQ(+action.Erroneous, 0);
    EXPECT_EQ(+action.Updated, 3);
    const std::string report = ReportOf(action);
    EXPECT_NE(report.find("GlobalSuccess=\"1\""), std::string::npos) << report;
    EXPECT_EQ(report.find("<StreamReadErrors>"), std::string::npos) << report;
    EXPECT_NE(report.find("<ErrorsFile>0</ErrorsFile>"), std::string::npos) << report;
    EXPECT_NE(report.find("<UploadedContent>3</UploadedContent>"), std::string::npos) << report;
    EXPECT_EQ(Occurrences(report, "<File>big.bin</File>"), 1u) << report;

    const std::string mail = MailOf("Rapport de sauvegarde pour \"AFileStoredOnALaterTryIsStoredNotFailed\"", mailed);
    EXPECT_NE(mail.find(Latin1ToUtf8("Bilan : l'op\xe9ration a r\xe9ussi.")), std::string::npos) << mail;
    EXPECT_EQ(mail.find(Latin1ToUtf8("n'ont pu \xeatre trait\xe9s")), std::string::npos) << mail;
    EXPECT_EQ(mail.find(Latin1ToUtf8("Il y a eu une erreur lors de la lecture des flux")), std::string::npos) << mail;

    // What was stored is the file.
    const std::string target = FFolder.File("restored");
    std::vector<std::string> restore = KshostLogin(FSite->Port(), backup);
    restore.insert(restore.end(), {"--op", "restore", "--target", std::to_string(FRoot) + ":" + target});
    const THostRun restored = RunKshost(restore, FFolder.Path(), ConfigHome(), RuntimeDir());
    ASSERT_EQ(restored.ExitCode, 0) << restored.Output;
    EXPECT_TRUE(ReadTextFile(target + "/big.bin") == big);
}

namespace {

// A file system of Bytes mounted over Folder (made first) while the object lives; Mounted()
// false where this process may not mount (not root, no mount rights).
class TSmallFileSystem {
public:
    TSmallFileSystem(const std::string& Folder, size_t Bytes) : FFolder(Folder)
    {
        fs::create_directories(Folder);
        FMounted = ::mount("tmpfs", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           ("size=" + std::to_string(Bytes)).c_str()) == 0;
    }
    ~TSmallFileSystem()
    {
        if (FMounted) {
            ::umount2(FFolder.c_str(), MNT_DETACH);
        }
    }
    TSmallFileSystem(const TSmallFileSystem&) = delete;
    TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

    bool Mounted() const { return FMounted; }

private:
    const std::string FFolder;
    bool FMounted = false;
};

} // namespace

// Six files of 400 KB go one after the other into a storage folder of 1 MB: two fit, the third
// finds no room. The server says it once (one log line, the report's and the mail's opening
// line), refuses the rest of the run's content before any of it comes, and files the four
// files under an error of writing; the kernel tries the full file once, sends no other, and
// tells its host once. The history, the report and the host count the same.
TEST_F(HostRunCounts, AFullStorageIsSaidOnceAndStopsTheRun)
{
    const int64_t backup = NewBackup();
    WriteTextFile(ProfileFile("backup.ini"), "[Backup]\nSenderThreads=1\nReportRecipients=ann@example.org\n");
    // The first run, with nothing to store, makes the backup's folder.
    {
        const size_t before = FSmtp->Transactions().size();
        std::vector<std::string> options = KshostLogin(FSite->Port(), backup);
        options.insert(options.end(), {"--op", "backup"});
        const THostRun first = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        ASSERT_EQ(first.ExitCode, 0) << first.Output;
        // Its mail is queued: it must not pass for the next run's.
        ASSERT_TRUE(FSmtp->WaitForTransactions(before + 1, std::chrono::seconds(60))) << "no report mailed";
    }
    std::string backupFolder;
    for (const auto& entry : fs::directory_iterator(FSite->StoragePath())) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = "_" + std::to_string(backup);
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            backupFolder = entry.path().string();
        }
    }
    ASSERT_FALSE(backupFolder.empty()) << FSite->StoragePath();
    const std::string storage = backupFolder + "/storage";
    ASSERT_TRUE(!fs::exists(storage) || fs::is_empty(storage));
    TSmallFileSystem small(storage, 1 << 20);
    if (!small.Mounted()) {
        GTEST_SKIP() << "this process may not mount a file system: a full storage is not tested";
    }
    const std::vector<std::string> names = {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin", "f6.bin"};
    for (size_t index = 0; index < names.size(); ++index) {
        WriteTextFile(FTree + names[index], Incompressible(400 << 10, static_cast<unsigned>(100 + index)));
    }
    const size_t mailed = FSmtp->Transactions().size();

    TKsRecordingRelay relay(FSite->Port());
    std::vector<std::string> options = KshostLogin(relay.Port(), backup);
    options.insert(options.end(), {"--op", "backup"});
    const THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());

    // The host: two files done, four failed, and one word of the full storage.
    EXPECT_EQ(run.LinesOf("OnFileDone").size(), 2u) << run.Output;
    EXPECT_EQ(run.LinesOf("OnFileFailed").size(), 4u) << run.Output;
    size_t toldFull = 0;
    for (const std::string& line : run.LinesOf("OnFileError")) {
        const std::string text = EventPath(line);
        EXPECT_EQ(text.find("not backed up"), std::string::npos) << line;
        toldFull += text.find("The storage of account \"main\" is full. (590): the run sends no more files.") !=
                        std::string::npos
                    ? 1
                    : 0;
    }
    EXPECT_EQ(toldFull, 1u) << run.Output;
    EXPECT_NE(KshostAlertText(ConfigHome()).find("is full"), std::string::npos);
    // The file that found no room was tried once, after the two stored; no later file was
    // offered.
    std::vector<std::string> puts;
    for (const TKsRelayQuery& put : relay.QueriesOf("PutFile")) {
        puts.push_back(put.Properties.at("RelativePath"));
    }
    ASSERT_EQ(puts.size(), 3u) << run.Output;
    EXPECT_EQ(std::set<std::string>(puts.begin(), puts.end()).size(), 3u);
    const std::set<std::string> sent = {puts[0], puts[1]};
    std::vector<std::string> unstored;
    for (const std::string& name : names) {
        if (sent.count(name) == 0) {
            unstored.push_back(name);
        }
    }

    // The history and the report count what the host saw.
    const TKsActionsHistoryStruct action = Newest(backup, kBackupClass);
    ASSERT_GE(+action.ActionID, 0);
    EXPECT_EQ(+action.Erroneous, 4);
    EXPECT_EQ(+action.Updated, 2);
    const std::string report = ReportOf(action);
    EXPECT_NE(report.find("<StorageFull>main</StorageFull>"), std::string::npos) << report;
    const size_t list = report.find("<StreamStoreErrors>");
    ASSERT_NE(list, std::string::npos) << report;
    const std::string notStored = report.substr(list, report.find("</StreamStoreErrors>", list) - list);
    for (const std::string& name : unstored) {
        EXPECT_EQ(Occurrences(notStored, "<File>" + name + "</File>"), 1u) << name << "\n" << report;
        EXPECT_EQ(Occurrences(report, "<File>" + name + "</File>"), 1u) << name << "\n" << report;
    }
    const size_t updated = report.find("<UpdatedFilesContent>");
    ASSERT_NE(updated, std::string::npos) << report;
    for (const std::string& name : sent) {
        EXPECT_NE(report.find("<File>" + name + "</File>", updated), std::string::npos) << name << "\n" << report;
    }
    for (const char* list : {"<StreamReadErrors>", "<LockedFiles>", "<StreamWriteErrors>"}) {
        EXPECT_EQ(report.find(list), std::string::npos) << list << "\n" << report;
    }

    // The mail opens with it, under its verdict. The suite's earlier runs mail at their pace:
    // the run's own mail is the one that names the full storage.
    const std::string full = Latin1ToUtf8("Le stockage du compte \"main\" est plein");
    const std::string mail = MailOf(full, mailed);
    ASSERT_FALSE(mail.empty()) << "no mail names the full storage";
    const size_t verdict = mail.find("Bilan : ");
    ASSERT_NE(verdict, std::string::npos) << mail;
    const size_t opening = mail.find(full);
    EXPECT_LT(opening, mail.find("Rapport de sauvegarde")) << mail;
    EXPECT_NE(mail.find(Latin1ToUtf8("Il y a eu une erreur lors de l'\xe9"
                                     "criture des flux")),
              std::string::npos)
        << mail;
    EXPECT_EQ(mail.find(Latin1ToUtf8("erreur lors de la lecture des flux")), std::string::npos) << mail;

    // The log: one line for the full storage, none for each file it refused.
    const std::string said = Format("The storage of account \"main\" is full: backup #%d", backup);
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(FSite->Server().Output(), said) >= 1; },
                          std::chrono::seconds(30)))
        << FSite->Server().Output();
    const std::string output = FSite->Server().Output();
    EXPECT_EQ(Occurrences(output, said), 1u) << output;
    EXPECT_EQ(Occurrences(output, "(590)"), 0u) << output;
    EXPECT_EQ(Occurrences(output, "Cannot write data block"), 0u) << output;
}
