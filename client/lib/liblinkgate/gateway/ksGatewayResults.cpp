#include "ksGatewayResults.h"

#include <algorithm>
#include <cstring>

namespace {

// The calling thread's last failure text (KsSetLastFailure), NUL-terminated and cut to fit. A
// plain array: a thread-local object with a destructor would pin the library in memory while
// a thread that used it lives, and a program could no longer unload it.
constexpr size_t kLastFailureCapacity = 1024;
thread_local char tLastFailure[kLastFailureCapacity] = {};

} // namespace

uint32_t MakeResult(bool Success, uint16_t Code)
{
    return (Success ? KSB_SUCCESS : 0u) | Code;
}

uint32_t MakeError(uint16_t Code)
{
    return MakeResult(false, Code);
}

uint32_t MakeSuccess(uint16_t Code)
{
    return MakeResult(true, Code);
}

bool IsSuccess(uint32_t Result)
{
    return (Result & KSB_SUCCESS) != 0;
}

uint16_t FailureCode(std::exception_ptr Failure) noexcept
{
    try {
        std::rethrow_exception(Failure);
    } catch (const EKsProtocolError& E) {
        return E.Code();
    } catch (...) {
        return KSB_EXCHANGE_FAILED;
    }
}

std::string FailureText(std::exception_ptr Failure) noexcept
{
    try {
        try {
            std::rethrow_exception(Failure);
        } catch (const std::exception& E) {
            return E.what();
        } catch (...) {
            return "";
        }
    } catch (...) {
        return ""; // the copy of the text itself failed
    }
}

void KsSetLastFailure(const std::string& Text) noexcept
{
    const size_t kept = std::min(Text.size(), kLastFailureCapacity - 1);
    std::memcpy(tLastFailure, Text.data(), kept);
    tLastFailure[kept] = '\0';
}

KSB_EXPORT uint32_t KSB_CALL ksbGetLastFailureText(char* Buffer, int32_t Size)
{
    const size_t length = ::strnlen(tLastFailure, kLastFailureCapacity);
    if (Buffer != nullptr && Size > 0) {
        const size_t kept = std::min(length, static_cast<size_t>(Size) - 1);
        std::memcpy(Buffer, tLastFailure, kept);
        Buffer[kept] = '\0';
    }
    return static_cast<uint32_t>(length);
}
