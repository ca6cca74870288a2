// The callback layer's cost per item callback: the remote thread's "file unchanged" event
// converted (relative path, hash, the 64-byte file record with its dates as seconds) and
// passed to a host function that does nothing. A file fires a few such callbacks in a rescan,
// whose budget is 23 us a file: the target is 1,000,000 calls/s or more, so they stay a small
// part of it.
//
// BM_ItemCallback reports calls/s; BM_NilSlot the cost of an event whose slot is null.

#include <benchmark/benchmark.h>

#include <cstring>

#include "ksBackupSettings.h"
#include "ksCallbacksSupport.h"
#include "ksRoots.h"

namespace {

__attribute__((noinline)) void Ignore(void*, int64_t, const char*, const char*, TKsHostFileItem Item)
{
    benchmark::DoNotOptimize(Item.Size);
}

TKsFileVersionItem SampleItem()
{
    TKsFileVersionItem item;
    item.RelativePath = "projects/2024/reports/quarterly-summary.ods";
    item.FileHash = "9E107D9D372BB6826BD81D3542A419D6";
    item.Size = 48213;
    item.Modification = LocalSecondsToDateTime(1700000000);
    item.LastAccess = LocalSecondsToDateTime(1700003600);
    item.FileID = 1234;
    item.VersionID = 98765;
    item.Rights = 0644;
    item.UID = 1000;
    item.GID = 1000;
    return item;
}

void Run(benchmark::State& State, bool SlotSet)
{
    TKsBackupSettings settings;
    std::memset(&settings.ExecuteParams, 0, sizeof settings.ExecuteParams);
    settings.ExecuteParams.BackupID = 7;
    if (SlotSet) {
        settings.ExecuteParams.OnFileUnchanged = Ignore;
    }
    TKsRootOfBackup root;
    TKsCallbackRemoteThread remote(settings, -1, &root, 1);
    const TKsFileVersionItem item = SampleItem();
    for (auto _ : State) {
        remote.OnFileUnchanged.Fire(remote, item, &root, 1);
    }
    State.SetItemsProcessed(State.iterations());
    State.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_ItemCallback(benchmark::State& State)
{
    Run(State, true);
}
BENCHMARK(BM_ItemCallback);

void BM_NilSlot(benchmark::State& State)
{
    Run(State, false);
}
BENCHMARK(BM_NilSlot);

} // namespace
