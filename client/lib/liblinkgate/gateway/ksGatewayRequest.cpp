#include "ksGatewayRequest.h"

#include <optional>

#include "ksCacheSocketEngine.h"
#include "ksConnectionLimit.h"
#include "ksLimitWait.h"
#include "ksSessionFrames.h"

bool KsConnectionStaysAligned(std::exception_ptr Failure) noexcept
{
    try {
        std::rethrow_exception(Failure);
    } catch (const EKsProtocolError& E) {
        // The server closes a connection it refused for a connection limit once it has
        // answered; a login refused for a session limit leaves its connection as it was.
        return E.Code() != kKsConnectionLimitCode;
    } catch (const EKsInvalidStatusCode&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool KsIsLimitRefusal(std::exception_ptr Failure) noexcept
{
    try {
        std::rethrow_exception(Failure);
    } catch (const EKsProtocolError& E) {
        return TKsLimitWait::IsLimitRefusal(E);
    } catch (...) {
        return false;
    }
}

uint32_t KsRunRequest(TKsConnectionSettings& Settings, int64_t Session,
                      const std::function<void(TKsConnection& Handler)>& Exchange, const std::function<void()>& CopyOut,
                      TKsRequestOptions Options) noexcept
{
    KsSetLastFailure("");
    TKsCachedSocketSystem* pool = nullptr;
    try {
        pool = &TKsCachedSocketSystem::Instance();
    } catch (...) {
        KsSetLastFailure(FailureText(std::current_exception()));
        return MakeError(KSB_EXCHANGE_FAILED);
    }
    TKsLimitWait limitWait;
    for (;;) {
        uint32_t result = MakeError(KSB_NO_CONNECTION);
        TKsCachedClientSocket* socket = nullptr;
        std::string connectFailure;
        if (!pool->AcquireConnected(Settings, socket, Options.SingleAttempt, true, Session, &connectFailure)) {
            KsSetLastFailure(connectFailure);
            return result;
        }
        bool keepConnection = !Options.DisconnectAfter;
        bool refused = false;
        try {
            // The session's dates cross by the frame of its login.
            const std::optional<TKsClientDateFrame> frame = KsSessionFrame(Session);
            const TKsDateCrossingScope crossing(frame ? &*frame : nullptr);
            Exchange(socket->IOHandler());
            try {
                if (CopyOut) {
                    CopyOut();
                }
                result = MakeSuccess(0);
            } catch (...) {
                result = MakeError(FailureCode(std::current_exception()));
                KsSetLastFailure(FailureText(std::current_exception()));
            }
        } catch (...) {
            result = MakeError(FailureCode(std::current_exception()));
            KsSetLastFailure(FailureText(std::current_exception()));
            keepConnection = keepConnection && KsConnectionStaysAligned(std::current_exception());
            refused = KsIsLimitRefusal(std::current_exception());
        }
        if (keepConnection) {
            pool->Release(socket);
        } else {
            pool->ReleaseAndDisconnect(socket);
        }
        if (!refused || (Settings.Flags & KSB_FLAG_CALLER_WAITS_FOR_ROOM) != 0) {
            return result;
        }
        // The server read nothing of a connection it refused for a limit: the request is made
        // again on a fresh connection once it may have room, and fails with the refusal past
        // the wait.
        const uint32_t pause = limitWait.NextPause();
        if (pause == 0 || !pool->PauseForRoom(pause)) {
            return result;
        }
        KsSetLastFailure("");
    }
}
