// The programs around an operation: how many waited-for starts of /bin/true LaunchProgram makes
// per second from a host that holds 1 GiB of touched memory (a start must not copy the host's
// page tables). The counter "starts/s" should reach 500 or more. No proxy serves: the runtime
// folder is a fresh one under the temporary folder ($TMPDIR), removed at the end.
//
// BM_SpawnTrueBaseline: a bare posix_spawn and waitpid of /bin/true from the same host, what
// the machine gives at best; LaunchProgram should come close to it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

#include "ksProgramsManager.h"

extern char** environ;

namespace {

constexpr size_t kHostMemory = size_t{1} << 30;

// The host's memory, touched page by page so that every page is mapped, made once.
char* HostMemory()
{
    static const std::unique_ptr<char[]> memory = [] {
        auto bytes = std::make_unique<char[]>(kHostMemory);
        for (size_t offset = 0; offset < kHostMemory; offset += 4096) {
            bytes[offset] = static_cast<char>(offset);
        }
        return bytes;
    }();
    return memory.get();
}

void BM_SpawnTrueBaseline(benchmark::State& State)
{
    benchmark::DoNotOptimize(HostMemory());
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : State) {
        pid_t child = -1;
        int status = 0;
        if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) == 0) {
            ::waitpid(child, &status, 0);
        }
    }
    State.counters["starts/s"] =
        benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpawnTrueBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LaunchWaitedTrue(benchmark::State& State)
{
    benchmark::DoNotOptimize(HostMemory());
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("ks-bench-programs-" + std::to_string(::getpid()));
    std::filesystem::create_directory(runtime);
    ::setenv("AGENTCORE_RUNTIME_DIR", runtime.c_str(), 1);
    int64_t failures = 0;
    for (auto _ : State) {
        failures += TKsProgramsManager::LaunchProgram("/bin/true", "", false, true) != 0 ? 1 : 0;
    }
    State.counters["starts/s"] =
        benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
    State.counters["failures"] = static_cast<double>(failures);
    std::filesystem::remove_all(runtime);
}
BENCHMARK(BM_LaunchWaitedTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
