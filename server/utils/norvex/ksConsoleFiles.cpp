#include "ksConsoleFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ksExceptions.h"
#include "ksFileReplace.h"

namespace {

std::string TemporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    if (path.back() != '/') {
        path += '/';
    }
    return path;
}

} // namespace

TKsConsoleTempFile::TKsConsoleTempFile(const std::string& Prefix)
{
    std::string pattern = TemporaryFolder() + Prefix + "XXXXXX";
    // mkstemp creates the file with mode 0600 and O_EXCL.
    const int handle = ::mkstemp(pattern.data());
    if (handle < 0) {
        const int error = errno;
        throw EKsLocalException("Cannot create a temporary file in " + TemporaryFolder() + ": " + std::strerror(error));
    }
    ::close(handle);
    FPath = pattern;
}

TKsConsoleTempFile::~TKsConsoleTempFile()
{
    ::unlink(FPath.c_str());
}

bool SaveLinesToFile(const std::string& File, const std::vector<std::string>& Lines, std::string& Error)
{
    size_t size = 0;
    for (const std::string& line : Lines) {
        size += line.size() + 2;
    }
    std::string text;
    text.reserve(size);
    for (const std::string& line : Lines) {
        text += line;
        text += "\r\n";
    }
    return KsReplaceFile(File, text, 0644, Error);
}

std::vector<std::string> SplitTextLines(const std::string& Text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' || Text[i] == '\n') {
            lines.push_back(Text.substr(start, i - start));
            if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < Text.size()) {
        lines.push_back(Text.substr(start));
    }
    return lines;
}

std::string WithTextExtension(const std::string& Path)
{
    const size_t slash = Path.rfind('/');
    const size_t dot = Path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return Path + ".txt";
    }
    return Path;
}
