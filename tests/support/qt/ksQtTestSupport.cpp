#include "ksQtTestSupport.h"

#include "ksDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {

constexpr const char* kDesktopVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
constexpr const char* kDesktopFolders[] = {"config", "data", "cache", "runtime"};

// How often a pending answer looks for its window.
constexpr int kPollMs = 10;

void CloseLeftWindow(QWidget& Window)
{
    if (auto* dialog = qobject_cast<QDialog*>(&Window)) {
        dialog->reject();
    } else {
        Window.close();
    }
}

} // namespace

TKsPrivateDesktopFolders::TKsPrivateDesktopFolders()
{
    for (int i = 0; i < kCount; ++i) {
        if (const char* previous = std::getenv(kDesktopVariables[i])) {
            FPrevious[i] = previous;
        }
        const std::string folder = FFolder.File(kDesktopFolders[i]);
        // The runtime folder must be private to its user, or Qt warns and ignores it.
        ::mkdir(folder.c_str(), 0700);
        ::setenv(kDesktopVariables[i], folder.c_str(), 1);
    }
}

TKsPrivateDesktopFolders::~TKsPrivateDesktopFolders()
{
    for (int i = 0; i < kCount; ++i) {
        if (FPrevious[i]) {
            ::setenv(kDesktopVariables[i], FPrevious[i]->c_str(), 1);
        } else {
            ::unsetenv(kDesktopVariables[i]);
        }
    }
}

void TKsQtTest::TearDown()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->close();
        }
    }
    QApplication::processEvents();
}

void AnswerNextModal(std::function<void(QWidget& Window)> Act, int LimitMs)
{
    // What the polling timer knows between its ticks.
    struct TState {
        QElapsedTimer Clock;
        QPointer<QWidget> Candidate; // the modal window seen at the last tick
        QPointer<QWidget> Answered;
        bool Acted = false;
    };
    auto* timer = new QTimer(qApp);
    auto state = std::make_shared<TState>();
    state->Clock.start();
    const auto finish = [timer] {
        timer->stop();
        timer->deleteLater();
    };
    timer->setInterval(kPollMs);
    QObject::connect(timer, &QTimer::timeout, timer, [state, finish, Act = std::move(Act), LimitMs] {
        // Work under way behind a wait window is no window staying open or missing: the limit
        // counts from its end.
        if (QWidget* above = QApplication::activeModalWidget();
            above != nullptr && above->property(kKsWaitWindowProperty).toBool()) {
            state->Clock.restart();
        }
        if (state->Acted) {
            // Answered: watch that the window really went (destroyed or hidden).
            if (state->Answered.isNull() || !state->Answered->isVisible()) {
                finish();
            } else if (state->Clock.elapsed() > LimitMs) {
                ADD_FAILURE() << "the modal window " << state->Answered->objectName().toStdString()
                              << " stayed open after its answer";
                CloseLeftWindow(*state->Answered);
                finish();
            }
            return;
        }
        // Act on a window that is shown, exposed and already there at the previous tick, so
        // that its layout is done and clicks land where the test aims them. A wait window over
        // the call that opens the awaited window is not it.
        QWidget* window = QApplication::activeModalWidget();
        const bool ready = window && !window->property(kKsWaitWindowProperty).toBool() && window->isVisible() &&
                           window->windowHandle() && window->windowHandle()->isExposed();
        if (ready && state->Candidate == window) {
            state->Acted = true;
            state->Answered = window;
            state->Clock.restart();
            Act(*window);
            return;
        }
        state->Candidate = ready ? window : nullptr;
        // A window seen is answered at the next tick, however late it came: on a loaded
        // machine the ticks themselves may come seconds apart, the one that found it included.
        if (!ready && state->Clock.elapsed() > LimitMs) {
            ADD_FAILURE() << "no modal window appeared within " << LimitMs << " ms";
            finish();
        }
    });
    timer->start();
}

bool WaitForGui(const std::function<bool()>& Done, int LimitMs)
{
    return QTest::qWaitFor(Done, LimitMs);
}

void TypeText(QWidget& Widget, const QString& Text)
{
    for (const QChar c : Text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(&Widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(&Widget, &release);
    }
}

int RunQtTests(int argc, char** argv)
{
    // Test discovery runs the program at build time without the tests' environment.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}

std::string ShownText(const QString& Text)
{
    const QByteArray bytes = Text.toLatin1();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}
