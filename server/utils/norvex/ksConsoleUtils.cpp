#include "ksConsoleUtils.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPixmap>
#include <QString>

#include <cstdio>
#include <string_view>
#include <utility>

#include "ksConsoleWording.h"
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

void ElideLongEntries(QComboBox* Combo)
{
    // Room for an account's name and the end of its folder.
    constexpr int kShownCharacters = 48;
    Combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    Combo->setMinimumContentsLength(kShownCharacters);
    Combo->view()->setTextElideMode(Qt::ElideMiddle);
    for (int i = 0; i < Combo->count(); ++i) {
        Combo->setItemData(i, Combo->itemText(i), Qt::ToolTipRole);
    }
    const auto showWhole = [Combo] { Combo->setToolTip(Combo->currentText()); };
    QObject::connect(Combo, &QComboBox::currentIndexChanged, Combo, showWhole);
    showWhole();
}

namespace {

// The server's Reason without the code the gateway repeats after it (" (575)") nor its own
// final stop: the sentence of ours that holds it names the code and ends it.
std::string BareReason(std::string Reason, uint32_t Code)
{
    const std::string repeated = FormatShown(" (%d)", static_cast<int>(Code));
    if (Reason.ends_with(repeated)) {
        Reason.resize(Reason.size() - repeated.size());
    }
    if (Reason.ends_with('.')) {
        Reason.pop_back();
    }
    return Reason;
}

// What is wrong with a storage folder, in French, read from the server's reason: the server
// says it in one of the forms below, naming the folder between the first quotes. A form the
// console does not know gets the general sentence.
std::string StorageFolderRefusalText(const std::string& Reason)
{
    struct TFolderForm {
        const char* Start;  // the reason's text before the folder
        const char* After;  // its text right after the folder's closing quote
        const char* French; // the console's sentence, the folder as its one %s
    };
    static constexpr TFolderForm kForms[] = {
        {"Storage location \"", "\" names no folder", "L'emplacement \"%s\" ne d\xE9signe aucun dossier du serveur"},
        {"Storage folder \"", "\" is relative",
         "Le dossier \"%s\" est relatif : il faut le chemin entier, depuis \"/\""},
        {"Storage folder \"", "\" lies in the server's own folder",
         "Le dossier \"%s\" se trouve dans un dossier propre au serveur"},
        {"Storage folder \"", "\" does not exist and cannot be created",
         "Le dossier \"%s\" n'existe pas et le serveur ne peut pas le cr\xE9\x65r"},
        {"Storage folder \"", "\" is not a folder", "\"%s\" n'est pas un dossier"},
        {"Storage folder \"", "\" is not writable", "Le serveur ne peut pas \xE9\x63rire dans le dossier \"%s\""},
    };
    // "Storage folder "<folder>" is, holds or lies in the folder "<other>" of storage account
    // #<id> "<name>": each account needs a folder of its own": the other account, named as the
    // server names it.
    constexpr std::string_view kFolder = "Storage folder \"";
    constexpr std::string_view kShared = "\" is, holds or lies in the folder \"";
    constexpr std::string_view kOf = "\" of storage account ";
    constexpr std::string_view kOwn = ": each account needs a folder of its own";
    const size_t shared = Reason.find(kShared);
    const size_t of = Reason.rfind(kOf);
    const size_t own = Reason.rfind(kOwn);
    if (Reason.starts_with(kFolder) && shared != std::string::npos && of != std::string::npos &&
        own != std::string::npos && shared < of && of < own) {
        const size_t start = kFolder.size();
        return FormatShown("Le dossier \"%s\" est le dossier \"%s\" du compte de stockage %s, ou le contient, ou se "
                           "trouve dedans : chaque compte doit avoir son propre dossier",
                           Reason.substr(start, shared - start),
                           Reason.substr(shared + kShared.size(), of - shared - kShared.size()),
                           Reason.substr(of + kOf.size(), own - of - kOf.size()));
    }
    for (const TFolderForm& form : kForms) {
        const std::string_view start = form.Start;
        const size_t end = Reason.find(form.After, start.size());
        if (Reason.starts_with(start) && end != std::string::npos) {
            return FormatShown(form.French, Reason.substr(start.size(), end - start.size()));
        }
    }
    if (Reason.starts_with("Storage location of ")) {
        return "Ce dossier est trop long pour un compte de stockage";
    }
    return "Ce dossier ne peut pas recevoir de sauvegardes";
}

// What the server already has, read from its reason: "Storage account #<id> "<name>" already has
// this name" names the account; any other reason gets the general sentence.
std::string AlreadyExistsText(const std::string& Reason)
{
    constexpr std::string_view kAccount = "Storage account ";
    constexpr std::string_view kNamed = " already has this name";
    if (Reason.starts_with(kAccount) && Reason.ends_with(kNamed)) {
        return FormatShown("Le compte de stockage %s porte d\xE9j\xE0 ce nom",
                           Reason.substr(kAccount.size(), Reason.size() - kAccount.size() - kNamed.size()));
    }
    return "Cet objet existe d\xE9j\xE0";
}

// A text the server refused as longer than the catalog keeps, in French, read from its reason
// ("Invalid value for object received: its <key> holds <n> bytes, the catalog holds at most
// <m>."): the field by the name the dialogs give it, and both lengths in bytes, which is what
// the server counts. "" when the reason is not of that form.
std::string LongTextRefusalText(const std::string& Reason)
{
    static constexpr std::pair<const char*, const char*> kFields[] = {
        {"Name", "Le nom"},
        {"Description", "La description"},
        {"GroupDomain", "Le domaine du groupe"},
        {"UserName", "Le nom de connexion"},
        {"UserFullName", "Le nom complet"},
        {"PasswordHash", "Le mot de passe"},
        {"LastIP", "L'adresse"},
        {"CategoryName", "La cat\xE9gorie"},
        {"CreatorUserName", "Le nom du cr\xE9\x61teur"},
        {"path", "Le chemin"},
    };
    char key[64] = {};
    long long length = 0;
    long long room = 0;
    if (std::sscanf(Reason.c_str(),
                    "Invalid value for object received: its %63s holds %lld bytes, the catalog holds "
                    "at most %lld",
                    key, &length, &room) != 3) {
        return "";
    }
    std::string field = FormatShown("Le texte \"%s\"", std::string(key));
    for (const auto& [wire, french] : kFields) {
        if (std::string_view(key) == wire) {
            field = french;
        }
    }
    return FormatShown("%s fait %d octets, plus que les %d que le serveur garde ; un caract\xE8re accentu\xE9 en "
                       "compte deux",
                       field, length, room);
}

// The console's own words for a refusal of the server with the low 16 bits Code, without a
// final stop; "" for a code it does not know.
std::string RefusalText(uint32_t Code, const std::string& Reason)
{
    switch (Code) {
    case kNotAllowedDeleteRefusal:
        return "Vous n'avez pas le droit de supprimer cette sauvegarde";
    case kObjectNotFoundCode:
        return "Objet introuvable sur le serveur";
    case kNotOwnedCode:
        return "Objet invalide, ou qui ne vous appartient pas";
    case kCannotDeleteRefusal:
        return "Impossible de supprimer cet objet";
    case kSystemUserRefusal:
        return "Action impossible sur l'utilisateur syst\xE8me";
    case kAlreadyExistsRefusal:
        return AlreadyExistsText(Reason);
    case kInvalidValueRefusal: {
        const std::string tooLong = LongTextRefusalText(Reason);
        return tooLong.empty() ? "Valeur refus\xE9\x65" : tooLong;
    }
    case kTooManyObjectsRefusal:
        return "Nombre maximal d'objets atteint";
    case kLastAdministratorRefusal:
        return "Le dernier administrateur du serveur ne peut ni partir, ni perdre ce droit";
    case kStorageFolderRefusal:
        return StorageFolderRefusalText(Reason);
    default:
        return "";
    }
}

} // namespace

std::string RefusalSentence(uint32_t Code, const std::string& Reason)
{
    const std::string server = BareReason(Reason, Code);
    const std::string ours = RefusalText(Code, server);
    if (ours.empty()) {
        return server.empty() ? "" : FormatShown("%s.", server);
    }
    return server.empty() ? FormatShown("%s.", ours) : FormatShown("%s (%s).", ours, server);
}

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
               "hors de ses propres dossiers comme de ceux des autres comptes de stockage.";
    case kTooManyObjectsRefusal:
        return "Le serveur a atteint le nombre d'objets qu'il peut g\xE9rer : supprimez-en d'abord.";
    default:
        return "";
    }
}

std::string SaveRefusedText(uint32_t Result, const std::string& Reason)
{
    const uint32_t code = Result & 0xFFFFu;
    const std::string sentence = RefusalSentence(code, Reason);
    std::string text =
        sentence.empty()
            ? FormatShown("Le serveur a refus\xE9 l'enregistrement (code %d).", static_cast<int>(code))
            : FormatShown("Le serveur a refus\xE9 l'enregistrement (code %d) : %s", static_cast<int>(code), sentence);
    if (const std::string advice = RefusalAdvice(code); !advice.empty()) {
        text = FormatShown("%s\r\n%s", text, advice);
    }
    return text;
}

std::string DeleteRefusedText(const std::string& What, uint32_t Result, const std::string& Reason,
                              const std::string& Advice)
{
    const uint32_t code = Result & 0xFFFFu;
    const std::string sentence = RefusalSentence(code, Reason);
    std::string text =
        sentence.empty()
            ? FormatShown("%s\r\nLe serveur a refus\xE9 (code %d).", What, static_cast<int>(code))
            : FormatShown("%s\r\nLe serveur a refus\xE9 (code %d) : %s", What, static_cast<int>(code), sentence);
    const std::string advice = code == kCannotDeleteRefusal && !Advice.empty() ? Advice : RefusalAdvice(code);
    if (!advice.empty()) {
        text = FormatShown("%s\r\n%s", text, advice);
    }
    return text;
}
