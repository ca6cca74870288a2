/*
 * Serves three fixed texts through C functions that all pass their buffer to CopyOut for checking
 * and copying.
 */
#include "productinfo.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kPackageName = "Vault Backup Server 1.0";
constexpr const char* kPlatform = "Linux";
constexpr const char* kCopyright = "Copyright (c) 2026 The Vault developers";

// A longer text is cut, not refused: "Linux" with size 3 gives "Lin" and returns 3. The NUL lands
// at buffer[size] at the furthest.
int CopyOut(const char* text, char* buffer, int size)
{
    if (buffer == nullptr || size < 0) {
        return -1;
    }
    const size_t length = std::min(std::strlen(text), static_cast<size_t>(size));
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

} // namespace

extern "C" {

int ksbGetPackageName(char* Buffer, int Size)
{
    return CopyOut(kPackageName, Buffer, Size);
}

int ksbGetCurrentPlatform(char* Buffer, int Size)
{
    return CopyOut(kPlatform, Buffer, Size);
}

int ksbGetPackageCopyright(char* Buffer, int Size)
{
    return CopyOut(kCopyright, Buffer, Size);
}

} // extern "C"
