// Throughput of the pieces every transferred block goes through: its MD5 digest (computed by
// the client, checked by the server) and, on a keyed connection, the channel cipher.
#include <benchmark/benchmark.h>

#include <vector>

#include "ksDcpRijndael.h"
#include "ksDcpSha1.h"
#include "ksInterceptCipher.h"
#include "ksMd5.h"
#include "ksStreams.h"

namespace {

std::vector<uint8_t> Block(size_t Size)
{
    std::vector<uint8_t> bytes(Size);
    for (size_t i = 0; i < Size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return bytes;
}

constexpr size_t kMd5Block = 10 * 1024 * 1024;

void BM_Md5OfBuffer(benchmark::State& State)
{
    const std::vector<uint8_t> block = Block(kMd5Block);
    for (auto _ : State) {
        benchmark::DoNotOptimize(Md5OfBuffer(block.data(), block.size()));
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Md5OfBuffer)->Unit(benchmark::kMillisecond);

// The server's path: the received block in a memory stream, read back in 4 KiB chunks.
void BM_ComputeStreamMd5(benchmark::State& State)
{
    TKsMemoryStream stream(Block(kMd5Block));
    TKsMd5Digest digest{};
    for (auto _ : State) {
        ComputeStreamMd5(stream, digest);
        benchmark::DoNotOptimize(digest);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(kMd5Block));
}
BENCHMARK(BM_ComputeStreamMd5)->Unit(benchmark::kMillisecond);

// One write through the channel cipher of one peer and its reading by the other; the write
// size is the argument.
void BM_ChannelCipher(benchmark::State& State)
{
    const std::vector<uint8_t> data = Block(static_cast<size_t>(State.range(0)));
    TKsInterceptCipher sender("benchmark network key");
    TKsInterceptCipher receiver("benchmark network key");
    std::string wire;
    std::string clear;
    for (auto _ : State) {
        wire.clear();
        clear.clear();
        sender.Send(data.data(), data.size(), wire);
        receiver.Receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), clear);
        benchmark::DoNotOptimize(clear.data());
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(BM_ChannelCipher)->Arg(64)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

// Rijndael CBC over a whole block in one call, each way: the block cipher of the backups.
void BM_RijndaelCbc(benchmark::State& State)
{
    std::vector<uint8_t> data = Block(1024 * 1024);
    TDCP_rijndael cipher;
    cipher.SetupKeyFromText("pass phrase", &TDCP_sha1::Create);
    const bool encrypt = State.range(0) == 0;
    for (auto _ : State) {
        if (encrypt) {
            cipher.EncryptCbcMode(data.data(), data.data(), data.size());
        } else {
            cipher.DecryptCbcMode(data.data(), data.data(), data.size());
        }
        benchmark::DoNotOptimize(data.data());
    }
    State.SetLabel(encrypt ? "encrypt" : "decrypt");
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_RijndaelCbc)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
