/*
 * Wraps the server-paths library's C calls, which fill a caller's buffer and return a bool, as
 * functions returning std::string. Each getter passes its library function and failure text to
 * QueryText, which turns false into an exception. Nothing is cached here, so each call asks the
 * library again.
 */
#include "ksServerPaths.h"

#include "ksExceptions.h"
#include "ksText.h"
#include "serverpaths.h"

namespace {

// Buffer sizes the server has always passed: a path, and a writer identity.
constexpr int kPathBufferSize = 260;
constexpr int kWriterUIDBufferSize = 127;

// Size sets both the array and the length given to Call, so the two cannot disagree.
template <int Size>
std::string QueryText(bool (*Call)(char*, int), const char* Failure)
{
    char buffer[Size] = {};
    if (!Call(buffer, Size)) {
        throw EKsException(Failure);
    }
    return CharArrayToString(buffer);
}

} // namespace

std::string QueryServerConfigFile()
{
    return QueryText<kPathBufferSize>(ksbGetServerConfigFile, "ksbGetServerConfigFile: Cannot find requested folder.");
}

std::string QueryServerLogDir()
{
    return QueryText<kPathBufferSize>(ksbGetServerLogDir, "ksbGetServerLogDir: Cannot find requested folder.");
}

std::string QueryServerEtcDir()
{
    return QueryText<kPathBufferSize>(ksbGetServerEtcDir, "ksbGetServerEtcDir: Cannot find requested folder.");
}

std::string QueryServerDatabaseDir()
{
    return QueryText<kPathBufferSize>(ksbGetServerDatabaseDir,
                                      "ksbGetServerDatabaseDir: Cannot find requested folder.");
}

std::string QueryServerBinDir()
{
    return QueryText<kPathBufferSize>(ksbGetServerBinDir, "ksbGetServerBinDir: Cannot find requested folder.");
}

std::string QueryLocalWriterUID()
{
    return QueryText<kWriterUIDBufferSize>(ksbGetLocalWriterUID, "Cannot get local writer UID.");
}

void StoreLocalWriterUID(const std::string& UID)
{
    ksbSetLocalWriterUID(UID.c_str());
}

std::string IncludeTrailingPathDelimiter(const std::string& Folder)
{
    // The empty test must come first, as back() on an empty string is undefined. An empty Folder
    // gives "/", the root; "/a" gives "/a/".
    if (!Folder.empty() && Folder.back() == '/') {
        return Folder;
    }
    return Folder + "/";
}
