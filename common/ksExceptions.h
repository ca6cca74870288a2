#pragma once
// The exception tree of every deliverable. The server turns these into Error replies at the
// command boundary, the shared libraries into result codes at their exports.
//
// The raise-if helpers raise the class they are called on:
// EKsPropertyBadType::RaiseIfNot(ok, "...") throws an EKsPropertyBadType.

#include <cstdint>
#include <stdexcept>
#include <string>

// Root of the program's own exceptions; carries the message only.
class EKsException : public std::runtime_error {
public:
    explicit EKsException(const std::string& Msg) : std::runtime_error(Msg) {}
    std::string Message() const { return what(); }
};

// The class-level raise operations, given to each class of the tree so that they throw that
// class. Derived must be constructible from a message.
template <typename Derived, typename Base>
class TKsRaising : public Base {
public:
    using Base::Base;

    [[noreturn]] static void RaiseMessage(const std::string& Msg) { throw Derived(Msg); }

    static void RaiseIfNil(const void* P, const std::string& Msg)
    {
        if (P == nullptr) {
            RaiseMessage(Msg);
        }
    }

    static void RaiseIfNot(bool Cond, const std::string& Msg)
    {
        if (!Cond) {
            RaiseMessage(Msg);
        }
    }

    static void RaiseIf(bool Cond, const std::string& Msg)
    {
        if (Cond) {
            RaiseMessage(Msg);
        }
    }

    // Bounds are inclusive; comparisons are 32-bit signed.
    static void RaiseIfNotInRange(int32_t Value, int32_t Min, int32_t Max, const std::string& Msg)
    {
        if (Value < Min || Value > Max) {
            RaiseMessage(Msg);
        }
    }
};

// Internal failures without a protocol code (for instance "Session not found.").
class EKsLocalException : public TKsRaising<EKsLocalException, EKsException> {
public:
    using TKsRaising::TKsRaising;
};

// A failure that travels as an Error line: Code is its status code, the message the exact
// text of that line. Created from a code and a text, the message becomes "%s (%d)"; created
// from a received reply, the text is kept as it came (it already ends in the code).
// The inherited raise operations give code 0; raise sites use RaiseCode/RaiseIf/RaiseIfNot.
class EKsProtocolError : public TKsRaising<EKsProtocolError, EKsLocalException> {
public:
    explicit EKsProtocolError(const std::string& Msg) : TKsRaising(Msg) {}
    EKsProtocolError(uint16_t Code, const std::string& Msg);

    static EKsProtocolError CreateFromReply(uint16_t Code, const std::string& Msg);

    using TKsRaising::RaiseIf;
    using TKsRaising::RaiseIfNot;
    static void RaiseIfNot(bool Cond, uint16_t Code, const std::string& Msg);
    static void RaiseIf(bool Cond, uint16_t Code, const std::string& Msg);
    [[noreturn]] static void RaiseCode(uint16_t Code, const std::string& Msg);

    uint16_t Code() const { return FCode; }

private:
    struct FromReply {};
    EKsProtocolError(FromReply, uint16_t Code, const std::string& Msg);

    uint16_t FCode = 0;
};

// Failures of the message layer.
class EKsInvalidStatusType : public TKsRaising<EKsInvalidStatusType, EKsLocalException> {
public:
    using TKsRaising::TKsRaising;
};

class EKsInvalidStatusCode : public TKsRaising<EKsInvalidStatusCode, EKsLocalException> {
public:
    using TKsRaising::TKsRaising;
};

class EKsPropertyNotExists : public TKsRaising<EKsPropertyNotExists, EKsLocalException> {
public:
    using TKsRaising::TKsRaising;
};

class EKsPropertyBadType : public TKsRaising<EKsPropertyBadType, EKsLocalException> {
public:
    using TKsRaising::TKsRaising;
};

// A query without a command name: "Query string cannot be null.".
class EKsInvalidQueryError : public TKsRaising<EKsInvalidQueryError, EKsLocalException> {
public:
    using TKsRaising::TKsRaising;
};

// The status code and text of the Error reply that answers E: a protocol error keeps its
// code and message, anything else is 500 with its message alone.
struct TKsErrorReply {
    uint16_t Code;
    std::string Text;
};
TKsErrorReply ErrorReplyOf(const std::exception& E);

// The message of the exception being handled, for a routine that answers false instead of
// raising and keeps the cause for whoever reports the failure: what() of a standard
// exception, "unknown error" for anything else. Called outside a handler it gives "no error".
std::string CurrentExceptionText();
