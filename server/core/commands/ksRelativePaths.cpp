/*
 * Walks the path once, name by name, and refuses it at the first bad name.
 */
#include "ksRelativePaths.h"

#include <cctype>

namespace {

bool IsSeparator(char C)
{
    return C == '/' || C == '\\';
}

} // namespace

bool IsStorableRelativePath(const std::string& Path)
{
    // The explicit length keeps the leading NUL in the set; without it the set would be empty.
    if (Path.empty() || Path.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
        return false;
    }
    if (Path.size() >= 3 && std::isalpha(static_cast<unsigned char>(Path[0])) != 0 && Path[1] == ':' &&
        IsSeparator(Path[2])) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < Path.size() && !IsSeparator(Path[end])) {
            ++end;
        }
        const std::string name = Path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        if (end == Path.size()) {
            return true;
        }
        // After "a/" start is 2, the path's size, so the next name is empty and refused.
        start = end + 1;
    }
}
