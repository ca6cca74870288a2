/*
 * Exercises the report manager from the first recorded event to the stored and mailed report,
 * together with the sorted event list beneath it. A fixture joins a manager to an in-memory store
 * and, when a port is given, to a local fake SMTP server, so a test can read back what was stored
 * and what was sent. The tests follow a report through its states: a transaction opens, events are
 * added, an exec id makes the report pending, and a save stores it, mails it and returns the
 * manager to idle. The order of events is checked against a deliberately plain second
 * implementation that shares the search but no other bookkeeping.
 */
#include "ksReportManager.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksFakeSmtpServer.h"
#include "ksMailSender.h"
#include "ksMd5.h"
#include "ksReportRenderer.h"
#include "ksReportTestText.h"
#include "ksText.h"

using namespace KsReportCode;
using namespace std::chrono_literals;

namespace {

// Records what the manager stores; can be told to fail.
class TFakeReportStore : public TKsReportStore {
public:
    bool ConnectAndStart() override
    {
        ++Starts;
        return true;
    }
    void SetBackupExecReport(TKsStream& Report, int64_t ExecId) override
    {
        // Throws before anything is recorded, so a failed save leaves Stored as it was and the
        // manager never reaches CommitAndRestart.
        if (Fail) {
            throw EKsLocalException("catalog unavailable");
        }
        TKsMemoryStream copy;
        // Copying with 0 has to yield the whole document: SaveStoresMailsAndResets compares the
        // stored text with the full XML written just before the save.
        copy.CopyFrom(Report, 0);
        Stored.emplace_back(ExecId, copy.AsString());
    }
    void CommitAndRestart() override { ++Commits; }

    bool Fail = false;
    int Starts = 0;
    int Commits = 0;
    std::vector<std::pair<int64_t, std::string>> Stored;
};

// Built from the same number of seconds that events hand back in their Time field;
// RootsOnlyWhileInTransaction checks that round trip, and the plain list below uses the bare
// number.
const TDateTime kTime = LocalSecondsToDateTime(1741010700);

TKsReportBackup Backup(uint32_t ReportOptions = 1)
{
    return {12, "Docs", ReportOptions};
}

struct TFixture {
    // A port of 0 leaves the SMTP host unset, so a fixture made without arguments stores reports
    // but mails none. The settings go to the manager's constructor, so a test that wants mail must
    // start its server before it creates the fixture.
    explicit TFixture(uint16_t SmtpPort = 0, bool OnlyWithErrors = false)
        : Manager(MailSettings(SmtpPort), ReportsSettings(OnlyWithErrors))
    {
        Manager.SetDriver(&Store);
    }
    static TKsMailConfigSettings MailSettings(uint16_t Port)
    {
        TKsMailConfigSettings settings;
        if (Port != 0) {
            settings.MailSMTP = "127.0.0.1";
            settings.MailSMTPPort = Port;
        }
        return settings;
    }
    static TKsReportsMailSendingSettings ReportsSettings(bool OnlyWithErrors)
    {
        TKsReportsMailSendingSettings settings;
        settings.FromAddr = "vault@example.com";
        settings.Subject = L1("Rapport d'opération");
        settings.OnlyWithErrors = OnlyWithErrors;
        return settings;
    }
    // A session with one backup transaction of one root, ended and left pending as ExecId.
    void RunBackup(int64_t ExecId, bool Success = true)
    {
        Manager.SetRecipients("admin@example.com");
        Manager.AddSessionStart(kTime);
        Manager.SetBackup(Backup());
        Manager.BeginTransaction(Backup(), 0);
        Manager.AddTransactionStart(kTime);
        Manager.AddRootStart("C:\\Data", 3, kTime);
        Manager.AddUpdatedFileContent("a.txt", 3, kTime);
        Manager.AddRootCounter(CountUploadedContent, 1, 3, kTime);
        Manager.AddRootEnd(3, kTime);
        Manager.AddOperationEnd(Success, kTime);
        // After this last step the report is pending in rsReady, and the next SaveReport,
        // BeginTransaction or Close stores it under this id.
        Manager.AttachExecId(ExecId);
    }

    // Declared before Manager on purpose: members are destroyed in reverse order, so the store
    // outlives the manager that was given its address.
    TFakeReportStore Store;
    TKsReportManager Manager;
};

// Flattens a list to "code:text:root " per event, with a trailing space, so that one string
// comparison checks order, texts and roots together. Times are left out.
std::string Codes(const TKsReportEvents& Events)
{
    std::string text;
    for (int i = 0; i < Events.Count(); ++i) {
        const TKsReportEvent& e = Events.GetEvent(i);
        text += Format("%d:%s:%d ", e.Code, e.Text, e.RootId);
    }
    return text;
}

} // namespace

TEST(ReportEvents, SearchAndInsertionOrder)
{
    TKsReportEvents events;
    int index = -1;
    // On an empty list the two searches report absence differently: FindCode gives the place where
    // the code would be inserted, here 0, while FindFirst gives -1 and no event.
    EXPECT_FALSE(events.FindCode(5, index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(events.FindFirst(5, index), nullptr);
    EXPECT_EQ(index, -1);
    // Each text is the count before the insertion, so it tells the order of arrival. The second 5
    // (text 3) probes index 1, finds 200, then hits index 0 and goes in front of text 1. The third
    // (text 4) sees four events, probes (0 + 3) / 2 = 1, finds a 5 there and lands between them,
    // giving 3, 4, 1.
    for (int32_t code : {300, 5, 200, 5, 5, 100}) {
        events.FindCode(code, index);
        events.Insert(index, {code, -1, 0, std::to_string(events.Count())});
    }
    // Each new event of a present code goes where the binary search probed.
    EXPECT_EQ(Codes(events), "5:3:-1 5:4:-1 5:1:-1 100:5:-1 200:2:-1 300:0:-1 ");
    const TKsReportEvent* e = events.FindFirst(5, index);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(index, 0);
    std::string visited;
    // The index carries the walk: FindNext continues from it and moves it on, and sets it to -1
    // when the code has no further event.
    for (; e != nullptr; e = events.FindNext(*e, index)) {
        visited += e->Text;
    }
    EXPECT_EQ(visited, "341");
    EXPECT_EQ(index, -1);
    // FindNext with -1 starts at the code's first event and gives the one after it.
    index = -1;
    const TKsReportEvent* second = events.FindNext(events.GetEvent(0), index);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Text, "4");
    EXPECT_THROW(events.Insert(99, {}), std::out_of_range);
}

// An insertion out of its code's place is refused; removals keep the codes' places and the
// index of texts the unique events are checked against.
TEST(ReportEvents, RemovalKeepsTheCodesAndTheTextIndex)
{
    TKsReportEvents events;
    for (int32_t code : {5, 100, 100, 300}) {
        events.Append({code, 2, 0, Format("t%d", events.Count())});
    }
    // With codes 5, 100, 100, 300 in place, a 100 at index 0 would stand before 5, and a 6 at
    // index 4 would stand after 300. Both break the ascending order that the binary search relies
    // on, and they raise invalid_argument, whereas an index beyond the list raises out_of_range.
    EXPECT_THROW(events.Insert(0, {100, 2, 0, "x"}), std::invalid_argument);
    EXPECT_THROW(events.Insert(4, {6, 2, 0, "x"}), std::invalid_argument);
    EXPECT_TRUE(events.HoldsText(100, 2, "T1"));
    EXPECT_FALSE(events.HoldsText(100, 3, "t1"));
    EXPECT_FALSE(events.HoldsText(6, 2, "t1"));
    // Removes t1 but leaves t2 of the same code and root, so the text index has to drop a single
    // entry and not the whole group. Putting t1 back afterwards must make it findable again.
    events.Remove(1);
    EXPECT_FALSE(events.HoldsText(100, 2, "t1"));
    EXPECT_TRUE(events.HoldsText(100, 2, "t2"));
    events.Insert(1, {100, 2, 0, "t1"});
    EXPECT_TRUE(events.HoldsText(100, 2, "T1"));
    events.Remove(0);
    events.Remove(events.Count() - 1);
    EXPECT_EQ(Codes(events), "100:t1:2 100:t2:2 ");
    int index = -1;
    EXPECT_EQ(events.FindFirst(5, index), nullptr);
    events.Insert(0, {5, -1, 0, "again"});
    EXPECT_EQ(Codes(events), "5:again:-1 100:t1:2 100:t2:2 ");
    events.Clear();
    EXPECT_TRUE(events.Empty());
    EXPECT_FALSE(events.HoldsText(100, 2, "t1"));
}

namespace {

// The reference of the events' order: the list as one plain vector, each event inserted where
// the binary search over the codes probed, a unique event kept out when an event of its code
// and root holds its text without regard to case, a withdrawn write error the first of its
// code, root and text in list order.
struct TPlainEventList {
    std::vector<TKsReportEvent> Items;

    // Returns the index of the event that the search hit, or the insertion place when the code is
    // absent; an empty list gives 0. Among equal codes the result depends on how the middle is
    // rounded: for codes 5, 5, 200, 300 and a search for 5 it is (0 + 3) / 2 = 1, the second
    // event. Rounding up would produce another order than the manager's.
    int Probe(int32_t Code, bool& Present) const
    {
        int low = 0;
        int high = static_cast<int>(Items.size()) - 1;
        while (low <= high) {
            const int middle = (low + high) / 2;
            const int32_t probed = Items[static_cast<size_t>(middle)].Code;
            if (probed < Code) {
                low = middle + 1;
            } else if (probed > Code) {
                high = middle - 1;
            } else {
                Present = true;
                return middle;
            }
        }
        Present = false;
        return low;
    }
    bool Add(int32_t Code, const std::string& Text, bool Unique, int64_t RootId)
    {
        bool present = false;
        const int index = Probe(Code, present);
        // A full scan instead of an index, which keeps the reference independent of the text index
        // under test. The index from Probe stays valid because nothing is inserted before the scan
        // is over.
        for (const TKsReportEvent& event : Items) {
            if (Unique && event.Code == Code && event.RootId == RootId &&
                Latin1UpperCase(event.Text) == Latin1UpperCase(Text)) {
                return false;
            }
        }
        // The seconds behind kTime, so that these events carry the same time as the ones the
        // manager records.
        Items.insert(Items.begin() + index, TKsReportEvent(Code, RootId, 1741010700, Text));
        return true;
    }
    // Compares the text exactly, unlike Add, which ignores case. An error kept as "dir/err7.txt"
    // is therefore not withdrawn by "Dir/Err7.TXT", and the manager has to agree on that.
    bool Withdraw(const std::string& Text, int64_t RootId)
    {
        for (auto item = Items.begin(); item != Items.end(); ++item) {
            if (item->Code == StreamWriteError && item->RootId == RootId && item->Text == Text) {
                Items.erase(item);
                return true;
            }
        }
        return false;
    }
    TKsReportEvents Events() const
    {
        TKsReportEvents events;
        for (const TKsReportEvent& item : Items) {
            // Appending needs no search here, because Items already stands in ascending code order
            // through the places Probe chose.
            events.Append(item);
        }
        return events;
    }
};

} // namespace

// A run of thousands of mixed events over three roots keeps the order of the plain list (one
// code's events where the search probed, not in arrival order), the same unique events and
// withdrawals, and writes the same document byte for byte as the plain list did.
TEST(ReportManager, ManyEventsKeepThePlainListsOrderAndDocument)
{
    TFixture f;
    TPlainEventList plain;
    f.Manager.SetRecipients("admin@example.com");
    f.Manager.AddSessionStart(kTime);
    plain.Add(SessionStart, "", false, -1);
    f.Manager.BeginTransaction(Backup(), 0);
    f.Manager.AddTransactionStart(kTime);
    plain.Add(TransactionStart, "", false, -1);
    const int64_t roots[] = {8, 3, 5};
    for (int64_t root : roots) {
        f.Manager.AddRootStart(Format("/data/r%d", root), root, kTime);
        plain.Add(RootStart, Format("/data/r%d", root), false, root);
    }
    // How each kind of event reaches the manager, and its code; Unique for the per-file errors.
    struct TKind {
        int32_t Code;
        bool Unique;
        bool Client; // through AddClientEvent, which gives these codes the current root
    };
    // UpdatedFileContent is listed twice and so is drawn twice as often as any other kind, which
    // gives long runs of one code, where the probed position matters most.
    static const TKind kinds[] = {
        {UpdatedFileContent, false, false}, {UpdatedFileContent, false, false}, {UpdatedFileMetadata, false, false},
        {ServerDeletedFile, false, false},  {StoredAgainFile, false, false},    {LockedFile, false, true},
        {ExcludedByFilters, false, true},   {LocalDeletedFile, false, true},    {DownloadedFileContent, false, true},
        {StreamReadError, true, false},     {IncomingStreamError, true, false}, {StreamWriteError, true, false},
    };
    // The standard fixes the output of mt19937 for a given seed, and plain remainders are used
    // because the results of the standard distributions may differ between libraries. The digest
    // at the end depends on this: another seed, or one draw more, fewer or in another order,
    // changes the document.
    std::mt19937 random(20261217);
    int kept = 0;
    for (int step = 0; step < 4000; ++step) {
        const int64_t root = roots[random() % 3];
        const TKind& kind = kinds[random() % std::size(kinds)];
        // Errors name a few files in either case, so that many are repeated.
        std::string path = kind.Unique ? Format("Dir/Err%d.TXT", static_cast<int>(random() % 40))
                                       : Format("dir%d/file%d.txt", static_cast<int>(random() % 50), step);
        // The second draw happens only for the unique kinds, since && stops early for the others;
        // reordering the condition would shift every later random number.
        if (kind.Unique && random() % 2 == 0) {
            path = LowerCase(path);
        }
        bool added = false;
        if (kind.Client) {
            added = f.Manager.AddClientEvent(kind.Code, path, root, kTime);
        } else if (kind.Unique) {
            added = f.Manager.AddEvent(kind.Code, path, true, root, kTime);
        } else {
            added = f.Manager.AddEvent(kind.Code, path, false, root, kTime);
        }
        ASSERT_EQ(added, plain.Add(kind.Code, path, kind.Unique, root)) << step;
        kept += added ? 1 : 0;
        // Happens at steps 0, 97, 194 and so on up to 3977, 42 times in all. Both lists must agree
        // on whether anything was withdrawn, and a withdrawn error may be added again later, so
        // this also tests that the manager forgets its text.
        if (step % 97 == 0) {
            const std::string withdrawn = Format("Dir/Err%d.TXT", static_cast<int>(random() % 40));
            ASSERT_EQ(f.Manager.WithdrawStreamWriteError(withdrawn, root), plain.Withdraw(withdrawn, root)) << step;
        }
    }
    for (int64_t root : roots) {
        for (int32_t code = CountExcludedFromSnapSet; code <= CountErrorsFile; ++code) {
            // The value depends on both code and root, so a counter filed under the wrong root or
            // code shows up in the comparison.
            f.Manager.AddRootCounter(code, code * root, root, kTime);
            plain.Add(code, IntToStr(code * root), false, root);
        }
        f.Manager.AddRootEnd(root, kTime);
        plain.Add(RootEnd, "", false, root);
    }
    f.Manager.AddOperationEnd(false, kTime);
    plain.Add(OperationEnd, "0", false, -1);
    // Guards against a run that tests little. Nine of the twelve kinds are not unique and are kept
    // each time, about 3000 of 4000 steps. The unique ones can hold at most 3 codes x 40 names x 3
    // roots = 360 events at a time, so most of their repeats are refused.
    EXPECT_GT(kept, 3000);

    const TKsReportEvents events = f.Manager.Events();
    ASSERT_EQ(events.Count(), static_cast<int>(plain.Items.size()));
    EXPECT_EQ(Codes(events), Codes(plain.Events()));
    TKsMemoryStream written;
    f.Manager.WriteReportXml(written);
    TKsMemoryStream expected;
    // Has to repeat what Backup() returns, as the manager fills its own header from the backup
    // passed to BeginTransaction; SetBackup is not called in this test.
    TKsReportXmlHeader header;
    header.BackupID = 12;
    header.BackupName = "Docs";
    header.ReportOptions = 1;
    WriteOperationReportXml(expected, plain.Events(), header);
    EXPECT_EQ(written.AsString(), expected.AsString());
    // The document the plain list of earlier versions wrote for these events.
    EXPECT_EQ(Md5OfBuffer(written.AsString().data(), written.AsString().size()), "324D2C81AB65B7064D4AAD0DCD744A3C");
}

TEST(ReportManager, RootsOnlyWhileInTransaction)
{
    TFixture f;
    f.Manager.AddEvent(LockedFile, "x", false, 7, kTime); // state 1
    f.Manager.BeginTransaction(Backup(), 0);
    EXPECT_EQ(f.Manager.State(), TKsReportManager::rsInTransaction);
    f.Manager.AddEvent(LockedFile, "y", false, 7, kTime);
    // The first event came before the transaction, so its root 7 was replaced by -1. The second
    // keeps its root and stands in front, because the search for code 6 hit index 0.
    EXPECT_EQ(Codes(f.Manager.Events()), "6:y:7 6:x:-1 ");
    EXPECT_EQ(f.Manager.Events().GetEvent(0).Time, 1741010700);
}

TEST(ReportManager, UniqueErrorsPerRootWithoutRegardToCase)
{
    TFixture f;
    f.Manager.BeginTransaction(Backup(), 0);
    EXPECT_TRUE(f.Manager.AddIncomingStreamError("Dir\\File.TXT", 1, kTime));
    EXPECT_TRUE(f.Manager.AddIncomingStreamError("other", 2, kTime));
    EXPECT_TRUE(f.Manager.AddIncomingStreamError("third", 1, kTime));
    EXPECT_TRUE(f.Manager.AddIncomingStreamError("Dir\\File.TXT", 2, kTime));
    EXPECT_FALSE(f.Manager.AddIncomingStreamError("dir\\file.txt", 1, kTime));
    EXPECT_FALSE(f.Manager.AddIncomingStreamError(L1("dir\\file.txt"), 2, kTime));
    EXPECT_TRUE(f.Manager.AddIncomingStreamError(L1("É"), 1, kTime));
    EXPECT_FALSE(f.Manager.AddIncomingStreamError(L1("é"), 1, kTime));
    EXPECT_FALSE(f.Manager.AddStreamWriteError("w", 1, kTime) && f.Manager.AddStreamWriteError("W", 1, kTime));
    EXPECT_TRUE(f.Manager.AddErroneousErasedFile("C:\\a", kTime));
    EXPECT_FALSE(f.Manager.AddErroneousErasedFile("c:\\A", kTime));
    // Five stream errors (File.TXT and third for root 1, other and File.TXT for root 2, É for root
    // 1), one write error and one erased file make 7. The same path under two roots counts twice,
    // while another spelling in the same root does not.
    EXPECT_EQ(f.Manager.Events().Count(), 7);
    EXPECT_TRUE(f.Manager.ErrorSeen());
}

TEST(ReportManager, OnlyTheSessionsOptionSwitchesReportingOff)
{
    TFixture f;
    f.Manager.AddSessionStart(kTime);
    // A backup without report options still has its operation reported.
    f.Manager.SetBackup(Backup(0));
    EXPECT_TRUE(f.Manager.ReportingEnabled());
    EXPECT_TRUE(f.Manager.BackupSet());
    EXPECT_EQ(f.Manager.Events().Count(), 1);
    TKsMemoryStream kept;
    f.Manager.WriteReportXml(kept);
    EXPECT_NE(kept.AsString().find("ClientReportOptions=\"0\""), std::string::npos) << kept.AsString();

    f.Manager.SetReportingEnabled(false);
    // With reporting off an event is refused and the caller learns it from the result. The error
    // flag is kept apart from the events, so AddCloseBackupError below still sets it.
    EXPECT_FALSE(f.Manager.AddEvent(UserName, "u", false, -1, kTime));
    EXPECT_FALSE(f.Manager.ErrorSeen());
    f.Manager.AddCloseBackupError(kTime);
    EXPECT_TRUE(f.Manager.ErrorSeen());
    // A later backup with options does not switch it on again.
    f.Manager.SetBackup(Backup(3));
    EXPECT_FALSE(f.Manager.ReportingEnabled());
    TKsMemoryStream xml;
    f.Manager.WriteReportXml(xml);
    // With reporting off the document is empty, not an XML frame without events.
    EXPECT_EQ(xml.Size(), 0);
}

TEST(ReportManager, ClientEvents)
{
    TFixture f;
    f.Manager.BeginTransaction(Backup(), 0);
    // The event is always sent with root 4; StoredRoot says whether the code keeps it or is filed
    // under -1. Error says whether the code alone raises the error flag.
    const struct {
        int32_t Code;
        int64_t StoredRoot;
        bool Error;
    } cases[] = {{1, -1, false},  {5, -1, true},  {6, 4, true},    {8, -1, true},  {9, -1, false},
                 {10, -1, true},  {13, 4, false}, {14, 4, false},  {15, 4, false}, {16, 4, false},
                 {17, -1, false}, {18, 4, false}, {22, -1, false}, {23, -1, true}, {24, 4, true}};
    for (const auto& c : cases) {
        // Starts every case with no events and a lowered error flag. Without it the flag raised by
        // code 8 would still be up for code 9, which expects none, and event 0 might belong to an
        // earlier case.
        f.Manager.Reset();
        f.Manager.SetDriver(&f.Store);
        f.Manager.BeginTransaction(Backup(), 0);
        EXPECT_TRUE(f.Manager.AddClientEvent(c.Code, "t", 4, kTime));
        EXPECT_EQ(f.Manager.Events().GetEvent(0).RootId, c.StoredRoot) << c.Code;
        EXPECT_EQ(f.Manager.ErrorSeen(), c.Error) << c.Code;
    }
}

TEST(ReportManager, SaveStoresMailsAndResets)
{
    TKsFakeSmtpServer server;
    TFixture f(server.Port());
    f.RunBackup(55);
    EXPECT_EQ(f.Manager.State(), TKsReportManager::rsReady);
    TKsMemoryStream expected;
    // Written before the save, since a successful save clears the events it is made from.
    f.Manager.WriteReportXml(expected);
    f.Manager.SaveReport();

    ASSERT_EQ(f.Store.Stored.size(), 1u);
    EXPECT_EQ(f.Store.Stored[0].first, 55);
    EXPECT_EQ(f.Store.Stored[0].second, expected.AsString());
    EXPECT_NE(expected.AsString().find("<UpdatedFilesContent>"), std::string::npos);
    EXPECT_EQ(f.Store.Starts, 1);
    EXPECT_EQ(f.Store.Commits, 1);
    EXPECT_EQ(f.Manager.State(), TKsReportManager::rsIdle);
    EXPECT_EQ(f.Manager.ExecId(), -1);
    EXPECT_TRUE(f.Manager.Events().Empty());
    EXPECT_EQ(f.Manager.Recipients(), "");

    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    const TKsSmtpTransaction t = server.Transactions().at(0);
    EXPECT_EQ(t.MailFrom, "vault@example.com");
    EXPECT_EQ(t.RcptTo, std::vector<std::string>{"admin@example.com"});
    // In the encoded subject a space becomes an underscore, the apostrophe =27, and the é its two
    // UTF-8 bytes, =C3=A9.
    EXPECT_NE(t.Data.find("Subject: =?utf-8?Q?Rapport_d=27op=C3=A9ration?="), std::string::npos) << t.Data;
    EXPECT_NE(t.Data.find("Content-Type: text/plain; charset=\"utf-8\""), std::string::npos) << t.Data;
    EXPECT_NE(t.Data.find(KsMail::QuotedPrintable(L1("Rapport de sauvegarde pour \"Docs\"\r\n"))), std::string::npos)
        << t.Data;
    EXPECT_NE(
        t.Data.find(KsMail::QuotedPrintable(TextToUtf8(L1("    L'opération a pu se dérouler jusqu'à son terme.\r\n")))),
        std::string::npos)
        << t.Data;

    // Nothing pending any more: a second save does nothing.
    f.Manager.SaveReport();
    EXPECT_EQ(f.Store.Stored.size(), 1u);
}

// A run the server ended goes on being reported apart from its session: the operation so far
// leaves the session's manager empty, keeps its roots for the events that come after, its
// counters amended in place, and is mailed by its new owner, never stored by the session's store.
TEST(ReportManager, ADetachedOperationKeepsItsRootsAndCountersAndIsMailedApart)
{
    TKsFakeSmtpServer server;
    TFixture f(server.Port());
    f.Manager.SetRecipients("admin@example.com");
    f.Manager.BeginTransaction(Backup(), 0);
    f.Manager.AddRootStart("/data", 3, kTime);
    f.Manager.AddRootCounter(CountUploadedContent, 1, 3, kTime);
    // A counter of the same code under another root: the addition for root 3 below must leave this
    // 7 alone.
    f.Manager.AddRootCounter(CountUploadedContent, 7, 4, kTime);
    f.Manager.AddRootEnd(3, kTime);
    const std::unique_ptr<TKsReportManager> detached = f.Manager.DetachOperation();

    EXPECT_TRUE(f.Manager.Events().Empty());
    EXPECT_EQ(f.Manager.State(), TKsReportManager::rsIdle);
    EXPECT_EQ(f.Manager.Recipients(), "");
    detached->AddClientEvent(LockedFile, "b.txt", 3, kTime);
    // Root 3 already has this counter, so its value goes from 1 to 1 + 2 = 3 and the number of
    // such events stays at 2. The error counter in the next call does not exist yet and is created
    // with 1.
    detached->AddToRootCounter(CountUploadedContent, 2, 3, kTime);
    detached->AddToRootCounter(CountErrorsFile, 1, 3, kTime);
    EXPECT_EQ(detached->Events().CountOf(CountUploadedContent), 2);

    TKsMemoryStream xml;
    detached->WriteReportXml(xml);
    EXPECT_NE(xml.AsString().find("<UploadedContent>3</UploadedContent>"), std::string::npos) << xml.AsString();
    EXPECT_NE(xml.AsString().find("<UploadedContent>7</UploadedContent>"), std::string::npos) << xml.AsString();
    EXPECT_NE(xml.AsString().find("<ErrorsFile>1</ErrorsFile>"), std::string::npos) << xml.AsString();
    EXPECT_NE(xml.AsString().find("<File>b.txt</File>"), std::string::npos) << xml.AsString();
    // Rewinds the stream after the writing, so that MailReport gets the document from its
    // beginning.
    xml.SetPosition(0);
    EXPECT_TRUE(detached->MailReport(xml));
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    EXPECT_EQ(server.Transactions().at(0).RcptTo, std::vector<std::string>{"admin@example.com"});
    EXPECT_TRUE(f.Store.Stored.empty());
}

TEST(ReportManager, PendingReportIsSavedByTheNextTransaction)
{
    TFixture f;
    f.RunBackup(8);
    f.Manager.BeginTransaction(Backup(), 1);
    ASSERT_EQ(f.Store.Stored.size(), 1u);
    EXPECT_EQ(f.Store.Stored[0].first, 8);
    // The save went back to idle: the new transaction is not reported with roots.
    EXPECT_EQ(f.Manager.State(), TKsReportManager::rsIdle);
    // Root 9 is passed but -1 is stored, because roots are kept only in rsInTransaction. A caller
    // that wants roots after such an implied save has to begin the transaction again.
    f.Manager.AddRootStart("D:\\", 9, kTime);
    EXPECT_EQ(f.Manager.Events().GetEvent(0).RootId, -1);
}

TEST(ReportManager, CloseSavesThePendingReport)
{
    TFixture f;
    f.RunBackup(3);
    // Arrives after the exec id was attached, yet still belongs to the pending report and must
    // appear in what Close stores.
    f.Manager.AddClientEvent(PostProgram, "after.cmd", -1, kTime);
    f.Manager.Close();
    ASSERT_EQ(f.Store.Stored.size(), 1u);
    EXPECT_NE(f.Store.Stored[0].second.find("<Program>after.cmd</Program>"), std::string::npos);
    EXPECT_EQ(f.Manager.State(), TKsReportManager::rsIdle);
}

TEST(ReportManager, StoreFailurePropagatesAndKeepsTheReport)
{
    TKsFakeSmtpServer server;
    TFixture f(server.Port());
    f.RunBackup(4);
    f.Store.Fail = true;
    EXPECT_THROW(f.Manager.SaveReport(), EKsLocalException);
    // The exec id and the events have to survive the exception, as they are all that a later
    // attempt has to work with.
    EXPECT_EQ(f.Manager.ExecId(), 4);
    EXPECT_FALSE(f.Manager.Events().Empty());
    EXPECT_EQ(f.Store.Commits, 0);
    // Close goes idle also when the save fails.
    EXPECT_THROW(f.Manager.Close(), EKsLocalException);
    EXPECT_EQ(f.Manager.State(), TKsReportManager::rsIdle);
    // No mail went out for a report that was not stored.
    EXPECT_EQ(server.Connections(), 0);
    // Once the catalog is back, the report is stored and mailed once.
    f.Store.Fail = false;
    // The state is already rsIdle here, so the save cannot depend on rsReady; the kept exec id and
    // events are enough. After a successful save the id is -1, and a further call stores nothing.
    f.Manager.SaveReport();
    EXPECT_EQ(f.Store.Stored.size(), 1u);
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    EXPECT_EQ(server.Transactions().size(), 1u);
}

TEST(ReportManager, WhenReportsAreMailed)
{
    TKsFakeSmtpServer server;
    const struct {
        const char* Name;
        bool OnlyWithErrors;
        bool WithError;
        bool NoRecipients;
        bool NoHost;
        bool NoFrom;
        bool Mailed;
    } cases[] = {
        {"plain", false, false, false, false, false, true},
        {"only with errors, none", true, false, false, false, false, false},
        {"only with errors, one", true, true, false, false, false, true},
        {"no recipients", false, false, true, false, false, false},
        {"no SMTP host", false, false, false, true, false, false},
        {"no sender address", false, false, false, false, true, false},
    };
    // Running total over all cases, because they share one server: 1 after the first, still 1
    // after the second, 2 after the third and unchanged from there on.
    size_t mailed = 0;
    for (const auto& c : cases) {
        TKsMailConfigSettings mail = TFixture::MailSettings(c.NoHost ? 0 : server.Port());
        TKsReportsMailSendingSettings reports = TFixture::ReportsSettings(c.OnlyWithErrors);
        if (c.NoFrom) {
            reports.FromAddr.clear();
        }
        TFakeReportStore store;
        TKsReportManager manager(mail, reports);
        manager.SetDriver(&store);
        manager.SetRecipients(c.NoRecipients ? "" : "admin@example.com");
        manager.SetBackup(Backup());
        manager.BeginTransaction(Backup(), 0);
        if (c.WithError) {
            // An exceeded soft quota counts as an error for the setting that mails only reports
            // with errors, even though the operation itself ends well.
            manager.MarkSoftQuotaExceeded();
        }
        manager.AddOperationEnd(true, kTime);
        manager.AttachExecId(1);
        manager.SaveReport();
        // The report is stored in every case; the settings decide only about the mail.
        EXPECT_EQ(store.Stored.size(), 1u) << c.Name;
        mailed += c.Mailed ? 1 : 0;
        // For a case without mail this asks for a total that was already reached, and the equality
        // below then shows that no extra mail came in.
        EXPECT_TRUE(server.WaitForTransactions(mailed, 10s)) << c.Name;
        EXPECT_EQ(server.Transactions().size(), mailed) << c.Name;
    }
}

TEST(ReportManager, MailReportSwallowsWhatCannotBeRendered)
{
    TKsFakeSmtpServer server;
    TFixture f(server.Port());
    f.Manager.SetRecipients("admin@example.com");
    // An unfinished tag, which cannot be parsed as XML. MailReport answers with false instead of
    // throwing, and does so before it opens a connection.
    TKsMemoryStream broken(std::vector<uint8_t>{'<', 'x'});
    EXPECT_FALSE(f.Manager.MailReport(broken));
    EXPECT_EQ(server.Connections(), 0);
}

TEST(ReportManager, QuotaFlagsSurviveReset)
{
    TFixture f;
    f.Manager.MarkHardQuotaExceeded();
    f.Manager.Reset();
    EXPECT_TRUE(f.Manager.HardQuotaExceeded());
    EXPECT_FALSE(f.Manager.SoftQuotaExceeded());
    EXPECT_FALSE(f.Manager.ErrorSeen());
    TKsMemoryStream xml;
    f.Manager.WriteReportXml(xml);
    EXPECT_NE(xml.AsString().find("<HardQuotasExceeded>1</HardQuotasExceeded>"), std::string::npos);
    // A quota flag that is not set leaves its element out altogether instead of writing 0.
    EXPECT_EQ(xml.AsString().find("SoftQuotasExceeded"), std::string::npos);
}

TEST(ReportManager, EventsFromSeveralThreads)
{
    TFixture f;
    f.Manager.BeginTransaction(Backup(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run; the fixture is shared by reference and outlives them through the joins
        // below.
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 200; ++i) {
                f.Manager.AddUpdatedFileContent(Format("f%d-%d", t, i), t, kTime);
                f.Manager.AddStreamReadError("same", t, kTime);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const TKsReportEvents events = f.Manager.Events();
    // Every thread reports under its own root. Its 200 file names are all different, while the 200
    // identical read errors collapse to one per root.
    EXPECT_EQ(events.Count(), 4 * 200 + 4);
    for (int i = 1; i < events.Count(); ++i) {
        // Only the order of codes can be checked, as the order within one code depends on how the
        // threads interleave.
        EXPECT_LE(events.GetEvent(i - 1).Code, events.GetEvent(i).Code);
    }
}

TEST(ReportManager, BackupRecordConversion)
{
    // A type local to this function, so FromRecord has to accept any record that offers fields
    // with these names. The zeroed array keeps the name terminated after the copy.
    struct TRecord {
        int64_t ID = 77;
        char Name[64] = {};
        uint32_t ReportOptions = 6;
    } record;
    CopyToCharArray(record.Name, "Projets");
    const TKsReportBackup backup = TKsReportBackup::FromRecord(record);
    EXPECT_EQ(backup.ID, 77);
    EXPECT_EQ(backup.Name, "Projets");
    EXPECT_EQ(backup.ReportOptions, 6u);
}
