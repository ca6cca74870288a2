#pragma once
// The result codes of the gateway library's exports and the guard every export runs in.
//
// A result is 32 bits: bit 31 set on success, bits 16 to 30 zero, the low 16 bits the code
// (0 on success; on failure a local code, KSB_NO_CONNECTION and the others of linkgate.h, or
// the status code of the server's Error reply).

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "ksExceptions.h"
#include "linkgate.h"

uint32_t MakeResult(bool Success, uint16_t Code);
uint32_t MakeError(uint16_t Code);
uint32_t MakeSuccess(uint16_t Code);
// Bit 31 of Result; the code of a failed result is its low 16 bits.
bool IsSuccess(uint32_t Result);

// The code of a failure that ended an exchange: a protocol error's own code, anything else
// (a local failure, a socket error, an allocation failure) KSB_EXCHANGE_FAILED.
uint16_t FailureCode(std::exception_ptr Failure) noexcept;

// What ended an exchange, as a text: an exception's own message (a protocol error's is the
// server's text with its code), "" when there is none.
std::string FailureText(std::exception_ptr Failure) noexcept;

// Keeps Text as the last failure of a request on the calling thread (up to 1023 characters):
// why the connect failed (the system's reason), the server's Error text, or what ended the
// exchange; "" after a request that succeeded. Per thread, so that a caller reads the cause
// of its own request right after it, whatever other threads do meanwhile
// (ksbGetLastFailureText hands it out).
void KsSetLastFailure(const std::string& Text) noexcept;

// Runs the body of an export that returns a result code; whatever escapes it becomes the
// result, so that nothing crosses the library's boundary.
template <typename TBody>
uint32_t KsGuardExport(TBody&& Body) noexcept
{
    try {
        return Body();
    } catch (...) {
        KsSetLastFailure(FailureText(std::current_exception()));
        return MakeError(FailureCode(std::current_exception()));
    }
}

// The same for an export without a result: a failure is dropped (the body reports what it
// can through its out records before it fails).
template <typename TBody>
void KsGuardVoidExport(TBody&& Body) noexcept
{
    try {
        Body();
    } catch (...) {
    }
}

// The exports are defined with this mark; everything else of the library stays hidden.
#define KSB_EXPORT extern "C" __attribute__((visibility("default")))
