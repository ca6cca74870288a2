#pragma once
// Support for tests that drive windows under Qt's offscreen platform.
//
// A test area of windows has its own main: RunQtTests makes the one QApplication (and picks
// the offscreen platform when QT_QPA_PLATFORM is unset, as at test discovery) before it runs
// the tests. Tests derive their fixture from TKsQtTest, which gives each test its own desktop
// folders. A modal window is answered by arming AnswerNextModal before the call that opens it:
//
//     AnswerNextModal([](QWidget& Window) {
//         QTest::mouseClick(Window.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
//     });
//     EXPECT_TRUE(TSelectUserForm::SelectUsers(users, selected));

#include <gtest/gtest.h>

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "ksTempFolder.h"

// Points XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR at fresh folders
// while the object lives, and puts the previous values (or their absence) back afterwards.
class TKsPrivateDesktopFolders {
public:
    TKsPrivateDesktopFolders();
    ~TKsPrivateDesktopFolders();
    TKsPrivateDesktopFolders(const TKsPrivateDesktopFolders&) = delete;
    TKsPrivateDesktopFolders& operator=(const TKsPrivateDesktopFolders&) = delete;

    // The folder that holds the four.
    const std::string& Path() const { return FFolder.Path(); }
    std::string ConfigHome() const { return FFolder.File("config"); }

private:
    static constexpr int kCount = 4;
    TKsTempFolder FFolder;
    std::optional<std::string> FPrevious[kCount];
};

// The fixture of window tests: private desktop folders per test, and every top-level window
// a test left open closed at its end.
class TKsQtTest : public ::testing::Test {
protected:
    void TearDown() override;

    TKsPrivateDesktopFolders Desktop;
};

// Waits, processing the GUI thread's events, until the next application-modal window is
// shown, then calls Act with it; Act closes it (a click on a button, a key). Returns at once:
// the waiting runs from the event loop of the call that opens the window. A window that does
// not appear within the limit, or that Act leaves open, is a test failure; the window is then
// closed so that the test goes on. A wait window (kKsWaitWindowProperty, ksDialogs.h) is never
// answered, and the time it is up does not count against the limit.
void AnswerNextModal(std::function<void(QWidget& Window)> Act, int LimitMs = 10000);

// Processes the GUI thread's events until Done is true (true) or the limit passed (false).
bool WaitForGui(const std::function<bool()>& Done, int LimitMs = 10000);

// Types Text into Widget one key event per character, any character (QTest::keyClicks takes
// ASCII only).
void TypeText(QWidget& Widget, const QString& Text);

// A text shown by a widget in the form the console's own texts are written in (ISO-8859-1),
// to compare with them; a character outside Latin-1 becomes '?'.
std::string ShownText(const QString& Text);

// The main of a window test area.
int RunQtTests(int argc, char** argv);
