/*
 * Pairs an exception's text with a numeric status code and turns caught exceptions back into data.
 * The raise helpers that take a code go through RaiseCode, whose constructor appends it to the
 * message; ErrorReplyOf later reads both back.
 */
#include "ksExceptions.h"

#include <exception>

#include "ksText.h"

EKsProtocolError::EKsProtocolError(uint16_t Code, const std::string& Msg)
    : TKsRaising(Format("%s (%u)", Msg, static_cast<unsigned>(Code))), FCode(Code)
{
}

// The tag selects plain text: "Denied (403)" from a reply would otherwise become "Denied (403)
// (403)".
EKsProtocolError::EKsProtocolError(FromReply, uint16_t Code, const std::string& Msg) : TKsRaising(Msg), FCode(Code) {}

EKsProtocolError EKsProtocolError::CreateFromReply(uint16_t Code, const std::string& Msg)
{
    return EKsProtocolError(FromReply{}, Code, Msg);
}

void EKsProtocolError::RaiseIfNot(bool Cond, uint16_t Code, const std::string& Msg)
{
    if (!Cond) {
        RaiseCode(Code, Msg);
    }
}

void EKsProtocolError::RaiseIf(bool Cond, uint16_t Code, const std::string& Msg)
{
    if (Cond) {
        RaiseCode(Code, Msg);
    }
}

void EKsProtocolError::RaiseCode(uint16_t Code, const std::string& Msg)
{
    throw EKsProtocolError(Code, Msg);
}

TKsErrorReply ErrorReplyOf(const std::exception& E)
{
    if (const auto* protocolError = dynamic_cast<const EKsProtocolError*>(&E)) {
        return {protocolError->Code(), protocolError->what()};
    }
    return {500, E.what()};
}

std::string CurrentExceptionText()
{
    const std::exception_ptr failure = std::current_exception();
    if (!failure) {
        return "no error";
    }
    try {
        // Rethrowing within a nested try recovers the type; the outer handler's exception stays
        // current afterwards.
        std::rethrow_exception(failure);
    } catch (const std::exception& E) {
        return E.what();
    } catch (...) {
        return "unknown error";
    }
}
