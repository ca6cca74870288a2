/*
 * Exercises the Qt dialogs under the offscreen platform, the recording fake, and the scope that
 * chooses which of them KsDialogs() returns. The Qt tests capture standard error around the calls
 * and compare the answers and the lines written. The fake's tests queue answers first, make
 * requests that use them up in order, then read the recorded calls back.
 */
#include <gtest/gtest.h>

#include <QString>

#include "ksDialogs.h"
#include "ksQtTestSupport.h"

namespace {

class DialogsTest : public TKsQtTest {};

struct TBoxCase {
    TKsMessageKind Kind;
    TKsMessageButtons Buttons;
    std::string Text;
    TKsMessageAnswer Expected;
    std::string Line;
};

// Under the offscreen platform a box never waits for anybody: it says what it would have
// shown on standard error and takes its default button.
TEST_F(DialogsTest, QtBoxesTakeTheirDefaultAnswerAtOnceOffscreen)
{
    // The default depends on the kind as well as the buttons: OK/Cancel gives Ok for a warning but
    // Cancel for a question, while both Yes/No cases give No. A line break inside the text becomes
    // one blank, so that a box stays on one line of output.
    const TBoxCase cases[] = {
        {TKsMessageKind::Error, TKsMessageButtons::Ok, "Echec", TKsMessageAnswer::Ok, "error: Norvex: Echec\n"},
        {TKsMessageKind::Warning, TKsMessageButtons::OkCancel, "Attention", TKsMessageAnswer::Ok,
         "warning: Norvex: Attention\n"},
        {TKsMessageKind::Information, TKsMessageButtons::Ok, "ligne 1\r\nligne 2", TKsMessageAnswer::Ok,
         "information: Norvex: ligne 1 ligne 2\n"},
        {TKsMessageKind::Question, TKsMessageButtons::YesNo, "Supprimer ?", TKsMessageAnswer::No,
         "question: Norvex: Supprimer ?\n"},
        {TKsMessageKind::Information, TKsMessageButtons::YesNo, "Supprimer les fichiers ?", TKsMessageAnswer::No,
         "information: Norvex: Supprimer les fichiers ?\n"},
        {TKsMessageKind::Question, TKsMessageButtons::OkCancel, "Continuer ?", TKsMessageAnswer::Cancel,
         "question: Norvex: Continuer ?\n"},
    };
    TKsQtDialogs dialogs;
    for (const TBoxCase& c : cases) {
        // GoogleTest allows one capture of standard error at a time, so each case ends its own
        // before the next begins.
        testing::internal::CaptureStderr();
        const TKsMessageAnswer answer = dialogs.MessageBox(nullptr, c.Kind, c.Buttons, "Norvex", c.Text);
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.Expected) << c.Text;
        EXPECT_EQ(written, c.Line);
    }
}

// A long folder in a box breaks between its folders only; short words and blanks stay as they
// are, and nothing is lost.
TEST_F(DialogsTest, ALongFolderInABoxBreaksBetweenItsFolders)
{
    // U+200B is the zero-width space: it permits a line break without showing anything.
    const QChar gap(0x200B);
    const QString folder = QStringLiteral("/srv/sauvegardes/comptabilite-generale/exercice-2026/pieces");
    const QString shown = BreakableMessageText(QStringLiteral("Le dossier \"") + folder + QStringLiteral("\" a/b.\n"));
    // A gap follows each separator of the long folder, the leading one included, while the short
    // "a/b." gets none.
    EXPECT_EQ(shown, QStringLiteral("Le dossier \"/") + gap + QStringLiteral("srv/") + gap + QStringLiteral("sauvegardes/") +
                         gap + QStringLiteral("comptabilite-generale/") + gap + QStringLiteral("exercice-2026/") + gap +
                         QStringLiteral("pieces\" a/b.\n"));
    // Taking the gaps out must give back the exact message, which proves that nothing else was
    // added or dropped.
    QString back = shown;
    back.remove(gap);
    EXPECT_EQ(back, QStringLiteral("Le dossier \"") + folder + QStringLiteral("\" a/b.\n"));
    // Backslashes are break points too, including the one after the drive letter.
    EXPECT_EQ(BreakableMessageText(QStringLiteral("C:\\Donnees\\tres-long-dossier-de-sauvegarde-comptable\\2026")),
              QStringLiteral("C:\\") + gap + QStringLiteral("Donnees\\") + gap +
                  QStringLiteral("tres-long-dossier-de-sauvegarde-comptable\\") + gap + QStringLiteral("2026"));
}

TEST_F(DialogsTest, QtDialogsAreCancelledAndOpenRequestsWrittenOffscreen)
{
    TKsQtDialogs dialogs;
    std::string value = "avant";
    testing::internal::CaptureStderr();
    // The masked box writes its prompt but not the current value, whereas the three file and
    // folder requests below write theirs.
    EXPECT_FALSE(dialogs.InputBox(nullptr, "Norvex", "Mot de passe :", true, value));
    EXPECT_FALSE(dialogs.OpenFile(nullptr, "Ouvrir", "Tous (*)", value));
    EXPECT_FALSE(dialogs.SaveFile(nullptr, "Enregistrer", "Tous (*)", value));
    EXPECT_FALSE(dialogs.SelectFolder(nullptr, "Dossier", value));
    EXPECT_TRUE(dialogs.OpenLocalFolder("/tmp/stock"));
    EXPECT_TRUE(dialogs.OpenWebAddress("https://example.org/aide"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "input: Norvex: Mot de passe :\n"
                                                      "open-file: Ouvrir: avant\n"
                                                      "save-file: Enregistrer: avant\n"
                                                      "folder: Dossier: avant\n"
                                                      "open-folder: /tmp/stock\n"
                                                      "open-address: https://example.org/aide\n");
    // A cancelled dialog must leave the caller's value as it was.
    EXPECT_EQ(value, "avant");
}

// A Latin-1 text goes to the clipboard as the characters it shows; what is pasted back is
// typed text, UTF-8.
TEST_F(DialogsTest, QtClipboardShowsLatin1TextAndGivesUtf8)
{
    TKsQtDialogs dialogs;
    // The bytes E9 and E0 are not valid UTF-8 here, so they are read as Latin-1 and come back as
    // C3 A9 and C3 A0.
    dialogs.SetClipboardText("d\xE9j\xE0");
    EXPECT_EQ(dialogs.ClipboardText(), "d\xC3\xA9j\xC3\xA0");
    // Text that is already UTF-8 must pass unchanged; read as Latin-1, each of its letters would
    // be encoded twice.
    dialogs.SetClipboardText("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(dialogs.ClipboardText(), "\xC3\xA9t\xC3\xA9");
}

TEST_F(DialogsTest, RecordingFakeRecordsInOrderAndAnswersFromItsQueue)
{
    TKsRecordingDialogs fake;
    fake.AnswerMessage(TKsMessageAnswer::Yes);
    fake.AnswerValue("secret");
    // The false marks a refused dialog: the save request that takes this answer returns false and
    // keeps its path.
    fake.Answer({TKsMessageAnswer::Ok, false, {}});

    EXPECT_EQ(fake.MessageBox(nullptr, TKsMessageKind::Question, TKsMessageButtons::YesNo, "C", "Q1"),
              TKsMessageAnswer::Yes);
    std::string password = "x";
    EXPECT_TRUE(fake.InputBox(nullptr, "C", "P", true, password));
    EXPECT_EQ(password, "secret");
    std::string path = "/start";
    EXPECT_FALSE(fake.SaveFile(nullptr, "C", "F", path));
    EXPECT_EQ(path, "/start");
    // The queue is empty: defaults.
    EXPECT_EQ(fake.MessageBox(nullptr, TKsMessageKind::Question, TKsMessageButtons::YesNo, "C", "Q2"),
              TKsMessageAnswer::No);
    // With no answer queued, a folder request counts as cancelled, just as the Yes/No box above
    // falls back to No.
    EXPECT_FALSE(fake.SelectFolder(nullptr, "C", path));
    EXPECT_TRUE(fake.OpenWebAddress("https://example.org"));
    fake.SetClipboardText("copie");
    EXPECT_EQ(fake.ClipboardText(), "copie");

    const std::vector<TKsDialogRequest> expected = {
        TKsDialogRequest::MessageBox,       TKsDialogRequest::InputBox,     TKsDialogRequest::SaveFile,
        TKsDialogRequest::MessageBox,       TKsDialogRequest::SelectFolder, TKsDialogRequest::OpenWebAddress,
        TKsDialogRequest::SetClipboardText, TKsDialogRequest::ClipboardText};
    // A wrong count must stop the test here, since the loop and the checks after it index into the
    // calls.
    ASSERT_EQ(fake.Calls().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fake.Calls()[i].Request, expected[i]) << i;
    }
    EXPECT_EQ(fake.Calls()[0].Text, "Q1");
    EXPECT_TRUE(fake.Calls()[1].Masked);
    // The record holds the value passed in, "x", not the answer "secret" that replaced it in the
    // caller's variable.
    EXPECT_EQ(fake.Calls()[1].Value, "x");
    EXPECT_EQ(fake.Calls()[5].Text, "https://example.org");
    EXPECT_EQ(fake.PendingAnswers(), 0u);
}

TEST_F(DialogsTest, ScopeInstallsTheFakeAndPutsThePreviousBack)
{
    // The address taken before any scope is what the end of the test must find again.
    TKsDialogs* before = &KsDialogs();
    TKsRecordingDialogs outer;
    {
        TKsDialogsScope outerScope(outer);
        // The inner fake is declared outside its scope's block so that its calls can still be read
        // once the scope has ended.
        TKsRecordingDialogs inner;
        {
            TKsDialogsScope innerScope(inner);
            KsDialogs().OpenLocalFolder("/a");
        }
        // The inner scope is gone, so this request must reach the outer fake; the inner one keeps
        // its single call.
        KsDialogs().OpenLocalFolder("/b");
        EXPECT_EQ(inner.Calls().size(), 1u);
    }
    ASSERT_EQ(outer.Calls().size(), 1u);
    EXPECT_EQ(outer.Calls()[0].Text, "/b");
    EXPECT_EQ(&KsDialogs(), before);
    // With no scope active, the dialogs in place are the Qt ones.
    EXPECT_NE(dynamic_cast<TKsQtDialogs*>(before), nullptr);
}

} // namespace
