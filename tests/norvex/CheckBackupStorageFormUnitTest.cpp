// The storage check dialog with the server's answer given by the test: the lines, the verdict
// box, a second check, and a dialog closed while its check still runs.

#include "CheckBackupStorageFormUnit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ksDialogs.h"
#include "ksQtTestSupport.h"
#include "ksText.h"

namespace {

TKsUnavailableStoredVersionStruct BadFile(const std::string& Root, const std::string& Relative)
{
    TKsUnavailableStoredVersionStruct item{};
    std::strncpy(item.RootPath, Root.c_str(), sizeof(item.RootPath) - 1);
    std::strncpy(item.RelativeFilePath, Relative.c_str(), sizeof(item.RelativeFilePath) - 1);
    return item;
}

// A check that answers at once with what the test set.
TKsCheckBackupFilesCall Answering(bool Answered, const TKsUnavailableStoredVersionStructs& Items, bool Raise = false)
{
    return [=](const TKsConnectionSettings&, TKsUnavailableStoredVersionStructs& Out, int64_t, int64_t) {
        if (Raise) {
            throw std::runtime_error("lost");
        }
        Out = Items;
        return Answered;
    };
}

// A count of the backup's stored files that answers at once; a negative Files is a count
// the server refused.
TKsCountStoredFilesCall Counting(int64_t Files)
{
    return [Files](const TKsConnectionSettings&, int64_t, int64_t, int64_t& Out) {
        if (Files < 0) {
            return false;
        }
        Out = Files;
        return true;
    };
}

// A check that waits until the test releases it.
class THeldCheck {
public:
    TKsCheckBackupFilesCall Call()
    {
        return [this](const TKsConnectionSettings&, TKsUnavailableStoredVersionStructs&, int64_t, int64_t) {
            std::unique_lock<std::mutex> lock(FLock);
            FEntered = true;
            FChanged.notify_all();
            FChanged.wait(lock, [this] { return FReleased; });
            return true;
        };
    }
    bool Entered()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FEntered;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(FLock);
        FReleased = true;
        FChanged.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FEntered = false;
    bool FReleased = false;
};

constexpr char kStartLine[] = "Le test est en cours. Merci de patienter...";
constexpr char kEndLine[] = "Le test est termin\xE9.";

class CheckBackupStorageFormTest : public TKsQtTest {
protected:
    CheckBackupStorageFormTest() : Scope(Dialogs) {}

    // Runs one check on Form and waits for its end.
    void RunCheck(TCheckBackupStorageForm& Form)
    {
        QTest::mouseClick(Form.btnStartTest, Qt::LeftButton);
        ASSERT_TRUE(WaitForGui([&] { return !Form.TestRunning(); }));
    }

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
};

} // namespace

TEST_F(CheckBackupStorageFormTest, ReportsEachUnreadableFileAndEndsWithItsVerdict)
{
    struct TCase {
        const char* Name;
        TKsCheckBackupFilesCall Check;
        std::vector<std::string> ErrorPaths;
        TKsMessageKind Box;
        const char* BoxStart;
        int64_t StoredFiles = 2;
        // The pane's line for the verdict, before its last line; "" for none.
        std::string VerdictLine = "";
    };
    const std::vector<TCase> cases = {
        {"sound backup", Answering(true, {}), {}, TKsMessageKind::Information, "Aucun fichier n'est corrompu"},
        {"two unreadable files, in reply order",
         Answering(true, {BadFile("/srv/data", "b/x.doc"), BadFile("/srv/data/", "a.txt"), BadFile("/home/", "c")}),
         {"/srv/data/b/x.doc", "/srv/data/a.txt", "/home/c"},
         TKsMessageKind::Warning,
         kUnreadableFilesText},
        // A UTF-8 name inside the console's Latin-1 line reads as itself.
        {"accented names",
         Answering(true, {BadFile("/srv/Donn\xC3\xA9\x65s", "Re\xC3\xA7us/\xC3\xA9t\xC3\xA9.txt")}),
         {"/srv/Donn\xC3\xA9\x65s/Re\xC3\xA7us/\xC3\xA9t\xC3\xA9.txt"},
         TKsMessageKind::Warning,
         kUnreadableFilesText},
        {"server not reached",
         Answering(false, {BadFile("C:", "ignored")}),
         {},
         TKsMessageKind::Error,
         "Le test n'a pu \xEAtre lanc\xE9 sur le serveur."},
        {"request raised", Answering(true, {}, true), {}, TKsMessageKind::Information, "Aucun fichier"},
        // A backup whose runs stored nothing has nothing unreadable, and nothing to restore.
        {"nothing stored", Answering(true, {}), {}, TKsMessageKind::Warning, kNothingStoredText, 0, kNothingStoredLine},
        {"count refused", Answering(true, {}), {}, TKsMessageKind::Information, "Aucun fichier n'est corrompu", -1},
        {"unreadable files are told whatever the count",
         Answering(true, {BadFile("/srv", "a")}),
         {"/srv/a"},
         TKsMessageKind::Warning,
         kUnreadableFilesText,
         0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = Dialogs.Calls().size();
        TCheckBackupStorageForm form(nullptr, Settings, 1, 7, c.Check, Counting(c.StoredFiles));
        form.show();
        RunCheck(form);

        // Each piece in its UTF-8 form, as the display shows it.
        std::string expected = TextToUtf8(kStartLine) + "\n";
        for (const std::string& path : c.ErrorPaths) {
            expected += "ERREUR: le flux correspondant au fichier \"" + path + "\" est illisible ou corrompu.\n";
        }
        if (!c.VerdictLine.empty()) {
            expected += TextToUtf8(c.VerdictLine) + "\n";
        }
        expected += TextToUtf8(kEndLine);
        EXPECT_EQ(form.MessagesText(), expected);
        EXPECT_EQ(form.ErrorCount(), static_cast<int32_t>(c.ErrorPaths.size()));
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        const TKsDialogCall& box = Dialogs.Calls().back();
        EXPECT_EQ(box.Kind, c.Box);
        EXPECT_EQ(box.Text.rfind(c.BoxStart, 0), 0u) << box.Text;
        if (!c.ErrorPaths.empty()) {
            // The verdict says of the files what the pane's lines say of each.
            EXPECT_NE(box.Text.find("illisibles ou corrompus"), std::string::npos) << box.Text;
        }
        EXPECT_TRUE(form.btnStartTest->isEnabled());
        EXPECT_TRUE(form.btnClose->isEnabled());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

TEST_F(CheckBackupStorageFormTest, SecondCheckStartsFromClearedLinesAndCounters)
{
    int calls = 0;
    TCheckBackupStorageForm form(
        nullptr, Settings, 1, 7,
        [&](const TKsConnectionSettings&, TKsUnavailableStoredVersionStructs& Items, int64_t, int64_t) {
            if (++calls == 1) {
                Items = {BadFile("R", "one")};
            }
            return true;
        },
        Counting(1));
    form.show();
    RunCheck(form);
    EXPECT_EQ(form.ErrorCount(), 1);
    RunCheck(form);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(form.ErrorCount(), 0);
    EXPECT_EQ(form.MessagesText(), TextToUtf8(std::string(kStartLine) + "\n" + kEndLine));
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Information);
}

TEST_F(CheckBackupStorageFormTest, EscapeDuringACheckGivesTheCursorBackAndTheVerdictStillFollows)
{
    THeldCheck held;
    QPointer<QWidget> dialog;
    bool cursorBackAtClose = false;
    AnswerNextModal([&](QWidget& Window) {
        dialog = &Window;
        auto* form = static_cast<TCheckBackupStorageForm*>(&Window);
        QTest::mouseClick(form->btnStartTest, Qt::LeftButton);
        ASSERT_TRUE(WaitForGui([&] { return held.Entered(); }));
        EXPECT_FALSE(form->btnClose->isEnabled());
        EXPECT_NE(QApplication::overrideCursor(), nullptr);
        QTest::keyClick(form, Qt::Key_Escape);
        cursorBackAtClose = QApplication::overrideCursor() == nullptr;
    });
    TCheckBackupStorageForm::ShowCheckBackupStorage(Settings, 1, 7, held.Call(), Counting(1));
    EXPECT_TRUE(cursorBackAtClose);
    // The check goes on behind the closed dialog, which lives until it ends.
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(Dialogs.Calls().empty());
    held.Release();
    ASSERT_TRUE(WaitForGui([&] { return dialog.isNull(); }));
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Information);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(CheckBackupStorageJoinTest, RootPathGetsOnePlatformSeparator)
{
    const std::vector<std::pair<TKsUnavailableStoredVersionStruct, std::string>> cases = {
        {BadFile("/home/alice", "letters/l.odt"), "/home/alice/letters/l.odt"},
        {BadFile("/home/alice/", "letters/l.odt"), "/home/alice/letters/l.odt"},
        {BadFile("Donn\xC3\xA9\x65s", "Re\xC3\xA7us"), "Donn\xC3\xA9\x65s/Re\xC3\xA7us"},
        // A root that already ends with the other kind of separator gets none added, and one
        // that separates with it alone is joined with it.
        {BadFile("C:\\Data\\", "a.txt"), "C:\\Data\\a.txt"},
        {BadFile("C:\\Data", "a\\b.txt"), "C:\\Data\\a\\b.txt"},
        {BadFile("/srv/a\\b", "c"), "/srv/a\\b/c"},
        {BadFile("", "x"), "/x"},
    };
    for (const auto& [item, path] : cases) {
        EXPECT_EQ(JoinBadFilePath(item), path);
    }
}
