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

namespace {

// The server's Reason as the end of a sentence of ours that names Code already: the code the
// gateway repeats after it (" (575)") is left out, and its own final stop, when it has one, is
// that sentence's.
std::string ReasonSentence(std::string Reason, uint32_t Code)
{
    const std::string repeated = Format(" (%d)", static_cast<int>(Code));
    if (Reason.ends_with(repeated)) {
        Reason.resize(Reason.size() - repeated.size());
    }
    return Reason.ends_with('.') ? Reason : Reason + ".";
}

} // namespace

std::string RefusalAdvice(uint32_t Code)
{
    switch (Code) {
    case kNotAllowedDeleteRefusal:
        return "Seul un utilisateur qui a le droit de supprimer des sauvegardes peut la supprimer ou la d\xE9tacher.";
    case kObjectNotFoundCode:
        return "Un objet li\xE9 n'existe plus sur le serveur (il a \xE9t\xE9 supprim\xE9 entre-temps) : cliquez sur "
               "\"Mettre \xE0 jour la vue\", puis recommencez.";
    case kNotOwnedCode:
        // The bare code tells an administrator nothing; the server refuses so because the
        // record decides what the owner's client stores and runs under his account.
        return "Seul le propri\xE9taire de la sauvegarde ou un administrateur peut la modifier.";
    case kSystemUserRefusal:
        return "L'utilisateur syst\xE8me int\xE9gr\xE9 du serveur ne peut \xEAtre ni cr\xE9\xE9, ni modifi\xE9.";
    case kAlreadyExistsRefusal:
        return "Un objet de ce nom existe d\xE9j\xE0 sur le serveur : choisissez un autre nom.";
    case kInvalidValueRefusal:
        return "Le serveur n'accepte pas une des valeurs saisies : corrigez-la, puis recommencez.";
    case kLastAdministratorRefusal:
        return "Sans administrateur, plus personne ne pourrait administrer le serveur : donnez d'abord le droit "
               "d'administration \xE0 un autre utilisateur.";
    case kStorageFolderRefusal:
        return "Choisissez un dossier qui existe ou que le serveur peut cr\xE9\x65r, o\xF9 il peut \xE9\x63rire, et "
               "hors de ses propres dossiers.";
    case kTooManyObjectsRefusal:
        return "Le serveur a atteint le nombre d'objets qu'il peut g\xE9rer : supprimez-en d'abord.";
    default:
        return "";
    }
}

std::string SaveRefusedText(uint32_t Result, const std::string& Reason)
{
    const uint32_t code = Result & 0xFFFFu;
    std::string text = Reason.empty()
                           ? Format("Le serveur a refus\xE9 l'enregistrement (code %d).", static_cast<int>(code))
                           : Format("Le serveur a refus\xE9 l'enregistrement (code %d) : %s", static_cast<int>(code),
                                    ReasonSentence(Reason, code));
    if (const std::string advice = RefusalAdvice(code); !advice.empty()) {
        text += "\r\n" + advice;
    }
    return text;
}

std::string DeleteRefusedText(const std::string& What, uint32_t Result, const std::string& Reason,
                              const std::string& Advice)
{
    const uint32_t code = Result & 0xFFFFu;
    std::string text = What;
    text += Reason.empty() ? Format("\r\nLe serveur a refus\xE9 (code %d).", static_cast<int>(code))
                           : Format("\r\nLe serveur a refus\xE9 (code %d) : %s", static_cast<int>(code),
                                    ReasonSentence(Reason, code));
    const std::string advice = code == kCannotDeleteRefusal && !Advice.empty() ? Advice : RefusalAdvice(code);
    if (!advice.empty()) {
        text += "\r\n" + advice;
    }
    return text;
}
