// What a run leaves in the server's records, read back as the console reads them (the user's
// history and the stored operation report, through the gateway library's exports), against the
// real program: the dates of a run span the run at both levels of its report; a restore counts
// what it restored and each failed file once, whatever the backup's report options; a run of
// property changes lists its files; a client's accented names come back as they went; a run
// whose start the server refused is a failure that says why; and the server's log and console
// show the names as they are.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksEventRecords.h"
#include "ksExceptions.h"
#include "ksFakeSmtpServer.h"
#include "ksMd5.h"
#include "ksText.h"
#include "ksSessionRecords.h"
#include "ksStackBase.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
// "café crème.txt" as a Linux client names it.
const std::string kAccented = "caf\xc3\xa9 cr\xc3\xa8me.txt";
constexpr int kClientLockedFile = 6;
constexpr int kClientRestoredFile = 16;
constexpr int kFailed = 1;

std::vector<uint8_t> Bytes(const std::string& Text)
{
    return {Text.begin(), Text.end()};
}

// The value of attribute Name in the Index-th (from 0) opening tag of Element in Xml; "" (and a
// test failure) when there is none.
std::string Attribute(const std::string& Xml, const std::string& Element, const std::string& Name, int Index = 0)
{
    size_t at = 0;
    for (int i = 0; i <= Index; ++i) {
        at = Xml.find("<" + Element + " ", i == 0 ? 0 : at + 1);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << Element << " #" << Index << " in\n" << Xml;
            return "";
        }
    }
    const size_t end = Xml.find('>', at);
    const size_t value = Xml.find(" " + Name + "=\"", at);
    if (value == std::string::npos || value > end) {
        ADD_FAILURE() << "no " << Name << " in " << Xml.substr(at, end - at);
        return "";
    }
    const size_t start = value + Name.size() + 3;
    return Xml.substr(start, Xml.find('"', start) - start);
}

int64_t IntAttribute(const std::string& Xml, const std::string& Element, const std::string& Name, int Index = 0)
{
    return std::stoll("0" + Attribute(Xml, Element, Name, Index));
}

// The text of the first element Name of Xml, "" when there is none.
std::string ElementText(const std::string& Xml, const std::string& Name)
{
    const std::string open = "<" + Name + ">";
    const size_t at = Xml.find(open);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + open.size();
    return Xml.substr(start, Xml.find("</" + Name + ">", start) - start);
}

// The list of files Name of Xml in order: the File elements between its tags.
std::vector<std::string> FileList(const std::string& Xml, const std::string& Name)
{
    std::vector<std::string> files;
    const std::string list = ElementText(Xml, Name);
    for (size_t at = list.find("<File>"); at != std::string::npos; at = list.find("<File>", at + 1)) {
        const size_t start = at + 6;
        files.push_back(list.substr(start, list.find("</File>", start) - start));
    }
    return files;
}

// One run as the kernel makes it: a session of the site's user of its own (its start is the
// run's), on a connection of its own.
class TRun {
public:
    // With Recipients, a session for BackupID (as the kernel opens it) whose reports are mailed
    // to them.
    explicit TRun(TKsVaultrunSite& Site, const std::string& Recipients = "", int64_t BackupID = -1)
        : FSettings(Site.Settings())
    {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, -1, 0);
        if (!Recipients.empty()) {
            login.Options = kKsSessionForBackup | kKsSessionMailReports;
            login.SessionBID = BackupID;
            std::memset(login.ReportRecipientsMailAddresses, 0, sizeof login.ReportRecipientsMailAddresses);
            Recipients.copy(login.ReportRecipientsMailAddresses, sizeof login.ReportRecipientsMailAddresses - 1);
        }
        EXPECT_EQ(ksbOpenSession(&FSettings, login, &FSession), kSuccess);
        FConnection.Connect("127.0.0.1", Site.Port());
        FConnection.SetReadTimeout(120000);
        FClient = std::make_unique<TKsUploadClient>(FConnection, FSession);
    }
    ~TRun()
    {
        FClient.reset();
        ksbCloseSession(FSettings, FSession);
        ksbGracefullyDisconnectSockets(FSettings, FSession);
    }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    TKsUploadClient& Client() { return *FClient; }
    TKsClientConnection& Connection() { return FConnection; }
    int64_t Session() const { return FSession; }

    // The kernel's end of a run: the events flushed into the run's record.
    void Flush(int64_t BackupID, const std::string& Name, int32_t Class)
    {
        EXPECT_EQ(ksbFlushEventLog(FSettings, FSession, BackupID, Name.c_str(), Class), kSuccess);
    }

    void NotifyEvent(int32_t Class, const std::string& Content)
    {
        TKsClientEventRequest event;
        event.Class = Class;
        event.Content = Content;
        event.ClientDate = LocalNowSeconds();
        TKsGatewayStack::WriteNotifyClientEventRequest(FConnection, FSession, event);
        TKsStackBase::ReadNotificationExpecting(FConnection, {100});
    }

    TKsFileVersionItems RootVersions()
    {
        TKsVersionsListParams params;
        params.Date = Now() + 1;
        TKsBackupStack::WriteGetRootVersionsRequest(FConnection, FSession, params);
        TKsFileVersionItems items;
        TKsBackupStack::ReadGetRootVersionsResponse(FConnection, items);
        return items;
    }

    // Downloads the version; with RefuseBlock >= 0 the client refuses that block as a kernel
    // that cannot decode it does, and the server's error reply is read.
    void Download(int64_t VersionID, int RefuseBlock = -1)
    {
        TKsBackupStack::WriteGetFileRequest(FConnection, FSession, VersionID, 0);
        TKsGetFileResponse response;
        TKsBlockStack::ReadGetFileResponse(FConnection, response);
        for (int32_t i = 0; i < response.BlocksCount; ++i) {
            std::string hash;
            int32_t original = 0;
            int32_t size = 0;
            bool last = false;
            ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(FConnection, hash, original, size, last));
            if (i == RefuseBlock) {
                TKsStackBase::SendError(FConnection, 500, "The block cannot be decoded.");
                try {
                    std::string line;
                    TKsStatus status;
                    TKsStackBase::ReadNextStatusLine(FConnection, line, status);
                    ADD_FAILURE() << "the server did not answer the refusal with an error: " << line;
                } catch (const EKsProtocolError&) {
                    // The transfer ended; the server said so.
                }
                return;
            }
            TKsBlockStack::WriteGoAhead(FConnection);
            std::vector<uint8_t> data(static_cast<size_t>(size));
            size_t received = data.size();
            ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(FConnection, data.data(), received));
        }
    }

private:
    TKsConnectionSettings FSettings;
    int64_t FSession = -1;
    TKsClientConnection FConnection;
    std::unique_ptr<TKsUploadClient> FClient;
};

// The site's latest operation on BackupID in the user's history; ActionID -1 (and a test
// failure) when there is none.
TKsActionsHistoryStruct LatestOperation(const TKsVaultrunSite& Site, int64_t BackupID)
{
    TKsActionsHistoryStruct latest{};
    latest.ActionID = -1;
    for (const TKsActionsHistoryStruct& record : Site.History()) {
        if (record.BackupID == BackupID && record.ActionID > latest.ActionID) {
            latest = record;
        }
    }
    EXPECT_GE(+latest.ActionID, 0) << "no operation of backup " << BackupID;
    return latest;
}

std::string Report(TKsVaultrunSite& Site, const TKsActionsHistoryStruct& Operation)
{
    return Site.OperationReport(Operation.ActionID,
                                Site.Server().File("report-" + std::to_string(Operation.ActionID) + ".xml"));
}

// The stored file under Folder that holds Marker; "" (and a test failure) when none does.
std::string StoredFileHolding(const std::string& Folder, const std::string& Marker)
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(Marker) != std::string::npos) {
            return entry.path().string();
        }
    }
    ADD_FAILURE() << "no stored file holds " << Marker;
    return "";
}


// Waits until the server's clock is past Seconds after Start: a run held that long.
void HoldUntil(TDateTime Start, double Seconds)
{
    while (Now() < Start + Seconds / 86400.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

class VaultrunRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FSmtp = std::make_unique<TKsFakeSmtpServer>();
        TKsVaultrunConfig config;
        config.LogLevel = 4; // every line, the files' names among them
        // Reports mailed to the local listener, to the recipients a run names.
        config.ExtraSections = KsReportMailSections(FSmtp->Port());
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }
    static void TearDownTestSuite()
    {
        FSite.reset();
        FSmtp.reset();
    }
    void SetUp() override { ASSERT_TRUE(FSite && FSite->Ready()); }

    static inline std::unique_ptr<TKsFakeSmtpServer> FSmtp;
    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

TEST_F(VaultrunRecords, TheDatesOfARunSpanTheRunInTheHistoryAndBothLevelsOfItsReport)
{
    TKsVaultrunSite& site = *FSite;
    const int64_t backup = site.CreateBackup("Dates");
    const int64_t root = site.AddRoot(backup, "/home/ann/dates");
    {
        TRun run(site);
        run.Client().StartTransaction(backup);
        run.Client().SetCurrentRoot(root);
        // The server started the run and the root before this: both last more than 4 s.
        const TDateTime selected = Now();
        ASSERT_TRUE(run.Client().PutFile("held.txt", {Bytes("held for seconds")}));
        HoldUntil(selected, 4);
        run.Client().Commit();
        run.Flush(backup, "Dates", 0);
    }
    const TKsActionsHistoryStruct operation = LatestOperation(site, backup);
    EXPECT_GE(operation.EndDate - operation.StartDate, 3);
    EXPECT_LE(operation.EndDate - operation.StartDate, 600);
    const std::string xml = Report(site, operation);
    EXPECT_EQ(IntAttribute(xml, "BackupReport", "StartDate"), +operation.StartDate);
    EXPECT_EQ(IntAttribute(xml, "BackupReport", "EndDate"), +operation.EndDate);
    const int64_t rootStart = IntAttribute(xml, "Root", "StartDate");
    const int64_t rootEnd = IntAttribute(xml, "Root", "EndDate");
    EXPECT_GE(rootStart, +operation.StartDate);
    EXPECT_GE(rootEnd - rootStart, 3) << xml;
    EXPECT_LE(rootEnd, +operation.EndDate);
}

TEST_F(VaultrunRecords, ARestoreCountsWhatItRestoredAndEachFailedFileOnceWhateverTheReportOptions)
{
    TKsVaultrunSite& site = *FSite;
    const int64_t backup = site.CreateBackup("Restored");
    const std::string rootPath = "/home/ann/docs";
    const int64_t root = site.AddRoot(backup, rootPath);
    // A backup whose client reports nothing of its own.
    ASSERT_TRUE(site.EditBackup(backup, [](TKsBackupStruct& Backup) { Backup.ReportOptions = 0; }));
    {
        TRun run(site);
        run.Client().StartTransaction(backup);
        run.Client().SetCurrentRoot(root);
        for (const std::string& name : {kAccented, std::string("sent.txt"), std::string("refused.txt"),
                                        std::string("kept.txt"), std::string("missing.txt")}) {
            ASSERT_TRUE(run.Client().PutFile(name, {Bytes(name + " first block"), Bytes(name + " second block")}));
        }
        run.Client().Commit();
        run.Flush(backup, "Restored", 0);
    }
    const TKsActionsHistoryStruct stored = LatestOperation(site, backup);
    EXPECT_EQ(+stored.Updated, 5);
    const std::string storedXml = Report(site, stored);
    // Declared as what it is: the name reads back as itself, not byte by byte as Latin-1.
    EXPECT_NE(storedXml.find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>"), std::string::npos) << storedXml;
    const std::vector<std::string> uploaded = FileList(storedXml, "UpdatedFilesContent");
    EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), kAccented), uploaded.end()) << storedXml;

    {
        TRun run(site);
        run.Client().StartTransaction(backup, tkRestore);
        run.Client().SetCurrentRoot(root);
        const TKsFileVersionItems versions = run.RootVersions();
        ASSERT_EQ(versions.size(), 5u);
        auto version = [&](const std::string& Name) {
            const auto found = std::find_if(versions.begin(), versions.end(),
                                            [&](const TKsFileVersionItem& V) { return V.RelativePath == Name; });
            EXPECT_NE(found, versions.end()) << Name;
            return found == versions.end() ? int64_t{-1} : found->VersionID;
        };
        // Restored whole, and the client says it wrote them, as the kernel does whatever the
        // report options (none here): a file counts as restored on the client's word alone.
        run.Download(version(kAccented));
        run.NotifyEvent(kClientRestoredFile, "/tmp/elsewhere/docs/" + kAccented);
        run.Download(version("kept.txt"));
        run.NotifyEvent(kClientRestoredFile, "/tmp/elsewhere/docs/kept.txt");
        // Sent whole, then failed on the client, which names it by the path it wrote.
        run.Download(version("sent.txt"));
        run.NotifyEvent(kClientLockedFile, "/tmp/elsewhere/docs/sent.txt");
        // Refused by the client at its first block (one it cannot decode), three times as a
        // kernel tries, and failed by the client under the root's own folder: nothing failed to
        // be written, the client's failure is the one listed.
        for (int attempt = 0; attempt < 3; ++attempt) {
            run.Download(version("refused.txt"), 0);
        }
        run.NotifyEvent(kClientLockedFile, rootPath + "/refused.txt");
        // Gone from the storage: the server fails it, then the client does, by its full path.
        const std::string gone = StoredFileHolding(site.StoragePath(), "missing.txt first block");
        ASSERT_FALSE(gone.empty());
        std::filesystem::remove(gone);
        TKsBackupStack::WriteGetFileRequest(run.Connection(), run.Session(), version("missing.txt"), 0);
        try {
            TKsGetFileResponse response;
            TKsBlockStack::ReadGetFileResponse(run.Connection(), response);
            ADD_FAILURE() << "a file gone from the storage was sent";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 563) << E.what();
        }
        run.NotifyEvent(kClientLockedFile, "/tmp/elsewhere/docs/missing.txt");
        run.Client().Commit();
        run.Flush(backup, "Restored", 1);
    }
    const TKsActionsHistoryStruct restore = LatestOperation(site, backup);
    EXPECT_EQ(+restore.ActionClass, 1);
    EXPECT_EQ(+restore.Updated, 2) << "what was restored, whatever the report options";
    EXPECT_EQ(+restore.Erroneous, 3) << "each failed file once";
    const std::string xml = Report(site, restore);
    ASSERT_FALSE(xml.empty()) << "a backup without report options still has its operation reported";
    EXPECT_EQ(Attribute(xml, "BackupReport", "ClientReportOptions"), "0");
    EXPECT_EQ(Attribute(xml, "BackupReport", "TransactionClass"), "1");
    EXPECT_EQ(ElementText(xml, "DownloadedContent"), "2");
    EXPECT_EQ(ElementText(xml, "ErrorsFile"), "3");
    EXPECT_EQ(FileList(xml, "StorageFilesUnavailable"), std::vector<std::string>{"missing.txt"});
    EXPECT_TRUE(FileList(xml, "StreamWriteErrors").empty()) << xml;
    std::vector<std::string> failed = FileList(xml, "LockedFiles");
    std::sort(failed.begin(), failed.end());
    // An older kernel's full paths: the one in the root's folder is listed by its path within the
    // root, as every list names files; the one elsewhere stays as it came.
    EXPECT_EQ(failed, (std::vector<std::string>{"/tmp/elsewhere/docs/sent.txt", "refused.txt"}));
}

TEST_F(VaultrunRecords, ARunOfPropertyChangesCountsAndListsItsFiles)
{
    TKsVaultrunSite& site = *FSite;
    const int64_t backup = site.CreateBackup("Modes");
    const int64_t root = site.AddRoot(backup, "/home/ann/modes");
    const std::vector<std::string> names = {"a.sh", "b.sh", kAccented};
    {
        TRun run(site);
        run.Client().StartTransaction(backup);
        run.Client().SetCurrentRoot(root);
        for (const std::string& name : names) {
            ASSERT_TRUE(run.Client().PutFile(name, {Bytes(name)}));
        }
        run.Client().Commit();
        run.Flush(backup, "Modes", 0);
    }
    {
        TRun run(site);
        run.Client().StartTransaction(backup);
        run.Client().SetCurrentRoot(root);
        for (TKsFileVersionItem item : run.RootVersions()) {
            item.Rights = 0755;
            TKsBackupStack::WriteFileMetadataRequest(run.Connection(), run.Session(), run.Client().Platform,
                                                     run.Client().Platform, item);
            TKsStackBase::ReadNotificationExpecting(run.Connection(), {100});
        }
        run.Client().Commit();
        run.Flush(backup, "Modes", 0);
    }
    const std::string xml = Report(site, LatestOperation(site, backup));
    EXPECT_EQ(ElementText(xml, "UploadedMetadata"), "3") << xml;
    std::vector<std::string> listed = FileList(xml, "UpdatedFilesMetadata");
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << xml;
}

// A run its client committed is recorded by the rule every record of a run shares: with its
// only root missing it did nothing and failed; with one root missing beside one it backed up
// it succeeded with failures; a file the client could not read fails the report's
// GlobalSuccess as the history counts it among the errors.
TEST_F(VaultrunRecords, ACommittedRunIsRecordedByTheSharedVerdict)
{
    TKsVaultrunSite& site = *FSite;
    constexpr int kClientRootMissing = 5;
    struct TCase {
        const char* Name;
        bool SelectRoot;     // a root there, backed up
        bool RootMissing;    // another, missing (client event 5)
        bool FileFailed;     // a file of the root there that could not be read (client event 6)
        int TransactionEnd;  // the history's
        int64_t Erroneous;   // the history's
        const char* GlobalSuccess;
    };
    const TCase cases[] = {
        {"the only root missing", false, true, false, kFailed, 1, "0"},
        {"one root missing beside one backed up", true, true, false, 0, 1, "0"},
        {"a file that could not be read", true, false, true, 0, 1, "0"},
        {"a whole run", true, false, false, 0, 0, "1"},
    };
    int index = 0;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string name = "Verdict " + std::to_string(++index);
        const int64_t backup = site.CreateBackup(name);
        const int64_t root = site.AddRoot(backup, "/home/ann/verdict" + std::to_string(index) + "/");
        {
            TRun run(site);
            run.Client().StartTransaction(backup);
            if (test.RootMissing) {
                run.NotifyEvent(kClientRootMissing, "/home/ann/gone/");
            }
            if (test.SelectRoot) {
                run.Client().SetCurrentRoot(root);
                ASSERT_TRUE(run.Client().PutFile("kept.txt", {Bytes("kept")}));
                if (test.FileFailed) {
                    run.NotifyEvent(kClientLockedFile, "/home/ann/verdict" + std::to_string(index) + "/locked.db");
                }
            }
            run.Client().Commit();
            run.Flush(backup, name, 0);
        }
        const TKsActionsHistoryStruct operation = LatestOperation(site, backup);
        EXPECT_EQ(+operation.TransactionEnd, test.TransactionEnd);
        EXPECT_EQ(+operation.Erroneous, test.Erroneous);
        const std::string xml = Report(site, operation);
        EXPECT_EQ(Attribute(xml, "BackupReport", "GlobalSuccess"), test.GlobalSuccess) << xml;
    }
}

TEST_F(VaultrunRecords, ARunWhoseStartWasRefusedIsAFailureThatSaysWhy)
{
    TKsVaultrunSite& site = *FSite;
    const int64_t neverRan = site.CreateBackup("Never ran");
    const int64_t busy = site.CreateBackup("Busy");
    const int64_t busyRoot = site.AddRoot(busy, "/home/ann/busy");
    TRun holder(site);
    holder.Client().StartTransaction(busy);
    holder.Client().SetCurrentRoot(busyRoot);

    const struct {
        const char* What;
        int64_t BackupID;
        const char* Name;
        TKsTransactionKind Kind;
        int32_t Code;
        const char* Reason;
    } cases[] = {
        {"a restore of a backup that never ran", neverRan, "Never ran", tkRestore, 532,
         "Unable to start this kind of transaction on a backup which has never been executed.  (532)"},
        {"a clearing of a backup that never ran", neverRan, "Never ran", tkReinitialise, 532,
         "Unable to start this kind of transaction on a backup which has never been executed.  (532)"},
        // The holder is the user's own other session, named as another user's run would be.
        {"a backup in use", busy, "Busy", tkBackup, 550,
         "Backup currently in use. It is held by a backup of user \"ann@corp\". (550)"},
    };
    // The reason is the reply the client got, byte for byte (the text and its code).
    for (const auto& test : cases) {
        SCOPED_TRACE(test.What);
        const size_t mailed = FSmtp->Transactions().size();
        {
            TRun run(site, "ops@example.org", test.BackupID);
            try {
                run.Client().StartTransaction(test.BackupID, test.Kind);
                ADD_FAILURE() << "the start was not refused";
            } catch (const EKsProtocolError& E) {
                EXPECT_EQ(E.Code(), test.Code) << E.what();
            }
            run.Flush(test.BackupID, test.Name, static_cast<int32_t>(test.Kind));
        }
        const TKsActionsHistoryStruct operation = LatestOperation(site, test.BackupID);
        EXPECT_EQ(+operation.TransactionEnd, kFailed);
        EXPECT_EQ(+operation.ActionClass, static_cast<int>(test.Kind));
        EXPECT_EQ(+operation.Erroneous, 1);
        const std::string xml = Report(site, operation);
        EXPECT_EQ(Attribute(xml, "BackupReport", "BackupName"), test.Name);
        EXPECT_EQ(Attribute(xml, "BackupReport", "TransactionClass"), std::to_string(static_cast<int>(test.Kind)));
        EXPECT_EQ(Attribute(xml, "BackupReport", "GlobalSuccess"), "0");
        // The report holds it as XML writes a text: its quotes as references.
        std::string xmlReason;
        for (const char c : std::string(test.Reason)) {
            xmlReason += c == '"' ? std::string("&quot;") : std::string(1, c);
        }
        EXPECT_EQ(ElementText(xml, "OperationRefused"), xmlReason) << xml;
        // Mailed as any failed run's report, saying why.
        ASSERT_TRUE(FSmtp->WaitForTransactions(mailed + 1, std::chrono::seconds(60)));
        const TKsSmtpTransaction mail = FSmtp->Transactions()[mailed];
        EXPECT_EQ(mail.RcptTo, std::vector<std::string>{"ops@example.org"});
        EXPECT_NE(KsUnquotedMail(mail.Data).find(Latin1ToUtf8("Le serveur a refus\xe9 l'op\xe9ration: ") + test.Reason),
                  std::string::npos)
            << mail.Data;
    }
    holder.Client().Rollback();
}

TEST_F(VaultrunRecords, TheLogAndTheConsoleShowANameAsItIs)
{
    TKsVaultrunSite& site = *FSite;
    const int64_t backup = site.CreateBackup("Logged");
    const int64_t root = site.AddRoot(backup, "/home/ann/logged");
    // A Linux client's UTF-8 name, and an older client's Latin-1 one ("déjà.txt").
    const std::string latin1 = "d\xe9j\xe0.txt";
    {
        TRun run(site);
        run.Client().StartTransaction(backup);
        run.Client().SetCurrentRoot(root);
        ASSERT_TRUE(run.Client().PutFile(kAccented, {Bytes("logged")}));
        ASSERT_TRUE(run.Client().PutFile(latin1, {Bytes("logged too")}));
        run.Client().Commit();
    }
    // "Putting file" names the file at the detail level; the console echoes the log, and both
    // are UTF-8.
    const std::string output = site.Server().Output();
    EXPECT_NE(output.find("Putting file \"" + kAccented + "\""), std::string::npos) << output;
    EXPECT_NE(output.find("Putting file \"d\xc3\xa9j\xc3\xa0.txt\""), std::string::npos) << output;
    EXPECT_EQ(output.find(latin1), std::string::npos) << "a byte that is no UTF-8";
    EXPECT_EQ(output.find("caf\xc3\x83\xc2\xa9"), std::string::npos) << "converted twice";
    std::ifstream log(site.Server().File("log/kslog.log"), std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("Putting file \"" + kAccented + "\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("Putting file \"d\xc3\xa9j\xc3\xa0.txt\""), std::string::npos) << logged;
}

} // namespace
