// The backup dialog's display rules, and the dialog itself over a server that cannot be
// reached (every list empty): its pages, its state for a cleared backup, the rule that a
// backup must stay linked, and the multiple-backup check over rows the test adds.

#include "BackupFormUnit.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <string>
#include <vector>

#include "ksBackupRecords.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksRecordCodec.h"
#include "ksScriptedPeer.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUtils.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

TKsBackupExStruct Figures(int64_t Total, int64_t Stored, int64_t PartialTotal = 0, int64_t PartialStored = 0)
{
    TKsBackupExStruct extended{};
    extended.Complete.FileCount = 3;
    extended.Complete.VersionCount = 5;
    extended.Complete.TotalSize = Total;
    extended.Complete.StoredSize = Stored;
    extended.Partial.FileCount = 1;
    extended.Partial.VersionCount = 1;
    extended.Partial.TotalSize = PartialTotal;
    extended.Partial.StoredSize = PartialStored;
    return extended;
}

TKsUserBackupAssociationStruct Link(int64_t ID, int64_t UserID, bool CanBackup)
{
    TKsUserBackupAssociationStruct association{};
    association.ID = ID;
    association.UserID = UserID;
    association.BackupID = 9;
    association.CanBackup = CanBackup;
    return association;
}

class BackupFormTest : public TKsQtTest {
protected:
    BackupFormTest() : Scope(Dialogs) { Backup.ID = 9; }

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsBackupStruct Backup{};
};

} // namespace

TEST(BackupFormRulesTest, StateSummaryAndCompressionTexts)
{
    TKsBackupStruct backup{};
    backup.Cleared = true;
    backup.BackupSucceeded = true;
    EXPECT_EQ(BackupStateText(backup).Text, "Sauvegarde vide.");
    EXPECT_EQ(BackupStateText(backup).Color, QColor(Qt::blue));
    backup.Cleared = false;
    EXPECT_EQ(BackupStateText(backup).Text, "Sauvegarde OK.");
    backup.BackupSucceeded = false;
    EXPECT_EQ(BackupStateText(backup).Text, "Sauvegarde non termin\xE9\x65 correctement.");
    EXPECT_EQ(BackupStateText(backup).Color, QColor(Qt::red));

    // The flag set, but the history's last run stored nothing (one error): not a success.
    backup.ID = 9;
    backup.BackupSucceeded = true;
    TKsActionsHistoryStruct run{};
    run.BackupID = 9;
    run.StartDate = 1000;
    run.Erroneous = 1;
    const TKsActionsHistoryStructs failed = {run};
    EXPECT_EQ(BackupStateText(backup, &failed).Text, "Sauvegarde non termin\xE9\x65 correctement.");
    EXPECT_EQ(BackupStateText(backup, &failed).Color, QColor(Qt::red));
    TKsActionsHistoryStruct whole = run;
    whole.StartDate = 2000;
    whole.Erroneous = 0;
    const TKsActionsHistoryStructs mended = {run, whole};
    EXPECT_EQ(BackupStateText(backup, &mended).Text, "Sauvegarde OK.");
    // Whole runs, but the last restore did not end whole: said, in red, until a restore is.
    TKsActionsHistoryStruct failedRestore = whole;
    failedRestore.ActionClass = 1;
    failedRestore.StartDate = 3000;
    failedRestore.TransactionEnd = 1;
    const TKsActionsHistoryStructs restoreFailed = {run, whole, failedRestore};
    EXPECT_EQ(BackupStateText(backup, &restoreFailed).Text, kRestoreFailedStateText);
    EXPECT_EQ(BackupStateText(backup, &restoreFailed).Color, QColor(Qt::red));
    TKsActionsHistoryStruct wholeRestore = failedRestore;
    wholeRestore.StartDate = 4000;
    wholeRestore.TransactionEnd = 0;
    const TKsActionsHistoryStructs restoredSince = {run, whole, failedRestore, wholeRestore};
    EXPECT_EQ(BackupStateText(backup, &restoredSince).Text, "Sauvegarde OK.");

    // Empty: never run when every operation read holds no run of it (a restore is not one),
    // emptied when one is there; the history not read, only empty.
    backup.Cleared = true;
    TKsActionsHistoryStruct restore = whole;
    restore.ActionClass = 1;
    const TKsActionsHistoryStructs noRun = {restore};
    EXPECT_EQ(BackupStateText(backup, &noRun).Text, "Sauvegarde jamais ex\xE9\x63ut\xE9\x65.");
    EXPECT_EQ(BackupStateText(backup, &noRun).Color, QColor(Qt::blue));
    EXPECT_EQ(BackupStateText(backup, &mended).Text, "Sauvegarde vide.");
    EXPECT_EQ(BackupStateText(backup, &mended).Color, QColor(Qt::blue));
    EXPECT_EQ(BackupStateText(backup).Text, "Sauvegarde vide.");
    // Empty after a first run that failed: the server's flag says so.
    backup.BackupSucceeded = false;
    EXPECT_EQ(BackupStateText(backup, &failed).Text, "Sauvegarde non termin\xE9\x65 correctement.");
    EXPECT_EQ(BackupStateText(backup, &noRun).Text, "Sauvegarde non termin\xE9\x65 correctement.");

    EXPECT_EQ(BackupSummaryText(2, Figures(1000, 400, 24, 0)), "2 racine(s), 4 fichier(s), 6 version(s), " +
                                                                   FormatByteSize(1024) + " (" + FormatByteSize(400) +
                                                                   " stock\xE9s)");

    const std::vector<std::pair<TKsBackupExStruct, std::string>> compression = {
        {Figures(0, 0), ""},
        {Figures(1000, 400), "Compression: 60 %"},
        {Figures(1000, 400, 1000, 0), "Compression: 80 %"},
        {Figures(200, 1), "Compression: 100 %"},   // 99.5 goes to the even 100
        {Figures(200, 3), "Compression: 98 %"},    // 98.5 goes to the even 98
        {Figures(100, 150), "Compression: -50 %"}, // stored bigger than the data
    };
    for (const auto& [figures, text] : compression) {
        EXPECT_EQ(BackupCompressionText(figures), text);
    }
}

TEST_F(BackupFormTest, ClearedBackupShowsItsStateWithoutFigures)
{
    // As the server leaves it after a clear.
    Backup.Cleared = true;
    Backup.BackupSucceeded = true;
    TBackupForm form(nullptr, Figures(1000, 400), Backup, {}, 1, ClosedPortSettings());
    form.show();

    EXPECT_FALSE(form.pcMain->isTabVisible(form.pcMain->indexOf(form.tsBrowseContent)));
    EXPECT_EQ(form.pcMain->currentWidget(), form.tsGlobal);
    EXPECT_EQ(ShownText(form.lblBackupStatut->text()), "Sauvegarde vide.");
    EXPECT_FALSE(form.btnShowFilesForBackup->isEnabled());
    for (QLabel* label : {form.lblLastBackupDate, form.lblLastBackupDateExact, form.lblSummarry, form.lblSummarry2}) {
        EXPECT_EQ(ShownText(label->text()), "(Non disponible)");
    }
    EXPECT_EQ(ShownText(form.lblServerIdentifierValue->text()), "L'objet porte l'idenfiant #9.");
    EXPECT_TRUE(form.btnOK->isDefault());
    EXPECT_FALSE(form.btnCancel->isDefault());
    EXPECT_FALSE(form.DirTree->isVisible());

    // The links could not be read: said once, and not to be changed (an empty list is no
    // backup without users); OK finds the server gone, sends nothing and stays open.
    EXPECT_FALSE(form.UsersLinked->isEnabled());
    EXPECT_FALSE(form.btnAddUserLinked->isEnabled());
    EXPECT_FALSE(form.btnDeleteUserLinked->isEnabled());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[0].Text)) << Dialogs.Calls()[0].Text;
    form.btnOK->click();
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Error);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[1].Text)) << Dialogs.Calls()[1].Text;
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.Changed());

    // Enter saves as OK does: the server still gone, the dialog stays open with nothing lost;
    // Escape, nothing changed, closes without saving.
    QTest::keyClick(&form, Qt::Key_Return);
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[2].Text)) << Dialogs.Calls()[2].Text;
    EXPECT_TRUE(form.isVisible());
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_EQ(Dialogs.Calls().size(), 3u);
}

TEST_F(BackupFormTest, MultipleBackupCheckCountsTheProposedRight)
{
    struct TCase {
        const char* Name;
        std::vector<TKsUserBackupAssociationStruct> Rows;
        bool CanBackup;
        int64_t AssocID;
        bool Asks;
    };
    const std::vector<TCase> cases = {
        {"new user, nobody backs up", {Link(1, 10, false)}, true, -1, false},
        {"new user beside one who backs up", {Link(1, 10, true)}, true, -1, true},
        {"new user without the right", {Link(1, 10, true)}, false, -1, false},
        {"edited row alone with the right", {Link(1, 10, false), Link(2, 11, false)}, true, 2, false},
        {"edited row beside one who backs up", {Link(1, 10, true), Link(2, 11, false)}, true, 2, true},
        {"edited row's own old right is not counted", {Link(1, 10, true)}, true, 1, false},
        {"new user beside a new row without the right", {Link(-1, 10, false)}, true, -1, false},
        {"new user beside a new row with the right", {Link(-1, 10, true)}, true, -1, true},
        {"new row given the right, alone", {Link(-1, 10, false), Link(2, 11, false)}, true, -1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (TKsMessageAnswer answer : {TKsMessageAnswer::Yes, TKsMessageAnswer::No}) {
            TKsRecordingDialogs dialogs;
            TKsDialogsScope scope(dialogs);
            TBackupForm form(nullptr, Figures(0, 0), Backup, {}, 1, ClosedPortSettings());
            for (const TKsUserBackupAssociationStruct& row : c.Rows) {
                form.AddAssociationNode(row, 0);
            }
            dialogs.AnswerMessage(answer);
            const bool accepted = form.ConfirmBackupRights(c.CanBackup, c.AssocID);
            EXPECT_EQ(dialogs.Calls().size(), c.Asks ? 1u : 0u);
            EXPECT_EQ(accepted, !c.Asks || answer == TKsMessageAnswer::Yes);
        }
    }
}

TEST_F(BackupFormTest, RemovedRowsAreTheDeletionsAndModifiedRowsTheUpdates)
{
    // A server whose every answer is an empty list: the backup has no links, which the dialog
    // may change.
    TKsScriptedPeer emptyLists([](const TKsPeerRequest&) {
        TKsMessage message;
        TKsStackBase::AddIntegerProperty(message, "Count", 0);
        return TKsPeerReply::Response(std::vector<TKsMessagePart>(message.Parts.begin(), message.Parts.end()));
    });
    TBackupForm form(nullptr, Figures(0, 0), Backup, {}, 1, KsLoopbackSettings(emptyLists.Port()));
    form.AddAssociationNode(Link(5, 10, true), 0);
    form.AddAssociationNode(Link(-1, 11, false), 1);
    EXPECT_TRUE(form.CollectDeletedAssociations().empty()); // nothing was loaded
    const auto modified = form.CollectAssociations(true);
    ASSERT_EQ(modified.size(), 1u);
    EXPECT_EQ(+modified[0].UserID, 11);
    EXPECT_EQ(form.CollectAssociations(false).size(), 2u);

    // Delete on the list removes the selected rows, nothing is sent.
    form.show();
    form.UsersLinked->setFocus();
    form.UsersLinked->selectAll();
    QTest::keyClick(form.UsersLinked, Qt::Key_Delete);
    EXPECT_EQ(form.UsersModel().TopLevelCount(), 0);
    EXPECT_FALSE(form.Changed());
}

TEST_F(BackupFormTest, UserColumnsShareTheListWidth)
{
    TBackupForm form(nullptr, Figures(0, 0), Backup, {}, 1, ClosedPortSettings());
    form.show();
    form.pcMain->setCurrentWidget(form.tsUserAttribs);
    for (int width : {520, 700}) {
        form.resize(width, 460);
        ASSERT_TRUE(WaitForGui([&] {
            const int viewport = form.UsersLinked->viewport()->width();
            return viewport > 0 && form.UsersLinked->columnWidth(0) == viewport / 2;
        })) << width;
        const int viewport = form.UsersLinked->viewport()->width();
        for (int column = 1; column < 4; ++column) {
            EXPECT_NEAR(form.UsersLinked->columnWidth(column), viewport / 6.0, 0.5);
        }
    }
}

// A server that lists the backup's two roots and its links but refuses its groups and the
// files of its roots: the one box of the opening says the users could not be read, a linked
// user not read shows his id and none can be added; the file tree is said not read and not
// shown empty, and can be asked for again.
TEST_F(BackupFormTest, UsersAndFilesNotReadAreSaidNotShownEmpty)
{
    TKsScriptedPeer peer([](const TKsPeerRequest& Request) {
        const std::string& command = Request.Status.Text;
        if (command == "GetGroupsList") {
            return TKsPeerReply::Error(502, "Groups unreadable");
        }
        if (command == "GetRootFileList") {
            return TKsPeerReply::Error(502, "Disk read error");
        }
        if (command == "GetBackupStorageInfo") {
            return TKsPeerReply::Error(502, "Storage unreadable");
        }
        TKsMessage message;
        if (command == "GetRootsListForBackup") {
            std::vector<TKsRootOfBackupStruct> roots(2);
            for (size_t r = 0; r < roots.size(); ++r) {
                roots[r].ID = static_cast<int64_t>(r) + 1;
                roots[r].BackupID = 9;
                CopyToCharArray(roots[r].LocalPath, r == 0 ? "/home/anne" : "/srv");
            }
            EncodeRecordList(TKsGatewayStack::RootOfBackupFields(), roots, message);
        } else {
            TKsStackBase::AddIntegerProperty(message, "Count", 0);
        }
        return TKsPeerReply::Response(std::vector<TKsMessagePart>(message.Parts.begin(), message.Parts.end()));
    });
    TBackupForm form(nullptr, Figures(1000, 400), Backup, {}, 1, KsLoopbackSettings(peer.Port()));
    form.show();

    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[0].Text,
              "Le serveur de sauvegarde a refus\xE9 le chargement (code 502) : Groups unreadable.");
    EXPECT_TRUE(form.UsersLinked->isEnabled());
    EXPECT_FALSE(form.btnAddUserLinked->isEnabled());
    form.AddAssociationNode(Link(5, 10, true), 0);
    EXPECT_EQ(ShownText(form.UsersModel().index(0, 0).data().toString()), "#10");

    ASSERT_TRUE(form.btnShowFilesForBackup->isEnabled());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        form.btnShowFilesForBackup->click();
        ASSERT_EQ(Dialogs.Calls().size(), 1u + static_cast<size_t>(attempt));
        EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
        EXPECT_EQ(Dialogs.Calls().back().Text,
                  "Le serveur de sauvegarde a refus\xE9 le chargement (code 502) : Disk read error.");
        EXPECT_EQ(form.FilesModel().TopLevelCount(), 0);
        EXPECT_FALSE(form.DirTree->isVisible());
        EXPECT_TRUE(form.btnShowFilesForBackup->isVisible());
    }
}
