#include "ksPackageBanner.h"

#include "productinfo.h"

namespace {

// The library fills at most 255 characters and a NUL; a call that fails leaves "".
template <typename TCall>
std::string QueryText(TCall Call)
{
    char buffer[256] = {};
    Call(buffer, 255);
    buffer[255] = '\0';
    return buffer;
}

} // namespace

std::string QueryPackageBanner()
{
    std::string banner = QueryText(ksbGetPackageName);
    banner += ' ';
    banner += " (" + QueryText(ksbGetCurrentPlatform) + ") \r\n";
    banner += QueryText(ksbGetPackageCopyright);
    return banner;
}
