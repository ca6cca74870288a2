/*
 * Receives one server reply into a hidden temporary file and then renames it over the target. The
 * constructor opens the temporary file, Receive fills and closes it, and Commit does the rename,
 * in that order. FHandle, FReceived and FCommitted record how far the object got, and the
 * destructor uses the handle and the commit flag to decide what is left to clean up.
 */
#include "ksGatewayDownload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ksExceptions.h"
#include "ksStackBase.h"
#include "ksText.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string FolderOf(const std::string& Path)
{
    const size_t slash = Path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/x" the part before the slash is empty, so the root is returned by name.
    return slash == 0 ? "/" : Path.substr(0, slash);
}

void WriteAll(int Handle, const char* Data, size_t Size)
{
    // write may take fewer bytes than asked, so the loop moves on by what was taken; an
    // interrupted call is repeated unchanged.
    while (Size > 0) {
        const ssize_t written = ::write(Handle, Data, Size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            EKsLocalException::RaiseMessage(Format("Cannot write the downloaded file: %s", std::strerror(errno)));
        }
        Data += written;
        Size -= static_cast<size_t>(written);
    }
}

} // namespace

TKsDownloadFile::TKsDownloadFile(const std::string& Target) : FTarget(Target)
{
    EKsLocalException::RaiseIf(Target.empty() || Target.back() == '/',
                               Format("Invalid download target \"%s\".", Target));
    struct stat info {};
    // A target that does not exist yet makes stat fail and passes this check.
    EKsLocalException::RaiseIf(::stat(Target.c_str(), &info) == 0 && S_ISDIR(info.st_mode),
                               Format("The download target \"%s\" is a folder.", Target));
    // "/etc/a.conf" gives "/etc/.a.conf.XXXXXX"; a bare "a.conf" gives "./.a.conf.XXXXXX", as npos
    // + 1 wraps to 0.
    const std::string folder = FolderOf(Target);
    // Hidden beside the target, so that the rename stays within one file system.
    const std::string name = folder + "/." + Target.substr(Target.find_last_of('/') + 1) + ".XXXXXX";
    // mkostemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    // mkstemp creates the file with mode 0600 and O_EXCL.
    FHandle = ::mkostemp(pattern.data(), O_CLOEXEC);
    EKsLocalException::RaiseIf(FHandle < 0,
                               Format("Cannot create a temporary file in \"%s\": %s", folder, std::strerror(errno)));
    FTemporary = pattern.data();
    ::fchmod(FHandle, S_IRUSR | S_IWUSR);
}

TKsDownloadFile::~TKsDownloadFile()
{
    if (FHandle >= 0) {
        ::close(FHandle);
    }
    if (!FCommitted && !FTemporary.empty()) {
        ::unlink(FTemporary.c_str());
    }
}

void TKsDownloadFile::Receive(TKsConnection& Handler)
{
    std::string line;
    TKsStatus status;
    // An Error reply raises here, read to its end: the connection stays in step.
    TKsStackBase::ReadNextStatusLine(Handler, line, status);
    int64_t size = 0;
    if (!TryStrToInt64(line, size) || size < 0) {
        Handler.Close();
        EKsLocalException::RaiseMessage(Format("Invalid transfer size line \"%s\".", line));
    }
    FSize = size;
    try {
        TKsReadTimeoutScope timeout(Handler, kKsDownloadReadTimeout);
        std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(kChunk))));
        int64_t left = size;
        while (left > 0) {
            // 150000 bytes arrive as 65536, 65536 and 18928; a size of 0 skips the loop and leaves
            // an empty file.
            const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
            Handler.ReadBytes(buffer.data(), take);
            WriteAll(FHandle, buffer.data(), take);
            left -= static_cast<int64_t>(take);
        }
        const int closed = ::close(FHandle);
        // Cleared before the check, so that the destructor does not close the same descriptor
        // number again when close reports an error.
        FHandle = -1;
        EKsLocalException::RaiseIf(closed != 0, Format("Cannot close the downloaded file: %s", std::strerror(errno)));
    } catch (const std::exception& E) {
        Handler.Close();
        EKsLocalException::RaiseMessage(Format("Download of %d bytes failed: %s", size, E.what()));
    }
    FReceived = true;
}

void TKsDownloadFile::Commit()
{
    EKsLocalException::RaiseIf(!FReceived, "Nothing was downloaded.");
    EKsLocalException::RaiseIf(::rename(FTemporary.c_str(), FTarget.c_str()) != 0,
                               Format("Cannot replace \"%s\": %s", FTarget, std::strerror(errno)));
    // Set only after the rename succeeded; after a failed one the destructor still removes the
    // temporary file.
    FCommitted = true;
}
