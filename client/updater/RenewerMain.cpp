/*
 * Creates the application object before the main window, since Qt widgets need one, and returns
 * the event loop's exit code.
 */
#include "RenewerMain.h"

#include <QApplication>

#include "AppMainFormUnit.h"
#include "ksQtText.h"
#include "ksRenewerUtils.h"

int RenewerMain(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(TextToQString(kApplicationTitle));
    TAppMainForm form;
    form.show();
    return QApplication::exec();
}
