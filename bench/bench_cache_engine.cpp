// Catalog cache lookups: a hit in a list of many backups, and the user ownership test that
// almost every command runs.

#include <benchmark/benchmark.h>

#include "ksCacheEngine.h"

namespace {

void BM_BackupInfoHit(benchmark::State& State)
{
    TKsCacheEngine cache;
    const int64_t count = State.range(0);
    TKsBackupStruct record{};
    for (int64_t id = 1; id <= count; ++id) {
        record.ID = id;
        cache.PutBackupInfo(record);
    }
    int64_t id = 1;
    for (auto _ : State) {
        benchmark::DoNotOptimize(cache.GetBackupInfo(id, record));
        id = id % count + 1;
    }
}
BENCHMARK(BM_BackupInfoHit)->Arg(100)->Arg(10000);

void BM_CheckUserBackup(benchmark::State& State)
{
    TKsCacheEngine cache;
    TKsIdentArray backups;
    for (int64_t id = 1; id <= State.range(0); ++id) {
        backups.push_back(id);
    }
    cache.PutUserBackups(backups, true, 7);
    for (auto _ : State) {
        benchmark::DoNotOptimize(cache.CheckUserBackup(State.range(0), 7));
    }
}
BENCHMARK(BM_CheckUserBackup)->Arg(10)->Arg(1000);

} // namespace
