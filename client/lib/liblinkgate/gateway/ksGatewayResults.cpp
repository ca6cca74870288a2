#include "ksGatewayResults.h"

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
