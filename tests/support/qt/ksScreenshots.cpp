/*
 * Renders a widget to a PNG once the window system has exposed it, printing each saved path and
 * counting the saves that fail.
 */
#include "ksScreenshots.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <utility>

TKsShots::TKsShots(QString Folder) : FFolder(std::move(Folder)) {}

bool TKsShots::Take(QWidget& Window, const QString& Name)
{
    if (!Window.isVisible()) {
        Window.show();
    }
    if (QWindow* handle = Window.windowHandle()) {
        // Bounded at 200 rounds, so a window that is never exposed is still grabbed instead of
        // hanging the program.
        for (int i = 0; i < 200 && !handle->isExposed(); ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    QApplication::processEvents();
    const QString path = FFolder + QLatin1Char('/') + Name + QStringLiteral(".png");
    if (!Window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++FFailures;
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}
