#include "ksLoopbackPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t kSpan = 8000;
const char* const kLockFolder = "/tmp/ks-test-ports";

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
uint32_t EphemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    uint32_t low = 0;
    uint32_t high = 0;
    if (!(range >> low >> high) || low == 0) {
        return 32768;
    }
    return low;
}

// True when a server could bind Port now (with SO_REUSEADDR, as the server does, so that an
// earlier test's connections waiting out their last packets do not count).
bool Bindable(uint16_t Port)
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(Port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    ::close(handle);
    return bound;
}

// Takes Port's lock file for the rest of the process: false when another process holds it.
// The descriptor stays open on purpose; closing it would release the port.
bool Reserve(uint16_t Port)
{
    const std::string path = std::string(kLockFolder) + "/" + std::to_string(Port);
    const int handle = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (handle < 0) {
        throw std::runtime_error("Cannot open the port lock file " + path + ": " + std::strerror(errno));
    }
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        ::close(handle);
        return false;
    }
    return true;
}

} // namespace

uint16_t FreeLoopbackPort()
{
    static std::mutex lock;
    static uint32_t next = static_cast<uint32_t>(::getpid()) * 7919u;
    std::lock_guard guard(lock);
    // Shared by every user's tests: anyone may add a lock file, and a lock needs reading only.
    if (::mkdir(kLockFolder, 01777) == 0) {
        ::chmod(kLockFolder, 01777);
    }
    const uint32_t top = EphemeralLow();
    const uint32_t span = top > 1024 + kSpan ? kSpan : top - 1024;
    for (uint32_t tried = 0; tried < span; ++tried) {
        const auto port = static_cast<uint16_t>(top - 1 - next++ % span);
        if (Reserve(port)) {
            if (Bindable(port)) {
                return port;
            }
            // Somebody outside the tests listens there: the lock stays taken, and the port is
            // not tried again by this process.
        }
    }
    throw std::runtime_error("No free loopback port below " + std::to_string(top) + " in " +
                             std::to_string(span) + " tries");
}
