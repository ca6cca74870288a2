// Throughput of the block container: appending blocks as an upload does, and reading them
// back as a download does, on a file in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ksBlockFileStream.h"

namespace {

// Owns one temporary folder for the span of a benchmark: the constructor creates it, and the
// destructor deletes it with everything inside.
class TBenchFolder {
public:
    TBenchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vault-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the buffer must be writable and holds
        // the real folder name only after this call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        FPath = pattern;
    }
    ~TBenchFolder()
    {
        // With an error code, remove_all reports a failure here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

std::unique_ptr<TKsBlockFileStream> OpenContainer(const std::string& Path, TKsBlockStreamMode Mode)
{
    auto file = std::make_unique<TKsFileStream>(
        Path, Mode == TKsBlockStreamMode::Write ? TKsFileStream::Mode::Create : TKsFileStream::Mode::OpenRead);
    return std::make_unique<TKsBlockFileStream>(std::move(file), Mode, EmptyStoredFileInfo(), EmptyAlgorithmField());
}

void WriteContainer(const std::string& Path, TKsMemoryStream& Block, int Blocks)
{
    auto container = OpenContainer(Path, TKsBlockStreamMode::Write);
    for (int i = 0; i < Blocks; ++i) {
        bool finished = false;
        // The hash is a fixed text, so computing a digest of the block is not part of this loop.
        if (!container->WriteBlock(Block, "0123456789abcdef0123456789abcdef", -1, finished)) {
            throw std::runtime_error("block not written");
        }
    }
    // Runs once per container, after the last block, so the append figure includes it.
    container->FlushHeader();
}

// Arguments: block size in bytes; 16 blocks per container.
void BM_ContainerAppend(benchmark::State& State)
{
    const auto blockSize = static_cast<size_t>(State.range(0));
    constexpr int kBlocks = 16;
    TBenchFolder folder;
    TKsMemoryStream block(std::vector<uint8_t>(blockSize, 0x5A));
    for (auto _ : State) {
        WriteContainer(folder.File("S1.part"), block, kBlocks);
    }
    // Multiplied in 64 bits: at 10 MiB an iteration counts 16 * 10,485,760 = 167,772,160 bytes,
    // and 13 iterations already exceed a signed 32-bit integer.
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kBlocks * static_cast<int64_t>(blockSize));
}

void BM_ContainerRead(benchmark::State& State)
{
    const auto blockSize = static_cast<size_t>(State.range(0));
    constexpr int kBlocks = 16;
    TBenchFolder folder;
    TKsMemoryStream block(std::vector<uint8_t>(blockSize, 0x5A));
    // Written before the loop, so only opening and reading are timed.
    WriteContainer(folder.File("S1.part"), block, kBlocks);
    TKsMemoryStream dest; // reused, as a connection reuses its send buffer
    for (auto _ : State) {
        auto container = OpenContainer(folder.File("S1.part"), TKsBlockStreamMode::Read);
        bool finished = false;
        // ReadBlock ends the loop through finished; the byte count below relies on that happening
        // after kBlocks blocks.
        while (!finished) {
            // Rewinds the shared stream so that each block starts at offset 0 again.
            dest.SetPosition(0);
            std::string hash;
            if (!container->ReadBlock(dest, hash, finished)) {
                State.SkipWithError("block not read");
                return;
            }
            benchmark::DoNotOptimize(dest.Bytes().data());
        }
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kBlocks * static_cast<int64_t>(blockSize));
}

} // namespace

BENCHMARK(BM_ContainerAppend)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(10 * 1024 * 1024);
BENCHMARK(BM_ContainerRead)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(10 * 1024 * 1024);
