#include "ksGatewayRequest.h"

#include "ksCacheSocketEngine.h"

bool KsConnectionStaysAligned(std::exception_ptr Failure) noexcept
{
    try {
        std::rethrow_exception(Failure);
    } catch (const EKsProtocolError&) {
        return true;
    } catch (const EKsInvalidStatusCode&) {
        return true;
    } catch (...) {
        return false;
    }
}

uint32_t KsRunRequest(TKsConnectionSettings& Settings, int64_t Session,
                      const std::function<void(TKsConnection& Handler)>& Exchange, const std::function<void()>& CopyOut,
                      TKsRequestOptions Options) noexcept
{
    uint32_t result = MakeError(KSB_NO_CONNECTION);
    KsSetLastFailure("");
    TKsCachedSocketSystem* pool = nullptr;
    TKsCachedClientSocket* socket = nullptr;
    try {
        pool = &TKsCachedSocketSystem::Instance();
    } catch (...) {
        KsSetLastFailure(FailureText(std::current_exception()));
        return MakeError(KSB_EXCHANGE_FAILED);
    }
    std::string connectFailure;
    if (!pool->AcquireConnected(Settings, socket, Options.SingleAttempt, true, Session, &connectFailure)) {
        KsSetLastFailure(connectFailure);
        return result;
    }
    bool keepConnection = !Options.DisconnectAfter;
    try {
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
    }
    if (keepConnection) {
        pool->Release(socket);
    } else {
        pool->ReleaseAndDisconnect(socket);
    }
    return result;
}
