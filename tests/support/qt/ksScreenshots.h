#pragma once
// The screenshot programs' camera: pictures of windows for people, one PNG per window and
// page, in a folder given on the command line.

#include <QString>

class QWidget;

class TKsShots {
public:
    explicit TKsShots(QString Folder);

    // Shows Window when hidden, lets it lay out and paint, and saves its picture as
    // <folder>/<Name>.png; false (and a line on standard error) when it cannot be written.
    bool Take(QWidget& Window, const QString& Name);
    int Failures() const { return FFailures; }

private:
    QString FFolder;
    int FFailures = 0;
};
