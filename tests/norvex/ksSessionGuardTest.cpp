// What a failed load or save of a console window says, for each way a request fails.

#include <gtest/gtest.h>

#include <string>

#include "ksSessionGuard.h"
#include "ksText.h"

namespace {

// Pins the exact French wording that LoadFailureText, SaveFailureText and LoginFailureText build
// from connection settings and a result code. ServerAt makes the settings whose host and port the
// unreachable-server texts quote, and Failed makes the outcome handed to the load and save
// functions, while the login function takes its code and reason directly. Two tests walk a table
// of inputs and expected strings; the last compares the two forms of a given-up save. Whole
// strings are compared, so a change to a word, a line break or the encoding of these texts has to
// be made here too.
TKsConnectionSettings ServerAt(const char* Host, int Port)
{
    // The braces zero the whole structure, so RedirectHost starts empty and RedirectPort at 0. The
    // texts then name Host and Port; a case about redirection has to fill the redirect pair
    // itself.
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, Host);
    settings.Port = Port;
    return settings;
}

// The defaults stand for the plainest failure: a code alone, no words from the server and a
// session still known. Abandoned is not a parameter, so a test about a given-up wait sets it on
// the returned outcome.
TKsRequestOutcome Failed(uint32_t Result, const std::string& Reason = "", bool SessionLost = false)
{
    TKsRequestOutcome outcome;
    outcome.Result = Result;
    outcome.Reason = Reason;
    outcome.SessionLost = SessionLost;
    return outcome;
}

// Runs one outcome through both the load and the save wording. A lost session gives a fixed text
// with neither server nor code; 1000 and 1001 give the unreachable-server text with host and port;
// the other codes here give a refusal that quotes the code. The flag matters and not the code
// alone: 501 appears twice, once with SessionLost set and once as an ordinary refusal.
TEST(SessionGuardTextTest, EachFailureSaysWhatBecameOfTheRequest)
{
    const TKsConnectionSettings settings = ServerAt("10.0.0.5", 1985);
    // A copy that keeps the original Host and Port, so the redirected case proves that the
    // redirect pair is named in their place. Host and port must switch together: the expected text
    // has port 2000, not 1985.
    TKsConnectionSettings redirected = settings;
    CopyToCharArray(redirected.RedirectHost, "10.0.0.9");
    redirected.RedirectPort = 2000;
    // Settings are held by value because one case needs the redirected copy while the others share
    // the plain one.
    struct TCase {
        const char* Name;
        TKsConnectionSettings Settings;
        TKsRequestOutcome Outcome;
        // Where a French sentence is known for the code, the server's reason follows it in
        // parentheses, without its final full stop and trailing code: "Object already exists.
        // (575)" becomes "(Object already exists)". With an empty reason the parentheses go too.
        // Where no sentence is known, as for 501, the reason is quoted whole, its own "(506)"
        // included.
        std::string Load;
        // The save text opens with slightly different words from the load text, and may add a
        // second line after \r\n: that nothing was stored when the server did not answer, or what
        // to do next for 566, 568, 572, 575 and 576. The plain 501 refusal has no second line.
        std::string Save;
    };
    // Some French sentences are filled from the server's English reason: for 576, "its Name holds
    // 44 bytes, the catalog holds at most 32" yields both 44 and 32 in the French. A 572 reason of
    // unknown form falls back to a general sentence. In the literals, a hex escape takes in every
    // hex digit that follows, so a c or e after an accented letter is itself escaped:
    // \xE9\x63rire, since \xE9c would be read as one number.
    const TCase cases[] = {
        {"session lost", settings, Failed(501, "", true), kLoadSessionLostText, kSaveSessionLostText},
        {"no connection", settings, Failed(1000, "Socket error # 111 (connect): Connection refused"),
         "Le serveur de sauvegarde 10.0.0.5:1985 ne r\xE9pond pas : Socket error # 111 (connect): Connection refused.",
         "Le serveur de sauvegarde 10.0.0.5:1985 ne r\xE9pond pas : Socket error # 111 (connect): Connection "
         "refused.\r\nRien n'a \xE9t\xE9 enregistr\xE9."},
        {"exchange broken, redirected server", redirected, Failed(1001),
         "Le serveur de sauvegarde 10.0.0.9:2000 ne r\xE9pond pas.",
         "Le serveur de sauvegarde 10.0.0.9:2000 ne r\xE9pond pas.\r\nRien n'a \xE9t\xE9 enregistr\xE9."},
        // A 501 whose session is still known is a refusal like any other.
        {"refused, session known", settings, Failed(501, "Invalid session ID: 7. (506)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 501) : Invalid session ID: 7. (506).",
         "Le serveur a refus\xE9 l'enregistrement (code 501) : Invalid session ID: 7. (506)."},
        // The save names the server's reason as the load does, and what to do about it.
        {"already exists", settings, Failed(575),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 575) : Cet objet existe d\xE9j\xE0.",
         "Le serveur a refus\xE9 l'enregistrement (code 575) : Cet objet existe d\xE9j\xE0.\r\nUn objet de ce nom "
         "existe d\xE9j\xE0 sur le serveur : choisissez un autre nom."},
        {"already exists, with the reason", settings, Failed(575, "Object already exists. (575)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 575) : Cet objet existe d\xE9j\xE0 (Object already "
         "exists).",
         "Le serveur a refus\xE9 l'enregistrement (code 575) : Cet objet existe d\xE9j\xE0 (Object already exists)."
         "\r\nUn objet de ce nom existe d\xE9j\xE0 sur le serveur : choisissez un autre nom."},
        {"reason ending its sentence", settings, Failed(566, "Backup not found."),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 566) : Objet introuvable sur le serveur (Backup "
         "not found).",
         "Le serveur a refus\xE9 l'enregistrement (code 566) : Objet introuvable sur le serveur (Backup not found)."
         "\r\nUn objet li\xE9 n'existe plus "
         "sur le serveur (il a \xE9t\xE9 supprim\xE9 entre-temps) : cliquez sur \"Mettre \xE0 jour la vue\", puis "
         "recommencez."},
        // Not the owner: who may make the change is said, not the bare code alone.
        {"not owned", settings, Failed(568, "Invalid object - or the object is not owned by you. (568)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 568) : Objet invalide, ou qui ne vous appartient "
         "pas (Invalid object - or the object is not owned by you).",
         "Le serveur a refus\xE9 l'enregistrement (code 568) : Objet invalide, ou qui ne vous appartient pas "
         "(Invalid object - or the object is not owned by you).\r\nSeul le propri\xE9taire de la sauvegarde ou un "
         "administrateur peut la modifier."},
        // What is wrong with a storage folder is said in French; a folder named in UTF-8 reads as
        // itself beside the console's Latin-1 words, which are turned to UTF-8 with it.
        {"storage folder not writable", settings,
         Failed(572, "Storage folder \"/proc/1\" is not writable: No such file or directory. (572)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 572) : Le serveur ne peut pas \xE9\x63rire dans le "
         "dossier \"/proc/1\" (Storage folder \"/proc/1\" is not writable: No such file or directory).",
         "Le serveur a refus\xE9 l'enregistrement (code 572) : Le serveur ne peut pas \xE9\x63rire dans le dossier "
         "\"/proc/1\" (Storage folder \"/proc/1\" is not writable: No such file or directory).\r\nChoisissez un "
         "dossier qui existe ou que le serveur peut cr\xE9\x65r, o\xF9 il peut \xE9\x63rire, et hors de ses propres "
         "dossiers comme de ceux des autres comptes de stockage."},
        {"storage folder in UTF-8", settings,
         Failed(572, "Storage folder \"/srv/db/\xC3\xA9t\xC3\xA9\" lies in the server's own folder \"/srv/db\": "
                     "choose a folder apart."),
         "Le serveur de sauvegarde a refus\xC3\xA9 le chargement (code 572) : Le dossier \"/srv/db/\xC3\xA9t\xC3\xA9\" "
         "se "
         "trouve dans un dossier propre au serveur (Storage folder \"/srv/db/\xC3\xA9t\xC3\xA9\" lies in the "
         "server's own folder \"/srv/db\": choose a folder apart).",
         "Le serveur a refus\xC3\xA9 l'enregistrement (code 572) : Le dossier \"/srv/db/\xC3\xA9t\xC3\xA9\" se trouve "
         "dans un dossier propre au serveur (Storage folder \"/srv/db/\xC3\xA9t\xC3\xA9\" lies in the server's own "
         "folder \"/srv/db\": choose a folder apart).\r\nChoisissez un dossier qui existe ou que le serveur peut "
         "cr\xC3\xA9\x65r, o\xC3\xB9 il peut \xC3\xA9\x63rire, et hors de ses propres dossiers comme de ceux des "
         "autres comptes de stockage."},
        // A text longer than the server keeps: the field and both lengths, in bytes, as the server
        // counts them.
        {"text too long", settings,
         Failed(576, "Invalid value for object received: its Name holds 44 bytes, the catalog holds at most 32. "
                     "(576)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 576) : Le nom fait 44 octets, plus que les 32 que "
         "le serveur garde ; un caract\xE8re accentu\xE9 en compte deux (Invalid value for object received: its "
         "Name holds 44 bytes, the catalog holds at most 32).",
         "Le serveur a refus\xE9 l'enregistrement (code 576) : Le nom fait 44 octets, plus que les 32 que le serveur "
         "garde ; un caract\xE8re accentu\xE9 en compte deux (Invalid value for object received: its Name holds 44 "
         "bytes, the catalog holds at most 32).\r\nLe serveur n'accepte pas une des valeurs saisies : corrigez-la, "
         "puis recommencez."},
        // Another account's name or folder: that account, as the server names it.
        {"storage account of that name", settings,
         Failed(575, "Storage account #8 \"Archives\" already has this name. (575)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 575) : Le compte de stockage #8 \"Archives\" porte "
         "d\xE9j\xE0 ce nom (Storage account #8 \"Archives\" already has this name).",
         "Le serveur a refus\xE9 l'enregistrement (code 575) : Le compte de stockage #8 \"Archives\" porte d\xE9j\xE0 ce "
         "nom (Storage account #8 \"Archives\" already has this name).\r\nUn objet de ce nom existe d\xE9j\xE0 sur le "
         "serveur : choisissez un autre nom."},
        {"storage folder of another account", settings,
         Failed(572, "Storage folder \"/srv/a/b\" is, holds or lies in the folder \"/srv/a\" of storage account #8 "
                     "\"Archives\": each account needs a folder of its own. (572)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 572) : Le dossier \"/srv/a/b\" est le dossier "
         "\"/srv/a\" du compte de stockage #8 \"Archives\", ou le contient, ou se trouve dedans : chaque compte doit "
         "avoir son propre dossier (Storage folder \"/srv/a/b\" is, holds or lies in the folder \"/srv/a\" of "
         "storage account #8 \"Archives\": each account needs a folder of its own).",
         "Le serveur a refus\xE9 l'enregistrement (code 572) : Le dossier \"/srv/a/b\" est le dossier \"/srv/a\" du "
         "compte de stockage #8 \"Archives\", ou le contient, ou se trouve dedans : chaque compte doit avoir son "
         "propre dossier (Storage folder \"/srv/a/b\" is, holds or lies in the folder \"/srv/a\" of storage account "
         "#8 \"Archives\": each account needs a folder of its own).\r\nChoisissez un dossier qui existe ou que le "
         "serveur peut cr\xE9\x65r, o\xF9 il peut \xE9\x63rire, et hors de ses propres dossiers comme de ceux des autres "
         "comptes de stockage."},
        {"storage folder, a form the console does not know", settings, Failed(572, "Storage is away"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 572) : Ce dossier ne peut pas recevoir de "
         "sauvegardes (Storage is away).",
         "Le serveur a refus\xE9 l'enregistrement (code 572) : Ce dossier ne peut pas recevoir de sauvegardes "
         "(Storage is away).\r\nChoisissez un dossier qui existe ou que le serveur peut cr\xE9\x65r, o\xF9 il peut "
         "\xE9\x63rire, et hors de ses propres dossiers comme de ceux des autres comptes de stockage."},
    };
    for (const TCase& c : cases) {
        // Adds the case's name to a failure message, as the expectations below sit on the same
        // lines for the whole table.
        SCOPED_TRACE(c.Name);
        // EXPECT rather than ASSERT, so a wrong load text still lets the save text and the
        // remaining cases be checked.
        EXPECT_EQ(LoadFailureText(c.Settings, c.Outcome), c.Load);
        EXPECT_EQ(SaveFailureText(c.Settings, c.Outcome), c.Save);
    }
}

// A refused login says why, as the server answered it; the server's own texts are not shown
// but where nothing better is known.
TEST(SessionGuardTextTest, ALoginFailureSaysWhy)
{
    const TKsConnectionSettings settings = ServerAt("10.0.0.5", 1985);
    // Code 0 with a socket error reads as an unreachable server, just like 1001. Codes 520, 521,
    // 523, 524, 525 and 528 have their own sentence, and a reason given with 520 or 521 is left
    // out of it. 522 and 530 have none, so they show the bare code, followed by the server's
    // reason, code included, when there is one.
    const struct {
        uint32_t Code;
        const char* Reason;
        std::string Said;
    } cases[] = {
        {0, "Socket error # 111 (connect): Connection refused",
         "Le serveur de sauvegarde 10.0.0.5:1985 ne r\xE9pond pas : Socket error # 111 (connect): Connection refused."},
        {1001, "", "Le serveur de sauvegarde 10.0.0.5:1985 ne r\xE9pond pas."},
        {520, "User chef@site not found in the database. (520)",
         "Le serveur de sauvegarde ne conna\xEEt pas l'utilisateur \"chef@site\". Un nom s'\xE9\x63rit "
         "utilisateur@groupe ; l'administrateur cr\xE9\xE9 par la premi\xE8re configuration est \"root@norvex\"."},
        {521, "Login refused for user chef@site. (521)",
         "Le serveur de sauvegarde a refus\xE9 la connexion de \"chef@site\" : mot de passe incorrect (ou nombre de "
         "connexions de cet utilisateur atteint). Apr\xE8s 5 refus en une minute, le serveur ne r\xE9pond \xE0 chaque "
         "nouvelle tentative de ce poste qu'apr\xE8s un d\xE9lai croissant, jusqu'\xE0 30 secondes."},
        {523, "", "Le compte de l'utilisateur \"chef@site\" est d\xE9sactiv\xE9 sur le serveur de sauvegarde."},
        {524, "",
         "Le serveur de sauvegarde est en maintenance : seuls les administrateurs peuvent s'y connecter. "
         "R\xE9\x65ssayez plus tard."},
        {525, "",
         "Le serveur de sauvegarde est en maintenance et un autre administrateur y est connect\xE9. R\xE9\x65ssayez "
         "plus "
         "tard."},
        {528, "", "Le nom \"chef@site\" n'est pas un nom d'utilisateur : il s'\xE9\x63rit utilisateur@groupe."},
        {522, "User chef@site not loaded in memory. (522)",
         "Le serveur de sauvegarde a refus\xE9 la connexion (code 522) : User chef@site not loaded in memory. (522)."},
        {530, "", "Le serveur de sauvegarde a refus\xE9 la connexion (code 530)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        // The user name is passed apart from the reason because the text may need it when the
        // server sent no words: the 523 and 528 cases have an empty reason and still name the
        // user.
        EXPECT_EQ(LoginFailureText(settings, "chef@site", c.Code, c.Reason), c.Said);
    }
}

// A save whose wait was given up says what had been sent: the store itself may still be carried
// out; a read made before it means nothing was sent to be stored.
TEST(SessionGuardTextTest, AGivenUpSaveSaysWhatWasSent)
{
    const TKsConnectionSettings settings = ServerAt("10.0.0.5", 1985);
    // 1001 alone would give the ordinary unreachable-server text, whose save form says that
    // nothing was stored. The final e is written \x65 so that it does not join the escape before
    // it.
    TKsRequestOutcome outcome = Failed(1001, "attente annul\xE9\x65");
    // Set after Failed, this flag is what replaces the "nothing was stored" line, which could be
    // untrue once a store has been sent.
    outcome.Abandoned = true;
    // The first line stays that of an ordinary unanswered request, with the reason after the colon
    // and a full stop added; only the line after it depends on what had been sent.
    const std::string unanswered = "Le serveur de sauvegarde 10.0.0.5:1985 ne r\xE9pond pas : attente annul\xE9\x65.";
    // Without the third argument the wait is taken to have been on the store itself, as in the
    // table of the first test.
    EXPECT_EQ(SaveFailureText(settings, outcome), unanswered + "\r\n" + kAbandonedSaveText);
    // The same outcome with true means the wait was given up on a read made before the store, so
    // only this argument tells the two closing lines apart.
    EXPECT_EQ(SaveFailureText(settings, outcome, true), unanswered + "\r\n" + kAbandonedReadText);
}

} // namespace
