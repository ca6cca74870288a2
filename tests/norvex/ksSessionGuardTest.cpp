// What a failed load or save of a console window says, for each way a request fails.

#include <gtest/gtest.h>

#include <string>

#include "ksSessionGuard.h"
#include "ksText.h"

namespace {

TKsConnectionSettings ServerAt(const char* Host, int Port)
{
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, Host);
    settings.Port = Port;
    return settings;
}

TKsRequestOutcome Failed(uint32_t Result, const std::string& Reason = "", bool SessionLost = false)
{
    TKsRequestOutcome outcome;
    outcome.Result = Result;
    outcome.Reason = Reason;
    outcome.SessionLost = SessionLost;
    return outcome;
}

TEST(SessionGuardTextTest, EachFailureSaysWhatBecameOfTheRequest)
{
    const TKsConnectionSettings settings = ServerAt("10.0.0.5", 1985);
    TKsConnectionSettings redirected = settings;
    CopyToCharArray(redirected.RedirectHost, "10.0.0.9");
    redirected.RedirectPort = 2000;
    struct TCase {
        const char* Name;
        TKsConnectionSettings Settings;
        TKsRequestOutcome Outcome;
        std::string Load;
        std::string Save;
    };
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
        {"already exists", settings, Failed(575), "Le serveur de sauvegarde a refus\xE9 le chargement (code 575).",
         "Le serveur a refus\xE9 l'enregistrement (code 575).\r\nUn objet de ce nom existe d\xE9j\xE0 sur le serveur : "
         "choisissez un autre nom."},
        {"already exists, with the reason", settings, Failed(575, "Object already exists. (575)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 575) : Object already exists. (575).",
         "Le serveur a refus\xE9 l'enregistrement (code 575) : Object already exists.\r\nUn objet de ce nom existe "
         "d\xE9j\xE0 sur le serveur : choisissez un autre nom."},
        {"reason ending its sentence", settings, Failed(566, "Backup not found."),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 566) : Backup not found.",
         "Le serveur a refus\xE9 l'enregistrement (code 566) : Backup not found.\r\nUn objet li\xE9 n'existe plus "
         "sur le serveur (il a \xE9t\xE9 supprim\xE9 entre-temps) : cliquez sur \"Mettre \xE0 jour la vue\", puis "
         "recommencez."},
        // Not the owner: who may make the change is said, not the bare code alone.
        {"not owned", settings, Failed(568, "Invalid object - or the object is not owned by you. (568)"),
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 568) : Invalid object - or the object is not "
         "owned by you. (568).",
         "Le serveur a refus\xE9 l'enregistrement (code 568) : Invalid object - or the object is not owned by "
         "you.\r\nSeul le propri\xE9taire de la sauvegarde ou un administrateur peut la modifier."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(LoadFailureText(c.Settings, c.Outcome), c.Load);
        EXPECT_EQ(SaveFailureText(c.Settings, c.Outcome), c.Save);
    }
}

} // namespace
