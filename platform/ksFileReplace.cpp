/*
 * Both public calls share one routine that builds the new file under a temporary name, then
 * renames it over the old one. The first error is kept as text, and any error before or at the
 * rename removes the temporary file.
 */
#include "ksFileReplace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "ksStorageSync.h"

namespace {

bool ReplaceFile(const std::string& File, const std::string& Text, mode_t Mode, bool Durably, std::string& Error)
{
    std::string temporary = File + ".XXXXXX";
    // Made beside File because rename cannot cross file systems.
    const int handle = ::mkstemp(temporary.data());
    if (handle < 0) {
        Error = std::strerror(errno);
        return false;
    }
    // Needed since mkstemp creates the file with 0600; fchmod, unlike open, ignores the umask.
    int error = ::fchmod(handle, Mode) == 0 ? 0 : errno;
    for (size_t done = 0; error == 0 && done < Text.size();) {
        const ssize_t written = ::write(handle, Text.data() + done, Text.size() - done);
        if (written < 0) {
            // An interrupted write leaves done unchanged and error 0, so the loop tries the same
            // bytes again.
            error = errno == EINTR ? 0 : errno;
            continue;
        }
        done += static_cast<size_t>(written);
    }
    if (::close(handle) != 0 && error == 0) {
        error = errno;
    }
    std::string reason = error == 0 ? "" : std::strerror(error);
    if (reason.empty() && Durably && !KsStorageSync(TKsSyncKind::File, temporary, reason) && reason.empty()) {
        // An empty reason means success below, so a sync failing without text needs one.
        reason = "the sync of the new file failed";
    }
    if (reason.empty() && ::rename(temporary.c_str(), File.c_str()) != 0) {
        reason = std::strerror(errno);
    }
    if (!reason.empty()) {
        ::unlink(temporary.c_str());
        Error = reason;
        return false;
    }
    if (Durably) {
        const std::string folder = std::filesystem::path(File).parent_path().string();
        // A bare name such as "a.ini" has no parent path; its folder is the current one.
        return KsStorageSync(TKsSyncKind::Folder, folder.empty() ? "." : folder, Error);
    }
    return true;
}

} // namespace

bool KsReplaceFile(const std::string& File, const std::string& Text, mode_t Mode, std::string& Error)
{
    return ReplaceFile(File, Text, Mode, false, Error);
}

bool KsReplaceFileDurably(const std::string& File, const std::string& Text, mode_t Mode, std::string& Error)
{
    return ReplaceFile(File, Text, Mode, true, Error);
}
