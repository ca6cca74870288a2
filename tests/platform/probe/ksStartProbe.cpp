// A small program that the start tests run: it reports what it was given and what it holds,
// or ends in the way a test asks.
//   ksStartProbe args <file> <argument>...   writes the arguments to <file>, one per line
//   ksStartProbe fds <file>                  writes its open descriptors to <file>, one per line
//   ksStartProbe exit <code>                 exits with <code>
//   ksStartProbe kill <signal>               ends itself with <signal>
//   ksStartProbe print <text> [<file>]       writes <text> to standard output and error, then
//                                            "done" to <file>
//   ksStartProbe await <flag> <file>         waits (at most 60 s) for <flag> to exist, then
//                                            writes "done" to <file>
// Files are written whole under another name first, so a test that sees one sees all of it.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

int Report(const std::string& File, const std::string& Text)
{
    const std::string temporary = File + ".part";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << Text;
        if (!out) {
            return 2;
        }
    }
    return std::rename(temporary.c_str(), File.c_str()) == 0 ? 0 : 2;
}

std::string OpenDescriptors()
{
    std::string text;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return text;
    }
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(folder)) {
            text += std::string(entry->d_name) + "\n";
        }
    }
    ::closedir(folder);
    return text;
}

} // namespace

int main(int Count, char** Values)
{
    if (Count < 3) {
        return 2;
    }
    const std::string action = Values[1];
    if (action == "args") {
        std::string text;
        for (int index = 3; index < Count; ++index) {
            text += std::string(Values[index]) + "\n";
        }
        return Report(Values[2], text);
    }
    if (action == "fds") {
        return Report(Values[2], OpenDescriptors());
    }
    if (action == "exit") {
        return std::atoi(Values[2]);
    }
    if (action == "kill") {
        ::raise(std::atoi(Values[2]));
        return 2;
    }
    if (action == "print") {
        std::fputs(Values[2], stdout);
        std::fputs(Values[2], stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        return Count > 3 ? Report(Values[3], "done") : 0;
    }
    if (action == "await" && Count == 4) {
        struct stat info {};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::stat(Values[2], &info) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Report(Values[3], "done");
    }
    return 2;
}
