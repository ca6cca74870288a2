/*
 * Drives the server logs sheet inside a real main window whose server cannot be reached, so the
 * tests see how the sheet behaves when each read or clear fails. The fixture fills the sheet's
 * model by hand with lines of the failure log, and the tests then click, switch logs, save and
 * clear through the widgets themselves. Message boxes and file names go through a recording
 * dialogs object: a test queues its answer before the click that needs it, then checks the calls
 * by count and position.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QTreeView>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NorvexMainFormUnit.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksServerLogsSheet.h"
#include "ksTempFolder.h"

namespace {

// Binary mode keeps the carriage returns, so a test can compare the exact line endings. A file
// that cannot be opened gives an empty string, which then fails the comparison.
std::string ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ServerLogsSheetTest : public TKsQtTest {
protected:
    ServerLogsSheetTest() : Scope(Dialogs)
    {
        // Must come before anything that reads a log, so that every request meets a closed port.
        Form.Server.Settings = ClosedPortSettings();
        // The failure log as a read would show it; the server itself cannot be reached.
        {
            // With its signals blocked the combo box changes log without starting a read, which
            // would fail here and record a box before the test begins.
            const QSignalBlocker quiet(Sheet.cmbSelectLog);
            Sheet.cmbSelectLog->setCurrentIndex(kFailureLog);
        }
        Sheet.Model().Fill([this] {
            Sheet.Model().AddChild(nullptr, ServerLogNodeOfLine(kFailureLog, "Service en route"));
            Sheet.Model().AddChild(nullptr,
                                   ServerLogNodeOfLine(kFailureLog, "Text=Disk full|StackTrace=a,b,|DateTime=0|"));
            Sheet.Model().AddChild(nullptr, ServerLogNodeOfLine(kFailureLog, "Text=Oups|DateTime=0|"));
        });
        // The blocked signal also kept the sheet from reacting to the new log, so the pane is
        // brought up to date by hand.
        Sheet.UpdateStackTracePane();
    }

    void ClickLine(int Row)
    {
        // The click goes to the viewport because visualRect answers in viewport coordinates; the
        // row must be laid out and in view for its rectangle to be usable.
        QTreeView* tree = Sheet.ServerLogTree;
        const QRect cell = tree->visualRect(Sheet.Model().IndexOf(Sheet.Model().TopLevel(Row)));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell.center());
    }
    std::string Pane() const { return ShownText(Sheet.MemoStackTrace->toPlainText()); }
    int SelectedRow() const
    {
        // Gives -1 both for no selected row and for several, so a test that expects a row also
        // proves it is the only one.
        const QModelIndexList rows = Sheet.ServerLogTree->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows.front().row() : -1;
    }

    // Declaration order matters: the dialogs and their scope exist before the form is built and
    // outlive it, so a box raised while the form is built or destroyed is still recorded. Sheet
    // refers into Form and must stay after it.
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsTempFolder Folder;
    TAppMainForm Form;
    TServerLogsSheet& Sheet = *Form.tsServerLogs;
};

TEST_F(ServerLogsSheetTest, StackTracePaneFollowsTheLogAndTheClickedLine)
{
    Form.resize(800, 600);
    Form.show();
    Form.pcMain->setCurrentWidget(&Sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    // The window's own first look at the logs failed: the lines above are the test's.
    const size_t boxes = Dialogs.Calls().size();
    Sheet.Model().Fill([this] {
        Sheet.Model().AddChild(nullptr, ServerLogNodeOfLine(kFailureLog, "Service en route"));
        Sheet.Model().AddChild(nullptr, ServerLogNodeOfLine(kFailureLog, "Text=Disk full|StackTrace=a,b,|DateTime=0|"));
    });
    EXPECT_FALSE(Sheet.MemoStackTrace->isHidden());

    ClickLine(1);
    // The stored trace "a,b," becomes one line per entry, and the comma at the end adds no empty
    // line. The record without a trace, clicked next, leaves the heading alone.
    EXPECT_EQ(Pane(), "Pile d'appel:\na\nb\n");
    ClickLine(0);
    EXPECT_EQ(Pane(), "Pile d'appel:\n");

    // Another log: its read fails (the server is gone, which the box says), the list keeps its
    // lines and its last one is selected, the pane goes.
    ClickLine(1);
    Sheet.cmbSelectLog->setCurrentIndex(kStartLog);
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls().back().Text)) << Dialogs.Calls().back().Text;
    EXPECT_EQ(Sheet.Model().TopLevelCount(), 2);
    EXPECT_EQ(SelectedRow(), 1);
    EXPECT_TRUE(Sheet.MemoStackTrace->isHidden());
    // Handle 1 is the bar between the list and the pane; left visible, it would be a grip with
    // nothing to resize.
    EXPECT_TRUE(Sheet.SplitterLogs->handle(1)->isHidden());

    // Back to the failure log: the pane comes back empty until a line is clicked.
    Sheet.cmbSelectLog->setCurrentIndex(kFailureLog);
    EXPECT_FALSE(Sheet.MemoStackTrace->isHidden());
    EXPECT_EQ(Pane(), "");
}

TEST_F(ServerLogsSheetTest, SaveAndClear)
{
    // A record without a trace has no asterisk lines.
    Dialogs.AnswerValue(Folder.File("journal"));
    QTest::mouseClick(Sheet.btnSaveLog, Qt::LeftButton);
    // The name was given as "journal" and the file is journal.txt, so the save adds the extension.
    // A plain line is written as it is, a record gets its date in brackets (DateTime 0 is
    // 01/01/1970), and the 49 asterisks come only before the record that has a trace.
    EXPECT_EQ(ReadFile(Folder.File("journal.txt")), "Service en route\r\n" + std::string(49, '*') +
                                                        "\r\n[01/01/1970] Disk full\r\n**** Stack trace :\r\n"
                                                        "a\r\nb\r\n[01/01/1970] Oups\r\n");

    Dialogs.AnswerValue(Folder.File("absent/journal.txt"));
    QTest::mouseClick(Sheet.btnSaveLog, Qt::LeftButton);
    // The folder does not exist, so opening the file fails and the system's own reason must reach
    // the user.
    EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
    EXPECT_NE(Dialogs.Calls().back().Text.find("No such file or directory"), std::string::npos);

    // No: nothing more. Yes: the server is gone, then the read again, which fails too.
    const size_t before = Dialogs.Calls().size();
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    QTest::mouseClick(Sheet.btnClearLog, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), before + 1);
    EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls().back().Buttons, TKsMessageButtons::YesNo);
    EXPECT_EQ(Dialogs.Calls().back().Text, kLogClearQuestionText);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    QTest::mouseClick(Sheet.btnClearLog, Qt::LeftButton);
    // Counted from before: the question answered No is call 0, the question answered Yes is call
    // 1, the failed clear is call 2 and the failed read is call 3.
    ASSERT_EQ(Dialogs.Calls().size(), before + 4);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[before + 2].Text)) << Dialogs.Calls()[before + 2].Text;
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[before + 3].Text)) << Dialogs.Calls()[before + 3].Text;
    // A failed clear and a failed read must leave the lines on screen; the fixture put three
    // there.
    EXPECT_EQ(Sheet.Model().TopLevelCount(), 3);
}

} // namespace
