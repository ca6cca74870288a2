/*
 * Makes temporary files that last as long as their object, and splits, names and saves text files.
 * The constructor makes a private folder, then a file in it; the destructor deletes the folder
 * with whatever else was written there. The text functions keep no state: SplitTextLines takes
 * mixed line ends, SaveLinesToFile writes CR LF through KsReplaceFile.
 */
#include "ksConsoleFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
    // mkdtemp makes the folder with mode 0700, mkstemp the file with mode 0600 and O_EXCL.
    std::string folder = TemporaryFolder() + Prefix + "XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        const int error = errno;
        throw EKsLocalException("Cannot create a temporary folder in " + TemporaryFolder() + ": " +
                                std::strerror(error));
    }
    FFolder = folder;
    std::string pattern = FFolder + "/" + Prefix + "XXXXXX";
    const int handle = ::mkstemp(pattern.data());
    if (handle < 0) {
        // A constructor that throws gets no destructor call, so the folder is removed here. errno
        // is copied first because the removal may change it.
        const int error = errno;
        RemoveFolder();
        throw EKsLocalException("Cannot create a temporary file in " + folder + ": " + std::strerror(error));
    }
    ::close(handle);
    FPath = pattern;
}

TKsConsoleTempFile::~TKsConsoleTempFile()
{
    RemoveFolder();
}

void TKsConsoleTempFile::RemoveFolder()
{
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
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
            // CR LF counts as one end: in "a\r\nb" the CR at 1 ends "a", the LF is skipped and "b"
            // starts at 3.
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
    // A dot before the last slash belongs to a folder: "/a.d/log" has its dot at 2 and slash at 4,
    // so it becomes "/a.d/log.txt".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return Path + ".txt";
    }
    return Path;
}
