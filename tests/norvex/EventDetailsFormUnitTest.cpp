/*
 * Drives the report window through real key strokes, clicks and actions, and checks what it
 * selects, copies, saves and answers. Dialogs are never shown to a user: a recording object takes
 * each call, gives the answer queued beforehand and keeps the call for the checks. The first two
 * tests give the form a fixed text; the last two go through the functions that load a report, from
 * a file or from a server, and look at their return value, the backup flag and the boxes recorded.
 * Modal windows need their handler registered before the call that opens them.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextCursor>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "EventDetailsFormUnit.h"
#include "ksDialogs.h"
#include "ksFindDialog.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksReportEvents.h"
#include "ksReportRenderer.h"
#include "ksReportXml.h"
#include "ksStreams.h"
#include "ksTempFolder.h"

namespace {

// Lines end in CR LF and \xE0 is a single Latin-1 byte, so a lost line end or a change of encoding
// shows up in the comparisons below.
const std::string kText = "Rapport\r\nDeux ROOT ici\r\ntrois root l\xE0\r\n";

// Binary mode keeps CR LF as stored. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the bytes
// are written before the next step reads them.
void WriteFile(const std::string& Path, const std::string& Bytes)
{
    std::ofstream(Path, std::ios::binary) << Bytes;
}

std::string Selected(const TEventDetailsForm& Form)
{
    return ShownText(Form.mmReport->textCursor().selectedText());
}

// The line of the selection's start, 0-based.
int SelectedLine(const TEventDetailsForm& Form)
{
    // This is the line of the cursor itself; the texts searched here lie within one line, so it is
    // also the line where the selection starts.
    return Form.mmReport->textCursor().blockNumber();
}

class EventDetailsFormTest : public TKsQtTest {
protected:
    EventDetailsFormTest() : Scope(Dialogs) {}

    // A backup's report as the server stores it, and its text.
    // The footer's last line says when the text was rendered, which can be the next minute
    // when the form renders it again.
    static std::string WithoutFooter(const std::string& Text)
    {
        // Starting at size - 3 skips the CR LF that closes the text. For "a\r\nb\r\n" (6 bytes)
        // the search goes back from 3, finds the pair at 1 and leaves "a". A text without an
        // earlier CR LF comes back whole.
        const size_t end = Text.rfind("\r\n", Text.size() >= 3 ? Text.size() - 3 : 0);
        return end == std::string::npos ? Text : Text.substr(0, end);
    }

    // Returns the path of the stored XML and fills Text with the rendering of that same XML, which
    // the form's lines are later compared with.
    std::string MakeReport(std::string& Text)
    {
        TKsMemoryStream xml;
        TKsReportXmlHeader header;
        header.BackupName = "Documents";
        WriteOperationReportXml(xml, TKsReportEvents(), header);
        std::string path = Folder.File("report.xml");
        WriteFile(path, xml.AsString());
        TKsMemoryStream text;
        TKsTextReportRenderer renderer(text);
        TKsReportRenderOptions options;
        options.ShowDetailLists = true;
        RenderBackupReport(xml, renderer, options);
        Text = text.AsString();
        return path;
    }

    // Declared before Scope, which is built from it: members are constructed in this order and
    // destroyed in reverse, so Dialogs outlives the scope.
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsTempFolder Folder;
};

TEST_F(EventDetailsFormTest, FindAndRepeatWithF3)
{
    TEventDetailsForm form(nullptr, kText);
    form.show();
    // Short cuts reach the active window only.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // The final CR LF ends the third line and does not start an empty fourth one.
    ASSERT_EQ(form.Lines(), (std::vector<std::string>{"Rapport", "Deux ROOT ici", "trois root l\xE0"}));

    // Down, case ignored: the two in turn, then nothing more and the selection kept.
    EXPECT_TRUE(form.FindText("root", false, true));
    EXPECT_EQ(Selected(form), "ROOT");
    EXPECT_EQ(SelectedLine(form), 1);
    // F3 repeats the last search with its direction and case setting, going on from the current
    // selection.
    QTest::keyClick(&form, Qt::Key_F3);
    EXPECT_EQ(Selected(form), "root");
    EXPECT_EQ(SelectedLine(form), 2);
    QTest::keyClick(&form, Qt::Key_F3);
    EXPECT_EQ(Selected(form), "root");
    EXPECT_EQ(SelectedLine(form), 2);
    // One call in all: the searches that succeeded showed no box.
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Information);
    EXPECT_EQ(Dialogs.Calls()[0].Text, "Texte introuvable.");

    // Up, case kept: back to the upper-case one.
    EXPECT_TRUE(form.FindText("ROOT", true, false));
    EXPECT_EQ(SelectedLine(form), 1);
    EXPECT_FALSE(form.FindText("absent", false, true));
    EXPECT_EQ(Selected(form), "ROOT");

    // The find box: Ctrl+F opens it; its text, case and direction drive the search.
    QTest::keyClick(&form, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(form.FindDialog->isVisible());
    // Clears the selection and goes to the top, so that "trois" can only become selected through
    // the box's own search.
    form.mmReport->moveCursor(QTextCursor::Start);
    form.FindDialog->edtFindText->setText(QStringLiteral("trois"));
    QTest::mouseClick(form.FindDialog->btnFindNext, Qt::LeftButton);
    EXPECT_EQ(Selected(form), "trois");
    // "Deux" stands above the selection, so an upward search for "deux" fails only because case
    // now counts.
    form.FindDialog->cbMatchCase->setChecked(true);
    form.FindDialog->rbUp->setChecked(true);
    form.FindDialog->edtFindText->setText(QStringLiteral("deux"));
    QTest::mouseClick(form.FindDialog->btnFindNext, Qt::LeftButton);
    EXPECT_EQ(Selected(form), "trois");
    EXPECT_EQ(Dialogs.Calls().back().Text, "Texte introuvable.");
}

TEST_F(EventDetailsFormTest, CopySelectAllAndSaveAs)
{
    TEventDetailsForm form(nullptr, kText);
    form.show();
    // Short cuts reach the active window only.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&form, Qt::Key_C, Qt::ControlModifier);
    // The clipboard text is UTF-8 (\xC3\xA0) and lacks the final CR LF, unlike the saved file
    // below.
    EXPECT_EQ(Dialogs.ClipboardText(), "Rapport\r\nDeux ROOT ici\r\ntrois root l\xC3\xA0");

    // A name without extension gets ".txt"; an existing file is replaced; the bytes are the
    // text's, CR LF and Latin-1.
    WriteFile(Folder.File("copie.txt"), "ancien contenu plus long que le nouveau, bien plus long encore............");
    // The answer must be queued before the action runs, since the save dialog takes it during
    // trigger().
    Dialogs.AnswerValue(Folder.File("copie"));
    form.actFileSaveAs->trigger();
    EXPECT_EQ(ReadFile(Folder.File("copie.txt")), kText);
    const TKsDialogCall& save = Dialogs.Calls().back();
    EXPECT_EQ(save.Request, TKsDialogRequest::SaveFile);
    EXPECT_EQ(save.Text, "Fichiers texte (*.txt);;Tous les fichiers (*.*)");

    // A place that cannot be written: the system's text in an error box, the text kept.
    Dialogs.AnswerValue(Folder.File("absent/dossier/rapport.txt"));
    // The parent folders do not exist, so the file cannot be created.
    form.actFileSaveAs->trigger();
    EXPECT_EQ(Dialogs.Calls().back().Request, TKsDialogRequest::MessageBox);
    EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
    EXPECT_NE(Dialogs.Calls().back().Text.find("No such file or directory"), std::string::npos)
        << Dialogs.Calls().back().Text;
    EXPECT_EQ(form.Lines().size(), 3u);
    EXPECT_FALSE(std::ifstream(Folder.File("absent/dossier/rapport.txt")).good());
}

TEST_F(EventDetailsFormTest, ReportShownAndClosedEachWay)
{
    std::string text;
    const std::string report = MakeReport(text);
    // An empty text would let the comparison below pass with a form that shows nothing.
    ASSERT_FALSE(text.empty());

    const struct {
        const char* Name;
        std::function<void(QWidget&)> Close;
        bool ShowBackup;
    } ways[] = {
        {"Voir sauvegarde",
         [](QWidget& W) { QTest::mouseClick(W.findChild<QPushButton*>("btnShowBackup"), Qt::LeftButton); }, true},
        {"&Fermer", [](QWidget& W) { QTest::mouseClick(W.findChild<QPushButton*>("btnClose"), Qt::LeftButton); },
         false},
        {"Escape", [](QWidget& W) { QTest::keyClick(&W, Qt::Key_Escape); }, false},
        {"close box", [](QWidget& W) { W.close(); }, false},
    };
    for (const auto& way : ways) {
        std::string shown;
        // Registered first because ShowReportFile returns only once the window is closed; the
        // handler runs while it is open, reads the lines and then closes it.
        AnswerNextModal([&](QWidget& Window) {
            auto& form = dynamic_cast<TEventDetailsForm&>(Window);
            for (const std::string& line : form.Lines()) {
                shown += line + "\r\n";
            }
            way.Close(Window);
        });
        // Starts as the opposite of the expected value, so the check fails unless ShowReportFile
        // sets the flag, to false as well as to true.
        bool showBackup = !way.ShowBackup;
        EXPECT_TRUE(ShowReportFile(report, showBackup)) << way.Name;
        EXPECT_EQ(showBackup, way.ShowBackup) << way.Name;
        EXPECT_EQ(WithoutFooter(shown), WithoutFooter(text)) << way.Name;
    }
    EXPECT_TRUE(Dialogs.Calls().empty());
}

TEST_F(EventDetailsFormTest, ReportsThatCannotBeShown)
{
    WriteFile(Folder.File("empty.xml"), "");
    WriteFile(Folder.File("garbage.xml"), "<BackupReport><pas un rapport");
    // The expected texts are Latin-1. A literal is split after \xE9 where an "e" follows, because
    // the compiler would read that letter as another hex digit.
    const struct {
        const char* File;
        std::string Box; // "" for none
    } cases[] = {
        {"empty.xml", "Il n'y a aucune donn\xE9"
                      "e de rapport \xE0 afficher pour cet \xE9v\xE9nement."},
        {"garbage.xml", "Le rapport de cette op\xE9ration n'a pu \xEAtre affich\xE9."},
        {"missing.xml", ""},
    };
    for (const auto& c : cases) {
        // Recorded calls add up over the cases, so each one is measured from the count before it.
        const size_t before = Dialogs.Calls().size();
        bool showBackup = true;
        EXPECT_FALSE(ShowReportFile(Folder.File(c.File), showBackup)) << c.File;
        EXPECT_TRUE(showBackup) << c.File << ": untouched when nothing was shown";
        if (c.Box.empty()) {
            EXPECT_EQ(Dialogs.Calls().size(), before) << c.File;
        } else {
            ASSERT_EQ(Dialogs.Calls().size(), before + 1) << c.File;
            EXPECT_EQ(Dialogs.Calls().back().Text, c.Box) << c.File;
        }
        // A wait cursor set during loading must be gone after a failure too.
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << c.File;
    }

    // No temporary folder to fetch into: nothing shown. No server: the box says the report is
    // not shown and why. Nothing raised.
    const char* previous = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv; afterwards that pointer is
    // only compared with null.
    const std::string kept = previous != nullptr ? previous : "";
    // The first folder does not exist, so the attempt ends silently before any server is asked;
    // the second exists, so the attempt gets as far as the closed port.
    for (const std::string& temporary : {Folder.File("absent"), Folder.Path()}) {
        ::setenv("TMPDIR", temporary.c_str(), 1);
        const size_t before = Dialogs.Calls().size();
        bool showBackup = true;
        EXPECT_FALSE(ShowOperationReport(ClosedPortSettings(), 1, showBackup, 1)) << temporary;
        EXPECT_TRUE(showBackup) << temporary;
        if (temporary == Folder.Path()) {
            ASSERT_EQ(Dialogs.Calls().size(), before + 1);
            const std::string said = Dialogs.Calls().back().Text;
            EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            // The + 2 below skips the CR LF, leaving the cause alone.
            EXPECT_EQ(said.rfind(std::string(kReportNotShownText) + "\r\n", 0), 0u) << said;
            EXPECT_TRUE(SaysServerUnreachable(said.substr(std::strlen(kReportNotShownText) + 2))) << said;
        } else {
            EXPECT_EQ(Dialogs.Calls().size(), before) << temporary;
        }
    }
    // A variable that was unset is removed again, since an empty value is not the same as none.
    if (previous != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // The temporary file made in the folder that exists is gone.
    for (const auto& entry : std::filesystem::directory_iterator(Folder.Path())) {
        EXPECT_NE(entry.path().filename().string().rfind("NVR", 0), 0u) << entry.path();
    }
}

} // namespace
