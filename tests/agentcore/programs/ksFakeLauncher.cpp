// A backup launcher for the kernel's tests, built as "ksbackuplauncher" next to the test
// program, where the kernel looks for it. Everything it needs comes from the environment it
// inherits:
//   AGENTCORE_RUNTIME_DIR      the runtime folder: it holds ksbClientLauncherMtx.lock while it
//                              runs and serves ksLauncherPipe there
//   KS_FAKE_LAUNCHER_REPLY     the reply byte (a number; default 1), or "none": close unanswered
//   KS_FAKE_LAUNCHER_UID       serve as this user
//   KS_FAKE_LAUNCHER_EXIT      "1": end at once, before serving
// It writes "started" and its arguments, one per line, to "launcher-started" in the runtime
// folder once it serves (or ends, with KS_FAKE_LAUNCHER_EXIT), and appends every request it reads (header and
// body) to "launcher-requests". It ends on command 0, and after two minutes whatever happens,
// so that no failed test leaves it behind. A connection that sends nothing is only a look.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ksFakeLocalServer.h"

namespace {

std::string Environment(const char* Name)
{
    const char* value = std::getenv(Name);
    return value != nullptr ? value : "";
}

} // namespace

int main(int Count, char** Values)
{
    ::alarm(120);
    const std::string folder = Environment("AGENTCORE_RUNTIME_DIR");
    if (folder.empty()) {
        return 2;
    }
    const std::string reply = Environment("KS_FAKE_LAUNCHER_REPLY");
    const std::string uid = Environment("KS_FAKE_LAUNCHER_UID");
    std::string arguments = "started\n";
    for (int index = 1; index < Count; ++index) {
        arguments += std::string(Values[index]) + "\n";
    }
    const int started = OpenRecord(folder + "/launcher-started");
    if (Environment("KS_FAKE_LAUNCHER_EXIT") == "1") {
        Record(started, arguments.data(), arguments.size());
        return 1;
    }
    const int requests = OpenRecord(folder + "/launcher-requests");
    const int running = ::open((folder + "/ksbClientLauncherMtx.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (running < 0 || ::flock(running, LOCK_EX | LOCK_NB) != 0) {
        return 3;
    }
    const int listener = ListenAt(folder + "/ksLauncherPipe", uid.empty() ? -1 : std::atol(uid.c_str()));
    Record(started, arguments.data(), arguments.size());
    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            continue;
        }
        char request[36 + 261];
        const size_t header = ReadFull(peer, request, 36);
        if (header == 0) {
            ::close(peer);
            continue;
        }
        int32_t command = -1;
        std::memcpy(&command, request, sizeof command);
        const size_t body = command == 1 ? 81 : command == 2 || command == 3 ? 261 : 0;
        const size_t got = header == 36 ? ReadFull(peer, request + 36, body) : 0;
        Record(requests, request, header + got);
        if (command == 0) {
            ::close(peer);
            return 0;
        }
        if (reply != "none") {
            const unsigned char byte = static_cast<unsigned char>(reply.empty() ? 1 : std::atoi(reply.c_str()));
            ::send(peer, &byte, 1, MSG_NOSIGNAL);
        }
        ::close(peer);
    }
}
