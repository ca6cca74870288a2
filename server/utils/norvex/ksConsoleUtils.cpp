#include "ksConsoleUtils.h"

#include <QPixmap>
#include <QString>

#include "ksDialogs.h"
#include "ksText.h"
#include "ksUtils.h"

// The resources live in a static library, whose registration nobody would pull in.
static void InitConsoleResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(norvex);
        return true;
    }();
    (void)done;
}

std::string GetApplicationTitle()
{
    return QueryPackageName();
}

QPixmap ConsolePicture(const char* Name)
{
    InitConsoleResources();
    return QPixmap(QStringLiteral(":/norvex/") + QLatin1String(Name));
}

void ShowSaveRefused(QWidget* Parent, uint32_t Result)
{
    KsDialogs().MessageBox(
        Parent, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
        Format("Le serveur a refus\xE9 l'enregistrement (code %d).", static_cast<int>(Result & 0xFFFFu)));
}
