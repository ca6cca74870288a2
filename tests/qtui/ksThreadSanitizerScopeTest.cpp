#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <cstdlib>

// What ThreadSanitizer's built-in suppressions (cmake/sanitize) leave out of a window program:
// the hand-offs Qt makes between its own threads, whose locks the uninstrumented library does
// not show, and nothing of ours, though Qt made the object and started the thread (a
// suppression naming Qt's library in any frame would hide the second case). Each case runs in
// a child of its own, whose exit code tells whether a race was reported (ThreadSanitizer's 66).

namespace {

constexpr int kRaceReported = 66;

// Qt's drawing code shares large image work between the threads of its global pool; the
// runnables it makes on this thread are deleted on those, and the pool's lists change hands
// between them, under Qt's own locks.
void ConvertLargeImagesOnQtPool()
{
    QImage source(1024, 1024, QImage::Format_ARGB32);
    for (int round = 0; round < 4; ++round) {
        source.fill(QColor(10 * round, 20, 30, 200));
        const QImage scaled = source.scaled(700, 700, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage converted = source.convertToFormat(QImage::Format_RGB888);
        if (scaled.isNull() || converted.isNull()) {
            std::exit(1);
        }
    }
    QThreadPool::globalInstance()->waitForDone();
}

// A string captured by reference in a pooled task, read there and written afterwards on
// this thread with nothing in between that orders the two for ThreadSanitizer (the flag is
// relaxed): the accesses never overlap in time, so the child is safe, but it is the sharing
// without a copy that the suppressions must not hide.
void ShareOneStringWithAPooledTask()
{
    QString text(16, QChar(u'a'));
    std::atomic<bool> read{false};
    QThreadPool::globalInstance()->start([&text, &read] {
        if (text.at(0) == QChar(u'a')) {
            read.store(true, std::memory_order_relaxed);
        }
    });
    while (!read.load(std::memory_order_relaxed)) {
        QThread::msleep(1);
    }
    text[0] = QChar(u'b');
    QThreadPool::globalInstance()->waitForDone();
}

class ThreadSanitizerScopeDeathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#if !defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "only a ThreadSanitizer build reports races";
#endif
        // The child starts afresh: a fork of this process, whose pool has threads, would not.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ThreadSanitizerScopeDeathTest, QtPoolWorkAloneIsNoRace)
{
    EXPECT_EXIT((ConvertLargeImagesOnQtPool(), std::exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ThreadSanitizerScopeDeathTest, AStringOfOursSharedWithAPooledTaskIsStillReported)
{
    EXPECT_EXIT((ShareOneStringWithAPooledTask(), std::exit(0)), ::testing::ExitedWithCode(kRaceReported),
                "ThreadSanitizer: data race");
}

} // namespace
