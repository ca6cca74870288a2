// The property block reader on a block near its largest (60 MiB of short lines, as the
// reader counts them) over a local socket, as a peer that floods the server would send it:
// prints the decode rate and the peak memory the decode added, against the size of the block.
// Three shapes: lines that are no property ("x"), which the reader keeps nothing of, short
// properties ("a:1"), each of which becomes a part of the message, and list elements as a
// file list brings them (an indexed name and a quoted path), the common case.
//
// Usage: drive_block_decode [--mib 60]
// Run by hand, never by ctest.

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "ksConnection.h"
#include "ksStackBase.h"
#include "ksText.h"

namespace {

// VmHWM of this process in bytes, after ResetPeak the peak since then.
int64_t PeakBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

int64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void Measure(const char* Shape, const std::string& Line, size_t BlockBytes)
{
    // The reader counts each line with two bytes for its end, and refuses a block counted
    // above kKsMaxPropertyBlockSize.
    std::string block;
    block.reserve(BlockBytes + 16);
    size_t counted = 0;
    while (counted + Line.size() + 1 < BlockBytes) {
        block += Line;
        counted += Line.size() + 1;
    }
    block += "\r\n\r\n";
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    TKsAcceptedConnection reader(ends[0]);
    TKsAcceptedConnection writer(ends[1]);
    std::thread sending([&] { writer.Write(block); });
    const int64_t before = ResidentBytes();
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    size_t parts = 0;
    {
        TKsMessage message;
        TKsStackBase::ReadPropertyBlock(reader, message);
        parts = message.Parts.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t added = PeakBytes() - before;
    sending.join();
    std::printf("%-12s %8.1f MiB block  %9zu parts  %8.1f MB/s  peak added %8.1f MiB  (%.2fx the block)\n", Shape,
                block.size() / 1048576.0, parts, block.size() / 1e6 / seconds, added / 1048576.0,
                static_cast<double>(added) / static_cast<double>(block.size()));
}

} // namespace

int main(int argc, char** argv)
{
    size_t mib = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--mib") {
            mib = static_cast<size_t>(std::stoul(argv[i + 1]));
        }
    }
    try {
        Measure("no property", "x\n", mib << 20);
        Measure("properties", "a:1\n", mib << 20);
        Measure("list lines", "RelativePath[123456]:\"projects/2026/report 123456.odt\"\n", mib << 20);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "drive_block_decode: %s\n", E.what());
        return 1;
    }
    return 0;
}
