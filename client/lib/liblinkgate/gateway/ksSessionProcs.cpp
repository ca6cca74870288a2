/*
 * Opens sessions, keeps them alive, closes them and probes servers, all over pooled sockets. Both
 * open exports share one loop that drives the pool directly, since it has to change servers and
 * wait for room between logins; they differ in how they report the outcome. The watchdog, the
 * close and the probes hand their exchange to KsRunRequest instead. A successful login that
 * carried a clock reading notes the session's frame, and the close drops it.
 */
#include "ksSessionProcs.h"

#include <chrono>
#include <cstring>

#include "ksCacheSocketEngine.h"
#include "ksClock.h"
#include "ksCommandCodec.h"
#include "ksGatewayRequest.h"
#include "ksGatewayStack.h"
#include "ksLimitWait.h"
#include "ksSessionFrames.h"
#include "ksText.h"
#include "profilestore.h"

namespace {

// Zeroes the whole array, so that no tail of an earlier host name stays in the caller's record.
void ClearRedirectPair(TKsConnectionSettings& Settings)
{
    std::memset(Settings.RedirectHost, 0, sizeof Settings.RedirectHost);
    Settings.RedirectPort = 0;
}

// The server's answer into the caller's record, but for the two fields the library owns.
void CopyReply(const TKsOpenSessionResult& Reply, TKsOpenSessionResult& Result)
{
    // Saved first, because the assignment of the whole record overwrites both fields with the
    // reply's.
    const uint8_t success = Result.Success;
    const uint16_t errorCode = Result.ErrorCode;
    Result = Reply;
    Result.Success = success;
    Result.ErrorCode = errorCode;
}

} // namespace

// Each round of the loop acquires a socket, exchanges the login, gives the socket back and then
// returns or goes round again. Two things cause another round: a redirection that may be followed,
// and a limit refusal after which the login is worth repeating.
uint32_t KsOpenSessionSequence(TKsConnectionSettings& Settings, const TKsOpenSessionSettings& Request,
                               TKsOpenSessionResult& Result) noexcept
{
    uint32_t result = MakeError(KSB_NO_CONNECTION);
    Result.ErrorCode = 0;
    ClearRedirectPair(Settings);
    KsSetLastFailure("");
    TKsCachedSocketSystem* pool = nullptr;
    try {
        // Nothing may be raised out of this noexcept function, so a failure to obtain the pool
        // becomes a result code here.
        pool = &TKsCachedSocketSystem::Instance();
    } catch (...) {
        KsSetLastFailure(FailureText(std::current_exception()));
        Result.ErrorCode = KSB_EXCHANGE_FAILED;
        return MakeError(KSB_EXCHANGE_FAILED);
    }
    // The login and the password hash go only to servers the caller allowed: without
    // AllowRedirect a redirection ends the open.
    const bool allowRedirect = (Settings.Flags & KSB_FLAG_ALLOW_REDIRECT) != 0;
    int budget = kKsRedirectBudget;
    TKsLimitWait limitWait;
    // The caller's clock reading, moved on by the time a wait for a place took: the server
    // dates the session's runs by the reading of the login it admits.
    TKsOpenSessionSettings request = Request;
    // The steady clock measures the elapsed time, so a change of the system's clock during a wait
    // does not distort the reading sent.
    const auto firstTry = std::chrono::steady_clock::now();
    for (;;) {
        // A reading of 0 means that the caller gave none; it goes out as 0 in every round.
        if (Request.UserDateTime != 0) {
            // Counted from the caller's untouched Request, not from the previous round's value,
            // which would add the same wait twice. A reading of 1000 sent again 3 s and then 8 s
            // after the first try goes out as 1003 and 1008.
            request.UserDateTime =
                Request.UserDateTime +
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - firstTry).count();
        }
        TKsCachedClientSocket* socket = nullptr;
        std::string connectFailure;
        // Settings is read afresh in each round, so the redirect pair written further down is what
        // leads the next round to the other server.
        if (!pool->AcquireConnected(Settings, socket, true, true, -1, &connectFailure)) {
            KsSetLastFailure(connectFailure);
            return MakeError(KSB_NO_CONNECTION);
        }
        bool followRedirection = false;
        bool refused = false; // for a connection limit
        bool keepConnection = true;
        try {
            TKsConnection& handler = socket->IOHandler();
            TKsGatewayStack::WriteStartSessionRequest(handler, request);
            TKsStartSessionReply reply;
            TKsGatewayStack::ReadStartSessionResponse(handler, reply);
            CopyReply(reply.Result, Result);
            // The socket is filed under the new session, so that the session's later requests can
            // use it; after a redirection this server holds no session for it, hence -1.
            pool->Rekey(socket, reply.Redirected ? -1 : reply.Result.SessionID);
            if (!reply.Redirected) {
                // The frame of the reading the server measured the session's clock by; a caller
                // that sent none has its dates pass as they are.
                if (request.UserDateTime != 0) {
                    KsNoteSessionFrame(reply.Result.SessionID, request.UserDateTime);
                }
                result = MakeSuccess(0);
            } else if (!allowRedirect) {
                ClearRedirectPair(Settings);
                KsSetLastFailure("The server redirected the session, which the caller does not allow");
                Result.ErrorCode = KSB_EXCHANGE_FAILED;
                result = MakeError(KSB_EXCHANGE_FAILED);
            } else {
                ClearRedirectPair(Settings);
                CopyToCharArray(Settings.RedirectHost, reply.RedirectedHost);
                Settings.RedirectPort = reply.RedirectedPort;
                // The fifteenth redirection is still followed and leaves a budget of 0; the
                // sixteenth ends the open. The pair is written before this test, so Settings then
                // names the server that was not tried.
                if (budget == 0) {
                    KsSetLastFailure("Too many redirections");
                    result = MakeError(KSB_NO_CONNECTION);
                } else {
                    --budget;
                    followRedirection = true;
                }
            }
        } catch (...) {
            const uint16_t code = FailureCode(std::current_exception());
            KsSetLastFailure(FailureText(std::current_exception()));
            Result.ErrorCode = code;
            result = MakeError(code);
            // A connection whose reply was left half read must not be reused: the next request
            // would take the remaining bytes for its own answer.
            keepConnection = KsConnectionStaysAligned(std::current_exception());
            refused = KsIsLimitRefusal(std::current_exception());
        }
        // The socket goes back before any pause or further round, so that none stays lent while
        // the loop waits and no round holds two.
        if (keepConnection) {
            pool->Release(socket);
        } else {
            pool->ReleaseAndDisconnect(socket);
        }
        if (refused && (Settings.Flags & KSB_FLAG_CALLER_WAITS_FOR_ROOM) == 0) {
            // The login the server refused for a connection limit never reached it, and one it
            // refused for a session limit made nothing: it is sent again once the server may
            // have room.
            const uint32_t pause = limitWait.NextPause();
            // With no pause left, or when PauseForRoom answers false, control falls through and
            // the refusal is returned as the outcome.
            if (pause > 0 && pool->PauseForRoom(pause)) {
                // Wipes the refusal's code and text; otherwise a later round that cannot connect
                // would return with the old ErrorCode still set.
                Result.ErrorCode = 0;
                KsSetLastFailure("");
                continue;
            }
        }
        if (!followRedirection) {
            return result;
        }
    }
}

KSB_EXPORT void KSB_CALL ksbInitOpenSessionSettings(TKsOpenSessionSettings* Request, const char* UserName,
                                                    const char* Password, int64_t SessionBID, int32_t Options)
{
    if (Request == nullptr) {
        return;
    }
    KsGuardVoidExport([&] {
        // Fields that are not filled below, such as the recipients when no settings load, stay
        // empty because of this.
        std::memset(Request, 0, sizeof *Request);
        CopyToCharArray(Request->UserAgent, kKsNativeUserAgent);
        CopyToCharArray(Request->UserName, UserName != nullptr ? UserName : "");
        const char* password = Password != nullptr ? Password : "";
        char hash[256] = {};
        // A null password is hashed as an empty text. The limit of 254 stays below the 256 bytes
        // of the buffer, and the last byte is set to NUL again afterwards, so the copy finds an
        // end.
        ksbHashObject(password, static_cast<int32_t>(std::strlen(password)), hash, 254);
        hash[sizeof hash - 1] = '\0';
        CopyToCharArray(Request->PassHash, hash);
        Request->SessionBID = SessionBID;
        // Must come before the mail report bit is added below, which this assignment would erase.
        Request->Options = static_cast<uint32_t>(Options);
        Request->UserDateTime = LocalNowSeconds();
        TKsLocalBackupSettings local{};
        if (ksbLoadBackupSettings(&local) && SessionBID != -1) {
            CopyToCharArray(Request->ReportRecipientsMailAddresses, KsFixedText(local.ReportRecipients));
            // Judged by what reached the record: settings that load but name no recipients leave
            // the bit as the caller's Options had it.
            if (Request->ReportRecipientsMailAddresses[0] != '\0') {
                Request->Options |= kKsSessionMailReports;
            }
        }
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbOpenSession(TKsConnectionSettings* Settings, TKsOpenSessionSettings Request,
                                            int64_t* SessionID)
{
    if (Settings == nullptr) {
        return MakeError(KSB_NIL_ARGUMENT);
    }
    return KsGuardExport([&] {
        TKsOpenSessionResult reply{};
        // Works on the caller's own Settings, so the redirect pair and the connection flag reach
        // the caller even when the open fails.
        const uint32_t result = KsOpenSessionSequence(*Settings, Request, reply);
        if (IsSuccess(result) && SessionID != nullptr) {
            *SessionID = reply.SessionID;
        }
        return result;
    });
}

KSB_EXPORT void KSB_CALL ksbOpenSessionEx(TKsOpenSessionResult* Result, TKsConnectionSettings* Settings,
                                          TKsOpenSessionSettings Request)
{
    if (Result == nullptr || Settings == nullptr) {
        return;
    }
    Result->Success = 0;
    const uint32_t result = KsOpenSessionSequence(*Settings, Request, *Result);
    // The sequence leaves Success alone, so it is set here from the result code and the server's
    // own value never shows.
    Result->Success = IsSuccess(result) ? 1 : 0;
}

KSB_EXPORT uint32_t KSB_CALL ksbWatchDog(TKsConnectionSettings Settings, int64_t Session)
{
    return KsGuardExport([&] {
        return KsRunRequest(Settings, Session, [&](TKsConnection& Handler) {
            TKsStackBase::SendBareQuery(Handler, "WatchDogSeq", Session);
            TKsStackBase::ExpectOk(Handler);
        });
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbCloseSession(TKsConnectionSettings Settings, int64_t Session)
{
    return KsGuardExport([&] {
        TKsRequestOptions options;
        options.DisconnectAfter = true;
        const uint32_t result = KsRunRequest(
            Settings, Session,
            [&](TKsConnection& Handler) {
                KsWriteEmptyQuery(Handler, "TerminateSession", Session);
                TKsStackBase::ExpectOk(Handler);
            },
            {}, options);
        // Dropped whatever the result, and only after the request has run; an id without a frame
        // is no error.
        KsForgetSessionFrame(Session);
        return result;
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbTestConnection(TKsConnectionSettings Settings)
{
    return KsGuardExport([&] {
        TKsRequestOptions options;
        options.SingleAttempt = true;
        bool queryWritten = false;
        const uint32_t result = KsRunRequest(
            Settings, -1,
            [&](TKsConnection& Handler) {
                TKsStackBase::SendQueryLine(Handler, "Echo", false, false, -1);
                // Reached only when the query line went out without an exception. A failure before
                // that, such as an unreachable server, keeps its own code.
                queryWritten = true;
                TKsStackBase::ExpectOk(Handler);
            },
            {}, options);
        // Once the probe was written, any answer but the acknowledgement (an Error reply
        // included, or none that can be read) is a plain 0: no success bit and no code.
        if (!IsSuccess(result) && queryWritten) {
            return 0u;
        }
        return result;
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbGetServerPublicInformation(TKsConnectionSettings Settings, TKsServerPublicInfos* Info)
{
    return KsGuardExport([&] {
        TKsRequestOptions options;
        options.SingleAttempt = true;
        // The reply is read into a local record and copied out by the second function, so one that
        // breaks off midway leaves *Info untouched.
        TKsServerPublicInfos read{};
        return KsRunRequest(
            Settings, -1,
            [&](TKsConnection& Handler) {
                KsWriteEmptyQuery(Handler, "GetServerPublicInfos", -1);
                TKsGatewayStack::ReadGetServerPublicInfosResponse(Handler, read);
            },
            [&] {
                EKsLocalException::RaiseIfNil(Info, "No record for the server's public information.");
                *Info = read;
            },
            options);
    });
}

KSB_EXPORT uint32_t KSB_CALL ksbGracefullyDisconnectSockets(TKsConnectionSettings Settings, int64_t Session)
{
    try {
        return TKsCachedSocketSystem::Instance().GracefullyDisconnect(Settings, Session);
    } catch (...) {
        // The return value is a count, not a result code: 0 stands for a failure as well as for no
        // socket disconnected.
        return 0;
    }
}

KSB_EXPORT uint32_t KSB_CALL ksbAbortThreadRequests(int64_t ThreadID)
{
    try {
        return TKsCachedSocketSystem::Instance().AbortRequestsOf(ThreadID);
    } catch (...) {
        // A count here too, so 0 does not tell the caller that the thread has finished its
        // requests.
        return 0;
    }
}
