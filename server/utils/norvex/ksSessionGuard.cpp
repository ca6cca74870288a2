/*
 * Runs requests to the server, sorts out why one failed and words the failure for the user.
 * RunSessionRequest hands each result to TKsRequestOutcome::Take, which probes the session when
 * the result leaves its state in doubt; a session found lost is renewed through a keeper and the
 * request made once more. The text functions work afterwards from the stored outcome and ask the
 * server nothing. The current keeper is one global pointer, set and put back by
 * TKsSessionKeeperScope.
 */
#include "ksSessionGuard.h"

#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksText.h"
#include "ksThreadLoaders.h"

namespace {

// GUI thread only, as the keeper is.
TKsSessionKeeper* gKeeper = nullptr;

uint32_t CodeOf(uint32_t Result)
{
    // The code is the low 16 bits: 0x0001020B gives 0x020B, which is 523.
    return Result & 0xFFFFu;
}

bool Succeeded(uint32_t Result)
{
    // Success is a bit, not the value 0: a result of 0 counts as a failure.
    return (Result & KSB_SUCCESS) != 0;
}

// Reason closes a sentence of ours: its own final stop, when it has one, is that sentence's.
std::string ClosingSentence(const std::string& Reason)
{
    // An empty Reason would become a lone ".", so the callers test for that first.
    return Reason.ends_with('.') ? Reason : Reason + ".";
}

} // namespace

bool IsSessionRefused(uint32_t Result)
{
    const uint32_t code = CodeOf(Result);
    // The success bit is tested as well, because the low bits alone do not tell a failure.
    return !Succeeded(Result) && (code == kSessionRefusedCode || code == kInvalidSessionCode);
}

bool IsServerUnreachable(uint32_t Result)
{
    const uint32_t code = CodeOf(Result);
    return !Succeeded(Result) && (code == KSB_NO_CONNECTION || code == KSB_EXCHANGE_FAILED);
}

std::string LastFailureText()
{
    // Zeroed first, so that the text is "" when nothing is written into it.
    char buffer[1024] = {};
    ksbGetLastFailureText(buffer, sizeof buffer);
    return buffer;
}

// Sets every field again, since RunSessionRequest uses one outcome for both of its runs. At most
// one of Abandoned, SessionLost and ConnectionDropped ends up true; an ordinary refusal leaves all
// three false and is told by Result and Reason.
void TKsRequestOutcome::Take(uint32_t RequestResult, const TKsConnectionSettings& Settings, int64_t Session)
{
    Result = RequestResult;
    SessionLost = false;
    ConnectionDropped = false;
    Abandoned = false;
    Reason.clear();
    if (!Failed()) {
        return;
    }
    // Read before the probes below, which are requests too and could replace the text.
    Reason = LastFailureText();
    // Both conditions count: when the server did answer, with a refusal for instance, that answer
    // is sorted as usual even if the wait had been given up.
    if (const TKsWaitEnd givenUp = LoaderWaitGivenUp(); givenUp != TKsWaitEnd::Done && IsServerUnreachable(Result)) {
        // Its connection was broken here: a probe would only wait on the same silent server.
        Abandoned = true;
        // Whole seconds: a wait of 4500 ms is shown as 4.
        Reason = givenUp == TKsWaitEnd::Cancelled
                     ? std::string("attente annul\xE9\x65")
                     : "pas de r\xE9ponse en " + std::to_string(ServerAnswerWaitMs() / 1000) + " secondes";
        return;
    }
    // Only a refused session or a broken exchange leaves the session's state in doubt. Where no
    // connection was made at all, a probe is not tried.
    if (!IsSessionRefused(Result) && CodeOf(Result) != KSB_EXCHANGE_FAILED) {
        return;
    }
    uint32_t probe = ksbWatchDog(Settings, Session);
    // A probe that breaks off itself says nothing about the session, so it gets one second try, no
    // more.
    if (CodeOf(probe) == KSB_EXCHANGE_FAILED) {
        probe = ksbWatchDog(Settings, Session);
    }
    // The probe decides, not the request: a request refused for its session, followed by a probe
    // that succeeds, is not a lost session.
    SessionLost = IsSessionRefused(probe);
    ConnectionDropped = CodeOf(Result) == KSB_EXCHANGE_FAILED && Succeeded(probe);
}

TKsSessionKeeper* KsSessionKeeper()
{
    return gKeeper;
}

// FPrevious takes the old keeper before the body replaces it, so scopes can nest; they must end in
// the reverse order of their start.
TKsSessionKeeperScope::TKsSessionKeeperScope(TKsSessionKeeper* Keeper) : FPrevious(gKeeper)
{
    gKeeper = Keeper;
}

TKsSessionKeeperScope::~TKsSessionKeeperScope()
{
    gKeeper = FPrevious;
}

bool RenewLostSession(TKsConnectionSettings& Settings, int64_t& Session, TKsSessionKeeper* Keeper)
{
    // Without a keeper there is no renewal, and the caller keeps the failure it had.
    return Keeper != nullptr && Keeper->RenewSession(Settings, Session);
}

// Call may run twice, so it must bear being repeated. Settings and Session are the caller's own: a
// renewal changes them there, and the second run uses the new values. A session lost again on that
// run is reported, not renewed a second time.
TKsRequestOutcome
RunSessionRequest(TKsConnectionSettings& Settings, int64_t& Session,
                  const std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)>& Call,
                  const std::string& WaitText)
{
    TKsRequestOutcome outcome;
    const auto run = [&] {
        // Take runs in the same closure as the call, right after it, because it reads the last
        // failure's text and whether the wait was given up.
        RunServerCall([&] { outcome.Take(Call(Settings, Session), Settings, Session); }, WaitText);
    };
    run();
    if (outcome.SessionLost && RenewLostSession(Settings, Session)) {
        run();
    }
    return outcome;
}

TKsRequestOutcome RunSessionLoad(
    TKsConnectionSettings& Settings, int64_t& Session,
    const std::function<void(const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result)>& Load)
{
    return RunSessionRequest(Settings, Session, [&](const TKsConnectionSettings& Connection, int64_t Current) {
        // 0 has no success bit, so a Load that never writes its result does not pass for a
        // success.
        uint32_t result = 0;
        Load(Connection, Current, &result);
        return result;
    });
}

std::string ServerUnreachableText(const TKsConnectionSettings& Settings, const std::string& Reason)
{
    // Host and port are switched together, so that the message names one real address and not a
    // mix of the two.
    const bool redirected = Settings.RedirectHost[0] != '\0';
    const std::string host = CharArrayToString(redirected ? Settings.RedirectHost : Settings.Host);
    const int port = redirected ? Settings.RedirectPort : Settings.Port;
    if (Reason.empty()) {
        return FormatShown("Le serveur de sauvegarde %s:%d ne r\xE9pond pas.", host, port);
    }
    return FormatShown("Le serveur de sauvegarde %s:%d ne r\xE9pond pas : %s", host, port, ClosingSentence(Reason));
}

std::string LoadFailureText(const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome)
{
    // Tested first: a session found lost after a broken exchange still has KSB_EXCHANGE_FAILED as
    // its Result, and would otherwise be told as a server that does not answer.
    if (Outcome.SessionLost) {
        return kLoadSessionLostText;
    }
    if (IsServerUnreachable(Outcome.Result)) {
        return ServerUnreachableText(Settings, Outcome.Reason);
    }
    const uint32_t code = CodeOf(Outcome.Result);
    const std::string sentence = RefusalSentence(code, Outcome.Reason);
    if (sentence.empty()) {
        return FormatShown("Le serveur de sauvegarde a refus\xE9 le chargement (code %d).", static_cast<int>(code));
    }
    return FormatShown("Le serveur de sauvegarde a refus\xE9 le chargement (code %d) : %s", static_cast<int>(code),
                       sentence);
}

void ShowLoadFailure(QWidget* Parent, const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome)
{
    KsDialogs().MessageBox(Parent, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                           LoadFailureText(Settings, Outcome));
}

bool ReadDialogRecord(const TKsConnectionSettings& Settings, int64_t Session,
                      const std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)>& Call,
                      bool* Gone)
{
    // Copies, as the caller's values are const here: a renewed session serves this read only.
    TKsConnectionSettings settings = Settings;
    int64_t session = Session;
    const TKsRequestOutcome read = RunSessionRequest(settings, session, Call);
    // Written on success too, as false. A missing object still gets the error box below.
    if (Gone != nullptr) {
        *Gone = read.Failed() && (read.Result & 0xFFFFu) == kObjectNotFoundCode;
    }
    if (read.Failed()) {
        ShowLoadFailure(nullptr, settings, read);
        return false;
    }
    return true;
}

std::string SaveFailureText(const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome, bool Read,
                            bool EarlierSaveGivenUp)
{
    if (Outcome.SessionLost) {
        return kSaveSessionLostText;
    }
    // Tested before the unreachable case, which an abandoned request also matches. The server may
    // yet carry out a save whose answer was not awaited, so the text depends on whether a read or
    // a save was given up.
    if (Outcome.Abandoned) {
        return FormatShown("%s\r\n%s", ServerUnreachableText(Settings, Outcome.Reason),
                           !Read                ? kAbandonedSaveText
                           : EarlierSaveGivenUp ? kEarlierSaveMayLandText
                                                : kAbandonedReadText);
    }
    if (IsServerUnreachable(Outcome.Result)) {
        // That nothing was saved is claimed only when no earlier save was given up.
        return FormatShown("%s\r\n%s", ServerUnreachableText(Settings, Outcome.Reason),
                           EarlierSaveGivenUp ? kEarlierSaveMayLandText : "Rien n'a \xE9t\xE9 enregistr\xE9.");
    }
    return SaveRefusedText(Outcome.Result, Outcome.Reason);
}

void ShowSaveFailure(QWidget* Parent, const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome,
                     bool Read, bool EarlierSaveGivenUp)
{
    KsDialogs().MessageBox(Parent, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                           SaveFailureText(Settings, Outcome, Read, EarlierSaveGivenUp));
}

std::string DeleteFailureText(const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome,
                              const std::string& What, const std::string& InUse)
{
    // In these two cases LoadFailureText returns before its wording about a refused load, so its
    // text also fits under a failed deletion.
    if (Outcome.SessionLost || IsServerUnreachable(Outcome.Result)) {
        return FormatShown("%s\r\n%s", What, LoadFailureText(Settings, Outcome));
    }
    return DeleteRefusedText(What, Outcome.Result, Outcome.Reason, InUse);
}

std::string LoginFailureText(const TKsConnectionSettings& Settings, const std::string& UserName, uint32_t Code,
                             const std::string& Reason)
{
    // Code is compared whole, without the mask of CodeOf: a result with higher bits set would fall
    // to the default case.
    switch (Code) {
    // 0 names no refusal, so it is told as a server that does not answer.
    case 0:
    case KSB_NO_CONNECTION:
    case KSB_EXCHANGE_FAILED:
        return ServerUnreachableText(Settings, Reason);
    case kUnknownUserCode:
        return FormatShown("Le serveur de sauvegarde ne conna\xEEt pas l'utilisateur \"%s\". Un nom s'\xE9\x63rit "
                           "utilisateur@groupe ; l'administrateur cr\xE9\xE9 par la premi\xE8re configuration est "
                           "\"root@norvex\".",
                           UserName);
    case kLoginRefusedCode:
        // The server says no more, whether the password is wrong or the user's connections are
        // all taken; after repeated refusals it answers each new attempt of this computer late.
        return FormatShown("Le serveur de sauvegarde a refus\xE9 la connexion de \"%s\" : mot de passe incorrect (ou "
                           "nombre de connexions de cet utilisateur atteint). Apr\xE8s 5 refus en une minute, le "
                           "serveur ne r\xE9pond \xE0 chaque nouvelle tentative de ce poste qu'apr\xE8s un d\xE9lai "
                           "croissant, jusqu'\xE0 30 secondes.",
                           UserName);
    case 523:
        return FormatShown("Le compte de l'utilisateur \"%s\" est d\xE9sactiv\xE9 sur le serveur de sauvegarde.",
                           UserName);
    case 524:
        return "Le serveur de sauvegarde est en maintenance : seuls les administrateurs peuvent s'y connecter. "
               "R\xE9\x65ssayez plus tard.";
    case 525:
        return "Le serveur de sauvegarde est en maintenance et un autre administrateur y est connect\xE9. "
               "R\xE9\x65ssayez plus tard.";
    case 528:
        return FormatShown("Le nom \"%s\" n'est pas un nom d'utilisateur : il s'\xE9\x63rit utilisateur@groupe.",
                           UserName);
    default:
        // Code 600 with the reason "refus" ends in "(code 600) : refus."; without a reason the
        // sentence stops after the code.
        if (Reason.empty()) {
            return FormatShown("Le serveur de sauvegarde a refus\xE9 la connexion (code %d).", static_cast<int>(Code));
        }
        return FormatShown("Le serveur de sauvegarde a refus\xE9 la connexion (code %d) : %s", static_cast<int>(Code),
                           ClosingSentence(Reason));
    }
}
