/*
 * Converts and checks small values without keeping state between calls: account names, times, size
 * texts, GUIDs, paths and transaction kinds. FormatByteSize picks the unit from the raw size
 * first, then FormatTwoDecimals rounds and writes the number.
 */
#include "ksUtils.h"

#include <cmath>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ksText.h"
#include "productinfo.h"

// "a@b@c" gives "a" and "b@c". A trailing "@" still returns true with Domain empty, so the result
// tells whether an "@" was found, not whether a domain follows it.
bool SplitUserAndDomain(const std::string& Text, std::string& User, std::string& Domain)
{
    const size_t at = Text.find('@');
    if (at == std::string::npos) {
        User = Text;
        Domain.clear();
        return false;
    }
    User = Text.substr(0, at);
    Domain = Text.substr(at + 1);
    return true;
}

std::string JoinUserAndDomain(const std::string& User, const std::string& Domain)
{
    return Domain.empty() ? User : User + "@" + Domain;
}

TDateTime DropMilliseconds(TDateTime Value)
{
    TKsDateTimeParts parts = DecodeDateTime(Value);
    parts.Millisecond = 0;
    return EncodeDateTime(parts);
}

namespace {

// The "#.##" pattern: rounded to two decimals half away from zero, trailing zeros dropped.
std::string FormatTwoDecimals(double Value)
{
    // Rounding to whole hundredths before splitting lets a carry reach the integer part: 1.999
    // becomes 200 hundredths and prints "2".
    const double hundredths = std::round(std::fabs(Value) * 100.0);
    const auto whole = static_cast<int64_t>(hundredths / 100.0);
    const auto fraction = static_cast<int64_t>(hundredths - static_cast<double>(whole) * 100.0);
    // The test on hundredths keeps a tiny negative value from printing as "-0".
    std::string text = (Value < 0 && hundredths != 0 ? "-" : "") + std::to_string(whole);
    if (fraction != 0) {
        // A fraction of 50 prints ",5" and a fraction of 5 prints ",05".
        text += fraction % 10 == 0 ? Format(",%d", fraction / 10) : Format(",%02d", fraction);
    }
    return text;
}

} // namespace

std::string FormatByteSize(int64_t Size)
{
    constexpr int64_t KiB = 1024;
    constexpr int64_t MiB = 1048576;
    constexpr int64_t GiB = 1073741824;
    if (Size == 0) {
        return "0 Octets";
    }
    const auto size = static_cast<double>(Size);
    // The upper bounds are inclusive: 1024 stays "1024 Octets", while 1536 gives "1,5 Ko".
    // Negative sizes also end here.
    if (Size <= KiB) {
        return FormatTwoDecimals(size) + " Octets";
    }
    if (Size <= MiB) {
        return FormatTwoDecimals(size / KiB) + " Ko";
    }
    if (Size <= GiB) {
        return FormatTwoDecimals(size / MiB) + " Mo";
    }
    return FormatTwoDecimals(size / GiB) + " Go";
}

std::string NewGuidString()
{
    uint8_t b[16];
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        return "";
    }
    // The high half of byte 6 becomes 4, the version; the top bits of byte 8 become 10, the
    // variant.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return Format("{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2], b[3],
                  b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

bool RemoveFile(const std::string& Path)
{
    return ::unlink(Path.c_str()) == 0;
}

bool IsExistingFile(const std::string& Path)
{
    // stat follows symbolic links, so a link to a directory or a dangling link gives false.
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool IsPathInside(const std::string& Path, const std::string& Folder)
{
    return Path == Folder || (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 &&
                              (Folder == "/" || Path[Folder.size()] == '/'));
}

int TransactionKindToClass(uint8_t Kind)
{
    return (Kind >= 1 && Kind <= 3) ? Kind : 0;
}

std::string QueryPackageName()
{
    char buffer[256] = {};
    ksbGetPackageName(buffer, 255);
    return CharArrayToString(buffer);
}
