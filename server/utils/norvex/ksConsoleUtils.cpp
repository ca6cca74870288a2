#include "ksConsoleUtils.h"

#include <QPixmap>
#include <QString>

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

std::string SaveRefusedText(uint32_t Result)
{
    const uint32_t code = Result & 0xFFFFu;
    std::string text = Format("Le serveur a refus\xE9 l'enregistrement (code %d).", static_cast<int>(code));
    if (code == kNotOwnedCode) {
        // The bare code tells an administrator nothing; the server refuses so because the
        // record decides what the owner's client stores and runs under his account.
        text += "\r\nSeul le propri\xE9taire de la sauvegarde ou un administrateur peut la modifier.";
    }
    return text;
}
