#include "ksFileReplace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool KsReplaceFile(const std::string& File, const std::string& Text, mode_t Mode, std::string& Error)
{
    std::string temporary = File + ".XXXXXX";
    const int handle = ::mkstemp(temporary.data());
    if (handle < 0) {
        Error = std::strerror(errno);
        return false;
    }
    int error = ::fchmod(handle, Mode) == 0 ? 0 : errno;
    for (size_t done = 0; error == 0 && done < Text.size();) {
        const ssize_t written = ::write(handle, Text.data() + done, Text.size() - done);
        if (written < 0) {
            error = errno == EINTR ? 0 : errno;
            continue;
        }
        done += static_cast<size_t>(written);
    }
    if (::close(handle) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), File.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        Error = std::strerror(error);
        return false;
    }
    return true;
}
