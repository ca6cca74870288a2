#pragma once
// How the console meets a server that cannot be reached or no longer knows its session, on
// every page and dialog alike: a failed request is told apart (the server is gone, the session
// is gone, or the server refused what was asked), a lost session is opened again once by the
// session keeper (the main window), and what could not be loaded or saved is said, never
// shown as an empty list or a bare code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "ksThreadLoaders.h"
#include "linkgate.h"

class QWidget;

// Whether the server refused a request for its session, not for what it asked: the session
// is unknown to it (it expired, or the server restarted: "Invalid session ID: %d. (506)"), no
// longer this connection's, or ended. The server's dispatcher answers all of these 501, its
// text naming the cause, and the gateway's results carry the code alone; a request of a known
// session that fails is answered 502 or its command's own code.
inline constexpr uint32_t kSessionRefusedCode = 501;
inline constexpr uint32_t kInvalidSessionCode = 506;
bool IsSessionRefused(uint32_t Result);
// Whether no exchange with the server could be had: no connection (1000) or one that broke
// (1001).
bool IsServerUnreachable(uint32_t Result);

// Why the calling thread's last gateway request failed (ksbGetLastFailureText): read it on the
// thread that made the request, before its next one.
std::string LastFailureText();

// What became of a request or a load, gathered on the thread that ran it.
struct TKsRequestOutcome {
    uint32_t Result = KSB_SUCCESS;
    std::string Reason; // the gateway's text of a failure
    // The server no longer knows the session (a watchdog probe of it was refused too).
    bool SessionLost = false;
    // The request's connection broke, but the server answers for the session: it met a pooled
    // connection that the server had dropped, and a read may simply be made again.
    bool ConnectionDropped = false;
    // The request failed because its wait was given up (cancelled, or the server gave no
    // answer within the wait's bound): the server may still carry it out when it answers again.
    bool Abandoned = false;

    bool Failed() const { return (Result & KSB_SUCCESS) == 0; }
    // Result and Reason of a failed request, on its own thread; then, when the failure may be
    // the session's (a 501, a 506, or a connection the server dropped as it restarted), the
    // session is probed with the watchdog request (twice after a dropped connection, whose
    // pool connects again) to tell whether it is lost. A request that got no answer once the
    // wait on its loader was given up (LoaderWaitGivenUp) is Abandoned, its Reason says how,
    // and nothing is probed.
    void Take(uint32_t RequestResult, const TKsConnectionSettings& Settings, int64_t Session);
};

// The owner of the console's session (the main window): opens a new one with the login's
// credentials when the server lost it. GUI thread only.
class TKsSessionKeeper {
public:
    virtual ~TKsSessionKeeper() = default;
    // Settings and Session are the caller's, lost; on true they hold the session to use now.
    // When the keeper's session is no longer Session (another page renewed it meanwhile), that
    // one is handed out; otherwise one login is tried.
    virtual bool RenewSession(TKsConnectionSettings& Settings, int64_t& Session) = 0;
};

// The keeper of the process, null while none is set (no main window).
TKsSessionKeeper* KsSessionKeeper();
// Sets the keeper while the object lives, then puts the previous one back.
class TKsSessionKeeperScope {
public:
    explicit TKsSessionKeeperScope(TKsSessionKeeper* Keeper);
    ~TKsSessionKeeperScope();
    TKsSessionKeeperScope(const TKsSessionKeeperScope&) = delete;
    TKsSessionKeeperScope& operator=(const TKsSessionKeeperScope&) = delete;

private:
    TKsSessionKeeper* FPrevious;
};

// Asks Keeper (by default the process's) for a new session in place of Settings and Session;
// false without keeper.
bool RenewLostSession(TKsConnectionSettings& Settings, int64_t& Session, TKsSessionKeeper* Keeper = KsSessionKeeper());

// Runs Call behind the wait window (RunServerCall) with Settings and Session; when it failed
// because the server lost the session, the keeper renews it (once) and Call runs again with
// the new one, which Settings and Session then hold. Call must do nothing before the server
// accepts it, so that running it again does no harm.
TKsRequestOutcome
RunSessionRequest(TKsConnectionSettings& Settings, int64_t& Session,
                  const std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)>& Call,
                  const std::string& WaitText = "");
// RunSessionRequest for a loader of liblinkgateintf, which gives its result through the
// pointer it is handed (a loader that leaves it unset has failed).
TKsRequestOutcome RunSessionLoad(
    TKsConnectionSettings& Settings, int64_t& Session,
    const std::function<void(const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result)>& Load);

// Runs the loader that Make(Settings, Session) builds behind the wait window (RunThreadLoader
// with WaitText), and returns the one that ran last. When its Outcome (a TKsRequestOutcome the
// loader fills on its thread) says that the server lost the session, Keeper renews it once and
// a loader made for the new session, which Settings and Session then hold, runs again; when it
// says that only the connection was dropped, the loader runs again as it was. This is the one
// place where a page's read logs in again: the pages, the dialogs and the main window's reload
// behave alike.
template <typename TMake>
auto RunSessionLoader(TKsConnectionSettings& Settings, int64_t& Session, const TMake& Make, const std::string& WaitText,
                      TKsSessionKeeper* Keeper = KsSessionKeeper())
{
    auto loader = Make(static_cast<const TKsConnectionSettings&>(Settings), Session);
    RunThreadLoader(*loader, WaitText);
    const bool renewed = loader->Outcome.SessionLost && RenewLostSession(Settings, Session, Keeper);
    if (renewed || loader->Outcome.ConnectionDropped) {
        loader = Make(static_cast<const TKsConnectionSettings&>(Settings), Session);
        RunThreadLoader(*loader, WaitText);
    }
    return loader;
}

// "Le serveur de sauvegarde %s:%d ne répond pas : %s." with the host and port the settings
// reach and the reason (left out when empty).
std::string ServerUnreachableText(const TKsConnectionSettings& Settings, const std::string& Reason);
// The box of a save whose session was lost and could not be opened again.
inline constexpr char kSaveSessionLostText[] =
    "La session avec le serveur de sauvegarde a \xE9t\xE9 perdue (le serveur a red\xE9marr\xE9 ou la session a "
    "expir\xE9) et n'a pas pu \xEAtre rouverte : rien n'a \xE9t\xE9 enregistr\xE9. Fermez la console et "
    "reconnectez-vous.";
// The box of a load whose session was lost and could not be opened again.
inline constexpr char kLoadSessionLostText[] =
    "La session avec le serveur de sauvegarde a \xE9t\xE9 perdue (le serveur a red\xE9marr\xE9 ou la session a "
    "expir\xE9) et n'a pas pu \xEAtre rouverte : les informations n'ont pas pu \xEAtre charg\xE9\x65s. Fermez la "
    "console et reconnectez-vous.";

// What a failed load says: the session lost (kLoadSessionLostText), the server of Settings
// unreachable (ServerUnreachableText), else "Le serveur de sauvegarde a refusé le chargement
// (code %d) : %s" with the code and the refusal (RefusalSentence).
std::string LoadFailureText(const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome);

// The error box of a failed load inside a dialog: LoadFailureText.
void ShowLoadFailure(QWidget* Parent, const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome);

// Reads the record an edit dialog opens from, as the server has it now rather than as a list
// read earlier shows it: Call runs as RunSessionRequest runs it, on copies of Settings and
// Session. On failure the error box says why (ShowLoadFailure) and false is returned; Gone,
// when given, is set to whether the server no longer has the record (566).
bool ReadDialogRecord(const TKsConnectionSettings& Settings, int64_t Session,
                      const std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)>& Call,
                      bool* Gone = nullptr);

// The list a dialog shows beside its record (the storage accounts, the groups), read from the
// server when the dialog opens, so that what another console made since the tree's last load is
// there: Load (a loader of liblinkgateintf) runs as RunSessionLoad runs it, on copies of Settings
// and Session. Known, the tree's list, when the read fails, said by no box of its own: the
// dialog then shows its record's value whatever the list holds, and the save that follows says
// what the server does.
template <typename TList>
TList ReadDialogList(
    const TKsConnectionSettings& Settings, int64_t Session, const TList& Known,
    const std::type_identity_t<
        std::function<void(const TKsConnectionSettings& Settings, TList& Items, int64_t Session, uint32_t* Result)>>&
        Load)
{
    TKsConnectionSettings settings = Settings;
    int64_t session = Session;
    TList read;
    const TKsRequestOutcome outcome =
        RunSessionLoad(settings, session, [&](const TKsConnectionSettings& Connection, int64_t Current, uint32_t* Result) {
            Load(Connection, read, Current, Result);
        });
    return outcome.Failed() ? Known : read;
}

// What every dialog says after the server unreachable when it gave up the wait on a request
// that stores (an Abandoned outcome): the request may still be carried out.
inline constexpr char kAbandonedSaveText[] =
    "Ce qui lui a \xE9t\xE9 envoy\xE9 peut encore \xEAtre enregistr\xE9 s'il reprend : rechargez avant de "
    "recommencer.";
// The same when the wait given up was on a read made before the store (the record read again,
// the members of a group): nothing was sent to be stored.
inline constexpr char kAbandonedReadText[] =
    "Seule une lecture lui avait \xE9t\xE9 envoy\xE9\x65 : rien n'a \xE9t\xE9 enregistr\xE9.";
// What a save says in place of "nothing saved" (kAbandonedReadText, or a server unreachable)
// when an earlier save of the same dialog was given up: that one may still land.
inline constexpr char kEarlierSaveMayLandText[] =
    "Rien n'a \xE9t\xE9 envoy\xE9 \xE0 enregistrer cette fois, mais l'enregistrement pr\xE9\x63\xE9\x64\x65nt de ce "
    "dialogue, abandonn\xE9, peut encore \xEAtre enregistr\xE9 s'il reprend : rechargez avant de recommencer.";

// What a failed save says: the session lost (kSaveSessionLostText), the server of Settings
// unreachable (with the cause) and nothing saved, or not answering in time (an Abandoned
// outcome) and what was sent perhaps saved later (kAbandonedSaveText; kAbandonedReadText when
// the request given up was a Read made before the store), else SaveRefusedText with the
// server's reason. EarlierSaveGivenUp: an earlier save of the same dialog was given up, so
// that where this one sent nothing to store, kEarlierSaveMayLandText is said in place of
// "nothing saved".
std::string SaveFailureText(const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome, bool Read = false,
                            bool EarlierSaveGivenUp = false);
// The error box of SaveFailureText.
void ShowSaveFailure(QWidget* Parent, const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome,
                     bool Read = false, bool EarlierSaveGivenUp = false);

// What a failed deletion says: What (the console's sentence), then why: the session lost or the
// server of Settings unreachable (LoadFailureText), else the server's refusal and what to do
// (DeleteRefusedText with InUse).
std::string DeleteFailureText(const TKsConnectionSettings& Settings, const TKsRequestOutcome& Outcome,
                              const std::string& What, const std::string& InUse);

// The server's answers to a login it refused.
inline constexpr uint32_t kUnknownUserCode = 520;
inline constexpr uint32_t kLoginRefusedCode = 521;
// Why a login as UserName failed, from the code of the server's refusal (TKsOpenSessionResult's
// ErrorCode, 0 when no connection was had) and the gateway's Reason: an unknown user, a refused
// password (and the wait the server then puts on further attempts), a disabled account, a
// server in maintenance, or the server of Settings unreachable with the system's reason.
std::string LoginFailureText(const TKsConnectionSettings& Settings, const std::string& UserName, uint32_t Code,
                             const std::string& Reason);
