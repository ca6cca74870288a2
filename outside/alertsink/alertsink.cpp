#include "alertsink.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

bool ksbSaveAlert(const char* FileName, TKsAlertRecord Alert)
{
    if (FileName == nullptr || *FileName == '\0') {
        return false;
    }
    const std::string path = FileName;
    const std::string temporary = path + ".new" + std::to_string(::gettid());
    const int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (handle < 0) {
        return false;
    }
    // The mode asked for, whatever the process's umask.
    bool done = ::fchmod(handle, 0644) == 0;
    const char* bytes = reinterpret_cast<const char*>(&Alert);
    size_t left = sizeof(Alert);
    while (done && left > 0) {
        const ssize_t written = ::write(handle, bytes, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        done = written > 0;
        if (done) {
            bytes += written;
            left -= static_cast<size_t>(written);
        }
    }
    done = ::close(handle) == 0 && done;
    if (!done || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
