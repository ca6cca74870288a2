// The kernel's file helpers: the MD5 of a whole file against the single-core MD5 rate.
//
// BM_ComputeFileMd5 hashes a 1 GiB file held in the page cache and reports, besides its own
// time, the rate of Md5OfBuffer over 10 MiB measured in the same process and the ratio of the
// two; the file's reads should cost next to nothing, so the ratio should stay at 0.90 or more.
// The file is made once in the temporary folder ($TMPDIR) and removed at the end.
//
// BM_IncrementCounter: one shared counter increment (lock file, read, new file renamed over
// the old one), in a runtime folder of its own under the temporary folder; no target.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ksFileHelpers.h"
#include "ksMd5.h"
#include "ksSharedCounters.h"

namespace {

constexpr size_t kMd5Block = 10 * 1024 * 1024;
constexpr int64_t kFileSize = int64_t{1} << 30;

std::vector<uint8_t> Block(size_t Size)
{
    std::vector<uint8_t> bytes(Size);
    for (size_t i = 0; i < Size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + i / 977);
    }
    return bytes;
}

// The 1 GiB file, written once and read once so that it sits in the page cache.
class TBenchFile {
public:
    TBenchFile() : FPath(GetTempDir() + "bench_kernel_files_" + std::to_string(::getpid()) + ".bin")
    {
        const std::vector<uint8_t> block = Block(kMd5Block);
        const int handle = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (int64_t written = 0; handle >= 0 && written < kFileSize;) {
            const ssize_t n = ::write(handle, block.data(), block.size());
            if (n <= 0) {
                break;
            }
            written += n;
        }
        if (handle >= 0) {
            ::close(handle);
        }
        benchmark::DoNotOptimize(ComputeFileMd5(FPath));
    }
    ~TBenchFile() { ::unlink(FPath.c_str()); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

double Seconds(std::chrono::steady_clock::duration Duration)
{
    return std::chrono::duration<double>(Duration).count();
}

// The single-core MD5 rate in bytes per second: the best of a few runs over 10 MiB.
double BufferMd5Rate()
{
    const std::vector<uint8_t> block = Block(kMd5Block);
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            benchmark::DoNotOptimize(Md5OfBuffer(block.data(), block.size()));
        }
        const double rate = 10.0 * kMd5Block / Seconds(std::chrono::steady_clock::now() - start);
        best = std::max(best, rate);
    }
    return best;
}

void BM_Md5OfBuffer(benchmark::State& State)
{
    const std::vector<uint8_t> block = Block(kMd5Block);
    for (auto _ : State) {
        benchmark::DoNotOptimize(Md5OfBuffer(block.data(), block.size()));
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Md5OfBuffer)->Unit(benchmark::kMillisecond);

void BM_ComputeFileMd5(benchmark::State& State)
{
    static const TBenchFile file;
    const double bufferRate = BufferMd5Rate();
    // Both rates are the best seen, so that a busy machine's interruptions weigh on neither.
    double fastest = 1e9;
    for (auto _ : State) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ComputeFileMd5(file.Path()));
        fastest = std::min(fastest, Seconds(std::chrono::steady_clock::now() - start));
    }
    const double fileRate = kFileSize / fastest;
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kFileSize);
    State.counters["file_MiB/s"] = fileRate / (1 << 20);
    State.counters["buffer_MiB/s"] = bufferRate / (1 << 20);
    State.counters["ratio"] = fileRate / bufferRate;
}
BENCHMARK(BM_ComputeFileMd5)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_IncrementCounter(benchmark::State& State)
{
    std::string folder = GetTempDir() + "bench_kernel_counters_XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        State.SkipWithError("no temporary folder");
        return;
    }
    ::setenv("AGENTCORE_RUNTIME_DIR", folder.c_str(), 1);
    for (auto _ : State) {
        benchmark::DoNotOptimize(IncrementCounter("BenchCounter"));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_IncrementCounter)->Unit(benchmark::kMicrosecond);

} // namespace
