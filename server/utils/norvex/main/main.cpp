// norvex: the administration console.

#include <QApplication>

#include "ksConsoleUtils.h"
#include "ksQtText.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(Latin1ToQString(GetApplicationTitle()));
    return 0;
}
