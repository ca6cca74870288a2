// The kernel's run-state work for one file of a backup rescan, on one thread, over 100,000
// files: a source into the local queue and one into the server-version queue (both fill up
// to 100,000 entries), the local one taken first (as the remote thread does, with its usual
// wait), its server version taken by path, and the selection decision against a validator
// of 10 name patterns that the file does not match (so every pattern is tried).
// Target for the files in walk order (shuffled:0): 430,000 files/s or more, a tenth of the
// rescan's budget at its own target of 43,000 files/s. shuffled:1 adds them in no order at
// all, the worst case for the queues' trees.
//
// BM_RescanQueues reports files/s; BM_SelectionDecision and BM_QueueAddTake show where the
// time goes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ksSharedBackupItemsList.h"
#include "ksValidator.h"

namespace {

constexpr size_t kFiles = 100000;
constexpr int kQueueWait = 500; // a root's usual wait for a source, in milliseconds
// A root path of 16 characters or more costs one more allocation per source.
const std::string kRoot = "/home/alice/";

// 100,000 relative paths three folders deep, 50 files a folder, in the order of a walk:
// folder after folder, the files of one folder in no particular order (as a directory lists
// them). The server lists a root's versions in the order they were stored, that is the order
// of an earlier walk. Shuffled: the same paths in no order at all, the worst case.
std::vector<TKsFileVersionItem> MakeItems(bool Shuffled)
{
    std::vector<TKsFileVersionItem> list;
    list.reserve(kFiles);
    std::mt19937 random(42);
    for (size_t i = 0; i < kFiles; ++i) {
        TKsFileVersionItem item;
        item.RelativePath = "Projects/Client " + std::to_string(i / 5000) + "/Folder" + std::to_string(i / 50) +
                            "/Document " + std::to_string(random() % 1000000) + "_" + std::to_string(i) + ".docx";
        item.FileHash = "900150983CD24FB0D6963F7D28E17F72";
        item.Size = static_cast<int64_t>(random() % 1000000);
        item.Modification = 45000.5;
        item.Creation = 45000.25;
        item.LastAccess = 45001.0;
        item.FileID = static_cast<int64_t>(i);
        item.VersionID = static_cast<int64_t>(i);
        list.push_back(std::move(item));
    }
    if (Shuffled) {
        std::shuffle(list.begin(), list.end(), random);
    } else {
        for (size_t folder = 0; folder < kFiles; folder += 50) {
            std::shuffle(list.begin() + folder, list.begin() + std::min(folder + 50, kFiles), random);
        }
    }
    return list;
}

const std::vector<TKsFileVersionItem>& Items(bool Shuffled = false)
{
    static const std::vector<TKsFileVersionItem> walked = MakeItems(false);
    static const std::vector<TKsFileVersionItem> shuffled = MakeItems(true);
    return Shuffled ? shuffled : walked;
}

// An excluding selection validator of 10 name patterns that the files above do not match.
void AddTenPatterns(TKsSelectValidators& Select)
{
    TKsValidator& validator = Select.Add();
    validator.Behaviour = true;
    validator.Names.AddCriteria("NID|*.tmp|*.bak|~*|*.swp|thumbs.db|*.log|*.old|*.~*|desktop.ini|*.part", true);
}

void BM_RescanQueues(benchmark::State& State)
{
    const std::vector<TKsFileVersionItem>& items = Items(State.range(0) != 0);
    TKsSelectValidators select;
    AddTenPatterns(select);
    int64_t selected = 0;
    for (auto _ : State) {
        TKsSharedBackupSources local;
        TKsSharedBackupSources serverVersions;
        for (const TKsFileVersionItem& item : items) {
            // The walk knows no hash yet; the server's versions carry theirs.
            TKsFileVersionItem walked = {item.RelativePath, {}, item.Attributes, item.Size};
            walked.Modification = item.Modification;
            local.Add(TKsBackupSource(std::move(walked), "", false, kRoot));
            serverVersions.Add(TKsBackupSource(item, "", false, kRoot));
        }
        local.Close();
        std::optional<TKsBackupSource> source;
        while (local.TakeFirst(kQueueWait, source) != TKsTakeResult::trClosed) {
            if (!source) {
                continue;
            }
            std::optional<TKsBackupSource> version = serverVersions.TakeByPath(source->Item.RelativePath);
            benchmark::DoNotOptimize(version);
            selected += select.Find(source->Item, kRoot, true) ? 1 : 0;
        }
    }
    if (selected != static_cast<int64_t>(State.iterations() * kFiles)) {
        State.SkipWithError("a file was lost or not selected");
    }
    State.counters["files/s"] =
        benchmark::Counter(static_cast<double>(State.iterations() * kFiles), benchmark::Counter::kIsRate);
}
// Several passes each: the first one of a process pays for bringing the heap's pages in.
BENCHMARK(BM_RescanQueues)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SelectionDecision(benchmark::State& State)
{
    const std::vector<TKsFileVersionItem>& items = Items();
    TKsSelectValidators select;
    AddTenPatterns(select);
    size_t index = 0;
    for (auto _ : State) {
        benchmark::DoNotOptimize(select.Find(items[index], kRoot, true));
        index = index + 1 == items.size() ? 0 : index + 1;
    }
    State.counters["files/s"] =
        benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SelectionDecision);

void BM_QueueAddTake(benchmark::State& State)
{
    const std::vector<TKsFileVersionItem>& items = Items(State.range(0) != 0);
    for (auto _ : State) {
        TKsSharedBackupSources queue;
        for (const TKsFileVersionItem& item : items) {
            queue.Add(TKsBackupSource(item, "", false, kRoot));
        }
        std::optional<TKsBackupSource> source;
        while (queue.TakeFirst(0, source) == TKsTakeResult::trTaken) {
            benchmark::DoNotOptimize(source);
        }
    }
    State.counters["files/s"] =
        benchmark::Counter(static_cast<double>(State.iterations() * kFiles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueAddTake)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
